/*
 * Writes small archives holding hand-built MD5 lists, loads them and checks which keys and digests
 * the store then holds. The List helpers produce either a consistent list or one whose header
 * counts and records disagree, which is how the error cases are made. Most tests load into the
 * fixture's own store, so they leave the process-wide one alone. The last test goes through
 * OpenRepackTarget and must look at the process-wide store instead, clearing it before and after.
 */
#include "Duvaz/AgentInstaller/Source/Jobs/InterleavedMD5List.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Targets/ArchiveTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Script/LocalizationTable.h"
#include "Duvaz/AgentInstaller/Source/Jobs/RepackTargetOperation.h"
#include "System/File/FileTestSupport.h"
#include "System/Kevra/ByteOrder.h"
#include "System/Kevra/SFile.h"

namespace {

using InstallerTesting::ArchiveFiles;

std::string LE32(uint32_t value) {
    std::string bytes(4, '\0');
    Zentrova::Kevra::StoreLE32(reinterpret_cast<uint8_t*>(bytes.data()), value);
    return bytes;
}

// The n-th digest of a key: 16 bytes that tell key and position apart.
std::string Digest(uint32_t key, uint32_t n) {
    // Digest(7, 1) is 07 00 00 00 followed by twelve bytes of 01.
    std::string digest(16, static_cast<char>(n));
    Zentrova::Kevra::StoreLE32(reinterpret_cast<uint8_t*>(digest.data()), key);
    return digest;
}

// One record to be written. With count above digests, the record promises more than the list
// delivers.
struct Record {
    uint32_t key;
    uint32_t count;      // n as written
    uint32_t digests;    // digests actually written (n unless a case lies)
};

// The middle word is reserved in the format; a conspicuous value would show up if the reader ever
// took it for a key or a count.
std::string Record12(uint32_t key, uint32_t count) { return LE32(key) + LE32(0xDEADBEEF) + LE32(count); }

// A list with the given counts in its header and the records behind it.
std::string List(uint32_t recordCount, uint32_t digestCount, const std::vector<Record>& records) {
    // The first word is reserved as well and gets a value that must have no effect.
    std::string bytes = LE32(0x12345678) + LE32(recordCount) + LE32(digestCount);
    for (const Record& record : records) {
        bytes += Record12(record.key, record.count);
        // Runs over the digests to write, not over the count the record states, so the two can
        // differ.
        for (uint32_t n = 0; n < record.digests; ++n) {
            bytes += Digest(record.key, n);
        }
    }
    return bytes;
}

// A well-formed list of the records.
std::string List(const std::vector<Record>& records) {
    // D is the sum of the stated counts: records with 2, 1 and 3 digests give R = 3 and D = 6.
    uint32_t digests = 0;
    for (const Record& record : records) {
        digests += record.count;
    }
    return List(static_cast<uint32_t>(records.size()), digests, records);
}

std::string Held(const InterleavedMD5Entry& entry) {
    // A key that is not held and a key held with no digests both give an empty string; tests that
    // care about the difference also check Size.
    return entry.digests == nullptr ? "" : std::string(reinterpret_cast<const char*>(entry.digests), 16 * entry.count);
}

class InterleavedMD5ListTest : public Zentrova::File::Testing::ScratchTest {
protected:
    void SetUp() override {
        ScratchTest::SetUp();
        // The error texts are looked up under this token, so the expected messages below start
        // with "Could not open".
        InstallerLocalization::Instance().SetBaseValue("CouldntOpenFile%s", "Could not open %s.");
        store_.Clear();
    }
    void TearDown() override {
        CloseArchive();
        store_.Clear();
        ScratchTest::TearDown();
    }
    // A new archive holding the files, opened; fileFlags as the archive library takes them.
    uint64_t OpenArchive(const ArchiveFiles& files, uint32_t fileFlags = 0x200) {
        // One archive is open at a time, so a test can call this in a loop without closing
        // anything.
        CloseArchive();
        // The counter gives every archive of a test its own file name: lists-1.kvr, lists-2.kvr
        // and so on.
        const std::string path = Path("lists-" + std::to_string(++archives_) + ".kvr");
        InstallerTesting::WriteArchive(path, files, fileFlags);
        EXPECT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &archive_));
        return archive_;
    }
    void CloseArchive() {
        if (archive_ != 0) {
            SFileCloseArchive(archive_);
            archive_ = 0;
        }
    }
    // Goes through the load that empties the store first; a test that wants to add to the store
    // calls ReadInterleavedMD5List itself.
    InstallerStatus Load(const char* name) {
        InstallerStatus result;
        LoadInterleavedMD5List(result, store_, archive_, name);
        return result;
    }

    InterleavedMD5Store store_;
    uint64_t archive_ = 0;
    int archives_ = 0;
};

TEST_F(InterleavedMD5ListTest, EachKeyGetsItsDigestsInTheFilesOrder) {
    // The same list is stored with two sets of file flags, since the result must not depend on how
    // the archive keeps the file.
    for (uint32_t flags : {0u, 0x200u}) {
        SCOPED_TRACE(flags);
        OpenArchive({{"base-md5.lst", List({{7, 2, 2}, {3, 1, 1}, {0xFFFFFFFF, 3, 3}})}}, flags);
        const InstallerStatus result = Load("base-md5.lst");
        EXPECT_EQ(result.code, kInstallerSuccess) << result.message;
        EXPECT_EQ(store_.Size(), 3u);
        EXPECT_EQ(store_.Find(7).count, 2u);
        EXPECT_EQ(Held(store_.Find(7)), Digest(7, 0) + Digest(7, 1));
        EXPECT_EQ(Held(store_.Find(3)), Digest(3, 0));
        // The largest 32-bit key is an ordinary key, not a marker.
        EXPECT_EQ(Held(store_.Find(0xFFFFFFFF)), Digest(0xFFFFFFFF, 0) + Digest(0xFFFFFFFF, 1) + Digest(0xFFFFFFFF, 2));
        EXPECT_EQ(GetInterleavedMD5ByteCount(store_, 7), 32u);
        EXPECT_EQ(GetInterleavedMD5ByteCount(store_, 0xFFFFFFFF), 48u);
        // Keys are exact 32-bit values.
        EXPECT_EQ(store_.Find(8).count, 0u);
        EXPECT_EQ(store_.Find(8).digests, nullptr);
        EXPECT_EQ(GetInterleavedMD5ByteCount(store_, 8), 0u);
    }
}

TEST_F(InterleavedMD5ListTest, TheSpeechListsFallBackToTheirSecondNameInAnyCase) {
    struct Case {
        const char* asked;
        const char* held;     // the one list the archive holds
        bool read;
    };
    // Each archive lacks the asked name, so a key can come only from the fallback. The row with
    // "xspeech" shows that the whole name has to match, not just its end.
    const Case cases[] = {
        {"SPEECH-ZHTW-MD5.LST", "speech2-zhTW-md5.lst", true},
        {"speech-zhTW-md5.lst", "speech2-zhTW-md5.lst", true},
        {"Expansion1-Speech-zhTW-md5.lst", "expansion1-speech2-zhTW-md5.lst", true},
        {"expansion2-speech-zhtw-md5.lst", "expansion2-speech2-zhTW-md5.lst", true},
        {"expansion3-speech-zhTW-md5.lst", "expansion3-speech2-zhTW-md5.lst", true},
        // No alternative for other names, nor back from the second name to the first.
        {"speech-enUS-md5.lst", "speech2-enUS-md5.lst", false},
        {"speech2-zhTW-md5.lst", "speech-zhTW-md5.lst", false},
        {"expansion4-speech-zhTW-md5.lst", "expansion4-speech2-zhTW-md5.lst", false},
        {"xspeech-zhTW-md5.lst", "speech2-zhTW-md5.lst", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asked);
        OpenArchive({{c.held, List({{42, 1, 1}})}, {"other.txt", "x"}});
        const InstallerStatus result = Load(c.asked);
        // Success is expected in the rows without a fallback too, as a list that is not there is
        // no error; only the empty store tells the cases apart.
        EXPECT_EQ(result.code, kInstallerSuccess) << result.message;
        EXPECT_EQ(store_.Size(), c.read ? 1u : 0u);
        EXPECT_EQ(GetInterleavedMD5ByteCount(store_, 42), c.read ? 16u : 0u);
    }
}

TEST_F(InterleavedMD5ListTest, TheAskedNameWinsOverItsAlternative) {
    // Different keys in the two lists show which one was read: key 1 must be there, and a size of
    // 1 rules out that both were.
    OpenArchive({{"speech-zhTW-md5.lst", List({{1, 1, 1}})}, {"speech2-zhTW-md5.lst", List({{2, 1, 1}})}});
    EXPECT_EQ(Load("speech-zhTW-md5.lst").code, kInstallerSuccess);
    EXPECT_EQ(store_.Size(), 1u);
    EXPECT_EQ(store_.Find(1).count, 1u);
}

TEST_F(InterleavedMD5ListTest, ListsThatReadAsTheyAreWritten) {
    struct Case {
        const char* name;
        std::string list;
        std::vector<std::pair<uint32_t, std::string>> held;  // key, its digests
    };
    // The counts steer the walk. With R = 3 and D = 2 it ends after two records, so key 3 is not
    // held. With key 5 given twice, D is 4 and the count runs 1, 2, 4: the second record of key 5
    // is counted but dropped. With R = 1 and D = 1 the body is 12 + 16 = 28 bytes, and the record
    // behind it is never read.
    const Case cases[] = {
        {"D = 0 takes no record, whatever R says", List(3, 0, {{5, 1, 1}, {6, 1, 1}, {7, 0, 0}}), {}},
        {"a record with n = 0 holds its key with no digests", List({{5, 0, 0}, {6, 1, 1}}),
         {{5, ""}, {6, Digest(6, 0)}}},
        {"the first record of a key counts", List({{5, 1, 1}, {9, 1, 1}, {5, 2, 2}}),
         {{5, Digest(5, 0)}, {9, Digest(9, 0)}}},
        {"the walk stops once D digests are taken", List(3, 2, {{1, 1, 1}, {2, 1, 1}, {3, 0, 0}}),
         {{1, Digest(1, 0)}, {2, Digest(2, 0)}}},
        {"an empty body", List(0, 0, {}), {}},
        {"bytes behind the body are not read", List(1, 1, {{1, 1, 1}, {2, 1, 1}}), {{1, Digest(1, 0)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpenArchive({{"x-md5.lst", c.list}});
        const InstallerStatus result = Load("x-md5.lst");
        EXPECT_EQ(result.code, kInstallerSuccess) << result.message;
        // Catches keys that should not be held, which the loop over the expected ones would miss.
        EXPECT_EQ(store_.Size(), c.held.size());
        for (const auto& [key, digests] : c.held) {
            EXPECT_EQ(Held(store_.Find(key)), digests) << key;
            EXPECT_EQ(GetInterleavedMD5ByteCount(store_, key), digests.size()) << key;
        }
    }
}

TEST_F(InterleavedMD5ListTest, ListsThatDoNotAddUpAreErrorsAndLeaveTheStoreEmpty) {
    const std::string header = "(ReadInterleavedMD5List-Header)";
    const std::string body = "(ReadInterleavedMD5List-MD5 Count)";
    struct Case {
        const char* name;
        std::string list;
        std::string place;
    };
    // The bodies fail at different points. R = 2 with D = 3 needs 72 bytes where the file has 56,
    // so it is refused by size. Two others pass that check and fail in the walk: n = 5 needs 80
    // bytes where 16 are left, and R = 1 with D = 2 gives a body of 44 bytes, of which the first
    // record takes 28 and leaves 4 behind the second header.
    const Case cases[] = {
        {"an empty file", "", header},
        {"a short header", List(1, 1, {}).substr(0, 11), header},
        {"fewer digests than D", List(2, 3, {{1, 1, 1}, {2, 2, 1}}), body},
        {"n past the end of the body", List(1, 1, {{1, 5, 1}}), body},
        {"2^31 records", List(0x80000000u, 0, {{1, 0, 0}}), body},
        {"D of 2^32 - 1", List(1, 0xFFFFFFFFu, {{1, 0xFFFFFFFFu, 1}}), body},
        {"R too small for the records D asks for", List(1, 2, {{1, 1, 1}, {2, 1, 1}}), body},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A list loaded before is gone too.
        OpenArchive({{"good-md5.lst", List({{77, 1, 1}})}, {"bad-md5.lst", c.list}});
        // Loading a good list first makes the empty store at the end meaningful, as it shows that
        // the failed load removed key 77.
        ASSERT_EQ(Load("good-md5.lst").code, kInstallerSuccess);
        ASSERT_EQ(store_.Size(), 1u);
        const InstallerStatus result = Load("bad-md5.lst");
        EXPECT_EQ(result.code, kInstallerError);
        EXPECT_EQ(result.errorId, kInstallerNoErrorId);
        // The message names the list as it was asked for and ends with the stage that failed.
        EXPECT_EQ(result.message, "Could not open bad-md5.lst. " + c.place);
        EXPECT_TRUE(store_.Empty());
        EXPECT_EQ(GetInterleavedMD5ByteCount(store_, 77), 0u);
    }
}

TEST_F(InterleavedMD5ListTest, AnotherLoadReplacesTheListAlsoWhenItIsMissing) {
    OpenArchive({{"a-md5.lst", List({{1, 1, 1}, {2, 1, 1}})}, {"b-md5.lst", List({{3, 2, 2}})}});
    ASSERT_EQ(Load("a-md5.lst").code, kInstallerSuccess);
    ASSERT_EQ(Load("b-md5.lst").code, kInstallerSuccess);
    EXPECT_EQ(store_.Size(), 1u);
    EXPECT_EQ(store_.Find(1).count, 0u);
    EXPECT_EQ(Held(store_.Find(3)), Digest(3, 0) + Digest(3, 1));

    // The store is emptied before the archive is searched, so a missing list still drops the keys
    // of the one before.
    const InstallerStatus missing = Load("c-md5.lst");
    EXPECT_EQ(missing.code, kInstallerSuccess);
    EXPECT_EQ(missing.message, "");
    EXPECT_TRUE(store_.Empty());
    EXPECT_EQ(GetInterleavedMD5ByteCount(store_, 3), 0u);
}

TEST_F(InterleavedMD5ListTest, ReadingWithoutALoadAddsKeysThatAreNotHeld) {
    OpenArchive({{"a-md5.lst", List({{1, 1, 1}})}, {"b-md5.lst", List({{1, 2, 2}, {2, 1, 1}})}});
    ASSERT_EQ(Load("a-md5.lst").code, kInstallerSuccess);
    InstallerStatus result;
    // Called directly, the read does not empty the store, so the bodies of both lists stay alive
    // and key 1 keeps pointing into the first.
    ReadInterleavedMD5List(result, store_, archive_, "b-md5.lst");
    EXPECT_EQ(result.code, kInstallerSuccess);
    EXPECT_EQ(Held(store_.Find(1)), Digest(1, 0)) << "the first list's record still counts";
    EXPECT_EQ(Held(store_.Find(2)), Digest(2, 0));
}

TEST_F(InterleavedMD5ListTest, TheProcessHasOneStore) {
    EXPECT_EQ(&InterleavedMD5Store::Instance(), &InterleavedMD5Store::Instance());
}

}  // namespace

namespace {

// Three streamed archives in a row through the planner's load: each sees its own list, or none.
TEST_F(InterleavedMD5ListTest, EachStreamedArchiveSeesOnlyItsOwnList) {
    const char* attributes[] = {"type", "streamkvr", nullptr};
    std::unique_ptr<FileOperation> made;
    ASSERT_EQ(OpenRepackTarget::Create(attributes, &made).code, kInstallerSuccess);
    // The cast relies on Create having made an OpenRepackTarget for these attributes;
    // LoadInterleavedMD5s is called on that type.
    OpenRepackTarget& target = static_cast<OpenRepackTarget&>(*made);
    // LoadInterleavedMD5s is given no store, so its result is looked for in the process-wide one.
    InterleavedMD5Store& store = InterleavedMD5Store::Instance();
    store.Clear();
    // All lists use key 0x2C, so a leftover would show as a wrong size: 48 bytes for three
    // digests, then 16 for one, then 0.
    const struct {
        const char* path;
        ArchiveFiles files;
        uint32_t bytes;
    } archives[] = {
        {"game\\Data\\first.kvr", {{"first-md5.lst", List({{0x2C, 3, 3}})}}, 48},
        {"game\\Data\\second.kvr", {{"second-md5.lst", List({{0x2C, 1, 1}})}}, 16},
        {"game\\Data\\third.kvr", {{"other.bin", "no list here"}}, 0},
    };
    for (const auto& archive : archives) {
        SCOPED_TRACE(archive.path);
        const uint64_t handle = OpenArchive(archive.files);
        // The handle leads to the scratch archive, while the path serves for its name: first.kvr
        // goes with first-md5.lst.
        EXPECT_EQ(target.LoadInterleavedMD5s(handle, archive.path).code, kInstallerSuccess);
        EXPECT_EQ(GetInterleavedMD5ByteCount(store, 0x2C), archive.bytes);
    }
    // The third archive has no list, and loading it must still have removed the second one's.
    EXPECT_TRUE(store.Empty());
    store.Clear();
}

}  // namespace
