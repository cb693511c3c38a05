/*
 * Checks the shared helpers, mostly by tables whose rows pair an input with its expected answer.
 * Several outputs are filled with a marker such as 0xEE or '#' beforehand, so a row that must fail
 * can show that nothing was written. Files and bundles are made in a TempFolder that is deleted
 * when the test ends. The agent directory test reads the running program's own bundle, and the
 * error test waits on the shared AnalyticsSink for the events SetJsonError sends.
 */
#include "Duvaz/Util/Util.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "Duvaz/Usage/AnalyticsSink.h"
#include "System/Process/Process.h"
#include "System/Hash/Digest.h"
#include "System/Platform/Folders.h"

namespace {

using namespace Duvaz::Util;

// Owns a folder on disk for one test: the constructor makes it and the destructor deletes it with
// its contents, so paths from File and Path are good only while the object lives.
class TempFolder {
public:
    TempFolder() { Zentrova::Platform::MakeTemporaryFolder("duvaz-util-", &path_); }
    ~TempFolder() { std::filesystem::remove_all(path_); }
    std::string File(const std::string& name, const std::string& content) const {
        const std::string path = path_ + "/" + name;
        // name may hold folders, as in "B0.app/Contents/Info.plist", so the ones in between are
        // made first.
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        // The temporary stream closes at the end of this statement, so the file is complete before
        // its path is returned; binary mode keeps newline bytes as they are.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

TEST(UtilFormat, Sprintf1024CutsAt1023Characters) {
    char buffer[1024];
    // The 3000 characters alone overrun the buffer, so "-5" is lost and the terminator takes the
    // last of the 1024 bytes.
    const std::string longText(3000, 'x');
    Sprintf1024(buffer, "%s-%d", longText.c_str(), 5);
    EXPECT_EQ(std::strlen(buffer), 1023u);
    Sprintf1024(buffer, "Agent_Error_%d", 2410);
    EXPECT_STREQ(buffer, "Agent_Error_2410");
}

TEST(UtilJsonError, SetsAndReplacesTheErrorNumberAndReportsTheEvent) {
    Duvaz::Test::AnalyticsSink& sink = Duvaz::Test::AnalyticsSink::Instance();
    json::Object object;
    object["response_uri"] = json::String("/update/x");
    // Two different codes go into one object: the second must replace the first, so the text below
    // holds a single "error", yet both calls must send their event.
    SetJsonError(object, kErrorMissingMember, "updateroot", "");
    SetJsonError(object, kErrorBadJson, "utiltestroot", "detail");
    std::string text;
    json::Writer::Write(object, text);
    // The code is stored as a double, which the writer prints with six decimals.
    EXPECT_EQ(text, "{\n\t\"response_uri\" : \"/update/x\",\n\t\"error\" : 2311.000000\n}");

    // The first report: an empty detail leaves the label as the type name followed by "_".
    EXPECT_NE(sink.WaitFor({"5(Duvaz%20Error*Agent_Error_2312*updateroot_)"}), "");
    EXPECT_NE(sink.WaitFor({"5(Duvaz%20Error*Agent_Error_2311*utiltestroot_detail)"}), "");
}

// In the first row 16 + 6 + 10 digits of mixed case make the 32; the 'e' of "tome" is followed by
// '-', so it is no part of the run. The row of 40 digits yields its first 32.
TEST(UtilMd5, FindMd5TextTakesTheFirstRunOf32HexDigits) {
    const struct {
        const char* text;
        bool found;
        const char* hex;  // the digest expected, as text
    } cases[] = {
        {"tome-0123456789abcdefABCDEF0123456789.torrent", true, "0123456789abcdefabcdef0123456789"},
        {"x0123456789012345678901234567890", false, nullptr},  // 31 digits
        {"0123456789abcdef0123456789abcdef01234567", true, "0123456789abcdef0123456789abcdef"},
        {"", false, nullptr},
    };
    for (const auto& c : cases) {
        uint8_t digest[16];
        std::memset(digest, 0xEE, sizeof(digest));
        EXPECT_EQ(FindMd5Text(c.text, digest), c.found) << c.text;
        if (c.found) {
            uint8_t expected[16];
            HexToMd5(expected, c.hex);
            EXPECT_EQ(std::memcmp(digest, expected, 16), 0) << c.text;
        } else {
            EXPECT_EQ(digest[0], 0xEE) << "untouched on a miss: " << c.text;
        }
    }
    // A null text is refused before out is used, so out may be null here too.
    EXPECT_FALSE(FindMd5Text(nullptr, nullptr));
}

TEST(UtilMd5, HexToMd5ReadsPairsHighDigitFirstAndOtherCharactersAsZero) {
    uint8_t digest[16] = {};
    // The pairs 0f, F0 and a1 are read in either case; zz gives 00 instead of an error, and the
    // last pair, 09, lands in byte 15.
    HexToMd5(digest, "0fF0a1zz000000000000000000000009");
    EXPECT_EQ(digest[0], 0x0F);
    EXPECT_EQ(digest[1], 0xF0);
    EXPECT_EQ(digest[2], 0xA1);
    EXPECT_EQ(digest[3], 0x00);
    EXPECT_EQ(digest[15], 0x09);
    HexToMd5(digest, nullptr);
    EXPECT_EQ(digest[0], 0x0F);
}

TEST(UtilMd5, ComputeFileMd5OfFilesEmptyAndMissing) {
    TempFolder folder;
    // Larger than one 4096-byte chunk, not a multiple of it.
    std::string content;
    for (int i = 0; i < 10000; ++i) {
        content += static_cast<char>(i * 7);
    }
    const std::string path = folder.File("data.bin", content);
    uint8_t digest[16];
    uint8_t expected[16];
    ASSERT_TRUE(ComputeFileMd5(digest, path.c_str()));
    // Hashing the same bytes from memory in one call is the reference for the chunked reading,
    // here 4096 + 4096 + 1808 bytes.
    Zentrova::MD5::Hash(expected, content.data(), content.size());
    EXPECT_EQ(std::memcmp(digest, expected, 16), 0);

    uint8_t scratch[16];
    EXPECT_TRUE(FileMd5Equals(expected, scratch, path.c_str()));
    expected[3] ^= 1;
    EXPECT_FALSE(FileMd5Equals(expected, scratch, path.c_str()));

    const std::string empty = folder.File("empty.bin", "");
    // An empty file is a success, because the digest of no data is not all zero.
    ASSERT_TRUE(ComputeFileMd5(digest, empty.c_str()));
    Zentrova::MD5::Hash(expected, "", 0);
    EXPECT_EQ(std::memcmp(digest, expected, 16), 0);

    EXPECT_FALSE(ComputeFileMd5(digest, (folder.Path() + "/missing").c_str()));
}

// The rows show that letter case and the kind of slash do not matter, that names are compared
// whole ("/usr2" is not "/usr") and that only an absolute path counts. "/tmp" itself is a system
// path, but a folder in it is not.
TEST(UtilPaths, PathTextChecks) {
    const struct {
        const char* path;
        bool system;
    } systemCases[] = {{"/usr/lib", true},
                       {"/USR/lib", true},
                       {"\\etc\\passwd", true},
                       {"/var/", true},
                       {"/tmp", true},
                       {"/", true},
                       {"/tmp/game", false},
                       {"/usr2", false},
                       {"/home/u/usr", false},
                       {"/System/Library", false},
                       {"usr/lib", false},
                       {"", false}};
    for (const auto& c : systemCases) {
        EXPECT_EQ(IsSystemPath(c.path), c.system) << c.path;
    }
    EXPECT_TRUE(IsValidPathText("My Games/Folder One"));
    for (const char* bad : {"a%b", "a\"b", "a<b", "a>b", "a|b", "a?b", "a*b", "a;b"}) {
        EXPECT_FALSE(IsValidPathText(bad)) << bad;
    }
}

TEST(UtilPaths, ParentFolderAndAgentDirectory) {
    EXPECT_EQ(ParentFolderOf("/a/b/c/"), "/a/b/");
    EXPECT_EQ(ParentFolderOf("/a/b/c"), "/a/b/");
    EXPECT_EQ(ParentFolderOf("C:\\a\\b\\"), "C:\\a\\");
    EXPECT_EQ(ParentFolderOf("name"), "name");

    const std::string folder = GetBundleFolder();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.back(), '/');
    EXPECT_EQ(std::string(GetAgentDirectory()), ParentFolderOf(folder.c_str()));
    EXPECT_EQ(GetUninstallerPath(), std::string(GetAgentDirectory()) + "Zentrova Uninstaller.exe");
    char bundle[2048];
    ASSERT_TRUE(Zentrova::Process::GetMainBundlePath(bundle, sizeof(bundle)));
    // The folder, with its separator, and the name must join to the exact bundle path, which ties
    // the two cached values to one source.
    EXPECT_EQ(folder + GetBundleName(), bundle);
}

// In "Duvaz.beta.12x" the x after the digits breaks the match, so the row gives "debug" and not
// "beta". A bare "Duvaz.app" has no folder name to read, and "duvaz." matches with both optional
// parts empty.
TEST(UtilVersion, BuildTypeFromTheBundleFolderName) {
    const struct {
        const char* bundle;
        const char* type;
    } cases[] = {
        {"/opt/Duvaz.beta.1234/Duvaz.app", "beta"},
        {"/opt/Duvaz.1234/Duvaz.app", "retail"},
        {"/opt/DUVAZ.2/Duvaz.app", "retail"},
        {"/opt/duvaz./Duvaz.app", "retail"},
        {"/opt/Other.1234/Duvaz.app", "debug"},
        {"/opt/Duvaz.beta.12x/Duvaz.app", "debug"},
        {"Duvaz.app", "debug"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BuildTypeOfBundle(c.bundle), c.type) << c.bundle;
    }
}

TEST(UtilVersion, FileVersionFromInfoPlist) {
    TempFolder folder;
    const auto plist = [&](const std::string& bundle, const std::string& keys) {
        folder.File(bundle + "/Contents/Info.plist",
                    "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>" + keys + "</dict></plist>");
        return folder.Path() + "/" + bundle;
    };
    const auto key = [](const char* name, const char* value) {
        return std::string("<key>") + name + "</key><string>" + value + "</string>";
    };
    // The four-part key wins when it is complete; otherwise CFBundleVersion decides, and the short
    // version alone is not enough. With "7.1" beside build "123", 7 is replaced by 123, the 1
    // stays and the rest becomes 0. A part as large as 99999999999 fails the read.
    const struct {
        std::string keys;
        bool read;
        const char* version;
    } cases[] = {
        // The agent's own bundle: the four-part version beside the short version and the build.
        {key("CFBundleShortVersionString", "1.0.0") + key("CFBundleVersion", "1") +
             key("ZentrovaFileVersion", "1.0.0.1"),
         true, "1.0.0.1"},
        // A build number alone is the major part; the others are 0, never unset.
        {key("CFBundleShortVersionString", "1.0.0") + key("CFBundleVersion", "1"), true, "1.0.0.0"},
        {key("CFBundleVersion", "1.2"), true, "1.2.0.0"},
        {key("CFBundleShortVersionString", "9.9") + key("CFBundleVersion", "1.2.3.4567"), true, "1.2.3.4567"},
        // An incomplete file version leaves its numbers for the build version to overwrite.
        {key("ZentrovaFileVersion", "7.1") + key("CFBundleVersion", "123"), true, "123.1.0.0"},
        {key("ZentrovaFileVersion", " 2.3.4.5 beta"), true, "2.3.4.5"},
        {key("CFBundleShortVersionString", "2.5"), false, "-1.-1.-1.-1"},
        {key("CFBundleVersion", "x1"), false, "-1.-1.-1.-1"},
        {key("CFBundleVersion", "99999999999.1"), false, "-1.-1.-1.-1"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string bundle = plist("B" + std::to_string(n++) + ".app", c.keys);
        Version::VersionNumber version{1, 1, 1, 1};
        EXPECT_EQ(Version::GetFileVersion(bundle.c_str(), &version), c.read) << c.keys;
        EXPECT_EQ(version.ToString(), c.version) << c.keys;
    }

    // A path with no bundle behind it resets the number, unlike the empty path below.
    Version::VersionNumber version{5, 6, 7, 8};
    EXPECT_FALSE(Version::GetFileVersion((folder.Path() + "/Missing.app").c_str(), &version));
    EXPECT_EQ(version.ToString(), "-1.-1.-1.-1");
    version = Version::VersionNumber{5, 6, 7, 8};
    EXPECT_FALSE(Version::GetFileVersion("", &version));
    EXPECT_EQ(version.ToString(), "5.6.7.8") << "an empty path leaves the value alone";
}

TEST(UtilSession, UuidAndSessionTexts) {
    char uuid[64];
    MakeUuidText(uuid, sizeof(uuid));
    ASSERT_EQ(std::strlen(uuid), 36u);
    for (size_t i = 0; i < 36; ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            EXPECT_EQ(uuid[i], '-');
        } else {
            EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(uuid[i])) ||
                        (uuid[i] >= 'A' && uuid[i] <= 'F'))
                << uuid;
        }
    }
    char first[32];
    char second[32];
    MakeSessionId(first, sizeof(first));
    MakeSessionId(second, sizeof(second));
    EXPECT_STRNE(first, second);
    // Reading the id as a number and printing it again gives the same text only for plain decimal
    // without leading zeros.
    EXPECT_EQ(std::to_string(std::stoull(first)), first);
}

// Size 36 is the edge: the characters would fit but not the terminator, so nothing is written.
TEST(UtilUuid, SizesBelowTheTextWriteNothing) {
    const struct {
        size_t size;
        bool written;
    } cases[] = {{0, false}, {1, false}, {36, false}, {37, true}, {64, true}};
    const uint8_t uuid[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                              0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe};
    for (const auto& c : cases) {
        char formatted[64];
        std::memset(formatted, '#', sizeof(formatted));
        EXPECT_EQ(FormatUuid(formatted, c.size, uuid), c.written) << c.size;
        char made[64];
        std::memset(made, '#', sizeof(made));
        MakeUuidText(made, c.size);
        if (c.written) {
            EXPECT_STREQ(formatted, "01234567-89AB-CDEF-1032-547698BADCFE") << c.size;
            EXPECT_EQ(std::strlen(made), 36u) << c.size;
        } else {
            EXPECT_EQ(formatted[0], '#') << c.size;
            EXPECT_EQ(made[0], '#') << c.size;
        }
    }
}

// Both rows with a misplaced hyphen have the right length of 36 and get past that check: one fails
// at position 8, where a digit stands, the other at 34, where a hyphen stands among the last
// digits.
TEST(UtilUuid, ParseAcceptsOnlyTheFullText) {
    const struct {
        const char* text;
        bool parses;
    } cases[] = {
        {"01234567-89AB-CDEF-1032-547698BADCFE", true},
        {"01234567-89ab-cdef-1032-547698badcfe", true},
        {"01234567-89AB-CDEF-1032-547698BADCF", false},    // one digit short
        {"01234567-89AB-CDEF-1032-547698BADCFE0", false},  // one too many
        {"0123456789AB-CDEF-1032-547698BADCFE-", false},   // hyphen misplaced
        {"01234567-89AB-CDEF-1032-547698BADCFG", false},   // not a digit
        {"01234567-89AB-CDEF-1032-547698BADC-E", false},
        {"", false},
        {nullptr, false},
    };
    for (const auto& c : cases) {
        uint8_t out[16];
        std::memset(out, 0x5a, sizeof(out));
        EXPECT_EQ(ParseUuid(out, c.text), c.parses) << (c.text != nullptr ? c.text : "null");
        if (c.parses) {
            char again[kUuidTextSize];
            ASSERT_TRUE(FormatUuid(again, sizeof(again), out));
            // FormatUuid writes upper case, so the lower-case row comes back equal only without
            // regard to case.
            EXPECT_STRCASEEQ(again, c.text);
        } else {
            EXPECT_EQ(out[0], 0x5a) << "a refused text leaves the output alone";
        }
    }
}

TEST(UtilUuid, NewUuidsAreVersionFourAndDiffer) {
    uint8_t first[16];
    uint8_t second[16];
    MakeUuid(first);
    MakeUuid(second);
    EXPECT_NE(std::memcmp(first, second, 16), 0);
    for (const uint8_t* uuid : {first, second}) {
        // The version is the high digit of byte 6; the variant is the top two bits of byte 8,
        // binary 10, which the mask 0xC0 picks out.
        EXPECT_EQ(uuid[6] >> 4, 4);
        EXPECT_EQ(uuid[8] & 0xC0, 0x80);
    }
}

TEST(UtilRegions, LocalesMapToRegionsExactly) {
    const struct {
        const char* locale;
        const char* region;
    } cases[] = {{"enUS", "US"}, {"ptBR", "US"}, {"deDE", "EU"}, {"ruRU", "EU"}, {"koKR", "KR"},
                 {"zhTW", "TW"}, {"zhCN", "CN"}, {"enus", ""},   {"xxXX", ""},   {"", ""}};
    for (const auto& c : cases) {
        EXPECT_EQ(LocaleToRegion(c.locale), c.region) << c.locale;
    }
    // Null is answered before the table is searched, since strcmp must not be given a null
    // pointer.
    EXPECT_EQ(LocaleToRegion(nullptr), "");
}

}  // namespace
