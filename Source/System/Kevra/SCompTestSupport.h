// Helpers of the compression and patch tests: seeded random bytes and the text of the calling
// thread's newest error record.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "System/Error/Error.h"

namespace System_SComp::Testing {

inline std::vector<uint8_t> RandomBytes(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(size);
    for (auto& b : bytes) {
        b = static_cast<uint8_t>(random());
    }
    return bytes;
}

inline const char* LastErrorText() {
    Zentrova::Error::ErrorRecord* record = Zentrova::Error::GetLastErrorRecord();
    return record != nullptr ? record->message : "";
}

}  // namespace System_SComp::Testing
