/*
 * Opens the file beneath, keys a cipher pair into its record, and routes close, read and write
 * through three atomic slots shared by the whole process. A filled slot takes over the request
 * completely: this code then neither passes it down nor, for a close, frees the pair, so both fall
 * to the installed operation. With an empty slot the request goes down the stack, unless it would
 * move data of a file that has a pair.
 */
#include "System/Kevra/Salsa20Layer.h"

#include <atomic>
#include <cstring>
#include <memory>

#include "System/Kevra/FileRecord.h"
#include "System/Kevra/IOLayers.h"
#include "System/Kevra/Library.h"

namespace System_Kevra {

namespace {

std::atomic<IOOperation> g_close{nullptr};
std::atomic<IOOperation> g_read{nullptr};
std::atomic<IOOperation> g_write{nullptr};

bool CipherClose(IOLayer* layer, IORequest* request) {
    const IOOperation close = g_close.load(std::memory_order_acquire);
    if (close != nullptr) {
        return close(layer, request);
    }
    const bool ok = PassIODown(layer, request);
    // The pair goes even when the lower close fails; ok keeps that result for the caller.
    DestroyCipherPair(request->file);  // the record is freed after its close
    return ok;
}

// Data of a file with a cipher pair cannot pass without the storage's transfer.
bool Transfer(const std::atomic<IOOperation>& installed, IOLayer* layer, IORequest* request, const char* function) {
    const IOOperation operation = installed.load(std::memory_order_acquire);
    if (operation != nullptr) {
        return operation(layer, request);
    }
    if (request->file != nullptr && request->file->cipherState != nullptr) {
        Zentrova::Kevra::RecordThreadError(Zentrova::Kevra::kErrorFileIo, "%s - no Salsa20 transfer for %s", function,
                                           request->file->name != nullptr ? request->file->name : "");
        return false;
    }
    return PassIODown(layer, request);
}

bool CipherRead(IOLayer* layer, IORequest* request) { return Transfer(g_read, layer, request, "Salsa20Read"); }
bool CipherWrite(IOLayer* layer, IORequest* request) { return Transfer(g_write, layer, request, "Salsa20Write"); }

}  // namespace

bool SetupSalsa20(IOLayer* layer, IORequest* request) {
    if (!PassIODown(layer, request)) {
        return false;
    }
    FileRecord* record = request->file;
    record->position = 0;
    if (request->key == nullptr || request->keyLength == 0) {
        return true;
    }
    // Keyed outside the record, so a throw leaves cipherState as it was and the unique_ptr frees
    // the half-keyed pair.
    auto pair = std::make_unique<CipherPair>();
    try {
        const auto* iv = reinterpret_cast<const CryptoPP::byte*>(kSalsa20InitialVector);
        pair->write.SetKeyWithIV(request->key, request->keyLength, iv, kSalsa20InitialVectorSize);
        pair->read.SetKeyWithIV(request->key, request->keyLength, iv, kSalsa20InitialVectorSize);
    } catch (const CryptoPP::Exception&) {
        Zentrova::Kevra::RecordThreadError(4, "Salsa20 SetKeyWithIV exception");
        // The lower file is already open here. PassIODown starts beneath this layer, so
        // CipherClose and an installed close do not see this request.
        IORequest close;
        std::memset(&close, 0, sizeof(close));
        close.opcode = kIOClose;
        close.file = record;
        PassIODown(layer, &close);
        return false;
    }
    // An earlier pair is dropped only once the new one is ready; from release() on the record owns
    // it.
    DestroyCipherPair(record);
    record->cipherState = pair.release();
    return true;
}

void DestroyCipherPair(FileRecord* record) {
    if (record != nullptr) {
        delete record->cipherState;
        record->cipherState = nullptr;
    }
}

// Handing the returned set to a second call puts the earlier operations back.
Salsa20Transfer InstallSalsa20Transfer(const Salsa20Transfer& operations) {
    Salsa20Transfer previous{};
    previous.close = g_close.exchange(operations.close);
    previous.read = g_read.exchange(operations.read);
    previous.write = g_write.exchange(operations.write);
    return previous;
}

const IOLayer CipherLayer = {
    kStackCipher,
    nullptr,
    {{&SetupSalsa20, &CipherClose, &CipherRead, &CipherWrite, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
      nullptr}},
};

}  // namespace System_Kevra
