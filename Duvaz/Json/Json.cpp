#include "Duvaz/Json/Json.h"

#include <cstdio>
#include <strings.h>

#include "Duvaz/Log/Log.h"

namespace Duvaz {
namespace {

template <typename T>
const T* FindMember(const json::Object& object, const std::string& name) {
    auto it = object.Find(name);
    return it == object.end() ? nullptr : it->element.As<T>();
}

}  // namespace

JsonDocument::JsonDocument(std::string_view text) {
    if (text.empty()) {
        valid_ = true;
        return;
    }
    try {
        json::Reader::Read(object_, text);
        valid_ = true;
    } catch (const json::Reader::ParseException& error) {
        const json::Reader::Location& at = error.GetLocation();
        char tail[64];
        std::snprintf(tail, sizeof tail, " \" at line %d, offset %d\n", at.line, at.offset);
        errorMessage_ = std::string("JSON Parser failed to parse \" ") + error.what() + tail;
        LogPrintf(kAgentErrorsLog, 0, "%s", errorMessage_.c_str());
    } catch (const std::exception&) {
        errorMessage_ = "JSON Parser failed to parse\n";
        LogPrintf(kAgentErrorsLog, 0, "%s", errorMessage_.c_str());
    }
}

namespace Json {

int32_t TruncateToInt32(double value) {
    int64_t wide = INT64_MIN;
    if (value > -9223372036854775808.0 && value < 9223372036854775808.0)
        wide = static_cast<int64_t>(value);
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(wide)));
}

bool GetObject(const json::Object& object, const std::string& name, json::Object& out) {
    const json::Object* member = FindMember<json::Object>(object, name);
    if (!member)
        return false;
    // Copy before assigning: the member may live inside out.
    json::Object copy = *member;
    out = std::move(copy);
    return true;
}

bool GetBool(const json::Object& object, const std::string& name, bool& out) {
    const json::Boolean* member = FindMember<json::Boolean>(object, name);
    if (!member)
        return false;
    out = member->Value();
    return true;
}

bool GetString(const json::Object& object, const std::string& name, std::string& out) {
    const json::String* member = FindMember<json::String>(object, name);
    if (!member)
        return false;
    out = member->Value();
    return true;
}

bool GetInt(const json::Object& object, const std::string& name, int32_t& out) {
    const json::Number* member = FindMember<json::Number>(object, name);
    if (!member)
        return false;
    out = TruncateToInt32(member->Value());
    return true;
}

bool GetNumberAsInt(const json::Object& object, const std::string& name, int32_t& out) {
    return GetInt(object, name, out);
}

bool GetStringArray(const json::Object& object, const std::string& name, std::vector<std::string>& out) {
    const json::Array* member = FindMember<json::Array>(object, name);
    if (!member)
        return false;
    out.clear();
    for (const json::UnknownElement& element : *member)
        if (const json::String* text = element.As<json::String>())
            out.push_back(text->Value());
    return member->Empty() || !out.empty();
}

bool GetKeyValueFlags(const json::Object& object, const std::string& name, JsonKeyValue& out) {
    const json::Object* member = FindMember<json::Object>(object, name);
    if (!member)
        return false;
    return GetString(*member, "key", out.key) && GetString(*member, "value", out.value) &&
           GetNumberAsInt(*member, "flags", out.flags);
}

bool ToString(const json::UnknownElement& element, std::string& out) {
    const json::String* text = element.As<json::String>();
    if (!text)
        return false;
    out = text->Value();
    return true;
}

bool GetTypeMember(const json::Object& object, std::string& out) {
    for (const json::Object::Member& member : object)
        if (strcasecmp(member.name.c_str(), "type") == 0 && member.name.size() == 4)
            return ToString(member.element, out);
    return false;
}

bool CopyObject(const json::Object& source, json::Object& out) {
    json::Object copy = source;
    out = std::move(copy);
    return true;
}

bool GetIntArray(const json::UnknownElement& element, std::vector<int32_t>& out) {
    const json::Array* array = element.As<json::Array>();
    if (!array)
        return false;
    out.clear();
    for (const json::UnknownElement& item : *array)
        if (const json::Number* number = item.As<json::Number>())
            out.push_back(TruncateToInt32(number->Value()));
    return array->Empty() || !out.empty();
}

void SetString(json::Object& object, const std::string& name, const std::string& value) {
    object.Insert(json::Object::Member(name, json::String(value)));
}

bool SetInt(json::Object& object, const std::string& name, int32_t value) {
    object.Insert(json::Object::Member(name, json::Number(static_cast<double>(value))));
    return true;
}

bool SetStringArray(json::Object& object, const std::string& name, const std::vector<std::string>& list) {
    if (list.empty())
        return false;
    json::Array array;
    for (const std::string& text : list)
        array.Insert(json::UnknownElement(json::String(text)));
    object.Insert(json::Object::Member(name, std::move(array)));
    return true;
}

}  // namespace Json

namespace Util {

void GetParentDirectory(const std::string& path, std::string& out) {
    size_t last = path.find_last_of("/\\");
    if (last == std::string::npos) {
        out.clear();
        return;
    }
    std::string directory = path.substr(0, last + 1);
    if (directory != "/")
        directory.pop_back();
    out = std::move(directory);
}

bool DigestToHex(const uint8_t* digest, char* out, size_t size) {
    static const char kDigits[] = "0123456789ABCDEF";
    if (!digest || !out || size < 33)
        return false;
    for (size_t i = 0; i < 16; ++i) {
        out[2 * i] = kDigits[digest[i] >> 4];
        out[2 * i + 1] = kDigits[digest[i] & 0xF];
    }
    out[32] = '\0';
    return true;
}

void TrimBlanks(std::string& text) {
    for (char c : {' ', '\t'}) {
        size_t first = text.find_first_not_of(c);
        if (first == std::string::npos) {
            text.clear();
            return;
        }
        text.erase(text.find_last_not_of(c) + 1);
        text.erase(0, first);
    }
}

}  // namespace Util
}  // namespace Duvaz
