#include "Shared/Shared/Util/Numbers.h"

#include <cstdlib>

#include "System/String/String.h"

namespace Shared {

namespace {

constexpr size_t kIntBuffer = 22;
constexpr size_t kHexBuffer = 18;
constexpr size_t kDoubleBuffer = 100;

// Formats into a scratch buffer of the given size, then copies when the caller's buffer holds it all.
template <size_t N, class T>
char* FormatInto(const char* format, T value, char* buffer, size_t size) {
    char scratch[N];
    const int length = Zentrova::String::Printf(scratch, sizeof(scratch), format, value);
    if (buffer == nullptr || length < 0 || static_cast<size_t>(length) >= size) {
        return nullptr;
    }
    Zentrova::String::Copy(buffer, scratch, size);
    return buffer;
}

template <size_t N, class T>
std::string Format(const char* format, T value) {
    char scratch[N];
    Zentrova::String::Printf(scratch, sizeof(scratch), format, value);
    return scratch;
}

}  // namespace

int32_t StringToInt(const char* text) {
    // atoi is strtol narrowed; strtol saturates instead of overflowing.
    return text == nullptr ? 0 : static_cast<int32_t>(std::strtol(text, nullptr, 10));
}
int32_t StringToInt(const std::string& text) { return StringToInt(text.c_str()); }
int32_t StringToInt(const Zentrova::Util::SharedString& text) { return StringToInt(text.c_str()); }

int64_t StringToInt64(const char* text) { return text == nullptr ? 0 : std::strtoll(text, nullptr, 10); }
int64_t StringToInt64(const std::string& text) { return StringToInt64(text.c_str()); }
int64_t StringToInt64(const Zentrova::Util::SharedString& text) { return StringToInt64(text.c_str()); }

uint64_t HexToInt64(const char* text) {
    const size_t length = Zentrova::String::Length(text);
    uint64_t value = 0;
    for (size_t shift = 0; shift < 16 && shift < length; ++shift) {
        value |= uint64_t{Zentrova::String::HexValue(text[length - 1 - shift])} << (4 * shift);
    }
    return value;
}
uint64_t HexToInt64(const std::string& text) { return HexToInt64(text.c_str()); }
uint64_t HexToInt64(const Zentrova::Util::SharedString& text) { return HexToInt64(text.c_str()); }

std::string Int64ToString(int64_t value) { return Format<kIntBuffer>("%lld", static_cast<long long>(value)); }
std::string Int64ToHex(uint64_t value) {
    return Format<kHexBuffer>("%llx", static_cast<unsigned long long>(value));
}
std::string DoubleToString(double value) { return Format<kDoubleBuffer>("%0.2f", value); }

char* Int64ToString(int64_t value, char* buffer, size_t size) {
    return FormatInto<kIntBuffer>("%lld", static_cast<long long>(value), buffer, size);
}
char* Int64ToHex(uint64_t value, char* buffer, size_t size) {
    return FormatInto<kHexBuffer>("%llx", static_cast<unsigned long long>(value), buffer, size);
}
char* DoubleToString(double value, char* buffer, size_t size) {
    return FormatInto<kDoubleBuffer>("%0.2f", value, buffer, size);
}

std::string Int64ToGroupedString(int64_t value) {
    std::string text = Int64ToString(value);
    const size_t digitsStart = text[0] == '-' ? 1 : 0;
    for (size_t end = text.size(); end > digitsStart + 3; end -= 3) {
        text.insert(end - 3, 1, ',');
    }
    return text;
}

}  // namespace Shared
