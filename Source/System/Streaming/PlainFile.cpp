#include "System/Streaming/PlainFile.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include "System/Lock/Lock.h"
#include "System/Memory/Memory.h"
#include "System/Streaming/KevraCipherServices.h"
#include "System/Util/StackBuffer.h"

namespace Zentrova::Streaming {

namespace {

using System_Kevra::IOLayer;
using System_Kevra::IOOperation;
using System_Kevra::IORequest;

// ---- The layer of bit 0x40 ------------------------------------------------------------------------

std::atomic<IOOperation> g_streamingOperations[System_Kevra::kIOOpcodeCount] = {};

template <uint32_t Opcode>
bool StreamingOperation(IOLayer* layer, IORequest* request) {
    const IOOperation operation = g_streamingOperations[Opcode].load(std::memory_order_acquire);
    return operation != nullptr ? operation(layer, request) : System_Kevra::PassIODown(layer, request);
}

template <uint32_t... Opcodes>
constexpr IOLayer MakeStreamingLayer(std::integer_sequence<uint32_t, Opcodes...>) {
    return IOLayer{System_Kevra::kStackStreaming, nullptr, {&StreamingOperation<Opcodes>...}};
}

const IOLayer kStreamingLayer = MakeStreamingLayer(std::make_integer_sequence<uint32_t, System_Kevra::kIOOpcodeCount>{});

Lock::OnceFlag g_registered;

void RegisterOnce(void*) {
    KevraCipher::RegisterCipherLayer();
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
    KevraCipher::CipherPair* pair = request->file != nullptr ? KevraCipher::GetCipherPair(request->file) : nullptr;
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

void SetIOLayerOperation(uint32_t opcode, IOOperation operation) {
    if (opcode < System_Kevra::kIOOpcodeCount) {
        g_streamingOperations[opcode].store(operation, std::memory_order_release);
    }
}

void RegisterArchiveIOLayers() { Lock::CallOnce(&g_registered, &RegisterOnce, nullptr); }

bool Salsa20LayerOps::Close(IOLayer* layer, IORequest* request) {
    const bool ok = System_Kevra::PassIODown(layer, request);
    // The pair goes with the close whatever the layers below answer: the object is freed after it.
    if (request->file != nullptr && KevraCipher::GetCipherPair(request->file) != nullptr) {
        KevraCipher::SetCipherPair(request->file, nullptr);
    }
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
    FileObject* file = NewFileObject(stack);
    if (file == nullptr) {
        return false;
    }
    System_Kevra::IORequest open;
    std::memset(&open, 0, sizeof(open));
    open.opcode = System_Kevra::kIOOpen;
    open.file = file;
    open.name = path;
    open.mode = mode;
    Streaming::KevraCipher::SetRequestKey(&open, key, keyLength);
    auto* made = static_cast<FileHandle*>(Memory::Alloc(sizeof(FileHandle)));
    if (made == nullptr || !System_Kevra::CallIOLayer(stack, &open)) {
        Memory::Free(made);
        Memory::Free(file->name);
        Memory::Free(file->cache);
        Memory::Free(file);
        return false;
    }
    made->object = file;
    AddFileReference(file);
    *holder = made;
    return true;
}

void ClosePlainFile(FileHandle* holder) {
    if (holder == nullptr) {
        return;
    }
    ReleaseFileReference(holder->object);
    Memory::Free(holder);
}

}  // namespace Zentrova::Kevra
