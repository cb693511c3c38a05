// Test use only: patches applied through ApplyPatchBuffer into an output that held stale bytes
// before, so a step that leaves the output alone shows.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "System/Patch/PTCApply.h"
#include "System/Patch/PatchTestSupport.h"

namespace VTUpdate::Testing {

using Zentrova::Patch::Testing::Bytes;

inline Bytes Contents(const ByteArray& array) { return Bytes(array.bytes, array.bytes + array.size); }

inline void Fill(ByteArray* array, const Bytes& bytes) {
    ASSERT_TRUE(Zentrova::Memory::ResizeByteArray(*array, static_cast<uint32_t>(bytes.size())));
    if (!bytes.empty()) {
        std::memcpy(array->bytes, bytes.data(), bytes.size());
    }
}

struct Result {
    InstallerStatus status;
    Bytes output;
};

// ApplyPatchBuffer into an output that held stale bytes before.
inline Result ApplyToStale(const Bytes& patch, const Bytes& source, const char* fileName = "Data/file.bin") {
    Result result;
    ByteArray output;
    Fill(&output, Bytes(33, 0x5A));
    VTUpdate::ApplyPatchBuffer(&result.status, fileName, patch.data(), static_cast<uint32_t>(patch.size()), &output,
                               source.data(), static_cast<uint32_t>(source.size()));
    result.output = Contents(output);
    return result;
}

}  // namespace VTUpdate::Testing
