// The offset and mutex layers, and the tables of the layers whose work is not done here: the
// streaming layer's belongs to the streaming storage (it registers its own), the delta, digest and
// MD5-block layers are still empty, so every request passes through them unchanged.
#include <new>

#include "System/Kevra/FileRecord.h"
#include "System/Kevra/IOLayers.h"
#include "System/Lock/Lock.h"

namespace System_Kevra {

namespace {

// Offset layer: positions of reads, writes and the end of file move by the record's view offset;
// the size it answers does not count the bytes before that offset.
bool ShiftedPass(IOLayer* layer, IORequest* request, uint64_t* field) {
    const uint64_t offset = request->file != nullptr ? request->file->viewOffset : 0;
    const uint64_t original = *field;
    *field = original + offset;
    const bool ok = PassIODown(layer, request);
    *field = original;
    return ok;
}

bool OffsetRead(IOLayer* layer, IORequest* request) { return ShiftedPass(layer, request, &request->position); }
bool OffsetWrite(IOLayer* layer, IORequest* request) { return ShiftedPass(layer, request, &request->position); }
bool OffsetSetEndOfFile(IOLayer* layer, IORequest* request) { return ShiftedPass(layer, request, &request->value); }

bool OffsetGetSize(IOLayer* layer, IORequest* request) {
    if (!PassIODown(layer, request)) {
        return false;
    }
    const uint64_t offset = request->file != nullptr ? request->file->viewOffset : 0;
    request->value = request->value > offset ? request->value - offset : 0;
    return true;
}

// Mutex layer: the record's requests run under a recursive mutex its open makes; the span passes
// without it.
bool MutexOpen(IOLayer* layer, IORequest* request) {
    if (!PassIODown(layer, request)) {
        return false;
    }
    FileRecord* record = request->file;
    if (record != nullptr && record->mutex == nullptr) {
        record->mutex = new (std::nothrow) Zentrova::Lock::Mutex;
        if (record->mutex != nullptr) {
            Zentrova::Lock::InitMutex(record->mutex);
        }
    }
    return true;
}

bool MutexClose(IOLayer* layer, IORequest* request) {
    const bool ok = PassIODown(layer, request);
    FileRecord* record = request->file;
    if (record != nullptr && record->mutex != nullptr) {
        Zentrova::Lock::DestroyMutex(record->mutex);
        delete record->mutex;
        record->mutex = nullptr;
    }
    return ok;
}

bool Serialised(IOLayer* layer, IORequest* request) {
    Zentrova::Lock::Mutex* mutex = request->file != nullptr ? request->file->mutex : nullptr;
    Zentrova::Lock::ScopedLock lock(mutex, mutex != nullptr);
    return PassIODown(layer, request);
}

constexpr IOLayer Empty(uint32_t flags) { return IOLayer{flags, nullptr, {}}; }

}  // namespace

const IOLayer OffsetLayer = {
    0,
    nullptr,
    {{nullptr, nullptr, &OffsetRead, &OffsetWrite, nullptr, &OffsetGetSize, &OffsetSetEndOfFile, nullptr, nullptr,
      nullptr, nullptr}},
};

const IOLayer MutexLayer = {
    kStackMutex,
    nullptr,
    {{&MutexOpen, &MutexClose, &Serialised, &Serialised, &Serialised, &Serialised, &Serialised, &Serialised,
      &Serialised, &Serialised, nullptr}},
};

const IOLayer StreamingLayer = Empty(kStackStreaming);

}  // namespace System_Kevra
