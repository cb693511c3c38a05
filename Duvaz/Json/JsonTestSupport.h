// Tests compare JSON answers as one line: the writer's text without its layout.
#pragma once

#include <string>

#include "Duvaz/Json/Json.h"

namespace Duvaz::JsonTesting {

// The writer's text without tabs, line ends and the blanks around ':' (no text member of the
// compared objects may hold any of them).
inline std::string CompactText(const json::Object& object) {
    std::string text;
    json::Writer::Write(json::UnknownElement(object), text);
    std::string compact;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' || text[i] == '\t') {
            continue;
        }
        if (text.compare(i, 3, " : ") == 0) {
            compact += ':';
            i += 2;
            continue;
        }
        compact += text[i];
    }
    return compact;
}

}  // namespace Duvaz::JsonTesting
