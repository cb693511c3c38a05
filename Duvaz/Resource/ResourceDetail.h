// The client tokens taken out of JSON text before the resource module logs it.
#pragma once

#include <cstddef>
#include <string>

namespace Duvaz::ResourceDetail {

// The text with the value of every "authorization" member (in any letter case, at any depth) left
// out, so client tokens never reach the log. A text that does not parse as JSON keeps its layout:
// the string that follows each such member name is emptied.
std::string RedactTokens(const std::string& text);

// How much of a body the log keeps.
inline constexpr size_t kLoggedBodyBytes = 4096;
// A body as the log shows it: without client tokens, and when longer than kLoggedBodyBytes, only its
// first bytes (never half a UTF-8 character) followed by "... [<n> bytes in all]".
std::string LoggedBody(const std::string& text);

}  // namespace Duvaz::ResourceDetail
