#include "System/Streaming/PlainFile.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include "System/Kevra/Salsa20Layer.h"
#include "System/Lock/Lock.h"
#include "System/Util/StackBuffer.h"

namespace Zentrova::Streaming {

namespace {

using System_Kevra::IOLayer;
using System_Kevra::IOOperation;
using System_Kevra::IORequest;

// ---- The layer of bit 0x40 ------------------------------------------------------------------------

// One slot per operation, in the order of the layer table (System_Kevra::OperationIndex).
std::atomic<IOOperation> g_streamingOperations[System_Kevra::kIOOperationCount] = {};

template <uint32_t Index>
bool StreamingOperation(IOLayer* layer, IORequest* request) {
    const IOOperation operation = g_streamingOperations[Index].load(std::memory_order_acquire);
    return operation != nullptr ? operation(layer, request) : System_Kevra::PassIODown(layer, request);
}

template <uint32_t... Indexes>
constexpr IOLayer MakeStreamingLayer(std::integer_sequence<uint32_t, Indexes...>) {
    return IOLayer{System_Kevra::kStackStreaming, nullptr, {{&StreamingOperation<Indexes>...}}};
}

const IOLayer kStreamingLayer =
    MakeStreamingLayer(std::make_integer_sequence<uint32_t, System_Kevra::kIOOperationCount>{});

// The Salsa20 layer: the library's open, this module's close, read and write.
IOLayer MakeCipherLayer() {
    IOLayer layer{System_Kevra::kStackCipher, nullptr, {}};
    layer.operations[System_Kevra::kIOOpen] = &System_Kevra::SetupSalsa20;
    layer.operations[System_Kevra::kIOClose] = &Salsa20LayerOps::Close;
    layer.operations[System_Kevra::kIORead] = &Salsa20LayerOps::Read;
    layer.operations[System_Kevra::kIOWrite] = &Salsa20LayerOps::Write;
    return layer;
}

Lock::OnceFlag g_registered;

void RegisterOnce(void*) {
    static const IOLayer cipherLayer = MakeCipherLayer();
    System_Kevra::IOStackManager::RegisterLayer(System_Kevra::kStackCipher, &cipherLayer);
    System_Kevra::IOStackManager::RegisterLayer(System_Kevra::kStackStreaming, &kStreamingLayer);
}

// Before the first archive stack of the process is built, as far as static start-up allows.
struct RegisterAtStart {
    RegisterAtStart() { RegisterArchiveIOLayers(); }
} g_registerAtStart;

// The transfer buffer of one cipher step: inline up to 4096 bytes, else on the heap.
using TransferBuffer = Util::Buffer<4096>;

// Sends a read or write down with the enciphered bytes in a buffer of its own. Both states are
// positioned at the request's position, so any range may be read or written on its own.
bool PassThroughCipher(IOLayer* layer, IORequest* request, bool writing) {
    System_Kevra::CipherPair* pair = request->file != nullptr ? request->file->cipherState : nullptr;
    if (pair == nullptr) {
        return System_Kevra::PassIODown(layer, request);
    }
    TransferBuffer enciphered;
    if (!enciphered.Resize(request->count)) {
        return false;
    }
    auto* caller = static_cast<CryptoPP::byte*>(request->buffer);
    if (writing) {
        std::lock_guard<std::mutex> guard(pair->mutex);
        pair->write.Seek(request->position);
        pair->write.ProcessData(enciphered.Data(), caller, request->count);
    }
    request->buffer = enciphered.Data();
    const bool ok = System_Kevra::PassIODown(layer, request);
    request->buffer = caller;
    if (ok && !writing) {
        std::lock_guard<std::mutex> guard(pair->mutex);
        pair->read.Seek(request->position);
        pair->read.ProcessData(caller, enciphered.Data(), std::min(request->count, enciphered.Size()));
    }
    return ok;
}

}  // namespace

const IOLayer* IOLayerTable() { return &kStreamingLayer; }

void SetIOLayerOperation(uint32_t code, IOOperation operation) {
    if (System_Kevra::IsRequestCode(code)) {
        g_streamingOperations[System_Kevra::OperationIndex(code)].store(operation, std::memory_order_release);
    }
}

void RegisterArchiveIOLayers() { Lock::CallOnce(&g_registered, &RegisterOnce, nullptr); }

bool Salsa20LayerOps::Close(IOLayer* layer, IORequest* request) {
    const bool ok = System_Kevra::PassIODown(layer, request);
    // The pair goes with the close whatever the layers below answer: the object is freed after it.
    System_Kevra::DestroyCipherPair(request->file);
    return ok;
}

bool Salsa20LayerOps::Read(IOLayer* layer, IORequest* request) {
    return PassThroughCipher(layer, request, false);
}

bool Salsa20LayerOps::Write(IOLayer* layer, IORequest* request) {
    return PassThroughCipher(layer, request, true);
}

}  // namespace Zentrova::Streaming

namespace Zentrova::Kevra {

bool OpenPlainFile(const char* path, uint32_t mode, const void* key, uint32_t keyLength, FileHandle** holder) {
    if (holder == nullptr) {
        return false;
    }
    *holder = nullptr;
    Streaming::RegisterArchiveIOLayers();
    constexpr uint32_t kWritableStack = 0x71;
    constexpr uint32_t kPlainStack = 0x31;
    System_Kevra::IOLayer* stack =
        System_Kevra::IOStackManager::GetStack((mode & System_Kevra::kStackStreaming) != 0 ? kWritableStack : kPlainStack);
    if (stack == nullptr || path == nullptr) {
        return false;
    }
    FileRecord* record = AllocFileHandle(path, nullptr, nullptr, 0);
    if (record == nullptr) {
        return false;
    }
    record->stack = stack;
    System_Kevra::IORequest open;
    std::memset(&open, 0, sizeof(open));
    open.opcode = System_Kevra::kIOOpen;
    open.name = path;
    open.mode = mode;
    open.key = static_cast<const uint8_t*>(key);
    open.keyLength = key != nullptr ? keyLength : 0;
    *holder = OpenFileRecord(record, &open);
    return *holder != nullptr;
}

}  // namespace Zentrova::Kevra
