#include "Duvaz/Resource/ResourceDetail.h"

#include "Duvaz/Json/Reader.h"
#include "Duvaz/Json/Writer.h"

namespace Duvaz::ResourceDetail {

namespace {

// True when something was left out.
bool Redact(json::UnknownElement& element) {
    bool changed = false;
    if (json::Object* object = element.As<json::Object>()) {
        for (auto& member : *object) {
            if (member.name == "authorization") {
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

}  // namespace

std::string RedactTokens(const std::string& text) {
    if (text.find("authorization") == std::string::npos) {
        return text;
    }
    json::UnknownElement element;
    try {
        json::Reader::Read(element, text);
    } catch (const json::Exception&) {
        return text;
    }
    if (!Redact(element)) {
        return text;
    }
    std::string out;
    json::Writer::Write(element, out);
    return out;
}

}  // namespace Duvaz::ResourceDetail
