#include "Shared/Shared/SRegCompat/SRegCompat.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "System/Platform/Folders.h"

namespace fs = std::filesystem;

namespace {

// The folders are found once per process, so they are pointed at a private place before any test.
struct Folders {
    fs::path root, config, shared;
    Folders() {
        std::string folder;
        if (!Zentrova::Platform::MakeTemporaryFolder("sregtest", &folder)) {
            std::abort();
        }
        root = folder;
        config = root / "config";
        shared = root / "shared";
        setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        Zentrova::Platform::SetSharedFolderSetting(shared.string());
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

std::string Escape(const std::string& bytes) {
    std::string out;
    SRegCompat::EscapeValue(bytes.data(), bytes.size(), &out);
    return out;
}

std::string Unescape(const std::string& line) {
    std::string out;
    SRegCompat::UnescapeValue(line.data(), line.size(), &out);
    return out;
}

class SRegCompatTest : public ::testing::Test {
protected:
    void SetUp() override { SRegCompat::Flush(); }
    void TearDown() override {
        SRegCompat::Flush();
        std::error_code ignored;
        fs::remove_all(g_folders.config, ignored);
        fs::remove_all(g_folders.shared, ignored);
    }
};

TEST(SRegCompatEscape, ExamplesAndRoundTrips) {
    struct Case {
        std::string bytes, line;
    };
    const Case cases[] = {
        {"a%b", "a%%b"},
        {"x\ny", "x%0A%y"},
        {"\x01" "A\x02", "%014102%"},  // 0x41: the plain byte between two hex bytes is an 'A'
        {"\x01" "a\x02", "%016102%"},
        {"\x01" "ab", "%01%ab"},
        {"\x01%\x02", "%012502%"},
        {"", ""},
        {"plain text", "plain text"},
        {"\xff\xfe", "%FFFE%"},
        {"%%", "%%%%"},
        {"\x7f", "\x7f"},
        {"\x01" "a", "%01%a"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.line, Escape(c.bytes)) << c.line;
        EXPECT_EQ(c.bytes, Unescape(c.line)) << c.line;
    }

    // The reader: lower-case digits, non-digits as 0, stops at a line feed.
    EXPECT_EQ("\xab", Unescape("%ab%"));
    EXPECT_EQ(std::string("\x0a", 1), Unescape("%zA%"));
    EXPECT_EQ("ab", Unescape("ab\ncd"));

    std::mt19937 random(7);
    for (int round = 0; round < 200; ++round) {
        std::string bytes(random() % 40, '\0');
        for (char& b : bytes) {
            const char pool[] = {'%', '\n', '\0', 'a', 'Z', '\x01', '\x7f', '\x80', '\xff', ' '};
            b = pool[random() % sizeof(pool)];
        }
        const std::string line = Escape(bytes);
        EXPECT_EQ(std::string::npos, line.find('\n'));
        EXPECT_EQ(bytes, Unescape(line));
    }
}

TEST_F(SRegCompatTest, ExactFileLayoutAndOneFilePerTopLevelKey) {
    ASSERT_TRUE(SRegCompat::WriteInteger("Duvaz", "Logging", 5));
    EXPECT_FALSE(fs::exists(g_folders.config / "com.zentrova.Duvaz.prefs"));  // only the cache so far
    ASSERT_TRUE(SRegCompat::Flush());
    const fs::path file = g_folders.config / "com.zentrova.Duvaz.prefs";
    EXPECT_EQ("#Current User\\Duvaz\\Logging\n5\n", ReadAll(file));

    ASSERT_TRUE(SRegCompat::WriteString("Duvaz\\Opt", "Mode", "x"));
    ASSERT_TRUE(SRegCompat::Flush());
    EXPECT_EQ("#Current User\\Duvaz\\Logging\n5\n$Current User\\Duvaz\\Opt\\Mode\nx\n", ReadAll(file));

    struct stat info {};
    ASSERT_EQ(0, stat(file.c_str(), &info));
    EXPECT_EQ(0u, info.st_mode & 0133u) << std::oct << info.st_mode;
    ASSERT_EQ(0, stat(g_folders.config.c_str(), &info));
    EXPECT_EQ(0u, info.st_mode & 0022u) << std::oct << info.st_mode;
    // Nothing but the preference file is left in the folder.
    EXPECT_EQ(1, std::distance(fs::directory_iterator(g_folders.config), fs::directory_iterator()));
}

TEST_F(SRegCompatTest, FlagsAreNonZeroNumbersOrYesTexts) {
    struct Case {
        const char* name;
        bool isText;
        const char* text;
        int32_t number;
        bool flag;
    };
    const Case cases[] = {
        {"One", false, nullptr, 1, true},     {"Zero", false, nullptr, 0, false},
        {"Minus", false, nullptr, -1, true},  {"True", true, "TRUE", 0, true},
        {"Yes", true, "yes", 0, true},        {"Digit", true, "1", 0, true},
        {"False", true, "false", 0, false},   {"Other", true, "on", 0, false},
        {"Long", true, "true and more", 0, false},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(c.isText ? SRegCompat::WriteString("Flags", c.name, c.text)
                             : SRegCompat::WriteInteger("Flags", c.name, c.number));
        EXPECT_EQ(SRegCompat::ReadFlag("Flags", c.name), c.flag) << c.name;
    }
    EXPECT_FALSE(SRegCompat::ReadFlag("Flags", "Missing"));
    ASSERT_TRUE(SRegCompat::WriteBinary("Flags", "Blob", "\1", 1));
    EXPECT_FALSE(SRegCompat::ReadFlag("Flags", "Blob"));
}

TEST_F(SRegCompatTest, ReadsByTypeSizeAndCase) {
    ASSERT_TRUE(SRegCompat::WriteInteger("Duvaz", "Logging", -17));
    ASSERT_TRUE(SRegCompat::WriteString("Duvaz", "Name", "hello"));
    const char blob[] = {'b', '\0', 'y', 't', 'e'};
    ASSERT_TRUE(SRegCompat::WriteBinary("Duvaz", "Blob", blob, sizeof(blob)));
    ASSERT_TRUE(SRegCompat::Flush());

    int32_t number = 0;
    EXPECT_TRUE(SRegCompat::ReadInteger("duvaz", "LOGGING", &number));
    EXPECT_EQ(-17, number);
    EXPECT_FALSE(SRegCompat::ReadInteger("Duvaz", "Name", &number));
    char text[4];
    EXPECT_FALSE(SRegCompat::ReadString("Duvaz", "Logging", text, sizeof(text)));
    EXPECT_TRUE(SRegCompat::ReadString("Duvaz", "Name", text, sizeof(text)));
    EXPECT_STREQ("hel", text);

    uint32_t size = 0;
    EXPECT_TRUE(SRegCompat::ReadBinary("Duvaz", "Blob", nullptr, 0, &size));
    EXPECT_EQ(sizeof(blob), size);
    char small[3] = {};
    EXPECT_TRUE(SRegCompat::ReadBinary("Duvaz", "Blob", small, sizeof(small), &size));
    EXPECT_EQ(3u, size);
    EXPECT_EQ(0, std::memcmp(small, blob, 3));
    char whole[16] = {};
    EXPECT_TRUE(SRegCompat::ReadBinary("Duvaz", "Blob", whole, sizeof(whole), &size));
    EXPECT_EQ(sizeof(blob), size);
    EXPECT_EQ(0, std::memcmp(whole, blob, sizeof(blob)));
    EXPECT_FALSE(SRegCompat::ReadBinary("Duvaz", "Name", nullptr, 0, &size));

    EXPECT_FALSE(SRegCompat::ReadInteger("Duvaz", "Missing", &number));
    EXPECT_FALSE(SRegCompat::ReadInteger("", "Logging", &number));
    EXPECT_FALSE(SRegCompat::ReadInteger("Duvaz", "", &number));
    EXPECT_FALSE(SRegCompat::WriteInteger(nullptr, "x", 1));
    EXPECT_FALSE(SRegCompat::DeleteKey(""));
}

// Installer scripts from downloaded archives set keys: none may name a file outside the folder or
// smuggle a record into a file.
TEST_F(SRegCompatTest, KeysThatWouldLeaveTheFolderOrBreakALineAreRefused) {
    fs::create_directories(g_folders.config / "com.zentrova.x");  // what an escape through it needs
    for (const char* keyPath : {"x/../../escaped", "x/..\\Sub", "..", ".\\Sub", "\\Lead", "a/b", "Duvaz\nX"}) {
        SCOPED_TRACE(keyPath);
        int32_t value = 0;
        EXPECT_FALSE(SRegCompat::WriteInteger(keyPath, "Value", 1));
        EXPECT_FALSE(SRegCompat::WriteString(keyPath, "Value", "text"));
        EXPECT_FALSE(SRegCompat::ReadInteger(keyPath, "Value", &value));
        EXPECT_FALSE(SRegCompat::DeleteValue(keyPath, "Value"));
        EXPECT_FALSE(SRegCompat::DeleteKey(keyPath));
    }
    EXPECT_FALSE(SRegCompat::WriteInteger("Duvaz", "Value\n#Current User\\Duvaz\\Logging", 9));
    ASSERT_TRUE(SRegCompat::WriteInteger("Dotted.Name", "Value", 2));  // a dot inside a name is fine
    ASSERT_TRUE(SRegCompat::Flush());
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(g_folders.root)) {
        if (entry.is_regular_file()) {
            files.push_back(fs::relative(entry.path(), g_folders.root).string());
        }
    }
    EXPECT_EQ(files, std::vector<std::string>{"config/com.zentrova.Dotted.Name.prefs"});
}

TEST_F(SRegCompatTest, AwkwardBytesSurviveAFlushAndAReload) {
    const std::string text = "line one\nline two % and 100%\x01\xc3\xa9\xff end";
    std::string binary = text;
    binary.push_back('\0');
    binary += "%%\n";
    ASSERT_TRUE(SRegCompat::WriteString("Duvaz\\Odd", "Text", text.c_str()));
    ASSERT_TRUE(SRegCompat::WriteBinary("Duvaz\\Odd", "Bytes", binary.data(), static_cast<uint32_t>(binary.size())));
    ASSERT_TRUE(SRegCompat::Flush());

    char buffer[256];
    ASSERT_TRUE(SRegCompat::ReadString("Duvaz\\Odd", "Text", buffer, sizeof(buffer)));
    EXPECT_EQ(text, buffer);
    uint32_t size = 0;
    ASSERT_TRUE(SRegCompat::ReadBinary("Duvaz\\Odd", "Bytes", buffer, sizeof(buffer), &size));
    EXPECT_EQ(binary, std::string(buffer, size));
}

TEST_F(SRegCompatTest, DeletesReachValuesThatAreOnlyInTheFile) {
    ASSERT_TRUE(SRegCompat::WriteInteger("Game", "A", 1));
    ASSERT_TRUE(SRegCompat::WriteInteger("Game\\Sub", "B", 2));
    ASSERT_TRUE(SRegCompat::WriteInteger("Game\\Sub\\Deep", "C", 3));
    ASSERT_TRUE(SRegCompat::WriteInteger("Game\\Subway", "D", 4));
    ASSERT_TRUE(SRegCompat::Flush());

    ASSERT_TRUE(SRegCompat::DeleteKey("game\\SUB"));
    ASSERT_TRUE(SRegCompat::Flush());
    int32_t value = 0;
    EXPECT_TRUE(SRegCompat::ReadInteger("Game", "A", &value));
    EXPECT_FALSE(SRegCompat::ReadInteger("Game\\Sub", "B", &value));
    EXPECT_FALSE(SRegCompat::ReadInteger("Game\\Sub\\Deep", "C", &value));
    EXPECT_TRUE(SRegCompat::ReadInteger("Game\\Subway", "D", &value));
    ASSERT_TRUE(SRegCompat::Flush());

    // Deleting every value of a file deletes the file.
    const fs::path file = g_folders.config / "com.zentrova.Game.prefs";
    ASSERT_TRUE(fs::exists(file));
    EXPECT_TRUE(SRegCompat::DeleteValue("Game", "A"));
    EXPECT_TRUE(SRegCompat::DeleteValue("Game\\Subway", "D"));
    EXPECT_TRUE(SRegCompat::DeleteValue("Game", "NeverThere"));
    ASSERT_TRUE(SRegCompat::Flush());
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(SRegCompatTest, RootsHaveTheirOwnFoldersAndKeys) {
    ASSERT_TRUE(SRegCompat::WriteInteger("Duvaz", "V", 1, SRegCompat::kVantora | SRegCompat::kLocalMachine));
    ASSERT_TRUE(SRegCompat::WriteInteger("Duvaz", "L", 2, SRegCompat::kLocalMachine));
    ASSERT_TRUE(SRegCompat::WriteInteger("Duvaz", "C", 3, SRegCompat::kCurrentUser));
    ASSERT_TRUE(SRegCompat::Flush());
    EXPECT_EQ("#Vantora\\Duvaz\\V\n1\n", ReadAll(g_folders.shared / "Vantora" / "com.zentrova.Duvaz.prefs"));
    EXPECT_EQ("#Local Machine\\Duvaz\\L\n2\n", ReadAll(g_folders.shared / "Zentrova" / "com.zentrova.Duvaz.prefs"));
    EXPECT_EQ("#Current User\\Duvaz\\C\n3\n", ReadAll(g_folders.config / "com.zentrova.Duvaz.prefs"));
    int32_t value = 0;
    EXPECT_FALSE(SRegCompat::ReadInteger("Duvaz", "V", &value, SRegCompat::kCurrentUser));
    EXPECT_TRUE(SRegCompat::ReadInteger("Duvaz", "V", &value, SRegCompat::kVantora));
    EXPECT_EQ(1, value);
    struct stat info {};
    ASSERT_EQ(0, stat((g_folders.shared / "Vantora").c_str(), &info));
    EXPECT_EQ(0u, info.st_mode & 0022u) << std::oct << info.st_mode;
}

TEST_F(SRegCompatTest, PathsStoredAsAliases) {
    const fs::path target = g_folders.root / "Game Folder";
    fs::create_directories(target);
    EXPECT_FALSE(SRegCompat::WritePathAsAlias("Duvaz", "Missing", (g_folders.root / "nope").c_str()));
    ASSERT_TRUE(SRegCompat::WritePathAsAlias("Duvaz", "Install", target.c_str()));
    ASSERT_TRUE(SRegCompat::Flush());
    char path[1024];
    ASSERT_TRUE(SRegCompat::ReadPathFromAlias("Duvaz", "Install", path, sizeof(path)));
    EXPECT_EQ(target.string(), path);
    char tiny[4];
    EXPECT_FALSE(SRegCompat::ReadPathFromAlias("Duvaz", "Install", tiny, sizeof(tiny)));
    fs::remove(target);
    EXPECT_FALSE(SRegCompat::ReadPathFromAlias("Duvaz", "Install", path, sizeof(path)));
}

TEST_F(SRegCompatTest, ThreadsShareOneCache) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i) {
                SRegCompat::WriteInteger("Busy", ("v" + std::to_string(t)).c_str(), i);
                int32_t value = -1;
                SRegCompat::ReadInteger("Busy", ("v" + std::to_string(t)).c_str(), &value);
                EXPECT_EQ(i, value);
                if (i % 10 == 0) {
                    SRegCompat::Flush();
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    ASSERT_TRUE(SRegCompat::Flush());
    for (int t = 0; t < 8; ++t) {
        int32_t value = -1;
        EXPECT_TRUE(SRegCompat::ReadInteger("Busy", ("v" + std::to_string(t)).c_str(), &value));
        EXPECT_EQ(49, value);
    }
}

// A child process writes; the parent reads what the files hold afterwards.
TEST_F(SRegCompatTest, ValuesSurviveARestartAndAKillInTheMiddleOfAWrite) {
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        const bool ok = SRegCompat::WriteString("Crash", "Blob", "first") && SRegCompat::Flush();
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(writer, waitpid(writer, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    char small[16];
    ASSERT_TRUE(SRegCompat::ReadString("Crash", "Blob", small, sizeof(small)));
    EXPECT_STREQ("first", small);
    SRegCompat::Flush();

    // Large values, so that a kill lands inside a write.
    const std::string a(300000, 'A'), b(200000, 'B');
    const fs::path file = g_folders.config / "com.zentrova.Crash.prefs";
    const pid_t looper = fork();
    ASSERT_GE(looper, 0);
    if (looper == 0) {
        for (unsigned i = 0;; ++i) {
            SRegCompat::WriteString("Crash", "Blob", (i % 2 == 0 ? a : b).c_str());
            SRegCompat::WriteInteger("Crash", "Count", static_cast<int32_t>(i));
            SRegCompat::Flush();
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (fs::file_size(file) < 1000 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ASSERT_EQ(0, kill(looper, SIGKILL));
    ASSERT_EQ(looper, waitpid(looper, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status));

    std::string value(400000, '\0');
    ASSERT_TRUE(SRegCompat::ReadString("Crash", "Blob", value.data(), value.size()));
    value.resize(std::strlen(value.c_str()));
    EXPECT_TRUE(value == a || value == b) << value.size();
    int32_t count = -1;
    ASSERT_TRUE(SRegCompat::ReadInteger("Crash", "Count", &count));
    EXPECT_EQ(count % 2 == 0 ? a : b, value);  // both values come from the same flush

    // The next flush removes what the kill left beside the file and an orphan of an earlier crash;
    // a temporary that a live writer holds (locked) stays.
    std::ofstream(g_folders.config / ".prefs-Orphan") << "torn";
    const fs::path live = g_folders.config / ".prefs-InUse1";
    const int held = open(live.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    ASSERT_GE(held, 0);
    ASSERT_EQ(0, flock(held, LOCK_EX));
    ASSERT_TRUE(SRegCompat::Flush());
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(g_folders.config)) {
        names.insert(entry.path().filename().string());
    }
    close(held);
    EXPECT_EQ(names, (std::set<std::string>{"com.zentrova.Crash.prefs", ".prefs-InUse1"}));
    std::string again(400000, '\0');
    ASSERT_TRUE(SRegCompat::ReadString("Crash", "Blob", again.data(), again.size()));
    EXPECT_EQ(value, again.c_str());
}

}  // namespace

TEST(SRegCompatParse, RecordsOfAFileTextInOrderWithOthersPassedOver) {
    const std::string text = std::string("#K\\A\n-12x\nzK\\B\nignored\n$K\\C\nx%0A%y\n#\nempty key\n@K\\D\n%0001%") +
                             "\n$" + std::string(16384, 'k') + "\nlong\n@K\\E";
    const std::vector<SRegCompat::PreferenceRecord> records = SRegCompat::ParsePreferences(text);
    ASSERT_EQ(4u, records.size());
    EXPECT_EQ('#', records[0].letter);
    EXPECT_EQ("K\\A", records[0].key);
    EXPECT_EQ(-12, records[0].integer);
    EXPECT_EQ('$', records[1].letter);
    EXPECT_EQ("x\ny", records[1].bytes);
    EXPECT_EQ('@', records[2].letter);
    EXPECT_EQ(std::string("\x00\x01", 2), records[2].bytes);
    EXPECT_EQ("K\\E", records[3].key);  // a record torn at the end of the file has no value
    EXPECT_EQ("", records[3].bytes);
}
