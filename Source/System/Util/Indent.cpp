#include "System/Util/Indent.h"

#include <cstring>

#include "System/String/String.h"

namespace Zentrova::Util {

size_t WriteIndented(const IndentedText& item, char* out, size_t outSize) {
    size_t length = String::Append(out, "", outSize);
    if (!out || length >= outSize)
        return length;
    size_t room = outSize - 1 - length;
    size_t spaces = item.indent < room ? item.indent : room;
    std::memset(out + length, ' ', spaces);
    out[length + spaces] = 0;
    return String::Append(out, item.text, outSize);
}

}  // namespace Zentrova::Util
