#include "System/BigInt/BigInt.h"

#include <gtest/gtest.h>

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/integer.h>
#include <cryptopp/md2.h>
#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include <algorithm>
#include <string>
#include <vector>

namespace Zentrova::RSA {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Hex(const std::string& hex) {
    std::string digits;
    for (char c : hex) {
        if (std::isxdigit(static_cast<unsigned char>(c)))
            digits += c;
    }
    Bytes out;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(uint8_t(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

Bytes Reversed(Bytes v) {
    std::reverse(v.begin(), v.end());
    return v;
}

// Loads a key given big-endian, as published, into the little-endian form the key takes.
void LoadBigEndian(Key& key, const Bytes& modulus, const Bytes& exponent) {
    const Bytes n = Reversed(modulus), e = Reversed(exponent);
    LoadKey(key, n.data(), n.size(), e.data(), e.size());
}

// The public operation over a big-endian block of the modulus' length.
Bytes PublicBigEndian(Key& key, const Bytes& block) {
    Bytes data = Reversed(block);
    EXPECT_TRUE(PublicOperation(key, data.data(), data.size()));
    return Reversed(data);
}

template <typename Hash>
Bytes Digest(const Bytes& message) {
    Hash hash;
    Bytes out(Hash::DIGESTSIZE);
    hash.CalculateDigest(out.data(), message.data(), message.size());
    return out;
}

// EMSA-PKCS1-v1_5: 00 01 FF...FF 00 DigestInfo.
Bytes Pkcs1Block(size_t length, const Bytes& digestInfo) {
    Bytes block(length, 0xFF);
    block[0] = 0x00;
    block[1] = 0x01;
    block[length - digestInfo.size() - 1] = 0x00;
    std::copy(digestInfo.begin(), digestInfo.end(), block.end() - long(digestInfo.size()));
    return block;
}

Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes Mgf1Sha1(const Bytes& seed, size_t length) {
    Bytes out;
    for (uint32_t counter = 0; out.size() < length; ++counter) {
        Bytes input = seed;
        for (int shift = 24; shift >= 0; shift -= 8)
            input.push_back(uint8_t(counter >> shift));
        out = Concat(out, Digest<CryptoPP::SHA1>(input));
    }
    out.resize(length);
    return out;
}

// EME-OAEP with SHA-1, MGF1 and an empty label, for a modulus of k bytes.
Bytes OaepBlock(size_t k, const Bytes& message, const Bytes& seed) {
    Bytes db = Digest<CryptoPP::SHA1>({});
    db.resize(k - message.size() - 20 - 2, 0);
    db.push_back(0x01);
    db = Concat(db, message);
    const Bytes dbMask = Mgf1Sha1(seed, db.size());
    for (size_t i = 0; i < db.size(); ++i)
        db[i] ^= dbMask[i];
    Bytes maskedSeed = seed;
    const Bytes seedMask = Mgf1Sha1(db, seed.size());
    for (size_t i = 0; i < seed.size(); ++i)
        maskedSeed[i] ^= seedMask[i];
    return Concat(Concat({0x00}, maskedSeed), db);
}

TEST(RSAPublished, TextbookExample) {
    // n = 61 * 53, e = 17: 65 encrypts to 2790.
    Key key;
    const uint8_t n[] = {0xA1, 0x0C}, e[] = {17};
    LoadKey(key, n, sizeof n, e, sizeof e);
    uint8_t data[2] = {65, 0};
    ASSERT_TRUE(PublicOperation(key, data, sizeof data));
    EXPECT_EQ(data[0] | (data[1] << 8), 2790);
}

TEST(RSAPublished, Pkcs1v15Md2ExampleOfThePkcsExamplesDocument) {
    Key key;
    LoadBigEndian(key,
                  Hex("0a 66 79 1d c6 98 81 68 de 7a b7 74 19 bb 7f b0 c0 01 c6 27 10 27 00 75 14 29 42 e1 9a 8d 8c 51"
                      "d0 53 b3 e3 78 2a 1d e5 dc 5a f4 eb e9 94 68 17 01 14 a1 df e6 7c dc 9a 9a f5 5d 65 56 20 bb ab"),
                  Hex("01 00 01"));
    const std::string text = "Everyone gets Friday off.";
    const Bytes message(text.begin(), text.end());
    const Bytes signature = Hex(
        "05fa6a812fc7df8bf4f2542509e03e846e11b9c620be2009efb440efbcc669216994ac04f341b57d05202d428fb2a27b"
        "5c77dfd9b15bfc3d559353503410c1e1");
    const Bytes digestInfo =
        Concat(Hex("30 20 30 0c 06 08 2a 86 48 86 f7 0d 02 02 05 00 04 10"), Digest<CryptoPP::Weak::MD2>(message));
    EXPECT_EQ(PublicBigEndian(key, signature), Pkcs1Block(64, digestInfo));
}

TEST(RSAPublished, Pkcs1v15Sha1Example) {
    Key key;
    LoadBigEndian(key,
                  Hex("A885B6F851A8079AB8A281DB0297148511EE0D8C07C0D4AE6D6FED461488E0D41E3FF8F281B06A3240B5007A5C2AB4"
                      "FB6BE8AF88F119DB998368DDDC9710ABED"),
                  Hex("010001"));
    const Bytes signature = Hex(
        "A7E00CE4391F914D82158D9B732759808E25A1C6383FE87A5199157650D4296CF612E9FF809E686A0AF328238306E799"
        "65F6D0138138829D9A1A22764306F6CE");
    // SHA-1 of "test".
    const Bytes digestInfo = Concat(Hex("30 21 30 09 06 05 2b 0e 03 02 1a 05 00 04 14"),
                                    Hex("a94a8fe5ccb19ba61c4c0873d391e987982fbbd3"));
    EXPECT_EQ(PublicBigEndian(key, signature), Pkcs1Block(64, digestInfo));

    // One flipped bit of the signature gives a different block: the caller's comparison fails.
    Bytes bad = signature;
    bad[10] ^= 0x01;
    EXPECT_NE(PublicBigEndian(key, bad), Pkcs1Block(64, digestInfo));
}

TEST(RSAPublished, OaepExampleOneOneOf1024BitKey) {
    Key key;
    LoadBigEndian(key,
                  Hex("a8 b3 b2 84 af 8e b5 0b 38 70 34 a8 60 f1 46 c4 91 9f 31 87 63 cd 6c 55 98 c8 ae 48 11 a1 e0 ab"
                      "c4 c7 e0 b0 82 d6 93 a5 e7 fc ed 67 5c f4 66 85 12 77 2c 0c bc 64 a7 42 c6 c6 30 f5 33 c8 cc 72"
                      "f6 2a e8 33 c4 0b f2 58 42 e9 84 bb 78 bd bf 97 c0 10 7d 55 bd b6 62 f5 c4 e0 fa b9 84 5c b5 14"
                      "8e f7 39 2d d3 aa ff 93 ae 1e 6b 66 7b b3 d4 24 76 16 d4 f5 ba 10 d4 cf d2 26 de 88 d3 9f 16 fb"),
                  Hex("01 00 01"));
    const Bytes message = Hex("66 28 19 4e 12 07 3d b0 3b a9 4c da 9e f9 53 23 97 d5 0d ba 79 b9 87 00 4a fe fe 34");
    const Bytes seed = Hex("18 b7 76 ea 21 06 9d 69 77 6a 33 e9 6b ad 48 e1 dd a0 a5 ef");
    const Bytes ciphertext = Hex(
        "35 4f e6 7b 4a 12 6d 5d 35 fe 36 c7 77 79 1a 3f 7b a1 3d ef 48 4e 2d 39 08 af f7 22 fa d4 68 fb"
        "21 69 6d e9 5d 0b e9 11 c2 d3 17 4f 8a fc c2 01 03 5f 7b 6d 8e 69 40 2d e5 45 16 18 c2 1a 53 5f"
        "a9 d7 bf c5 b8 dd 9f c2 43 f8 cf 92 7d b3 13 22 d6 e8 81 ea a9 1a 99 61 70 e6 57 a0 5a 26 64 26"
        "d9 8c 88 00 3f 84 77 c1 22 70 94 a0 d9 fa 1e 8c 40 24 30 9c e1 ec cc b5 21 00 35 d4 7a c7 2e 8a");
    // The encoded block starts with a zero byte, so its little-endian form has a zero top byte.
    EXPECT_EQ(PublicBigEndian(key, OaepBlock(128, message, seed)), ciphertext);
}

TEST(RSAEdges, ExponentOneLeavesDataAndShortResultsAreZeroFilled) {
    Key key;
    Bytes modulus(20, 0xFF);
    const uint8_t one[] = {1};
    LoadKey(key, modulus.data(), modulus.size(), one, sizeof one);
    uint8_t data[16];
    for (int i = 0; i < 16; ++i)
        data[i] = uint8_t(i * 7 + 1);
    uint8_t copy[16];
    std::copy(data, data + 16, copy);
    ASSERT_TRUE(PublicOperation(key, data, sizeof data));
    EXPECT_TRUE(std::equal(data, data + 16, copy));

    // A value with high zero bytes: 3^3 mod big = 27, written as 16 bytes.
    const uint8_t three[] = {3};
    LoadKey(key, modulus.data(), modulus.size(), three, sizeof three);
    uint8_t block[16] = {3};
    std::fill(block + 1, block + 16, 0);
    ASSERT_TRUE(PublicOperation(key, block, sizeof block));
    EXPECT_EQ(block[0], 27);
    for (int i = 1; i < 16; ++i)
        EXPECT_EQ(block[i], 0) << i;

    // A result longer than the data is cut to the data's length: 0x0100^2 mod big = 0x010000.
    const uint8_t two[] = {2};
    LoadKey(key, modulus.data(), modulus.size(), two, sizeof two);
    uint8_t shortBlock[2] = {0x00, 0x01};
    ASSERT_TRUE(PublicOperation(key, shortBlock, sizeof shortBlock));
    EXPECT_EQ(shortBlock[0], 0);
    EXPECT_EQ(shortBlock[1], 0);

    Key empty;
    uint8_t untouched[4] = {1, 2, 3, 4};
    EXPECT_FALSE(PublicOperation(empty, untouched, sizeof untouched));
    EXPECT_EQ(untouched[3], 4);
}

Bytes Encode(const CryptoPP::Integer& x, size_t length) {
    Bytes out(length);
    x.Encode(out.data(), out.size(), CryptoPP::Integer::UNSIGNED);
    return out;
}

TEST(RSARandom, MatchesCryptoPPOnGeneratedKeys) {
    CryptoPP::AutoSeededRandomPool rng;
    for (unsigned bits : {512u, 1024u, 2048u}) {
        CryptoPP::InvertibleRSAFunction privateKey;
        privateKey.Initialize(rng, bits, bits == 512 ? 3 : 65537);
        const size_t k = privateKey.GetModulus().ByteCount();
        Key key;
        LoadBigEndian(key, Encode(privateKey.GetModulus(), k), Encode(privateKey.GetPublicExponent(), 4));
        for (int i = 0; i < 6; ++i) {
            const CryptoPP::Integer x(rng, CryptoPP::Integer::One(), privateKey.GetModulus() - 1);
            // Public operation against Crypto++'s.
            EXPECT_EQ(PublicBigEndian(key, Encode(x, k)), Encode(privateKey.ApplyFunction(x), k)) << bits;
            // And undoing Crypto++'s private operation, as a signature check does.
            const CryptoPP::Integer signature = privateKey.CalculateInverse(rng, x);
            EXPECT_EQ(PublicBigEndian(key, Encode(signature, k)), Encode(x, k)) << bits;
        }
    }
}

}  // namespace
}  // namespace Zentrova::RSA
