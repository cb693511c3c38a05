// Indented text for the core library's dumps.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Zentrova::Util {

struct IndentedText {
    uint32_t indent;   // spaces before the text
    const char* text;  // null writes only the spaces
};

// Appends item.indent spaces and then item.text to the text in out (outSize bytes), with the bounded
// append's rules: stops when the text is outSize - 1 long, always terminates, returns the new length
// (outSize when out holds no terminator, 0 for a null out or outSize 0).
size_t WriteIndented(const IndentedText& item, char* out, size_t outSize);

}  // namespace Zentrova::Util
