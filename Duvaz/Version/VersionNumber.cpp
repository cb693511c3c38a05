#include "Duvaz/Version/VersionNumber.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Duvaz/Util/Regex.h"
#include "Duvaz/Version/FourCharPacking.h"
#include "Shared/Shared/Util/Numbers.h"

namespace Version {

// ---- VersionNumber -------------------------------------------------------------------------------

void VersionNumber::SetParts(const int32_t parts[4]) {
    major = parts[0];
    minor = parts[1];
    revision = parts[2];
    build = parts[3];
}

int32_t* VersionNumber::GetParts(int32_t* parts) const {
    if (parts != nullptr) {
        parts[0] = major;
        parts[1] = minor;
        parts[2] = revision;
        parts[3] = build;
    }
    return parts;
}

int32_t& VersionNumber::Part(int index) {
    switch (index) {
        case 0:
            return major;
        case 1:
            return minor;
        case 2:
            return revision;
        default:
            return build;
    }
}

int32_t VersionNumber::Part(int index) const { return const_cast<VersionNumber*>(this)->Part(index); }

void VersionNumber::Fill(int32_t value) { major = minor = revision = build = value; }

int ScanVersionParts(const char* text, int32_t parts[4]) {
    if (text == nullptr) {
        return 0;
    }
    const char* cursor = text;
    int count = 0;
    while (count < 4) {
        if (count > 0) {
            if (*cursor != '.') {
                break;
            }
            ++cursor;
        }
        // strtoll takes what "%d" takes: blanks, a sign, digits.
        char* end = nullptr;
        errno = 0;
        const long long value = std::strtoll(cursor, &end, 10);
        if (end == cursor || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) {
            break;
        }
        parts[count++] = static_cast<int32_t>(value);
        cursor = end;
    }
    return count;
}

VersionNumber VersionNumber::Parse(const char* text) {
    int32_t parts[4];
    if (text == nullptr || *text == '\0' || ScanVersionParts(text, parts) < 4) {
        return Unset;
    }
    const VersionNumber value(parts);
    return value.IsValid() ? value : Unset;
}

std::string VersionNumber::ToString() const {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(revision) + "." +
           std::to_string(build);
}

int VersionNumber::Compare(const VersionNumber& a, const VersionNumber& b) {
    for (int i = 0; i < 4; ++i) {
        if (a.Part(i) != b.Part(i)) {
            return a.Part(i) < b.Part(i) ? -1 : 1;
        }
    }
    return 0;
}

// ---- FourCharCode --------------------------------------------------------------------------------

FourCharCode FourCharCode::FromString(const char* text) {
    FourCharCode code;
    for (int i = 0; text != nullptr && i < 4 && text[i] != '\0'; ++i) {
        code.chars_[i] = text[i];
    }
    return code;
}

FourCharCode FourCharCode::FromChars(const char chars[4]) {
    FourCharCode code;
    std::memcpy(code.chars_, chars, 4);
    return code;
}

uint32_t FourCharCode::ToUInt32() const { return Detail::PackSignedBytes(chars_); }

std::string FourCharCode::ToString() const {
    std::string text;
    for (int i = 0; i < 4; ++i) {
        if (chars_[i] != '\0') {
            text += chars_[i];
        }
    }
    return text;
}

bool FourCharCode::EqualsText(const FourCharCode& code, const char* text) {
    const char* compared = text != nullptr ? text : "";
    const size_t length = std::strlen(compared);
    if (length > 4) {
        return false;
    }
    for (size_t i = 0; i < 4; ++i) {
        if (code.chars_[i] == '\0') {
            return true;
        }
        const char other = i < length ? compared[i] : '\0';
        if (code.chars_[i] != other) {
            return false;
        }
    }
    return true;
}

bool ComponentKey::Less(const ComponentRecord& a, const ComponentRecord& b) {
    if (FourCharCode::Less(a.program, b.program)) {
        return true;
    }
    return FourCharCode::Equals(a.program, b.program) && FourCharCode::Less(a.component, b.component);
}

// ---- Numbers from names --------------------------------------------------------------------------

bool MatchTwoNumbers(const char* pattern, const char* text, int32_t* first, int32_t* second) {
    Duvaz::Util::Regex regex(pattern);
    if (!regex.IsValid() || !regex.Match(text)) {
        return false;
    }
    const auto group = [&regex](int index, int32_t* out) {
        const int32_t start = regex.offsets[2 * index];
        const int32_t end = regex.offsets[2 * index + 1];
        if (out != nullptr && start >= 0 && end >= start) {
            *out = Shared::StringToInt(
                regex.subject.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
        }
    };
    group(1, first);
    group(2, second);
    return true;
}

}  // namespace Version
