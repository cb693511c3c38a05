// Client tokens: 16 random bytes that admit one client process. Written as 32 upper-case hexadecimal
// digits, read in either case. All zero means "no token". Tokens are compared in constant time and
// never logged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Duvaz/Resource/Resource.h"

namespace Duvaz {

inline constexpr size_t kTokenTextLength = 32;

// Fresh bytes from the kernel's random source; false when it gives none (no token may be issued then).
bool MakeRandomToken(ClientToken* out);
bool IsZeroToken(const ClientToken& token);
// Equality that takes the same time wherever the tokens differ.
bool TokensEqual(const ClientToken& a, const ClientToken& b);
std::string TokenToText(const ClientToken& token);
// The first 32 characters of text as a token (a character that is not a hexadecimal digit counts as
// 0). Fewer than 32 characters give false and the zero token: nothing past the text is read.
bool TokenFromText(std::string_view text, ClientToken* out);

}  // namespace Duvaz
