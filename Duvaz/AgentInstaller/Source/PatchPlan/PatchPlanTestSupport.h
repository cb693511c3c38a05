// Shared pieces of the patch plan tests and fuzz targets: signed patch archives made by the archive
// library's test writer, a key pair set as the library's signature key, and a patcher whose game
// slots are plain settings.
#pragma once

#include <cryptopp/integer.h>
#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#ifdef PATCHPLAN_TESTDATA
#include <gtest/gtest.h>
#endif

#include "Duvaz/AgentInstaller/Source/PatchPlan/PatchArchive.h"
#include "Duvaz/AgentInstaller/Source/PatchPlan/PatcherSpecific.h"
#include "Duvaz/Version/ComponentCatalog.h"
#include "System/Hash/Digest.h"
#include "System/Kevra/KevraTestWriter.h"
#include "System/Kevra/SFile.h"
#include "System/Kevra/Signature.h"

namespace PatchPlanTesting {

#ifdef PATCHPLAN_TESTDATA
// Compares with the golden file; PATCHPLAN_UPDATE_GOLDEN=1 rewrites it.
inline void ExpectGolden(const std::string& name, const std::string& text) {
    const std::string path = std::string(PATCHPLAN_TESTDATA) + "/" + name;
    // Any value of the variable switches rewriting on, even an empty one. The file is then read
    // back and compared as usual, so a rewrite that did not reach the disk still fails the test.
    if (std::getenv("PATCHPLAN_UPDATE_GOLDEN") != nullptr) {
        std::ofstream(path, std::ios::binary) << text;
    }
    // Binary mode keeps the carriage returns of the plan. A golden file that is absent reads as
    // empty text, so the comparison fails and shows the whole plan.
    std::ifstream in(path, std::ios::binary);
    const std::string golden((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, golden) << "golden file " << path;
}
#endif

using Zentrova::Kevra::Testing::Bytes;
using Zentrova::Kevra::Testing::TestFile;

// An RSA key pair, bytes least significant first.
struct SigningKey {
    // As long as the key, 128 bytes for 1024 bits. The private exponent is padded to the same
    // length, and the public exponent always takes 4 bytes.
    Bytes modulus;
    Bytes publicExponent;
    Bytes privateExponent;

    // bits / 8 bytes; the fuzz targets take a short key, so that signing costs little.
    static SigningKey Make(unsigned bits = 1024) {
        CryptoPP::AutoSeededRandomPool random;
        CryptoPP::InvertibleRSAFunction rsa;
        rsa.Initialize(random, bits, CryptoPP::Integer(65537));
        const size_t length = bits / 8;
        // Copies a number into a fixed width, lowest byte first. GetByte gives zero beyond the top
        // of the number, which does the padding: 65537 is 0x10001, so in 4 bytes it becomes 01 00
        // 01 00.
        const auto bytes = [](const CryptoPP::Integer& value, size_t size) {
            Bytes out(size);
            for (size_t i = 0; i < size; ++i) {
                out[i] = value.GetByte(i);
            }
            return out;
        };
        return {bytes(rsa.GetModulus(), length), bytes(rsa.GetPublicExponent(), 4),
                bytes(rsa.GetPrivateExponent(), length)};
    }
    // Made once per process.
    static const SigningKey& Test() {
        // A function-local static is built on the first call and lives until the process ends, so
        // signing and verifying in all tests share one pair and the reference stays valid.
        static const SigningKey key = Make();
        return key;
    }
    static const SigningKey& Other() {
        // A separate random pair, for archives that are signed correctly but by a key the library
        // was not given.
        static const SigningKey key = Make();
        return key;
    }
    static const SigningKey& Short() {
        // 256 bits make a 32-byte modulus.
        static const SigningKey key = Make(256);
        return key;
    }
    // The library's signature key setting.
    void SetAsLibraryKey() const {
        // Passes on only the public half. The literal 4 has to agree with the width Make gives the
        // public exponent.
        SFileSetDefaultSignatureKey(modulus.data(), static_cast<uint32_t>(modulus.size()), publicExponent.data(), 4);
    }
};

// The archive bytes with the trailer of key over them and "ARCHIVE".
inline Bytes Sign(Bytes archive, const SigningKey& key) {
    // The digest runs over the archive bytes and then the signature text. That text is only
    // hashed, not added to the file; the trailer is appended after the digest is final and so is
    // not covered by it. The archive is taken by value, which leaves the caller's bytes unsigned.
    uint8_t digest[20];
    Zentrova::SHA1 sha;
    Zentrova::SHA1::Init(&sha);
    Zentrova::SHA1::Update(&sha, archive.data(), archive.size());
    Zentrova::SHA1::UpdateString(&sha, kPatchArchiveSignatureText);
    Zentrova::SHA1::Final(&sha, digest);
    std::vector<uint8_t> trailer;
    const auto length = static_cast<uint32_t>(key.modulus.size());
    Zentrova::Kevra::MakeSignatureTrailer(digest, key.modulus.data(), length, key.privateExponent.data(), length,
                                          &trailer);
    archive.insert(archive.end(), trailer.begin(), trailer.end());
    return archive;
}

inline Bytes BuildPatchArchive(const std::vector<TestFile>& files) {
    // The result carries no signature trailer, so it serves as it is for an unsigned patch and as
    // the input of Sign.
    return Zentrova::Kevra::Testing::BuildArchive(files);
}

inline bool WriteFile(const std::string& path, const Bytes& bytes) {
    FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) {
        return false;
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    // The file is closed first, whether or not the write was complete. The close counts too,
    // because buffered bytes may fail to reach the disk only then.
    return std::fclose(out) == 0 && written;
}

// A patcher whose game answers are fields.
class TestPatcher : public PatcherSpecific {
public:
    int32_t maxPatchIndex = 9;
    int32_t levelCount = 1;
    // One empty name for level 0, in step with a levelCount of 1.
    std::vector<std::string> expansionListNames = {""};
    std::vector<std::string> installedLanguages;
    std::vector<Version::ComponentBlueprint> blueprints;
    std::vector<LanguageArchiveInfo> languageArchives;

    // Fills the slots from the front in the order of installedLanguages. Languages beyond the
    // list's capacity are dropped, and snprintf cuts a code that is too long and still ends it
    // with a zero. Slots after the last language are left as the caller had them.
    InstallerStatus SetLanguage(const std::string&, PatchLanguageList& languages) override {
        size_t at = 0;
        for (const std::string& language : installedLanguages) {
            if (at < languages.size()) {
                PatchLanguageCode code{};
                std::snprintf(code.data(), code.size(), "%s", language.c_str());
                languages[at++] = code;
            }
        }
        return InstallerStatus();
    }
    std::string ExpandArchiveName(const char* pattern, const char*, const char*) override { return pattern; }
    std::string GetPatchNotesFileName(const char* language) override { return FormatText("patch-%s.txt", language); }
    const char* GetPatchArchiveName(bool, int32_t, const char*, const char*, int32_t) override { return ""; }
    // With this empty name WritePatchPlan skips the backup listing, even though HasBackupArchive
    // answers true for every language.
    std::string GetBackupArchiveName(const char*, const char*, int32_t) override { return ""; }
    std::string GetNewBackupArchiveName(const char*, const char*, int32_t) override { return ""; }
    std::string GetOSXBaseArchive(const char*) override { return "Data/base.KVR"; }
    int32_t GetInstalledExpansionLevel(const std::string&) override { return 0; }
    std::string GetPartialArchiveName(int32_t, int32_t, int32_t) override { return ""; }
    // Leaves both outputs untouched, so a caller sees whatever it had put there.
    void ParsePatchArchiveName(const char*, int32_t*, int32_t*) override {}
    std::string GetExpansionOnlyListName(int32_t level) override {
        // The sign is tested before the cast, since a negative level would turn into a huge index.
        // A level outside the list gives an empty name, as level 1 does with the default single
        // entry.
        return level >= 0 && static_cast<size_t>(level) < expansionListNames.size() ? expansionListNames[level] : "";
    }
    std::vector<LanguageArchiveInfo>& GetLanguageArchives(const std::string&, const char*, int32_t) override {
        // Handed out by reference, so the clear at the end of Prepare empties this field, and a
        // test that reuses the patcher has to fill it again.
        return languageArchives;
    }
    // Null goes together with the count of 0 below; the two must change as a pair.
    const PatchSetArchiveInfo* GetPatchSetArchives(int32_t) override { return nullptr; }
    int32_t GetPatchSetArchiveCount(int32_t) override { return 0; }
    int32_t GetMaxPatchIndex() override { return maxPatchIndex; }
    int32_t GetExpansionLevelCount() override { return levelCount; }
    bool HasBackupArchive(const char*) override { return true; }
    bool IsLanguageInstalled(const char*, const char*) override { return true; }
    bool UseBaseArchive(const char*, bool) override { return true; }
    std::unique_ptr<Version::ComponentCatalog> MakeComponentCatalog() override {
        // Each call builds a new catalog from the current blueprints and gives it to the caller,
        // so later changes to the field do not reach catalogs already made.
        auto catalog = std::make_unique<Version::ComponentCatalog>(Version::kProductNone);
        for (const Version::ComponentBlueprint& blueprint : blueprints) {
            catalog->AddBlueprint(blueprint);
        }
        return catalog;
    }
};

}  // namespace PatchPlanTesting
