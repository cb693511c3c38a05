// Names to 32-bit numbers, compared exactly: the tables behind every enumerated attribute value and
// element name of the installer. A repeated name keeps its first value.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "System/Hash/Hash.h"

// Case-sensitive FNV-1a over the bytes of a name.
struct ExactNameHash {
    size_t operator()(const std::string& name) const {
        return Zentrova::Hash::FNV1a32Bytes(name.data(), name.size());
    }
};

class NameValueMap {
public:
    NameValueMap();

    // Adds each (name, int value) pair in order; the list ends at the first null name.
    void InitWithPairs(const char* name, ...);
    void Add(const char* name, int32_t value);
    // True and *value when the name is held; *value untouched otherwise.
    bool Find(const char* name, int32_t* value) const;
    size_t Size() const { return values_.size(); }

private:
    std::unordered_map<std::string, int32_t, ExactNameHash> values_;
};
