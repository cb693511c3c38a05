// Line and token reader over bytes it does not own: the reader of the installer's text tables.
// Reading past the end yields empty strings; nothing fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "System/Status/InstallerStatus.h"

class TextReader {
public:
    TextReader() = default;
    TextReader(const TextReader&) = delete;
    TextReader& operator=(const TextReader&) = delete;

    // Points the reader at the bytes, position 0.
    InstallerStatus Open(const void* data, size_t length);
    // Hands the reader bytes of its own to read (kept until the reader goes).
    InstallerStatus Adopt(std::vector<uint8_t> bytes);

    bool IsAtEnd() const { return position_ >= length_; }
    // Moves over blanks, tabs and NUL bytes.
    void SkipBlanks();
    // The bytes up to white space, NUL or the end; then SkipBlanks (line breaks stay).
    std::string ReadToken();
    // CRLF, CR or LF.
    void SkipLineBreak();
    // The bytes up to CR, LF or the end, then SkipLineBreak.
    std::string ReadLine();
    size_t Position() const { return position_; }

private:
    const uint8_t* data_ = nullptr;
    size_t length_ = 0;
    size_t position_ = 0;
    std::vector<uint8_t> owned_;
};
