#include "System/Kevra/Salsa20Layer.h"

#include <cstring>
#include <memory>

#include "System/Kevra/FileRecord.h"
#include "System/Kevra/Library.h"

namespace System_Kevra {

bool SetupSalsa20(IOLayer* layer, IORequest* request) {
    if (!PassIODown(layer, request)) {
        return false;
    }
    FileRecord* record = request->file;
    record->position = 0;
    if (request->key == nullptr || request->keyLength == 0) {
        return true;
    }
    auto pair = std::make_unique<CipherPair>();
    try {
        const auto* iv = reinterpret_cast<const CryptoPP::byte*>(kSalsa20InitialVector);
        pair->write.SetKeyWithIV(request->key, request->keyLength, iv, kSalsa20InitialVectorSize);
        pair->read.SetKeyWithIV(request->key, request->keyLength, iv, kSalsa20InitialVectorSize);
    } catch (const CryptoPP::Exception&) {
        Zentrova::Kevra::RecordThreadError(4, "Salsa20 SetKeyWithIV exception");
        IORequest close;
        std::memset(&close, 0, sizeof(close));
        close.opcode = kIOClose;
        close.file = record;
        PassIODown(layer, &close);
        return false;
    }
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

}  // namespace System_Kevra
