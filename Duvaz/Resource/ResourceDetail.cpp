#include "Duvaz/Resource/ResourceDetail.h"

#include <strings.h>

#include <algorithm>

#include "Duvaz/Json/Reader.h"
#include "Duvaz/Json/Writer.h"
#include "System/String/Text.h"

namespace Duvaz::ResourceDetail {

namespace {

constexpr char kTokenMember[] = "authorization";

// True when something was left out.
bool Redact(json::UnknownElement& element) {
    bool changed = false;
    if (json::Object* object = element.As<json::Object>()) {
        for (auto& member : *object) {
            if (strcasecmp(member.name.c_str(), kTokenMember) == 0) {
                member.element = json::String("");
                changed = true;
            } else {
                changed = Redact(member.element) || changed;
            }
        }
    } else if (json::Array* array = element.As<json::Array>()) {
        for (auto& item : *array) {
            changed = Redact(item) || changed;
        }
    }
    return changed;
}

// A text the reader refused (cut off, or broken after the token): after each occurrence of the
// member name, a closing quote, a colon and blanks, the quoted value is emptied up to its closing
// quote or the end of the text.
std::string RedactUnparsed(std::string text) {
    size_t at = 0;
    while (const char* found = Zentrova::String::FindNoCase(text.c_str() + at, kTokenMember,
                                                            Zentrova::String::kNoLimit)) {
        size_t position = static_cast<size_t>(found - text.c_str()) + sizeof(kTokenMember) - 1;
        while (position < text.size() && (text[position] == '"' || text[position] == ':' ||
                                          text[position] == ' ' || text[position] == '\t')) {
            ++position;
        }
        if (position > 0 && position < text.size() && text[position - 1] == '"' &&
            text.find(':', static_cast<size_t>(found - text.c_str())) < position) {
            size_t end = position;
            while (end < text.size() && text[end] != '"') {
                end += text[end] == '\\' ? 2 : 1;
            }
            text.erase(position, std::min(end, text.size()) - position);
        }
        at = position;
    }
    return text;
}

}  // namespace

std::string RedactTokens(const std::string& text) {
    if (Zentrova::String::FindNoCase(text.c_str(), kTokenMember, Zentrova::String::kNoLimit) == nullptr) {
        return text;
    }
    json::UnknownElement element;
    try {
        json::Reader::Read(element, text);
    } catch (const json::Exception&) {
        return RedactUnparsed(text);
    }
    if (!Redact(element)) {
        return text;
    }
    std::string out;
    json::Writer::Write(element, out);
    return out;
}

std::string LoggedBody(const std::string& text) {
    if (text.size() <= kLoggedBodyBytes) {
        return RedactTokens(text);
    }
    size_t cut = kLoggedBodyBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    // The piece is no longer JSON: a token cut off at its end is emptied to the end.
    return RedactTokens(text.substr(0, cut)) + "... [" + std::to_string(text.size()) + " bytes in all]";
}

}  // namespace Duvaz::ResourceDetail
