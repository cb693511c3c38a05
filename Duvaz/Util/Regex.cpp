// Runs caseless PCRE2 patterns in two ways, both compiled through the same helper. CompilePattern
// fills a plain record and throws when compilation fails; PatternMatches only reads that record,
// so one record can serve several threads until FreePattern. A Regex owns its compiled code and
// match data, and reports a bad pattern through IsValid instead. Its Match stores subject, offsets
// and result in the object for the group getters to read, so Match must come first.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "Duvaz/Util/Regex.h"

#include <pcre2.h>

#include <cstdlib>
#include <cstring>

namespace Duvaz::Util {

namespace {

pcre2_code* Compile(const char* pattern, CompiledPattern* record) {
    if (pattern == nullptr) {
        return nullptr;
    }
    int errorCode = 0;
    PCRE2_SIZE errorOffset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                     PCRE2_CASELESS, &errorCode, &errorOffset, nullptr);
    if (code == nullptr && record != nullptr) {
        pcre2_get_error_message(errorCode, reinterpret_cast<PCRE2_UCHAR*>(record->errorText),
                                sizeof(record->errorText));
        record->errorOffset = errorOffset;
    }
    return code;
}

}  // namespace

// A code the record already holds is overwritten, not freed, so a record in use goes through
// FreePattern first.
void CompilePattern(CompiledPattern* record, const char* pattern) {
    record->code = Compile(pattern, record);
    if (record->code == nullptr) {
        throw Exception("Duvaz::Util::Regex - failed to compile regular expression");
    }
}

void FreePattern(CompiledPattern* record) {
    if (record->code != nullptr) {
        pcre2_code_free(record->code);
        record->code = nullptr;
    }
}

bool PatternMatches(const CompiledPattern& record, const char* text, size_t* start, size_t* length) {
    if (record.code == nullptr || text == nullptr) {
        return false;
    }
    // Sizing the match data from the pattern gives each group its pair, so a match never returns
    // 0, the result for too few pairs.
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(record.code, nullptr);
    if (data == nullptr) {
        return false;
    }
    const int result =
        pcre2_match(record.code, reinterpret_cast<PCRE2_SPTR>(text), std::strlen(text), 0, 0, data, nullptr);
    if (result > 0) {
        const PCRE2_SIZE* vector = pcre2_get_ovector_pointer(data);
        if (start != nullptr) {
            *start = vector[0];
        }
        if (length != nullptr) {
            *length = vector[1] - vector[0];
        }
    }
    pcre2_match_data_free(data);
    return result > 0;
}

std::string EscapeRegexText(const std::string& text) {
    std::string escaped;
    escaped.reserve(text.size() * 2);
    for (const char c : text) {
        // Where char is signed, a byte above 127 is negative and would pass the test below 0x80
        // without this cast.
        const auto byte = static_cast<unsigned char>(c);
        const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        // A backslash before any other ASCII character stands for that character; bytes above 127
        // are literal as they are.
        if (byte < 0x80 && !word) {
            escaped += '\\';
        }
        escaped += c;
    }
    return escaped;
}

Regex::Regex(const char* pattern) {
    code = Compile(pattern, nullptr);
    if (code != nullptr) {
        // 20 pairs: the whole match and up to 19 groups, as many as offsets has room for.
        matchData_ = pcre2_match_data_create(kOffsetCount / 2, nullptr);
    }
}

Regex::~Regex() {
    if (matchData_ != nullptr) {
        pcre2_match_data_free(matchData_);
    }
    if (code != nullptr) {
        pcre2_code_free(code);
    }
}

bool Regex::Match(const char* text) {
    if (code == nullptr || matchData_ == nullptr) {
        return false;
    }
    // The match data keeps a pointer to the text it matched, and the group getters copy from there
    // later. Matching the object's own copy lets the caller free text after the call.
    subject = text != nullptr ? text : "";
    const int result = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.c_str()), subject.size(), 0, 0,
                                   matchData_, nullptr);
    // After a failed match the offsets are all 0, while a group that took no part in a match has
    // -1, so read matched first.
    std::memset(offsets, 0, sizeof(offsets));
    if (result > 0) {
        const PCRE2_SIZE* vector = pcre2_get_ovector_pointer(matchData_);
        const uint32_t pairs = pcre2_get_ovector_count(matchData_);
        for (uint32_t i = 0; i < pairs && 2 * i + 1 < static_cast<uint32_t>(kOffsetCount); ++i) {
            offsets[2 * i] = vector[2 * i] == PCRE2_UNSET ? -1 : static_cast<int32_t>(vector[2 * i]);
            offsets[2 * i + 1] =
                vector[2 * i + 1] == PCRE2_UNSET ? -1 : static_cast<int32_t>(vector[2 * i + 1]);
        }
    }
    matched = result > 0;
    return matched;
}

bool Regex::GetNamedGroupBuffer(const char* name, char* buffer, size_t size) {
    if (!matched || name == nullptr || buffer == nullptr || size == 0) {
        return false;
    }
    // length goes in as the buffer size and comes back as the group's length without its
    // terminator; a group of size bytes or more is an error, not a cut text.
    PCRE2_SIZE length = size;
    const int result = pcre2_substring_copy_byname(matchData_, reinterpret_cast<PCRE2_SPTR>(name),
                                                   reinterpret_cast<PCRE2_UCHAR*>(buffer), &length);
    if (result != 0 || length == 0) {
        return false;
    }
    buffer[size - 1] = '\0';
    return true;
}

bool Regex::GetNamedGroup(const char* name, std::string* out) {
    char buffer[1024];
    if (!GetNamedGroupBuffer(name, buffer, sizeof(buffer))) {
        return false;
    }
    *out = buffer;
    return true;
}

bool Regex::GetNamedGroupInt(const char* name, int32_t* out) {
    char buffer[1024];
    if (!GetNamedGroupBuffer(name, buffer, sizeof(buffer))) {
        return false;
    }
    *out = std::atoi(buffer);
    return true;
}

}  // namespace Duvaz::Util
