/*
 * Tests signing and checking end to end with a key pair generated at run time, since making a
 * trailer needs a private exponent. Sign appends a trailer to the bytes of a built archive, and
 * the fixture writes the result to disk, opens it and authenticates it through the public calls.
 * The cases cover changed bytes, the single retry, the default key setting and the situations in
 * which nothing is checked. A last test feeds the running check directly, in pieces of different
 * sizes.
 */
#include "System/Kevra/Signature.h"

#include <cryptopp/integer.h>
#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>

#include <cstring>

#include "System/Kevra/Archive.h"
#include "System/Kevra/KevraTestSupport.h"

namespace Zentrova::Kevra::Testing {
namespace {

// A key pair made for this test run, bytes least significant first.
struct TestKey {
    Bytes modulus;
    Bytes publicExponent;
    Bytes privateExponent;
};

// GetByte counts from the least significant byte and gives zero past the number's end, so short
// values are padded at the top. 65537 in 4 bytes becomes 01 00 01 00.
Bytes LittleEndian(const CryptoPP::Integer& value, size_t size) {
    Bytes out(size);
    for (size_t i = 0; i < size; ++i) {
        out[i] = value.GetByte(i);
    }
    return out;
}

const TestKey& Key() {
    // Generated on first use and then shared by the tests of the run, as making a key is slow.
    // 1024 bits give a 128-byte modulus, hence the 132-byte trailers (4 magic bytes and 128 of
    // signature) used below.
    static const TestKey key = [] {
        CryptoPP::AutoSeededRandomPool random;
        CryptoPP::InvertibleRSAFunction rsa;
        rsa.Initialize(random, 1024, CryptoPP::Integer(65537));
        return TestKey{LittleEndian(rsa.GetModulus(), 128), LittleEndian(rsa.GetPublicExponent(), 4),
                       LittleEndian(rsa.GetPrivateExponent(), 128)};
    }();
    return key;
}

// host bytes with the trailer of the archive's bytes (from start to end) and extra behind the end.
Bytes Sign(Bytes host, uint64_t start, const std::string& extra) {
    uint8_t digest[20];
    Zentrova::SHA1 sha;
    Zentrova::SHA1::Init(&sha);
    // Must hash in the order the check feeds: the archive's bytes from start, then the extra text.
    // The trailer is appended only afterwards, so it is not part of its own digest.
    Zentrova::SHA1::Update(&sha, host.data() + start, host.size() - start);
    Zentrova::SHA1::Update(&sha, extra.data(), extra.size());
    Zentrova::SHA1::Final(&sha, digest);
    std::vector<uint8_t> trailer;
    const TestKey& key = Key();
    EXPECT_TRUE(MakeSignatureTrailer(digest, key.modulus.data(), 128, key.privateExponent.data(), 128, &trailer));
    host.insert(host.end(), trailer.begin(), trailer.end());
    return host;
}

class SignatureTest : public ArchiveFixture {
protected:
    // A signed archive with 1024 unrelated bytes in front; returns the host bytes.
    Bytes SignedHost(const std::string& extra, Layout layout = {}) {
        // Moves the archive away from offset 0, so a check that digested from the host file's
        // beginning would fail.
        layout.bytesBefore = 1024;
        ArchiveMap map;
        Bytes host = BuildArchive({{"a.txt", std::string(70000, 'a')}, {"b.txt", "bee"}}, layout, &map);
        archiveStart_ = map.start;
        // dataOffsets count from the archive's start; adding map.start gives a position in the
        // host bytes, which the tests can change directly.
        firstData_ = map.start + map.dataOffsets[0];
        return Sign(host, map.start, extra);
    }
    // Writes and opens the host afresh on each call, so one case cannot see the state of another.
    // The last error stays readable after it returns.
    bool Check(const Bytes& host, const std::string& extra, uint32_t* result) {
        const std::string path = Path("signed.kvr");
        WriteBytes(path, host);
        const uint64_t handle = OpenPath(path);
        const TestKey& key = Key();
        const bool ok = SFileAuthenticateArchiveEx(handle, result, key.modulus.data(), 128, key.publicExponent.data(),
                                                   4, extra.c_str());
        CloseArchive(handle);
        return ok;
    }
    uint64_t archiveStart_ = 0;
    uint64_t firstData_ = 0;
};

TEST_F(SignatureTest, ASignedArchiveVerifiesAndAnyChangedByteFails) {
    const Bytes host = SignedHost("extra text");
    uint32_t result = 99;
    EXPECT_TRUE(Check(host, "extra text", &result));
    EXPECT_EQ(result, kSignatureAuthenticated);

    // Bytes in front of the archive are not digested.
    Bytes front = host;
    front[10] ^= 0xFF;
    EXPECT_TRUE(Check(front, "extra text", &result));

    struct Case {
        const char* what;
        size_t at;
    };
    // The trailer is the last 132 bytes, so end is the first position behind the archive and the
    // place of the magic.
    const size_t end = host.size() - 132;
    // The first two changes alter the digest, the third fails the magic comparison and the fourth
    // yields a wrong block. All four leave a trailer of full length to read, so each counts as a
    // mismatch and not as nothing checked.
    for (const Case& change : {Case{"a byte of the first file", firstData_ + 100},
                               Case{"the archive's last byte", end - 1}, Case{"the trailer's magic", end},
                               Case{"the signature", end + 50}}) {
        Bytes changed = host;
        changed[change.at] ^= 0x01;
        // A value that is no SignatureResult, so the expectation below proves the call wrote one.
        result = 99;
        EXPECT_FALSE(Check(changed, "extra text", &result)) << change.what;
        EXPECT_EQ(result, kSignatureMismatch) << change.what;
        EXPECT_EQ(SFileGetLastError(), kErrorNotAuthenticated) << change.what;
        EXPECT_EQ(LastErrorText(), "SFileAuthenticateArchiveEx - SFILE_ERROR_NOT_AUTHENTICATED") << change.what;
    }
    // The host is intact here; one letter of different case in the text is enough to change the
    // digest.
    EXPECT_FALSE(Check(host, "extra texT", &result));
    EXPECT_EQ(result, kSignatureMismatch);
}

TEST_F(SignatureTest, AMismatchIsCheckedOnceMoreAfterTheTrailerIsFetchedAgain) {
    const Bytes good = SignedHost("");
    Bytes bad = good;
    // Damages only the signature's top byte, so the archive's own bytes need no repair.
    bad[bad.size() - 1] ^= 0x80;
    const std::string path = Path("streamed.kvr");
    WriteBytes(path, bad);
    FakeStreaming streaming;
    // Plays the part of the download: once the range is marked remote, the good file replaces the
    // bad one. The first pass therefore mismatches and the second succeeds.
    streaming.onMarkRemote = [&](uint64_t, uint32_t) { WriteBytes(path, good); };
    const uint64_t handle = OpenPath(path);
    const TestKey& key = Key();
    uint32_t result = 0;
    EXPECT_TRUE(SFileAuthenticateArchiveEx(handle, &result, key.modulus.data(), 128, key.publicExponent.data(), 4, ""));
    EXPECT_EQ(result, kSignatureAuthenticated);
    // One mark shows there was a single retry. The recorded offset counts from the start of the
    // host file, with the 1024 bytes in front included, and the length is that of the trailer.
    ASSERT_EQ(streaming.marked.size(), 1u);
    EXPECT_EQ(streaming.marked[0], std::make_pair(static_cast<uint64_t>(good.size() - 132), 132u));
}

TEST_F(SignatureTest, NothingCheckedAndTheDefaultKeyPaths) {
    uint32_t result = 99;
    // Handle 0 finds no archive, yet the result is set to not checked before the lookup, so the 99
    // must be gone.
    EXPECT_FALSE(SFileAuthenticateArchiveEx(0, &result, nullptr, 0, nullptr, 0, ""));
    EXPECT_EQ(result, kSignatureNotChecked);

    // An archive with pending changes is skipped.
    const std::string path = Path("pending.kvr");
    WriteBytes(path, SignedHost(""));
    const uint64_t handle = OpenPath(path);
    // Any non-null callback will do, since the check only looks at whether one is set.
    GetArchivePtr(handle, false)->closeCallback = [](ArchiveRecord*) { return true; };
    const TestKey& key = Key();
    // Cleared so that the last expectation of this step can show the call returned before any
    // mismatch was recorded.
    SFileSetLastError(0);
    EXPECT_FALSE(SFileAuthenticateArchiveEx(handle, &result, key.modulus.data(), 128, key.publicExponent.data(), 4, ""));
    EXPECT_EQ(result, kSignatureNotChecked);
    EXPECT_NE(SFileGetLastError(), kErrorNotAuthenticated);
    // Removed again because the same handle has to verify below.
    GetArchivePtr(handle, false)->closeCallback = nullptr;

    // The default key is a setting: with the test key set, the plain call verifies.
    SFileSetDefaultSignatureKey(key.modulus.data(), 128, key.publicExponent.data(), 4);
    EXPECT_TRUE(SFileAuthenticateArchive(handle, &result));
    EXPECT_EQ(result, kSignatureAuthenticated);

    // A mismatch through the plain call stays result 1; the fallback only says nothing else was checked.
    Bytes changed = SignedHost("");
    changed[firstData_ + 7] ^= 0x10;
    const std::string changedPath = Path("changed.kvr");
    WriteBytes(changedPath, changed);
    const uint64_t changedHandle = OpenPath(changedPath);
    EXPECT_FALSE(SFileAuthenticateArchive(changedHandle, &result));
    EXPECT_EQ(result, kSignatureMismatch);
    // The strong check records its error first and the fallback then overwrites it, while the
    // result keeps the mismatch.
    EXPECT_EQ(LastErrorText(), "SFileAuthenticateArchiveCrypto - SFILE_ERROR_NOT_AUTHENTICATED");
    // The setting is process-wide, so it is put back before the built-in pair is examined and
    // before other tests run.
    SFileSetDefaultSignatureKey(nullptr, 0, nullptr, 0);
    std::vector<uint8_t> modulus;
    std::vector<uint8_t> exponent;
    CopyDefaultSignatureKey(&modulus, &exponent);
    EXPECT_EQ(modulus.size(), 256u);
    EXPECT_EQ(exponent, (std::vector<uint8_t>{1, 0, 1, 0}));

    // An archive without a trailer: the trailer read fails, nothing was checked.
    const uint64_t unsigned_ = Open("plain.kvr", {{"a.txt", "a"}});
    // The built-in key is in force again, so the check asks for 260 bytes behind the archive's end
    // and does not get them. The error still reads not authenticated, because the fallback records
    // it.
    EXPECT_FALSE(SFileAuthenticateArchive(unsigned_, &result));
    EXPECT_EQ(result, kSignatureNotChecked);
    EXPECT_EQ(SFileGetLastError(), kErrorNotAuthenticated);

    // This handle verified with the test key earlier; the fallback refuses it all the same, as it
    // does not look at the archive.
    EXPECT_FALSE(SFileAuthenticateArchiveCrypto(handle, &result));
    EXPECT_EQ(result, kSignatureNotChecked);
    EXPECT_TRUE(SFileSetArchiveSigningKey(handle, key.publicExponent.data(), 4, key.modulus.data(), 128, nullptr, 0,
                                          "signer"));
    ASSERT_NE(GetArchivePtr(handle, false)->signingKey, nullptr);
    // blocks[1] belongs to the second argument, here the 128-byte modulus.
    EXPECT_EQ(GetArchivePtr(handle, false)->signingKey->blocks[1].size(), 128u);
    EXPECT_FALSE(SFileSetArchiveSigningKey(0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr));
}

TEST(SignatureContextTest, TheTailStaysOutOfTheDigestWhateverThePieces) {
    const TestKey& key = Key();
    Bytes data(5000);
    for (size_t i = 0; i < data.size(); ++i) {
        // Neighbouring bytes differ, so hashing them out of order or dropping one would change the
        // digest.
        data[i] = static_cast<uint8_t>(i * 7);
    }
    uint8_t digest[20];
    Zentrova::SHA1::Hash(digest, data.data(), data.size());
    std::vector<uint8_t> trailer;
    ASSERT_TRUE(MakeSignatureTrailer(digest, key.modulus.data(), 128, key.privateExponent.data(), 128, &trailer));
    Bytes signed_ = data;
    signed_.insert(signed_.end(), trailer.begin(), trailer.end());
    EXPECT_TRUE(VerifyBufferSignature(signed_.data(), signed_.size(), key.modulus.data(), 128,
                                      key.publicExponent.data(), 4));
    // The sizes lie around the 132-byte tail. Pieces of 1, 3 and 131 push old bytes out bit by
    // bit; 132 and above replace the whole tail. The 5132 bytes in pieces of 1000 end with one of
    // exactly 132, so the trailer arrives alone, while pieces of 132 end with 116 bytes and split
    // it.
    for (size_t piece : {1u, 3u, 131u, 132u, 133u, 1000u}) {
        SignatureContext* context = SignatureBegin(128, 4);
        for (size_t at = 0; at < signed_.size(); at += piece) {
            SignatureUpdate(context, signed_.data() + at, std::min(piece, signed_.size() - at));
        }
        EXPECT_TRUE(SignatureVerify(context, key.modulus.data(), key.publicExponent.data())) << piece;
    }
    // 100 bytes cannot fill the 132-byte tail, so the check fails before it compares anything.
    EXPECT_FALSE(VerifyBufferSignature(signed_.data(), 100, key.modulus.data(), 128, key.publicExponent.data(), 4));
}

}  // namespace
}  // namespace Zentrova::Kevra::Testing
