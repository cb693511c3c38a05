// UTF-8 texts as the report applications keep them: every text shown or sent is valid UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace Zentrova::Localization {

// The text with every ill-formed sequence (a stray continuation byte, a sequence cut short, an
// overlong form, a surrogate, a value above U+10FFFF) and every NUL byte replaced by U+FFFD.
std::string RepairUtf8(std::string_view text);

// Appends the UTF-8 form of a code point; surrogates, NUL and values above U+10FFFF become U+FFFD.
void AppendUtf8(std::string* out, uint32_t codePoint);

}  // namespace Zentrova::Localization
