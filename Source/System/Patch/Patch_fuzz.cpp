// Patches from outside: the first two bytes give the length of a source (at most 65535 bytes) that
// follows them, the rest is the patch. It is parsed, asked, verified and applied into a target of
// exactly its stated size (targets above 4 MiB are not allocated here), and run through single-file
// patching whatever it states; the appliers also see the bytes directly.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "System/Patch/Appliers.h"
#include "System/Patch/PTCApply.h"
#include "System/Patch/Patch.h"

namespace {

constexpr uint32_t kLargestTarget = 4u << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    size_t sourceSize = static_cast<size_t>(data[0]) | static_cast<size_t>(data[1]) << 8;
    if (sourceSize > size - 2) {
        sourceSize = size - 2;
    }
    std::vector<uint8_t> source(data + 2, data + 2 + sourceSize);
    const uint8_t* patch = data + 2 + sourceSize;
    uint32_t patchSize = static_cast<uint32_t>(size - 2 - sourceSize);

    std::unique_ptr<Zentrova::Patch::Patch> parsed = Zentrova::Patch::Patch::Create(patch, patchSize);
    if (parsed != nullptr && parsed->GetTargetSize() <= kLargestTarget) {
        uint32_t length = 0;
        parsed->GetTransformData(&length);
        std::string text;
        parsed->Verify(source.data(), static_cast<uint32_t>(source.size()), &text);
        std::vector<uint8_t> target(parsed->GetTargetSize());
        parsed->Apply(source.data(), static_cast<uint32_t>(source.size()), target.data(),
                      static_cast<uint32_t>(target.size()));
    }
    // Single-file patching sizes its own output, by what the patch can make, whatever it states.
    InstallerStatus status;
    Zentrova::Memory::ByteArray output;
    VTUpdate::ApplyPatchBuffer(&status, "fuzz%s%d", patch, patchSize, &output, source.data(),
                               static_cast<uint32_t>(source.size()));
    VTUpdate::IsTransformPatch(patch, patchSize);

    std::vector<uint8_t> target(source.size());
    Zentrova::Patch::ApplyBsdiff40(patch, patchSize, target.data(), static_cast<uint32_t>(target.size()),
                                   source.data(), static_cast<uint32_t>(source.size()));
    Zentrova::Patch::ApplyBsd0(patch, patchSize, target.data(), static_cast<uint32_t>(target.size()), source.data(),
                               static_cast<uint32_t>(source.size()));
    return 0;
}
