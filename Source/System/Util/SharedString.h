// An immutable text that shares one counted copy between its holders. The count is a plain integer:
// strings sharing a block must stay on one thread or under the lock of the structure holding them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Zentrova::Util {

class SharedString {
public:
    struct BorrowTag {};

    // Empty text, no block.
    SharedString() noexcept;
    // A new block (count 1) holding a copy of s; a null s gives an empty copy. When memory runs out
    // the string is empty and holds no block.
    SharedString(const char* s);  // NOLINT(google-explicit-constructor): texts convert freely
    // Points at a literal or storage that outlives the string; no block, nothing copied. Null is "".
    SharedString(BorrowTag, const char* s) noexcept;
    static SharedString Borrow(const char* s) noexcept { return SharedString(BorrowTag{}, s); }

    SharedString(const SharedString& other) noexcept;
    SharedString(SharedString&& other) noexcept;
    SharedString& operator=(const SharedString& other) noexcept;
    SharedString& operator=(SharedString&& other) noexcept;
    ~SharedString();

    const char* Text() const noexcept { return text_; }
    const char* c_str() const noexcept { return text_; }
    size_t Length() const noexcept;
    bool Empty() const noexcept { return text_[0] == 0; }

    // The holders of the block; 0 when the string holds none.
    uint32_t UseCount() const noexcept;
    bool HasBlock() const noexcept { return block_ != nullptr; }

private:
    void Release() noexcept;

    const char* text_;
    uint32_t* block_;  // the count, followed by the characters
};

}  // namespace Zentrova::Util
