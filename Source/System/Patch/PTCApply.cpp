/*
 * Turns a patch and a source into the bytes of the new file, reporting failure through an
 * InstallerStatus, and keeps named bit arrays. ApplyPatchBuffer parses the patch, empties the
 * output and sizes it for differences and copies; PTCApply then picks the applier by transform
 * type. Those appliers take the output's size as the target size, so it must be set before they
 * run, while the Ogg path sizes its own output. The bit functions are separate from this and share
 * one registry under its mutex.
 */
#include "System/Patch/PTCApply.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "System/BitArray/BitArray.h"

namespace VTUpdate {

using Zentrova::Patch::Patch;

namespace {

// The %s stands inside the braces, so the expansion sees the symbol before the file name is filled
// in.
constexpr char kApplyingPatch[] = "{ErrorApplyingPatch%s} ";
constexpr char kWhere[] = " {ContactTechSupport} (VTUpdate::PTCApply)";

// reason is appended after formatting, so a percent sign or brace in it is not interpreted again.
void Fail(InstallerStatus* status, const char* fileName, const std::string& reason) {
    *status = InstallerStatus(kInstallerError, StatusText(kApplyingPatch, {fileName}) + reason + StatusText(kWhere, {}),
                              {kPatchErrorId, ""});
}

bool Resize(ByteArray* output, uint32_t size) { return Zentrova::Memory::ResizeByteArray(*output, size); }

void FailCopy(InstallerStatus* status, const char* fileName, uint32_t length, uint32_t target) {
    Fail(status, fileName,
         StatusText("(Copy data of %d bytes for a target of %d.)",
                    {static_cast<int64_t>(length), static_cast<int64_t>(target)}));
}

bool IsDifference(uint32_t type) {
    return type == Zentrova::Patch::kTransformBsd0 || type == Zentrova::Patch::kTransformBsdp;
}

// The most target bytes the transform's data can make: a difference one of each of its bytes (128
// when run-length packed), a copy its data.
uint64_t MostTargetBytes(Patch* patch) {
    uint32_t length = 0;
    if (patch->GetTransformData(&length) == nullptr) {
        return 0;
    }
    // In packed data a single byte can stand for up to 128 zero bytes, so 10 bytes make at most
    // 1280. The product needs 64 bits, since a 32-bit length times 128 can overflow.
    return patch->GetTransformType() == Zentrova::Patch::kTransformBsd0 ? uint64_t(length) * 128 : length;
}

}  // namespace

// Fills %s from text and %d from numbers, in order. A directive whose kind does not match the next
// argument is copied as it stands and the argument waits: "%d of %s" with only the text "a" gives
// "%d of a". Directives beyond the last argument also stay as written.
std::string FormatText(const std::string& format, std::initializer_list<TextArgument> arguments) {
    std::string out;
    const TextArgument* next = arguments.begin();
    for (size_t at = 0; at < format.size(); ++at) {
        char c = format[at];
        if (c == '%' && at + 1 < format.size() && next != arguments.end()) {
            char directive = format[at + 1];
            if (directive == 's' && !next->isNumber) {
                out += next->text;
                ++next;
                ++at;
                continue;
            }
            if (directive == 'd' && next->isNumber) {
                out += std::to_string(next->number);
                ++next;
                ++at;
                continue;
            }
        }
        out += c;
    }
    return out;
}

std::string StatusText(const char* format, std::initializer_list<TextArgument> arguments) {
    // Symbols are expanded before the arguments go in, so braces in a file name are left alone.
    return FormatText(ExpandPatchSymbols(format), arguments);
}

void PTCApply(InstallerStatus* status, const char* fileName, Patch* patch, ByteArray* output, const uint8_t* source,
              uint32_t sourceSize) {
    switch (patch->GetTransformType()) {
    case Zentrova::Patch::kTransformBsd0:
    case Zentrova::Patch::kTransformBsdp:
    case Zentrova::Patch::kTransformCoup:
        PTCApply_BSDiff(status, fileName, patch, output, source, sourceSize);
        return;
    case Zentrova::Patch::kTransformCpog:
        DecompressTransformData(status, patch, output);
        return;
    case Zentrova::Patch::kTransformCopy:
        CopyTransformData(status, fileName, patch, output);
        return;
    default:
        // The type is printed as a signed number, so 0xFFFFFFFF appears as -1.
        Fail(status, fileName,
             StatusText("(Unknown patch type: %d.)", {static_cast<int64_t>(static_cast<int32_t>(patch->GetTransformType()))}));
        return;
    }
}

void PTCApply_BSDiff(InstallerStatus* status, const char* fileName, Patch* patch, ByteArray* output,
                     const uint8_t* source, uint32_t sourceSize) {
    std::string mismatch;
    // Verify runs first, so a source that does not match leaves the output unwritten. On success
    // status is not touched and keeps the success that ApplyPatchBuffer set beforehand.
    if (!patch->Verify(source, sourceSize, &mismatch) || !patch->Apply(source, sourceSize, output->bytes, output->size)) {
        Fail(status, fileName, StatusText("(PTCApply_BSDiff failed.)", {}));
    }
}

// Data longer than the output is accepted and its tail ignored: 100 bytes for a target of 80 give
// the first 80.
void CopyTransformData(InstallerStatus* status, const char* fileName, Patch* patch, ByteArray* output) {
    uint32_t length = 0;
    const uint8_t* data = patch->GetTransformData(&length);
    // Data shorter than the output would leave its tail unwritten.
    if (data == nullptr || length < output->size) {
        FailCopy(status, fileName, data != nullptr ? length : 0, output->size);
        return;
    }
    if (output->size > 0) {
        std::memcpy(output->bytes, data, output->size);
    }
    *status = InstallerStatus();
}

void DecompressTransformData(InstallerStatus* status, Patch* patch, ByteArray* output) {
    uint32_t length = 0;
    const uint8_t* data = patch->GetTransformData(&length);
    *status = InstallerDecompressOgg(data, data != nullptr ? length : 0, output);
}

void ApplyPatchBuffer(InstallerStatus* status, const char* fileName, const uint8_t* patch, uint32_t patchSize,
                      ByteArray* output, const uint8_t* source, uint32_t sourceSize) {
    *status = InstallerStatus();
    std::unique_ptr<Patch> parsed = Patch::Create(patch, patchSize);
    if (parsed == nullptr) {
        // Not a patch: the bytes are the new file.
        if (!Resize(output, 0) || !Resize(output, patchSize)) {
            Fail(status, fileName, StatusText("(Out of memory for %d bytes.)", {static_cast<int64_t>(patchSize)}));
            return;
        }
        if (patchSize > 0) {
            std::memcpy(output->bytes, patch, patchSize);
        }
        return;
    }
    const uint32_t target = parsed->GetTargetSize();
    const uint32_t type = parsed->GetTransformType();
    // Emptied before any other check, so that the early returns below leave no old content behind.
    if (!Resize(output, 0)) {
        Fail(status, fileName, StatusText("(Out of memory for %d bytes.)", {static_cast<int64_t>(target)}));
        return;
    }
    if (target == 0) {
        return;  // an empty target: the output is empty, never what it held before
    }
    // The stated size is allocated only when the transform's data can make it; Ogg audio sizes its
    // output as it decodes, and the other transforms fail without one.
    const bool sized = IsDifference(type) || type == Zentrova::Patch::kTransformCopy;
    // Checked before allocating, because the target size is only a claim of the patch: a few bytes
    // of data could otherwise ask for nearly 4 GB.
    if (sized && target > MostTargetBytes(parsed.get())) {
        if (type == Zentrova::Patch::kTransformCopy) {
            // The cast loses nothing, as the limit for a copy is its 32-bit data length.
            FailCopy(status, fileName, static_cast<uint32_t>(MostTargetBytes(parsed.get())), target);
        } else {
            Fail(status, fileName, StatusText("(PTCApply_BSDiff failed.)", {}));
        }
        return;
    }
    if (sized && !Resize(output, target)) {
        Fail(status, fileName, StatusText("(Out of memory for %d bytes.)", {static_cast<int64_t>(target)}));
        return;
    }
    PTCApply(status, fileName, parsed.get(), output, source, sourceSize);
}

// The same work with the arguments in another order; the unnamed pointer is ignored.
void ApplyPatchBufferArgs(InstallerStatus* status, const char* fileName, const uint8_t* source, uint32_t sourceSize,
                          const void*, const uint8_t* patch, uint32_t patchSize, ByteArray* output) {
    ApplyPatchBuffer(status, fileName, patch, patchSize, output, source, sourceSize);
}

// False for bytes that do not parse as a patch and for the two types that carry the new file in
// their own data. Any other type answers true, even one that PTCApply does not know.
bool IsTransformPatch(const uint8_t* patch, uint32_t patchSize) {
    std::unique_ptr<Patch> parsed = Patch::Create(patch, patchSize);
    if (parsed == nullptr) {
        return false;
    }
    uint32_t type = parsed->GetTransformType();
    return type != Zentrova::Patch::kTransformCpog && type != Zentrova::Patch::kTransformCopy;
}

// ---- registry --------------------------------------------------------------------------------

namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::string, Zentrova::BitArray> arrays;

    // Takes no lock itself: ClearBitArrays already holds the mutex, and locking it twice in one
    // thread is not allowed.
    void ReleaseAll() {
        for (auto& entry : arrays) {
            Zentrova::BitArray::Release(&entry.second);
        }
        arrays.clear();
    }
    ~Registry() { ReleaseAll(); }
};

Registry& GetRegistry() {
    static Registry registry;
    return registry;
}

// Valid indexes run from 0 to bitCount - 1; the bit functions ignore others instead of passing
// them on to BitArray.
bool Holds(const Zentrova::BitArray& array, int32_t index) { return index >= 0 && index < array.bitCount; }

}  // namespace

void MarkBit(const std::string& name, int32_t index, int32_t bitCount) {
    Registry& registry = GetRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto found = registry.arrays.find(name);
    if (found == registry.arrays.end()) {
        Zentrova::BitArray array;
        // Nothing is registered when this fails, so a later call with the same name tries again.
        if (!Zentrova::BitArray::Init(&array, bitCount)) {
            return;
        }
        // bitCount counts only when the name is new. If the array was made with 16 bits, marking
        // bit 20 with a bitCount of 32 changes nothing.
        found = registry.arrays.emplace(name, array).first;
    }
    if (Holds(found->second, index)) {
        Zentrova::BitArray::Set(&found->second, index);
    }
}

// An unknown name or an index out of range reads as false, and no array is created by asking.
bool TestBit(const std::string& name, int32_t index) {
    Registry& registry = GetRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto found = registry.arrays.find(name);
    return found != registry.arrays.end() && Holds(found->second, index) &&
           Zentrova::BitArray::Test(&found->second, index) != 0;
}

// The array stays registered at its size even when its last bit is cleared.
void UnmarkBit(const std::string& name, int32_t index) {
    Registry& registry = GetRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto found = registry.arrays.find(name);
    if (found != registry.arrays.end() && Holds(found->second, index)) {
        Zentrova::BitArray::Clear(&found->second, index);
    }
}

// After this every name is unknown again, and the next MarkBit makes its array with the bitCount
// given then.
void ClearBitArrays() {
    Registry& registry = GetRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.ReleaseAll();
}

}  // namespace VTUpdate
