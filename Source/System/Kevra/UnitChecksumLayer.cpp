// The unit-checksum layer (mask bit 0x100, beneath the aligned-unit layer): every write covers whole
// 1 MiB units (the last one may end the data), and each unit it covers is read back through the
// layers beneath and compared by its Adler-32 before the write counts as done.
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "System/Kevra/FileRecord.h"
#include "System/Kevra/IOHandlers.h"
#include "System/Kevra/IOLayers.h"

namespace System_Kevra {

namespace {

constexpr uint32_t kUnitSize = 0x100000;
constexpr uint32_t kUnitsPerGroup = 32;
constexpr size_t kReadBackAlignment = 4096;

// 32 units: a pending bit for each (bit 31 for the first) and the checksum recorded when it was
// written.
struct UnitGroup {
    uint32_t pending;
    uint32_t values[kUnitsPerGroup];
};

// One of these belongs to each open file: UnitOpen makes it, the file's layers.unitChecksum slot
// owns it, and UnitClose frees it.
struct UnitChecksumState {
    std::vector<UnitGroup> groups;
    uint64_t base = 0;
    uint32_t unitSize = kUnitSize;
    uint64_t endOfData = 0;

    // Both divisions round up: 32 MiB and one byte are 33 units, which need 2 groups. Groups
    // already there keep their bits and checksums, new ones start at zero.
    void Cover(uint64_t end) {
        const uint64_t units = end > base ? (end - base + unitSize - 1) / unitSize : 0;
        groups.resize((units + kUnitsPerGroup - 1) / kUnitsPerGroup, UnitGroup{});
    }
    UnitGroup& GroupOf(uint64_t unit) { return groups[unit / kUnitsPerGroup]; }
    // Unit 33 is the second of group 1, so its bit is 0x80000000 >> 1 = 0x40000000.
    static uint32_t BitOf(uint64_t unit) { return 0x80000000u >> (unit % kUnitsPerGroup); }
};

// Without a state the handlers that ask for it pass their request down unchecked.
UnitChecksumState* StateOf(const IORequest* request) {
    return request->file != nullptr ? static_cast<UnitChecksumState*>(request->file->layers.unitChecksum) : nullptr;
}

bool AskBelow(IOLayer* layer, FileRecord* record, uint32_t code, IORequest* request) {
    *request = MakeIORequest(code, record);
    return PassIODown(layer, request);
}

// Reads [position, position + length) back from the layers beneath; its checksum.
bool ReadBack(IOLayer* layer, FileRecord* record, uint64_t position, uint32_t length, uint32_t* checksum) {
    // aligned_alloc wants a size that is a multiple of the alignment, so 5000 bytes become 8192; a
    // length of 0 still gets one block of 4096.
    const size_t room = (length + kReadBackAlignment - 1) / kReadBackAlignment * kReadBackAlignment;
    void* bytes = std::aligned_alloc(kReadBackAlignment, room != 0 ? room : kReadBackAlignment);
    if (bytes == nullptr) {
        return false;
    }
    IORequest read = MakeIORequest(kIORead, record);
    read.buffer = bytes;
    read.position = position;
    read.count = length;
    // This layer has no read of its own: its record's read is already the next one below.
    const bool ok = CallIOLayer(layer, &read) && read.count == length;
    if (ok) {
        *checksum = SectorChecksum(bytes, length);
    }
    std::free(bytes);
    return ok;
}

// The layers beneath open first, because the size that the state starts from is asked of them.
bool UnitOpen(IOLayer* layer, IORequest* request) {
    if (!PassIODown(layer, request)) {
        return false;
    }
    FileRecord* record = request->file;
    IORequest size;
    const bool sized = AskBelow(layer, record, kIOGetSize, &size) && size.value != ~uint64_t(0);
    auto* state = sized ? new (std::nothrow) UnitChecksumState : nullptr;
    if (state == nullptr) {
        IORequest close;
        // The layers beneath are already open here, so they are closed again before the open is
        // reported as failed.
        AskBelow(layer, record, kIOClose, &close);
        return false;
    }
    state->endOfData = size.value;
    state->Cover(state->endOfData);
    // A state left from an earlier open of the same record is freed, or the new pointer would leak
    // it.
    delete static_cast<UnitChecksumState*>(record->layers.unitChecksum);
    record->layers.unitChecksum = state;
    return true;
}

bool UnitClose(IOLayer* layer, IORequest* request) {
    if (request->file != nullptr) {
        delete static_cast<UnitChecksumState*>(request->file->layers.unitChecksum);
        request->file->layers.unitChecksum = nullptr;
    }
    return PassIODown(layer, request);
}

bool UnitWrite(IOLayer* layer, IORequest* request) {
    UnitChecksumState* state = StateOf(request);
    if (state == nullptr) {
        return PassIODown(layer, request);
    }
    const uint64_t position = request->position;
    const uint64_t end = position + request->count;
    // A write must start on a unit and may end inside one only at or past the data's end. With 2.5
    // MiB of data, half a MiB at 2 MiB is accepted, but half a MiB at 1 MiB is refused, since the
    // rest of that unit could not be checked.
    if (position < state->base || (position - state->base) % state->unitSize != 0 ||
        (end < state->endOfData && request->count % state->unitSize != 0)) {
        return false;  // nothing is written
    }
    // The layers beneath can change the request's count, so the size asked for is kept to notice a
    // short write.
    const uint32_t asked = request->count;
    if (!PassIODown(layer, request) || request->count != asked) {
        return false;
    }
    if (end > state->endOfData) {
        state->endOfData = end;
    }
    // Must come before the loop: it may move the groups, and the loop holds references into them.
    state->Cover(state->endOfData);
    const auto* data = static_cast<const uint8_t*>(request->buffer);
    for (uint64_t at = position; at < end; at += state->unitSize) {
        const uint64_t unit = (at - state->base) / state->unitSize;
        UnitGroup& group = state->GroupOf(unit);
        const auto written = static_cast<uint32_t>(std::min<uint64_t>(state->unitSize, end - at));
        const uint32_t value = SectorChecksum(data + (at - position), written);
        group.values[unit % kUnitsPerGroup] = value;
        // The bit is set before the read-back and cleared only on a match, so a unit that fails
        // keeps it.
        group.pending |= UnitChecksumState::BitOf(unit);
        const auto stored = static_cast<uint32_t>(std::min<uint64_t>(state->unitSize, state->endOfData - at));
        uint32_t found = 0;
        if (!ReadBack(layer, request->file, at, stored, &found) || found != value) {
            return false;
        }
        group.pending &= ~UnitChecksumState::BitOf(unit);
    }
    return true;
}

bool UnitFlush(IOLayer* layer, IORequest* request) { return PassIODown(layer, request); }

bool UnitGetSize(IOLayer* layer, IORequest* request) {
    UnitChecksumState* state = StateOf(request);
    if (state == nullptr) {
        return PassIODown(layer, request);
    }
    // Answered from the state, which follows each write and resize, without asking the layers
    // beneath.
    request->value = state->endOfData;
    return true;
}

bool UnitSetEndOfFile(IOLayer* layer, IORequest* request) {
    UnitChecksumState* state = StateOf(request);
    if (state == nullptr) {
        return PassIODown(layer, request);
    }
    if (request->value == state->endOfData) {
        return true;
    }
    const uint64_t end = request->value;
    state->Cover(end);
    // Units from the new end on are no longer waiting for their check.
    if (end > state->base) {
        // Rounds down, so a unit cut in the middle counts too: with a new end of 1.5 MiB the bits
        // are cleared from unit 1 on.
        const uint64_t firstCut = (end - state->base) / state->unitSize;
        for (uint64_t unit = firstCut; unit < uint64_t(state->groups.size()) * kUnitsPerGroup; ++unit) {
            state->GroupOf(unit).pending &= ~UnitChecksumState::BitOf(unit);
        }
    }
    state->endOfData = end;
    return PassIODown(layer, request);
}

}  // namespace

// The handlers stand in a fixed order of request kinds, and a null slot means this layer has none
// for that kind. The read's slot must stay null, as ReadBack relies on its request going to the
// layer below.
const IOLayer UnitChecksumLayer = {
    kStackUnitChecksum,
    nullptr,
    {{&UnitOpen, &UnitClose, nullptr, &UnitWrite, &UnitFlush, &UnitGetSize, &UnitSetEndOfFile, nullptr, nullptr,
      nullptr, nullptr}},
};

}  // namespace System_Kevra
