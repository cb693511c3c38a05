/*
 * Tests the parsing of component XML, the readers that fetch it from bundles, archives and
 * executables, and the Mach-O section search. Expectations compare the strings Describe makes of
 * the records, in the form product/name=version. Files are written to a Scratch folder, archive
 * members are served by FakeArchives, and executables are built in memory by the Testing helpers,
 * so a case can damage single bytes. The last test instead reads seed files from the fuzz corpus.
 */
#include "Duvaz/Version/ComponentXml.h"

#include <gtest/gtest.h>

#include "Duvaz/Version/MachO.h"
#include "Duvaz/Version/VersionTestSupport.h"

namespace Version {
namespace {

using Testing::Component;
using Testing::ComponentXml;
using Testing::Describe;

// Parses under the location "here" and returns the described records even when parsing fails, so a
// caller can check what was kept before the fault. Pass ok to learn the parser's result; without
// it a failure shows only through the list.
std::vector<std::string> Parsed(const std::string& document, bool* ok = nullptr) {
    ComponentRecords records;
    const bool parsed = ParseComponentXml(&records, "here", document);
    if (ok != nullptr) {
        *ok = parsed;
    }
    // Each record must carry the location given to the parser, as the described strings are not
    // compared with it.
    for (const ComponentRecord& record : records) {
        EXPECT_EQ(record.location, "here");
    }
    return Describe(records);
}

TEST(ComponentXmlTest, RecordsInDocumentOrder) {
    using List = std::vector<std::string>;
    bool ok = false;
    EXPECT_EQ(Parsed(ComponentXml({{"RoA", "Game", "4.3.2.123"}, {"RoA", "enUS", "77"}}), &ok),
              List({"RoA/Game=4.3.2.123", "RoA/enUS=77"}));
    EXPECT_TRUE(ok);
    // GV2 is read as GL2; RoAT stays; a long product keeps its first four characters.
    EXPECT_EQ(Parsed(ComponentXml({{"GV2", "1Plr", "5"}, {"RoAT", "Game", "6"}, {"Vantora", "Mac", "7"}})),
              List({"GL2/1Plr=5", "RoAT/Game=6", "Vant/Mac=7"}));
    // The root's name, attributes and other elements do not matter; missing fields stay empty.
    EXPECT_EQ(Parsed("<x a='1'><junk><product>no</product></junk>"
                     "<component id='3'><extra/><name>Game</name></component>"
                     "<component><version>1.0</version><note>ignored text</note></component></x>"),
              List({"/Game=", "/=1.0"}));
    // Each piece of text replaces the value held so far.
    EXPECT_EQ(Parsed("<c><component><product>M3</product><name>Game</name>"
                     "<version>1.2&amp;3</version></component></c>"),
              List({"M3/Game=3"}));
    // A document that fails keeps the records closed before the fault.
    EXPECT_EQ(Parsed("<c><component><product>M3</product><name>Game</name><version>1</version></component>"
                     "<component><product>M3</product>",
                     &ok),
              List({"M3/Game=1"}));
    // The second component had its product read but was never closed, so it adds no record, and
    // the document as a whole fails.
    EXPECT_FALSE(ok);
    EXPECT_EQ(Parsed("", &ok), List());
    EXPECT_FALSE(ok);
}

// One document read from each place the build puts it gives the same records; only their location
// differs.
TEST(ComponentSourcesTest, EveryPlaceGivesTheSameRecords) {
    // Both helpers stay alive until the end of the test, since the readers run only in the loop
    // further down.
    Testing::Scratch scratch;
    Testing::FakeArchives archives;
    const std::string xml = ComponentXml({{"GV2", "Mac", "1.4.0.2"}, {"GL2", "enUS", "31"}, {"Vtor", "base", "9"}});
    // The same list serves for all places. GV2 in the document comes out as GL2, so a reader that
    // skipped the parser's renaming would fail here.
    const std::vector<std::string> expected = {"GL2/Mac=1.4.0.2", "GL2/enUS=31", "Vtor/base=9"};

    std::vector<std::pair<std::string, std::string>> places;  // located path, reader
    const std::string bundle = scratch.Path("Game.app");
    scratch.Write("Game.app/Contents/Resources/ZentrovaComponent.xml", xml);
    places.emplace_back(bundle, "bundle");

    const std::string archive = scratch.Write("Data/patch.KVR", "archive bytes");
    // The zero byte ends the text: what follows it in the member must not reach the parser or
    // change the records.
    archives.Add(archive, "ZentrovaComponent.xml", xml + std::string(1, '\0') + "after the text");
    // The same document under a folder inside the archive, asked for by putting that folder after
    // the '#'.
    archives.Add(archive, "Campaigns/Core.GV2Campaign/ZentrovaComponent.xml", xml);
    places.emplace_back(archive, "archive");
    // An empty folder after '#' means the archive's root, as with no '#' at all, but the location
    // must still keep the '#'.
    places.emplace_back(archive + "#", "archive");
    places.emplace_back(archive + "#Campaigns/Core.GV2Campaign", "archive");

    // The two flags of ComponentExecutable choose 64-bit and big-endian. In the fat files CPU type
    // 7 is x86 and 18 PowerPC, and 0x01000000 marks the 64-bit form. The "fat" case has two slices
    // of type 7 of which only the later holds the component, so a search that took the first would
    // find nothing.
    const struct {
        const char* name;
        std::string bytes;
    } executables[] = {
        {"thin32", Testing::ComponentExecutable(false, false, xml)},
        {"thin64", Testing::ComponentExecutable(true, false, xml)},
        {"thin32-big", Testing::ComponentExecutable(false, true, xml)},
        {"thin64-big", Testing::ComponentExecutable(true, true, xml)},
        // The last 32-bit x86 slice is read; the others hold no component section.
        {"fat", Testing::FatMachO({{0x01000007, Testing::ThinMachO(true, false, {})},
                                   {7, Testing::ThinMachO(false, false, {})},
                                   {7, Testing::ComponentExecutable(false, false, xml)},
                                   {18, Testing::ThinMachO(false, true, {})}})},
        // Without an x86 slice, the first.
        {"fat-ppc", Testing::FatMachO({{18, Testing::ComponentExecutable(false, true, xml)},
                                       {0x01000012, Testing::ThinMachO(true, true, {})}})},
    };
    for (const auto& executable : executables) {
        places.emplace_back(scratch.Write(executable.name, executable.bytes), "macho");
    }

    for (const auto& [path, reader] : places) {
        // A fresh list for each place, so that records from one reader cannot satisfy the check on
        // the next.
        ComponentRecords records;
        bool read = false;
        if (reader == "bundle") {
            read = ReadBundleComponentXml(path.c_str(), &records);
        } else if (reader == "archive") {
            // Any reader name other than "bundle" and "archive" ends in the Mach-O branch, so a
            // new kind of place needs its own branch here.
            read = ReadArchiveComponentXml(path.c_str(), &records);
        } else {
            read = ReadMachOComponentXml(path.c_str(), &records);
        }
        EXPECT_TRUE(read) << path;
        EXPECT_EQ(Describe(records), expected) << path;
        for (const ComponentRecord& record : records) {
            // The location is the path as the caller gave it, with '#' and folder, not the file
            // that was opened inside.
            EXPECT_EQ(record.location, path);
        }
    }
    // Requests are numbered in the order of places: plain path, path with a bare '#', path with a
    // folder. An archive place added before these shifts the indices.
    EXPECT_EQ(archives.requests[0], std::make_pair(archive, std::string("ZentrovaComponent.xml")));
    EXPECT_EQ(archives.requests[1], std::make_pair(archive, std::string("ZentrovaComponent.xml")));
    EXPECT_EQ(archives.requests[2],
              std::make_pair(archive, std::string("Campaigns/Core.GV2Campaign/ZentrovaComponent.xml")));
}

TEST(ComponentSourcesTest, ReadersThatFindNothing) {
    Testing::Scratch scratch;
    Testing::FakeArchives archives;
    // One list is shared by all the failing reads and never cleared between them, so each check
    // for emptiness also covers the reads before it.
    ComponentRecords records;
    // Three ways for a bundle to have no document: the resources folder without the file, the file
    // with no bytes, and a folder bearing the file's name.
    scratch.Folder("Bare.app/Contents/Resources");
    EXPECT_FALSE(ReadBundleComponentXml(scratch.Path("Bare.app").c_str(), &records));
    scratch.Write("Empty.app/Contents/Resources/ZentrovaComponent.xml", "");
    EXPECT_FALSE(ReadBundleComponentXml(scratch.Path("Empty.app").c_str(), &records));
    scratch.Folder("Folder.app/Contents/Resources/ZentrovaComponent.xml");
    EXPECT_FALSE(ReadBundleComponentXml(scratch.Path("Folder.app").c_str(), &records));
    EXPECT_TRUE(records.empty());

    EXPECT_FALSE(ReadArchiveComponentXml("", &records));
    EXPECT_FALSE(ReadArchiveComponentXml(scratch.Path("missing.KVR").c_str(), &records));
    const std::string archive = scratch.Write("empty-member.KVR", "x");
    // The length 5 is needed: without it the string would be built up to the first zero byte and
    // be empty. The member thus has bytes, but its text ends at once.
    archives.Add(archive, "ZentrovaComponent.xml", std::string("\0rest", 5));
    EXPECT_FALSE(ReadArchiveComponentXml(archive.c_str(), &records)) << "an empty text is no document";
    EXPECT_TRUE(records.empty());

    // Both names must match: a component section in __DATA is not taken.
    const std::string xml = ComponentXml({{"M3", "Game", "1"}});
    const std::string data = scratch.Write(
        "data-section", Testing::ThinMachO(false, false, {{"__DATA", {{"ZENTROVACOMPONENT", "__DATA", xml}}}}));
    // Here the enclosing segment is __TEXT, but the section's own segment field says __DATA; that
    // mismatch alone must rule it out.
    const std::string mixed = scratch.Write(
        "mixed-names", Testing::ThinMachO(false, false, {{"__TEXT", {{"ZENTROVACOMPONENT", "__DATA", xml}}}}));
    // An empty file that exists, while "absent" in the loop is never created.
    const std::string missing = scratch.Write("missing", "");
    for (const std::string& path : {data, mixed, missing, scratch.Path("absent")}) {
        EXPECT_FALSE(ReadMachOComponentXml(path.c_str(), &records)) << path;
        EXPECT_TRUE(records.empty());
    }
}

TEST(ComponentSourcesTest, SplitArchivePaths) {
    // The split is at the first '#', so later ones belong to the folder: "a/b.KVR#Mods/x#y" gives
    // the folder "Mods/x#y". An archive whose own path contains '#' therefore cannot be named this
    // way.
    const struct {
        const char* path;
        const char* archive;
        const char* folder;
    } cases[] = {
        {"a/b.KVR", "a/b.KVR", ""},
        {"a/b.KVR#", "a/b.KVR", ""},
        {"a/b.KVR#Mods/x#y", "a/b.KVR", "Mods/x#y"},
        {"#inside", "", "inside"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        std::string archive;
        std::string folder;
        SplitArchivePath(c.path, &archive, &folder);
        EXPECT_EQ(archive, c.archive) << c.path;
        EXPECT_EQ(folder, c.folder) << c.path;
    }
}

TEST(ComponentSourcesTest, TheOnlineGameBuildFromItsBundleVersion) {
    Testing::Scratch scratch;
    const struct {
        const char* version;
        const char* record;
    } cases[] = {{"0.1.2.123", "RoAT/Game=123"}, {"4.3.2.123", "RoA/Game=123"}, {"12", "RoA/Game=0"}};
    int n = 0;
    for (const auto& c : cases) {
        // The counter gives each case its own bundle, so none reads the property list of an
        // earlier one. Both keys hold the same version, so the test does not tell which of them is
        // read.
        const std::string bundle = Testing::MakeBundle(
            scratch, "Ashvale" + std::to_string(n++) + ".app",
            Testing::XmlPlist(Testing::PlistKey("ZentrovaFileVersion", c.version) +
                              Testing::PlistKey("CFBundleVersion", c.version)));
        ComponentRecords records;
        // A failed read must stop the test here, because records[0] is used below.
        ASSERT_TRUE(ReadGameBuild(bundle.c_str(), &records)) << c.version;
        EXPECT_EQ(Describe(records), std::vector<std::string>({c.record}));
        EXPECT_EQ(records[0].location, bundle);
    }
    ComponentRecords records;
    EXPECT_FALSE(ReadGameBuild(scratch.Path("none.app").c_str(), &records));
    EXPECT_TRUE(records.empty());
}

// What the section search tells on the standard error stream, and where it stops.
TEST(MachOTest, FailuresAreToldAndEndTheSearch) {
    const std::string xml = ComponentXml({{"M3", "Game", "1"}});
    // Captures the standard error stream around one search only. The capture has to be ended
    // before the next call begins another, so the text is fetched on success as well as failure.
    const auto search = [](const std::string& bytes, std::string* told) {
        MemoryByteSource source(bytes.data(), bytes.size());
        ::testing::internal::CaptureStderr();
        uint64_t offset = 0;
        uint32_t size = 0;
        const bool found = ReadFatMachO(source, "__TEXT", "ZENTROVACOMPONENT", &offset, &size);
        *told = ::testing::internal::GetCapturedStderr();
        return found;
    };
    std::string told;
    const std::string good = Testing::ComponentExecutable(false, false, xml);
    // The whole image is found without a message, which shows that the shortened copies below fail
    // because of the cut.
    EXPECT_TRUE(search(good, &told));
    EXPECT_EQ(told, "");

    // The cuts follow the layout of the 32-bit image: header to byte 28, other command to 52,
    // segment command to 108 with its first 8 bytes ending at 60, first section to 176. Cut at 40,
    // the next command at 52 is out of reach; at 70 the segment header is incomplete; at 150 the
    // section header is. The fat case with a count of 2 needs 40 bytes of architecture entries and
    // has 20.
    const struct {
        std::string bytes;
        const char* message;
    } cases[] = {
        {"ab", "Unable to read Mach magic value\n"},
        {std::string("\xCA\xFE\xBA\xBE\0\0", 6), "Unable to read universal binary header\n"},
        {std::string("\xCA\xFE\xBA\xBE\0\0\0\0", 8), "Universal binary has no architectures\n"},
        {std::string("\xCA\xFE\xBA\xBE\0\0\0\2", 8) + std::string(20, '\0'), "Unable to read fat architecture headers\n"},
        {good.substr(0, 20), "Unable to read Mach header\n"},
        {good.substr(0, 40), "Unable to read command header\n"},
        {good.substr(0, 70), "Unable to read segment header\n"},
        {good.substr(0, 150), "Unable to read section header\n"},
        {Testing::ThinMachO(true, false, {{"__TEXT", {{"__text", "__TEXT", "code"}}}}),
         "Couldn't find requested segment/section __TEXT/ZENTROVACOMPONENT\n"},
        {"ELF\x7f and more", ""},  // not a Mach-O file: no message
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(search(c.bytes, &told)) << c.message;
        // The whole output is compared, so a second message after the first would also fail.
        EXPECT_EQ(told, c.message);
    }

    // A command that claims no size would have the walk read it again for ever: it ends the search.
    std::string endless = Testing::ThinMachO(false, false, {});
    // The command count is the fifth 4-byte field of the header, hence bytes 16 to 19.
    endless[16] = '\xFF';
    endless[17] = '\xFF';
    endless[18] = '\xFF';
    endless[19] = '\xFF';  // 4294967295 commands
    // A command starts with its type, then its size, each 4 bytes. The image is little-endian, so
    // this is the size's low byte.
    endless[28 + 4] = 0;   // the first command's size
    EXPECT_FALSE(search(endless, &told));
    EXPECT_EQ(told, "Unable to read command header\n");
}

TEST(MachOTest, SectionsOfBothWidthsAndTheirPlaces) {
    const std::string xml = ComponentXml({{"M3", "Game", "1"}});
    // The section name field holds the name's first 16 characters, and a command with the loader's
    // flag bit still counts as a segment.
    std::string bytes = Testing::ThinMachO(
        true, true,
        {{"__LINKEDIT", {{"ZENTROVACOMPONENT", "__TEXT", "wrong segment"}}},
         {"__TEXT", {{"ZENTROVACOMPONEN", "__TEXT", xml + std::string(3, '\0')}}, 0x80000019}});
    MemoryByteSource source(bytes.data(), bytes.size());
    std::string text = "kept:";
    // The first segment holds a section with the right names but the wrong segment around it; its
    // text would appear here if the enclosing name were not compared. The requested name has 17
    // characters, one more than the field can hold, so only the first 16 can be matched.
    ASSERT_TRUE(ReadMachOSection(&text, source, "__TEXT", "ZENTROVACOMPONENT"));
    EXPECT_EQ(text, "kept:" + xml) << "trailing zero bytes are dropped, the text appended";

    // A section that claims more bytes than the file holds is a short read.
    const std::string thin = Testing::ComponentExecutable(false, false, xml);
    std::string huge = thin;
    // The sum is 212: the second section starts at 176 and its size lies 36 bytes in, after two
    // 16-byte names and a 4-byte address.
    const size_t sizeField = 28 + 24 + 8 + 48 + 68 + 36;  // header, other command, segment, first section
    huge[sizeField] = '\xFF';
    huge[sizeField + 1] = '\xFF';
    huge[sizeField + 2] = '\xFF';
    // With the low byte first, the four bytes make 0x7FFFFFFF, or 2147483647, far more than the
    // image holds.
    huge[sizeField + 3] = '\x7F';
    MemoryByteSource hugeSource(huge.data(), huge.size());
    text.clear();
    EXPECT_FALSE(ReadMachOSection(&text, hugeSource, "__TEXT", "ZENTROVACOMPONENT"));
    // The failed read must leave nothing of the section in text.
    EXPECT_EQ(text, "");
}

}  // namespace
}  // namespace Version

namespace Version {
namespace {

// The fuzz target's seeds, made by another writer of the layout, hold what they say.
TEST(MachOTest, TheSeedsOfTheSectionSearch) {
    const std::string folder = std::string(VERSION_TESTDATA) + "/../fuzz-corpus/macho/";
    // One fat seed is listed twice, to find two different sections in the same file.
    const struct {
        const char* seed;
        const char* section;
    } cases[] = {{"thin32-component", "ZENTROVACOMPONENT"},
                 {"thin64-big-plist", "__info_plist"},
                 {"fat-x86-last", "ZENTROVACOMPONENT"},
                 {"fat-x86-last", "__info_plist"}};
    for (const auto& c : cases) {
        // Reads from a file, where the tests above search bytes held in memory.
        FileByteSource source((folder + c.seed).c_str());
        ASSERT_TRUE(source.IsOpen()) << c.seed;
        std::string text;
        ASSERT_TRUE(ReadMachOSection(&text, source, "__TEXT", c.section)) << c.seed << " " << c.section;
        // Component documents and property lists are both XML here, so the same first character is
        // expected for each.
        EXPECT_EQ(text.front(), '<') << c.seed;
    }
}

}  // namespace
}  // namespace Version
