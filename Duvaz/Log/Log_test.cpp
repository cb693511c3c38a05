#include "Duvaz/Log/Log.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Shared/Shared/SRegCompat/SRegCompat.h"
#include "System/Log/Log.h"
#include "System/Log/LogTesting.h"
#include "System/Platform/Folders.h"

namespace fs = std::filesystem;

namespace {

struct Folders {
    fs::path root;
    Folders() {
        std::string folder;
        if (!Zentrova::Platform::MakeTemporaryFolder("duvazlog", &folder)) {
            std::abort();
        }
        root = folder;
        setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    }
    ~Folders() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};
Folders g_folders;

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string Stamp() { return Duvaz::GetProcessStamp(); }

TEST(DuvazLogName, StampShapeIsLocalTimeAndStable) {
    const std::time_t now = std::time(nullptr);
    const std::string stamp = Stamp();
    ASSERT_EQ(18u, stamp.size()) << stamp;
    for (size_t i = 0; i < stamp.size(); ++i) {
        EXPECT_TRUE(i == 8 ? stamp[i] == '-' : (stamp[i] >= '0' && stamp[i] <= '9')) << stamp;
    }
    // The date is today's in local time (or yesterday's, run just after midnight).
    std::tm tm{};
    char today[16], yesterday[16];
    std::strftime(today, sizeof(today), "%Y%m%d", localtime_r(&now, &tm));
    const std::time_t before = now - 24 * 3600;
    std::strftime(yesterday, sizeof(yesterday), "%Y%m%d", localtime_r(&before, &tm));
    EXPECT_TRUE(stamp.compare(0, 8, today) == 0 || stamp.compare(0, 8, yesterday) == 0) << stamp;
    EXPECT_EQ(stamp, Stamp());
    EXPECT_EQ(Duvaz::GetProcessStamp(), Duvaz::GetProcessStamp());
}

TEST(DuvazLogName, StampGoesBeforeTheLastDot) {
    struct Case {
        const char* name;
        std::string expected;
    };
    const Case cases[] = {
        {"Logs/Duvaz.log", "Logs/Duvaz-" + Stamp() + ".log"},
        {"Logs/Queue", "Logs/Queue-" + Stamp()},
        {"a.b/file", "a-" + Stamp() + ".b/file"},
        {"Logs/x.tar.gz", "Logs/x.tar-" + Stamp() + ".gz"},
        {"", "-" + Stamp()},
    };
    for (const Case& c : cases) {
        char out[1024];
        EXPECT_EQ(sizeof(out), FormatLogFileName(c.name, out, sizeof(out)));
        EXPECT_EQ(c.expected, out) << c.name;
    }

    // Cut at the end of the buffer, terminator included.
    char small[16];
    FormatLogFileName("Logs/Duvaz.log", small, sizeof(small));
    EXPECT_EQ(("Logs/Duvaz-" + Stamp()).substr(0, 15), small);
    char tiny[8];
    FormatLogFileName("Logs/Duvaz.log", tiny, sizeof(tiny));
    EXPECT_STREQ("Logs/Du", tiny);
}

class DuvazLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        Zentrova::Log::Testing::Reset();
        dir_ = g_folders.root / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(dir_);
        Zentrova::Log::SetLogDirectory(dir_.c_str());
    }
    void TearDown() override { Zentrova::Log::Testing::Reset(); }
    fs::path dir_;
};

TEST_F(DuvazLogTest, LinesGoToTheStampedFileAndToStandardOutput) {
    ::testing::internal::CaptureStdout();
    LogPrintf(Duvaz::kDuvazLog, 0, "Starting %s %d\n", "agent", 7);
    LogPrintf(Duvaz::kDuvazLog, 0, "Second\n");
    LogPrintf(Duvaz::kQueueLog, 3, "off\n");  // category 3 is off: neither file nor output
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ("Starting agent 7\nSecond\n", out);

    Duvaz::CloseLogFiles();
    const fs::path file = dir_ / "Logs" / ("Duvaz-" + Stamp() + ".log");
    const std::string text = ReadAll(file);
    EXPECT_NE(std::string::npos, text.find(" Starting agent 7\n")) << text;
    EXPECT_NE(std::string::npos, text.find(" Second\n")) << text;
    EXPECT_FALSE(fs::exists(dir_ / "Logs" / ("Queue-" + Stamp() + ".log")));

    // Closed, then the same file again on the next line.
    ::testing::internal::CaptureStdout();
    LogPrintf(Duvaz::kDuvazLog, 0, "Third\n");
    ::testing::internal::GetCapturedStdout();
    Duvaz::CloseLogFiles();
    EXPECT_NE(std::string::npos, ReadAll(file).find(" Third\n"));
    EXPECT_EQ(1, std::distance(fs::directory_iterator(dir_ / "Logs"), fs::directory_iterator()));
}

// A text of several lines, longer than the formatting buffer, reaches both whole.
TEST_F(DuvazLogTest, ALongTextOfSeveralLinesReachesBothWhole) {
    const std::string body(3000, 'b');
    ::testing::internal::CaptureStdout();
    LogPrintf(Duvaz::kDuvazLog, 0, "Response: %d\n%s\n", 200, body.c_str());
    EXPECT_EQ("Response: 200\n" + body + "\n", ::testing::internal::GetCapturedStdout());
    Duvaz::CloseLogFiles();
    const std::string text = ReadAll(dir_ / "Logs" / ("Duvaz-" + Stamp() + ".log"));
    EXPECT_NE(std::string::npos, text.find(" Response: 200\n" + body + "\n")) << text.size();
}

// The first line of a log name in a run removes the files of that name from all but the newest runs,
// this run counting as one; parts of a kept run stay with it, and nothing else is touched.
TEST_F(DuvazLogTest, OnlyTheNewestRunsOfALogNameStay) {
    const fs::path logs = dir_ / "Logs";
    fs::create_directories(logs);
    auto old = [](int i) {
        char stamp[32];
        std::snprintf(stamp, sizeof(stamp), "20000101-000000%03d", i);
        return std::string(stamp);
    };
    auto touch = [&](const std::string& name) { std::ofstream(logs / name) << "x\n"; };
    for (int i = 0; i < 25; ++i) {
        touch("Fresh-" + old(i) + ".log");
    }
    touch("Fresh-" + old(3) + "-2.log");  // a part of a run that goes
    touch("Fresh-" + old(20) + "-2.log");  // a part of a run that stays
    const std::vector<std::string> others = {"Fresh-" + old(0) + ".txt", "Fresh-" + old(0) + "-x.log",
                                             "Other-" + old(0) + ".log", "Fresh-2000010-100000000.log",
                                             "Fresh.log"};
    for (const std::string& name : others) {
        touch(name);
    }

    ::testing::internal::CaptureStdout();
    LogPrintf("Logs/Fresh.log", 0, "first line of this run\n");
    LogPrintf("Logs/Fresh.log", 0, "the second removes nothing\n");
    ::testing::internal::GetCapturedStdout();
    Duvaz::CloseLogFiles();
    for (int i = 0; i < 25; ++i) {
        EXPECT_EQ(fs::exists(logs / ("Fresh-" + old(i) + ".log")), i >= 6) << i;
    }
    EXPECT_FALSE(fs::exists(logs / ("Fresh-" + old(3) + "-2.log")));
    EXPECT_TRUE(fs::exists(logs / ("Fresh-" + old(20) + "-2.log")));
    EXPECT_TRUE(fs::exists(logs / ("Fresh-" + Stamp() + ".log")));
    for (const std::string& name : others) {
        EXPECT_TRUE(fs::exists(logs / name)) << name;
    }
    // With five runs kept (four old ones and this one), fifteen runs go: sixteen files with a part.
    EXPECT_EQ(Duvaz::RemoveOldRuns("Logs/Fresh.log", 0, 5), 16u);
    EXPECT_TRUE(fs::exists(logs / ("Fresh-" + Stamp() + ".log")));
}

TEST_F(DuvazLogTest, TheAgentsOutputIsLineBufferedAndItsLogFilesCapped) {
    Duvaz::SetUpLogOutput();
    EXPECT_EQ(Zentrova::Log::GetMaxFileBytes(0), Duvaz::kLogFileCapBytes);
    EXPECT_EQ(Duvaz::kLogFileCapBytes, 64u << 20);
}

// The category is made once per process, so each case runs in a child.
int CategoryInChild(int preference) {
    const pid_t child = fork();
    if (child == 0) {
        Zentrova::Log::Testing::Reset();
        SRegCompat::DeleteValue("Duvaz", "Logging");
        if (preference >= 0) {
            SRegCompat::WriteInteger("Duvaz", "Logging", preference);
        }
        Duvaz::SetUpLogCategory();
        Duvaz::SetUpLogCategory();
        const uint32_t category = Duvaz::GetLogCategory();
        int result = category >= 5 ? 1 : 0;
        result |= Zentrova::Log::IsCategoryEnabled(category) ? 2 : 0;
        result |= Zentrova::Log::HasTimePrefix(category) ? 4 : 0;
        _exit(result);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

TEST(DuvazLogCategory, LoggingPreferenceSwitchesTheAgentCategory) {
    EXPECT_EQ(0u, Duvaz::GetLogCategory());  // nothing makes it by itself
    EXPECT_EQ(1, CategoryInChild(-1));       // missing preference: off
    EXPECT_EQ(1, CategoryInChild(0));        // 0: off
    EXPECT_EQ(1 | 2, CategoryInChild(5));    // on, without time prefix
}

}  // namespace
