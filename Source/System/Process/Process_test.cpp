/*
 * Launches real child programs through the Process module and checks what they received, how their
 * end is reported and what they leave behind. The echo and report helpers write NUL-ended records
 * to a file, which ReadFile and Records turn back into a vector for comparison. ProcessTest gives
 * each test a temporary folder in root_, and AdministratorLaunchTest adds a PATH that holds
 * nothing but scripts written by the test. The end of an unwaited launch arrives on another
 * thread, so such tests poll with WaitUntil before they read results. The checks rely on Linux's
 * /proc and on small system programs such as /bin/sleep.
 */
#include "System/Process/Process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "System/Platform/Folders.h"
#include "System/Platform/Process.h"
#include "System/Time/Time.h"

namespace fs = std::filesystem;
using namespace Zentrova;

namespace {

// A file that can't be opened reads as an empty string. The iterators work on the stream's buffer
// directly, so a read error can surface as an exception, which ProcessState depends on.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The NUL-ended records the argument echo writes: the working folder, then the arguments.
std::vector<std::string> Records(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        // Searching from the current position keeps empty records: "a\0\0b\0" gives "a", "" and
        // "b". Every record must end in a NUL.
        size_t end = text.find('\0', at);
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// Time is counted in 5 ms sleeps, not by a clock: the default 5000 allows 1000 checks, and a busy
// machine may take longer than five seconds.
bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 5000) {
    for (int waited = 0; waited < timeoutMs; waited += 5) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last check, so a condition that came true during the final sleep still counts.
    return done();
}

// The state letter of /proc/<pid>/stat ('Z' for a zombie), or 0 when the process table has no entry.
char ProcessState(int32_t pid) {
    std::string stat;
    try {
        stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    } catch (const std::ios_base::failure&) {
        return 0;  // reaped between the open and the read (the read fails with ESRCH)
    }
    // The program's name stands in parentheses and may itself contain ')', so the last one is
    // taken. In "12 (a) b) S 1" it is at index 8, and the state letter at index 10.
    size_t close = stat.rfind(')');
    // A missing stat file was read as an empty string, finds no ')' and so gives 0 as well.
    return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// Whether one of this process's threads carries the name the system keeps for it.
bool HasThreadNamed(const std::string& name) {
    for (const fs::directory_entry& task : fs::directory_iterator("/proc/self/task")) {
        // The system ends the name in comm with a newline, so it has to be part of the comparison.
        if (ReadFile(task.path().string() + "/comm") == name + "\n") {
            return true;
        }
    }
    return false;
}

std::string OwnExecutable() {
    std::string path;
    Platform::OwnExecutablePath(&path);
    return path;
}

// Gives each test a fresh folder and removes it afterwards, also when an assertion ended the test
// early.
class ProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string folder;
        ASSERT_TRUE(Platform::MakeTemporaryFolder("process-test-", &folder));
        // The echo program reports its folder through getcwd, which has symbolic links resolved.
        // Without canonical, comparing that text with root_ would fail wherever the temporary
        // folder is reached through a link.
        root_ = fs::canonical(folder).string();
    }
    void TearDown() override { fs::remove_all(root_); }

    // A bundle Name.app/Contents/MacOS/Name holding a copy of program.
    std::string MakeBundle(const std::string& name, const std::string& program) {
        fs::path bundle = fs::path(root_) / (name + ".app");
        fs::create_directories(bundle / "Contents" / "MacOS");
        // A real copy rather than a link: the system reports a running program by its resolved
        // path, and FindByBundlePath has to see a path inside the bundle.
        fs::copy_file(program, bundle / "Contents" / "MacOS" / name);
        return bundle.string();
    }

    std::string root_;
};

TEST(ProcessArguments, SplitArgumentLines) {
    // Lines are split at '\n' only. Blank lines vanish, while spaces, tabs, quotes and shell
    // characters stay as they are; a null text gives an empty list.
    struct Case {
        const char* text;
        std::vector<std::string> expected;
    } cases[] = {
        {"a\n\nb\n", {"a", "b"}},
        {nullptr, {}},
        {"", {}},
        {"\n\n\n", {}},
        {"one", {"one"}},
        {" spaced out \n\ttab", {" spaced out ", "\ttab"}},
        {"with \"quotes\" and $(x)\n;rm", {"with \"quotes\" and $(x)", ";rm"}},
    };
    for (const Case& c : cases) {
        // The old entry shows that the list is replaced, not appended to; it must be gone even for
        // null or empty text.
        std::vector<std::string> list = {"stale"};
        Process::SplitArgumentLines(c.text, &list);
        EXPECT_EQ(list, c.expected) << (c.text ? c.text : "(null)");
    }
}

TEST_F(ProcessTest, ChildGetsExactlyTheArgumentVector) {
    const std::string out = root_ + "/argv";
    // Each of these would change if a shell, a word split or a line split came between Launch and
    // the program: the empty one would vanish, "*" would expand and the last would break at its
    // newline.
    const std::vector<std::string> given = {"a b", "", "\"quoted\"", "$(touch pwned)", "*", "semi;colon", "\xC3\xBC\n2"};
    std::atomic<int> exits{0};
    Process::LaunchOptions options;
    options.arguments = {out};
    options.arguments.insert(options.arguments.end(), given.begin(), given.end());
    options.workingDirectory = root_;
    options.wait = true;
    // The callback has no captures and reaches the counter through exitContext, which must
    // therefore outlive the watch.
    options.onExit = [](void* context) { static_cast<std::atomic<int>*>(context)->fetch_add(1); };
    options.exitContext = &exits;
    Process::LaunchResult result;
    ASSERT_TRUE(Process::Launch(ARGV_ECHO_PATH, options, &result));
    EXPECT_EQ(result.state, Process::kStateEnded);
    EXPECT_EQ(result.error, Process::kErrorNone);
    EXPECT_GT(result.pid, 0);
    // The echo program exits with the number of arguments after its out-file, so seven given
    // strings make exit code 7, which is no failure.
    EXPECT_EQ(result.exitCode, static_cast<int32_t>(given.size()));
    // Checked without polling: a waited launch returns only after onExit has run.
    EXPECT_EQ(exits, 1);

    std::vector<std::string> records = Records(ReadFile(out));
    ASSERT_FALSE(records.empty());
    // Record 0 is the folder the child ran in, so this checks workingDirectory; the arguments
    // start at record 1.
    EXPECT_EQ(records[0], root_);
    EXPECT_EQ(std::vector<std::string>(records.begin() + 1, records.end()), given);
    // The working folder is root_, so a shell that ran the "$(touch pwned)" argument would have
    // left its file here.
    EXPECT_FALSE(fs::exists(root_ + "/pwned"));
}

TEST_F(ProcessTest, ArgumentLinesBecomeSeparateArguments) {
    const std::string out = root_ + "/argv";
    int32_t pid = 0;
    // The first line becomes the out-file and the blank line becomes nothing, so the child writes
    // three records: its folder, "a" and "b".
    std::string text = out + "\na\n\nb\n";
    // The last argument asks for a wait, which lets the file be read right after the call.
    ASSERT_TRUE(Process::LaunchWithArgumentLines(ARGV_ECHO_PATH, text.c_str(), nullptr, nullptr, false, &pid, true));
    EXPECT_GT(pid, 0);
    std::vector<std::string> records = Records(ReadFile(out));
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[1], "a");
    EXPECT_EQ(records[2], "b");
}

TEST_F(ProcessTest, UnwaitedLaunchReportsTheEndThroughOnExit) {
    const std::string out = root_ + "/argv";
    std::atomic<int> exits{0};
    int32_t pid = 0;
    auto onExit = [](void* context) { static_cast<std::atomic<int>*>(context)->fetch_add(1); };
    // The same kind of call with the wait turned off: it returns with a pid while the program may
    // still be running.
    ASSERT_TRUE(Process::LaunchWithArgumentList(ARGV_ECHO_PATH, {out, "x"}, onExit, &exits, false, &pid, false));
    EXPECT_GT(pid, 0);
    // onExit reports that the program has ended, so the file read next is complete. It holds two
    // records, the folder and "x".
    ASSERT_TRUE(WaitUntil([&] { return exits.load() == 1; }));
    EXPECT_EQ(Records(ReadFile(out)).size(), 2u);

    Process::LaunchResult result;
    Process::LaunchOptions options;
    ASSERT_TRUE(Process::Launch("/bin/false", options, &result));
    // The end also shows in the result itself. The state is polled first, and the exit code and
    // error are read once it says ended.
    ASSERT_TRUE(WaitUntil([&] { return result.state.load() == Process::kStateEnded; }));
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.error, Process::kErrorNone);
}

TEST_F(ProcessTest, BundleFolderRunsItsExecutable) {
    std::string bundle = MakeBundle("Echo", ARGV_ECHO_PATH);
    const std::string out = root_ + "/argv";
    Process::LaunchOptions options;
    options.arguments = {out, "from bundle"};
    options.wait = true;
    Process::LaunchResult result;
    // The trailing '/' must not keep the path from being recognised as a bundle.
    ASSERT_TRUE(Process::Launch((bundle + "/").c_str(), options, &result));
    // One argument follows the out-file, so the echo program's normal exit code is 1.
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(Records(ReadFile(out)).back(), "from bundle");
}

TEST_F(ProcessTest, LaunchErrors) {
    // A bundle whose program folder is empty has nothing to run and is reported like a missing
    // file.
    fs::create_directories(root_ + "/Empty.app/Contents/MacOS");
    // A file made by a stream gets no run bit, so the system answers EACCES: the path exists but
    // can't be executed.
    std::ofstream(root_ + "/plain.txt") << "not a program";
    // A program installed without its run bit: what the system answers is kept for the log.
    fs::create_directories(root_ + "/Game.app/Contents/MacOS");
    std::ofstream(root_ + "/Game.app/Contents/MacOS/Game") << "#!/bin/sh\necho hi\n";
    ::chmod((root_ + "/Game.app/Contents/MacOS/Game").c_str(), 0644);
    // A path that leads to no program gives kErrorNotExecutable with ENOENT; a file that is there
    // but can't be run gives kErrorLaunchFailed with the system's own answer.
    struct Case {
        std::string path;
        int32_t error;
        int32_t systemError;
    } cases[] = {
        {root_ + "/missing", Process::kErrorNotExecutable, ENOENT},
        {root_ + "/Empty.app", Process::kErrorNotExecutable, ENOENT},
        {"", Process::kErrorNotExecutable, ENOENT},
        {root_ + "/plain.txt", Process::kErrorLaunchFailed, EACCES},
        {root_ + "/Game.app", Process::kErrorLaunchFailed, EACCES},
    };
    for (const Case& c : cases) {
        Process::LaunchOptions options;
        Process::LaunchResult result;
        EXPECT_FALSE(Process::Launch(c.path.c_str(), options, &result)) << c.path;
        EXPECT_EQ(result.error, c.error) << c.path;
        EXPECT_EQ(result.systemError, c.systemError) << c.path;
        // A failed launch has no child to watch, so it leaves no monitor thread behind.
        EXPECT_EQ(result.monitor, nullptr);
    }

    // Refused before any prompt could be shown.
    Process::LaunchOptions options;
    options.privilege = Process::kPrivilegeAdministrator;
    // Fifty arguments are more than an administrator launch accepts. The pid of 0 checked below
    // shows that nothing was started.
    options.arguments.assign(50, "arg");
    Process::LaunchResult result;
    EXPECT_FALSE(Process::Launch(ARGV_ECHO_PATH, options, &result));
    EXPECT_EQ(result.error, Process::kErrorArguments);
    EXPECT_EQ(result.pid, 0);
}

TEST_F(ProcessTest, TimeoutAndStopEndTheWatch) {
    Process::LaunchOptions options;
    options.arguments = {"2"};
    // The limit is 100 ms and the program sleeps for 2 s. Returning within 1.5 s therefore proves
    // that the timeout ended the wait, not the program's own end.
    options.timeoutNs = 100 * 1000 * 1000;
    options.wait = true;
    Process::LaunchResult timed;
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(Process::Launch("/bin/sleep", options, &timed));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
    EXPECT_EQ(timed.error, Process::kErrorTimedOut);
    // A timeout ends the watch and leaves the program alone. The state stays at running, and the
    // kill on the next line still finds a process.
    EXPECT_EQ(timed.state, Process::kStateRunning);
    EXPECT_TRUE(Platform::KillProcess(timed.pid));

    // With the limit at 0 the watch has no deadline, so kErrorStopped below can come only from the
    // stop flag.
    options.timeoutNs = 0;
    options.wait = false;
    int32_t pid = 0;
    {
        Process::LaunchResult stopped;
        ASSERT_TRUE(Process::Launch("/bin/sleep", options, &stopped));
        // Kept outside the block because the result is destroyed at its end, while the program is
        // expected to live on and is killed further down.
        pid = stopped.pid;
        // Setting the flag is only a request. The watch notices it in its own time and answers by
        // setting the error, which is what the next line polls.
        stopped.stop = true;
        ASSERT_TRUE(WaitUntil([&] { return stopped.error.load() == Process::kErrorStopped; }));
    }
    // Destroying a result whose watch still runs stops it first.
    Process::LaunchResult* dropped = new Process::LaunchResult;
    ASSERT_TRUE(Process::Launch("/bin/sleep", options, dropped));
    // The pid has to be read before the delete; the kill below then shows that the program
    // survived its record.
    int32_t droppedPid = dropped->pid;
    delete dropped;
    EXPECT_TRUE(Platform::KillProcess(pid));
    EXPECT_TRUE(Platform::KillProcess(droppedPid));
}

TEST_F(ProcessTest, QueriesOnSelfAndChild) {
    const int32_t self = Process::GetCurrentId();
    EXPECT_TRUE(Process::IsRunning(self));
    char name[64];
    ASSERT_TRUE(Process::GetName(self, name, sizeof(name)));
    // The system keeps at most 15 bytes of a process name, so the expected file name is cut to the
    // same length.
    EXPECT_EQ(std::string(name), fs::path(OwnExecutable()).filename().string().substr(0, 15));
    // A buffer that is too small makes the query fail rather than return a shortened name.
    char tiny[4];
    EXPECT_FALSE(Process::GetName(self, tiny, sizeof(tiny)));

    const int64_t now = Time::NowNs();
    const int64_t selfStart = Process::GetStartTime(self);
    // The bounds are loose: started no more than an hour ago, and at most one second after the
    // time just read.
    EXPECT_GT(selfStart, now - int64_t(3600) * 1000000000);
    EXPECT_LE(selfStart, now + 1000000000);

    // A negative id, zero, and an id far above the largest that Linux hands out (4194304). The
    // queries must answer false or 0 for them.
    for (int32_t bad : {-1, 0, 0x7FFFFFF0}) {
        EXPECT_FALSE(Process::IsRunning(bad));
        EXPECT_FALSE(Process::GetName(bad, name, sizeof(name)));
        EXPECT_EQ(Process::GetStartTime(bad), 0);
    }

    Process::LaunchOptions options;
    options.arguments = {"0.3"};
    Process::LaunchResult child;
    ASSERT_TRUE(Process::Launch("/bin/sleep", options, &child));
    EXPECT_TRUE(Process::IsRunning(child.pid));
    // There is no polling here, so the test counts on the child carrying its new program's name by
    // the time Launch returns.
    ASSERT_TRUE(Process::GetName(child.pid, name, sizeof(name)));
    EXPECT_STREQ(name, "sleep");
    EXPECT_GE(Process::GetStartTime(child.pid), selfStart);
    ASSERT_TRUE(WaitUntil([&] { return child.state.load() == Process::kStateEnded; }));
    EXPECT_EQ(child.exitCode, 0);
    // The ended state implies that the child has been reaped. A zombie would still own its entry
    // in the process table.
    EXPECT_FALSE(Process::IsRunning(child.pid));
}

TEST_F(ProcessTest, FindByBundlePath) {
    std::string bundle = MakeBundle("Game", "/bin/sleep");
    Process::LaunchOptions options;
    options.arguments = {"3"};
    Process::LaunchResult game;
    ASSERT_TRUE(Process::Launch(bundle.c_str(), options, &game));
    // Until the child has switched to its new program, its executable path is still that of this
    // test, and the searches below would miss it.
    ASSERT_TRUE(WaitUntil([&] {
        std::string exe;
        return Platform::ProcessExecutable(game.pid, &exe) && exe.find("Game.app") != std::string::npos;
    }));

    std::string upper = bundle;
    for (char& c : upper) {
        // The cast to unsigned char matters because toupper is undefined for negative values,
        // which plain char can hold for non-ASCII bytes.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // Full paths match the bundle or a path inside it, whatever the case, but only at whole
    // components: neither root_/Game nor the bundle path with an added "x" matches. By name alone,
    // "Game.app" and "Game" both match, while "Game.appx" and an empty name don't.
    struct Case {
        std::string path;
        bool nameOnly;
        bool found;
    } cases[] = {
        {bundle, false, true},
        {bundle + "/Contents/MacOS/Game", false, true},
        {upper, false, true},
        {bundle + "x", false, false},
        {root_ + "/Game", false, false},
        {"Game.app", true, true},
        {"gAME.APP", true, true},
        {"Game", true, true},
        {"Game.appx", true, false},
        {"", true, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Process::FindByBundlePath(c.path.c_str(), 0, c.nameOnly), c.found) << c.path << " " << c.nameOnly;
    }

    std::vector<int32_t> seen;
    // A folder inside the bundle also finds the program. The callback appends each pid, so a
    // process reported twice would show up in the comparison below.
    Process::ForEachByBundlePath(
        (bundle + "/Contents").c_str(),
        [](int32_t pid, const char*, void* context) { static_cast<std::vector<int32_t>*>(context)->push_back(pid); },
        &seen);
    EXPECT_EQ(seen, std::vector<int32_t>{game.pid});
    EXPECT_TRUE(Platform::KillProcess(game.pid));
}

TEST_F(ProcessTest, ArgumentsAndBundleOfALaunchedProgram) {
    std::string bundle = MakeBundle("Agent", REPORT_SELF_PATH);
    const std::string out = root_ + "/report";
    Process::LaunchOptions options;
    // The "-psn_" argument and the empty one are expected to be missing from what the child's
    // GetArguments returns; the others keep their order.
    options.arguments = {"-psn_0_12345", "", "--report-to=" + out, "keep me"};
    options.wait = true;
    Process::LaunchResult result;
    ASSERT_TRUE(Process::Launch(bundle.c_str(), options, &result));
    ASSERT_EQ(result.exitCode, 0);
    std::vector<std::string> records = Records(ReadFile(out));
    // The first record is the bundle path and the second is argument 0, the full path of the
    // program inside the bundle.
    std::vector<std::string> expected = {bundle, bundle + "/Contents/MacOS/Agent", "--report-to=" + out, "keep me"};
    EXPECT_EQ(records, expected);

    // Not in a bundle: the folder that holds the executable.
    char own[1024];
    ASSERT_TRUE(Process::GetMainBundlePath(own, sizeof(own)));
    EXPECT_EQ(std::string(own), fs::path(OwnExecutable()).parent_path().string());
}

TEST_F(ProcessTest, TemporaryFoldersAndFiles) {
    const char* saved = std::getenv("TMPDIR");
    // The value is copied because setenv may invalidate the pointer that getenv returned.
    // Afterwards saved serves only to tell an unset variable from an empty one.
    std::string savedValue = saved ? saved : "";
    setenv("TMPDIR", root_.c_str(), 1);

    char chewable[1024];
    ASSERT_TRUE(Process::GetChewableFolder(chewable, sizeof(chewable)));
    EXPECT_EQ(std::string(chewable), root_);

    char first[1024];
    char second[1024];
    // Two calls with the same name must give two different folders, both created directly below
    // $TMPDIR.
    ASSERT_TRUE(Process::GetTempFolder("TorrentTome", first, sizeof(first)));
    ASSERT_TRUE(Process::GetTempFolder("TorrentTome", second, sizeof(second)));
    EXPECT_NE(std::string(first), std::string(second));
    EXPECT_TRUE(fs::is_directory(first));
    EXPECT_EQ(fs::path(first).parent_path().string(), root_);
    // rfind with position 0 is a "starts with" test; the rest of the name differs from call to
    // call.
    EXPECT_EQ(fs::path(first).filename().string().rfind("Zentrova-TorrentTome_", 0), 0u);
    // Mode 0700: nobody but the owner may list or enter the folder.
    EXPECT_EQ(fs::status(first).permissions() & fs::perms::all, fs::perms::owner_all);
    char unnamed[1024];
    ASSERT_TRUE(Process::GetTempFolder(nullptr, unnamed, sizeof(unnamed)));
    EXPECT_EQ(fs::path(unnamed).filename().string().rfind("Zentrova-Temp_", 0), 0u);
    // A name that would lead out of the temporary folder is refused. The path already in first is
    // used again below, so the refused call must leave the buffer as it was.
    EXPECT_FALSE(Process::GetTempFolder("../escape", first, sizeof(first)));
    char small[8];
    // Counting the entries before and after shows that a call whose result doesn't fit in the
    // buffer leaves no folder behind.
    size_t before = std::distance(fs::directory_iterator(root_), fs::directory_iterator());
    EXPECT_FALSE(Process::GetTempFolder("X", small, sizeof(small)));
    EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), long(before));

    char fileA[1024];
    char fileB[1024];
    ASSERT_TRUE(Process::MakeTempFile(first, "part-", fileA, sizeof(fileA)));
    // The folder is given once without and once with a trailing '/'. Both must give a path with a
    // single separator, or the parent_path check below would fail.
    ASSERT_TRUE(Process::MakeTempFile((std::string(first) + "/").c_str(), "part-", fileB, sizeof(fileB)));
    EXPECT_NE(std::string(fileA), std::string(fileB));
    for (const char* file : {fileA, fileB}) {
        EXPECT_EQ(fs::path(file).parent_path().string(), first);
        // The name is the prefix followed by eight further characters.
        EXPECT_EQ(fs::path(file).filename().string().size(), std::string("part-XXXXXXXX").size());
        EXPECT_EQ(fs::file_size(file), 0u);
        // Mode 0644, unlike the private folder that holds the file: others may read it but not
        // write it.
        EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    }
    // A missing folder is an error and is not created on the way.
    EXPECT_FALSE(Process::MakeTempFile((root_ + "/missing").c_str(), "p", fileA, sizeof(fileA)));

    // Only an absolute $TMPDIR counts, without its trailing '/'.
    struct Folder {
        const char* tmpdir;
        std::string expected;
    } folders[] = {{nullptr, "/tmp"}, {"relative/tmp", "/tmp"}, {"", "/tmp"}, {"/", "/"}};
    // Two slashes, so removing just one would not be enough. The "/" case above is the exception,
    // as stripping it would leave nothing.
    std::string slashed = root_ + "//";
    for (const Folder& f : folders) {
        f.tmpdir ? setenv("TMPDIR", f.tmpdir, 1) : unsetenv("TMPDIR");
        ASSERT_TRUE(Process::GetChewableFolder(chewable, sizeof(chewable)));
        EXPECT_EQ(std::string(chewable), f.expected) << (f.tmpdir ? f.tmpdir : "(unset)");
    }
    setenv("TMPDIR", slashed.c_str(), 1);
    ASSERT_TRUE(Process::GetChewableFolder(chewable, sizeof(chewable)));
    EXPECT_EQ(std::string(chewable), root_);
    ASSERT_TRUE(Process::GetTempFolder("Slashed", unnamed, sizeof(unnamed)));
    EXPECT_EQ(fs::path(unnamed).parent_path().string(), root_);

    char library[1024];
    EXPECT_TRUE(Process::GetUserLibraryFolder(library));
    char shared[1024];
    EXPECT_TRUE(Process::GetSharedDataFolder(shared, sizeof(shared)));

    if (saved) {
        setenv("TMPDIR", savedValue.c_str(), 1);
    } else {
        unsetenv("TMPDIR");
    }
}

TEST_F(ProcessTest, OwnerSlot) {
    const int32_t self = Process::GetCurrentId();
    // 0 marks a free slot; a taken slot holds the pid of its owner.
    int32_t slot = 0;
    Process::AcquireOwnerSlot(&slot, self);
    EXPECT_EQ(slot, self);

    // A holder that has ended is taken over.
    int32_t deadPid = 0;
    // The launch waits, so the program has already ended when its pid goes into the slot, and that
    // pid stands for a dead holder.
    ASSERT_TRUE(Process::LaunchWithArgumentList("/bin/true", {}, nullptr, nullptr, false, &deadPid, true));
    slot = deadPid;
    Process::AcquireOwnerSlot(&slot, self);
    EXPECT_EQ(slot, self);

    // A live holder is waited for until it lets go.
    Process::LaunchOptions options;
    options.arguments = {"3"};
    Process::LaunchResult holder;
    ASSERT_TRUE(Process::Launch("/bin/sleep", options, &holder));
    slot = holder.pid;
    std::atomic<bool> acquired{false};
    // The acquire blocks while the holder lives, so it needs a thread of its own; this thread has
    // to stay free to release the slot.
    std::thread waiter([&] {
        Process::AcquireOwnerSlot(&slot, self);
        acquired = true;
    });
    // Gives the waiter time to take the slot wrongly. If it respects the live holder, acquired is
    // still false afterwards.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(acquired);
    // Storing 0 is how a holder lets go. The slot is a plain integer that two threads now use at
    // once, hence the atomic access here and in the read below.
    std::atomic_ref<int32_t>(slot).store(0);
    waiter.join();
    EXPECT_TRUE(acquired);
    EXPECT_EQ(std::atomic_ref<int32_t>(slot).load(), self);
    EXPECT_TRUE(Platform::KillProcess(holder.pid));
    ASSERT_TRUE(WaitUntil([&] { return holder.state.load() == Process::kStateEnded; }));
    // A program ended by a signal reports 128 plus the signal's number, so a kill by signal 9
    // reads as 137.
    EXPECT_EQ(holder.exitCode, 128 + 9);
}

TEST_F(ProcessTest, MonitorThreadIsNamedAfterItsProcess) {
    Process::LaunchOptions options;
    options.arguments = {"3"};
    Process::LaunchResult child;
    ASSERT_TRUE(Process::Launch("/bin/sleep", options, &child));
    ASSERT_NE(child.monitor, nullptr);
    const std::string name = "Process Monitor Thread (PID: " + std::to_string(child.pid) + ")";
    // The module's own record keeps the full name, pid included, though the system's copy is
    // shorter.
    EXPECT_STREQ(Thread::GetName(child.monitor), name.c_str());
    // The system keeps the first 15 bytes of a thread's name.
    EXPECT_TRUE(WaitUntil([] { return HasThreadNamed("Process Monitor"); }));
    EXPECT_TRUE(Platform::KillProcess(child.pid));
    ASSERT_TRUE(WaitUntil([&] { return child.state.load() == Process::kStateEnded; }));
}

TEST_F(ProcessTest, AnUnwaitedWatchNeedsNoJoin) {
    // A caller may keep its record for the whole run: the ended monitor must not wait for a join that
    // never comes (an unjoined thread keeps its stack until the program exits).
    Process::LaunchOptions options;
    options.arguments = {root_ + "/argv"};
    Process::LaunchResult child;
    ASSERT_TRUE(Process::Launch(ARGV_ECHO_PATH, options, &child));
    ASSERT_TRUE(WaitUntil([&] { return child.state.load() == Process::kStateEnded; }));
    ASSERT_NE(child.monitor, nullptr);
    // The monitor has let go of itself although nobody joined it, so its stack can be freed while
    // the record lives on.
    EXPECT_EQ(child.monitor->joinState.load(), Thread::kDetached);
    // The record's end still waits for the watch.
    EXPECT_TRUE(Thread::Join(child.monitor));
}

TEST_F(ProcessTest, ChildrenOutlivingTheirWatchAreStillReaped) {
    std::vector<int32_t> children;
    Process::LaunchOptions options;
    // The program runs for 0.3 s, longer than the watches below last, so each child ends when
    // nobody is watching it any more.
    options.arguments = {"0.3"};
    {
        // The watch gives up after 20 ms, with about 280 ms of the program's run still to come.
        options.timeoutNs = 20 * 1000 * 1000;
        options.wait = true;
        Process::LaunchResult timed;
        ASSERT_TRUE(Process::Launch("/bin/sleep", options, &timed));
        EXPECT_EQ(timed.error, Process::kErrorTimedOut);
        children.push_back(timed.pid);
    }
    options.timeoutNs = 0;
    options.wait = false;
    {
        Process::LaunchResult stopped;
        ASSERT_TRUE(Process::Launch("/bin/sleep", options, &stopped));
        stopped.stop = true;
        ASSERT_TRUE(WaitUntil([&] { return stopped.error.load() == Process::kErrorStopped; }));
        children.push_back(stopped.pid);
    }
    {
        // No monitor thread can start while every new thread asks for more stack than there is
        // address space.
        const std::string out = root_ + "/argv";
        std::atomic<int> exits{0};
        Process::LaunchOptions waited;
        waited.arguments = {out, "x"};
        waited.wait = true;
        waited.onExit = [](void* context) { static_cast<std::atomic<int>*>(context)->fetch_add(1); };
        waited.exitContext = &exits;
        Process::LaunchResult unwatched;
        Process::LaunchResult watchedInline;
        // The size is 2 to the power of 50 bytes, far more than a process can map, so creating a
        // thread fails. It holds for every new thread with the default size and must be reset
        // right after the two launches.
        Thread::SetDefaultStackSize(size_t(1) << 50);
        // Both results are stored and asserted after the reset, since an assertion that returned
        // here would leave the huge stack size in force for later tests.
        const bool launched = Process::Launch("/bin/sleep", options, &unwatched);
        const bool ranInline = Process::Launch(ARGV_ECHO_PATH, waited, &watchedInline);
        Thread::SetDefaultStackSize(0);

        ASSERT_TRUE(launched);
        // The launch itself still succeeds. The program runs without a monitor, its state stays at
        // running, and it must be reaped all the same.
        EXPECT_EQ(unwatched.monitor, nullptr);
        EXPECT_EQ(unwatched.state, Process::kStateRunning);
        children.push_back(unwatched.pid);
        // A caller that waits anyway gets the whole watch on its own thread.
        ASSERT_TRUE(ranInline);
        EXPECT_EQ(watchedInline.state, Process::kStateEnded);
        EXPECT_EQ(watchedInline.exitCode, 1);
        EXPECT_EQ(exits, 1);
    }
    for (int32_t pid : children) {
        // An ended child that nobody collected would stay as a zombie with state 'Z'. State 0
        // means its entry is gone, so it was truly reaped and didn't merely end.
        EXPECT_TRUE(WaitUntil([&] { return ProcessState(pid) == 0; }, 10000))
            << pid << " is still in the process table in state " << ProcessState(pid);
    }
}

TEST_F(ProcessTest, AUserLaunchNeverRunsWithTheSuperUsersRights) {
    // Its destructor puts the real query back even when an assertion leaves the test early;
    // otherwise later tests would go on with the faked answer.
    struct Restore {
        ~Restore() { Process::SetSuperuserQuery(nullptr); }
    } restore;
    Process::LaunchOptions options;
    options.privilege = Process::kPrivilegeUser;
    options.arguments = {root_ + "/argv"};
    options.wait = true;
    // A super-user caller must name the user; an unknown account runs nothing either.
    Process::SetSuperuserQuery([] { return true; });
    // -1 names no user and 3999999999 is taken to be an unknown account. 2 to the power of 40
    // doesn't fit in a 32-bit user id: cut to 32 bits it would be 0, the super-user, so it has to
    // be refused rather than shortened.
    for (int64_t user : {int64_t{-1}, int64_t{3999999999}, int64_t{1} << 40}) {
        Process::LaunchResult result;
        options.userId = user;
        EXPECT_FALSE(Process::Launch(ARGV_ECHO_PATH, options, &result)) << user;
        EXPECT_EQ(result.error, Process::kErrorDeElevation) << user;
    }
    // The echo program creates this file as soon as it runs, so its absence proves that none of
    // the three launches got that far.
    EXPECT_FALSE(fs::exists(root_ + "/argv"));

    // Any other caller runs the program as itself.
    Process::SetSuperuserQuery([] { return false; });
    // An ordinary caller can't change its user, so the id given here doesn't matter and the launch
    // succeeds.
    options.userId = 65534;
    {
        Process::LaunchResult result;
        ASSERT_TRUE(Process::Launch(ARGV_ECHO_PATH, options, &result));
        EXPECT_EQ(result.error, Process::kErrorNone);
        EXPECT_TRUE(fs::exists(root_ + "/argv"));
    }

    Process::SetSuperuserQuery(nullptr);
    // Really giving up rights needs a real super-user, so for anyone else the test ends here. The
    // faked query was removed first, which lets the module see the true state.
    if (::geteuid() != 0) {
        return;
    }
    Process::LaunchOptions asNobody;
    asNobody.privilege = Process::kPrivilegeUser;
    asNobody.userId = 65534;
    asNobody.arguments = {"30"};
    Process::LaunchResult result;
    ASSERT_TRUE(Process::Launch("/bin/sleep", asNobody, &result));
    // Both ids are checked: a real id left at 0 would let the program take the super-user's rights
    // back.
    uint32_t real = 0;
    uint32_t effective = 0;
    ASSERT_TRUE(Platform::ProcessUserIds(result.pid, &real, &effective));
    EXPECT_EQ(real, 65534u);
    EXPECT_EQ(effective, 65534u);
    Platform::KillProcess(result.pid);
}

// Lives outside the test because the query is a lambda without captures and can read nothing but
// globals.
bool gSuperuser = false;

// Stand-ins for pkexec and sudo on a PATH of their own: each records the argument vector it was
// given, then does what its case says (runs the program that follows its options, or exits).
class AdministratorLaunchTest : public ProcessTest {
protected:
    void SetUp() override {
        // Comes first because the tools folder and the record file are both placed below root_.
        ProcessTest::SetUp();
        const char* path = std::getenv("PATH");
        // Remembers whether PATH existed at all, so that TearDown can tell an unset variable from
        // an empty one.
        hadPath_ = path != nullptr;
        savedPath_ = hadPath_ ? path : "";
        tools_ = root_ + "/tools";
        // PATH names this folder alone, so a pkexec or sudo installed on the machine can't be
        // found or run by accident.
        setenv("PATH", tools_.c_str(), 1);
    }
    void TearDown() override {
        Process::SetSuperuserQuery(nullptr);
        hadPath_ ? setenv("PATH", savedPath_.c_str(), 1) : unsetenv("PATH");
        ProcessTest::TearDown();
    }

    void MakeTool(const std::string& name, const std::string& then) {
        const std::string file = tools_ + "/" + name;
        // The script writes its own path and each argument with a NUL after it, in the format
        // Records reads, and then runs the given command. The temporary stream is closed at the
        // end of this statement, before anything tries to run the script.
        std::ofstream(file) << "#!/bin/sh\nprintf '%s\\0' \"$0\" \"$@\" > '" << ToolRecord() << "'\n" << then << "\n";
        fs::permissions(file, fs::perms::owner_all);
    }
    std::string ToolRecord() const { return root_ + "/tool-argv"; }

    std::string tools_;
    std::string savedPath_;
    bool hadPath_ = false;
};

TEST_F(AdministratorLaunchTest, ThroughPkexecOrSudo) {
    const std::string out = root_ + "/argv";
    // The tools are expected to receive the program's resolved path, whatever form ARGV_ECHO_PATH
    // has.
    const std::string program = fs::canonical(ARGV_ECHO_PATH).string();
    const std::vector<std::string> arguments = {out, "a b", "$(touch pwned)"};
    const std::string runAfterPkexec = "exec \"$@\"";
    // sudo is called with "-n" and "--" ahead of the program. The script drops these two before it
    // runs the rest, while pkexec gets the program straight away.
    const std::string runAfterSudo = "shift 2; exec \"$@\"";
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> tools;  // name, what it does after recording
        bool superuser;
        int32_t privilege;
        bool wait;
        // What Launch returns. A dismissed prompt makes a waited launch fail, but an unwaited one
        // has already returned true by then and shows the refusal later in the result's error.
        bool launched;
        int32_t error;
        std::vector<std::string> toolPrefix;  // empty: no tool runs
        int32_t exitCode;                     // -1: the program does not run
    } cases[] = {
        {"pkexec runs it", {{"pkexec", runAfterPkexec}}, false, Process::kPrivilegeAdministrator, true, true,
         Process::kErrorNone, {tools_ + "/pkexec"}, 2},
        {"pkexec before sudo", {{"pkexec", runAfterPkexec}, {"sudo", "exit 99"}}, false,
         Process::kPrivilegeAdministrator, true, true, Process::kErrorNone, {tools_ + "/pkexec"}, 2},
        {"dismissed", {{"pkexec", "exit 126"}}, false, Process::kPrivilegeAdministrator, true, false,
         Process::kErrorDeclined, {tools_ + "/pkexec"}, -1},
        {"not authorised", {{"pkexec", "exit 127"}}, false, Process::kPrivilegeAdministrator, true, false,
         Process::kErrorDeclined, {tools_ + "/pkexec"}, -1},
        {"dismissed, unwaited", {{"pkexec", "exit 126"}}, false, Process::kPrivilegeAdministrator, false, true,
         Process::kErrorDeclined, {tools_ + "/pkexec"}, -1},
        {"sudo runs it", {{"sudo", runAfterSudo}}, false, Process::kPrivilegeAdministrator, true, true,
         Process::kErrorNone, {tools_ + "/sudo", "-n", "--"}, 2},
        // sudo's own refusal (1) is an ordinary exit status.
        {"sudo refuses", {{"sudo", "exit 1"}}, false, Process::kPrivilegeAdministrator, true, true,
         Process::kErrorNone, {tools_ + "/sudo", "-n", "--"}, -1},
        {"no tool", {}, false, Process::kPrivilegeAdministrator, true, false, Process::kErrorLaunchFailed, {}, -1},
        {"the super-user runs it itself", {{"pkexec", "exit 126"}}, true, Process::kPrivilegeCaller, true, true,
         Process::kErrorNone, {}, 2},
        {"an ordinary launch", {{"pkexec", "exit 126"}}, false, Process::kPrivilegeCaller, true, true,
         Process::kErrorNone, {}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts without the previous one's tools and output files; a leftover record
        // would look like a tool that had run.
        fs::remove_all(tools_);
        fs::create_directories(tools_);
        fs::remove(ToolRecord());
        fs::remove(out);
        for (const auto& [name, then] : c.tools) {
            MakeTool(name, then);
        }
        gSuperuser = c.superuser;
        Process::SetSuperuserQuery([] { return gSuperuser; });
        Process::LaunchOptions options;
        options.arguments = arguments;
        options.workingDirectory = root_;
        options.privilege = c.privilege;
        options.wait = c.wait;
        Process::LaunchResult result;
        EXPECT_EQ(Process::Launch(ARGV_ECHO_PATH, options, &result), c.launched);
        // An unwaited case needs time to settle. A launch that failed outright never reaches the
        // ended state, so it is let through by its expected error.
        ASSERT_TRUE(WaitUntil([&] { return c.error == Process::kErrorLaunchFailed ||
                                           result.state.load() == Process::kStateEnded; }));
        EXPECT_EQ(result.error, c.error);
        if (c.toolPrefix.empty()) {
            EXPECT_FALSE(fs::exists(ToolRecord()));
        } else {
            // The tool must see its own path, any options, the program and then the arguments
            // unchanged, each as a separate element.
            std::vector<std::string> expected = c.toolPrefix;
            expected.push_back(program);
            expected.insert(expected.end(), arguments.begin(), arguments.end());
            EXPECT_EQ(Records(ReadFile(ToolRecord())), expected);
        }
        // The echo program creates the out-file, so the file's existence tells whether the program
        // itself ran, whatever exit code the tool gave.
        EXPECT_EQ(fs::exists(out), c.exitCode >= 0);
        if (c.exitCode >= 0) {
            EXPECT_EQ(result.exitCode, c.exitCode);
            std::vector<std::string> seen = Records(ReadFile(out));
            ASSERT_FALSE(seen.empty());
            EXPECT_EQ(seen.front(), root_);
            // The child wrote its folder followed by "a b" and "$(touch pwned)". With the out-file
            // put in the folder's place, the list can be compared with arguments as a whole.
            seen.front() = out;  // the working folder's place
            EXPECT_EQ(seen, arguments);
        }
        EXPECT_FALSE(fs::exists(root_ + "/pwned"));
    }
}

}  // namespace
