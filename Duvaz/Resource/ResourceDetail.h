// The client tokens taken out of JSON text before the resource module logs it.
#pragma once

#include <string>

namespace Duvaz::ResourceDetail {

// The text with the value of every "authorization" member (in any letter case, at any depth) left
// out, so client tokens never reach the log. A text that does not parse as JSON keeps its layout:
// the string that follows each such member name is emptied.
std::string RedactTokens(const std::string& text);

}  // namespace Duvaz::ResourceDetail
