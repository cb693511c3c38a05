/*
 * Builds small archives and disk files in a test folder, opens them through the SFile calls and
 * checks content, handles, error codes and error text. A typical test writes an archive with Open
 * or BuildArchive, reads names back through Read or File, and then looks at SFileGetLastError or
 * LastErrorText, which describe the latest failure and so must be read before another call
 * replaces it. Name searches over handle 0 walk the open archives in handle order, so the order of
 * the Open calls matters. Locale, read mode, loose flags and the storage lookup are state that
 * outlives a single call.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "System/Error/Error.h"
#include "System/Kevra/ArchiveOpen.h"
#include "System/Kevra/ErrorHandlers.h"
#include "System/Kevra/FileLookup.h"
#include "System/Kevra/KevraTestSupport.h"
#include "System/Kevra/SFile.h"
#include "System/Kevra/StreamingServices.h"
#include "System/Memory/Memory.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' runtime calls these on every allocation (GCC ships no header for it).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*onMalloc)(const volatile void*, size_t),
                                                         void (*onFree)(const volatile void*));
// Set only in builds with the address or thread sanitizer. LargestAllocation tests it, and without
// it the checks on memory use are skipped while the checks on results still run.
#define KEVRA_TEST_ALLOCATION_HOOKS 1
#endif

namespace {

using namespace Zentrova::Kevra;
using namespace Zentrova::Kevra::Testing;

// Adds nothing to the fixture but the suite name. The fixture supplies Path, Outside, Open, Read
// and File, and the files_ and archives_ lists that take handles opened by direct calls.
class FileOpenTest : public ArchiveFixture {};

// Runs the same three files through five archive layouts, so a read that forgets the offset of the
// archive within its host file fails in the layouts with bytes in front.
TEST_F(FileOpenTest, ArchivesOpenFromAPathAndTheirStoredFilesReadBack) {
    std::string big(70000, '\0');
    for (size_t i = 0; i < big.size(); ++i) {
        // The second term makes the sectors differ. i * 7 alone repeats every 256 bytes, so all
        // 4096-byte sectors would be equal and a mixed-up sector would go unnoticed. With it,
        // sector 0 starts with 0 and sector 1 with 4096 / 251 = 16.
        big[i] = static_cast<char>(i * 7 + i / 251);
    }
    // One file spanning several sectors, one short and one empty. 70000 bytes are 17 full sectors
    // of 4096 and a last one of 368.
    const std::vector<TestFile> files = {{"readme.txt", "hello, archive"}, {"Data\\Big.bin", big}, {"empty", ""}};
    // The layout values are the version, the bytes in front of the archive and the user data size.
    // The last case combines both kinds of offset.
    const struct {
        const char* name;
        Layout layout;
    } cases[] = {
        {"v1.kvr", {}},
        {"v3.kvr", {3}},
        {"userdata.kvr", {1, 0, 100}},
        {"infront.kvr", {3, 1536}},
        {"both.kvr", {1, 512, 700}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t handle = Open(c.name, files, c.layout);
        ASSERT_NE(handle, 0u);
        uint64_t start = 0;
        ASSERT_TRUE(SFileGetArchiveStart(handle, &start));
        // The start counts the leading bytes plus the user data block rounded up to 512. For
        // infront.kvr that is 1536 + 0 = 1536.
        EXPECT_EQ(start, c.layout.bytesBefore + (c.layout.userDataSize != 0
                                                     ? RoundUp(kUserDataHeaderSize + c.layout.userDataSize, 512)
                                                     : 0));
        EXPECT_EQ(SFileGetArchiveVersion(handle), c.layout.version);
        EXPECT_EQ(SFileGetHeaderSize(handle), c.layout.version == 3 ? 208u : 44u);
        EXPECT_EQ(SFileGetArchiveSectorSize(handle), 4096u);
        // The empty file has a block entry too, so the count is 3 in every layout.
        EXPECT_EQ(SFileGetBlockCount(handle), 3u);
        for (const TestFile& file : files) {
            EXPECT_EQ(Read(handle, file.name.c_str()), file.data) << file.name;
        }
        EXPECT_EQ(Read(handle, "DATA/big.BIN"), big);  // names are case-free, '/' is '\\'

        // Small reads in a row walk the file.
        SFileHandle* file = File(handle, "Data\\Big.bin");
        ASSERT_NE(file, nullptr);
        std::string pieces;
        // Three bytes short of a sector, so reads soon straddle sector borders: the second covers
        // 4093 to 8185 and crosses 4096. The eighteenth returns the last 419 bytes.
        char buffer[4093];
        uint32_t count = 0;
        // A read at the end succeeds with count 0, so the return value alone would never end this
        // loop.
        while (SFileReadFile(file, buffer, sizeof(buffer), &count) && count > 0) {
            pieces.append(buffer, count);
        }
        EXPECT_EQ(pieces, big);
        // The final empty read leaves 38, the end-of-file code, although it returned true.
        EXPECT_EQ(SFileGetLastError(), 38u);

        SFileHandle* user = nullptr;
        if (c.layout.userDataSize != 0) {
            ASSERT_TRUE(SFileOpenArchiveUserData(handle, &user)) << LastErrorText();
            files_.push_back(user);
            EXPECT_STREQ(SFileGetFileName(user), "(user data)");
            ASSERT_EQ(SFileGetFileSize(user), c.layout.userDataSize);
            std::string data(c.layout.userDataSize, '\0');
            ASSERT_TRUE(SFileReadFile(user, data.data(), c.layout.userDataSize, &count));
            EXPECT_EQ(data, std::string(c.layout.userDataSize, 'u'));
            SFileHandle* created = nullptr;
            // The archive already has user data of another size, so asking for one byte more is
            // refused as a bad parameter.
            EXPECT_FALSE(SFileCreateArchiveUserData(handle, c.layout.userDataSize + 1, &created));
            EXPECT_EQ(SFileGetLastError(), 87u);
            EXPECT_EQ(LastErrorText(), "SFileCreateArchiveUserData - SFILE_ERROR_INVALID_PARAMETER");
        } else {
            EXPECT_FALSE(SFileOpenArchiveUserData(handle, &user));
            EXPECT_EQ(SFileGetLastError(), 2u);
            EXPECT_EQ(LastErrorText(), "SFileOpenArchiveUserData - SFILE_ERROR_FILE_NOT_FOUND");
        }
    }
}

TEST_F(FileOpenTest, OpeningFailuresSayWhatFailed) {
    // Starts non-zero so that the check for 0 below proves the failed open cleared it.
    uint64_t handle = 1;
    const std::string missing = Path("missing.kvr");
    EXPECT_FALSE(SFileOpenArchive(missing.c_str(), 0, 0, &handle));
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(SFileGetLastError(), 2u);
    EXPECT_EQ(LastErrorText(), "SFileOpenArchive - SFILE_ERROR_FILE_NOT_FOUND - " + missing);

    // The file exists but holds no archive header, which must give 108 and not the 2 of an absent
    // file.
    WriteText(Path("not.kvr"), std::string(5000, 'n'));
    EXPECT_FALSE(SFileOpenArchive(Path("not.kvr").c_str(), 0, 0, &handle));
    EXPECT_EQ(SFileGetLastError(), 108u);
    EXPECT_EQ(LastErrorText(), "OpenArchive - SFILE_ERROR_NOT_ARCHIVE - " + Path("not.kvr"));

    // A relative path that is missing where it is given is looked for under the base folder.
    WriteBytes(Path("sub/rel.kvr"), BuildArchive({{"r.txt", "relative"}}));
    ASSERT_TRUE(SFileOpenArchive("sub/rel.kvr", 0, 0, &handle)) << LastErrorText();
    archives_.push_back(handle);
    EXPECT_EQ(Read(handle, "r.txt"), "relative");
    // ... but not outside it.
    WriteBytes(Outside("escape.kvr"), BuildArchive({{"r.txt", "outside"}}));
    // The first ".." returns to the base folder and the second climbs above it, so the path names
    // a real archive that must still not be found.
    const std::string escape = "sub/../../escape.kvr";
    EXPECT_FALSE(SFileOpenArchive(escape.c_str(), 0, 0, &handle));
    EXPECT_EQ(SFileGetLastError(), 2u);

    // Tables that fail to load with the open's load flag fail the open.
    Bytes broken = BuildArchive({{"a", "a"}});
    ArchiveHeader header{};
    // The header is decoded only to learn where the hash table lies. It stays untouched, so the
    // open gets past the header and fails on the tables with 2200 instead of 108.
    DecodeArchiveHeader(broken.data(), kHeaderSizeV1, &header);
    broken[header.HashTableOffset() + 12] ^= 0x5A;  // the hash table no longer deciphers to valid entries
    WriteBytes(Path("broken.kvr"), broken);
    EXPECT_FALSE(SFileOpenArchive(Path("broken.kvr").c_str(), 0, kOpenLoadTables, &handle));
    EXPECT_EQ(SFileGetLastError(), 2200u);
    EXPECT_EQ(LastErrorText(), "OpenArchive - INIT TABLE ERROR - " + Path("broken.kvr"));
}

// Handle order is the search order: the lowest handle that has the name wins. The flag
// kFileOtherArchives starts the search after the given archive instead of in it.
TEST_F(FileOpenTest, ANameInTwoArchivesComesFromTheLowerHandle) {
    const uint64_t first = Open("first.kvr", {{"shared.txt", "from first"}, {"one.txt", "1"}});
    const uint64_t second = Open("second.kvr", {{"shared.txt", "from second"}, {"two.txt", "2"}});
    // The expectations below rest on this order, so the test stops here if it does not hold.
    ASSERT_LT(first, second);
    EXPECT_EQ(Read(0, "shared.txt"), "from first");
    EXPECT_EQ(Read(0, "two.txt"), "2");
    EXPECT_EQ(Read(first, "shared.txt", kFileOtherArchives), "from second");
    // Read answers a failure as the error code in angle brackets, so "<2>" means not found and
    // cannot be mistaken for the content of these files.
    EXPECT_EQ(Read(second, "shared.txt", kFileOtherArchives), "<2>");  // nothing after the last
    EXPECT_EQ(Read(second, "shared.txt"), "from second");
    EXPECT_EQ(Read(first, "two.txt"), "<2>");  // a given archive alone

    uint64_t found = 0;
    // The lookup reports the archive that holds the name without opening the file, and must agree
    // with what an open by the same name picks.
    EXPECT_EQ(SFileLookupFile(0, "shared.txt", 0, &found), 1u);
    EXPECT_EQ(found, first);
    SFileHandle* file = File(0, "shared.txt");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(SFileGetFileArchiveHandle(file), first);
    EXPECT_EQ(SFileGetOwnerArchiveHandle(file), first);

    // A higher priority sorts above every priority-0 archive, however old.
    const uint64_t high = Open("high.kvr", {{"shared.txt", "from high"}}, {}, 1000);
    const uint64_t late = Open("late.kvr", {{"shared.txt", "from late"}});
    EXPECT_GT(high, late);
    // Both late and high come after second and have the name. The lower of the two answers.
    EXPECT_EQ(Read(second, "shared.txt", kFileOtherArchives), "from late");
    // The answer is true when the first name's archive has the larger handle: one.txt is in first
    // and two.txt in second. A name found nowhere ranks below one that is found.
    EXPECT_FALSE(SFileIsHigherPriority("one.txt", "two.txt"));
    EXPECT_TRUE(SFileIsHigherPriority("two.txt", "one.txt"));
    EXPECT_TRUE(SFileIsHigherPriority("two.txt", "nowhere.txt"));
    EXPECT_FALSE(SFileIsHigherPriority("nowhere.txt", "two.txt"));

    uint64_t handles[8] = {};
    ASSERT_EQ(SFileListArchiveHandles(handles, 8), 4u);
    EXPECT_EQ(std::vector<uint64_t>(handles, handles + 4), (std::vector<uint64_t>{first, second, late, high}));
    // Room for three handles when four are open gives 256 in place of a count, as does a null
    // array. A caller must rule out 256 before using the result as a length.
    EXPECT_EQ(SFileListArchiveHandles(handles, 3), 256u);
    EXPECT_EQ(SFileListArchiveHandles(nullptr, 0), 256u);
    // From 0 the walk begins at the highest handle and goes down. The lowest handle answers 0,
    // which ends the walk.
    EXPECT_EQ(SFileGetPreviousArchiveHandle(0), high);
    EXPECT_EQ(SFileGetPreviousArchiveHandle(high), late);
    EXPECT_EQ(SFileGetPreviousArchiveHandle(first), 0u);
}

TEST_F(FileOpenTest, ClosedAndSuspendedArchivesAreSkipped) {
    const uint64_t first = Open("first.kvr", {{"x.txt", "first x"}});
    const uint64_t second = Open("second.kvr", {{"x.txt", "second x"}});
    SFileHandle* keeper = File(first, "x.txt");  // keeps the first archive alive after its close
    ASSERT_NE(keeper, nullptr);
    // The close must come after keeper is opened, because that file is what keeps the archive
    // findable with kFileSearchClosed.
    CloseArchive(first);
    EXPECT_EQ(Read(0, "x.txt"), "second x");  // open count 0: skipped
    EXPECT_EQ(Read(0, "x.txt", kFileSearchClosed), "first x");

    // The flag reads the other way round from the name: false takes the archive out of lookups and
    // true puts it back.
    EXPECT_TRUE(SFileSuspendArchiveLookups(second, false));
    // first is closed and second suspended, so no archive is left for a plain search even though
    // both still hold the name.
    EXPECT_EQ(Read(0, "x.txt"), "<2>");
    EXPECT_EQ(Read(0, "x.txt", kFileSearchClosed), "first x");
    EXPECT_TRUE(SFileSuspendArchiveLookups(second, true));
    EXPECT_EQ(Read(0, "x.txt"), "second x");
}

// A marker counts as a find that ends the search with error 2, so the entry in the second archive
// is not reached.
TEST_F(FileOpenTest, ADeletionMarkerHidesTheFileOfLaterArchives) {
    TestFile marker{"gone.txt", ""};
    marker.deleted = true;
    const uint64_t first = Open("first.kvr", {marker, {"kept.txt", "kept"}});
    Open("second.kvr", {{"gone.txt", "still here"}});
    EXPECT_EQ(Read(0, "gone.txt"), "<2>");
    EXPECT_EQ(LastErrorText(), "SFileOpenFileEx - gone.txt");
    uint64_t found = 0;
    int64_t index = -1;
    // The full lookup treats the marker alike and returns 0. The null stands for no MD5 and the
    // last -1 for no expected stored size.
    EXPECT_EQ(SFileLookupFileEx(0, "gone.txt", nullptr, 0, &found, &index, -1), 0u);
    // Starting after the first archive steps over the marker, which shows that it hides the file
    // only for searches that pass through its archive.
    EXPECT_EQ(Read(first, "gone.txt", kFileOtherArchives), "still here");
}

// An entry is chosen by the archive's preferred locale and platform, with the locale-neutral entry
// as the fallback.
TEST_F(FileOpenTest, LocaleAndPlatformPickTheEntry) {
    TestFile neutral{"text.txt", "neutral"};
    TestFile english{"text.txt", "english"};
    english.locale = 0x409;
    TestFile german{"text.txt", "german"};
    german.locale = 0x407;
    german.platform = 2;
    TestFile onlyEnglish{"english.txt", "only english"};
    onlyEnglish.locale = 0x409;
    // The English entry is stored before the neutral one, so a lookup that simply took the first
    // entry with the name would fail the first check.
    const uint64_t handle = Open("locales.kvr", {english, neutral, german, onlyEnglish});
    EXPECT_EQ(Read(handle, "text.txt"), "neutral");  // preferred 0: the exact match
    SFileSetLocale(handle, 0x409);
    EXPECT_EQ(SFileGetArchiveLocale(handle), 0x409);
    EXPECT_EQ(Read(handle, "text.txt"), "english");
    SFileSetLocale(handle, 0x40C);  // absent: the locale-neutral entry
    EXPECT_EQ(Read(handle, "text.txt"), "neutral");
    SFileSetLocale(handle, 0x407);
    EXPECT_EQ(Read(handle, "text.txt"), "neutral");  // its platform differs
    // Locale 0x407 and platform 2 now both match the German entry. With the locale alone the
    // neutral text was returned.
    SFileSetPlatform(handle, 2);
    EXPECT_EQ(Read(handle, "text.txt"), "german");
    SFileSetLocale(handle, 0);
    SFileSetPlatform(handle, 0);
    // The fallback goes only to a neutral entry. A file that exists solely as 0x409 is not found
    // when 0 is preferred, though its name is there.
    EXPECT_EQ(Read(handle, "english.txt"), "<2>");  // no neutral entry
}

// The loose flags let a disk file answer before the archives. Relative names are held below the
// base folder, while absolute paths are taken as given.
TEST_F(FileOpenTest, LooseFilesUnderTheBaseFolder) {
    WriteText(Path("Data/loose.txt"), "loose bytes");
    WriteText(Path("bare.txt"), "bare bytes");
    WriteText(Outside("outside.txt"), "outside");
    // The archive repeats a disk file's name with other content, so the text returned tells which
    // source answered.
    const uint64_t archive = Open("a.kvr", {{"Data\\loose.txt", "archived"}, {"missing.txt", "archived missing"}});

    uint32_t result = 0;
    SFileHandle* file = File(0, "Data\\loose.txt", kFileLooseAtPath, nullptr, &result);
    ASSERT_NE(file, nullptr);
    // A result of 2 marks a file opened from disk. Such a file belongs to no archive, hence the
    // handle 0 below.
    EXPECT_EQ(result, 2u);
    EXPECT_STREQ(SFileGetFileName(file), "Data\\loose.txt");
    EXPECT_EQ(SFileGetFileArchiveHandle(file), 0u);
    EXPECT_EQ(SFileGetFileSize(file), 11u);
    EXPECT_EQ(Read(0, "Data\\loose.txt", kFileLooseAtPath), "loose bytes");
    EXPECT_EQ(Read(archive, "Data\\loose.txt"), "archived");  // without the flag: the archive
    // By name, only the last part of the path counts: no folder "elsewhere" exists, and bare.txt
    // is found directly in the base folder.
    EXPECT_EQ(Read(0, "elsewhere\\bare.txt", kFileLooseByName), "bare bytes");
    EXPECT_EQ(Read(0, Path("bare.txt").c_str(), kFileLooseAtPath), "bare bytes");  // absolute

    // Loose only: a missing path fails with error 2 and no archive is searched.
    EXPECT_EQ(Read(0, "missing.txt", kFileLooseAtPath | kFileLooseOnly), "<2>");
    // Without kFileLooseOnly the failed disk lookup falls through to the archives, the counterpart
    // of the line above.
    EXPECT_EQ(Read(0, "missing.txt", kFileLooseAtPath), "archived missing");

    // A relative name never leaves the base folder.
    EXPECT_EQ(Read(0, "..\\outside.txt", kFileLooseAtPath | kFileLooseOnly), "<2>");
    EXPECT_EQ(Read(0, "Data/../../outside.txt", kFileLooseAtPath | kFileLooseOnly), "<2>");
    EXPECT_EQ(Read(0, "..", kFileLooseByName | kFileLooseOnly), "<2>");
    // The link itself lies inside the base folder, so checking the text of the path is not enough:
    // its target must be inside as well.
    std::filesystem::create_symlink(Outside("outside.txt"), Path("link.txt"));
    EXPECT_EQ(Read(0, "link.txt", kFileLooseAtPath | kFileLooseOnly), "<2>");
    EXPECT_EQ(Read(0, Outside("outside.txt").c_str(), kFileLooseAtPath | kFileLooseOnly), "outside");  // absolute

    // The default loose flags of SFileOpenLooseFile.
    SFileHandle* loose = nullptr;
    EXPECT_FALSE(SFileOpenLooseFile("bare.txt", &loose));
    SFileSetLooseFileFlags(kFileLooseAtPath | kFileLooseOnly);
    // Only the path flag is kept. kFileLooseOnly was passed in but does not appear in the stored
    // value.
    EXPECT_EQ(*SFileGetLooseFileFlagsPtr(), kFileLooseAtPath);
    ASSERT_TRUE(SFileOpenLooseFile("bare.txt", &loose));
    files_.push_back(loose);
    SFileHandle* reopened = nullptr;
    // Reopening makes a second record for the same disk file, unlike SFileDuplicateFileHandle,
    // whose copy shares the record.
    ASSERT_TRUE(SFileReopenFile(loose, &reopened));
    files_.push_back(reopened);
    EXPECT_NE(RecordOf(reopened), RecordOf(loose));
    EXPECT_EQ(SFileGetFileSize(reopened), 10u);
}

// A folder opened as an archive takes its place in the handle order like any other, so its files
// hide equal names in archives with higher handles.
TEST_F(FileOpenTest, FolderArchivesServeDiskFilesBesideRealArchives) {
    WriteText(Path("game/Data/f1.txt"), "folder file");
    WriteText(Path("game/Data/Sub/deep.txt"), "deep file");
    WriteText(Path("beside.txt"), "beside the folder");
    const uint64_t folder = OpenPath(Path("game"));
    const uint64_t real = Open("real.kvr", {{"Data\\f2.txt", "archive file"}, {"Data\\f1.txt", "archived f1"}});
    ASSERT_LT(folder, real);
    // Starts true so that the false below must have been written by the call.
    bool host = true;
    ASSERT_TRUE(SFileHasHostFile(folder, &host));
    EXPECT_FALSE(host);

    uint32_t result = 0;
    SFileHandle* file = File(0, "Data\\f1.txt", 0, nullptr, &result);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(result, 2u);
    EXPECT_EQ(Read(0, "Data\\f1.txt"), "folder file");
    // The folder has no f2.txt, so the search goes on to the real archive, where case and slash
    // direction do not matter.
    EXPECT_EQ(Read(0, "data/f2.txt"), "archive file");
    EXPECT_EQ(Read(folder, "Data\\f1.txt", kFileOtherArchives), "archived f1");
    EXPECT_EQ(Read(folder, "..\\beside.txt"), "<2>");  // never outside the folder

    // A view of a folder archive is the folder below it.
    uint64_t sub = 0;
    ASSERT_TRUE(SFileOpenArchiveView(folder, "Data\\Sub", 0, &sub));
    archives_.push_back(sub);
    EXPECT_EQ(Read(sub, "deep.txt"), "deep file");
    uint64_t escaped = 0;
    // The view's inner path is bound by the same limit as file names: one step up would leave the
    // folder, so no view is made.
    EXPECT_FALSE(SFileOpenArchiveView(folder, "..\\", 0, &escaped));
    EXPECT_EQ(SFileGetLastError(), 2u);
}

// A view is a handle on another archive with a path put in front of each name: "a.txt" in the view
// is looked up as "Data\\a.txt" in the parent.
TEST_F(FileOpenTest, ViewsPrefixTheirInnerPath) {
    WriteText(Path("Data/Disk.txt"), "on disk");
    const uint64_t base = Open("views.kvr", {{"Data\\a.txt", "inner a"},
                                             {"Data\\Sub\\b.txt", "inner b"},
                                             {"Data\\Disk.txt", "archived disk"},
                                             {"top.txt", "top"}});
    uint64_t view = 0;
    ASSERT_TRUE(SFileOpenArchiveView(base, "Data", 0, &view));
    archives_.push_back(view);
    bool isView = false;
    ASSERT_TRUE(SFileIsArchiveView(view, &isView));
    EXPECT_TRUE(isView);
    char name[2048];
    ASSERT_TRUE(SFileGetArchiveFullName(view, name, sizeof(name)));
    // The full name joins the parent's path and the inner path with '#', and the inner path gains
    // the closing backslash that was not passed in.
    EXPECT_EQ(std::string(name), Path("views.kvr") + "#Data\\");

    EXPECT_EQ(Read(view, "a.txt"), "inner a");
    // The name exists in the parent but becomes "Data\\top.txt" here, which does not.
    EXPECT_EQ(Read(view, "top.txt"), "<2>");
    SFileHandle* file = File(view, "a.txt");
    ASSERT_NE(file, nullptr);
    // A file opened through a view has two archives: the one that stores its bytes, which is the
    // parent, and the owner it was opened through, which is the view.
    EXPECT_EQ(SFileGetFileArchiveHandle(file), base);
    EXPECT_EQ(SFileGetOwnerArchiveHandle(file), view);

    // A view of a view joins both inner paths against the first view's parent.
    uint64_t deeper = 0;
    ASSERT_TRUE(SFileOpenArchiveView(view, "Sub", 0, &deeper));
    archives_.push_back(deeper);
    EXPECT_EQ(Read(deeper, "b.txt"), "inner b");

    // With the loose flag a disk file at the prefixed path under the base folder wins; the prefixed
    // path stays below the base folder.
    EXPECT_EQ(Read(view, "Disk.txt"), "archived disk");
    EXPECT_EQ(Read(view, "Disk.txt", kFileLooseAtPath), "on disk");
    WriteText(Outside("escape.txt"), "outside");
    // With the prefix the path is "Data\\..\\..\\escape.txt": one step undoes Data and the next
    // would leave the base folder.
    EXPECT_EQ(Read(view, "..\\..\\escape.txt", kFileLooseAtPath), "<2>");

    // The view keeps its parent: the base's owner may close first.
    SFileHandle* held = File(view, "a.txt");
    CloseArchive(base);
    EXPECT_EQ(Read(view, "a.txt"), "inner a");
    uint32_t count = 0;
    char buffer[8];
    ASSERT_TRUE(SFileReadFile(held, buffer, sizeof(buffer), &count));
    EXPECT_EQ(std::string(buffer, count), "inner a");
}

// An MD5 passed with the name takes part in the choice of the entry. Two files share the same
// content so that the hint has something to decide.
TEST_F(FileOpenTest, AnExpectedMd5SelectsTheEntryByContent) {
    Layout layout;
    // The attributes carry the MD5 and CRC of each file that the lookups and the queries at the
    // end compare.
    layout.attributes = true;
    const uint64_t handle = Open("md5.kvr", {{"a.txt", "content a"}, {"b.txt", "content b"}, {"b2.txt", "content b"}},
                                 layout);
    const auto md5B = Md5Of("content b");
    const auto md5None = Md5Of("nothing");
    // An entry with the MD5 is taken without looking at the name.
    EXPECT_EQ(Read(handle, "a.txt", 0, md5B.data()), "content b");
    EXPECT_EQ(Read(handle, "any name", 0, md5B.data()), "content b");
    // Without such an entry the name's entry must carry it.
    EXPECT_EQ(Read(handle, "a.txt", 0, md5None.data()), "<2>");
    const auto md5A = Md5Of("content a");
    EXPECT_EQ(Read(handle, "a.txt", 0, md5A.data()), "content a");

    // The hint picks the first entry at or after it.
    uint64_t found = 0;
    // index goes in as the hint and comes out as the entry found. Entries 1 and 2 both carry this
    // MD5: hint 2 gives 2, and -1 starts at the beginning and gives 1.
    int64_t index = 2;
    EXPECT_EQ(SFileLookupFileEx(handle, nullptr, md5B.data(), 0, &found, &index, -1), 1u);
    EXPECT_EQ(index, 2);
    index = -1;
    EXPECT_EQ(SFileLookupFileEx(handle, nullptr, md5B.data(), 0, &found, &index, -1), 1u);
    EXPECT_EQ(index, 1);
    // An expected stored size must match too.
    EXPECT_EQ(SFileLookupFileEx(handle, "a.txt", nullptr, 0, &found, &index, 9), 1u);
    EXPECT_EQ(SFileLookupFileEx(handle, "a.txt", nullptr, 0, &found, &index, 8), 0u);

    SFileHandle* file = File(handle, "b.txt");
    ASSERT_NE(file, nullptr);
    uint8_t md5[16];
    ASSERT_TRUE(SFileGetFileMD5(file, md5));
    EXPECT_EQ(std::memcmp(md5, md5B.data(), 16), 0);
    EXPECT_EQ(SFileGetFileCRC(file), Zentrova::Hash::CRC32("content b", 9, 0));
}

TEST_F(FileOpenTest, AnEntryWhoseSizesDisagreeIsInvalid) {
    TestFile lying{"lying.txt", "twelve bytes"};
    // An uncompressed entry must store as many bytes as the file has. Here 10 stored bytes stand
    // against a size of 12.
    lying.storedSize = 10;
    const uint64_t handle = Open("lying.kvr", {lying});
    // The open itself is refused, with 1006 and not 2: the name was found, but its entry is
    // unusable.
    EXPECT_EQ(Read(handle, "lying.txt"), "<1006>");
    EXPECT_EQ(LastErrorText(), "SFileOpenFileEx - lying.txt");
    EXPECT_EQ(Zentrova::Error::GetLastError(), 1006);
}

TEST_F(FileOpenTest, ReadsAtTheEndAndPastIt) {
    const uint64_t handle = Open("edges.kvr", {{"ten.txt", "0123456789"}});
    SFileHandle* file = File(handle, "ten.txt");
    ASSERT_NE(file, nullptr);
    char buffer[32];
    uint32_t count = 7;
    EXPECT_EQ(SFileSetFilePointer(file, 6, 0), 6u);
    // From position 6 only 4 of the 8 bytes asked for are left. The read still succeeds, reports 4
    // and leaves 38 as the last error.
    ASSERT_TRUE(SFileReadFile(file, buffer, 8, &count));  // a short read
    EXPECT_EQ(std::string(buffer, count), "6789");
    EXPECT_EQ(SFileGetLastError(), 38u);
    EXPECT_EQ(SFileGetFilePointer(file), 10u);
    // Cleared so that the 38 checked next comes from the empty read and not from the short one
    // before it.
    SFileSetLastError(0);
    ASSERT_TRUE(SFileReadFile(file, buffer, 8, &count));  // at the end: success, nothing
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(SFileGetLastError(), 38u);
    // Nothing is left to read, and without a count the call could not say so. It must fail
    // instead.
    EXPECT_FALSE(SFileReadFile(file, buffer, 8, nullptr));

    // Origin 2 counts from the end: 10 - 3 = 7. Origin 1 counts from the current position, and 7 -
    // 20 = -13 is held at 0.
    EXPECT_EQ(SFileSetFilePointer(file, -3, 2), 7u);
    EXPECT_EQ(SFileSetFilePointer(file, -20, 1), 0u);
    EXPECT_EQ(SFileSetFilePointer(nullptr, 5, 1), 4u);  // from -1 for no file
    EXPECT_EQ(SFileGetFilePointer(nullptr), UINT64_MAX);

    // The archive layer: a read at the size answers nothing, one byte further fails.
    System_Kevra::IORequest read{};
    read.opcode = System_Kevra::kIORead;
    read.buffer = buffer;
    read.position = 10;
    read.count = 4;
    EXPECT_TRUE(SendIORequest(RecordOf(file), &read));
    EXPECT_EQ(read.count, 0u);
    read.position = 11;
    // The request's count is both input and output. The read before set it to 0, so it has to be
    // filled in again.
    read.count = 4;
    EXPECT_FALSE(SendIORequest(RecordOf(file), &read));
    EXPECT_EQ(Zentrova::Error::GetLastError(), 87);
    EXPECT_EQ(LastErrorText(), "kevra_read - offset:11 out of range (0, 10)");

    void* loaded = nullptr;
    uint32_t size = 0;
    // Asks for 3 extra bytes behind the content, which come back as zeros. size reports the 10
    // bytes of the file alone, and the caller releases the block with Memory::Free.
    ASSERT_TRUE(SFileLoadFile(handle, "ten.txt", &loaded, &size, 3, 0));
    EXPECT_EQ(size, 10u);
    EXPECT_EQ(std::memcmp(loaded, "0123456789\0\0\0", 13), 0);
    Zentrova::Memory::Free(loaded);
    uint32_t into = 0;
    // The buffer must hold the content and the extra bytes: 10 + 2 = 12, so 11 is refused and 12
    // just fits.
    EXPECT_FALSE(SFileLoadFileInto(handle, "ten.txt", buffer, 11, &into, 2, 0));
    ASSERT_TRUE(SFileLoadFileInto(handle, "ten.txt", buffer, 12, &into, 2, 0));
    EXPECT_EQ(std::string(buffer, 12), std::string("0123456789\0\0", 12));
}

// A raw open reads a compressed file's stored bytes, all of them and no more: bytes that do not
// compress are stored larger than the file (the sector table), text smaller.
TEST_F(FileOpenTest, ARawOpenReadsExactlyTheStoredBytes) {
    // A simple generator gives bytes with no pattern to compress. The output is taken from bits 16
    // to 23, as the low bits of such a generator repeat after short periods.
    std::string dense(70000, '\0');
    uint32_t seed = 7;
    for (char& c : dense) {
        seed = seed * 1103515245 + 12345;
        c = static_cast<char>(seed >> 16);
    }
    const std::string text = std::string(70000, 't');
    const uint64_t handle = Open("raw.kvr", {{"dense.bin", dense, 0, 0, kBlockExists | kBlockCompressed},
                                             {"text.bin", text, 0, 0, kBlockExists | kBlockCompressed},
                                             {"after.bin", std::string(5000, 'a')}});
    // The archive is read from disk as plain bytes, to compare with what the raw opens return.
    std::ifstream in(Path("raw.kvr"), std::ios::binary);
    const std::string archive((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const char* name : {"dense.bin", "text.bin"}) {
        SCOPED_TRACE(name);
        SFileHandle* file = File(handle, name, kFileRaw);
        ASSERT_NE(file, nullptr);
        const uint64_t stored = SFileGetFileCompressedSize(file);
        // If both sizes were equal, the test could not tell a read bounded by the stored size from
        // one bounded by the file size.
        ASSERT_NE(stored, SFileGetFileSize(file));
        // Larger than either stored size, so it is the entry and not the buffer that ends the
        // read.
        std::string bytes(200000, '\0');
        uint32_t count = 0;
        ASSERT_TRUE(SFileReadFile(file, bytes.data(), static_cast<uint32_t>(bytes.size()), &count));
        ASSERT_EQ(count, stored);
        EXPECT_EQ(bytes.substr(0, count), archive.substr(SFileGetFileDataOffset(file), stored));
    }
    // Confirms that dense.bin really is the case where the stored form is larger than the file. A
    // raw read stopped at the file size would cut it short.
    EXPECT_GT(SFileGetFileCompressedSize(File(handle, "dense.bin", kFileRaw)), dense.size());
}

// The largest single allocation since the last Reset, where the sanitizer lets us see them.
class LargestAllocation {
public:
    static bool Watching() {
#ifdef KEVRA_TEST_ALLOCATION_HOOKS
        // A function-local static, so the hooks are installed once however often this is called.
        static const bool installed = __sanitizer_install_malloc_and_free_hooks(&OnMalloc, &OnFree) != 0;
        return installed;
#else
        return false;
#endif
    }
    static void Reset() { largest_.store(0); }
    static size_t Bytes() { return largest_.load(); }

private:
    static void OnMalloc(const volatile void*, size_t size) {
        size_t seen = largest_.load(std::memory_order_relaxed);
        // A failed exchange reloads seen. With size 100 and seen 40, another thread storing 120
        // makes the exchange fail, seen becomes 120 and the loop ends without lowering the
        // maximum. The hook allocates nothing itself, since that would enter it again.
        while (size > seen && !largest_.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
        }
    }
    // Present because the hooks are installed as a pair. Frees do not affect a largest single
    // allocation.
    static void OnFree(const volatile void*) {}
    static inline std::atomic<size_t> largest_{0};
};

// A table entry that claims more than the archive's bytes can give is refused before memory is
// taken for it: the whole-file load fails with its error, and nothing near the claim is allocated.
TEST_F(FileOpenTest, AWholeFileLoadOfAClaimTheArchiveCannotBackFailsWithoutTakingTheMemory) {
    // The 64-bit type matters, as 3 << 30 overflows an int. At 3221225472 the claim still fits an
    // unsigned 32-bit size, so it cannot be refused merely for being too large to express.
    constexpr int64_t kClaim = int64_t{3} << 30;
    const std::string data(10000, 'z');
    TestFile sectored{"sectored.bin", data, 0, 0, kBlockExists | kBlockCompressed};
    sectored.fileSize = kClaim;
    // A single unit has no sector table whose length could expose the claim, so it needs a case of
    // its own.
    TestFile single{"single.bin", data, 0, 0, kBlockExists | kBlockCompressed | kBlockSingleUnit};
    single.fileSize = kClaim;
    TestFile pastTheEnd{"past.bin", data, 0, 0, kBlockExists | kBlockCompressed};
    pastTheEnd.fileSize = kClaim;
    pastTheEnd.storedSize = int64_t{1} << 30;  // would hold the sector table, but lies past the archive
    // Compressed well: 3 MiB from a few KiB, loaded through more than one growth of the buffer.
    std::string large(size_t(3 << 20) + 5, '\0');
    for (size_t i = 0; i < large.size(); i += 4096) {
        large[i] = static_cast<char>(i / 4096);
    }
    const uint64_t handle =
        Open("claims.kvr", {sectored, single, pastTheEnd, {"large.bin", large, 0, 0, kBlockExists | kBlockCompressed}});
    ASSERT_NE(handle, 0u);
    // Called before the loads so that the hooks are in place when the first one runs.
    const bool watching = LargestAllocation::Watching();
    for (const char* name : {"sectored.bin", "single.bin", "past.bin"}) {
        SCOPED_TRACE(name);
        LargestAllocation::Reset();
        void* loaded = nullptr;
        // Given a value other than 0 so that the check below shows the failure cleared it.
        uint32_t size = 7;
        EXPECT_FALSE(SFileLoadFile(handle, name, &loaded, &size, 0, 0));
        EXPECT_EQ(loaded, nullptr);
        EXPECT_EQ(size, 0u);
        EXPECT_EQ(SFileGetLastError(), 1006u);
        EXPECT_EQ(LastErrorText(), std::string("SFileLoadFile - SFILE_ERROR_FILE_INVALID - ") + name);
        if (watching) {
            // The bound of 16 MiB leaves room for working buffers yet lies far below the claims of
            // 3 GiB and 1 GiB.
            EXPECT_LT(LargestAllocation::Bytes(), size_t(16) << 20);
        }
    }
    void* loaded = nullptr;
    uint32_t size = 0;
    ASSERT_TRUE(SFileLoadFile(handle, "large.bin", &loaded, &size, 2, 0)) << LastErrorText();
    ASSERT_EQ(size, large.size());
    EXPECT_TRUE(std::memcmp(loaded, large.data(), large.size()) == 0);
    EXPECT_EQ(std::memcmp(static_cast<char*>(loaded) + size, "\0\0\0", 3), 0);
    Zentrova::Memory::Free(loaded);
}

// An open file read whole from its start, whatever its position, in pieces as its data comes: a
// claim past what the data gives fails, holding no more than a piece beyond the bytes read.
TEST_F(FileOpenTest, AnOpenFileReadsWholeFromItsStart) {
    std::string large(size_t(3 << 20) + 5, '\0');
    for (size_t i = 0; i < large.size(); i += 4096) {
        large[i] = static_cast<char>(i / 4096);
    }
    // The open accepts this entry, since a compressed file may be much larger than its stored
    // bytes. The claim comes to light only when the data runs out during the read.
    TestFile claims{"claims.bin", std::string(10000, 'z'), 0, 0, kBlockExists | kBlockCompressed | kBlockSingleUnit};
    claims.fileSize = int64_t{3} << 30;
    const uint64_t handle = Open("whole.kvr", {{"large.bin", large, 0, 0, kBlockExists | kBlockCompressed}, claims});
    ASSERT_NE(handle, 0u);
    SFileHandle* file = File(handle, "large.bin");
    ASSERT_NE(file, nullptr);
    // Moves the position away from 0, so a read that went on from there would lose the first 12345
    // bytes.
    SFileSetFilePointer(file, 12345, 0);
    // Old content must be replaced and not appended to.
    std::string bytes = "left over";
    ASSERT_TRUE(SFileReadWholeFile(file, &bytes)) << LastErrorText();
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings of 3 MiB on a
    // mismatch.
    EXPECT_TRUE(bytes == large);

    SFileHandle* claimed = File(handle, "claims.bin");
    ASSERT_NE(claimed, nullptr);
    LargestAllocation::Reset();
    EXPECT_FALSE(SFileReadWholeFile(claimed, &bytes));
    // bytes still held large.bin before this call, so the failure has to empty it and leave no
    // partial data.
    EXPECT_TRUE(bytes.empty());
    if (LargestAllocation::Watching()) {
        EXPECT_LT(LargestAllocation::Bytes(), size_t(16) << 20);
    }
}

TEST_F(FileOpenTest, FileQueriesAnswerFromTheEntry) {
    Layout layout;
    layout.attributes = true;
    const uint64_t handle = Open("queries.kvr", {{"q.txt", "query me"}}, layout);
    SFileHandle* file = File(handle, "Q.TXT");
    ASSERT_NE(file, nullptr);
    // The handle reports the name as the caller spelled it, not the "q.txt" stored in the archive.
    EXPECT_STREQ(SFileGetFileName(file), "Q.TXT");
    char name[8];
    EXPECT_TRUE(SFileGetFileNameCopy(file, name, sizeof(name)));
    EXPECT_STREQ(name, "Q.TXT");
    // The first file's data follows the 44-byte header directly.
    EXPECT_EQ(SFileGetFileDataOffset(file), 44u);
    EXPECT_EQ(SFileGetFileCompressedSize(file), 8u);
    EXPECT_EQ(SFileGetStoredSizeLow(file), 8u);
    EXPECT_EQ(SFileGetFileFlags(file), kBlockExists);
    EXPECT_FALSE(SFileIsCompressed(file));
    EXPECT_FALSE(SFileIsDeltaFile(file));
    EXPECT_EQ(SFileGetSectorSize(file), 4096u);
    // The archive has attributes but no time for this file: the call answers false and clears the
    // 5.
    uint64_t time = 5;
    EXPECT_FALSE(SFileGetFileTimeEx(file, &time));
    EXPECT_EQ(time, 0u);

    SFileHandle* copy = nullptr;
    SFileDuplicateFileHandle(&copy, file);
    files_.push_back(copy);
    // A duplicate is a second handle on the same record, so the count of references is 2 and what
    // is set through one handle shows through the other.
    EXPECT_EQ(RecordOf(copy), RecordOf(file));
    EXPECT_EQ(RecordOf(file)->refs.load(), 2);
    // A named owner is held by the file until it is replaced or the file closes.
    const uint64_t other = Open("owner.kvr", {{"o.txt", "o"}});
    ArchiveRecord* otherRecord = GetArchivePtr(other, false);
    // Taken as the baseline before the owner is set. Comparing with it shows each reference taken
    // and given back, whatever else holds the archive.
    const int32_t before = ArchiveReferenceCount(otherRecord);
    uint64_t owner = 0;
    SFileSetFileOwnerArchive(copy, other);
    ASSERT_TRUE(SFileGetOwnerArchive(file, &owner));
    EXPECT_EQ(owner, other);
    EXPECT_EQ(ArchiveReferenceCount(otherRecord), before + 1);
    SFileSetFileOwnerArchive(copy, 0x1234);  // names no archive: unchanged
    EXPECT_EQ(SFileGetOwnerArchiveHandle(file), other);
    // Clearing the owner gives its reference back, and the file then answers with the archive it
    // was opened from.
    SFileSetFileOwnerArchive(copy, 0);
    EXPECT_EQ(ArchiveReferenceCount(otherRecord), before);
    EXPECT_EQ(SFileGetOwnerArchiveHandle(file), handle);
    SFileSetFileOwnerArchive(copy, other);
    // Closing the copy leaves the record alive through file. The owner is still held until the
    // second close.
    CloseFile(copy);
    CloseFile(file);  // the last reference: the owner's goes with it
    EXPECT_EQ(ArchiveReferenceCount(otherRecord), before);
    file = File(handle, "Q.TXT");
    ASSERT_NE(file, nullptr);

    // Null handles answer the documented values.
    EXPECT_STREQ(SFileGetFileName(nullptr), "");
    EXPECT_EQ(SFileGetFileSize(nullptr), UINT64_MAX);
    EXPECT_EQ(SFileGetFileCompressedSize(nullptr), UINT64_MAX);
    EXPECT_EQ(SFileGetStoredSizeLow(nullptr), UINT32_MAX);
    // The first byte is non-zero so that the check after the call proves the output is cleared
    // even for a null handle.
    uint8_t md5[16] = {1};
    EXPECT_FALSE(SFileGetFileMD5(nullptr, md5));
    EXPECT_EQ(md5[0], 0);
    EXPECT_TRUE(SFileFlushFile(nullptr));
    EXPECT_TRUE(SFileSetEndOfFile(nullptr, 3));

    EXPECT_EQ(SFileGetArchiveSize(handle), std::filesystem::file_size(Path("queries.kvr")));
    EXPECT_EQ(SFileGetPhysicalSize(handle, 0), 8u);
    EXPECT_EQ(SFileGetMD5Overhead(handle, 100), 0u);
    EXPECT_EQ(SFileFindOpenArchiveByName(Path("QUERIES.kvr").c_str()), handle);
    // The path matches, but the second argument must match too, so the open archive is not
    // returned.
    EXPECT_EQ(SFileFindOpenArchive(Path("queries.kvr").c_str(), "other"), 0u);

    // Signatures mark the entry changed until the marks are cleared.
    EXPECT_FALSE(SFileIsFileChanged("q.txt"));
    const uint8_t signature[16] = {9, 9};
    ASSERT_TRUE(SetFileSignature("q.txt", signature));
    EXPECT_TRUE(SFileIsFileChanged("q.txt"));
    {
        // The braces end the life of archive before the marks are cleared. Inside them the
        // signature is looked up in the archive's own map, where names differing only in case are
        // the same.
        ArchiveRef archive(handle);
        uint8_t value[16] = {};
        ASSERT_TRUE(PathValueMap::Find(&archive->names, "Q.txt", value));
        EXPECT_EQ(std::memcmp(value, signature, 16), 0);
        EXPECT_TRUE(PathValueMap::Contains(&archive->names, "q.TXT"));
        EXPECT_FALSE(PathValueMap::Contains(&archive->names, "r.txt"));
    }
    SFileClearChangedMarks();
    EXPECT_FALSE(SFileIsFileChanged("q.txt"));
    // Only a name with a block entry can take a signature.
    EXPECT_FALSE(SetFileSignature("absent.txt", signature));
    EXPECT_EQ(LastErrorText(), "SetFileSignature - GetFileBlockEntry returns 0");
}

// The handler depends on how the file was opened: with kFileStandaloneRepair it accepts bad items
// and collects them, otherwise it refuses and reports itself disabled.
TEST_F(FileOpenTest, ErrorHandlersRefuseOrCollect) {
    const uint64_t handle = Open("handlers.kvr", {{"h.txt", "handled"}});
    SFileHandle* file = File(handle, "h.txt", kFileStandaloneRepair);
    ASSERT_NE(file, nullptr);
    KvrErrorHandler* standalone = RecordOf(file)->errorHandler;
    ASSERT_NE(standalone, nullptr);
    // Deliberately unsorted, so the result below shows that items come back in the order they were
    // reported.
    for (uint32_t item : {7u, 3u, 9u}) {
        EXPECT_TRUE(standalone->HandleBadData(item));
    }
    std::vector<uint32_t> items;
    ASSERT_TRUE(SFileRepairItem(file, &items));
    EXPECT_EQ(items, (std::vector<uint32_t>{7, 3, 9}));

    SFileHandle* plain = File(handle, "h.txt");
    ASSERT_NE(plain, nullptr);
    KvrErrorHandler* base = RecordOf(plain)->errorHandler;
    EXPECT_FALSE(base->HandleBadData(1));
    EXPECT_FALSE(SFileRepairItem(plain, &items));
    EXPECT_FALSE(base->HandleReadChecksumError(RecordOf(plain)));
    EXPECT_EQ(Zentrova::Error::GetLastError(), 104);
    EXPECT_EQ(LastErrorText(), "'HandleReadChecksumError' error handler disabled for '" + Path("handlers.kvr") +
                                   " # h.txt'.");
}

// A host file that lost the end of a file's data: the read fails, and the error handler is asked only
// when the archive is not streamed.
Zentrova::Storage::HostFileStorage* ActiveStorage(Zentrova::File::FileHandle*) {
    struct Active : Zentrova::Storage::HostFileStorage {
        bool IsActive() const override { return true; }
    };
    static Active active;
    return &active;
}

TEST_F(FileOpenTest, AFailedReadOfAStreamedArchiveIsLeftToTheStreamingLayer) {
    Bytes bytes = BuildArchive({{"cut.txt", std::string(1000, 'c')}});
    ArchiveHeader header{};
    DecodeArchiveHeader(bytes.data(), kHeaderSizeV1, &header);
    // Tables first, then 100 bytes where the file's data used to start: its 1000 bytes run past the
    // end of the host file.
    const size_t tables = bytes.size() - header.HashTableOffset();
    // Room for the header, the tables and the 100 bytes. The fill of 'x' is what remains behind
    // the tables.
    Bytes moved(kHeaderSizeV1 + tables + 100, 'x');
    std::memcpy(moved.data() + kHeaderSizeV1, bytes.data() + header.HashTableOffset(), tables);
    const uint64_t hashOffset = kHeaderSizeV1;
    // Must run before the hash table offset is changed, as it needs the old distance between the
    // tables. With a hash table at 1044 and a block table at 1300, the new offsets are 44 and 44 +
    // 256 = 300.
    header.SetBlockTableOffset(hashOffset + (header.BlockTableOffset() - header.HashTableOffset()));
    header.SetHashTableOffset(hashOffset);
    // The declared size covers header and tables, which lets the archive open. The 100 bytes
    // behind them are not counted.
    header.archiveSize32 = static_cast<uint32_t>(kHeaderSizeV1 + tables);
    uint8_t image[kMaxHeaderSize];
    // Encoded after the last header change, because the image copied below is a snapshot.
    EncodeArchiveHeader(&header, image);
    std::memcpy(moved.data(), image, kHeaderSizeV1);
    WriteBytes(Path("cut.kvr"), moved);
    const uint64_t handle = OpenPath(Path("cut.kvr"));

    // Read mode 0 (the streaming start-up's, as SFileEnableReadRetry(false)) leaves a failed read at
    // its one try; any other mode reads it once more by force.
    const struct {
        bool streamed;
        // The first two cases differ only in streaming and the first and third only in mode, so
        // each effect can be seen alone.
        uint8_t mode;
    } cases[] = {{false, 0}, {true, 0}, {false, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.streamed << " " << static_cast<int>(c.mode));
        Zentrova::Storage::SetHostFileStorageLookup(c.streamed ? &ActiveStorage : nullptr);
        Zentrova::Kevra::SetReadMode(c.mode);
        EXPECT_EQ(Zentrova::Kevra::GetReadModeFlag(), c.mode == 0);
        // Drops the records of the previous case. Otherwise the history searched below would still
        // contain its handler text and read errors.
        Zentrova::Error::SetCurrentRecord(nullptr);
        SFileHandle* file = File(handle, "cut.txt");
        ASSERT_NE(file, nullptr);
        char buffer[1000];
        uint32_t count = 0;
        EXPECT_FALSE(SFileReadFile(file, buffer, sizeof(buffer), &count));
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(LastErrorText(), "SFileReadFile - cut.txt - " + Path("cut.kvr"));
        // The handler's refusal sits below the read's own record when it was asked.
        const std::string history = Zentrova::Error::GetRecordText(Zentrova::Error::GetLastErrorRecord());
        // Both sides are booleans: the handler's text must be in the history exactly when the
        // archive is not streamed.
        EXPECT_EQ(history.find("'HandleNonStreamableFileError' error handler disabled") != std::string::npos,
                  !c.streamed)
            << history;
        size_t reads = 0;
        // Counts the attempts by their error records. Searching on from at + 1 moves past the
        // match just counted, so the loop ends.
        for (size_t at = history.find("ReadData - PerformRead error 0 1000"); at != std::string::npos;
             at = history.find("ReadData - PerformRead error 0 1000", at + 1)) {
            ++reads;
        }
        EXPECT_EQ(reads, c.mode == 0 ? 1u : 2u) << history;
    }
    // The lookup is global and would otherwise reach later tests. The read mode needs no reset, as
    // the last case left it at 1, for which the flag is false.
    Zentrova::Storage::SetHostFileStorageLookup(nullptr);
    EXPECT_FALSE(Zentrova::Kevra::GetReadModeFlag());
}

}  // namespace
