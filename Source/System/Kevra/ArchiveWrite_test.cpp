// The archive writer: new archives and their layout, files created, replaced and deleted through
// change phases and read back after a reopen, the enumerators, and the write-cache journal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "System/File/File.h"
#include "System/Kevra/ArchiveOpen.h"
#include "System/Kevra/ArchiveWrite.h"
#include "System/Kevra/ChangePhaseScript.h"
#include "System/Kevra/Enumerators.h"
#include "System/Kevra/FileLookup.h"
#include "System/Kevra/KevraTestSupport.h"
#include "System/Kevra/WriteCache.h"
#include "System/Memory/Memory.h"
#include "System/Platform/File.h"

// The C library's environment list, handed on to the child processes. It is declared outside the
// unnamed namespace because it must link to the library's variable.
extern char** environ;

namespace {

using namespace Zentrova::Kevra;
using namespace Zentrova::Kevra::Testing;

// A file that cannot be opened gives an empty result, not an error, so callers check the size
// before they look at single bytes.
Bytes ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The tests rely on equal arguments giving equal text: they write Text(seed, size) and later
// compare with a fresh call instead of keeping the data.
std::string Text(const std::string& seed, size_t size) { return ScriptData(seed, size); }

// Adds creating, writing and listing to the fixture. Handles from Create are not entered in
// archives_, so a test closes them itself.
class WriterTest : public ArchiveFixture {
protected:
    uint64_t Create(const std::string& name, uint32_t userData = 0, const CreateParameters* parameters = nullptr) {
        uint64_t handle = 0;
        // An EXPECT is used because ASSERT macros return without a value and do not compile in a
        // function that returns one. After a failure the caller normally sees handle 0.
        EXPECT_TRUE(SFileCreateArchiveByPath(Path(name).c_str(), 0, userData, &handle, parameters))
            << name << ": " << LastErrorText();
        return handle;
    }
    // Writes data into a new file in pieces of piece bytes.
    static bool Add(uint64_t archive, const std::string& name, const std::string& data, uint32_t flags,
                    size_t piece = 5000) {
        SFileHandle* file = nullptr;
        // A refused creation returns false without a test failure, so tests can also expect the
        // refusal.
        if (!SFileCreateFile(archive, name.c_str(), static_cast<uint32_t>(data.size()), flags, &file)) {
            return false;
        }
        bool ok = true;
        // With the default piece, 12345 bytes go out as 5000, 5000 and 2345. Empty data makes no
        // write call at all: the file is just created and closed. The first failed write ends the
        // loop.
        for (size_t at = 0; ok && at < data.size(); at += piece) {
            ok = SFileWriteFile(file, data.data() + at, static_cast<uint32_t>(std::min(piece, data.size() - at)));
        }
        // The close comes first in the condition so that the handle is released after a failed
        // write too.
        return SFileCloseFile(file) && ok;
    }
    std::vector<std::pair<uint32_t, std::string>> Enumerate(uint64_t archive, const char* path, uint32_t flags,
                                                             uint32_t size = 260) {
        Enumerator* enumerator = nullptr;
        std::vector<std::pair<uint32_t, std::string>> seen;
        if (!SFileOpenArchiveEnumerator(archive, path, flags, &enumerator)) {
            // 99 is this helper's own mark for an enumerator that did not open; tests compare with
            // it like with a real result.
            seen.emplace_back(99, "");
            return seen;
        }
        std::vector<char> buffer(size);
        while (true) {
            const uint32_t result = SFileEnumeratorNext(enumerator, buffer.data(), size);
            // The buffer is read only for results that carry a name, since the others need not
            // have written to it.
            seen.emplace_back(result, result == kEnumFile || result == kEnumFolder || result == kEnumDeletionMarker
                                          ? buffer.data()
                                          : "");
            // These three results end a listing. The last of them is kept in the list, so tests
            // see how the enumeration ended and not just its names.
            if (result == kEnumEnd || result == kEnumEndIncomplete || result == kEnumTooLong) {
                break;
            }
        }
        SFileCloseEnumerator(enumerator);
        return seen;
    }
};

// ---- Creating --------------------------------------------------------------------------------------

TEST_F(WriterTest, UserDataPutsTheHeaderBehindItsArea) {
    // 100 bytes of user data go in front of the archive, which moves its header from offset 0 to
    // 0x200.
    uint64_t archive = Create("user.kvr", 100);
    ASSERT_NE(archive, 0u);
    ASSERT_TRUE(SFileCloseArchive(archive));
    const Bytes bytes = ReadAll(Path("user.kvr"));
    ASSERT_GE(bytes.size(), 0x200u + 44);
    // Little-endian fields: a magic, the user data size 0x64 = 100, and the header's offset 0x200.
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 12),
              (Bytes{0x4B, 0x56, 0x52, 0x1B, 0x64, 0, 0, 0, 0x00, 0x02, 0, 0}));
    // At that offset come the archive magic, which differs from the first one in its last byte,
    // and the header size 0x2C = 44.
    EXPECT_EQ(Bytes(bytes.begin() + 0x200, bytes.begin() + 0x208), (Bytes{0x4B, 0x56, 0x52, 0x1A, 0x2C, 0, 0, 0}));
    EXPECT_EQ(LoadLE16(bytes.data() + 0x20C), 1);  // version
    EXPECT_EQ(LoadLE16(bytes.data() + 0x20E), 3);  // sectors of 4096 bytes

    // Opening has to follow the offset in the user data block to find the header; the archive
    // start it reports is 512 and not 0.
    archive = OpenPath(Path("user.kvr"));
    EXPECT_EQ(SFileGetArchiveSectorSize(archive), 4096u);
    EXPECT_EQ(SFileGetHeaderSize(archive), 44u);
    uint64_t start = 0;
    ASSERT_TRUE(SFileGetArchiveStart(archive, &start));
    EXPECT_EQ(start, 512u);
}

TEST_F(WriterTest, ChunkSizesGiveVersion3AndCarryUserDataDigests) {
    CreateParameters parameters;
    // The defaults fill every field before single ones are changed, as the structure is declared
    // without initial values.
    SFileInitCreateParams(&parameters);
    EXPECT_EQ(parameters.sectorSize, 16384u);
    EXPECT_EQ(parameters.truncateOnWrite, 1);
    parameters.md5ChunkSize = 512;
    uint64_t archive = Create("chunks.kvr", 1000, &parameters);
    ASSERT_NE(archive, 0u);
    // Setting a chunk size alone is enough to get version 3 with its 208-byte header; version3 is
    // not set by the test.
    EXPECT_EQ(SFileGetArchiveVersion(archive), 3);
    EXPECT_EQ(SFileGetHeaderSize(archive), 208u);
    ASSERT_TRUE(SFileCloseArchive(archive));
    const Bytes bytes = ReadAll(Path("chunks.kvr"));
    ASSERT_GE(bytes.size(), 1536u + 208);
    EXPECT_EQ(LoadLE32(bytes.data()), kUserDataMagic);
    // 1032 is the 1000 bytes asked for plus 32, the size of two 16-byte MD5 digests. With the 12
    // bytes in front that makes 1044, and the next multiple of 512 is 1536, where the header
    // starts.
    EXPECT_EQ(LoadLE32(bytes.data() + 4), 1032u);
    EXPECT_EQ(LoadLE32(bytes.data() + 8), 1536u);
    EXPECT_EQ(LoadLE32(bytes.data() + 1536), kArchiveMagic);
    EXPECT_EQ(LoadLE32(bytes.data() + 1536 + 4), 208u);
    EXPECT_EQ(LoadLE16(bytes.data() + 1536 + 12), 3);

    // A chunk size that is not beyond the archive start changes nothing in front of it.
    parameters.md5ChunkSize = 4096;
    // With chunks of 4096 bytes the archive start stays at 512, below one chunk. No digests are
    // added, so the user data size remains exactly 100.
    archive = Create("wide.kvr", 100, &parameters);
    ASSERT_TRUE(SFileCloseArchive(archive));
    const Bytes wide = ReadAll(Path("wide.kvr"));
    EXPECT_EQ(LoadLE32(wide.data() + 4), 100u);
    EXPECT_EQ(LoadLE32(wide.data() + 8), 512u);
}

TEST_F(WriterTest, CreationFailuresLeaveNoFile) {
    CreateParameters parameters;
    SFileInitCreateParams(&parameters);
    // Creation with this chunk size has to fail, and the failed call must leave nothing at the
    // path.
    parameters.md5ChunkSize = 256;
    uint64_t archive = 0;
    EXPECT_FALSE(SFileCreateArchiveByPath(Path("small.kvr").c_str(), 0, 100, &archive, &parameters));
    EXPECT_EQ(SFileGetLastError(), 110u);
    EXPECT_FALSE(std::filesystem::exists(Path("small.kvr")));

    WriteText(Path("taken.kvr"), "someone else's file");
    // Without parameters creation does not replace an existing file. The 19 bytes checked below
    // are the length of the text written here, so the file was not emptied either.
    EXPECT_FALSE(SFileCreateArchiveByPath(Path("taken.kvr").c_str(), 0, 0, &archive, nullptr));
    EXPECT_EQ(LastErrorText(), "SFileCreateArchive - SFILE_ERROR_INVALID_PARAMETERS - " + Path("taken.kvr"));
    EXPECT_EQ(ReadAll(Path("taken.kvr")).size(), 19u);
}

TEST_F(WriterTest, CreateArchiveExPreallocatesTheHostFile) {
    // Checked up front because the fast preallocation would be denied to an ordinary user and the
    // test would fail for a reason unrelated to the archive code.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "fast preallocation is reserved to the superuser";
    }
    CreateArchiveRequest request;
    SFileInitCreateArchiveParams(&request);
    request.openFlags = Zentrova::File::kModePreallocateFast;
    request.openParams.size = 1 << 20;
    // Left at its default of 1 this asks for the file to be cut to what is used. The final check
    // needs the full megabyte to survive the change phase, so it is switched off.
    request.parameters.truncateOnWrite = 0;
    uint64_t archive = 0;
    ASSERT_TRUE(SFileCreateArchiveEx(Path("big.kvr").c_str(), &archive, &request)) << LastErrorText();
    EXPECT_EQ(std::filesystem::file_size(Path("big.kvr")), 1u << 20);
    // The file is written inside the preallocated range, so neither the write nor the tables may
    // change the size on disk.
    ASSERT_TRUE(Add(archive, "inside", "some bytes", 0));
    ASSERT_TRUE(SFileCloseArchive(archive));
    archive = OpenPath(Path("big.kvr"));
    EXPECT_EQ(Read(archive, "inside"), "some bytes");
    EXPECT_EQ(std::filesystem::file_size(Path("big.kvr")), 1u << 20);
}

// ---- Files through change phases ---------------------------------------------------------------

struct Stored {
    // Serves as the file's name, as the seed of its text and as the key under which the expected
    // text is kept.
    const char* name;
    // The flags for SFileCreateFile; they decide whether the data is compressed at all and whether
    // it is split into sectors.
    uint32_t flags;
    uint8_t method;  // the archive's compression for this file
};

TEST_F(WriterTest, EveryStoredFormReadsBackAfterAReopen) {
    const Stored forms[] = {
        {"plain.bin", 0, 0},
        {"zlib.txt", kBlockCompressed, 0x02},
        {"bzip2.txt", kBlockCompressed, 0x10},
        {"lzma.txt", kBlockCompressed, 0x12},
        {"sparse.txt", kBlockCompressed, 0x20},
        {"sparse-zlib.txt", kBlockCompressed, 0x22},
        {"sparse-bzip2.txt", kBlockCompressed, 0x30},
        {"single.txt", kBlockCompressed | kBlockSingleUnit, 0x02},
        {"empty.txt", kBlockCompressed, 0x02},
    };
    uint64_t archive = Create("forms.kvr");
    std::map<std::string, std::string> expected;
    for (const Stored& form : forms) {
        const System_SComp::Method method{form.method, 0};
        // The method belongs to the archive and not to the file, so it has to be set again before
        // each file is created.
        SFileSetCompressionMethods(archive, 1, &method);
        // The number of files so far sets the size: 10000 for the first, 10777 for the second,
        // 15439 for single.txt. Each is longer than one 4096-byte sector and none ends on a sector
        // boundary.
        const std::string data =
            std::string(form.name) == "empty.txt" ? "" : Text(form.name, 10000 + 777 * expected.size());
        ASSERT_TRUE(Add(archive, form.name, data, form.flags)) << form.name;
        expected[form.name] = data;
    }
    ASSERT_TRUE(SFileCloseArchive(archive));

    archive = OpenPath(Path("forms.kvr"));
    for (const auto& [name, data] : expected) {
        EXPECT_EQ(Read(archive, name.c_str()), data) << name;
    }
    SFileHandle* file = File(archive, "zlib.txt");
    ASSERT_NE(file, nullptr);
    // The test asked only for compression. The checksum and exists bits are added by the writer,
    // and the mask makes sure all three are there.
    EXPECT_EQ(SFileGetFileFlags(file) & (kBlockCompressed | kBlockSectorChecksums | kBlockExists),
              kBlockCompressed | kBlockSectorChecksums | kBlockExists);
    EXPECT_LT(SFileGetFileCompressedSize(file), SFileGetFileSize(file));
    file = File(archive, "single.txt");
    ASSERT_NE(file, nullptr);
    EXPECT_NE(SFileGetFileFlags(file) & kBlockSingleUnit, 0u);
    // The listfile names the files, one CR LF line each.
    const std::string listfile = Read(archive, kListfileName);
    // The count equals the number of files added, so the list does not name itself or the
    // attributes file.
    EXPECT_EQ(std::count(listfile.begin(), listfile.end(), '\n'), static_cast<long>(expected.size()));
    EXPECT_NE(listfile.find("bzip2.txt\r\n"), std::string::npos);
}

TEST_F(WriterTest, ReplacingAndDeletingInALaterPhase) {
    uint64_t archive = Create("phases.kvr");
    ASSERT_TRUE(Add(archive, "keep.txt", Text("keep", 20000), kBlockCompressed));
    ASSERT_TRUE(Add(archive, "swap.txt", Text("old", 30000), kBlockCompressed));
    ASSERT_TRUE(Add(archive, "drop.txt", Text("drop", 5000), 0));
    ASSERT_TRUE(SFileCloseArchive(archive));

    // Closing ended the first phase. The changes below start a second one on an archive that
    // already has tables and a listfile.
    archive = OpenPath(Path("phases.kvr"), kOpenWritable);
    // The refusal must not harm the running phase: the changes after it succeed and keep.txt is
    // read back whole.
    EXPECT_FALSE(Add(archive, "keep.txt", "refused", 0)) << "a duplicate without the replace flag";
    ASSERT_TRUE(Add(archive, "swap.txt", Text("new", 12345), kBlockCompressed | kCreateReplace));
    EXPECT_EQ(SFileDeleteFile(archive, "drop.txt", 0), 1u);
    // The entry is gone within the same phase, before any table is written, so the second attempt
    // finds nothing and reports error 2.
    EXPECT_EQ(SFileDeleteFile(archive, "drop.txt", 0), 0u);
    EXPECT_EQ(SFileGetLastError(), 2u);
    EXPECT_TRUE(SFileCreateDeletionMarker(archive, "gone.txt"));
    CloseArchive(archive);
    // A phase that closes properly deletes its journal as its last step. One left here would make
    // the next open undo the changes.
    EXPECT_FALSE(std::filesystem::exists(Path("phases.kvr") + kJournalSuffix));

    archive = OpenPath(Path("phases.kvr"));
    EXPECT_EQ(Read(archive, "keep.txt"), Text("keep", 20000));
    EXPECT_EQ(Read(archive, "swap.txt"), Text("new", 12345));
    // The reading helper returns the error code in angle brackets when a file cannot be read, here
    // the same code 2 as above.
    EXPECT_EQ(Read(archive, "drop.txt"), "<2>");
    EXPECT_TRUE(SFileIsDeletionMarker(archive, "gone.txt", 0));
    EXPECT_TRUE(SFileVerifyArchiveTables(archive)) << LastErrorText();
}

TEST_F(WriterTest, AnEmptyFileWrittenAfterOthersKeepsTheTablesValid) {
    uint64_t archive = Create("empty.kvr");
    ASSERT_TRUE(Add(archive, "first.txt", Text("first", 20000), kBlockCompressed));
    ASSERT_TRUE(Add(archive, "second.txt", Text("second", 3000), 0));
    // The empty file sits between others, so the file written after it shows whether its entry
    // disturbs the place where new data goes.
    ASSERT_TRUE(Add(archive, "empty.txt", "", kBlockCompressed));
    ASSERT_TRUE(Add(archive, "after.txt", Text("after", 4000), 0));
    ASSERT_TRUE(SFileCloseArchive(archive));

    archive = OpenPath(Path("empty.kvr"));
    SFileHandle* empty = File(archive, "empty.txt");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(SFileGetFileSize(empty), 0u);
    // Offset 0 is before any file data. The table check further down has to accept such an entry
    // and not take it for an overlap with the header.
    EXPECT_EQ(SFileGetFileDataOffsetEntry(empty), 0u) << "an empty file is stored at offset 0";
    EXPECT_EQ(Read(archive, "after.txt"), Text("after", 4000));
    EXPECT_TRUE(SFileVerifyArchiveTables(archive)) << LastErrorText();
}

TEST_F(WriterTest, SpaceAccountingCoversAWrittenFileOnceHoweverOftenItIsAsked) {
    EXPECT_EQ(SFileHasSpaceAccounting(0), 0);
    EXPECT_FALSE(SFileAccountFileSpace(nullptr));
    uint64_t archive = Create("space.kvr");
    const std::string first = Text("first", 70000);
    SFileHandle* file = nullptr;
    // Written by hand instead of through Add, because the accounting calls need the handle while
    // it is still open.
    ASSERT_TRUE(SFileCreateFile(archive, "first.txt", static_cast<uint32_t>(first.size()), kBlockCompressed, &file));
    ASSERT_TRUE(SFileWriteFile(file, first.data(), static_cast<uint32_t>(first.size())));
    EXPECT_EQ(SFileHasSpaceAccounting(archive), 1) << "a writer was handed space";
    EXPECT_TRUE(SFileAccountFileSpace(file));
    // The second call must find the data end already behind the file and leave it there. Moving it
    // once more would open a gap, which the offset check at the end would notice.
    EXPECT_TRUE(SFileAccountFileSpace(file));
    ASSERT_TRUE(SFileCloseFile(file));
    // The next file goes right behind the first: no gap, no overlap.
    ASSERT_TRUE(Add(archive, "second.txt", Text("second", 9000), kBlockCompressed));
    ASSERT_TRUE(SFileCloseArchive(archive));

    archive = OpenPath(Path("space.kvr"));
    EXPECT_EQ(SFileHasSpaceAccounting(archive), 0) << "a reader hands out no space";
    EXPECT_EQ(Read(archive, "first.txt"), first);
    EXPECT_EQ(Read(archive, "second.txt"), Text("second", 9000));
    SFileHandle* a = File(archive, "first.txt");
    SFileHandle* b = File(archive, "second.txt");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // The second file starts at the first one's offset plus its stored size, to the byte.
    EXPECT_EQ(SFileGetFileDataOffsetEntry(b), SFileGetFileDataOffsetEntry(a) + SFileGetFileCompressedSizeEntry(a));
    EXPECT_TRUE(SFileVerifyArchiveTables(archive)) << LastErrorText();
}

TEST_F(WriterTest, AFullHashTableGrowsThroughTheListfileNames) {
    Layout layout;
    // Three files and the listfile take all four slots. Beginning a phase removes the reserved
    // files, which frees one slot for d; e then finds the table full.
    layout.hashEntries = 4;
    layout.listfile = true;
    WriteBytes(Path("small.kvr"), BuildArchive({{"a", "1"}, {"b", "2"}, {"c", "3"}}, layout));
    uint64_t archive = OpenPath(Path("small.kvr"), kOpenWritable);
    ASSERT_TRUE(Add(archive, "d", "4", 0));
    ASSERT_TRUE(Add(archive, "e", "5", 0));  // the table of 4 is full: it becomes 0x10000 entries
    // Looks into the record itself, before the close rebuilds the table. Growing needs the
    // listfile: an entry keeps only check hashes, while its new slot depends on the hash of its
    // name.
    EXPECT_EQ(GetArchivePtr(archive, false)->hashes.size(), 0x10000u);
    CloseArchive(archive);
    archive = OpenPath(Path("small.kvr"));
    for (const char* name : {"a", "b", "c", "d", "e"}) {
        // Each content is a single character, and a failed read gives at least three, such as <2>,
        // so the length alone tells success from failure.
        EXPECT_EQ(Read(archive, name).size(), 1u) << name;
    }
    EXPECT_TRUE(SFileVerifyArchiveTables(archive)) << LastErrorText();
}

TEST_F(WriterTest, AnIncompleteListfileKeepsTheArchiveAsItWas) {
    Layout layout;
    layout.listfile = false;
    WriteBytes(Path("unnamed.kvr"), BuildArchive({{"a", "1"}, {"b", "2"}}, layout));
    const Bytes before = ReadAll(Path("unnamed.kvr"));
    uint64_t archive = OpenPath(Path("unnamed.kvr"), kOpenWritable);
    // Adding works, since the new name is known. The missing names of a and b matter only when the
    // hash table is rebuilt at the close.
    ASSERT_TRUE(Add(archive, "c", "3", 0));
    // The list is emptied so that the fixture does not close this handle again: the test needs the
    // result of the close for itself.
    archives_.clear();
    EXPECT_FALSE(SFileCloseArchive(archive)) << "the hash table cannot be rebuilt without the names";
    EXPECT_TRUE(std::filesystem::exists(Path("unnamed.kvr") + kJournalSuffix));
    // Even this open without write access puts the archive back from the journal, so the
    // comparison with the earlier bytes has to come after it.
    archive = OpenPath(Path("unnamed.kvr"));
    EXPECT_EQ(ReadAll(Path("unnamed.kvr")), before);
    EXPECT_EQ(Read(archive, "a"), "1");
}

TEST_F(WriterTest, AnInPlaceWriteStartsTheChangePhase) {
    uint64_t archive = Create("inplace.kvr");
    ASSERT_TRUE(Add(archive, "text", Text("first", 9000), kBlockCompressed));
    ASSERT_TRUE(SFileCloseArchive(archive));
    archive = OpenPath(Path("inplace.kvr"), kOpenWritable);
    // Opening for an in-place write is already a change. The journal has to be there before the
    // first byte is overwritten, which is why it is checked before the write.
    SFileHandle* file = File(archive, "text", kFileInPlace | kFileWrite);
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(std::filesystem::exists(Path("inplace.kvr") + kJournalSuffix));
    // The new content is shorter, 4000 bytes over 9000. The read at the end compares the whole
    // text, so the old tail must not remain.
    const std::string shorter = Text("second", 4000);
    ASSERT_TRUE(SFileWriteFile(file, shorter.data(), static_cast<uint32_t>(shorter.size())));
    CloseFile(file);
    CloseArchive(archive);
    archive = OpenPath(Path("inplace.kvr"));
    EXPECT_EQ(Read(archive, "text"), shorter);
}

TEST_F(WriterTest, FileTimesGoIntoTheAttributes) {
    uint64_t archive = Create("times.kvr");
    SFileHandle* file = nullptr;
    ASSERT_TRUE(SFileCreateFile(archive, "dated.txt", 5, 0, &file));
    ASSERT_TRUE(SFileWriteFile(file, "hello", 5));
    // The time is set on the open write handle; it reaches the disk only when the archive closes
    // and writes its attributes file.
    ASSERT_TRUE(SFileSetFileTime(file, 123456789));
    ASSERT_TRUE(SFileCloseFile(file));
    ASSERT_TRUE(SFileCloseArchive(archive));
    archive = OpenPath(Path("times.kvr"));
    file = File(archive, "dated.txt");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(SFileGetFileTime(file), 123456789u);
    // A failed read starts with an opening angle bracket, so any other first character shows that
    // the attributes file exists.
    EXPECT_NE(Read(archive, kAttributesName).substr(0, 1), "<");
}

TEST_F(WriterTest, NamesWithLineBreaksAndLooseNamesOutsideTheBaseAreRefused) {
    uint64_t archive = Create("names.kvr");
    SFileHandle* file = nullptr;
    // The listfile holds one name on a line. A name with a line break would be read back as two
    // names, and neither would match the entry.
    EXPECT_FALSE(SFileCreateFile(archive, "two\nlines", 1, 0, &file));
    // The loose flag sends the file to the disk, so a name that climbs out of the base folder has
    // to be refused before anything is created there.
    EXPECT_FALSE(SFileCreateFile(archive, "..\\escape.txt", 1, kCreateLoose, &file));
    EXPECT_FALSE(std::filesystem::exists(Outside("escape.txt")));
    // The backslash becomes a folder level on disk, and the missing folder is made on the way.
    ASSERT_TRUE(SFileCreateFile(archive, "sub\\loose.txt", 4, kCreateLoose, &file));
    ASSERT_TRUE(SFileWriteFile(file, "disk", 4));
    SFileCloseFile(file);
    EXPECT_EQ(ReadAll(Path("sub/loose.txt")), (Bytes{'d', 'i', 's', 'k'}));
    // With no archive and these flag bits the name is taken as a disk path, and the answer 2 says
    // that a disk file was deleted. Without the bits the next call is refused with error 87.
    EXPECT_EQ(SFileDeleteFile(0, Path("sub/loose.txt").c_str(), 0x8 | 0x1), 2u);
    EXPECT_EQ(SFileDeleteFile(0, "whatever", 0), 0u);
    EXPECT_EQ(SFileGetLastError(), 87u);
    EXPECT_TRUE(SFileCloseArchive(archive));
}

TEST_F(WriterTest, CopiesKeepTheBytesOrTheContent) {
    uint64_t source = Create("source.kvr");
    ASSERT_TRUE(Add(source, "packed.txt", Text("packed", 40000), kBlockCompressed));
    ASSERT_TRUE(SFileCloseArchive(source));
    source = OpenPath(Path("source.kvr"));
    uint64_t target = Create("target.kvr");
    SFileHandle* file = File(source, "packed.txt");
    ASSERT_NE(file, nullptr);
    // This copy is expected to take the stored bytes over as they are; the stored size compared at
    // the end would hardly match by chance after a recompression.
    ASSERT_TRUE(SFileCopyFile(file, target, "fast.txt", 0, 0)) << LastErrorText();
    // Starts at byte 1000, so the copy holds the last 39000 of the 40000 bytes. A copy from the
    // middle of the content cannot reuse the stored sectors.
    ASSERT_TRUE(SFileCopyFileSlow(file, target, "slow.txt", 0, 1000)) << LastErrorText();
    const uint64_t stored = SFileGetFileCompressedSize(file);
    ASSERT_TRUE(SFileCloseArchive(target));
    target = OpenPath(Path("target.kvr"));
    EXPECT_EQ(Read(target, "fast.txt"), Text("packed", 40000));
    EXPECT_EQ(Read(target, "slow.txt"), Text("packed", 40000).substr(1000));
    SFileHandle* fast = File(target, "fast.txt");
    ASSERT_NE(fast, nullptr);
    EXPECT_EQ(SFileGetFileCompressedSize(fast), stored);
}

TEST_F(WriterTest, ACompressorWritesTheStoredFormWhereItIsPointed) {
    uint64_t archive = Create("methods.kvr");
    SFileHandle* compressor = nullptr;
    const std::string data = Text("packed", 10000);
    // The archive lends only its settings and methods. No entry is made for the data, and the
    // block count further down stays 0.
    ASSERT_TRUE(SFileOpenKevraCompressor(archive, static_cast<uint32_t>(data.size()), kBlockCompressed, &compressor));
    SFileHandle* target = nullptr;
    // Flag 0 demands that the file does not exist yet, so it starts empty and its final size is
    // just what the compressor wrote.
    ASSERT_TRUE(CreateHostFile(Path("stored.bin").c_str(), 0, &target));
    // The target must be set before the first write, because until then the compressor has nowhere
    // to put its sectors.
    ASSERT_TRUE(SetFileBacking(compressor, RecordOf(target), 0));
    ASSERT_TRUE(SFileWriteFile(compressor, data.data(), static_cast<uint32_t>(data.size())));
    // Read before the close, as the record may go away with the handle.
    const uint64_t stored = RecordOf(compressor)->entry.storedSize;
    // The compressor holds a counted reference to the host file. It is closed first, so the host
    // file's own handle is the last one when it is released.
    SFileCloseFile(compressor);
    FreeFileHandle(target);
    EXPECT_GT(stored, 0u);
    EXPECT_LT(stored, data.size());
    EXPECT_EQ(std::filesystem::file_size(Path("stored.bin")), stored);
    EXPECT_EQ(SFileGetBlockCount(archive), 0u);
    ASSERT_TRUE(SFileCloseArchive(archive));
}

TEST_F(WriterTest, MemoryFilesReadTheCallersBuffer) {
    Zentrova::Memory::ByteArray bytes;
    // The file reads from this buffer, so the array has to live until the file is closed.
    ASSERT_TRUE(Zentrova::Memory::ResizeByteArray(bytes, 5));
    std::memcpy(bytes.bytes, "bytes", 5);
    SFileHandle* file = nullptr;
    ASSERT_TRUE(SFileOpenMemoryFile(&file, &bytes));
    char read[5] = {};
    uint32_t count = 0;
    EXPECT_TRUE(SFileReadFile(file, read, 5, &count));
    // The five characters have no terminating null; the string is built from the count that was
    // read.
    EXPECT_EQ(std::string(read, count), "bytes");
    SFileCloseFile(file);
}

// ---- Enumerators -------------------------------------------------------------------------------

TEST_F(WriterTest, FoldersComeBeforeTheirFiles) {
    uint64_t archive = Create("tree.kvr");
    ASSERT_TRUE(Add(archive, "a\\b\\x.txt", "x", 0));
    ASSERT_TRUE(Add(archive, "a\\d.txt", "d", 0));
    ASSERT_TRUE(SFileCloseArchive(archive));
    archive = OpenPath(Path("tree.kvr"));
    using Seen = std::vector<std::pair<uint32_t, std::string>>;
    // The bits are 0x2 for files, 0x4 for folders and 0x1 to go down into folders. Without 0x1
    // only the top level is listed, which holds the folder a and no file.
    EXPECT_EQ(Enumerate(archive, "", 0x6), (Seen{{3, "a"}, {0, ""}}));
    EXPECT_EQ(Enumerate(archive, "", 0x7), (Seen{{3, "a"}, {3, "a\\b"}, {2, "a\\b\\x.txt"}, {2, "a\\d.txt"}, {0, ""}}));
    // With a start folder the names are given relative to it, and a trailing slash, as in the next
    // call, makes no difference.
    EXPECT_EQ(Enumerate(archive, "a", 0x2), (Seen{{2, "d.txt"}, {0, ""}}));
    EXPECT_EQ(Enumerate(archive, "a/", 0x7), (Seen{{3, "b"}, {2, "b\\x.txt"}, {2, "d.txt"}, {0, ""}}));
    // The name a\b\x.txt has nine characters and needs ten bytes with its null, so a buffer of
    // nine ends the listing with result 6.
    EXPECT_EQ(Enumerate(archive, "", 0x3, 9), (Seen{{6, ""}}));
    // Asking for neither files nor folders is refused when the enumerator is opened, with error
    // 87.
    EXPECT_EQ(Enumerate(archive, "", 0x0), (Seen{{99, ""}}));
    EXPECT_EQ(SFileGetLastError(), 87u);
}

TEST_F(WriterTest, BlockOrderAndDeletionMarkers) {
    uint64_t archive = Create("order.kvr");
    ASSERT_TRUE(Add(archive, "zeta", "1", 0));
    ASSERT_TRUE(Add(archive, "alpha", "2", 0));
    ASSERT_TRUE(SFileCreateDeletionMarker(archive, "marked"));
    ASSERT_TRUE(SFileCloseArchive(archive));
    archive = OpenPath(Path("order.kvr"));
    using Seen = std::vector<std::pair<uint32_t, std::string>>;
    // Names come in alphabetical order unless bit 0x10 asks for the order of the block table,
    // which here is the order of creation.
    EXPECT_EQ(Enumerate(archive, "", 0x2), (Seen{{2, "alpha"}, {2, "zeta"}, {0, ""}}));
    EXPECT_EQ(Enumerate(archive, "", 0x12), (Seen{{2, "zeta"}, {2, "alpha"}, {0, ""}}));
    // Bit 0x8 adds deletion markers. They are sorted in among the files and told apart by result 4
    // instead of 2.
    EXPECT_EQ(Enumerate(archive, "", 0xA), (Seen{{2, "alpha"}, {4, "marked"}, {2, "zeta"}, {0, ""}}));
    EXPECT_TRUE(SFileIsArchivePopulated(archive));
}

TEST_F(WriterTest, WithoutAListfileOnlyBlockOrderOpens) {
    WriteBytes(Path("bare.kvr"), BuildArchive({{"one", "1"}, {"two", "2"}}));
    const uint64_t archive = OpenPath(Path("bare.kvr"));
    using Seen = std::vector<std::pair<uint32_t, std::string>>;
    // The alphabetical listing needs the names of a listfile and does not open without one. Block
    // order does open, but has no name to give and ends with result 1, the incomplete end, instead
    // of 0.
    EXPECT_EQ(Enumerate(archive, "", 0x2), (Seen{{99, ""}}));
    EXPECT_EQ(Enumerate(archive, "", 0x12), (Seen{{1, ""}}));
}

TEST_F(WriterTest, FolderArchivesEnumerateTheirDisk) {
    WriteText(Path("folder/top.txt"), "t");
    WriteText(Path("folder/sub/inner.txt"), "i");
    const uint64_t archive = OpenPath(Path("folder"));
    using Seen = std::vector<std::pair<uint32_t, std::string>>;
    // On disk the files of a folder come before its subfolders, the reverse of the order in an
    // archive. Names still use backslashes.
    EXPECT_EQ(Enumerate(archive, "", 0x7), (Seen{{2, "top.txt"}, {3, "sub"}, {2, "sub\\inner.txt"}, {0, ""}}));
}

// ---- The journal and crash safety --------------------------------------------------------------

TEST_F(WriterTest, AJournalOfTheWrongSizeIsDroppedUntouched) {
    uint64_t archive = Create("journal.kvr");
    ASSERT_TRUE(Add(archive, "file", Text("data", 9000), kBlockCompressed));
    ASSERT_TRUE(SFileCloseArchive(archive));
    const Bytes before = ReadAll(Path("journal.kvr"));

    // A real journal of the archive (as a change phase begins), then one byte more.
    archive = OpenPath(Path("journal.kvr"), kOpenWritable);
    ArchiveRecord* record = GetArchivePtr(archive, false);
    // The tables have to be loaded first, because the journal stores a copy of them and tables are
    // otherwise read only when needed.
    InitializeTables(record);
    ASSERT_TRUE(WriteArchiveJournal(record));
    // No change was begun, only the journal written, so this close leaves both the journal and the
    // archive as they are.
    CloseArchive(archive);
    const std::string journal = Path("journal.kvr") + kJournalSuffix;
    Bytes bytes = ReadAll(journal);
    // The journal is a fixed head, the saved header with its length at byte 8, a second part with
    // its length at byte 20, and 16 bytes at the end. The size must match exactly.
    ASSERT_EQ(bytes.size(), kJournalHeadSize + LoadLE32(bytes.data() + 8) + LoadLE32(bytes.data() + 20) + 16);
    EXPECT_EQ(LoadLE32(bytes.data() + 8), 44u);
    bytes.push_back(0);
    WriteBytes(journal, bytes);
    Bytes damaged = before;
    // With its first byte cleared the archive opens only if the journal is applied, so a failed
    // open proves that it was not.
    damaged[0] = 0;  // a header the journal would put back
    WriteBytes(Path("journal.kvr"), damaged);
    uint64_t reopened = 0;
    EXPECT_FALSE(SFileOpenArchive(Path("journal.kvr").c_str(), 0, 0, &reopened));
    EXPECT_FALSE(std::filesystem::exists(journal));
    // The damaged bytes are still there: the journal was deleted without a single part of it being
    // written back.
    EXPECT_EQ(ReadAll(Path("journal.kvr")), damaged);
}

TEST_F(WriterTest, AFlushAndCloseLeavesTheJournalThatUndoesThePhase) {
    uint64_t archive = Create("backout.kvr");
    ASSERT_TRUE(Add(archive, "kept", Text("kept", 7000), kBlockCompressed));
    ASSERT_TRUE(SFileCloseArchive(archive));
    const Bytes before = ReadAll(Path("backout.kvr"));
    archive = OpenPath(Path("backout.kvr"), kOpenWritable);
    ASSERT_TRUE(Add(archive, "added", Text("added", 50000), kBlockCompressed));
    // The phase holds both an added and a deleted file, so undoing it has to remove the one and
    // bring back the other.
    EXPECT_EQ(SFileDeleteFile(archive, "kept", 0), 1u);
    archives_.clear();
    // This close writes no tables and keeps the journal, which makes it a way to abandon a phase
    // and stands in for a crash within one process.
    ASSERT_TRUE(SFileFlushAndCloseArchive(archive));
    EXPECT_TRUE(std::filesystem::exists(Path("backout.kvr") + kJournalSuffix));
    archive = OpenPath(Path("backout.kvr"));
    // The open has restored the archive and cut it to its old length; the comparison covers the
    // whole file, including the 50000 bytes written behind the old end.
    EXPECT_EQ(ReadAll(Path("backout.kvr")), before);
    EXPECT_EQ(Read(archive, "kept"), Text("kept", 7000));
    EXPECT_EQ(Read(archive, "added"), "<2>");
}

TEST_F(WriterTest, ANewArchiveThatNeverClosedOpensEmpty) {
    uint64_t archive = Create("fresh.kvr");
    ASSERT_TRUE(Add(archive, "lost", Text("lost", 30000), kBlockCompressed));
    // A new archive is in its first change phase from the start, so leaving it this way undoes
    // everything since its creation.
    ASSERT_TRUE(SFileFlushAndCloseArchive(archive));
    archive = OpenPath(Path("fresh.kvr"));
    EXPECT_EQ(Read(archive, "lost"), "<2>");
    // Only the 44 bytes of the header are left.
    EXPECT_EQ(std::filesystem::file_size(Path("fresh.kvr")), 44u);
    // And it takes changes again.
    CloseArchive(archive);
    // The restored header has to describe an archive that can still be changed, with no tables of
    // an earlier phase to build on.
    archive = OpenPath(Path("fresh.kvr"), kOpenWritable);
    ASSERT_TRUE(Add(archive, "kept", "kept", 0));
    CloseArchive(archive);
    archive = OpenPath(Path("fresh.kvr"));
    EXPECT_EQ(Read(archive, "kept"), "kept");
}

// A read-only open of an archive while a handle of this process has it in a change phase: the open
// fails and the journal, the writer's way back, stays as it was.
TEST_F(WriterTest, AnOpenDuringAChangePhaseLeavesTheJournalAlone) {
    uint64_t archive = Create("live.kvr");
    ASSERT_TRUE(Add(archive, "old", Text("old", 40000), kBlockCompressed));
    ASSERT_TRUE(SFileCloseArchive(archive));
    archive = OpenPath(Path("live.kvr"), kOpenWritable);
    // Stored without compression, so the host file surely grows while the phase runs, before any
    // table is written.
    ASSERT_TRUE(Add(archive, "new", Text("new", 300000), 0));
    const std::string journal = Path("live.kvr") + kJournalSuffix;
    // Both files are recorded now and compared after the refused open, to show that it wrote to
    // neither of them.
    const Bytes held = ReadAll(journal);
    ASSERT_FALSE(held.empty());
    const Bytes during = ReadAll(Path("live.kvr"));

    uint64_t reader = 0;
    // A journal normally tells an open to restore. Here its writer is alive, and restoring would
    // destroy the changes in progress, so the open has to fail instead.
    EXPECT_FALSE(SFileOpenArchive(Path("live.kvr").c_str(), 0, 0, &reader));
    EXPECT_NE(LastErrorText().find("archive in a change phase"), std::string::npos) << LastErrorText();
    EXPECT_NE(LastErrorText().find(journal), std::string::npos) << LastErrorText();
    EXPECT_EQ(ReadAll(journal), held);
    EXPECT_EQ(ReadAll(Path("live.kvr")), during);

    archives_.clear();
    // The writer can still finish its phase normally, with both the old and the new file readable
    // afterwards.
    ASSERT_TRUE(SFileCloseArchive(archive));
    EXPECT_FALSE(std::filesystem::exists(journal));
    reader = OpenPath(Path("live.kvr"));
    EXPECT_EQ(Read(reader, "new"), Text("new", 300000));
    EXPECT_EQ(Read(reader, "old"), Text("old", 40000));
}

// The other order: a reader opened before the phase keeps reading the files it knows, byte for byte,
// while a handle of this process writes and after it closed.
TEST_F(WriterTest, AReaderOpenedBeforeAChangePhaseReadsItsFiles) {
    uint64_t archive = Create("early.kvr");
    for (const ScriptFile& file : ScriptBefore()) {
        ASSERT_TRUE(Add(archive, file.name, file.data, kBlockCompressed));
    }
    ASSERT_TRUE(SFileCloseArchive(archive));
    // This reader takes its tables into memory at once. Space freed during a phase is not reused
    // in that phase, so the offsets it knows keep pointing at unchanged bytes.
    const uint64_t reader = OpenPath(Path("early.kvr"), kOpenLoadTables);
    // One that reads its tables only when first asked finds them gone, and says so.
    const uint64_t lazy = OpenPath(Path("early.kvr"));
    // Set inside the callback, so the test cannot pass if the callback is never run.
    bool checked = false;
    ASSERT_TRUE(RunChangePhase(Path("early.kvr").c_str(), [&] {
        for (const ScriptFile& file : ScriptBefore()) {
            // A plain comparison inside EXPECT_TRUE reports just the file name on a mismatch, not
            // two long texts.
            EXPECT_TRUE(Read(reader, file.name.c_str()) == file.data) << file.name;
        }
        // This handle has to read its tables now, from a file whose header and tables are no
        // longer the ones it opened. It must report that and not return data found through wrong
        // offsets.
        EXPECT_EQ(Read(lazy, "dir\\f12").substr(0, 1), "<");
        EXPECT_NE(std::string(Zentrova::Error::GetRecordText(Zentrova::Error::GetLastErrorRecord()))
                      .find("archive changed since it was opened"),
                  std::string::npos);
        checked = true;
    }));
    EXPECT_TRUE(checked);
    // The completed phase does not help the late reader: the new tables do not belong to the
    // archive state it opened.
    EXPECT_EQ(Read(lazy, "dir\\f12").substr(0, 1), "<");
    for (const ScriptFile& file : ScriptBefore()) {
        EXPECT_TRUE(Read(reader, file.name.c_str()) == file.data) << file.name;
    }
    const uint64_t after = OpenPath(Path("early.kvr"));
    for (const ScriptFile& file : ScriptAfter()) {
        EXPECT_TRUE(Read(after, file.name.c_str()) == file.data) << file.name;
    }
}

// Space a phase frees goes to files of a later phase wherever it lies; the tables stay valid.
TEST_F(WriterTest, TablesVerifyAfterFreedSpaceIsReused) {
    uint64_t archive = Create("reuse.kvr");
    for (int i = 0; i < 12; ++i) {
        // Twelve uncompressed files of 6000 bytes, one behind the other, so that deleting every
        // second one leaves separate holes and not one large gap.
        ASSERT_TRUE(Add(archive, "plain" + std::to_string(i), Text("plain" + std::to_string(i), 6000), 0));
    }
    ASSERT_TRUE(Add(archive, "packed", Text("packed", 30000), kBlockCompressed));
    ASSERT_TRUE(SFileCloseArchive(archive));
    archive = OpenPath(Path("reuse.kvr"), kOpenWritable);
    for (int i = 0; i < 12; i += 2) {
        ASSERT_EQ(SFileDeleteFile(archive, ("plain" + std::to_string(i)).c_str(), 0), 1u);
    }
    archives_.clear();
    ASSERT_TRUE(SFileCloseArchive(archive));
    // A new open starts a new phase. Within the phase that deleted the files their space would not
    // have been handed out.
    archive = OpenPath(Path("reuse.kvr"), kOpenWritable);
    for (int i = 0; i < 12; i += 2) {
        ASSERT_TRUE(Add(archive, "again" + std::to_string(i), Text("again" + std::to_string(i), 6000), 0));
    }
    archives_.clear();
    ASSERT_TRUE(SFileCloseArchive(archive));

    archive = OpenPath(Path("reuse.kvr"));
    EXPECT_TRUE(SFileVerifyArchiveTables(archive));
    // The new files sit in the freed space, before files of lower table positions.
    ArchiveRecord* record = GetArchivePtr(archive, false);
    ASSERT_NE(record, nullptr);
    bool before = false;
    for (size_t i = 1; i < record->blocks.size(); ++i) {
        // A later table position with a lower offset shows that a hole was filled. Entries without
        // stored bytes are skipped, because their offset says nothing about the layout.
        before = before || (record->blocks[i].storedSize > 0 && record->blocks[i - 1].storedSize > 0 &&
                            record->blocks[i].dataOffset < record->blocks[i - 1].dataOffset);
    }
    EXPECT_TRUE(before);
    for (int i = 0; i < 12; ++i) {
        // Even numbers were replaced by the again files, odd ones are the untouched neighbours.
        // Reading both shows that the new data did not run over its hole.
        const std::string name = (i % 2 == 0 ? "again" : "plain") + std::to_string(i);
        EXPECT_EQ(Read(archive, name.c_str()), Text(name, 6000)) << name;
    }
    EXPECT_EQ(Read(archive, "packed"), Text("packed", 30000));
}

// Which of the two states the archive at path is in: "before", "after", or what is wrong.
std::string StateOf(const std::string& path) {
    uint64_t archive = 0;
    // This open restores the archive when a journal was left behind, so the answer describes the
    // state after recovery, not the raw file.
    if (!SFileOpenArchive(path.c_str(), 0, 0, &archive)) {
        return "lost: " + std::to_string(SFileGetLastError());
    }
    std::string state;
    // Each state is tested by content: all its files must load with the right bytes. Checking only
    // names would miss a file that is half old and half new.
    for (const auto& [name, files] : {std::pair("before", ScriptBefore()), std::pair("after", ScriptAfter())}) {
        bool all = true;
        for (const ScriptFile& file : files) {
            void* data = nullptr;
            uint32_t size = 0;
            // Once one file has failed, the rest are not loaded any more.
            all = all && SFileLoadFile(archive, file.name.c_str(), &data, &size, 0, 0) &&
                  std::string(static_cast<char*>(data), size) == file.data;
            Zentrova::Memory::Free(data);
        }
        // Looks for a file that only the other state has: new\g0 when testing for before, dir\f0
        // when testing for after. Finding it means that the two states are mixed.
        const bool other = SFileLookupFile(archive, name == std::string("before") ? "new\\g0" : "dir\\f0", 0, nullptr) != 0;
        if (all && !other && state.empty()) {
            state = name;
        }
    }
    // Verified while the archive is open, but reported last, so that a correct content with broken
    // tables gets its own text.
    const bool tables = SFileVerifyArchiveTables(archive);
    SFileCloseArchive(archive);
    if (state.empty()) {
        return "mixed";
    }
    return tables ? state : state + " with bad tables";
}

// A tmpfs mounted at a folder for the object's lifetime (a small volume that fills, or one made
// read-only). Mounting needs root: Mount answers false otherwise and the test skips.
class Tmpfs {
public:
    ~Tmpfs() {
        // The folder is set only after a successful mount, so an object whose Mount failed
        // unmounts nothing. The detaching unmount also works while the fixture still has files
        // open on the volume.
        if (!folder_.empty()) {
            ::umount2(folder_.c_str(), MNT_DETACH);
        }
    }
    bool Mount(const std::string& folder, const char* options) {
        std::filesystem::create_directories(folder);
        if (::geteuid() != 0 || ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options) != 0) {
            return false;
        }
        folder_ = folder;
        return true;
    }
    bool SetReadOnly(bool readOnly) {
        // A remount changes the flags of the mounted volume and keeps its files, so an archive can
        // be written first and then met on a read-only disk.
        return ::mount("tmpfs", folder_.c_str(), "tmpfs", MS_REMOUNT | (readOnly ? MS_RDONLY : 0), nullptr) == 0;
    }

private:
    std::string folder_;
};

// A journal whose restore cannot complete (the volume is read-only) stays, the open says so, and the
// next open restores it.
TEST_F(WriterTest, AJournalThatWasNotRestoredStaysForTheNextOpen) {
    Tmpfs volume;
    // The volume object lives in the test body, so the volume goes away on each way out of the
    // test, a failed assertion included.
    if (!volume.Mount(Path("volume"), "size=4m")) {
        GTEST_SKIP() << "mounting a tmpfs needs root";
    }
    const std::string path = Path("volume/kept.kvr");
    uint64_t archive = 0;
    ASSERT_TRUE(SFileCreateArchiveByPath(path.c_str(), 0, 0, &archive, nullptr));
    ASSERT_TRUE(Add(archive, "kept", Text("kept", 20000), kBlockCompressed));
    ASSERT_TRUE(SFileCloseArchive(archive));
    const Bytes before = ReadAll(path);
    archive = OpenPath(path, kOpenWritable);
    ASSERT_TRUE(Add(archive, "dropped", Text("dropped", 90000), kBlockCompressed));
    archives_.clear();
    // The handle must be closed before the switch to read-only: the kernel refuses that remount
    // while a file is open for writing.
    ASSERT_TRUE(SFileFlushAndCloseArchive(archive));  // the phase is dropped: its journal stays
    const std::string journal = path + kJournalSuffix;
    const Bytes held = ReadAll(journal);
    ASSERT_FALSE(held.empty());

    ASSERT_TRUE(volume.SetReadOnly(true));
    uint64_t reader = 0;
    EXPECT_FALSE(SFileOpenArchive(path.c_str(), 0, 0, &reader));
    EXPECT_NE(LastErrorText().find("journal not restored - " + journal), std::string::npos) << LastErrorText();
    // The journal is the only copy of the old state, so a failed restore must not delete or
    // shorten it.
    EXPECT_EQ(ReadAll(journal), held);

    ASSERT_TRUE(volume.SetReadOnly(false));
    // The same open now succeeds, restores the archive and removes the journal.
    reader = OpenPath(path);
    EXPECT_FALSE(std::filesystem::exists(journal));
    EXPECT_EQ(ReadAll(path), before);
    EXPECT_EQ(Read(reader, "kept"), Text("kept", 20000));
    EXPECT_EQ(Read(reader, "dropped"), "<2>");
}

// Change phases on a volume that fills part way (a filler of random size before each): a failed
// write fails the close with the core's no-space error, and every archive is afterwards exactly as
// before its phase or as after it.
TEST_F(WriterTest, PhasesOnAFullVolumeLeaveTheStateBeforeOrAfter) {
    Tmpfs volume;
    if (!volume.Mount(Path("volume"), "size=6m")) {
        GTEST_SKIP() << "mounting a tmpfs needs root";
    }
    // The base archive lies outside the small volume, so it is not affected by the filler and can
    // be copied anew for each run.
    uint64_t archive = Create("base.kvr");
    for (const ScriptFile& file : ScriptBefore()) {
        ASSERT_TRUE(Add(archive, file.name, file.data, kBlockCompressed));
    }
    ASSERT_TRUE(SFileCloseArchive(archive));
    const std::string path = Path("volume/phase.kvr");
    const std::string filler = Path("volume/filler");
    const auto available = [&] { return std::filesystem::space(Path("volume")).available; };
    // What one phase takes of the volume, journal included.
    const uintmax_t empty = available();
    std::filesystem::copy_file(Path("base.kvr"), path);
    const uintmax_t copied = available();
    ASSERT_TRUE(RunChangePhase(path.c_str()));
    ASSERT_EQ(StateOf(path), "after");
    // The growth through the phase, plus the copy itself, plus 64 KiB. With 6000 KiB free at
    // first, 5000 after the copy and 4600 after the phase this gives 400 + 1000 + 64 = 1464 KiB.
    // The minimum keeps the unsigned difference from wrapping if the phase gave space back.
    const uintmax_t need = copied - std::min(copied, available()) + (empty - copied) + 64 * 1024;
    std::filesystem::remove(path);

    // A constant seed repeats the same series of room sizes in each run of the test.
    std::mt19937 random(42);
    std::map<std::string, int> states;
    int refused = 0;
    constexpr int kRuns = 50;
    for (int run = 0; run < kRuns; ++run) {
        // The archive of the run before is still there and is overwritten.
        std::filesystem::copy_file(Path("base.kvr"), path, std::filesystem::copy_options::overwrite_existing);
        // The room goes from nothing to a quarter more than needed, so some phases run out of
        // space early, some late and some not at all.
        const uintmax_t room = static_cast<uintmax_t>(random() % (need + need / 4));
        const uintmax_t free = available();
        {
            // The stream lives in a block of its own: it has to be closed, with its last bytes
            // written out, before the phase starts.
            std::ofstream out(filler, std::ios::binary | std::ios::trunc);
            const std::string block(4096, 'x');
            // Writes 4 KiB blocks until only about room bytes are free. The sum on the left avoids
            // a negative unsigned difference when room is larger than free, in which case no block
            // is written. A failed write also ends the loop.
            for (uintmax_t put = 0; put + room < free && out; put += block.size()) {
                out.write(block.data(), static_cast<std::streamsize>(block.size()));
            }
        }
        bool closed = false;
        const bool ok = RunChangePhase(path.c_str(), {}, &closed);
        // Taken right after the phase, since StateOf opens the archive and can replace the last
        // error.
        const uint32_t error = SFileGetLastError();
        const std::string state = StateOf(path);
        EXPECT_TRUE(state == "before" || state == "after") << "run " << run << ": " << state;
        // Success of all steps must mean the new state, and a refused close the old one. A run in
        // which a step failed but the close succeeded may end in either state.
        if (ok) {
            EXPECT_EQ(state, "after") << "run " << run;
        }
        if (!closed) {
            ++refused;
            // The close has to report the full disk itself and not just a general write failure.
            EXPECT_EQ(error, uint32_t{Zentrova::Error::kDiskFull}) << "run " << run;
            EXPECT_EQ(state, "before") << "run " << run;
        }
        ++states[state];
        // StateOf has opened the archive by now, so a journal left by a failed phase has been used
        // and removed.
        EXPECT_FALSE(std::filesystem::exists(path + kJournalSuffix)) << "run " << run;
        // Frees the volume again, so that the next copy of the base archive fits.
        std::filesystem::remove(filler);
    }
    // Guards the test itself: if no phase had failed, or none had succeeded, the checks in the
    // loop would have shown very little.
    EXPECT_GT(states["before"], 0);
    EXPECT_GT(states["after"], 0);
    EXPECT_GT(refused, 0);
    RecordProperty("before", states["before"]);
    RecordProperty("after", states["after"]);
    RecordProperty("closes refused", refused);
}

#ifdef CHANGE_CHILD_PATH
// Starts the child on path; with a delay it is killed part way, with hold it stops midway (see the
// child). Its pid, or -1.
pid_t SpawnChild(const std::string& path, long delay, bool hold = false) {
    const std::string delayText = std::to_string(delay);
    // The child's standard output goes into this file, from which WaitChild reads the duration.
    // Naming it after the archive keeps the children apart.
    const std::string output = path + ".out";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    char holdText[] = "hold";
    // Program, archive path, delay and, if asked for, the word hold. Without it the first null
    // already ends the list.
    char* arguments[] = {const_cast<char*>(CHANGE_CHILD_PATH), const_cast<char*>(path.c_str()),
                         const_cast<char*>(delayText.c_str()), hold ? holdText : nullptr, nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, CHANGE_CHILD_PATH, &actions, nullptr, arguments, environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns an error number, not -1, so success is tested as 0.
    return spawned == 0 ? pid : -1;
}

// Waits for the child on path; its duration, or -1 when it failed or was killed.
long WaitChild(pid_t pid, const std::string& path) {
    int status = 0;
    // The negative pid is tested first because waitpid would take -1 as a wait for any child. A
    // child ended by a signal fails the WIFEXITED test and counts as failed.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return -1;
    }
    std::ifstream in(path + ".out");
    // Stays -1 when the child left its output empty.
    long spent = -1;
    in >> spent;
    return spent;
}

// Runs the child on path; with a delay it is killed part way. The child's duration, or -1.
long RunChild(const std::string& path, long delay) { return WaitChild(SpawnChild(path, delay), path); }

TEST_F(WriterTest, AKilledChangePhaseLeavesTheStateBeforeOrAfterIt) {
    uint64_t archive = Create("base.kvr");
    for (const ScriptFile& file : ScriptBefore()) {
        ASSERT_TRUE(Add(archive, file.name, file.data, kBlockCompressed));
    }
    ASSERT_TRUE(SFileCloseArchive(archive));
    // Makes sure that the starting point is recognised, as otherwise a wrong answer below could
    // come from the base archive.
    ASSERT_EQ(StateOf(Path("base.kvr")), "before");

    std::filesystem::copy_file(Path("base.kvr"), Path("whole.kvr"));
    // Delay 0 lets the child finish. Its duration is the measure for the delays below, so they
    // suit the speed of the machine.
    const long whole = RunChild(Path("whole.kvr"), 0);
    ASSERT_GT(whole, 0);
    ASSERT_EQ(StateOf(Path("whole.kvr")), "after");

    std::map<std::string, int> states;
    constexpr int kRuns = 50;
    // The delays rise evenly to 1.1 times the full duration. With a duration of 500 the first run
    // is killed after 12 and the last after 551, which is later than the phase needs.
    for (int run = 0; run < kRuns; ++run) {
        // Each run has an archive of its own, so no journal or output file of an earlier run can
        // influence it.
        const std::string path = Path("run" + std::to_string(run) + ".kvr");
        std::filesystem::copy_file(Path("base.kvr"), path);
        // Spread over the whole phase and a little beyond it.
        RunChild(path, 1 + whole * (run + 1) * 11 / (kRuns * 10));
        const std::string state = StateOf(path);
        EXPECT_TRUE(state == "before" || state == "after") << "run " << run << ": " << state;
        ++states[state];
    }
    // Only the old state has to occur. How many runs end in the new one depends on timing and is
    // just recorded.
    EXPECT_GT(states["before"], 0);
    RecordProperty("before", states["before"]);
    RecordProperty("after", states["after"]);
}

// Waits (up to a minute) for path to exist.
bool AppearsWithin(const std::string& path) {
    // The steady clock is not moved by changes of the system time, so the limit is really one
    // minute.
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!std::filesystem::exists(path)) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A writer in another process holds its journal: an open here leaves it alone in both orders, and once
// the writer is killed, the next open restores the archive from it.
TEST_F(WriterTest, AWriterInAnotherProcessHoldsItsJournal) {
    uint64_t archive = Create("base.kvr");
    for (const ScriptFile& file : ScriptBefore()) {
        ASSERT_TRUE(Add(archive, file.name, file.data, kBlockCompressed));
    }
    ASSERT_TRUE(SFileCloseArchive(archive));
    const std::string journal = Path("shared.kvr") + kJournalSuffix;

    // Writer first: the open fails while the writer lives, and the writer ends its phase whole.
    std::filesystem::copy_file(Path("base.kvr"), Path("shared.kvr"));
    pid_t writer = SpawnChild(Path("shared.kvr"), 0, true);
    // The child makes this file when it has reached the middle of its phase and then waits for the
    // go file, so the steps of both processes have a fixed order.
    ASSERT_TRUE(AppearsWithin(Path("shared.kvr.held")));
    // The child stands still here, so the journal cannot change between this copy and the
    // comparison below.
    const Bytes held = ReadAll(journal);
    uint64_t reader = 0;
    EXPECT_FALSE(SFileOpenArchive(Path("shared.kvr").c_str(), 0, 0, &reader));
    EXPECT_NE(LastErrorText().find("archive in a change phase"), std::string::npos) << LastErrorText();
    EXPECT_EQ(ReadAll(journal), held);
    WriteText(Path("shared.kvr.go"), "go");
    // A positive duration means that the child ended normally, undisturbed by the open that failed
    // meanwhile.
    ASSERT_GT(WaitChild(writer, Path("shared.kvr")), 0);
    EXPECT_EQ(StateOf(Path("shared.kvr")), "after");

    // Reader first: it reads the files it knows while the other process writes and after.
    std::filesystem::remove(Path("shared.kvr"));
    // Both signal files have to go before the second child: an old held file would end the wait
    // too early, and an old go file would let the child run on without stopping.
    std::filesystem::remove(Path("shared.kvr.held"));
    std::filesystem::remove(Path("shared.kvr.go"));
    std::filesystem::copy_file(Path("base.kvr"), Path("shared.kvr"));
    // The tables are loaded at the open, before the writer starts, as a reader that loads them
    // later would find the archive changed.
    reader = OpenPath(Path("shared.kvr"), kOpenLoadTables);
    writer = SpawnChild(Path("shared.kvr"), 0, true);
    ASSERT_TRUE(AppearsWithin(Path("shared.kvr.held")));
    for (const ScriptFile& file : ScriptBefore()) {
        EXPECT_TRUE(Read(reader, file.name.c_str()) == file.data) << file.name;
    }
    WriteText(Path("shared.kvr.go"), "go");
    ASSERT_GT(WaitChild(writer, Path("shared.kvr")), 0);
    for (const ScriptFile& file : ScriptBefore()) {
        EXPECT_TRUE(Read(reader, file.name.c_str()) == file.data) << file.name;
    }
    EXPECT_EQ(StateOf(Path("shared.kvr")), "after");

    // The writer killed midway: its journal is free, and the next open puts the archive back.
    std::filesystem::remove(Path("killed.kvr.held"));
    std::filesystem::copy_file(Path("base.kvr"), Path("killed.kvr"));
    writer = SpawnChild(Path("killed.kvr"), 0, true);
    ASSERT_TRUE(AppearsWithin(Path("killed.kvr.held")));
    // This signal cannot be caught, so the child has no chance to finish its phase or to tidy up.
    ASSERT_EQ(kill(writer, SIGKILL), 0);
    // The call is needed even though the child is dead: it collects the ended process, and -1
    // confirms that it did not exit normally.
    EXPECT_EQ(WaitChild(writer, Path("killed.kvr")), -1);
    // Has to be checked before StateOf, whose open uses the journal up.
    EXPECT_TRUE(std::filesystem::exists(Path("killed.kvr") + kJournalSuffix));
    EXPECT_EQ(StateOf(Path("killed.kvr")), "before");
    EXPECT_FALSE(std::filesystem::exists(Path("killed.kvr") + kJournalSuffix));
}

// Writers killed at random moments, each followed by opens of this process while another process
// writes the same archive: every open sees every file whole, before or after, and the last writer's
// phase is whole afterwards (no open ever took its journal).
TEST_F(WriterTest, OpensBetweenKilledAndLiveWritersSeeWholeStates) {
    uint64_t archive = Create("base.kvr");
    for (const ScriptFile& file : ScriptBefore()) {
        ASSERT_TRUE(Add(archive, file.name, file.data, kBlockCompressed));
    }
    ASSERT_TRUE(SFileCloseArchive(archive));
    std::filesystem::copy_file(Path("base.kvr"), Path("whole.kvr"));
    const long whole = RunChild(Path("whole.kvr"), 0);
    ASSERT_GT(whole, 0);

    std::mt19937 random(20261219);
    constexpr int kRuns = 50;
    std::map<std::string, int> seen;
    for (int run = 0; run < kRuns; ++run) {
        const std::string path = Path("race" + std::to_string(run) + ".kvr");
        std::filesystem::copy_file(Path("base.kvr"), path);
        // A delay from 1 to about 1.2 times the full duration, so most first writers die within
        // their phase and some finish before the kill.
        RunChild(path, 1 + static_cast<long>(random() % static_cast<uint64_t>(whole + whole / 5)));
        // Started without an open in between, so the second writer itself can meet the journal of
        // the killed one and has to restore the archive before it begins.
        const pid_t writer = SpawnChild(path, 0);
        ASSERT_GT(writer, 0);
        int status = 0;
        int opens = 0;
        // The body runs at least once, so each run has an open even when the writer ends at once.
        do {
            uint64_t reader = 0;
            // The tables are loaded with the open, so that the reader keeps one consistent state
            // while the writer goes on.
            if (!OpenWhenFree(path.c_str(), kOpenLoadTables, &reader)) {
                ADD_FAILURE() << "run " << run << ": " << LastErrorText();
                break;
            }
            std::string state;
            for (const auto& [name, files] : {std::pair("before", ScriptBefore()), std::pair("after", ScriptAfter())}) {
                bool all = true;
                for (const ScriptFile& file : files) {
                    // Only the content is compared. An empty state afterwards means that some file
                    // of each set was missing or wrong, so the reader saw a mixture.
                    all = all && Read(reader, file.name.c_str()) == file.data;
                }
                if (all && state.empty()) {
                    state = name;
                }
            }
            EXPECT_FALSE(state.empty()) << "run " << run << ", open " << opens;
            ++seen[state];
            ++opens;
            // The file handles are closed before their archive, and the list is cleared so that
            // the next round does not close them again. The loop can make many rounds, so they
            // must not pile up.
            for (SFileHandle* file : files_) {
                SFileCloseFile(file);
            }
            files_.clear();
            SFileCloseArchive(reader);
        } while (waitpid(writer, &status, WNOHANG) == 0);
        // When the loop ended normally the writer has already been collected; this call then fails
        // and leaves status as it was. After a break it waits for the writer, so that status is
        // valid below.
        if (waitpid(writer, &status, 0) == writer) {
            // reaped only now when the loop ended on a failure
        }
        // Its deletions fail where the killed writer had finished: only its end state counts.
        EXPECT_TRUE(WIFEXITED(status)) << "run " << run;
        // The first writer may have finished or not. In both cases the second one has to end in
        // the new state, which also shows that no reader undid its phase.
        EXPECT_EQ(StateOf(path), "after") << "run " << run;
        EXPECT_FALSE(std::filesystem::exists(path + kJournalSuffix)) << "run " << run;
    }
    // Killed writers leave no journal behind but the one an open restores.
    const int probe = Zentrova::Platform::OpenUnnamedFile(root_.c_str(), 0644);
    // The directory is searched only where the file system can make files without a name;
    // elsewhere a killed writer may leave a named temporary file behind.
    if (probe >= 0) {
        Zentrova::Platform::CloseFile(probe);
        for (const auto& entry : std::filesystem::directory_iterator(root_)) {
            EXPECT_EQ(entry.path().string().find(".writeCacheBackup."), std::string::npos) << entry.path();
        }
    }
    RecordProperty("opens before", seen["before"]);
    RecordProperty("opens after", seen["after"]);
}
#endif

}  // namespace
