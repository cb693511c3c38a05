/*
 * Cuts a byte range into lines and tokens with a single forward cursor. Open or Adopt sets the
 * range, and each read starts where the last one stopped, so line and token reads can be mixed
 * freely.
 */
#include "Duvaz/AgentInstaller/Source/Script/TextReader.h"

namespace {

// Line breaks are left out, so SkipBlanks cannot leave the current line.
bool IsBlank(uint8_t c) { return c == ' ' || c == '\t' || c == 0; }
bool IsTokenEnd(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == 0; }

}  // namespace

InstallerStatus TextReader::Open(const void* data, size_t length) {
    data_ = static_cast<const uint8_t*>(data);
    // A null pointer counts as no bytes whatever the length says, so the loops never read through
    // it.
    length_ = data_ != nullptr ? length : 0;
    position_ = 0;
    return InstallerStatus();
}

InstallerStatus TextReader::Adopt(std::vector<uint8_t> bytes) {
    owned_ = std::move(bytes);
    // The pointer is taken after the move, from the vector that will keep the bytes.
    return Open(owned_.data(), owned_.size());
}

void TextReader::SkipBlanks() {
    while (position_ < length_ && IsBlank(data_[position_])) {
        ++position_;
    }
}

std::string TextReader::ReadToken() {
    size_t start = position_;
    while (position_ < length_ && !IsTokenEnd(data_[position_])) {
        ++position_;
    }
    std::string token(reinterpret_cast<const char*>(data_) + start, position_ - start);
    SkipBlanks();
    return token;
}

void TextReader::SkipLineBreak() {
    if (position_ >= length_) {
        return;
    }
    if (data_[position_] == '\r') {
        ++position_;
        // CR may be the last byte, so the bound is checked before looking for its LF.
        if (position_ < length_ && data_[position_] == '\n') {
            ++position_;
        }
    } else if (data_[position_] == '\n') {
        ++position_;
    }
}

std::string TextReader::ReadLine() {
    size_t start = position_;
    while (position_ < length_ && data_[position_] != '\r' && data_[position_] != '\n') {
        ++position_;
    }
    std::string line(reinterpret_cast<const char*>(data_) + start, position_ - start);
    SkipLineBreak();
    return line;
}
