/*
 * Exercises ArchiveHelper against real KVR archives that are written to a scratch folder, opened
 * through the helper and read back through file handles or from disk. WriteGameArchive supplies
 * the shared contents and WalkNext runs one ForEachEntry walk, which uses up one view, or the
 * single whole-archive walk when there are no views. Because the walk and OpenFile share the view
 * cursor, the order of walks and opens inside a test is part of what it checks. The create-mode
 * tests cover when an existing file may be replaced and when it must survive, and the last test
 * checks the order in which the library searches several open archives.
 */
#include "Duvaz/OnDemand/ArchiveHelper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Duvaz/Log/Log.h"
#include "Duvaz/Log/LogTestSupport.h"
#include "Duvaz/OnDemand/OnDemandTestSupport.h"
#include "System/Kevra/ArchiveWrite.h"
#include "System/Lock/Lock.h"
#include "System/Patch/PatchTestSupport.h"

namespace Duvaz {
namespace {

using Testing::Entry;
using Testing::ReadArchiveFile;
using Testing::ReadDisk;
using Testing::WriteDisk;
using Zentrova::Lock::RefPtr;

class ArchiveHelperTest : public Testing::ScratchFolder {
protected:
    // A game archive as an update is shipped: views "base" and "enUS", a deletion marker, its data set
    // and its own MD5 list beside another archive's.
    std::string WriteGameArchive(const std::string& name) {
        // Entry names carry the view as their leading folder, so "base\\sub\\b.txt" is listed as
        // "sub\\b.txt" through view "base" and under its full name without views. The third field
        // set to true makes a deletion marker. Several tests compare against these exact entries,
        // so a change here changes their expected lists. EXPECT is used because gtest's ASSERT
        // macros cannot return from a function that yields a value.
        const std::string path = Path(name);
        EXPECT_TRUE(Testing::WriteArchive(path, {
                                                    {"base\\a.txt", "alpha"},
                                                    {"base\\sub\\b.txt", "bravo"},
                                                    {"base\\gone.txt", "", true},
                                                    {"enUS\\c.txt", "charlie"},
                                                    {"(patch_metadata)", "base"},
                                                    {"data-md5.lst", "list"},
                                                }))
            << Testing::LastErrorText();
        return path;
    }

    // Files and deletion markers stay apart, as ForEachEntry reports them through separate
    // callbacks.
    struct Walk {
        std::vector<std::string> files;
        std::vector<std::string> deleted;
    };
    // stopAfter counts files and markers together. The default of -1 is not reached by a count
    // that starts at 1, so the walk then runs to its end.
    static Walk WalkNext(ArchiveHelper& archive, int stopAfter = -1) {
        Walk walk;
        int seen = 0;
        archive.ForEachEntry(
            [&](ArchiveHelper&, const char* name) {
                walk.files.emplace_back(name);
                // The name is recorded before the count is tested: with stopAfter 2 the second
                // entry gives 2 != 2, which is false, and the walk ends with two names kept.
                return ++seen != stopAfter;
            },
            [&](ArchiveHelper&, const char* name) {
                walk.deleted.emplace_back(name);
                return ++seen != stopAfter;
            });
        // Sorting frees the file expectations from the enumerator's order. The deleted list is
        // left as listed, which is enough for the one marker in the shared archive.
        std::sort(walk.files.begin(), walk.files.end());
        return walk;
    }
};

TEST_F(ArchiveHelperTest, ViewsHandOutOneEnumeratorEachAndListedNamesOpenInTheirView) {
    const std::string path = WriteGameArchive("data.kvr");
    // Priority 5 reaches the library as 0xFFFE - 5 = 0xFFF9. With no primary view set, both views
    // are opened with that same number.
    RefPtr<ArchiveHelper> archive(new ArchiveHelper(path, 5, 0, false, false, nullptr, false));
    archive->AddView("base");
    archive->AddView("enUS");
    archive->AddView("base");  // listed already: nothing changes
    ASSERT_EQ(archive->GetViewNames(), (std::vector<std::string>{"base", "enUS"}));
    // The views have to be added before this call: Open(true) opens one handle per name listed at
    // that moment, and OpenFile later picks among those handles.
    ASSERT_TRUE(archive->Open(true)) << Testing::LastErrorText();

    // The rows follow the order of the AddView calls, since each walk moves the cursor on by one
    // view.
    const struct {
        std::vector<std::string> files;
        std::vector<std::string> deleted;
        const char* opened;
        const char* content;
    } views[] = {
        {{"a.txt", "sub\\b.txt"}, {"gone.txt"}, "sub\\b.txt", "bravo"},
        {{"c.txt"}, {}, "c.txt", "charlie"},
    };
    for (const auto& view : views) {
        const Walk walk = WalkNext(*archive);
        EXPECT_EQ(walk.files, view.files);
        EXPECT_EQ(walk.deleted, view.deleted);
        SFileHandle* file = nullptr;
        // The open must come after the walk of its view. After the first walk the cursor is 1 and
        // LookupHandle takes view 0, "base"; after the second it is 2 and takes view 1, "enUS".
        ASSERT_TRUE(archive->OpenFile(view.opened, 0, &file)) << view.opened;
        EXPECT_EQ(ReadArchiveFile(file), view.content);
        SFileCloseFile(file);
    }
    // A name of another view is not found through the current one.
    SFileHandle* file = nullptr;
    EXPECT_FALSE(archive->OpenFile("a.txt", 0, &file));
    // The cursor equals the number of views, so there is nothing left to hand out. NextEnumerator
    // closes the previous enumerator before it finds that out, which is why CloseEnumerator has
    // nothing to close on the next line.
    EXPECT_EQ(archive->NextEnumerator(), nullptr);
    EXPECT_FALSE(archive->CloseEnumerator());

    // Adding a view again starts the walk over.
    archive->AddView("enUS");
    // The repeated name is not added a second time, but AddView still sets the cursor back to 0,
    // so the next walk lists "base" and not "enUS".
    EXPECT_EQ(WalkNext(*archive).files, (std::vector<std::string>{"a.txt", "sub\\b.txt"}));
}

TEST_F(ArchiveHelperTest, WithoutViewsTheWholeArchiveIsWalkedOnce) {
    const std::string path = WriteGameArchive("data.kvr");
    RefPtr<ArchiveHelper> archive(new ArchiveHelper(path, 0, 0, false, false, nullptr, false));
    // The handle is tested before the next view name is taken, so this call on a closed archive
    // does not use up the single whole-archive walk. Otherwise the walk below would come back
    // empty.
    EXPECT_EQ(archive->NextEnumerator(), nullptr) << "not open";
    ASSERT_TRUE(archive->Open(true));
    const Walk walk = WalkNext(*archive);
    // Each name is looked up by itself, so further names in the listing would not fail the test.
    for (const char* name : {"base\\a.txt", "base\\sub\\b.txt", "enUS\\c.txt", "(patch_metadata)", "data-md5.lst"}) {
        EXPECT_NE(std::find(walk.files.begin(), walk.files.end(), name), walk.files.end()) << name;
    }
    EXPECT_EQ(walk.deleted, (std::vector<std::string>{"base\\gone.txt"}));
    SFileHandle* file = nullptr;
    // With no view handles LookupHandle falls back to the archive handle, and the name needs its
    // folder.
    ASSERT_TRUE(archive->OpenFile("enUS\\c.txt", 0, &file));
    EXPECT_EQ(ReadArchiveFile(file), "charlie");
    SFileCloseFile(file);
    EXPECT_EQ(archive->NextEnumerator(), nullptr);
    // The archive is open here, so the answer comes from the library and not from the check for a
    // zero handle.
    EXPECT_FALSE(archive->HasPatchBits());
    // A callback that answers false ends the walk; the archive can be closed and opened again.
    archive->Close();
    EXPECT_EQ(archive->GetHandle(), 0u);
    ASSERT_TRUE(archive->Open(false));
    // Close and Open leave wholeArchiveWalked_ set, so reopening the same object does not bring
    // the walk back. Views differ: AddView rewinds their cursor.
    EXPECT_EQ(WalkNext(*archive).files.size(), 0u) << "the whole archive is walked once per object";
}

TEST_F(ArchiveHelperTest, ACallbackThatAnswersFalseEndsTheWalk) {
    const std::string path = WriteGameArchive("data.kvr");
    RefPtr<ArchiveHelper> archive(new ArchiveHelper(path, 0, 0, false, false, nullptr, false));
    ASSERT_TRUE(archive->Open(false));
    const Walk walk = WalkNext(*archive, 2);
    // The sum is compared because either kind of entry may come among the first two.
    EXPECT_EQ(walk.files.size() + walk.deleted.size(), 2u);
}

TEST_F(ArchiveHelperTest, AViewThatFailsToOpenFailsTheOpenAndClosesEverything) {
    const std::string path = WriteGameArchive("data.kvr");
    RefPtr<ArchiveHelper> archive(new ArchiveHelper(path, 0, 0, false, false, nullptr, false));
    archive->AddView("base");
    archive->AddView("frFR");
    // SetPrimaryView changes the priority of the view with this name alone. "base" therefore opens
    // with the archive's priority first, and the failure on "frFR" leaves a view handle and the
    // archive handle for Open to release.
    archive->SetPrimaryView("frFR", 0x10000);  // above the library's priorities: the view cannot open
    EXPECT_FALSE(archive->Open(true));
    EXPECT_EQ(archive->GetHandle(), 0u);
    // The library is asked by path, independently of the handle that the helper has already reset.
    EXPECT_EQ(SFileFindOpenArchive(path.c_str(), nullptr), 0u);
    EXPECT_NE(Testing::ReadRunLog(kAgentErrorsLog).find("Patch Application Initialization - Failed to open archive '" +
                                                         path + "'\n"),
              std::string::npos);
}

TEST_F(ArchiveHelperTest, PlainFileAndPreOpenModesOpenTheArchive) {
    const std::string path = WriteGameArchive("data.kvr");
    // One mode per pass: OpenExisting looks at the plain-file flag first and reads preOpen only in
    // the other branch, so setting both would leave the existence open untested.
    for (const bool plain : {true, false}) {
        RefPtr<ArchiveHelper> archive(new ArchiveHelper(path, 0, 0, !plain, false, nullptr, plain));
        ASSERT_TRUE(archive->Open(false)) << plain;
        SFileHandle* file = nullptr;
        ASSERT_TRUE(archive->OpenFile("base\\a.txt", 0, &file));
        EXPECT_EQ(ReadArchiveFile(file), "alpha");
        SFileCloseFile(file);
    }
    // The existence open never leaves a file where none was.
    RefPtr<ArchiveHelper> missing(new ArchiveHelper(Path("none.kvr"), 0, 0, true, false, nullptr, false));
    EXPECT_FALSE(missing->Open(false));
    EXPECT_FALSE(std::filesystem::exists(Path("none.kvr")));
}

TEST_F(ArchiveHelperTest, RelativeNameFollowsThePrefixAndASeparator) {
    // The prefix length plus one separator is cut off: "/g" has length 2, so the name starts at
    // index 3. In the last row the path is no longer than the prefix, so the relative name stays
    // empty.
    const struct {
        const char* path;
        const char* prefix;
        const char* relative;
    } cases[] = {
        {"/g/Data/x.kvr", "/g", "Data/x.kvr"},
        {"/g/Data/x.kvr", "/g/Data", "x.kvr"},
        {"/g/Data/x.kvr", "/h", ""},
        {"/g/Data/x.kvr", nullptr, ""},
        {"/g", "/g", ""},
    };
    for (const auto& c : cases) {
        const ArchiveHelper archive(c.path, 0, 0, false, false, c.prefix, false);
        EXPECT_EQ(archive.GetRelativeName(), c.relative) << c.path << " " << (c.prefix ? c.prefix : "null");
    }
}

TEST_F(ArchiveHelperTest, OwnMetadataNames) {
    // The part before "-md5.lst" plus ".kvr" is compared with the archive's file name, ignoring
    // case: "Data-md5.lst" gives "Data.kvr", which matches "data.kvr". The marker itself is
    // searched with case, so "-MD5" fails. "metadata.blob" must be the whole name, without a
    // folder, and a bare "-md5.lst" gives ".kvr", which matches no archive here.
    const struct {
        const char* archive;
        const char* name;
        bool metadata;
    } cases[] = {
        {"/x/data.kvr", "metadata.blob", true},
        {"/x/data.kvr", "METADATA.Blob", true},
        {"/x/data.kvr", "Data-md5.lst", true},
        {"/x/DATA.KVR", "data-md5.lst", true},
        {"/x/other.kvr", "Data-md5.lst", false},
        {"/x/data.kvr", "Data-MD5.lst", false},
        {"/x/data.kvr", "sub\\metadata.blob", false},
        {"/x/data.kvr", "base\\a.txt", false},
        {"/x/data.kvr", "-md5.lst", false},
    };
    for (const auto& c : cases) {
        const ArchiveHelper archive(c.archive, 0, 0, false, false, nullptr, false);
        EXPECT_EQ(archive.IsOwnMetadata(c.name), c.metadata) << c.archive << " " << c.name;
    }
}

TEST_F(ArchiveHelperTest, PieceRangesOfByteRanges) {
    ArchiveHelper archive("/x/data.kvr", 0, 0, false, false, nullptr, false);
    EXPECT_EQ(archive.GetPieceRange(0, 50), PieceRange(-1, -1)) << "before the range is set";
    // Pieces 10 to 20 inclusive, of 100 bytes each, so byte 0 lies in piece 10.
    archive.SetPieceRange(10, 20, 100);
    // Both bounds are divided by the piece size and shifted by the first piece. Offset 950 with
    // length 49 ends at 999, giving 9 and piece 19; length 50 ends at 1000, giving 10 and piece
    // 20. Offset 1000 with length 100 would need piece 21 and is refused, while length 0 there
    // stays on piece 20. A negative start is refused as well.
    const struct {
        int64_t offset;
        int64_t length;
        PieceRange expected;
    } cases[] = {
        {0, 50, {10, 10}},   {0, 100, {10, 11}},  {1000, 100, {-1, -1}}, {950, 50, {19, 20}},
        {950, 49, {19, 19}}, {999, 1, {19, 20}},  {1000, 0, {20, 20}},   {1100, 0, {-1, -1}},
        {-200, 50, {-1, -1}}, {250, 300, {12, 15}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(archive.GetPieceRange(c.offset, c.length), c.expected) << c.offset << "+" << c.length;
    }
}

TEST_F(ArchiveHelperTest, PatchBitsComeFromTheAttributes) {
    using Zentrova::Patch::Testing::Bytes;
    const Bytes from(3000, 'a');
    Bytes to = from;
    to[100] = 'b';
    const Bytes patch = Zentrova::Patch::Testing::MakeChunkedPatch(
        Zentrova::Patch::kTransformBsdp, Zentrova::Patch::Testing::MakeSimpleDifference(from, to), from, to);
    const std::string path = Path("upd-base-2.kvr");
    ASSERT_TRUE(Testing::WriteArchive(path, {{"f.bin", std::string(patch.begin(), patch.end()), false,
                                              Zentrova::Kevra::kCreateDelta}}))
        << Testing::LastErrorText();
    RefPtr<ArchiveHelper> archive(new ArchiveHelper(path, 0, 0, false, false, nullptr, false));
    // A zero handle answers false without a call into the library.
    EXPECT_FALSE(archive->HasPatchBits()) << "closed";
    ASSERT_TRUE(archive->Open(false));
    EXPECT_TRUE(archive->HasPatchBits());
    EXPECT_GT(SFileGetBlockSpan(archive->GetHandle(), 0), patch.size());
}

// ---- Create mode ----------------------------------------------------------------------------------

TEST_F(ArchiveHelperTest, CreateModeMakesTheArchiveWhereThereIsNoneOrNoArchive) {
    // Null leaves the path and its folders absent, while an empty string writes an empty file. The
    // text in the "damaged archive" row is not written: that row is recognised by its name and
    // builds its own file.
    const struct {
        const char* name;
        const char* before;  // null: nothing at the path
    } cases[] = {
        {"missing folder", nullptr},
        {"other bytes", "this is not an archive, just text"},
        {"empty file", ""},
        {"damaged archive", "damaged"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets its own Data folder, so the row without a file also makes OpenCreating
        // build the whole folder chain.
        const std::string path = Path("Data" + std::to_string(n++) + "/Cache/enUS/patch-enUS-7.kvr");
        if (std::string(c.name) == "damaged archive") {
            // A real archive whose tables are cut off behind its header.
            ASSERT_TRUE(Testing::WriteArchive(path, {{"old.wav", std::string(5000, 'o')}}));
            std::filesystem::resize_file(path, 256);
        } else if (c.before != nullptr) {
            WriteDisk(path, c.before);
        }
        RefPtr<ArchiveHelper> cache(new ArchiveHelper(path, 3, 0, false, true, nullptr, false));
        EXPECT_TRUE(cache->IsCreatable());
        // In create mode the openViews argument has no effect, since Open takes the OpenCreating
        // path, which opens no views.
        ASSERT_TRUE(cache->Open(true)) << Testing::LastErrorText();
        SFileHandle* file = nullptr;
        ASSERT_TRUE(SFileCreateFile(cache->GetHandle(), "a.wav", 4, 0, &file)) << Testing::LastErrorText();
        ASSERT_TRUE(SFileWriteFile(file, "wave", 4));
        ASSERT_TRUE(SFileCloseFile(file));
        ASSERT_TRUE(cache->CloseAndFlush()) << Testing::LastErrorText();
        EXPECT_EQ(cache->GetHandle(), 0u);

        // The write reads back after a reopen, through the normal open as through create mode.
        for (const bool create : {false, true}) {
            // The pass with create set to true shows that an archive that opens is kept: making a
            // new one in its place would lose "a.wav".
            RefPtr<ArchiveHelper> again(new ArchiveHelper(path, 3, 0, false, create, nullptr, false));
            ASSERT_TRUE(again->Open(true)) << Testing::LastErrorText();
            ASSERT_TRUE(again->OpenFile("a.wav", 0, &file));
            EXPECT_EQ(ReadArchiveFile(file), "wave");
            SFileCloseFile(file);
        }
    }
}

TEST_F(ArchiveHelperTest, CreateModeKeepsTheCacheWhenEveryHandleIsTaken) {
    const std::string path = Path("Cache/soundcache-0.kvr");
    ASSERT_TRUE(Testing::WriteArchive(path, {{"kept.wav", "kept"}}));
    const std::string before = ReadDisk(path);
    const std::string junk = Path("Cache/soundcache-1.kvr");
    WriteDisk(junk, "other bytes");

    std::vector<uint64_t> taken;
    std::filesystem::create_directories(Path("folder"));
    // Handles are taken until the library refuses one. The bound keeps the loop finite, and the
    // assertion after it makes sure that the limit was really reached.
    for (int i = 0; i < 300; ++i) {
        uint64_t handle = 0;
        if (!SFileOpenArchive(Path("folder").c_str(), 0, 0, &handle)) {
            break;
        }
        taken.push_back(handle);
    }
    ASSERT_LT(taken.size(), 300u);
    // The second file holds no archive and would normally be replaced. Here the open fails for
    // want of a handle, so OpenFoundNoArchive answers false and OpenCreating returns before its
    // Delete, leaving both files as they were.
    for (const std::string& cachePath : {path, junk}) {
        RefPtr<ArchiveHelper> cache(new ArchiveHelper(cachePath, 0, 0, false, true, nullptr, false));
        EXPECT_FALSE(cache->Open(true)) << cachePath;
    }
    for (uint64_t handle : taken) {
        SFileCloseArchive(handle);
    }
    EXPECT_EQ(ReadDisk(path), before);
    EXPECT_EQ(ReadDisk(junk), "other bytes");

    // With the handles given back, the same path opens and still holds its entry, so the earlier
    // failure was a passing one.
    RefPtr<ArchiveHelper> cache(new ArchiveHelper(path, 0, 0, false, true, nullptr, false));
    ASSERT_TRUE(cache->Open(true));
    SFileHandle* file = nullptr;
    ASSERT_TRUE(cache->OpenFile("kept.wav", 0, &file));
    EXPECT_EQ(ReadArchiveFile(file), "kept");
    SFileCloseFile(file);
}

TEST_F(ArchiveHelperTest, CreateModeFailsWhenTheFolderCannotBeMade) {
    // A plain file stands where a parent folder is needed, so the folder "Data/Cache/x" cannot be
    // created and OpenCreating gives up before it makes an archive.
    WriteDisk(Path("Data/Cache"), "a file where the folder goes");
    RefPtr<ArchiveHelper> cache(new ArchiveHelper(Path("Data/Cache/x/patch-base-1.kvr"), 0, 0, false, true,
                                                  nullptr, false));
    EXPECT_FALSE(cache->Open(true));
    EXPECT_EQ(cache->GetHandle(), 0u);
    EXPECT_EQ(ReadDisk(Path("Data/Cache")), "a file where the folder goes");
}

}  // namespace
}  // namespace Duvaz

namespace Duvaz {
namespace {

// The library searches in ascending priority: our larger (newer) priority must be found first, and
// the alternate cache's -1 still opens, after all others.
TEST_F(ArchiveHelperTest, TheNewestArchiveIsTheLibrarysFirst) {
    // The vector keeps all four archives open together; dropping a helper would close its archive
    // and take it out of the search.
    std::vector<RefPtr<ArchiveHelper>> archives;
    for (int32_t priority : {-1, 101, 102, 100}) {
        const std::string path = Path("build" + std::to_string(priority) + ".kvr");
        ASSERT_TRUE(Testing::WriteArchive(path, {{"same.txt", "build " + std::to_string(priority)}}));
        archives.emplace_back(new ArchiveHelper(path, priority, 0, false, false, nullptr, false));
        ASSERT_TRUE(archives.back()->Open(false)) << priority;
    }
    SFileHandle* file = nullptr;
    // The loose open names no archive, and all four hold "same.txt", so the content tells which
    // one was searched first.
    ASSERT_TRUE(SFileOpenLooseFile("same.txt", &file));
    EXPECT_EQ(ReadArchiveFile(file), "build 102");
    SFileCloseFile(file);
    // Indexes follow the loop order: 0 is -1, 1 is 101, 2 is 102 and 3 is 100. Mirrored, they
    // become 65535, 65433, 65432 and 65434, and the handles are expected to rise in the same order
    // as those numbers.
    EXPECT_LT(archives[2]->GetHandle(), archives[1]->GetHandle());
    EXPECT_LT(archives[1]->GetHandle(), archives[3]->GetHandle());
    EXPECT_LT(archives[3]->GetHandle(), archives[0]->GetHandle());
}

}  // namespace
}  // namespace Duvaz
