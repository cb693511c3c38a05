// The strong signature of an archive: an RSA signature over the SHA-1 digest of the archive's bytes
// (and an optional extra text), kept in a trailer right behind the archive's last byte:
//   "NGIS" then the n-byte signature, least significant byte first (n = key length).
// The signed block is the 20-byte digest, then 0xBB up to byte n - 2, then 0x0B.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Zentrova::Kevra {

inline constexpr uint8_t kSignatureMagic[4] = {'N', 'G', 'I', 'S'};
inline constexpr uint32_t kSignatureReadPiece = 0x10000;

// Results written to the caller's result word.
enum SignatureResult : uint32_t {
    kSignatureNotChecked = 0,  // nothing was verified (no archive, pending changes, a failed read)
    kSignatureMismatch = 1,
    kSignatureAuthenticated = 5,
};

// A running check: everything fed is hashed except the last n + 4 bytes seen, which stay in the
// tail (the trailer, once the feeding ends).
struct SignatureContext;

SignatureContext* SignatureBegin(uint32_t keyLength, uint32_t exponentLength);
void SignatureUpdate(SignatureContext* context, const void* bytes, size_t count);
// True when the tail is a trailer whose signature ^ exponent mod modulus is the expected block of
// the digest. Frees the context.
bool SignatureVerify(SignatureContext* context, const uint8_t* key, const uint8_t* exponent);
void SignatureFree(SignatureContext* context);

// True when data, whose last keyLength + 4 bytes are a trailer, verifies.
bool VerifyBufferSignature(const void* data, size_t length, const uint8_t* key, uint32_t keyLength,
                           const uint8_t* exponent, uint32_t exponentLength);
// The trailer of digest made with the private exponent: out becomes keyLength + 4 bytes. False for a
// key of fewer than 22 bytes.
bool MakeSignatureTrailer(const uint8_t digest[20], const uint8_t* key, uint32_t keyLength,
                          const uint8_t* privateExponent, uint32_t privateExponentLength, std::vector<uint8_t>* out);

// The key the checks use when the caller passes none: the library's built-in 2048-bit key until a
// setting replaces it. SetDefaultSignatureKey copies the bytes; null or empty restores the built-in.
void SetDefaultSignatureKey(const uint8_t* key, uint32_t keyLength, const uint8_t* exponent, uint32_t exponentLength);
void CopyDefaultSignatureKey(std::vector<uint8_t>* key, std::vector<uint8_t>* exponent);

}  // namespace Zentrova::Kevra

// True when the archive's trailer verifies against key and exponent (both null or empty: the default
// key), over the archive's bytes and then extraText (may be null); *result (may be null) gets a
// SignatureResult. A mismatch is tried once more after the trailer was marked remote.
bool SFileAuthenticateArchiveEx(uint64_t archive, uint32_t* result, const uint8_t* key, uint32_t keyLength,
                                const uint8_t* exponent, uint32_t exponentLength, const char* extraText);
// With the default key and no extra text. A failure returns false; a mismatch keeps result 1, and
// 0 means only that nothing was checked.
bool SFileAuthenticateArchive(uint64_t archive, uint32_t* result);
// The fallback check of archives without a strong signature: there is none. False, result 0, error
// 1244.
bool SFileAuthenticateArchiveCrypto(uint64_t archive, uint32_t* result);
// Keeps three byte strings and a text in the archive's record, once per archive; wiped when the
// archive goes. True when the archive exists.
bool SFileSetArchiveSigningKey(uint64_t archive, const uint8_t* first, uint32_t firstLength, const uint8_t* second,
                               uint32_t secondLength, const uint8_t* third, uint32_t thirdLength, const char* text);
// The library setting behind the default key (SetDefaultSignatureKey).
void SFileSetDefaultSignatureKey(const uint8_t* key, uint32_t keyLength, const uint8_t* exponent,
                                 uint32_t exponentLength);
