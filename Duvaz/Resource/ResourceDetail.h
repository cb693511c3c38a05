// The client tokens taken out of JSON text before the resource module logs it.
#pragma once

#include <string>

namespace Duvaz::ResourceDetail {

// The JSON text with the value of every "authorization" member (at any depth) left out, so client
// tokens never reach the log. A text that does not parse is returned unchanged.
std::string RedactTokens(const std::string& text);

}  // namespace Duvaz::ResourceDetail
