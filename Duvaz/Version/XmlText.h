// One expat parse of a whole text held in memory, as the version readers run it: a parser without an
// encoding override, the three handlers and one user pointer, the text fed in one final call.
#pragma once

#include <expat.h>

#include <climits>
#include <cstddef>

namespace Version::Detail {

// True when the whole text is well-formed XML.
inline bool ParseXmlText(const char* data, size_t size, void* user, XML_StartElementHandler start,
                         XML_EndElementHandler end, XML_CharacterDataHandler text) {
    if (size > static_cast<size_t>(INT_MAX)) {
        return false;
    }
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (parser == nullptr) {
        return false;
    }
    XML_SetUserData(parser, user);
    XML_SetElementHandler(parser, start, end);
    XML_SetCharacterDataHandler(parser, text);
    const bool parsed = XML_Parse(parser, data, static_cast<int>(size), 1) != XML_STATUS_ERROR;
    XML_ParserFree(parser);
    return parsed;
}

}  // namespace Version::Detail
