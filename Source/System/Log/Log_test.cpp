/*
 * Exercises the log module through its public calls and checks the files it leaves on disk. The
 * fixture starts the module afresh for each test and points it at a temporary folder, because
 * slots, categories and the choice of header are process-wide state that would otherwise carry
 * over. Shape replaces the machine name and the digits of a text with fixed marks, so whole files
 * can be compared with the expected headers and prefixes. Where a result depends on write times or
 * limits, the tests sleep a few milliseconds to set those times apart.
 */
#include "System/Log/Log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "System/Log/LogTesting.h"
#include "System/Platform/Folders.h"
#include "System/Platform/Socket.h"
#include "System/Time/Time.h"

namespace Log = Zentrova::Log;
namespace fs = std::filesystem;

namespace {

// Binary mode keeps control bytes and line ends as written. A file that is missing or empty gives
// an empty string, so a comparison with expected text fails instead of throwing.
std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Must stay above the two headers: globals of one file are initialised in order of definition, and
// both headers copy this string.
const std::string kRule = "#-----------------------------------------------------------\n";
// Expected the first time a slot writes in a started module. The nines are what Shape leaves of
// the real date and time.
const std::string kStartHeader = "\n" + kRule + "# System started at 9999-99-99 99:99:99.9999\n# system: HOST\n" + kRule;
// Expected when a file is created by a slot that has already written its start header; it carries
// the date without the time.
const std::string kDateHeader = "\n" + kRule + "# 9999-99-99\n# system: HOST\n" + kRule;
// Fourteen characters with the trailing space. The tests also use its length to skip or locate the
// prefix in real lines.
const std::string kPrefix = "99:99:99.9999 ";

// The text with the machine name as HOST and every digit as 9, so that layouts compare exactly.
std::string Shape(std::string text) {
    char host[256] = {};
    if (!Zentrova::Platform::GetMachineHostName(host, sizeof(host)) || host[0] == '\0') {
        // The header is expected to carry this word when the machine name can't be had, so Shape
        // looks for the same one.
        std::snprintf(host, sizeof(host), "<unknown>");
    }
    const std::string machine = std::string("# system: ") + host + "\n";
    for (size_t at = text.find(machine); at != std::string::npos; at = text.find(machine, at)) {
        text.replace(at, machine.size(), "# system: HOST\n");
    }
    // Runs after the name has been replaced. A machine called "node12" would otherwise have become
    // "node99" and no longer match the name looked up above.
    for (char& c : text) {
        if (c >= '0' && c <= '9') {
            c = '9';
        }
    }
    return text;
}

class LogTest : public ::testing::Test {
protected:
    // Reset comes first so that no slot remembers an earlier test; a slot that had already written
    // would give the date header where the tests expect the start header. The folder is set after
    // it because Reset forgets the categories, and the folder is stored in category 0.
    void SetUp() override {
        Log::Testing::Reset();
        std::string folder;
        ASSERT_TRUE(Zentrova::Platform::MakeTemporaryFolder("logtest", &folder));
        dir_ = folder;
        Log::SetLogDirectory(folder.c_str());
    }
    // Reset closes the open streams before their folder is removed, and it also revives the module
    // after the test that shuts it down. The error code overload keeps a failed removal from
    // throwing.
    void TearDown() override {
        Log::Testing::Reset();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    fs::path dir_;
};

TEST_F(LogTest, FirstWriteGetsStartHeaderThenPrefixedLinesInUtc) {
    const std::time_t before = std::time(nullptr);
    Log::Printf(0, "Logs/Duvaz.log", "hello %d\n", 5);
    Log::Printf(0, "Logs/Duvaz.log", "%s\n", "second");
    // time() reads the coarse clock, which may trail the precise one the log uses by a tick.
    const std::time_t after = std::time(nullptr) + 1;
    Log::CloseAllFiles(0);

    const std::string text = ReadAll(dir_ / "Logs" / "Duvaz.log");
    ASSERT_EQ(kStartHeader + kPrefix + "hello 9\n" + kPrefix + "second\n", Shape(text)) << text;
    // Counts back from the end, since the header's length depends on the machine name. "hello 5\n"
    // has 8 characters and "second\n" has 7, so the first prefix starts 14 + 8 + 14 + 7 = 43
    // characters before the end.
    const size_t prefixAt = text.size() - (kPrefix.size() + 8 + kPrefix.size() + 7);

    // The prefix is the time of day in UTC.
    char lo[16], hi[16];
    std::tm tm{};
    std::strftime(lo, sizeof(lo), "%H:%M:%S", gmtime_r(&before, &tm));
    std::strftime(hi, sizeof(hi), "%H:%M:%S", gmtime_r(&after, &tm));
    // Eight characters take hours, minutes and seconds and leave out the fraction, which the
    // bounds don't have.
    const std::string stamp = text.substr(prefixAt, 8);
    EXPECT_TRUE(stamp >= lo && stamp <= hi) << stamp << " not in " << lo << ".." << hi;

    struct stat info {};
    ASSERT_EQ(0, stat((dir_ / "Logs" / "Duvaz.log").c_str(), &info));
    // The mask 0133 holds the execute bits of all three classes and the write bits of group and
    // others; none of them may be set on a log file.
    EXPECT_EQ(0u, info.st_mode & 0133u) << std::oct << info.st_mode;
    ASSERT_EQ(0, stat((dir_ / "Logs").c_str(), &info));
    // A folder needs its execute bits to be entered, so only writing by group and others is ruled
    // out here.
    EXPECT_EQ(0u, info.st_mode & 0022u) << std::oct << info.st_mode;
}

TEST_F(LogTest, ReopenAppendsAndADeletedFileComesBackWithTheDateHeader) {
    Log::Printf(0, "a.log", "one\n");
    Log::CloseAllFiles(0);
    EXPECT_FALSE(Log::Testing::IsFileOpen("a.log"));
    Log::Printf(0, "a.log", "two\n");  // exists: no header again
    Log::CloseAllFiles(0);
    const std::string text = ReadAll(dir_ / "a.log");
    EXPECT_EQ(kStartHeader + kPrefix + "one\n" + kPrefix + "two\n", Shape(text));

    // Closing leaves the name in its slot, and that slot has written its start header. The
    // recreated file is new but the slot is not, which is why the date header is expected.
    fs::remove(dir_ / "a.log");
    Log::Printf(0, "a.log", "three\n");
    Log::CloseAllFiles(0);
    const std::string again = ReadAll(dir_ / "a.log");
    EXPECT_EQ(kDateHeader + kPrefix + "three\n", Shape(again));
}

TEST_F(LogTest, SeventeenthFileClosesTheLeastRecentlyWrittenAndReusesItsSlot) {
    Log::Printf(0, "f00.log", "x\n");
    // Gives f00 a clearly older write time than the files that follow, so that it is the one to be
    // closed.
    SleepMs(5);
    for (int i = 1; i < 16; ++i) {
        // Adding 100 and dropping the first digit pads the number: 7 becomes "107", then "07",
        // giving f07.log. Together with f00 the loop fills all 16 slots.
        Log::Printf(0, ("f" + std::to_string(100 + i).substr(1) + ".log").c_str(), "x\n");
    }
    EXPECT_EQ(16u, Log::Testing::OpenFileCount());
    SleepMs(2);
    Log::Printf(0, "f16.log", "x\n");
    EXPECT_EQ(16u, Log::Testing::OpenFileCount());
    EXPECT_FALSE(Log::Testing::IsFileOpen("f00.log"));
    EXPECT_TRUE(Log::Testing::IsFileOpen("f16.log"));
    EXPECT_TRUE(Log::Testing::IsFileOpen("f01.log"));

    // The slot that f00 had already wrote its start header, so f16 starts with the date header.
    EXPECT_EQ(kDateHeader + kPrefix + "x\n", Shape(ReadAll(dir_ / "f16.log")));

    // f00 really is closed: removed now, it is made again on its next line.
    fs::remove(dir_ / "f00.log");
    Log::Printf(0, "f00.log", "back\n");
    EXPECT_TRUE(fs::exists(dir_ / "f00.log"));
    // Bringing f00 back needs a slot as well, and f01 is now the file written longest ago.
    EXPECT_FALSE(Log::Testing::IsFileOpen("f01.log"));
    EXPECT_EQ(16u, Log::Testing::OpenFileCount());
}

TEST_F(LogTest, RawWritesAndTextWritesShareTheFile) {
    Log::WriteRaw(0, "r.log", "RAW", 3);
    Log::Printf(0, "r.log", "text\n");
    Log::WriteRaw(0, "r.log", "\x01\n", 2);
    Log::CloseAllFiles(0);
    const std::string text = ReadAll(dir_ / "r.log");
    // Raw bytes get a time prefix too, but no line end is added. The next write's prefix therefore
    // follows "RAW" on the same line.
    EXPECT_EQ(kStartHeader + kPrefix + "RAW" + kPrefix + "text\n" + kPrefix + "\x01\n", Shape(text));
}

TEST_F(LogTest, PathPatternsAndFolders) {
    char first[1024], second[1024];
    const int64_t before = Zentrova::Time::NowNs();
    ASSERT_TRUE(Log::ResolvePath(0, "Logs\\x-%T-%%-%Y%q.log", first, sizeof(first), false));
    const int64_t after = Zentrova::Time::NowNs();
    // Longer than a second, so a pattern expanded with the current time would give a different %T
    // in the second call.
    SleepMs(1100);
    ASSERT_TRUE(Log::ResolvePath(0, "Logs\\x-%T-%%-%Y%q.log", second, sizeof(second), false));
    EXPECT_STREQ(first, second);  // the pattern uses the module's start time

    // Builds the path for one point in time. For 2031-04-05 06:07:08 the name is
    // "Logs/x-310405-060708-%-310405.log": the backslash has become a slash, %T is date and time,
    // %Y is the date alone, and the unknown %q leaves nothing.
    auto expected = [&](int64_t ns) {
        Zentrova::Time::TimeFields t;
        Zentrova::Time::SplitTime(ns, &t);
        char text[128];
        std::snprintf(text, sizeof(text), "Logs/x-%02d%02d%02d-%02d%02d%02d-%%-%02d%02d%02d.log", t.year % 100,
                      t.month, t.day, t.hour, t.minute, t.second, t.year % 100, t.month, t.day);
        return dir_.string() + "/" + text;
    };
    EXPECT_TRUE(first == expected(before) || first == expected(after)) << first;

    // A relative category folder is joined to category 0's absolute one; an absolute name ignores both.
    const uint32_t category = Log::NewCategory();
    LogSetCategoryOption(category, Log::kOptionFolder, reinterpret_cast<uintptr_t>("sub/"));
    char path[1024];
    ASSERT_TRUE(Log::ResolvePath(category, "a.log", path, sizeof(path), false));
    EXPECT_EQ(dir_.string() + "/sub/a.log", path);
    ASSERT_TRUE(Log::ResolvePath(category, "/abs/b.log", path, sizeof(path), false));
    EXPECT_STREQ("/abs/b.log", path);
    LogSetCategoryOption(category, Log::kOptionFolder, reinterpret_cast<uintptr_t>("/other/"));
    ASSERT_TRUE(Log::ResolvePath(category, "c.log", path, sizeof(path), false));
    EXPECT_STREQ("/other/c.log", path);

    // The file part stops 20 bytes before the end of the buffer.
    char small[64];
    ASSERT_TRUE(Log::ResolvePath(0, std::string(100, 'n').c_str(), small, sizeof(small), false));
    // With 64 bytes, 20 are kept free and one holds the terminator, which leaves 43 characters of
    // path. The 100-character name makes sure that this limit is reached.
    EXPECT_EQ(std::string(small).size(), sizeof(small) - 21);
}

TEST_F(LogTest, DefaultCategoriesAndTheirOptions) {
    EXPECT_STREQ("a", Log::GetMode(0));
    EXPECT_EQ(30000u, Log::GetOpenLimitMs(0));
    EXPECT_EQ(15000u, Log::GetIdleLimitMs(0));
    EXPECT_EQ(1u, Log::GetOpenLimitMs(1));
    EXPECT_EQ(1u, Log::GetOpenLimitMs(2));
    // Category 3 is off but has no limit of its own, so it shows category 0's.
    EXPECT_EQ(30000u, Log::GetOpenLimitMs(3));
    EXPECT_TRUE(Log::IsCategoryEnabled(2));
    EXPECT_FALSE(Log::IsCategoryEnabled(3));

    const uint32_t fresh = Log::NewCategory();
    EXPECT_GE(fresh, 5u);
    // The count grows with each call, so a number is not handed out twice while the module runs.
    EXPECT_NE(fresh, Log::NewCategory());
    EXPECT_STREQ("a", Log::GetMode(fresh));
    EXPECT_EQ(30000u, Log::GetOpenLimitMs(fresh));
    EXPECT_EQ(15000u, Log::GetIdleLimitMs(fresh));
    char folder[1024];
    ASSERT_TRUE(Log::GetFolder(fresh, folder, sizeof(folder)));
    EXPECT_EQ(dir_.string() + "/", folder);
    Log::Printf(fresh, "fresh.log", "ok\n");
    EXPECT_TRUE(fs::exists(dir_ / "fresh.log"));

    // Category 3 is off: no file at all.
    Log::Printf(3, "off.log", "never\n");
    Log::WriteRaw(3, "off.log", "never", 5);
    EXPECT_FALSE(fs::exists(dir_ / "off.log"));

    // Without a time prefix the text stands alone after the header.
    LogSetCategoryOption(fresh, Log::kOptionNoTimePrefix, 1);
    EXPECT_FALSE(Log::HasTimePrefix(fresh));
    Log::Printf(fresh, "bare.log", "bare\n");
    Log::CloseAllFiles(fresh);
    // The start header belongs to the slot, not to the category: fresh.log holds another slot, and
    // bare.log is the first file in its own.
    EXPECT_EQ(kStartHeader + "bare\n", Shape(ReadAll(dir_ / "bare.log")));

    // Disabling category 0 silences every category.
    LogSetCategoryOption(0, Log::kOptionDisabled, 1);
    for (uint32_t category : {0u, 1u, 2u, fresh}) {
        EXPECT_FALSE(Log::IsCategoryEnabled(category));
        Log::Printf(category, "silent.log", "no\n");
    }
    EXPECT_FALSE(fs::exists(dir_ / "silent.log"));
    LogSetCategoryOption(0, 99, 1);  // unknown options change nothing
    EXPECT_FALSE(Log::IsCategoryEnabled(0));
}

// A LogCallback is a plain function pointer without a context argument, so the recorder needs a
// global to write to. It copies both texts into strings, which makes the entries independent of
// the pointers it was given.
std::vector<std::pair<std::string, std::string>> g_callbackCalls;
void RecordCallback(const char* fileName, const char* text) { g_callbackCalls.emplace_back(fileName, text); }

TEST_F(LogTest, CategoryFourGoesToTheCallbackOnly) {
    Log::Printf(4, "cb.log", "lost %d\n", 1);  // no callback yet: nothing anywhere
    Log::SetCallback(&RecordCallback);
    g_callbackCalls.clear();
    Log::Printf(4, "cb.log", "value %d\n", 42);
    Log::Printf(4, "cb.log", "%s", std::string(3000, 'z').c_str());
    Log::WriteRaw(4, "cb.log", "raw", 3);
    // Two calls out of four: the one made before a callback was set and the raw write both leave
    // no trace.
    ASSERT_EQ(2u, g_callbackCalls.size());
    EXPECT_EQ("cb.log", g_callbackCalls[0].first);
    EXPECT_EQ("value 42\n", g_callbackCalls[0].second);
    // The formatted text of 3000 characters is cut to the 1023 that the callback can receive.
    EXPECT_EQ(std::string(1023, 'z'), g_callbackCalls[1].second);
    EXPECT_FALSE(fs::exists(dir_ / "cb.log"));
    Log::SetCallback(nullptr);
}

TEST_F(LogTest, CloseIdleFilesFollowsTheCategoryLimits) {
    Log::Printf(0, "zero.log", "x\n");
    Log::Printf(1, "one.log", "x\n");
    const uint32_t quick = Log::NewCategory();
    LogSetCategoryOption(quick, Log::kOptionIdleLimitMs, 1);
    Log::Printf(quick, "idle.log", "x\n");
    // Five milliseconds pass the open limit of category 1 and the idle limit of the new category,
    // both 1 ms, but stay far below category 0's 30000 and 15000 ms.
    SleepMs(5);
    Log::CloseIdleFiles();
    EXPECT_TRUE(Log::Testing::IsFileOpen("zero.log"));
    EXPECT_FALSE(Log::Testing::IsFileOpen("one.log"));
    EXPECT_FALSE(Log::Testing::IsFileOpen("idle.log"));
    Log::Printf(1, "one.log", "y\n");  // reopened by name
    EXPECT_TRUE(Log::Testing::IsFileOpen("one.log"));
}

// The threads use 17 names, busy.log and one file each, for 16 slots. Slots therefore change hands
// while other threads are writing, which tests the lock around closing and reopening as well as
// the one around writing.
TEST_F(LogTest, SixteenThreadsInterleaveWholeLinesOnly) {
    constexpr int kThreads = 16;
    constexpr int kLines = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                // Length and letter of the filler both depend on the thread: thread 3 writes 43
                // times 'd'. A line mixed from two threads would fail the comparison below.
                Log::Printf(0, "Logs/busy.log", "thread %02d line %04d %s\n", t, i, std::string(40 + t, 'a' + t).c_str());
                if (i % 50 == 0) {
                    Log::Printf(0, ("Logs/own" + std::to_string(t) + ".log").c_str(), "mine\n");
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    Log::CloseAllFiles(0);

    std::ifstream in(dir_ / "Logs" / "busy.log");
    std::string line;
    std::vector<int> next(kThreads, 0);
    int lines = 0;
    while (std::getline(in, line)) {
        // Skips the header block, which consists of an empty line and lines that start with '#'.
        if (line.empty() || line[0] == '#') {
            continue;
        }
        int t = -1, i = -1;
        char fill[128] = {};
        // The longest filler has 55 characters, and the width 127 keeps the scan within the buffer
        // in any case.
        ASSERT_EQ(3, std::sscanf(line.c_str() + kPrefix.size(), "thread %d line %d %127s", &t, &i, fill)) << line;
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        EXPECT_EQ(kPrefix + "thread 99 line 9999 " + std::string(40 + t, 'a' + t), Shape(line));
        EXPECT_EQ(next[t]++, i);  // each thread's lines in its own order
        ++lines;
    }
    EXPECT_EQ(kThreads * kLines, lines);
}

// A file that passes its category's cap is left for the next part: every line is written once, in
// order, and no part grows by more than the line that passed the cap.
TEST_F(LogTest, AFileThatPassesItsCapContinuesInTheNextPart) {
    // A line of this test takes 41 bytes, 14 for the prefix and 27 for the text, so a part holds
    // only a few of them after its header.
    LogSetCategoryOption(0, Log::kOptionMaxFileBytes, 300);
    EXPECT_EQ(Log::GetMaxFileBytes(7), 300u) << "other categories take category 0's cap";
    std::string expected;
    for (int i = 0; i < 30; ++i) {
        Log::Printf(0, "Logs/capped.log", "line %02d of the capped file\n", i);
        expected += kPrefix + "line 99 of the capped file\n";
        if (i == 12) {
            Log::CloseAllFiles(0);  // reopened: the current part goes on, not the first
        }
    }
    Log::CloseAllFiles(0);
    std::string all;
    size_t parts = 0;
    // Stops at the first part number without a file. A gap in the numbering would cut the
    // collected text short and fail the comparison after the loop.
    for (uint32_t part = 0; fs::exists(Log::PartPath((dir_ / "Logs" / "capped.log").string(), part)); ++part) {
        const std::string path = Log::PartPath((dir_ / "Logs" / "capped.log").string(), part);
        const uintmax_t size = fs::file_size(path);
        // The last line may start while the file holds up to 300 bytes and adds 41, so 341 is the
        // largest size and the bound is 342.
        EXPECT_LT(size, 300u + kPrefix.size() + 28) << path;
        const std::string text = Shape(ReadAll(path));
        // All parts are written from the same slot, so only the first gets the start header.
        const std::string& header = part > 0 ? kDateHeader : kStartHeader;
        ASSERT_EQ(text.substr(0, header.size()), header);
        all += text.substr(header.size());
        ++parts;
    }
    // The 30 lines need 1230 bytes without headers. At no more than 341 bytes a part, three parts
    // could not hold them.
    EXPECT_GE(parts, 4u);
    EXPECT_EQ(all, Shape(expected));
    EXPECT_TRUE(fs::exists(dir_ / "Logs" / "capped-2.log"));

    EXPECT_EQ(Log::PartPath("Logs/x.log", 0), "Logs/x.log");
    EXPECT_EQ(Log::PartPath("Logs/x.log", 2), "Logs/x-3.log");
    // The dot belongs to a folder, not to the last component, so the number goes to the end of the
    // path.
    EXPECT_EQ(Log::PartPath("Logs/a.b/x", 1), "Logs/a.b/x-2");
}

TEST_F(LogTest, NothingHappensAfterShutdown) {
    Log::Printf(0, "before.log", "x\n");
    Log::Shutdown();
    Log::Printf(0, "after.log", "x\n");
    Log::WriteRaw(0, "after.log", "x", 1);
    EXPECT_FALSE(fs::exists(dir_ / "after.log"));
    EXPECT_FALSE(Log::IsCategoryEnabled(0));
    EXPECT_FALSE(Log::AcquireState(0));
    // Zero is the answer after Shutdown; a real new category has at least number 5.
    EXPECT_EQ(0u, Log::NewCategory());
    EXPECT_TRUE(fs::exists(dir_ / "before.log"));
}

}  // namespace
