#include "Duvaz/Resource/ResourceLog.h"

#include <cstdarg>
#include <cstdio>

#include "Duvaz/Json/Reader.h"
#include "Duvaz/Json/Writer.h"
#include "System/Log/Log.h"

namespace Duvaz::ResourceDetail {

void LogDuvaz(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    Zentrova::Log::VPrintf(0, "Logs/Duvaz.log", format, args);
    vfprintf(stdout, format, copy);
    va_end(copy);
    va_end(args);
}

void SetJsonError(json::Object& object, int32_t code, const char* /*component*/) {
    object["error"] = json::Number(static_cast<double>(code));
}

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
