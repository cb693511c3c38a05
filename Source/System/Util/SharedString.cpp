#include "System/Util/SharedString.h"

#include <cstdlib>
#include <cstring>

#include "System/String/String.h"

namespace Zentrova::Util {

SharedString::SharedString() noexcept : text_(""), block_(nullptr) {}

SharedString::SharedString(const char* s) : text_(""), block_(nullptr) {
    size_t length = String::Length(s);
    // One allocation: the count, then the characters and their terminator.
    auto* block = static_cast<uint32_t*>(std::malloc(length + 8));
    if (!block)
        return;
    *block = 1;
    char* characters = reinterpret_cast<char*>(block + 1);
    String::Copy(characters, s, length + 1);
    block_ = block;
    text_ = characters;
}

SharedString::SharedString(BorrowTag, const char* s) noexcept : text_(s ? s : ""), block_(nullptr) {}

SharedString::SharedString(const SharedString& other) noexcept : text_(other.text_), block_(other.block_) {
    if (block_)
        ++*block_;
}

SharedString::SharedString(SharedString&& other) noexcept : text_(other.text_), block_(other.block_) {
    other.text_ = "";
    other.block_ = nullptr;
}

SharedString& SharedString::operator=(const SharedString& other) noexcept {
    if (this == &other)
        return *this;
    // Take the new block before letting go of the old one: they may be the same block.
    if (other.block_)
        ++*other.block_;
    Release();
    text_ = other.text_;
    block_ = other.block_;
    return *this;
}

SharedString& SharedString::operator=(SharedString&& other) noexcept {
    if (this == &other)
        return *this;
    Release();
    text_ = other.text_;
    block_ = other.block_;
    other.text_ = "";
    other.block_ = nullptr;
    return *this;
}

SharedString::~SharedString() { Release(); }

size_t SharedString::Length() const noexcept { return String::Length(text_); }

uint32_t SharedString::UseCount() const noexcept { return block_ ? *block_ : 0; }

void SharedString::Release() noexcept {
    if (block_ && --*block_ == 0)
        std::free(block_);
    block_ = nullptr;
    text_ = "";
}

}  // namespace Zentrova::Util
