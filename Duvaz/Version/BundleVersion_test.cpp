/*
 * Checks how a version is read from bundles, from executables with an embedded property list and
 * from raw property list bytes. The bundle tests write their input into a scratch folder, read it
 * with GetFileVersion and compare the version's text, in which a failed read shows as -1.-1.-1.-1.
 * The InfoPlistTest cases hand bytes straight to ParseInfoPlist and look at the strings it keeps.
 * Binary lists come from fixture files under VERSION_TESTDATA, some of which serve both groups.
 */
#include "Duvaz/Version/BundleVersion.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "Duvaz/Version/InfoPlist.h"
#include "Duvaz/Version/VersionTestSupport.h"

namespace Version {
namespace {

using Testing::PlistKey;
using Testing::XmlPlist;

std::string Fixture(const std::string& name) {
    std::ifstream in(std::string(VERSION_TESTDATA) + "/" + name, std::ios::binary);
    // EXPECT and not ASSERT, because ASSERT returns without a value, which a function with a
    // std::string result can't do; a missing file fails the test and yields an empty string.
    EXPECT_TRUE(in.good()) << name;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string VersionOf(const std::string& path) {
    // Starts from a value that no case expects, so a read that leaves the version untouched shows
    // up as 9.9.9.9. The result of the call is ignored, as after a failure the text is that of
    // VersionNumber::Unset.
    VersionNumber version(9, 9, 9, 9);
    GetFileVersion(path, &version);
    return version.ToString();
}

// The two examples: a file version that gives only two numbers leaves the rest to the bundle
// version, which overwrites from the first part on; a bundle version alone fills what it gives.
TEST(BundleVersionTest, FileVersionAndBundleVersionTogether) {
    Testing::Scratch scratch;
    const std::string both = Testing::MakeBundle(
        scratch, "Both.app", XmlPlist(PlistKey("ZentrovaFileVersion", "7.1") + PlistKey("CFBundleVersion", "123")));
    const std::string only = Testing::MakeBundle(scratch, "Only.app", XmlPlist(PlistKey("CFBundleVersion", "1.2")));
    // 7.1 sets the first two parts, 123 then replaces the 7, and the parts that neither text gave
    // come out as 0.
    EXPECT_EQ(VersionOf(both), "123.1.0.0");
    EXPECT_EQ(VersionOf(only), "1.2.0.0");

    // The same from the binary form, as another writer of the format makes it.
    scratch.Write("BothBinary.app/Contents/Info.plist", Fixture("file-and-bundle-version.bplist"));
    scratch.Write("OnlyBinary.app/Contents/Info.plist", Fixture("bundle-version-only.bplist"));
    EXPECT_EQ(VersionOf(scratch.Path("BothBinary.app")), "123.1.0.0");
    EXPECT_EQ(VersionOf(scratch.Path("OnlyBinary.app")), "1.2.0.0");
}

TEST(BundleVersionTest, WhichKeysGiveTheVersion) {
    Testing::Scratch scratch;
    const struct {
        std::string entries;
        const char* version;  // unset when nothing is read
    } cases[] = {
        {PlistKey("CFBundleShortVersionString", "1.0.0") + PlistKey("CFBundleVersion", "1") +
             PlistKey("ZentrovaFileVersion", "1.0.0.1"),
         "1.0.0.1"},
        {PlistKey("CFBundleVersion", "1.2.3.4567"), "1.2.3.4567"},
        {PlistKey("ZentrovaFileVersion", " 2.3.4.5 beta"), "2.3.4.5"},
        {PlistKey("ZentrovaFileVersion", "2.3.4") + PlistKey("CFBundleVersion", "9"), "9.3.4.0"},
        {PlistKey("ZentrovaFileVersion", "2.3.4"), "-1.-1.-1.-1"},
        {PlistKey("CFBundleShortVersionString", "2.5"), "-1.-1.-1.-1"},
        {PlistKey("CFBundleVersion", "x1"), "-1.-1.-1.-1"},
        // Only texts of the top dictionary count.
        {"<key>CFBundleVersion</key><integer>5</integer>", "-1.-1.-1.-1"},
        {"<key>Inner</key><dict>" + PlistKey("CFBundleVersion", "5") + "</dict>", "-1.-1.-1.-1"},
        {"<key>List</key><array><string>5</string></array>" + PlistKey("CFBundleVersion", "6"), "6.0.0.0"},
        // A key followed by another key loses its value to the second.
        {"<key>CFBundleVersion</key>" + PlistKey("Other", "5"), "-1.-1.-1.-1"},
        {PlistKey("CFBundleVersion", "3") + PlistKey("CFBundleVersion", "4"), "4.0.0.0"},
        {PlistKey("CFBundleVersion", "1&#46;5"), "1.5.0.0"},  // character data in pieces is joined
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string bundle = Testing::MakeBundle(scratch, "B" + std::to_string(n++) + ".app", XmlPlist(c.entries));
        EXPECT_EQ(VersionOf(bundle), c.version) << c.entries;
    }
}

TEST(BundleVersionTest, OutValuesOnFailure) {
    Testing::Scratch scratch;
    VersionNumber version(5, 6, 7, 8);
    EXPECT_FALSE(GetFileVersion("", &version));
    EXPECT_EQ(version.ToString(), "5.6.7.8") << "an empty path leaves the value alone";
    EXPECT_FALSE(GetFileVersion(static_cast<const char*>(nullptr), &version));
    EXPECT_FALSE(GetFileVersion(scratch.Path("x.app").c_str(), nullptr));
    // From here on the arguments are valid but nothing can be read, and then the version is
    // overwritten with Unset instead of being kept.
    EXPECT_FALSE(GetFileVersion(scratch.Path("Missing.app"), &version));
    EXPECT_EQ(version, VersionNumber::Unset);

    // A folder without Info.plist, a broken one, and one whose top is not a dictionary.
    scratch.Folder("Empty.app/Contents");
    Testing::MakeBundle(scratch, "Broken.app", "<plist><dict><key>CFBundleVersion</key><string>1</dict>");
    Testing::MakeBundle(scratch, "Array.app", "<plist><array><string>1</string></array></plist>");
    for (const char* name : {"Empty.app", "Broken.app", "Array.app"}) {
        // Set anew for each bundle; otherwise the Unset of the previous pass would satisfy the
        // check below.
        version = VersionNumber(5, 6, 7, 8);
        EXPECT_FALSE(GetFileVersion(scratch.Path(name), &version)) << name;
        EXPECT_EQ(version, VersionNumber::Unset) << name;
    }

    int32_t parts[4] = {1, 1, 1, 1};
    EXPECT_FALSE(GetFileVersionParts(scratch.Path("Broken.app").c_str(), parts));
    EXPECT_EQ(parts[0], 1) << "parts are written only on success";
    Testing::MakeBundle(scratch, "Good.app", XmlPlist(PlistKey("ZentrovaFileVersion", "4.3.2.1")));
    EXPECT_TRUE(GetFileVersionParts(scratch.Path("Good.app").c_str(), parts));
    EXPECT_EQ(VersionNumber(parts).ToString(), "4.3.2.1");
    // Null parts are no failure: the bundle reads, so the answer is true and nothing is written.
    EXPECT_TRUE(GetFileVersionParts(scratch.Path("Good.app").c_str(), nullptr));
}

// Bundles keep their Mac names; a path in other letter case or with '\' separators still reads.
TEST(BundleVersionTest, PathsInOtherLetterCaseAndSeparators) {
    Testing::Scratch scratch;
    Testing::MakeBundle(scratch, "Games/Game.app", XmlPlist(PlistKey("ZentrovaFileVersion", "1.2.3.4")));
    EXPECT_EQ(VersionOf(scratch.Path("GAMES/game.APP")), "1.2.3.4");
    // On POSIX systems a backslash is an ordinary character in a file name, so it has to be turned
    // into a separator before the file is opened.
    std::string backslashed = scratch.Path("Games\\Game.app");
    EXPECT_EQ(VersionOf(backslashed), "1.2.3.4");
}

// A bare executable carries its information dictionary in __TEXT,__info_plist.
TEST(BundleVersionTest, AnExecutableWithAnEmbeddedPropertyList) {
    Testing::Scratch scratch;
    const std::string plist = XmlPlist(PlistKey("CFBundleVersion", "5.6.7.8"));
    const std::string thin = scratch.Write(
        "tool", Testing::ThinMachO(true, false, {{"__TEXT", {{"__info_plist", "__TEXT", plist}}}}));
    EXPECT_EQ(VersionOf(thin), "5.6.7.8");
    // The section may hold either form of property list: XML above, binary here.
    const std::string binary = scratch.Write(
        "tool-binary",
        Testing::ThinMachO(false, true, {{"__TEXT", {{"__info_plist", "__TEXT", Fixture("many-keys.bplist")}}}}));
    EXPECT_EQ(VersionOf(binary), "10.0.2.452");
    const std::string plain = scratch.Write("script", "#!/bin/sh\necho 1\n");
    EXPECT_EQ(VersionOf(plain), "-1.-1.-1.-1");
}

TEST(InfoPlistTest, BinaryFormAsAnotherWriterMakesIt) {
    // One dictionary serves all three parses; the empty result at the end also shows that a parse
    // drops the strings of the one before.
    InfoDictionary dictionary;
    const std::string both = Fixture("file-and-bundle-version.bplist");
    ASSERT_TRUE(ParseInfoPlist(both.data(), both.size(), &dictionary));
    EXPECT_EQ(*dictionary.Find("CFBundleExecutable"), "Game");
    // Binary lists store text outside ASCII as UTF-16, so these bytes check the conversion to
    // UTF-8.
    EXPECT_EQ(*dictionary.Find("CFBundleName"), "Spiel \xC3\xBC\xC3\x9F \xE6\x97\xA5\xE6\x9C\xAC");
    EXPECT_EQ(*dictionary.Find("ZentrovaFileVersion"), "7.1");
    EXPECT_EQ(dictionary.Find("Number"), nullptr);
    EXPECT_EQ(dictionary.Find("Nested"), nullptr);
    EXPECT_EQ(dictionary.strings.size(), 4u);

    const std::string many = Fixture("many-keys.bplist");
    ASSERT_TRUE(ParseInfoPlist(many.data(), many.size(), &dictionary));
    // A binary list keeps a count below 15 in the object's marker byte and puts a larger one into
    // an integer behind it. The 26 entries here and the long Filler text both take that second
    // path.
    EXPECT_EQ(dictionary.strings.size(), 26u);
    EXPECT_EQ(*dictionary.Find("Filler23"), "a text that is longer than fifteen characters, number 23");
    EXPECT_EQ(*dictionary.Find("Schl\xC3\xBCssel"), "Wert \xC3\xA4");

    const std::string notText = Fixture("version-not-text.bplist");
    ASSERT_TRUE(ParseInfoPlist(notText.data(), notText.size(), &dictionary));
    EXPECT_TRUE(dictionary.strings.empty());
}

// Every cut of a binary list and every changed byte of its trailer is refused or read within its
// bounds (the sanitizers watch the reads).
TEST(InfoPlistTest, DamagedBinaryListsAreReadWithinTheirBounds) {
    const std::string many = Fixture("many-keys.bplist");
    InfoDictionary dictionary;
    // Stops one byte short of the full size, since the whole list is valid. The trailer is the
    // last 32 bytes, so a cut puts other data in its place and the parse must refuse it with an
    // empty dictionary.
    for (size_t size = 0; size < many.size(); ++size) {
        const std::string cut = many.substr(0, size);
        EXPECT_FALSE(ParseInfoPlist(cut.data(), cut.size(), &dictionary)) << size;
        EXPECT_TRUE(dictionary.strings.empty());
    }
    for (size_t at = many.size() - 32; at < many.size(); ++at) {
        for (const int value : {0x00, 0x01, 0x7F, 0xFF}) {
            std::string changed = many;
            changed[at] = static_cast<char>(value);
            // The result isn't checked because some changes still leave a readable list, for
            // instance 0x00 over a byte that is already 0; what counts is that no read leaves the
            // buffer.
            ParseInfoPlist(changed.data(), changed.size(), &dictionary);
        }
    }
    // Object markers and offsets changed one by one.
    for (size_t at = 8; at < many.size() - 32; at += 7) {
        std::string changed = many;
        // The loop begins behind the 8-byte file header and ends before the trailer. XOR with 0xFF
        // flips every bit, so the byte is sure to differ from the original.
        changed[at] = static_cast<char>(changed[at] ^ 0xFF);
        ParseInfoPlist(changed.data(), changed.size(), &dictionary);
    }
    EXPECT_FALSE(ParseInfoPlist(nullptr, 0, &dictionary));
}

}  // namespace
}  // namespace Version
