/*
 * Checks and makes RSA signature trailers with a streaming SHA-1 that holds back the last bytes it
 * is fed, because the trailer cannot be recognised until the feeding ends. A check runs
 * SignatureBegin, any number of SignatureUpdate calls and then SignatureVerify, which also frees
 * the context. CheckStrongSignature drives that sequence over an open archive, and the SFile
 * functions add key selection, one retry and the result word around it. The replaceable default
 * key is process-wide state behind a mutex; callers work on their own copies of it.
 */
#include "System/Kevra/Signature.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "System/BigInt/BigInt.h"
#include "System/Hash/Digest.h"
#include "System/Kevra/Archive.h"
#include "System/Kevra/ArchiveOpen.h"
#include "System/Kevra/Library.h"
#include "System/Kevra/RepairOnDemand.h"

namespace Zentrova::Kevra {

namespace {

// The library's own key, of which only the public half exists anywhere.
constexpr uint8_t kBuiltInModulus[256] = {
    0x4D, 0x1A, 0x9A, 0xD4, 0x83, 0xC1, 0xB3, 0xDB, 0x98, 0xE9, 0xD8, 0x30, 0xF3, 0xB1, 0x21, 0x5A,
    0x2E, 0x6C, 0x3B, 0x16, 0x7F, 0x08, 0x2C, 0x77, 0xF3, 0x53, 0x36, 0xC6, 0x9A, 0xC9, 0x7A, 0x70,
    0xFD, 0x3A, 0x8E, 0xC7, 0xCE, 0x9D, 0xE7, 0x49, 0x8E, 0xE3, 0x58, 0xC6, 0x54, 0xEA, 0xBE, 0x50,
    0x48, 0xEF, 0xD0, 0x15, 0x2F, 0x1C, 0x3D, 0x31, 0x5A, 0x48, 0xA8, 0xA6, 0x0C, 0xAC, 0x7E, 0xC7,
    0x28, 0x09, 0x75, 0x43, 0x1C, 0x01, 0x42, 0x1B, 0x89, 0x1E, 0x7B, 0x82, 0x9D, 0xF6, 0x5F, 0xF4,
    0x4F, 0x46, 0x88, 0x69, 0x57, 0x75, 0xA9, 0xAD, 0x20, 0x22, 0x54, 0x9C, 0x9F, 0x38, 0x1A, 0x16,
    0x88, 0xF3, 0x41, 0x29, 0x33, 0x00, 0x9C, 0x53, 0x9A, 0x67, 0x07, 0xD0, 0xB5, 0xFC, 0x6A, 0x10,
    0x9D, 0x19, 0xE5, 0x14, 0xA4, 0xC1, 0x84, 0xEC, 0xC2, 0xB8, 0x51, 0xD6, 0x3D, 0xB8, 0xEC, 0x0F,
    0x0B, 0xD7, 0x1A, 0x90, 0x45, 0xF7, 0xA7, 0x4C, 0x9E, 0xEC, 0x5D, 0xB1, 0x38, 0x52, 0x40, 0xAE,
    0xB9, 0xAD, 0xA2, 0xE8, 0x97, 0xF1, 0xAA, 0x1B, 0x2F, 0x83, 0x39, 0xA3, 0x7A, 0x90, 0xAC, 0x64,
    0xF2, 0x41, 0x8D, 0xAA, 0xBE, 0x56, 0x32, 0x0A, 0xC1, 0xCD, 0x51, 0xDA, 0x57, 0xF4, 0xE9, 0x25,
    0xF9, 0xF0, 0xF1, 0xF1, 0x54, 0xB3, 0x20, 0x2A, 0x20, 0x35, 0x7B, 0xB2, 0x8C, 0x47, 0x12, 0xC4,
    0x3E, 0x59, 0x4E, 0x3E, 0x13, 0xBC, 0x2D, 0xE5, 0xBC, 0x9D, 0x3D, 0x05, 0x1F, 0xDE, 0x3D, 0xEA,
    0xB5, 0x48, 0x79, 0x22, 0xD7, 0xA1, 0xD2, 0x0E, 0x9C, 0x42, 0xB9, 0x55, 0x0A, 0x5D, 0x9F, 0x1D,
    0xFE, 0x23, 0x64, 0x2B, 0xE3, 0x3A, 0xB6, 0x5B, 0x73, 0xF0, 0x8C, 0x80, 0x34, 0xDC, 0x9F, 0xFA,
    0x7A, 0xA4, 0xF6, 0x4D, 0xB4, 0x17, 0xBA, 0x52, 0xDE, 0x04, 0xF6, 0x23, 0x8E, 0x74, 0x8C, 0x97,
};
constexpr uint8_t kBuiltInExponent[4] = {0x01, 0x00, 0x01, 0x00};

// Guards both pointers below, so that a reader cannot pair the modulus of one setting with the
// exponent of another.
std::mutex g_keyMutex;
std::vector<uint8_t>* g_key = nullptr;  // null: the built-in key
std::vector<uint8_t>* g_exponent = nullptr;

// The digest, 0xBB bytes, 0x0B in the last byte.
void BuildExpectedBlock(const uint8_t digest[20], uint8_t* block, uint32_t keyLength) {
    // Byte 0 is the least significant, so the digest fills the low end of the number and 0x0B is
    // its top byte. With keyLength 128 the digest takes bytes 0 to 19, 0xBB bytes 20 to 126 (107
    // of them) and 0x0B byte 127. Callers must rule out lengths under 21 first, as keyLength - 21
    // is unsigned and would wrap.
    std::memcpy(block, digest, 20);
    std::memset(block + 20, 0xBB, keyLength - 21);
    block[keyLength - 1] = 0x0B;
}

// Raises data to exponent modulo key in place. The one length serves both data and modulus, so the
// two must be equally long. Signing uses this too, by passing the private exponent.
bool PowerMod(uint8_t* data, uint32_t length, const uint8_t* key, const uint8_t* exponent, uint32_t exponentLength) {
    Zentrova::RSA::Key rsa;
    Zentrova::RSA::LoadKey(rsa, key, length, exponent, exponentLength);
    return Zentrova::RSA::PublicOperation(rsa, data, length);
}

}  // namespace

// Between calls sha covers everything fed before the tail, and the first buffered bytes of tail
// hold the newest input, oldest first. buffered never exceeds tailSize, which is also the size of
// tail.
struct SignatureContext {
    uint32_t keyLength;
    uint32_t exponentLength;
    uint32_t tailSize;
    uint32_t buffered;
    std::vector<uint8_t> tail;
    Zentrova::SHA1 sha;
};

SignatureContext* SignatureBegin(uint32_t keyLength, uint32_t exponentLength) {
    auto* context = new (std::nothrow) SignatureContext{keyLength, exponentLength, keyLength + 4, 0, {}, {}};
    if (context == nullptr) {
        return nullptr;
    }
    context->tail.resize(context->tailSize);
    Zentrova::SHA1::Init(&context->sha);
    return context;
}

void SignatureUpdate(SignatureContext* context, const void* bytes, size_t count) {
    if (context == nullptr || count == 0) {
        return;
    }
    const auto* in = static_cast<const uint8_t*>(bytes);
    const size_t size = context->tailSize;
    // The input alone can refill the tail, so no old tail byte can still belong to the trailer.
    // The old tail must be hashed before the input, since the digest depends on byte order. When
    // count equals size, no input byte is hashed yet and the whole input becomes the tail.
    if (count >= size) {
        // Everything buffered and all but the last size bytes of the input leave the tail.
        Zentrova::SHA1::Update(&context->sha, context->tail.data(), context->buffered);
        Zentrova::SHA1::Update(&context->sha, in, count - size);
        std::memcpy(context->tail.data(), in + count - size, size);
        context->buffered = static_cast<uint32_t>(size);
        return;
    }
    // Here count is below size, so overflow is always smaller than buffered. With a 132-byte tail
    // that is full and 3 new bytes, overflow is 3: the 3 oldest bytes are hashed, the other 129
    // move to the front and the new ones go in behind them.
    const size_t overflow = context->buffered + count > size ? context->buffered + count - size : 0;
    if (overflow > 0) {
        Zentrova::SHA1::Update(&context->sha, context->tail.data(), overflow);
        // The two ranges overlap whenever less than half of the tail leaves, which memcpy does not
        // allow.
        std::memmove(context->tail.data(), context->tail.data() + overflow, context->buffered - overflow);
        context->buffered -= static_cast<uint32_t>(overflow);
    }
    std::memcpy(context->tail.data() + context->buffered, in, count);
    context->buffered += static_cast<uint32_t>(count);
}

bool SignatureVerify(SignatureContext* context, const uint8_t* key, const uint8_t* exponent) {
    if (context == nullptr) {
        return false;
    }
    // Takes ownership at once, so each return below frees the context; the caller must not use or
    // free it afterwards.
    std::unique_ptr<SignatureContext> owned(context);
    const uint32_t n = context->keyLength;
    // 22 bytes are the digest, one 0xBB and the closing 0x0B; this keeps the subtraction in
    // BuildExpectedBlock from wrapping. A tail that is not full means fewer than n + 4 bytes were
    // fed, so there is no complete trailer to look at.
    if (n < 22 || context->buffered != context->tailSize ||
        std::memcmp(context->tail.data(), kSignatureMagic, sizeof(kSignatureMagic)) != 0) {
        return false;
    }
    uint8_t digest[20];
    Zentrova::SHA1::Final(&context->sha, digest);
    std::vector<uint8_t> expected(n);
    BuildExpectedBlock(digest, expected.data(), n);
    // A copy without the four magic bytes, because PowerMod overwrites its data with the recovered
    // block.
    std::vector<uint8_t> signature(context->tail.begin() + 4, context->tail.end());
    if (!PowerMod(signature.data(), n, key, exponent, context->exponentLength)) {
        return false;
    }
    // Compares the full block, filler included, so a matching digest with different padding still
    // fails.
    return std::memcmp(signature.data(), expected.data(), n) == 0;
}

void SignatureFree(SignatureContext* context) { delete context; }

bool VerifyBufferSignature(const void* data, size_t length, const uint8_t* key, uint32_t keyLength,
                           const uint8_t* exponent, uint32_t exponentLength) {
    // A null context needs no test here: SignatureUpdate ignores it and SignatureVerify answers
    // false.
    SignatureContext* context = SignatureBegin(keyLength, exponentLength);
    SignatureUpdate(context, data, length);
    return SignatureVerify(context, key, exponent);
}

bool MakeSignatureTrailer(const uint8_t digest[20], const uint8_t* key, uint32_t keyLength,
                          const uint8_t* privateExponent, uint32_t privateExponentLength, std::vector<uint8_t>* out) {
    if (out == nullptr || keyLength < 22) {
        return false;
    }
    // Builds the trailer in place: magic first, then the plain block, which PowerMod turns into
    // the signature. If that step fails, the output still holds the unsigned block, so it is
    // usable only when the function returns true. The digest must already include any extra text.
    out->assign(keyLength + 4, 0);
    std::memcpy(out->data(), kSignatureMagic, sizeof(kSignatureMagic));
    BuildExpectedBlock(digest, out->data() + 4, keyLength);
    return PowerMod(out->data() + 4, keyLength, key, privateExponent, privateExponentLength);
}

void SetDefaultSignatureKey(const uint8_t* key, uint32_t keyLength, const uint8_t* exponent, uint32_t exponentLength) {
    const std::lock_guard<std::mutex> lock(g_keyMutex);
    delete g_key;
    delete g_exponent;
    g_key = nullptr;
    g_exponent = nullptr;
    // One missing part is enough to fall back: a key given without an exponent also leaves the
    // built-in pair in force.
    if (key != nullptr && keyLength != 0 && exponent != nullptr && exponentLength != 0) {
        g_key = new std::vector<uint8_t>(key, key + keyLength);
        g_exponent = new std::vector<uint8_t>(exponent, exponent + exponentLength);
    }
}

// Hands out copies made under the lock, so a check can go on with its key while another thread
// replaces the setting.
void CopyDefaultSignatureKey(std::vector<uint8_t>* key, std::vector<uint8_t>* exponent) {
    const std::lock_guard<std::mutex> lock(g_keyMutex);
    if (g_key != nullptr) {
        *key = *g_key;
        *exponent = *g_exponent;
    } else {
        key->assign(std::begin(kBuiltInModulus), std::end(kBuiltInModulus));
        exponent->assign(std::begin(kBuiltInExponent), std::end(kBuiltInExponent));
    }
}

namespace {

// One pass over the archive's bytes, the extra text and the trailer; *result becomes 1 on a mismatch.
bool CheckStrongSignature(ArchiveRecord* archive, uint32_t* result, const uint8_t* key, uint32_t keyLength,
                          const uint8_t* exponent, uint32_t exponentLength, const char* extraText) {
    SignatureContext* context = SignatureBegin(keyLength, exponentLength);
    // Serves both the body pieces and the trailer, so it must hold the larger of the two. A
    // 256-byte key needs 260 bytes for the trailer, and the 0x10000 of a read piece wins.
    std::vector<uint8_t> buffer(std::max<uint32_t>(kSignatureReadPiece, keyLength + 4));
    if (context == nullptr) {
        return false;
    }
    // Offsets passed to the reads below count from the archive's start, not the host file's, so
    // bytes in front of the archive stay out of the digest. A size of 70000 is read as 65536 and
    // then 4464 bytes.
    const uint64_t size = archive->archiveEnd - archive->archiveStart;
    for (uint64_t at = 0; at < size;) {
        const auto piece = static_cast<uint32_t>(std::min<uint64_t>(kSignatureReadPiece, size - at));
        uint32_t count = 0;
        if (!ReadArchiveBlock(archive->hostFile, buffer.data(), at, piece, &count) || count != piece) {
            break;
        }
        SignatureUpdate(context, buffer.data(), count);
        at += count;
    }
    // The text has to go in after the body and before the trailer: the signer hashed it in that
    // order, and only the last bytes fed are kept as the trailer. An empty text adds nothing and
    // gives the same digest as null.
    if (extraText != nullptr) {
        SignatureUpdate(context, extraText, std::strlen(extraText));
    }
    uint32_t count = 0;
    // An archive with nothing behind its end stops here. *result is left alone, which lets the
    // caller tell an absent trailer from a wrong one.
    if (!ReadArchiveBlock(archive->hostFile, buffer.data(), size, keyLength + 4, &count) || count != keyLength + 4) {
        SignatureFree(context);
        return false;
    }
    SignatureUpdate(context, buffer.data(), count);
    // Frees the context whatever the outcome, so only the failed read above needs SignatureFree.
    if (SignatureVerify(context, key, exponent)) {
        return true;
    }
    *result = kSignatureMismatch;
    RecordError(kErrorNotAuthenticated, "SFileAuthenticateArchiveEx - SFILE_ERROR_NOT_AUTHENTICATED");
    return false;
}

}  // namespace

}  // namespace Zentrova::Kevra

using namespace Zentrova::Kevra;

bool SFileAuthenticateArchiveEx(uint64_t handle, uint32_t* result, const uint8_t* key, uint32_t keyLength,
                                const uint8_t* exponent, uint32_t exponentLength, const char* extraText) try {
    uint32_t ignored = 0;
    uint32_t* out = result != nullptr ? result : &ignored;
    std::vector<uint8_t> defaultKey;
    std::vector<uint8_t> defaultExponent;
    // The default pair is used only if both halves are missing. The local vectors own its bytes
    // and must live until the last check below.
    if ((key == nullptr || keyLength == 0) && (exponent == nullptr || exponentLength == 0)) {
        CopyDefaultSignatureKey(&defaultKey, &defaultExponent);
        key = defaultKey.data();
        keyLength = static_cast<uint32_t>(defaultKey.size());
        exponent = defaultExponent.data();
        exponentLength = static_cast<uint32_t>(defaultExponent.size());
    }
    *out = kSignatureNotChecked;
    if (key == nullptr || keyLength == 0 || exponent == nullptr || exponentLength == 0) {
        return false;  // a key without an exponent, or the reverse, checks nothing
    }
    ArchiveRef archive(handle, ArchiveRef::kNoLock);
    // A non-null closeCallback marks an archive with pending changes, whose stored bytes need not
    // match its signature yet.
    if (!archive || archive->hostFile == nullptr || archive->closeCallback != nullptr) {
        return false;
    }
    bool ok = CheckStrongSignature(archive.operator->(), out, key, keyLength, exponent, exponentLength, extraText);
    // Only a real mismatch is worth a second try; a trailer that could not be read leaves the
    // result at not checked. The second pass hashes the whole archive again, because the first one
    // used up its context.
    if (!ok && *out == kSignatureMismatch) {
        const uint64_t size = archive->archiveEnd - archive->archiveStart;
        if (MarkFileRangeRemote(archive->hostFile, size, keyLength + 4)) {
            ok = CheckStrongSignature(archive.operator->(), out, key, keyLength, exponent, exponentLength, extraText);
        }
    }
    if (ok) {
        *out = kSignatureAuthenticated;
    }
    return ok;
} catch (...) {
    return FailedByException("SFileAuthenticateArchiveEx", false);
}

bool SFileAuthenticateArchive(uint64_t handle, uint32_t* result) try {
    uint32_t checked = kSignatureNotChecked;
    if (SFileAuthenticateArchiveEx(handle, &checked, nullptr, 0, nullptr, 0, "")) {
        if (result != nullptr) {
            *result = checked;
        }
        return true;
    }
    // The fallback runs after each failure and records its own error, so that error replaces the
    // one left by the strong check.
    uint32_t fallback = kSignatureNotChecked;
    SFileAuthenticateArchiveCrypto(handle, &fallback);
    if (result != nullptr) {
        // A mismatch stays one: only "nothing was checked" is the fallback's to say.
        *result = checked == kSignatureMismatch ? kSignatureMismatch : fallback;
    }
    return false;
} catch (...) {
    return FailedByException("SFileAuthenticateArchive", false);
}

bool SFileAuthenticateArchiveCrypto(uint64_t, uint32_t* result) try {
    if (result != nullptr) {
        *result = kSignatureNotChecked;
    }
    RecordError(kErrorNotAuthenticated, "SFileAuthenticateArchiveCrypto - SFILE_ERROR_NOT_AUTHENTICATED");
    return false;
} catch (...) {
    return FailedByException("SFileAuthenticateArchiveCrypto", false);
}

bool SFileSetArchiveSigningKey(uint64_t handle, const uint8_t* first, uint32_t firstLength, const uint8_t* second,
                               uint32_t secondLength, const uint8_t* third, uint32_t thirdLength, const char* text) try {
    ArchiveRef archive(handle);
    if (!archive) {
        return false;
    }
    // Later calls succeed but their arguments are ignored; the first key stays.
    if (archive->signingKey != nullptr) {
        return true;  // kept once per archive
    }
    auto key = std::make_unique<SigningKey>();
    const uint8_t* bytes[3] = {first, second, third};
    const uint32_t lengths[3] = {firstLength, secondLength, thirdLength};
    const size_t rooms[3] = {4, 256, 256};
    for (int i = 0; i < 3; ++i) {
        // Reserving before the copy lets assign fill the block without reallocating, even if the
        // input is longer than the usual room. A null pointer leaves its block empty, whatever
        // length came with it.
        key->blocks[i].reserve(std::max<size_t>(rooms[i], lengths[i]));
        if (bytes[i] != nullptr) {
            key->blocks[i].assign(bytes[i], bytes[i] + lengths[i]);
        }
    }
    if (text != nullptr) {
        // The + 1 keeps the terminating zero, so "signer" is stored as 7 characters.
        key->text.assign(text, text + std::strlen(text) + 1);
    }
    // Attached only once it is complete: if a copy above throws, the archive still has no key and
    // a later call can set one.
    archive->signingKey = std::move(key);
    return true;
} catch (...) {
    return FailedByException("SFileSetArchiveSigningKey", false);
}

void SFileSetDefaultSignatureKey(const uint8_t* key, uint32_t keyLength, const uint8_t* exponent,
                                 uint32_t exponentLength) {
    SetDefaultSignatureKey(key, keyLength, exponent, exponentLength);
}
