/*
 * Checks the MD5, SHA-1 and RC4 contexts against published vectors, against libcrypto on generated
 * data, and against themselves when the input arrives in pieces. The hex helpers run a whole
 * computation from a string, so most expectations compare readable text. Other tests hold a
 * context themselves, because the running bit count and the state carried between calls are part
 * of what is checked. A digest context goes through Init, any number of Updates and then Final; an
 * RC4 state goes through Init and then Process calls whose order matters.
 */
#include "System/Hash/Digest.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace Zentrova {
namespace {

// Writes two lower-case digits per byte, high half first, and keeps leading zeros: the byte 0x0c
// gives "0c". The result has 2 * n characters, which the expected strings rely on.
std::string Hex(const uint8_t* bytes, size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t k = 0; k < n; ++k) {
        out += kDigits[bytes[k] >> 4];
        out += kDigits[bytes[k] & 15];
    }
    return out;
}

std::string Md5Hex(const std::string& text) {
    uint8_t digest[16];
    MD5::Hash(digest, text.data(), text.size());
    return Hex(digest, 16);
}

std::string Sha1Hex(const std::string& text) {
    uint8_t digest[20];
    SHA1::Hash(digest, text.data(), text.size());
    return Hex(digest, 20);
}

TEST(MD5, Rfc1321TestSuite) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    // The texts contain no zero byte, so the form that takes a length and the form that stops at
    // the terminator must give the same digest.
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(Md5Hex(text), expected) << text;
        uint8_t digest[16];
        MD5::HashString(digest, text);
        EXPECT_EQ(Hex(digest, 16), expected);
    }
}

TEST(MD5, NullInputsAndClearedForms) {
    const std::string empty = "d41d8cd98f00b204e9800998ecf8427e";
    uint8_t digest[16];
    MD5::Hash(digest, nullptr, 0);
    EXPECT_EQ(Hex(digest, 16), empty);
    MD5::HashString(digest, nullptr);
    EXPECT_EQ(Hex(digest, 16), empty);
    // The digest still holds the right answer from the call above. Without this fill, the next
    // check would pass even if HashStringCleared wrote nothing.
    std::memset(digest, 0xAB, sizeof digest);
    MD5::HashStringCleared(digest, nullptr);
    EXPECT_EQ(Hex(digest, 16), empty);
    MD5::HashCleared(digest, "abc", 3);
    EXPECT_EQ(Hex(digest, 16), "900150983cd24fb0d6963f7d28e17f72");
    MD5::HashStringCleared(digest, "a");
    EXPECT_EQ(Hex(digest, 16), "0cc175b9c0f1b6a831c399e269772661");

    MD5 context;
    MD5::Init(&context);
    // A null string and a zero length beside a valid pointer are both fed before real data;
    // neither may move the bit count.
    MD5::UpdateString(&context, nullptr);
    MD5::Update(&context, "x", 0);
    EXPECT_EQ(context.bitCountLow, 0u);
    MD5::UpdateString(&context, "abc");
    // 3 bytes times 8 is 24 bits. The bytes only wait in the 64-byte buffer, so state[0] still has
    // MD5's initial value.
    EXPECT_EQ(context.bitCountLow, 24u);
    EXPECT_EQ(context.state[0], 0x67452301u);  // no block finished yet
    MD5::Final(&context, digest);
    EXPECT_EQ(Hex(digest, 16), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(SHA1, Fips180Vectors) {
    EXPECT_EQ(Sha1Hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(Sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // This text is 56 bytes. With the 0x80 byte and the 8-byte bit count it needs 65, so the
    // padding spills into a second block.
    EXPECT_EQ(Sha1Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    SHA1 context;
    SHA1::Init(&context);
    const std::string thousand(1000, 'a');
    // 1000 is 15 * 64 + 40, so after the first call the buffer is partly full and later pieces
    // have to be joined to what is waiting there.
    for (int k = 0; k < 1000; ++k)
        SHA1::Update(&context, thousand.data(), thousand.size());
    // One million bytes are 8,000,000 bits, which fits in the low word; the high word must stay 0.
    EXPECT_EQ(context.bitCountLow, 8000000u);
    EXPECT_EQ(context.bitCountHigh, 0u);
    uint8_t digest[20];
    SHA1::Final(&context, digest);
    EXPECT_EQ(Hex(digest, 20), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");

    SHA1::HashString(digest, nullptr);
    EXPECT_EQ(Hex(digest, 20), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    // Init makes the finished context usable again. The null string between "ab" and "c" must add
    // nothing, so the digest is that of "abc".
    SHA1::Init(&context);
    SHA1::UpdateString(&context, "ab");
    SHA1::UpdateString(&context, nullptr);
    SHA1::UpdateString(&context, "c");
    SHA1::Final(&context, digest);
    EXPECT_EQ(Hex(digest, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

// EVP_Digest reports the digest length through size, 16 for MD5 and 20 for SHA-1, so one helper
// serves both.
std::string Reference(const EVP_MD* md, const std::vector<uint8_t>& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), out, &size, md, nullptr);
    return Hex(out, size);
}

TEST(Digests, AgreeWithLibcryptoAcrossBlockBoundariesAndSplits) {
    // The fixed seed makes the data and the splits the same on each run, so a failure can be
    // repeated.
    std::mt19937 random(1234);
    // The lengths sit around the padding limits. 55 + 1 + 8 is 64, so 55 is the longest input that
    // pads within one block and 56 needs another; 119 and 120 are the same pair one block later.
    for (size_t length : {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 4097}) {
        SCOPED_TRACE(length);
        std::vector<uint8_t> data(length);
        for (auto& b : data)
            b = uint8_t(random());
        // The split may be 0 or the full length, so either of the two updates can be empty.
        size_t split = length ? random() % (length + 1) : 0;

        MD5 md5;
        MD5::Init(&md5);
        MD5::Update(&md5, data.data(), split);
        MD5::Update(&md5, data.data() + split, length - split);
        uint8_t md5Digest[16];
        MD5::Final(&md5, md5Digest);
        EXPECT_EQ(Hex(md5Digest, 16), Reference(EVP_md5(), data));

        SHA1 sha1;
        SHA1::Init(&sha1);
        // Pieces of 7 do not line up with 64-byte blocks: nine make 63 bytes, and the tenth puts
        // one byte in the first block and six in the next. For length 0 the loop does not run and
        // Final follows Init directly.
        for (size_t k = 0; k < length; k += 7)
            SHA1::Update(&sha1, data.data() + k, std::min<size_t>(7, length - k));
        uint8_t sha1Digest[20];
        SHA1::Final(&sha1, sha1Digest);
        EXPECT_EQ(Hex(sha1Digest, 20), Reference(EVP_sha1(), data));
    }
}

// The size comes from the string object, so zero bytes are processed too. A text of zero bytes
// returns the bare key stream, since XOR with 0 changes nothing.
std::string Rc4Hex(const std::string& key, const std::string& text) {
    RC4 state;
    RC4::Init(&state, key.data(), key.size());
    std::vector<uint8_t> data(text.begin(), text.end());
    RC4::Process(&state, data.data(), data.size());
    return Hex(data.data(), data.size());
}

TEST(RC4, PublishedVectors) {
    EXPECT_EQ(Rc4Hex("Key", "Plaintext"), "bbf316e8d940af0ad3");
    EXPECT_EQ(Rc4Hex("Wiki", "pedia"), "1021bf0420");
    EXPECT_EQ(Rc4Hex("Secret", "Attack at dawn"), "4543cb48deea40ac797757fb1333");
    // Key stream of the 40-bit key 0102030405, first 16 bytes.
    EXPECT_EQ(Rc4Hex("\x01\x02\x03\x04\x05", std::string(16, '\0')), "b2396305f03dc027ccc3524a0a1118a8");
}

TEST(RC4, ProcessTwiceFromTheSameStateRestoresAndStreamsContinue) {
    const std::string key = "session key";
    RC4 initial;
    RC4::Init(&initial, key.data(), key.size());
    std::string text = "The quick brown fox jumps over the lazy dog";
    std::string data = text;
    // The state is a plain record, so a copy is an independent generator at the same position.
    // Reusing one state would continue the stream and not restore the text.
    RC4 a = initial, b = initial;
    RC4::Process(&a, data.data(), data.size());
    EXPECT_NE(data, text);
    RC4::Process(&b, data.data(), data.size());
    EXPECT_EQ(data, text);
    // The state advances with the number of bytes, not their values, so both copies end alike
    // although one read plain text and the other cipher text.
    EXPECT_EQ(a.i, b.i);
    EXPECT_EQ(a.j, b.j);

    // Processing in pieces gives the same stream as in one go.
    std::string whole = text, pieces = text;
    // S, i and j carry over from the 10-byte call to the next; a fresh Init between them would
    // restart the stream.
    RC4 c = initial, d = initial;
    RC4::Process(&c, whole.data(), whole.size());
    RC4::Process(&d, pieces.data(), 10);
    RC4::Process(&d, pieces.data() + 10, pieces.size() - 10);
    EXPECT_EQ(whole, pieces);

    RC4 identity;
    // ASSERT stops at the first wrong entry instead of reporting up to 256 of them.
    RC4::Init(&identity, key.data(), 0);
    for (int k = 0; k < 256; ++k)
        ASSERT_EQ(identity.S[k], k);
}

}  // namespace
}  // namespace Zentrova
