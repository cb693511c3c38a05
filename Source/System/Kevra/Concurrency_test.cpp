/*
 * Drives the archive calls from sixteen threads at once, on archives built in a scratch folder. In
 * the first test the threads share two archive files, read by handle and by a search across the
 * open archives, and close in mixed order. In the second they start together on a freshly opened
 * archive and look files up by name and by MD5. Content() derives a file's data from the archive
 * letter and the index, so a thread can work out what it must read without shared state. Failures
 * go into an atomic counter that is checked after the joins.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "System/Kevra/KevraTestSupport.h"
#include "System/Kevra/SFile.h"

namespace {

using namespace Zentrova::Kevra;
using namespace Zentrova::Kevra::Testing;

constexpr int kThreads = 16;
constexpr int kRounds = 40;
constexpr int kFilesPerArchive = 12;

// Length and letters both depend on the index: Content('B', 3) is 292 times 'd' followed by "B3".
// Data from the wrong file or the wrong archive therefore never compares equal.
std::string Content(char archive, int index) {
    return std::string(1 + index * 97, static_cast<char>('a' + index)) + archive + std::to_string(index);
}

std::vector<TestFile> FilesOf(char archive) {
    std::vector<TestFile> files;
    for (int i = 0; i < kFilesPerArchive; ++i) {
        files.push_back({std::string(1, archive) + "\\file" + std::to_string(i), Content(archive, i)});
    }
    // The same name stands in both archives with different content, so the data tells which
    // archive answered.
    files.push_back({"shared.txt", std::string("shared from ") + archive});
    return files;
}

// The content, or "" when the file does not open or read whole.
std::string ReadWhole(uint64_t archive, const std::string& name, uint32_t flags) {
    SFileHandle* file = nullptr;
    if (SFileOpenFileEx(archive, name.c_str(), nullptr, flags, &file, nullptr, -1) == 0) {
        return "";
    }
    std::string data(SFileGetFileSize(file), '\0');
    uint32_t count = 0;
    const bool ok = SFileReadFile(file, data.data(), static_cast<uint32_t>(data.size()), &count);
    SFileCloseFile(file);
    // A short read counts as a failure too. No test file is empty, so "" cannot be taken for a
    // file's data.
    return ok && count == data.size() ? data : "";
}

class ArchiveConcurrency : public ScratchFolder {};

// Threads open the same archives, read their files (from a given archive and across all of them),
// keep files open past their archive's close, close in every order and ask the table at the same time.
TEST_F(ArchiveConcurrency, SixteenThreadsOpenReadAndCloseFilesOfTheSameArchives) {
    const std::string pathA = Path("A.kvr");
    const std::string pathB = Path("B.kvr");
    WriteBytes(pathA, BuildArchive(FilesOf('A')));
    WriteBytes(pathB, BuildArchive(FilesOf('B'), Layout{3, 0, 300}));
    uint64_t resident = 0;  // keeps A's name searchable for the whole run
    ASSERT_TRUE(SFileOpenArchive(pathA.c_str(), 0, 0, &resident));

    std::atomic<int> failures{0};
    // Only the first ten failures are reported in words; later ones are just counted, which keeps
    // a badly broken run readable.
    auto fail = [&failures](const std::string& what) {
        if (failures.fetch_add(1) < 10) {
            ADD_FAILURE() << what;
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                uint64_t a = 0;
                uint64_t b = 0;
                if (!SFileOpenArchive(pathA.c_str(), 0, 0, &a) || !SFileOpenArchive(pathB.c_str(), 0, 0, &b)) {
                    fail("open: " + LastErrorText());
                    // A may already be open when B fails, so it is closed before the round is
                    // given up; a handle left behind would show in the count at the end.
                    SFileCloseArchive(a);
                    continue;
                }
                for (int i = 0; i < kFilesPerArchive; ++i) {
                    // The start shifts with thread and round, so threads tend to read different
                    // files at the same moment: thread 3 in round 2 begins with file 5.
                    const int k = (i + t + round) % kFilesPerArchive;
                    const std::string nameA = "A\\file" + std::to_string(k);
                    // The other slash and the other letter case must still find "B\file" and its
                    // number.
                    const std::string nameB = "b/FILE" + std::to_string(k);
                    if (ReadWhole(a, nameA, 0) != Content('A', k)) {
                        fail("read " + nameA);
                    }
                    // Archive 0 searches the open archives. This thread's own b keeps B among
                    // them, whatever the other threads close.
                    if (ReadWhole(0, nameB, 0) != Content('B', k)) {
                        fail("read across archives " + nameB);
                    }
                }
                // The lowest open handle that holds it answers: A's resident open or B's.
                const std::string shared = ReadWhole(0, "shared.txt", 0);
                if (shared != "shared from A") {
                    fail("shared: " + shared);
                }
                // A file outlives its archive's close; a second close of it is stale.
                SFileHandle* held = nullptr;
                if (!SFileOpenFile(b, "B\\file3", 0, &held)) {
                    fail("hold: " + LastErrorText());
                }
                SFileSetLocale(a, static_cast<uint16_t>(round));
                // At most 16 x 2 + 1 = 33 archive handles are open at once, so the array has room
                // for the full list.
                uint64_t handles[256];
                if (SFileListArchiveHandles(handles, 256) == 0) {
                    fail("no archives listed");
                }
                // The second close of the same handle must answer true as well, even while other
                // threads open and close archives.
                if (!SFileCloseArchive(b) || !SFileCloseArchive(b)) {
                    fail("close b");
                }
                if (held != nullptr) {
                    // Size and data are asked for through the file handle alone, with b already
                    // closed.
                    std::string data(SFileGetFileSize(held), '\0');
                    uint32_t count = 0;
                    if (!SFileReadFile(held, data.data(), static_cast<uint32_t>(data.size()), &count) ||
                        data != Content('B', 3)) {
                        fail("read after close");
                    }
                    SFileCloseFile(held);
                }
                if (!SFileCloseArchive(a)) {
                    fail("close a");
                }
            }
        });
    }
    // The threads use this function's locals by reference, so they are joined before the results
    // are checked.
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    uint64_t handles[256];
    // Only the resident handle may be left; one more would mean that some round did not let go of
    // its archive.
    EXPECT_EQ(SFileListArchiveHandles(handles, 256), 1u);
    EXPECT_EQ(handles[0], resident);
    EXPECT_TRUE(SFileCloseArchive(resident));
}

// Threads that meet an archive whose tables are not loaded yet load them once, under its mutex, and
// so its MD5 index: lookups by name and by content at once read the same tables.
TEST_F(ArchiveConcurrency, TablesAndTheMd5IndexOfAFreshArchiveAreBuiltOnce) {
    const std::string path = Path("Fresh.kvr");
    Layout layout;
    // The odd threads look files up by MD5, and the attributes file is what carries the MD5s.
    layout.attributes = true;
    WriteBytes(path, BuildArchive(FilesOf('F'), layout));
    // The archive is closed and opened anew for each attempt, so the first lookups race again.
    for (int attempt = 0; attempt < 4; ++attempt) {
        uint64_t handle = 0;
        ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &handle));
        std::atomic<int> waiting{kThreads};
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                // A start gate: each thread counts itself in and yields until the count reaches 0,
                // so the first lookups fall close together. With fewer threads than the initial
                // count it would never open.
                waiting.fetch_sub(1);
                while (waiting.load() > 0) {
                    std::this_thread::yield();
                }
                // Sixteen threads share twelve files, so threads 12 to 15 ask for the same files
                // as 0 to 3.
                const int k = t % kFilesPerArchive;
                const std::string content = Content('F', k);
                const auto md5 = Md5Of(content);
                std::string data;
                SFileHandle* file = nullptr;
                if (t % 2 == 0) {
                    data = ReadWhole(handle, "F\\file" + std::to_string(k), 0);
                } else if (SFileOpenFileEx(handle, nullptr, md5.data(), 0, &file, nullptr, -1) != 0) {
                    data.resize(SFileGetFileSize(file));
                    uint32_t count = 0;
                    // The read's answer is not looked at here, as the comparison below fails on
                    // data that did not arrive.
                    SFileReadFile(file, data.data(), static_cast<uint32_t>(data.size()), &count);
                    SFileCloseFile(file);
                }
                if (data != content) {
                    failures.fetch_add(1);
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        EXPECT_EQ(failures.load(), 0) << attempt;
        EXPECT_TRUE(SFileCloseArchive(handle));
    }
}

}  // namespace
