/*
 * Stores and reads small named values under one registry key, with an index that lets a name hold
 * several of them. Each method turns name and index into one value name and passes it to
 * SRegCompat. Every change is followed by a flush, so success means that both steps succeeded.
 * Pairs are built on the binary calls, while strings need extra work to notice a text that was
 * cut.
 */
#include "report-dialog/Core/UserDefaults.h"

#include <cstring>
#include <vector>

#include "Shared/Shared/SRegCompat/SRegCompat.h"

namespace {

// Index 0 adds nothing, so ("Name", 0) is "Name" and ("Name", 3) is "Name/3". A null name counts
// as an empty one.
std::string ValueName(const char* name, uint32_t index) {
    std::string text = name != nullptr ? name : "";
    if (index != 0) {
        text += "/" + std::to_string(index);
    }
    return text;
}

}  // namespace

bool UserDefaults::ReadString(const char* name, uint32_t index, char* buffer, size_t size, size_t* needed) const {
    const std::string value = ValueName(name, index);
    // The registry cuts a text to its buffer: read into one that is surely large enough.
    std::vector<char> text(256);
    for (;;) {
        if (!SRegCompat::ReadString(key_.c_str(), value.c_str(), text.data(), text.size())) {
            return false;
        }
        // A text that just fills the buffer may have been cut, so it is read again into twice the
        // room: 254 characters are accepted at 256 bytes, 255 lead to a second read with 512.
        if (strlen(text.data()) + 1 < text.size()) {
            break;
        }
        text.resize(text.size() * 2);
    }
    const size_t length = strlen(text.data());
    // A null buffer is a way to ask for the size: the answer is false, with needed set. When the
    // value cannot be read, needed is left untouched.
    if (buffer == nullptr || length + 1 > size) {
        if (needed != nullptr) {
            *needed = length + 1;
        }
        if (buffer != nullptr && size != 0) {
            buffer[0] = '\0';
        }
        return false;
    }
    memcpy(buffer, text.data(), length + 1);
    return true;
}

bool UserDefaults::WriteString(const char* name, uint32_t index, const char* value) const {
    // The flush runs only after a successful write, so false can also mean that the value was set
    // but not flushed.
    return SRegCompat::WriteString(key_.c_str(), ValueName(name, index).c_str(), value) && SRegCompat::Flush();
}

bool UserDefaults::ReadInteger(const char* name, uint32_t index, int32_t* value) const {
    return SRegCompat::ReadInteger(key_.c_str(), ValueName(name, index).c_str(), value);
}

bool UserDefaults::WriteInteger(const char* name, uint32_t index, int32_t value) const {
    return SRegCompat::WriteInteger(key_.c_str(), ValueName(name, index).c_str(), value) && SRegCompat::Flush();
}

bool UserDefaults::ReadBinary(const char* name, uint32_t index, void* buffer, uint32_t* size) const {
    // The size serves both ways: its value goes in as the buffer's capacity, and its address goes
    // along to receive the length. A null size gives a capacity of 0.
    return SRegCompat::ReadBinary(key_.c_str(), ValueName(name, index).c_str(), buffer, size != nullptr ? *size : 0,
                                  size);
}

bool UserDefaults::WriteBinary(const char* name, uint32_t index, const void* data, uint32_t size) const {
    return SRegCompat::WriteBinary(key_.c_str(), ValueName(name, index).c_str(), data, size) && SRegCompat::Flush();
}

bool UserDefaults::ReadPair(const char* name, uint32_t index, uint32_t* first, uint32_t* second) const {
    uint32_t pair[2] = {};
    uint32_t size = sizeof(pair);
    // Only a value of exactly 8 bytes counts as a pair. Otherwise first and second keep what they
    // held.
    if (!ReadBinary(name, index, pair, &size) || size != sizeof(pair)) {
        return false;
    }
    *first = pair[0];
    *second = pair[1];
    return true;
}

bool UserDefaults::WritePair(const char* name, uint32_t index, uint32_t first, uint32_t second) const {
    const uint32_t pair[2] = {first, second};
    return WriteBinary(name, index, pair, sizeof(pair));
}

bool UserDefaults::Remove(const char* name, uint32_t index) const {
    return SRegCompat::DeleteValue(key_.c_str(), ValueName(name, index).c_str()) && SRegCompat::Flush();
}
