/*
 * Builds small archives in memory, signs them with RSA keys made on the spot and checks which of
 * them the signature functions let through. The fixture installs one key as the archive library's
 * default and keeps a second that the library does not know. Signed produces both forms of
 * signature, with and without the patch text, and Put writes the bytes to where the checks read
 * them.
 */
#include "Duvaz/Update/Steps/ArchiveSignature.h"

#include <gtest/gtest.h>

#include <cryptopp/integer.h>
#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>

#include <filesystem>
#include <fstream>

#include "Duvaz/Update/Steps/StepsTestSupport.h"
#include "System/Hash/Digest.h"
#include "System/Kevra/KevraTestWriter.h"
#include "System/Kevra/Signature.h"

namespace Duvaz {
namespace {

using Zentrova::Kevra::Testing::Bytes;

// 64 bytes give a 512-bit modulus, which is quick to make for every test.
constexpr size_t kKeyBytes = 64;

struct TestKey {
    Bytes modulus;
    Bytes publicExponent;
    Bytes privateExponent;

    static TestKey Make() {
        CryptoPP::AutoSeededRandomPool random;
        CryptoPP::InvertibleRSAFunction rsa;
        rsa.Initialize(random, kKeyBytes * 8, CryptoPP::Integer(65537));
        // GetByte(0) is the least significant byte, so numbers are laid out little-endian: 65537
        // in four bytes becomes 01 00 01 00. Bytes above the number's own length come out as zero.
        const auto bytes = [](const CryptoPP::Integer& value, size_t size) {
            Bytes out(size);
            for (size_t i = 0; i < size; ++i) {
                out[i] = value.GetByte(i);
            }
            return out;
        };
        return {bytes(rsa.GetModulus(), kKeyBytes), bytes(rsa.GetPublicExponent(), 4),
                bytes(rsa.GetPrivateExponent(), kKeyBytes)};
    }
};

// text: what a patch archive's signature covers beside the archive ("ARCHIVE"); none for others.
Bytes Signed(Bytes archive, const TestKey& key, const char* text = nullptr) {
    uint8_t digest[20];
    Zentrova::SHA1 sha;
    Zentrova::SHA1::Init(&sha);
    Zentrova::SHA1::Update(&sha, archive.data(), archive.size());
    // The text goes into the digest after the archive's bytes but is not stored in the file, so a
    // check has to add the same text to arrive at the same digest.
    if (text != nullptr) {
        Zentrova::SHA1::UpdateString(&sha, text);
    }
    Zentrova::SHA1::Final(&sha, digest);
    std::vector<uint8_t> trailer;
    EXPECT_TRUE(Zentrova::Kevra::MakeSignatureTrailer(digest, key.modulus.data(), kKeyBytes,
                                                      key.privateExponent.data(), kKeyBytes, &trailer));
    // The trailer is appended after hashing; the digest covers the archive without it.
    archive.insert(archive.end(), trailer.begin(), trailer.end());
    return archive;
}

class ArchiveSignatureTest : public ::testing::Test {
protected:
    void SetUp() override {
        Zentrova::Kevra::SetDefaultSignatureKey(configured.modulus.data(), kKeyBytes,
                                                configured.publicExponent.data(), 4);
    }
    // The default key belongs to the whole process, so it is taken out again before another test
    // can meet it.
    void TearDown() override { Zentrova::Kevra::SetDefaultSignatureKey(nullptr, 0, nullptr, 0); }

    // Makes the folders on the way and replaces a file already at that path. The temporary stream
    // is closed at the end of its statement, so the bytes are written out before the path is
    // returned.
    std::string Put(const std::string& relative, const Bytes& bytes) {
        const std::filesystem::path path = std::filesystem::path(game.Root()) / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
        return path.string();
    }
    static Bytes Archive() { return Zentrova::Kevra::Testing::BuildArchive({{"Install.script", "run me"}}); }

    // The fixture is built anew for each test, and both key pairs with it.
    TestKey configured = TestKey::Make();
    TestKey other = TestKey::Make();
    StepsTesting::GameFolder game;
};

TEST_F(ArchiveSignatureTest, OnlyAnArchiveSignedWithTheConfiguredKeyPasses) {
    Bytes tampered = Signed(Archive(), configured);
    // The bit is flipped after signing; flipped before, the changed archive would simply be signed
    // as it is and pass.
    tampered[tampered.size() / 3] ^= 1;
    const struct {
        const char* what;
        Bytes bytes;
        bool expected;
    } cases[] = {
        {"signed", Signed(Archive(), configured), true},
        {"one byte changed", tampered, false},
        {"unsigned", Archive(), false},
        {"another key", Signed(Archive(), other), false},
        {"not an archive", Bytes(4096, 'x'), false},
    };
    for (const auto& c : cases) {
        // The cases share one path, so each file replaces the one before it.
        EXPECT_EQ(IsSignedArchive(Put("patch.kvr", c.bytes)), c.expected) << c.what;
    }
    // A path with no file cannot be opened as an archive and answers false like any other
    // non-archive.
    EXPECT_FALSE(IsSignedArchive(game.Root() + "/missing.kvr"));
}

// The rebase and tool patches are applied by the patch plan, which checks the patch archive's own
// signature: the downloads' check is that one.
TEST_F(ArchiveSignatureTest, APatchArchivePassesOnlyWithThePatchSignatureOfTheConfiguredKey) {
    const struct {
        const char* what;
        Bytes bytes;
        bool expected;
    } cases[] = {
        {"signed as a patch archive", Signed(Archive(), configured, "ARCHIVE"), true},
        {"signed without the patch text", Signed(Archive(), configured), false},
        {"another key", Signed(Archive(), other, "ARCHIVE"), false},
        {"unsigned", Archive(), false},
        {"not an archive", Bytes(4096, 'x'), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsSignedPatchArchive(Put("patch.kvr", c.bytes)), c.expected) << c.what;
    }
}

TEST_F(ArchiveSignatureTest, AFolderPassesWhenEveryArchiveInItIsSignedAndOneIs) {
    const Bytes good = Signed(Archive(), configured);
    Put("tome/Installer Tome.kvr", good);
    // A file that is no archive is passed over and does not fail the folder.
    Put("tome/readme.txt", Bytes(10, 'r'));
    Put("tome/Data/more.kvr", good);
    EXPECT_TRUE(IsSignedArchiveFolder(game.Root() + "/tome"));

    // The unsigned archive lies one level down, next to a signed one: the walk must go into
    // subfolders and must not settle for the first good archive.
    Put("tome/Data/extra.kvr", Archive());
    EXPECT_FALSE(IsSignedArchiveFolder(game.Root() + "/tome")) << "one unsigned archive";

    Put("loose/readme.txt", Bytes(10, 'r'));
    EXPECT_FALSE(IsSignedArchiveFolder(game.Root() + "/loose")) << "no archive at all";
    EXPECT_FALSE(IsSignedArchiveFolder(game.Root() + "/missing"));

    // A link to a signed archive elsewhere is not the download.
    const std::string outside = Put("outside/signed.kvr", good);
    std::filesystem::create_directories(game.Root() + "/linked");
    std::filesystem::create_symlink(outside, game.Root() + "/linked/tome.kvr");
    std::filesystem::create_directory_symlink(game.Root() + "/outside", game.Root() + "/linked/folder");
    // The folder holds nothing but links. The file link is skipped although its target passes, the
    // folder link is not entered, and so no signed archive is counted.
    EXPECT_FALSE(IsSignedArchiveFolder(game.Root() + "/linked"));
}

}  // namespace
}  // namespace Duvaz
