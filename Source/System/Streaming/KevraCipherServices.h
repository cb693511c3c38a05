// What the stream-cipher layer needs of the archive library's IO stack that the stack does not offer
// yet, as least stand-ins of this module, to be replaced when the archive library's cipher layer lands:
//  - the key of an open request: carried in the request's buffer and count, which an open leaves
//    unused (the library may give the record fields of their own);
//  - the cipher pair of a file object: kept here in a table keyed by the object (the library gives
//    its file object a slot for it);
//  - the open of the cipher layer (mask bit 0x20): passes the open down and keys the pair;
//  - the registration of the 0x20 table {this open, and Salsa20LayerOps' close, read and write}.
#pragma once

#include <cstdint>
#include <mutex>

#include <cryptopp/salsa.h>

#include "System/Kevra/IOStack.h"

namespace Zentrova::Kevra {
struct FileObject;
}

namespace Zentrova::Streaming::KevraCipher {

// The fixed initialisation vector: the first 8 bytes of this text of ASCII digits.
inline constexpr char kInitialVectorText[] = "3141592653589793";

// Two Salsa20 states keyed alike: the first enciphers writes, the second deciphers reads. Their key
// material is wiped when the pair is destroyed.
struct CipherPair {
    CryptoPP::Salsa20::Encryption write;
    CryptoPP::Salsa20::Encryption read;
    std::mutex mutex;  // one transfer at a time moves a state's position
};

void SetRequestKey(System_Kevra::IORequest* request, const void* key, uint32_t length);
const uint8_t* RequestKey(const System_Kevra::IORequest* request);
uint32_t RequestKeyLength(const System_Kevra::IORequest* request);

// The file object's pair, or null.
CipherPair* GetCipherPair(Zentrova::Kevra::FileObject* file);
// Replaces the object's pair (null removes it); the previous one is destroyed.
void SetCipherPair(Zentrova::Kevra::FileObject* file, CipherPair* pair);

// The cipher layer's open.
bool SetupSalsa20(System_Kevra::IOLayer* layer, System_Kevra::IORequest* request);

// Names the cipher table for bit 0x20 with the IO stack manager (once; before the first stack of
// that bit is built). False when the manager already has a table for the bit.
bool RegisterCipherLayer();

}  // namespace Zentrova::Streaming::KevraCipher
