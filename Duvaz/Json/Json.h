// The agent's JSON helpers: a parsed document, typed member lookups and setters, and two small text
// helpers used with client tokens. Lookups read a member of the wrong type as missing and never
// throw; setters only add a member and throw json::Exception when the name is already present.
#pragma once

#include "Duvaz/Json/Elements.h"
#include "Duvaz/Json/Reader.h"
#include "Duvaz/Json/Writer.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Duvaz {

// A request body or stored text read as one JSON object. An empty text is a valid, empty document.
// A text that does not parse is logged and leaves the document invalid; the object then holds the
// members read before the error.
class JsonDocument {
public:
    explicit JsonDocument(std::string_view text);

    json::Object& GetObject() { return object_; }
    const json::Object& GetObject() const { return object_; }
    bool IsValid() const { return valid_; }
    // The line logged for a text that did not parse; empty for a valid document.
    const std::string& GetErrorMessage() const { return errorMessage_; }

private:
    json::Object object_;
    bool valid_ = false;
    std::string errorMessage_;
};

struct JsonKeyValue {
    std::string key;
    std::string value;
    int32_t flags = 0;
};

namespace Json {

// Each takes the first member of exactly that name; a missing member or one of another type gives
// false and leaves out unchanged.
bool GetObject(const json::Object& object, const std::string& name, json::Object& out);
bool GetBool(const json::Object& object, const std::string& name, bool& out);
bool GetString(const json::Object& object, const std::string& name, std::string& out);
// The number truncated toward zero through a 64-bit integer, low 32 bits kept.
bool GetInt(const json::Object& object, const std::string& name, int32_t& out);
bool GetNumberAsInt(const json::Object& object, const std::string& name, int32_t& out);
// The member must be an array: out is emptied and gets its strings in order (other elements skipped).
// True when the array is empty or gave a string.
bool GetStringArray(const json::Object& object, const std::string& name, std::vector<std::string>& out);
// The member must be an object holding "key" and "value" strings and a "flags" number, read in that
// order; a miss stops there with the earlier fields filled.
bool GetKeyValueFlags(const json::Object& object, const std::string& name, JsonKeyValue& out);
// The element is a string: its text.
bool ToString(const json::UnknownElement& element, std::string& out);
// The first member named "type" in any letter case, when it is a string.
bool GetTypeMember(const json::Object& object, std::string& out);
// out becomes a copy of source; always true.
bool CopyObject(const json::Object& source, json::Object& out);
// The element must be an array: out is emptied and gets its numbers truncated toward zero (other
// elements skipped). True when the array is empty or gave a number; false, out untouched, for a
// non-array.
bool GetIntArray(const json::UnknownElement& element, std::vector<int32_t>& out);

// The setters append a member and throw json::Exception when the object has one of that name.
void SetString(json::Object& object, const std::string& name, const std::string& value);
// A number member (held as a double). True.
bool SetInt(json::Object& object, const std::string& name, int32_t value);
// An array of the texts in order; an empty list writes nothing and answers false.
bool SetStringArray(json::Object& object, const std::string& name, const std::vector<std::string>& list);

// 2.9 gives 2, -2.9 gives -2; a value outside the 64-bit range (or NaN) gives 0, as the 64-bit
// truncation of such values yields the lowest 64-bit value.
int32_t TruncateToInt32(double value);

}  // namespace Json

namespace Util {

// The directory part of path (up to its last '/' or '\\'), without the trailing separator unless it
// is "/" itself; empty when path has no separator.
void GetParentDirectory(const std::string& path, std::string& out);
// Writes the 16 bytes as 32 upper-case hexadecimal digits and a terminating zero. False, writing
// nothing, when size is below 33 (or out or digest is null).
bool DigestToHex(const uint8_t* digest, char* out, size_t size);
// Removes blanks from both ends, then tabs from both ends.
void TrimBlanks(std::string& text);

}  // namespace Util

}  // namespace Duvaz
