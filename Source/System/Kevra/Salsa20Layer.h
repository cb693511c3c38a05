// The open of the Salsa20 layer (mask bit 0x20) and the cipher pair it leaves in the file record.
// The layer's read, write and close are the streaming storage's (Zentrova::Streaming::
// Salsa20LayerOps), which sits above this library. It either registers a whole 0x20 table with
// IOStackManager::RegisterLayer (stacks built later use it), or installs its three operations here
// (InstallSalsa20Transfer), which the library's own 0x20 table calls, in stacks built before too.
// Without either, the library's table opens with SetupSalsa20, passes the data of files without a
// cipher pair through, refuses to move the bytes of files with one (they would come back still
// enciphered) and frees the pair at the close.
//
// The initialisation vector is fixed by the stored format: files enciphered with another one do not
// read back.
#pragma once

#include <cstdint>
#include <mutex>

#include <cryptopp/salsa.h>

#include "System/Kevra/IOStack.h"

namespace System_Kevra {

// The fixed initialisation vector: the first 8 bytes of this text of ASCII digits.
inline constexpr char kSalsa20InitialVector[] = "3141592653589793";
inline constexpr size_t kSalsa20InitialVectorSize = 8;

// Two Salsa20 states keyed alike: the first enciphers writes, the second deciphers reads. Their key
// material is wiped when the pair is destroyed.
struct CipherPair {
    CryptoPP::Salsa20::Encryption write;
    CryptoPP::Salsa20::Encryption read;
    std::mutex mutex;  // one transfer at a time moves a state's position
};

// The 0x20 open: passes the open down, sets the record's position to 0 and, when the request carries
// key bytes, keys a pair into the record's cipher state. A key the cipher refuses records thread
// error 4 "Salsa20 SetKeyWithIV exception", closes the lower file and fails.
bool SetupSalsa20(IOLayer* layer, IORequest* request);

// Destroys the record's pair, if any, and clears the slot.
void DestroyCipherPair(FileRecord* record);

// The read, write and close the library's own 0x20 table calls.
struct Salsa20Transfer {
    IOOperation close;
    IOOperation read;
    IOOperation write;
};

// Installs operations (null entries: the least behaviour above); answers the ones installed before.
Salsa20Transfer InstallSalsa20Transfer(const Salsa20Transfer& operations);

}  // namespace System_Kevra
