// The memory-file layer (mask bit 0x4): a stack file over a byte buffer, the caller's or its own.
#include <cstring>
#include <new>

#include "System/Kevra/FileRecord.h"
#include "System/Kevra/IOLayers.h"
#include "System/Util/Buffers.h"

namespace System_Kevra {

namespace {

using Zentrova::Memory::ByteArray;

// A buffer made by the layer when the open brings none.
constexpr uint32_t kOwnBufferSize = 32768;

struct MemoryFileState {
    ByteArray* buffer;
    bool owned;
};

MemoryFileState* StateOf(const IORequest* request) {
    return request->file != nullptr ? static_cast<MemoryFileState*>(request->file->layers.memoryBuffer) : nullptr;
}

void FreeState(FileRecord* record) {
    auto* state = static_cast<MemoryFileState*>(record->layers.memoryBuffer);
    if (state != nullptr && state->owned) {
        delete state->buffer;
    }
    delete state;
    record->layers.memoryBuffer = nullptr;
}

bool MemoryOpen(IOLayer*, IORequest* request) {
    FileRecord* record = request->file;
    if (record == nullptr) {
        return false;
    }
    FreeState(record);
    auto* state = new (std::nothrow) MemoryFileState{static_cast<ByteArray*>(request->memoryBuffer), false};
    if (state == nullptr) {
        return false;
    }
    if (state->buffer == nullptr) {
        state->buffer = new (std::nothrow) ByteArray;
        state->owned = true;
        if (state->buffer == nullptr || !Zentrova::Memory::ResizeByteArray(*state->buffer, kOwnBufferSize)) {
            delete state->buffer;
            delete state;
            return false;
        }
        std::memset(state->buffer->bytes, 0, kOwnBufferSize);
    }
    record->layers.memoryBuffer = state;
    record->position = 0;
    return true;
}

bool MemoryClose(IOLayer*, IORequest* request) {
    if (request->file == nullptr) {
        return false;
    }
    FreeState(request->file);
    return true;
}

bool MemoryRead(IOLayer*, IORequest* request) {
    MemoryFileState* state = StateOf(request);
    if (state == nullptr || request->position > state->buffer->size) {
        return false;
    }
    const uint64_t left = state->buffer->size - request->position;
    request->count = static_cast<uint32_t>(std::min<uint64_t>(request->count, left));
    if (request->count != 0) {
        std::memcpy(request->buffer, state->buffer->bytes + request->position, request->count);
    }
    return true;
}

bool MemoryWrite(IOLayer*, IORequest* request) {
    MemoryFileState* state = StateOf(request);
    const uint64_t end = request->position + request->count;
    if (state == nullptr || end > UINT32_MAX) {
        return false;
    }
    const uint32_t old = state->buffer->size;
    if (end > old) {
        if (!Zentrova::Memory::ResizeByteArray(*state->buffer, static_cast<uint32_t>(end))) {
            return false;
        }
        if (request->position > old) {
            std::memset(state->buffer->bytes + old, 0, request->position - old);  // the gap reads as zeros
        }
    }
    if (request->count != 0) {
        std::memcpy(state->buffer->bytes + request->position, request->buffer, request->count);
    }
    return true;
}

bool MemoryFlush(IOLayer*, IORequest*) { return true; }

bool MemoryGetSize(IOLayer*, IORequest* request) {
    MemoryFileState* state = StateOf(request);
    if (state == nullptr) {
        return false;
    }
    request->value = state->buffer->size;
    return true;
}

bool MemorySetEndOfFile(IOLayer*, IORequest* request) {
    MemoryFileState* state = StateOf(request);
    if (state == nullptr || request->value > UINT32_MAX) {
        return false;
    }
    const uint32_t old = state->buffer->size;
    const auto size = static_cast<uint32_t>(request->value);
    if (!Zentrova::Memory::ResizeByteArray(*state->buffer, size)) {
        return false;
    }
    if (size > old) {
        std::memset(state->buffer->bytes + old, 0, size - old);
    }
    return true;
}

}  // namespace

const IOLayer MemoryFileLayer = {
    kStackMemoryFile,
    nullptr,
    {{&MemoryOpen, &MemoryClose, &MemoryRead, &MemoryWrite, &MemoryFlush, &MemoryGetSize, &MemorySetEndOfFile,
      nullptr, nullptr, nullptr, nullptr}},
};

}  // namespace System_Kevra
