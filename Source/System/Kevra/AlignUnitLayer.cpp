// The aligned-unit layer (IOAlignUnit; with mask bit 0x100, above the unit-checksum layer): small
// and unaligned requests go through four cached 1 MiB units, so that the layers beneath see whole
// units (the last one cut at the end of the data); long aligned runs pass straight through.
#include <cstring>
#include <new>

#include "System/Kevra/FileRecord.h"
#include "System/Kevra/IOLayers.h"
#include "System/Kevra/Library.h"
#include "System/Memory/Memory.h"

namespace System_Kevra {

namespace {

constexpr uint32_t kUnitSize = 0x100000;
constexpr uint32_t kBufferAlignment = 0x10000;
constexpr int kUnitCount = 4;
// Marks a slot without data. Unit starts are base plus a multiple of the unit size, so the
// all-ones value does not meet a real one.
constexpr uint64_t kEmptyUnit = ~uint64_t(0);
constexpr int32_t kErrorRange = 10;

// One slot of the cache. When dirty is set, the buffer holds newer data than the layers beneath,
// and it must be written back before the slot is reused.
struct CachedUnit {
    uint64_t position = kEmptyUnit;
    uint8_t dirty = 0;
    uint8_t* buffer = nullptr;
};

// Per-file state, hung on the file record from open to close. logicalEnd may run ahead of
// storedEnd while new data sits only in dirty units; bytes between the two that no unit holds read
// as zeros.
struct AlignUnitState {
    uint64_t base = 0;
    uint64_t logicalEnd = 0;  // the end the layer's users see
    uint64_t storedEnd = 0;   // how far the layers beneath hold data
    uint32_t unitSize = kUnitSize;
    bool wholeUnitReads = true;
    bool writeValidPartOnly = true;
    uint32_t bufferAlignment = kBufferAlignment;
    bool directWritesKeepDirtyUnits = true;
    CachedUnit units[kUnitCount];  // most recently used first
    void* memory = nullptr;        // the four buffers in one zero-filled block

    ~AlignUnitState() { FreeMemory(); }

    // Drops the cached data without writing it, so a caller that wants to keep it must write back
    // first. Clearing the slots also removes their pointers into the freed block.
    void FreeMemory() {
        Zentrova::Memory::Free(memory);
        memory = nullptr;
        for (CachedUnit& unit : units) {
            unit = CachedUnit{};
        }
    }
    // The memory is allocated at the first request that needs a unit, so a file read or written
    // only in long aligned runs does without it.
    bool MakeMemory() {
        if (memory != nullptr) {
            return true;
        }
        // The extra bufferAlignment - 1 bytes leave room to move the first buffer up to an aligned
        // address.
        memory = Zentrova::Memory::Allocate(size_t(kUnitCount) * unitSize + bufferAlignment - 1,
                                            Zentrova::Memory::kZeroFill);
        if (memory == nullptr) {
            return false;
        }
        // Rounds up to the alignment: a block at 0x12345 gives a first buffer at 0x20000. memory
        // keeps the original address, which is the one to free.
        const auto first = (reinterpret_cast<uintptr_t>(memory) + bufferAlignment - 1) / bufferAlignment * bufferAlignment;
        for (int i = 0; i < kUnitCount; ++i) {
            units[i] = CachedUnit{kEmptyUnit, 0, reinterpret_cast<uint8_t*>(first) + size_t(i) * unitSize};
        }
        return true;
    }
    // Rounds down to a unit counted from base, so position must not lie below base. With base 0,
    // 0x250000 gives 0x200000.
    uint64_t UnitStart(uint64_t position) const { return base + (position - base) / unitSize * unitSize; }
    // Keeps the order of use: the slots before index move back by one and the others stay. Slots
    // are copied whole, so each buffer travels with its position and dirty flag.
    void MoveToFront(int index) {
        const CachedUnit unit = units[index];
        for (int i = index; i > 0; --i) {
            units[i] = units[i - 1];
        }
        units[0] = unit;
    }
    // Makes an emptied slot the next one to be reused, ahead of those that still hold data.
    void MoveToBack(int index) {
        const CachedUnit unit = units[index];
        for (int i = index; i + 1 < kUnitCount; ++i) {
            units[i] = units[i + 1];
        }
        units[kUnitCount - 1] = unit;
    }
};

// Null when the request has no file or the file has no state here; most handlers then hand the
// request down unchanged.
AlignUnitState* StateOf(const IORequest* request) {
    return request->file != nullptr ? static_cast<AlignUnitState*>(request->file->layers.alignUnit) : nullptr;
}

bool ReadBelow(IOLayer* layer, FileRecord* record, uint64_t position, void* buffer, uint32_t count) {
    if (count == 0) {
        return true;
    }
    IORequest read = MakeIORequest(kIORead, record);
    read.buffer = buffer;
    read.position = position;
    read.count = count;
    // A short read counts as a failure, so callers can rely on a full buffer.
    return PassIODown(layer, &read) && read.count == count;
}

bool WriteBelow(IOLayer* layer, FileRecord* record, uint64_t position, const void* buffer, uint32_t count) {
    if (count == 0) {
        return true;
    }
    IORequest write = MakeIORequest(kIOWrite, record);
    write.buffer = const_cast<void*>(buffer);
    write.position = position;
    write.count = count;
    return PassIODown(layer, &write) && write.count == count;
}

// Bytes of [position, position + count) below the stored end are read, the rest are zeros.
bool ReadStored(AlignUnitState* state, IOLayer* layer, FileRecord* record, uint64_t position, uint8_t* buffer,
                uint32_t count) {
    // With storedEnd 0x250000, a read of 0x100000 bytes at 0x200000 takes 0x50000 from beneath and
    // fills the other 0xB0000 with zeros. Asking for bytes past the stored end would come back
    // short and fail.
    const uint64_t stored = state->storedEnd > position ? std::min<uint64_t>(state->storedEnd - position, count) : 0;
    if (!ReadBelow(layer, record, position, buffer, static_cast<uint32_t>(stored))) {
        return false;
    }
    std::memset(buffer + stored, 0, count - stored);
    return true;
}

bool WriteBack(AlignUnitState* state, IOLayer* layer, FileRecord* record, CachedUnit* unit) {
    if (unit->position == kEmptyUnit || unit->dirty == 0) {
        return true;
    }
    // Only bytes below the logical end count as data. With the end at 0x250000, the unit at
    // 0x200000 has 0x50000 valid bytes.
    const uint64_t valid =
        state->logicalEnd > unit->position ? std::min<uint64_t>(state->logicalEnd - unit->position, state->unitSize) : 0;
    uint32_t length = state->unitSize;
    // Either the write stops at the logical end, or the rest of the unit is cleared and the whole
    // unit is written.
    if (state->writeValidPartOnly) {
        length = static_cast<uint32_t>(valid);
    } else {
        std::memset(unit->buffer + valid, 0, state->unitSize - valid);
    }
    if (!WriteBelow(layer, record, unit->position, unit->buffer, length)) {
        return false;
    }
    // The stored end moves and the dirty flag falls only after the write has succeeded, so a
    // failed unit can be tried again.
    state->storedEnd = std::max(state->storedEnd, unit->position + length);
    unit->dirty = 0;
    return true;
}

// Writes back the dirty units that overlap [position, end), or all of them in position order.
bool WriteBackRange(AlignUnitState* state, IOLayer* layer, FileRecord* record, uint64_t position, uint64_t end) {
    if (state->memory == nullptr) {
        return true;
    }
    // Each round picks the dirty unit with the lowest position, since the slots are in order of
    // use, not of position. A successful write clears the flag, so the loop ends after at most
    // four writes.
    for (;;) {
        CachedUnit* next = nullptr;
        for (CachedUnit& unit : state->units) {
            if (unit.position != kEmptyUnit && unit.dirty != 0 && unit.position < end &&
                unit.position + state->unitSize > position && (next == nullptr || unit.position < next->position)) {
                next = &unit;
            }
        }
        if (next == nullptr) {
            return true;
        }
        if (!WriteBack(state, layer, record, next)) {
            return false;  // the unit stays dirty
        }
    }
}

// The cached unit that holds position, loaded when needed; null when it cannot be.
CachedUnit* GetUnit(AlignUnitState* state, IOLayer* layer, FileRecord* record, uint64_t position, bool forWriting) {
    if (!state->MakeMemory()) {
        return nullptr;
    }
    // The result is the front slot. The next call may move or reload the slots, so a caller must
    // finish with the pointer before asking for another unit.
    const uint64_t start = state->UnitStart(position);
    for (int i = 0; i < kUnitCount; ++i) {
        if (state->units[i].position == start) {
            state->MoveToFront(i);
            // The flag is only added to, so reading a unit that has unwritten data does not make
            // it look stored.
            state->units[0].dirty |= forWriting ? 1 : 0;
            return &state->units[0];
        }
    }
    // The last slot is either empty or the least recently used. If its write-back fails, it keeps
    // its data and the request fails.
    CachedUnit* victim = &state->units[kUnitCount - 1];
    if (!WriteBack(state, layer, record, victim)) {
        return nullptr;
    }
    // The slot is marked empty before its buffer is overwritten. Otherwise a failed read would
    // leave it claiming to hold the old unit.
    victim->position = kEmptyUnit;
    if (!ReadStored(state, layer, record, start, victim->buffer, state->unitSize)) {
        return nullptr;
    }
    victim->position = start;
    victim->dirty = forWriting ? 1 : 0;
    state->MoveToFront(kUnitCount - 1);
    return &state->units[0];
}

// The layers beneath open first, because their size is needed to set both ends, which start out
// equal.
bool AlignOpen(IOLayer* layer, IORequest* request) {
    if (!PassIODown(layer, request)) {
        return false;
    }
    FileRecord* record = request->file;
    IORequest size = MakeIORequest(kIOGetSize, record);
    auto* state = new (std::nothrow) AlignUnitState;
    // The lower layers are already open here, so a failure must close them again before it is
    // reported.
    if (state == nullptr || !PassIODown(layer, &size)) {
        delete state;
        IORequest close = MakeIORequest(kIOClose, record);
        PassIODown(layer, &close);
        return false;
    }
    state->logicalEnd = size.value;
    state->storedEnd = size.value;
    delete static_cast<AlignUnitState*>(record->layers.alignUnit);
    record->layers.alignUnit = state;
    return true;
}

bool AlignClose(IOLayer* layer, IORequest* request) {
    AlignUnitState* state = StateOf(request);
    bool ok = true;
    if (state != nullptr) {
        // Writing back has to come before the state is deleted and before the layers beneath
        // close.
        ok = WriteBackRange(state, layer, request->file, 0, ~uint64_t(0));
        delete state;
        request->file->layers.alignUnit = nullptr;
    }
    // The layers beneath close even after a failed write-back, so that no file stays open.
    return PassIODown(layer, request) && ok;
}

// Serves a read in up to three parts: a head up to the next unit boundary, a direct run, and a
// tail from a cached unit. With the end far off, 0x300000 bytes at 0x180000 split into 0x80000,
// 0x200000 and 0x80000.
bool AlignRead(IOLayer* layer, IORequest* request) {
    AlignUnitState* state = StateOf(request);
    if (state == nullptr) {
        return PassIODown(layer, request);
    }
    uint64_t position = request->position;
    // Reading exactly at the end succeeds with a count of 0; starting beyond the end is a range
    // error.
    if (request->count == 0 || position == state->logicalEnd) {
        request->count = 0;
        return true;
    }
    if (position < state->base || position > state->logicalEnd) {
        Zentrova::Kevra::RecordThreadError(kErrorRange, "IOAlignUnit::Read - Range Error");
        return false;
    }
    const auto amount = static_cast<uint32_t>(std::min<uint64_t>(request->count, state->logicalEnd - position));
    auto* out = static_cast<uint8_t*>(request->buffer);
    uint32_t left = amount;
    const uint64_t offset = (position - state->base) % state->unitSize;
    if (offset != 0) {
        const auto head = static_cast<uint32_t>(std::min<uint64_t>(left, state->unitSize - offset));
        CachedUnit* unit = GetUnit(state, layer, request->file, position, false);
        if (unit == nullptr) {
            return false;
        }
        std::memcpy(out, unit->buffer + offset, head);
        out += head;
        position += head;
        left -= head;
    }
    if (left > 0) {
        // A run that reaches the end of the data may go direct although its last unit is cut.
        // Otherwise only whole units do, and less than one unit goes through the cache.
        const uint32_t direct = position + left == state->logicalEnd ? left : left / state->unitSize * state->unitSize;
        if (direct > 0) {
            // Dirty units in the range must be written first: the direct read bypasses the cache,
            // and ReadStored depends on the stored end that the write-back moves forward.
            if (!WriteBackRange(state, layer, request->file, position, position + direct) ||
                !ReadStored(state, layer, request->file, position, out, direct)) {
                return false;
            }
            out += direct;
            position += direct;
            left -= direct;
        }
        if (left > 0) {
            CachedUnit* unit = GetUnit(state, layer, request->file, position, false);
            if (unit == nullptr) {
                return false;
            }
            // The position is on a unit boundary by now, so the copy starts at the beginning of
            // the buffer.
            std::memcpy(out, unit->buffer, left);
        }
    }
    // Tells the caller how much was read, which is less than asked for when the request crosses
    // the end.
    request->count = amount;
    return true;
}

bool AlignWrite(IOLayer* layer, IORequest* request) {
    AlignUnitState* state = StateOf(request);
    if (state == nullptr) {
        return PassIODown(layer, request);
    }
    uint64_t position = request->position;
    if (position < state->base) {
        return false;
    }
    const uint64_t end = position + request->count;
    const auto* data = static_cast<const uint8_t*>(request->buffer);
    uint32_t left = request->count;
    // Copies length bytes into the unit at the current position and advances all the counters. The
    // length must not cross the end of that unit.
    auto intoUnit = [&](uint32_t length) {
        CachedUnit* unit = GetUnit(state, layer, request->file, position, true);
        if (unit == nullptr) {
            return false;
        }
        std::memcpy(unit->buffer + (position - unit->position), data, length);
        data += length;
        position += length;
        left -= length;
        // Moved forward with each part, because a later GetUnit may write this unit back and
        // WriteBack cuts it at the logical end.
        state->logicalEnd = std::max(state->logicalEnd, position);
        return true;
    };
    // An unaligned start is first brought to a unit boundary, so that the whole units after it can
    // skip the cache.
    const uint64_t offset = (position - state->base) % state->unitSize;
    if (offset != 0 && !intoUnit(static_cast<uint32_t>(std::min<uint64_t>(left, state->unitSize - offset)))) {
        return false;
    }
    const uint32_t whole = left / state->unitSize * state->unitSize;
    if (whole > 0) {
        // By default dirty units outside the direct range stay in the cache and are written later;
        // with the option off, all are written before the direct write.
        if (!state->directWritesKeepDirtyUnits && !WriteBackRange(state, layer, request->file, 0, ~uint64_t(0))) {
            return false;
        }
        // The direct data wins over cached copies of the same units: they go unwritten.
        for (int i = kUnitCount - 1; i >= 0; --i) {
            // The loop runs from the last slot down because MoveToBack shifts the later slots
            // forward by one. Those have been checked already; counting up would skip the one that
            // moves into place i.
            CachedUnit& unit = state->units[i];
            if (unit.position != kEmptyUnit && unit.position >= position && unit.position < position + whole) {
                unit.position = kEmptyUnit;
                unit.dirty = 0;
                state->MoveToBack(i);
            }
        }
        if (!WriteBelow(layer, request->file, position, data, whole)) {
            return false;
        }
        data += whole;
        position += whole;
        left -= whole;
        state->storedEnd = std::max(state->storedEnd, position);
        state->logicalEnd = std::max(state->logicalEnd, position);
    }
    // The remainder is shorter than a unit and starts on a boundary. Its unit is loaded first, so
    // the bytes after the new data keep their values.
    if (left > 0 && !intoUnit(left)) {
        return false;
    }
    state->logicalEnd = std::max(state->logicalEnd, end);
    return true;
}

// Dirty units go down before the flush does, so that the flush covers them. The flush is passed on
// even if a write-back failed, but the result is then false.
bool AlignFlush(IOLayer* layer, IORequest* request) {
    AlignUnitState* state = StateOf(request);
    const bool written = state == nullptr || WriteBackRange(state, layer, request->file, 0, ~uint64_t(0));
    return PassIODown(layer, request) && written;
}

bool AlignGetSize(IOLayer* layer, IORequest* request) {
    AlignUnitState* state = StateOf(request);
    if (state == nullptr) {
        return PassIODown(layer, request);
    }
    // Answered from the state, since the layers beneath may not yet know of data that is still in
    // dirty units.
    request->value = state->logicalEnd;
    return true;
}

// When the file shrinks, cached data past the new end must go, or it would show up again if the
// file grew later. With the end at 0x180000, the unit at 0x200000 is dropped and the unit at
// 0x100000 has its last 0x80000 bytes cleared.
bool AlignSetEndOfFile(IOLayer* layer, IORequest* request) {
    AlignUnitState* state = StateOf(request);
    if (state == nullptr) {
        return PassIODown(layer, request);
    }
    const uint64_t end = request->value;
    if (state->memory != nullptr && end < state->logicalEnd) {
        for (int i = kUnitCount - 1; i >= 0; --i) {
            CachedUnit& unit = state->units[i];
            if (unit.position == kEmptyUnit) {
                continue;
            }
            if (unit.position >= end) {
                unit.position = kEmptyUnit;
                unit.dirty = 0;
                state->MoveToBack(i);
            } else if (unit.position + state->unitSize > end) {
                std::memset(unit.buffer + (end - unit.position), 0, unit.position + state->unitSize - end);
            }
        }
    }
    state->logicalEnd = end;
    // The stored end can only shrink here. After growth it stays behind, and ReadStored supplies
    // zeros for the new range.
    state->storedEnd = std::min(state->storedEnd, end);
    return PassIODown(layer, request);
}

// The state stays attached with both of its ends, so later requests still work. The next one that
// needs a unit allocates the buffers again.
bool AlignReleaseCache(IOLayer* layer, IORequest* request) {
    AlignUnitState* state = StateOf(request);
    if (state != nullptr) {
        state->FreeMemory();  // dirty units go unwritten
    }
    return PassIODown(layer, request);
}

}  // namespace

const IOLayer AlignUnitLayer = {
    kStackAlignedUnit,
    nullptr,
    {{&AlignOpen, &AlignClose, &AlignRead, &AlignWrite, &AlignFlush, &AlignGetSize, &AlignSetEndOfFile, nullptr,
      nullptr, &AlignReleaseCache, nullptr}},
};

}  // namespace System_Kevra
