/*
 * Exercises the POSIX file layer end to end against a real scratch folder: opening, reading,
 * moving, walking, deleting, preallocating and joining paths. Tests build their input with
 * std::filesystem or WriteWhole, call the layer, then check three things: the return value, the
 * recorded error code with its text, and what is really on disk. The recorded error belongs to the
 * latest failing call, so each check of it directly follows the call it describes. States an
 * ordinary test process cannot reach, such as a dropped identity or a failing folder listing, are
 * produced in a forked child. Switches that outlive a single call, namely locking, unknown entry
 * types and the working directory, are put back before the next test runs.
 */
#include "System/File/Posix.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "System/File/File.h"
#include "System/File/FileTestSupport.h"
#include "System/Memory/Memory.h"
#include "System/Platform/File.h"

namespace Zentrova::File {
namespace {

using Testing::LastMessage;
using Testing::ReadWhole;
using Testing::ScratchTest;
using Testing::WriteWhole;

// The conventional unprivileged Linux id, used here both as user and as group.
constexpr uid_t kNobody = 65534;

// Runs body in a forked child, for what cannot be undone in the test process (a dropped identity, a
// system-call filter); the child's failed expectations fail the test.
void InChild(const std::function<void()>& body) {
    // The child is a copy of the test process, including the test's result so far. Its expectation
    // failures stay in the child's memory, so only the exit status can carry them back.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        body();
        // _exit does not flush stdio, so without this the child's failure messages could be lost
        // while still buffered. Skipping the normal exit also keeps the child from running the
        // parent's exit handlers.
        std::fflush(nullptr);
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    // Waiting for this very child avoids leaving a zombie. A child killed by a signal fails
    // WIFEXITED, so a crash counts as a failure just like exit status 1.
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child failed; its output is above";
}

// From here on every listing of a folder fails with EIO in the calling thread.
bool FailFolderListings() {
    // The program first loads the architecture: on x86-64 it jumps over the next return, elsewhere
    // it allows the call, because system-call numbers differ between architectures. It then loads
    // the call number: getdents64 falls through to the EIO return, and any other number skips one
    // instruction to the final allow.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_getdents64, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EIO & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    // The length is counted in instructions, not bytes. The kernel copies the program during the
    // prctl call, so the local array may go away afterwards.
    sock_fprog program{static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
    // The order matters: an unprivileged process may install a filter only after it has given up
    // gaining privileges. Neither setting can be taken back, which is why the caller has to run in
    // a child. False means that the filter is not in force.
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Adds to the scratch folder what these tests share: locking is reset after each test, permission
// bits can be read back, and a body can run as a user whom those bits really stop.
class PosixTest : public ScratchTest {
protected:
    // A failed ASSERT leaves a test at once, possibly with locking still on. Resetting it here
    // keeps that from reaching the next test.
    void TearDown() override {
        SetLockingEnabled(false);
        ScratchTest::TearDown();
    }
    // Follows links, as stat does. The structure starts zeroed, so a path that cannot be examined
    // gives 0.
    uint32_t Permissions(const std::string& path) {
        struct stat st {};
        ::stat(path.c_str(), &st);
        // The mask keeps only the read, write and execute bits. The sticky bit is dropped, so a
        // folder of mode 01777 reads as 0777.
        return st.st_mode & 0777;
    }
    // Runs body as a user whom permission bits stop, with a folder of that user's own: in place for an
    // ordinary user; as the superuser, in a child that has dropped to nobody.
    void AsUnprivileged(const std::function<void(const std::string& folder)>& body) {
        // Created while still under the original identity, since the scratch folder belongs to the
        // user running the tests.
        std::string folder = Path("own");
        ASSERT_TRUE(std::filesystem::create_directory(folder));
        // An ordinary user is already stopped by permission bits, so no child is needed and
        // failures are recorded directly.
        if (::geteuid() != 0) {
            body(folder);
            return;
        }
        // Search permission for others lets nobody pass through the scratch folder to its own
        // folder, without being able to list it or write in it.
        ASSERT_EQ(::chmod(root_.c_str(), 0711), 0);
        ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
        InChild([&] {
            // Groups go first and the user last: once the user id is no longer 0, the process has
            // lost the right to change its groups. Setting the real, effective and saved ids
            // together leaves no way back to root within the child.
            ASSERT_EQ(::setgroups(0, nullptr), 0);
            ASSERT_EQ(::setresgid(kNobody, kNobody, kNobody), 0);
            ASSERT_EQ(::setresuid(kNobody, kNobody, kNobody), 0);
            body(folder);
        });
    }
};

// Each kind of failure has its own code and text, and none of them may write to the caller's
// handle. The marker value set at the start is therefore compared only after all the failed opens.
TEST_F(PosixTest, OpenFailuresGiveTheirCodesAndTexts) {
    std::string path = Path("file.bin");
    WriteWhole(path, "x");
    FileHandle* handle = reinterpret_cast<FileHandle*>(0x1);  // must stay untouched
    for (uint32_t mode : {0u, 0x40u}) {
        EXPECT_FALSE(Open(path.c_str(), mode, &handle));
        EXPECT_EQ(Error::GetLastError(), Error::kBadArgument);
        EXPECT_EQ(LastMessage(), "Posix Open - Bad file mode - " + path);
    }
    // A folder exists but cannot be read as a file, so the text names the read step with EISDIR
    // (21) and the code is kOpenFailed. A missing file gives ENOENT (2) and kCreateFailed instead.
    EXPECT_FALSE(Open(root_.c_str(), kModeExisting | kModeRead, &handle));
    EXPECT_EQ(Error::GetLastError(), Error::kOpenFailed);
    EXPECT_EQ(LastMessage(), "Posix Read (21) - File not found - " + root_);

    std::string missing = Path("missing.bin");
    EXPECT_FALSE(Open(missing.c_str(), kModeExisting | kModeRead, &handle));
    EXPECT_EQ(Error::GetLastError(), Error::kCreateFailed);
    EXPECT_EQ(Error::GetLastSystemError(), 2);
    EXPECT_EQ(LastMessage(), "Posix Open (2) - " + missing);
    EXPECT_EQ(handle, reinterpret_cast<FileHandle*>(0x1));
    EXPECT_EQ(GetPathKind(missing.c_str()), kKindMissing);
}

TEST_F(PosixTest, OpenWithoutExistingBitCreatesTheFile0644) {
    std::string path = Path("made.bin");
    FileHandle* handle = nullptr;
    // Without kModeExisting a missing file is made, even when the mode asks only for reading.
    ASSERT_TRUE(Open(path.c_str(), kModeRead, &handle));
    EXPECT_EQ(handle->info.kind, kKindFile);
    EXPECT_STREQ(handle->info.name, path.c_str());
    EXPECT_TRUE(Close(handle));
    EXPECT_EQ(Permissions(path), 0644u);
}

// The lock works between two handles of one process, so no second process is needed to show the
// conflict.
TEST_F(PosixTest, LockingSwitchRefusesASecondWriter) {
    std::string path = Path("locked.bin");
    WriteWhole(path, "data");
    // The switch returns its previous state: false here because locking was off, true at the end
    // of the test because it was on.
    EXPECT_FALSE(SetLockingEnabled(true));
    FileHandle* first = nullptr;
    FileHandle* second = nullptr;
    ASSERT_TRUE(Open(path.c_str(), kModeWrite, &first));
    // A refused lock is reported as a failed open, and the text carries neither a system code nor
    // the path.
    EXPECT_FALSE(Open(path.c_str(), kModeWrite, &second));
    EXPECT_EQ(Error::GetLastError(), Error::kCreateFailed);
    EXPECT_EQ(LastMessage(), "Posix Open");
    EXPECT_TRUE(IsFileLocked(path.c_str()));
    // With kModeShareRead the second open gets past the first writer, who still holds the file.
    ASSERT_TRUE(Open(path.c_str(), kModeWrite | kModeShareRead, &second));
    Close(second);
    Close(first);
    // The lock ends with the handles, so the same question gets the opposite answer once both are
    // closed.
    EXPECT_FALSE(IsFileLocked(path.c_str()));
    EXPECT_TRUE(SetLockingEnabled(false));
}

TEST_F(PosixTest, ReadsPastTheEndReportEndOfFile) {
    std::string path = Path("data.bin");
    std::string data(200, 'a');
    // Neighbouring bytes differ, so data read from the wrong offset shows up: offset 30 holds 'e'
    // (30 % 26 = 4), while offset 0 holds 'a'.
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>('a' + i % 26);
    }
    WriteWhole(path, data);
    FileHandle* handle = nullptr;
    ASSERT_TRUE(Open(path.c_str(), kModeExisting | kModeRead, &handle));
    char buffer[100];
    uint32_t count = 100;
    // 100 bytes are asked for at offset 190 of 200, so 10 arrive. A short read counts as success:
    // the caller learns of the end from the count and from kEndOfFile, not from the return value.
    EXPECT_TRUE(ReadAt(handle, buffer, 190, &count, 0));
    EXPECT_EQ(count, 10u);
    EXPECT_EQ(std::string(buffer, 10), data.substr(190));
    EXPECT_EQ(Error::GetLastError(), Error::kEndOfFile);
    EXPECT_EQ(LastMessage(), "Posix Read (0) - End of File - " + path);
    // The exact form turns the same shortage into a failure: only 50 bytes remain after offset
    // 150. From offset 100 exactly 100 remain, so that read succeeds.
    EXPECT_FALSE(ReadAtExact(handle, buffer, 150, 100, 0));
    EXPECT_TRUE(ReadAtExact(handle, buffer, 100, 100, 0));

    // Sequential reads move the position; ReadAt does not.
    count = 30;
    // This read takes bytes 0 to 29 although ReadAt calls at 190, 150 and 100 came before it. The
    // next one takes 30 to 59, which leaves the position at 60.
    ASSERT_TRUE(Read(handle, buffer, &count));
    count = 30;
    ASSERT_TRUE(Read(handle, buffer, &count));
    EXPECT_EQ(std::string(buffer, 30), data.substr(30, 30));
    int64_t position = 0;
    EXPECT_TRUE(GetPosition(handle, &position));
    EXPECT_EQ(position, 60);

    // A write on a read-only handle fails and leaves the caller's count alone.
    count = 4;
    EXPECT_FALSE(WriteAt(handle, "abcd", 0, &count, 0));
    EXPECT_EQ(count, 4u);
    // System errors are reported as kSystemErrorBase plus errno. Here that is EBADF (9), what the
    // system answers when a descriptor is not open for the wanted direction.
    EXPECT_EQ(Error::GetLastError(), Error::kSystemErrorBase + 9);
    EXPECT_EQ(LastMessage(), "Posix Write (9) - " + path);
    Close(handle);

    // A read on a write-only handle fails and leaves the count 0.
    ASSERT_TRUE(Open(path.c_str(), kModeExisting | kModeWrite, &handle));
    count = 4;
    EXPECT_FALSE(ReadAt(handle, buffer, 0, &count, 0));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(Error::GetLastError(), Error::kSystemErrorBase + 9);
    EXPECT_EQ(LastMessage(), "Posix Read (9) - " + path);
    Close(handle);
}

TEST_F(PosixTest, WritesToAFullVolumeFailWithTheSystemCode) {
    if (!MountTmpfs("full", "size=64k")) {
        GTEST_SKIP() << "needs root to mount a small tmpfs";
    }
    std::string path = Path("full/big.bin");
    FileHandle* handle = nullptr;
    ASSERT_TRUE(Open(path.c_str(), kModeWrite, &handle));
    // 1 MiB cannot fit on a volume of 64 KiB, so the write must run into ENOSPC (28).
    std::string data(1 << 20, 'z');
    uint32_t count = static_cast<uint32_t>(data.size());
    EXPECT_FALSE(Write(handle, data.data(), &count));
    EXPECT_EQ(count, data.size());  // unchanged on failure
    EXPECT_EQ(Error::GetLastError(), Error::kSystemErrorBase + 28);
    EXPECT_EQ(LastMessage(), "Posix Write (28) - " + path);
    Close(handle);

    // A cross-volume move whose copy cannot complete leaves the source whole and no partial target.
    std::string source = Path("source.bin");
    WriteWhole(source, data);
    std::string target = Path("full/moved.bin");
    // Nothing can simply be renamed from one volume to another, so this move depends on a copy of
    // 1 MiB that the small volume cannot take.
    EXPECT_FALSE(Move(source.c_str(), target.c_str()));
    EXPECT_EQ(ReadWhole(source), data);
    EXPECT_EQ(GetPathKind(target.c_str()), kKindMissing);
}

TEST_F(PosixTest, WritesToAReadOnlyFolderFail) {
    std::string folder = "ro";
    // Permission bits do not stop the superuser, so root needs a volume that is itself read-only.
    // An ordinary user cannot mount one, but is stopped by mode 0555.
    if (::geteuid() == 0) {
        // The volume is mounted writable first and turned read-only in a second step.
        if (!MountTmpfs(folder, "size=64k") || !RemountReadOnly(folder)) {
            GTEST_SKIP() << "cannot mount a read-only tmpfs";
        }
    } else {
        std::filesystem::create_directories(Path(folder));
        ::chmod(Path(folder).c_str(), 0555);
    }
    std::string path = Path("ro/new.bin");
    FileHandle* handle = nullptr;
    EXPECT_FALSE(Open(path.c_str(), kModeWrite, &handle));
    EXPECT_EQ(Error::GetLastError(), Error::kCreateFailed);
    int number = Error::GetLastSystemError();
    // EROFS (30) comes from the read-only volume and EACCES (13) from the permission bits,
    // depending on which setup ran.
    EXPECT_TRUE(number == 30 || number == 13) << number;
    EXPECT_EQ(LastMessage(), "Posix Open (" + std::to_string(number) + ") - " + path);
    EXPECT_FALSE(CreateDirectory(Path("ro/sub").c_str(), false));
    EXPECT_FALSE(Copy(Path("ro").c_str(), path.c_str(), false));
}

TEST_F(PosixTest, MissingPathsAnswerKindZeroAndCodeEight) {
    std::string missing = Path("nothing/here");
    EXPECT_EQ(GetPathKind(missing.c_str()), kKindMissing);
    EXPECT_EQ(GetPathKind(""), kKindMissing);
    EXPECT_EQ(GetPathKind(nullptr), kKindMissing);
    FileInfo info{};
    // A value other than kKindMissing is planted so that the check below proves the failing call
    // overwrites it.
    info.kind = 7;
    EXPECT_FALSE(GetFileTimes(missing.c_str(), &info));
    EXPECT_EQ(info.kind, kKindMissing);
    EXPECT_EQ(Error::GetLastError(), Error::kBadArgument);
    EXPECT_FALSE(IsDirectoryEmpty(missing.c_str()));
    EXPECT_FALSE(ProcessDir(missing.c_str(), nullptr, [](const DirEntry*) { return true; }, false));
    EXPECT_EQ(Error::GetLastError(), Error::kSystemErrorBase + 2);
    EXPECT_EQ(LastMessage(), "Posix ProcessDirFast (2) - " + missing);
    // False alone would look like an unlocked file. The error code is what tells a caller that
    // there was no file to ask about.
    EXPECT_FALSE(IsFileLocked(missing.c_str()));
    EXPECT_EQ(Error::GetLastError(), Error::kBadArgument);
    EXPECT_FALSE(Delete(missing.c_str()));
    // The same missing source gives different codes: kBadArgument from Move, kOpenFailed from
    // Copy.
    EXPECT_FALSE(Move(missing.c_str(), Path("b").c_str()));
    EXPECT_EQ(Error::GetLastError(), Error::kBadArgument);
    EXPECT_FALSE(Copy(missing.c_str(), Path("b").c_str(), true));
    EXPECT_EQ(Error::GetLastError(), Error::kOpenFailed);
}

TEST_F(PosixTest, RootLengths) {
    // Under /Volumes the root includes the volume's name and the separator after it, if there is
    // one: "/Volumes/Disk/a" gives 9 + 4 + 1 = 14, and "/Volumes/Disk" gives 13. Other absolute
    // paths have the root "/" with length 1, and relative paths have 0. Letter case and the kind
    // of slash make no difference.
    struct Case {
        const char* path;
        uint32_t length;
    } cases[] = {{"/Volumes/Disk/a", 14}, {"/Volumes/Disk", 13}, {"/Users/x", 1}, {"a/b", 0},
                 {"/volumes/Disk/x", 14}, {"\\Volumes\\Disk\\x", 14}, {"/Volumes", 1}};
    for (const Case& c : cases) {
        EXPECT_EQ(GetRootLength(c.path), c.length) << c.path;
    }
}

TEST_F(PosixTest, FreeSpaceOfAMissingPathIsItsAncestorsAndPathsTidy) {
    int64_t free = GetFreeSpace(root_.c_str());
    EXPECT_GT(free, 0);
    // None of these folders exists, so the answer has to come from the nearest ancestor that does,
    // the scratch folder.
    int64_t below = GetFreeSpace(Path("no/such/folder/file").c_str());
    EXPECT_GT(below, 0);
    // Other programs may write to the volume between the two questions, so the figures may differ
    // by up to 64 MiB.
    EXPECT_LT(std::abs(below - free), int64_t{64} << 20);
    EXPECT_EQ(GetFreeSpace(""), 0);

    char out[512];
    ASSERT_TRUE(GetFullPath("/x/./y/../z", out, sizeof(out), false));
    EXPECT_STREQ(out, "/x/z");
    // Backslashes become slashes and the doubled separator becomes one. The final "." names the
    // folder itself, so the result keeps a trailing slash.
    ASSERT_TRUE(GetFullPath("\\x\\\\y\\.", out, sizeof(out), false));
    EXPECT_STREQ(out, "/x/y/");
    // The result needs 10 characters and a terminator, so a buffer of 4 is refused rather than
    // given a shortened path.
    char small[4];
    EXPECT_FALSE(GetFullPath("/long/path", small, sizeof(small), false));

    std::filesystem::create_directories(Path("real/inner"));
    std::filesystem::create_directory_symlink(Path("real"), Path("link"));
    // The last argument asks for links to be resolved. With false the path is tidied as text only,
    // and nothing in it has to exist.
    ASSERT_TRUE(GetFullPath(Path("link/inner/").c_str(), out, sizeof(out), true));
    std::string real;
    // The scratch folder may itself lie behind a link, so the expected text is built from the
    // resolved path rather than from Path("real").
    ASSERT_TRUE(Platform::RealPath(Path("real").c_str(), &real));
    EXPECT_EQ(std::string(out), real + "/inner/");

    // The working directory belongs to the whole process, so it is remembered here and restored at
    // the end.
    char cwd[512];
    ASSERT_TRUE(GetCurrentDirectory(cwd, sizeof(cwd)));
    ASSERT_TRUE(SetWorkingDirectory(root_.c_str()));
    ASSERT_TRUE(GetFullPath("a/../b", out, sizeof(out), false));
    EXPECT_EQ(std::string(out), root_ + "/b");
    ASSERT_TRUE(SetWorkingDirectory(cwd));
}

TEST_F(PosixTest, MoveAndCopyNeverReplaceAnExistingFile) {
    std::string a = Path("a.txt");
    std::string b = Path("b.txt");
    WriteWhole(a, "alpha");
    WriteWhole(b, "beta");
    // Move has no overwrite argument: an existing target is refused with kBadArgument. Copy
    // without overwrite refuses it with kCreateFailed. In both cases the two files must keep their
    // contents.
    EXPECT_FALSE(Move(a.c_str(), b.c_str()));
    EXPECT_EQ(Error::GetLastError(), Error::kBadArgument);
    EXPECT_FALSE(Copy(a.c_str(), b.c_str(), false));
    EXPECT_EQ(Error::GetLastError(), Error::kCreateFailed);
    EXPECT_EQ(ReadWhole(a), "alpha");
    EXPECT_EQ(ReadWhole(b), "beta");

    EXPECT_TRUE(Copy(a.c_str(), b.c_str(), true));
    EXPECT_EQ(ReadWhole(b), "alpha");
    std::string c = Path("c.txt");
    EXPECT_TRUE(Move(b.c_str(), c.c_str()));
    EXPECT_EQ(GetPathKind(b.c_str()), kKindMissing);
    EXPECT_EQ(ReadWhole(c), "alpha");
}

// A target that matches an existing entry regardless of case normally blocks a move. The exception
// is when that entry is the source itself and the exact new spelling is still free.
TEST_F(PosixTest, MoveThatOnlyChangesTheLetterCaseRenames) {
    struct Case {
        const char* target;
        const char* hardLink;  // a second name of the source's file
        bool moved;
        std::set<std::string> listed;
    };
    // The hard link shows that comparing file identity is not enough. HARD.txt finds hard.txt,
    // which is the same file as a.txt, yet it is another name and must block the move. In the last
    // row A.txt already stands beside a.txt, so renaming would lose one of the two names.
    const Case cases[] = {
        {"A.txt", "hard.txt", true, {"A.txt", "b.txt", "hard.txt"}},
        {"A.TXT", "hard.txt", true, {"A.TXT", "b.txt", "hard.txt"}},
        {"a.txt", "hard.txt", false, {"a.txt", "b.txt", "hard.txt"}},  // same spelling: an existing target
        {"B.txt", "hard.txt", false, {"a.txt", "b.txt", "hard.txt"}},  // another file
        {"HARD.txt", "hard.txt", false, {"a.txt", "b.txt", "hard.txt"}},
        {"A.txt", "A.txt", false, {"A.txt", "a.txt", "b.txt"}},  // the new spelling is another name already
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(std::string(test.target) + " beside " + test.hardLink);
        // Each case starts from a fresh folder, because a successful move changes the names the
        // next case relies on.
        std::filesystem::remove_all(Path("dir"));
        std::filesystem::create_directories(Path("dir"));
        WriteWhole(Path("dir/a.txt"), "alpha");
        WriteWhole(Path("dir/b.txt"), "beta");
        std::filesystem::create_hard_link(Path("dir/a.txt"), Path(std::string("dir/") + test.hardLink));
        // The source is given through "DIR" while the folder is "dir", so its path must first be
        // matched to the spelling on disk.
        EXPECT_EQ(Move(Path("DIR/a.txt").c_str(), Path(std::string("dir/") + test.target).c_str()), test.moved);
        if (!test.moved) {
            EXPECT_EQ(Error::GetLastError(), Error::kBadArgument);
        }
        // The exact names are read without the layer under test, since its lookups ignore letter
        // case and could not tell a.txt from A.txt.
        std::set<std::string> listed;
        for (const auto& entry : std::filesystem::directory_iterator(Path("dir"))) {
            listed.insert(entry.path().filename().string());
        }
        EXPECT_EQ(listed, test.listed);
        EXPECT_EQ(ReadWhole(Path(std::string("dir/") + (test.moved ? test.target : "a.txt"))), "alpha");
        EXPECT_EQ(ReadWhole(Path("dir/b.txt")), "beta");
    }
}

// Opening the target for overwriting would empty the source before it was read. Comparing path
// texts is not enough to notice this, so the same file is reached by its own name, another letter
// case, a hard link and a symbolic link.
TEST_F(PosixTest, CopyOntoItselfIsRefusedAndLeavesTheSource) {
    std::string source = Path("Self.bin");
    WriteWhole(source, "precious");
    std::filesystem::create_hard_link(source, Path("hard.bin"));
    std::filesystem::create_symlink(source, Path("soft.bin"));
    for (const char* target : {"Self.bin", "SELF.BIN", "hard.bin", "soft.bin"}) {
        // Both settings must give the same message, so the reason reported is the shared identity
        // and not merely that the target exists.
        for (bool overwrite : {true, false}) {
            SCOPED_TRACE(std::string(target) + (overwrite ? " overwrite" : ""));
            EXPECT_FALSE(Copy(source.c_str(), Path(target).c_str(), overwrite));
            EXPECT_EQ(Error::GetLastError(), Error::kCreateFailed);
            EXPECT_EQ(LastMessage(), "Posix Copy - source and target are the same file - " + Path(target));
            EXPECT_EQ(ReadWhole(source), "precious");
        }
    }
}

TEST_F(PosixTest, MoveAcrossVolumesCopiesThenRemovesTheSource) {
    if (!MountTmpfs("other", "size=8m")) {
        GTEST_SKIP() << "needs root to mount a second volume";
    }
    std::string source = Path("payload.bin");
    std::string data(3 << 20, '\0');
    // The pattern runs through all 256 byte values, zero included, before it repeats, so a copy
    // that treated the data as text would be noticed.
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>(i * 7);
    }
    WriteWhole(source, data);
    std::string target = Path("other/payload.bin");
    ASSERT_TRUE(Move(source.c_str(), target.c_str()));
    EXPECT_EQ(GetPathKind(source.c_str()), kKindMissing);
    EXPECT_EQ(ReadWhole(target), data);
}

TEST_F(PosixTest, CreateDirectoryWithParents) {
    std::string deep = Path("one/two/three");
    // Without the parents flag a missing "one" makes the call fail.
    EXPECT_FALSE(CreateDirectory(deep.c_str(), false));
    ASSERT_TRUE(CreateDirectory(deep.c_str(), true));
    EXPECT_TRUE(IsDirectory(deep.c_str()));
    EXPECT_EQ(Permissions(deep), 0755u);
    ASSERT_TRUE(CreateDirectoryEx(Path("full").c_str(), false, true));
    EXPECT_EQ(Permissions(Path("full")), 0755u);
    // Folders that already exist on the way keep their mode (a shared 1777 folder stays shared).
    ASSERT_EQ(chmod(Path("one").c_str(), 01777), 0);
    ASSERT_TRUE(CreateDirectoryEx(Path("one/two/four").c_str(), true, true));
    // The sticky bit is masked off by Permissions, so 0777 here stands for the mode 01777 set
    // above.
    EXPECT_EQ(Permissions(Path("one")), 0777u);
    EXPECT_EQ(Permissions(Path("one/two/four")), 0755u);
    WriteWhole(Path("plain"), "x");
    // A plain file in the way is a failure, unlike an existing folder, for which the call
    // succeeds.
    EXPECT_FALSE(CreateDirectory(Path("plain").c_str(), false));

    // A single component of 1100 characters is longer than the 255 bytes Linux file systems
    // commonly allow for a name.
    std::string longPath = root_ + "/" + std::string(1100, 'x') + "/y";
    EXPECT_FALSE(CreateDirectory(longPath.c_str(), true));
    EXPECT_EQ(Error::GetLastError(), Error::kBadArgument);

    // A bare name has no folder part, so there is nothing to create and the call succeeds. With a
    // path, everything but the last component is made.
    EXPECT_TRUE(CreateParentDirectory("plain-name"));
    EXPECT_TRUE(CreateParentDirectory(Path("p/q/file.bin").c_str()));
    EXPECT_TRUE(IsDirectory(Path("p/q").c_str()));
}

// Passed to a walk as its context. Collect stops the walk once the number of entries equals
// stopAt; the default of -1 is never reached, so the walk runs to its end.
struct Walk {
    std::vector<std::pair<std::string, bool>> entries;
    int stopAt = -1;
};

// The name is copied into a string, so the record does not depend on the entry after the callback
// returns. Returning false ends the walk: with stopAt 2, the second entry is stored and then the
// walk stops.
bool Collect(const DirEntry* entry) {
    auto* walk = static_cast<Walk*>(entry->context);
    walk->entries.emplace_back(entry->name, entry->isDirectory != 0);
    return static_cast<int>(walk->entries.size()) != walk->stopAt;
}

// The system lists a folder in no fixed order, so contents are compared as sets. Tests that care
// about count or order look at entries directly.
std::set<std::pair<std::string, bool>> AsSet(const Walk& walk) {
    return {walk.entries.begin(), walk.entries.end()};
}

TEST_F(PosixTest, WalkFollowsLinksUnlessAskedToReportThemAsFiles) {
    std::filesystem::create_directories(Path("tree/sub"));
    WriteWhole(Path("tree/file"), "f");
    std::filesystem::create_directories(Path("outside"));
    WriteWhole(Path("outside/keep"), "k");
    // The links cover three cases: one to a folder, one to a file and one to nothing. The folder
    // lies outside the tree, so a deletion that followed the link would be seen there.
    std::filesystem::create_directory_symlink(Path("outside"), Path("tree/dirlink"));
    std::filesystem::create_symlink(Path("tree/file"), Path("tree/filelink"));
    std::filesystem::create_symlink(Path("tree/none"), Path("tree/dangling"));
    ::mkfifo(Path("tree/fifo").c_str(), 0644);

    Walk followed;
    // With links followed, each takes the kind of its target, so dirlink is a folder and dangling,
    // having no target, is left out. The pipe is missing from both walks.
    ASSERT_TRUE(ProcessDir(Path("tree").c_str(), &followed, &Collect, false));
    EXPECT_EQ(AsSet(followed), (std::set<std::pair<std::string, bool>>{
                                   {"sub", true}, {"file", false}, {"dirlink", true}, {"filelink", false}}));

    Walk asFiles;
    ASSERT_TRUE(ProcessDir(Path("tree").c_str(), &asFiles, &Collect, true));
    EXPECT_EQ(AsSet(asFiles), (std::set<std::pair<std::string, bool>>{{"sub", true},
                                                                      {"file", false},
                                                                      {"dirlink", false},
                                                                      {"filelink", false},
                                                                      {"dangling", false}}));

    Walk stopped;
    stopped.stopAt = 2;
    // A walk ended by its callback returns false, just as a failed one does.
    EXPECT_FALSE(ProcessDir(Path("tree").c_str(), &stopped, &Collect, true));
    EXPECT_EQ(stopped.entries.size(), 2u);

    Walk filesFirst;
    ASSERT_TRUE(ProcessDirFilesFirst(Path("tree").c_str(), &filesFirst, &Collect, true));
    // Of the five entries only sub is a real folder when links count as files, so it must come
    // last whatever order the system lists them in.
    ASSERT_EQ(filesFirst.entries.size(), 5u);
    EXPECT_EQ(filesFirst.entries.back(), std::make_pair(std::string("sub"), true));

    // The walk skips what is neither file nor folder, so a tree holding a pipe cannot be removed.
    EXPECT_FALSE(DeleteDirectoryTree(Path("tree").c_str(), true));
    ::unlink(Path("tree/fifo").c_str());
    // Deleting the tree removes the links themselves, never what they point at.
    std::filesystem::create_directories(Path("tree/again"));
    // This link sits one level down, so the rule is also tested inside a subfolder that the
    // deletion has to enter.
    std::filesystem::create_directory_symlink(Path("outside"), Path("tree/again/link"));
    ASSERT_TRUE(DeleteDirectoryTree(Path("tree").c_str(), true));
    EXPECT_EQ(GetPathKind(Path("tree").c_str()), kKindMissing);
    EXPECT_EQ(ReadWhole(Path("outside/keep")), "k");
    EXPECT_FALSE(IsDirectoryEmpty(Path("outside").c_str()));
    std::filesystem::create_directories(Path("empty"));
    EXPECT_TRUE(IsDirectoryEmpty(Path("empty").c_str()));
}

// Some file systems give no entry types in their listings: the walk then asks for each entry
// itself, and a link stays a link.
TEST_F(PosixTest, EntriesOfUnknownTypeAreTakenAsTheyAreNotAsWhatTheyPointAt) {
    std::filesystem::create_directories(Path("tree/sub"));
    WriteWhole(Path("tree/file"), "f");
    WriteWhole(Path("tree/sub/inner"), "i");
    std::filesystem::create_directories(Path("outside/deep"));
    WriteWhole(Path("outside/keep"), "k");
    WriteWhole(Path("outside/deep/keep"), "d");
    std::filesystem::create_directory_symlink(Path("outside"), Path("tree/dirlink"));
    std::filesystem::create_directory_symlink(Path("outside"), Path("tree/sub/dirlink"));
    std::filesystem::create_symlink(Path("outside/keep"), Path("tree/filelink"));
    // From here to the matching reset the checks are EXPECT, not ASSERT: leaving the test early
    // would keep the switch on for later tests.
    Platform::SetFolderEntryTypesUnknown(true);

    Walk asFiles;
    // Each entry must be examined without following it. A following query would report dirlink as
    // a folder, and the deletion below would then enter it and remove files outside the tree.
    EXPECT_TRUE(ProcessDir(Path("tree").c_str(), &asFiles, &Collect, true));
    EXPECT_EQ(AsSet(asFiles), (std::set<std::pair<std::string, bool>>{
                                  {"sub", true}, {"file", false}, {"dirlink", false}, {"filelink", false}}));
    Walk followed;
    EXPECT_TRUE(ProcessDir(Path("tree").c_str(), &followed, &Collect, false));
    EXPECT_EQ(AsSet(followed), (std::set<std::pair<std::string, bool>>{
                                   {"sub", true}, {"file", false}, {"dirlink", true}, {"filelink", false}}));

    // The result is kept and checked only after the switch is back.
    const bool deleted = DeleteDirectoryTree(Path("tree").c_str(), true);
    Platform::SetFolderEntryTypesUnknown(false);
    EXPECT_TRUE(deleted);
    EXPECT_EQ(GetPathKind(Path("tree").c_str()), kKindMissing);
    EXPECT_EQ(ReadWhole(Path("outside/keep")), "k");
    EXPECT_EQ(ReadWhole(Path("outside/deep/keep")), "d");
}

TEST_F(PosixTest, WalkOfAnUnreadableFolderFails) {
    AsUnprivileged([](const std::string& folder) {
        std::string closed = folder + "/closed";
        ASSERT_TRUE(std::filesystem::create_directory(closed));
        // With mode 0 even the owner cannot list the folder, which gives EACCES (13). The mode is
        // restored at the end so that the folder can be cleaned up.
        ASSERT_EQ(::chmod(closed.c_str(), 0), 0);
        Walk walk;
        EXPECT_FALSE(ProcessDir(closed.c_str(), &walk, &Collect, false));
        EXPECT_EQ(Error::GetLastError(), Error::kSystemErrorBase + 13);
        EXPECT_EQ(LastMessage(), "Posix ProcessDirFast (13) - " + closed);
        EXPECT_TRUE(walk.entries.empty());
        ::chmod(closed.c_str(), 0755);
    });
}

// One closed folder must not end the deletion. Everything that can be removed goes, the result is
// still false, and the closed folder keeps its content.
TEST_F(PosixTest, DeletingATreeGoesOnPastAnUnreadableFolderAndKeepsIt) {
    AsUnprivileged([](const std::string& folder) {
        std::string tree = folder + "/tree";
        std::filesystem::create_directories(tree + "/sub");
        std::filesystem::create_directories(tree + "/closed");
        // The names are spread before, inside and after the closed folder, and each file holds its
        // own name as content.
        for (const char* name : {"a.txt", "sub/b.txt", "closed/secret.txt", "z.txt"}) {
            WriteWhole(tree + "/" + name, name);
        }
        ASSERT_EQ(::chmod((tree + "/closed").c_str(), 0), 0);
        EXPECT_FALSE(DeleteDirectoryTree(tree.c_str(), false));
        ::chmod((tree + "/closed").c_str(), 0755);
        // Listing is possible again because the mode was restored just before. a.txt, z.txt and
        // the whole of sub must be gone, leaving only closed and its file.
        std::set<std::string> left;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(tree)) {
            left.insert(std::filesystem::relative(entry.path(), tree).string());
        }
        EXPECT_EQ(left, (std::set<std::string>{"closed", "closed/secret.txt"}));
    });
}

TEST_F(PosixTest, AListingThatBreaksOffFailsTheWalk) {
    // Enough entries that the system hands them over in several parts.
    std::string many = Path("many");
    std::filesystem::create_directories(many);
    // Names of 61 to 63 characters take 88 bytes each in the kernel's listing format, about 88,000
    // bytes in all.
    for (int i = 0; i < 1000; ++i) {
        WriteWhole(many + "/" + std::string(60, 'n') + std::to_string(i), "");
    }
    // The filter cannot be removed again, so it must live and die with a child process.
    InChild([&] {
        struct Count {
            int seen = 0;
            bool filtered = false;
        } count;
        // The filter is installed from within the first callback, when the first part of the
        // listing has already been fetched. Its entries are still delivered, and the next request
        // to the system fails with EIO.
        bool walked = ProcessDir(many.c_str(), &count, [](const DirEntry* entry) {
            auto* c = static_cast<Count*>(entry->context);
            if (c->seen++ == 0) {
                c->filtered = FailFolderListings();
            }
            return true;
        }, false);
        ASSERT_TRUE(count.filtered) << "cannot install a system-call filter";
        // Fewer than 1000 entries shows that the listing really broke off midway. The walk must
        // then fail, since a caller would otherwise take the part for the whole folder.
        EXPECT_LT(count.seen, 1000);
        EXPECT_FALSE(walked);
        EXPECT_EQ(Error::GetLastError(), Error::kSystemErrorBase + EIO);
        EXPECT_EQ(LastMessage(), "Posix ProcessDirFast (5) - " + many);
        // The filter is still active here, so emptying the folder cannot list it and must not
        // claim success.
        EXPECT_FALSE(EmptyDirectory(many.c_str(), false));
    });
}

// The folder is made once with one spelling, and nearly every call after that uses another. The
// final checks go through std::filesystem with the exact names, so an entry created under a second
// spelling would be seen.
TEST_F(PosixTest, MixedCasePathsBehaveAsOnACaseInsensitiveVolume) {
    std::filesystem::create_directories(Path("Data/Sub"));
    WriteWhole(Path("Data/Sub/File.TXT"), "content");

    FileHandle* handle = nullptr;
    ASSERT_TRUE(Open(Path("data/SUB/file.txt").c_str(), kModeExisting | kModeRead, &handle));
    char buffer[16];
    EXPECT_TRUE(ReadAtExact(handle, buffer, 0, 7, 0));
    Close(handle);
    EXPECT_EQ(GetPathKind(Path("DATA/sub").c_str()), kKindDirectory);

    // A new file goes into the existing folder spellings; reopening with another case reuses it.
    ASSERT_TRUE(Open(Path("DATA/sub/New.bin").c_str(), kModeCreateTruncate | kModeWrite, &handle));
    WriteBuffer(handle, "one", 3);
    Close(handle);
    // This mode may create a file, so a lookup that respected case would make a second one called
    // NEW.BIN. "onetwo" in New.bin shows that the existing file was found and extended.
    ASSERT_TRUE(Open(Path("data/Sub/NEW.BIN").c_str(), kModeWrite | kModeAppend, &handle));
    WriteBuffer(handle, "two", 3);
    Close(handle);
    EXPECT_EQ(ReadWhole(Path("Data/Sub/New.bin")), "onetwo");
    ASSERT_TRUE(CreateDirectory(Path("data/SUB/Inner").c_str(), false));
    // Creating a folder that exists under another spelling succeeds and adds nothing: the walk
    // below finds only Inner.
    EXPECT_TRUE(CreateDirectory(Path("data/sub/INNER").c_str(), false));

    Walk walk;
    // The walk reports names as they are stored, not as the caller spelled the path.
    ASSERT_TRUE(ProcessDir(Path("dAtA/sUb").c_str(), &walk, &Collect, false));
    EXPECT_EQ(AsSet(walk), (std::set<std::pair<std::string, bool>>{
                               {"File.TXT", false}, {"New.bin", false}, {"Inner", true}}));

    ASSERT_TRUE(Move(Path("DATA/SUB/file.txt").c_str(), Path("data/sub/Renamed.txt").c_str()));
    EXPECT_EQ(ReadWhole(Path("Data/Sub/Renamed.txt")), "content");
    // NEW.bin meets the existing New.bin, so the move is refused as it would be for an identical
    // name.
    EXPECT_FALSE(Move(Path("data/sub/renamed.txt").c_str(), Path("DATA/SUB/NEW.bin").c_str()));
    ASSERT_TRUE(Delete(Path("DATA/SUB/RENAMED.TXT").c_str()));
    ASSERT_TRUE(RemoveDirectory(Path("data/sub/inner").c_str()));
    std::set<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(Path("Data/Sub"))) {
        left.insert(entry.path().filename().string());
    }
    EXPECT_EQ(left, std::set<std::string>{"New.bin"});
    ASSERT_TRUE(DeleteDirectoryTree(Path("DATA").c_str(), false));
    EXPECT_FALSE(std::filesystem::exists(Path("Data")));
}

// To Linux a backslash is an ordinary character in a name, so an unconverted path would create one
// oddly named file instead of folders. Reading the result back through forward slashes shows that
// the conversion took place.
TEST_F(PosixTest, BackslashPathsOpenAndCreateAsInstallerPathsArrive) {
    auto backslashed = [](std::string path) {
        std::replace(path.begin(), path.end(), '/', '\\');
        return path;
    };
    std::string made = backslashed(Path("Setup/Data/Game.cfg"));
    ASSERT_TRUE(CreateParentDirectory(made.c_str()));
    FileHandle* handle = nullptr;
    ASSERT_TRUE(Open(made.c_str(), kModeCreateTruncate | kModeWrite, &handle));
    ASSERT_TRUE(WriteBuffer(handle, "cfg", 3));
    Close(handle);
    EXPECT_EQ(ReadWhole(Path("Setup/Data/Game.cfg")), "cfg");

    // Wrong separators and wrong letter case are combined, so the path must be converted before
    // its parts are looked up.
    ASSERT_TRUE(Open(backslashed(Path("setup/DATA/game.CFG")).c_str(), kModeExisting | kModeRead, &handle));
    char buffer[4] = {};
    EXPECT_TRUE(ReadAtExact(handle, buffer, 0, 3, 0));
    EXPECT_EQ(std::string(buffer, 3), "cfg");
    Close(handle);
    EXPECT_EQ(GetPathKind(backslashed(Path("Setup/Data")).c_str()), kKindDirectory);
    ASSERT_TRUE(Delete(made.c_str()));
    EXPECT_FALSE(std::filesystem::exists(Path("Setup/Data/Game.cfg")));
}

TEST_F(PosixTest, SlowPreallocationWritesZerosAndCanBeCancelled) {
    std::string path = Path("pre/slow.bin");
    PreallocateInfo record;
    record.size = 2500000;
    // The test never creates the folder "pre", so the call has to make it.
    ASSERT_TRUE(Preallocate(path.c_str(), 0x440F, &record));
    EXPECT_EQ(record.result, kPreallocateZeroFilled);
    EXPECT_EQ(ReadWhole(path), std::string(2500000, '\0'));

    PreallocateInfo cancelled;
    cancelled.size = 5000000;
    int calls = 0;
    cancelled.progressContext = &calls;
    // The first call raises the counter to 1, and 1 < 1 is false, so the callback cancels at once.
    // A count of exactly 1 afterwards shows that it is not asked again.
    cancelled.progress = [](uint64_t, void* context) { return ++*static_cast<int*>(context) < 1; };
    EXPECT_FALSE(Preallocate(Path("pre/cancel.bin").c_str(), 0x440F, &cancelled));
    EXPECT_EQ(cancelled.result, kPreallocateCancelled);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(Error::GetLastError(), Error::kNotSupported);
    EXPECT_EQ(LastMessage(), "PreallocateSlow - canceled - " + Path("pre/cancel.bin"));

    // Opening with the record keeps what was reserved.
    PreallocateInfo openRecord;
    openRecord.size = 1000;
    FileHandle* handle = nullptr;
    ASSERT_TRUE(OpenWithPreallocation(Path("pre/open.bin").c_str(), 0x440F, &openRecord, &handle));
    // The file reports the full 1000 bytes although nothing has been written through this handle.
    EXPECT_EQ(GetFileInfoPtr(handle)->size, 1000u);
    Close(handle);
}

TEST_F(PosixTest, FastPreallocationUsesTheFileSystem) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "fast preallocation is reserved to the superuser";
    }
    PreallocateInfo record;
    record.size = 3 << 20;
    FileHandle* handle = nullptr;
    ASSERT_TRUE(OpenWithPreallocation(Path("fast.bin").c_str(), 0x240F, &record, &handle));
    EXPECT_EQ(record.result, kPreallocateFileSystem);
    EXPECT_EQ(GetFileInfoPtr(handle)->size, 3u << 20);
    Close(handle);
    struct stat st {};
    ::stat(Path("fast.bin").c_str(), &st);
    // st_blocks counts units of 512 bytes, so 3 MiB needs at least 6144 of them. The size alone
    // would not do as proof, because a sparse file shows the same size without having the space.
    EXPECT_GE(static_cast<uint64_t>(st.st_blocks) * 512, 3u << 20);
    EXPECT_EQ(ReadWhole(Path("fast.bin")), std::string(3 << 20, '\0'));
}

TEST_F(PosixTest, TimesAttributesAndSizes) {
    // File times count nanoseconds from 2000-01-01 UTC, which is second 946684800 of Unix time.
    // One second later is therefore 1000000000, and Unix time 0 lies before the start and is
    // negative.
    EXPECT_EQ(SecondsToFileTime(946684800), 0);
    EXPECT_EQ(SecondsToFileTime(946684801), 1000000000);
    EXPECT_EQ(SecondsToFileTime(0), -946684800000000000);
    EXPECT_EQ(FileTimeToSeconds(0), 946684800);
    // The seconds are limited to the 32-bit range: the largest file time is over nine billion
    // seconds, so it gives INT32_MAX instead of wrapping.
    EXPECT_EQ(FileTimeToSeconds(INT64_MAX), INT32_MAX);
    EXPECT_EQ(FileTimeToSeconds(INT64_MIN), INT32_MIN);
    // Division rounds down, not toward zero: one nanosecond before the start belongs to the
    // previous second.
    EXPECT_EQ(FileTimeToSeconds(-1), 946684799);

    std::string path = Path("t.bin");
    WriteWhole(path, "0123456789");
    FileHandle* handle = nullptr;
    ASSERT_TRUE(Open(path.c_str(), kModeExisting | kModeRead | kModeWrite, &handle));
    Request request{};
    request.opcode = OpcodeOf(kSlotSetFileInfo);
    request.file = handle;
    // The request carries its own storage and info must point to it, so the fields filled in below
    // are the ones the handler sees.
    request.info = &request.infoStore;
    request.infoStore.modificationTime = SecondsToFileTime(1600000000);
    request.setMask = kSetModificationTime;
    ASSERT_TRUE(Dispatch(StackRef(), &request));
    // A bit is cleared once its field has been applied, so 0 means that nothing requested was left
    // undone.
    EXPECT_EQ(request.setMask, 0u);
    FileInfo info{};
    ASSERT_TRUE(GetFileTimes(path.c_str(), &info));
    EXPECT_EQ(info.modificationTime, SecondsToFileTime(1600000000));
    EXPECT_EQ(info.size, 10u);
    EXPECT_EQ(info.attributes, kAttributeFile);
    EXPECT_EQ(info.regular, 1);

    ASSERT_TRUE(SetEndOfFile(handle, 4, 0));
    EXPECT_EQ(GetFileInfoPtr(handle)->size, 4u);
    // 4 + 2 gives 6, which relies on the previous call having left the position at the new end.
    ASSERT_TRUE(SetEndOfFile(handle, 2, 1));  // from the current position (4)
    EXPECT_EQ(GetFileInfoPtr(handle)->size, 6u);
    EXPECT_TRUE(SetCacheMode(handle, 64));
    EXPECT_TRUE(Flush(handle));
    // Takes the address of the handle, so use the variable afterwards and not an earlier copy of
    // it.
    ASSERT_TRUE(Reopen(&handle));
    EXPECT_EQ(GetFileInfoPtr(handle)->size, 6u);
    Close(handle);
    // A null handle still gives a pointer that can be read, so callers need no check of their own.
    EXPECT_EQ(GetFileInfoPtr(nullptr)->kind, kKindMissing);

    // Sets a known starting mode, so the results below do not depend on the umask. Read-only takes
    // away the write bits, 0644 to 0444.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    ASSERT_TRUE(SetAttributes(path.c_str(), kAttributeReadOnly));
    EXPECT_EQ(Permissions(path), 0444u);
    ASSERT_TRUE(SetAttributes(path.c_str(), kAttributeFile));
    EXPECT_EQ(Permissions(path), 0644u);  // the owner may write again, nobody else
    EXPECT_FALSE(SetAttributes(Path("gone").c_str(), kAttributeFile));
}

TEST_F(PosixTest, DeleteOnOpenAndLoadFile) {
    std::string path = Path("load.bin");
    WriteWhole(path, "0123456789");
    FileHandle* handle = nullptr;
    ASSERT_TRUE(Open(path.c_str(), kModeExisting | kModeRead | kModeDeleteOnOpen, &handle));
    // The name is gone as soon as the file is open, but on POSIX systems the data lives on until
    // the last descriptor closes, so the load below still works.
    EXPECT_EQ(GetPathKind(path.c_str()), kKindMissing);
    void* block = nullptr;
    uint64_t size = 0;
    ASSERT_TRUE(LoadFile(handle, &block, &size));
    EXPECT_EQ(size, 10u);
    // Eleven bytes are compared for a file of ten: the block ends with an extra zero that the
    // reported size does not count.
    EXPECT_EQ(std::string(static_cast<char*>(block), 11), std::string("0123456789\0", 11));
    // The loaded block belongs to the caller, who releases it with Memory::Free.
    Memory::Free(block);
    Close(handle);

    WriteWhole(Path("empty.bin"), "");
    ASSERT_TRUE(Open(Path("empty.bin").c_str(), kModeExisting | kModeRead, &handle));
    block = nullptr;
    // An empty file counts as a failure, and no block is handed out that would need freeing.
    EXPECT_FALSE(LoadFile(handle, &block, &size));
    EXPECT_EQ(block, nullptr);
    Close(handle);
}

// Names from outside (archives, installer scripts) joined to a folder never reach a file elsewhere.
TEST_F(PosixTest, JoinInsideFolderKeepsNamesBelowTheFolder) {
    const std::string base = Path("base");
    ASSERT_TRUE(std::filesystem::create_directories(base + "/Data/Sub"));
    WriteWhole(Path("outside.txt"), "outside");
    std::filesystem::create_symlink(Path("outside.txt"), base + "/link.txt");
    // This link leads to the parent of base, so "up/outside.txt" leaves the folder without
    // containing "..". A check of the text alone would let it through.
    std::filesystem::create_symlink(root_, base + "/up");
    const struct {
        const char* name;
        const char* joined;  // null: refused
    } cases[] = {
        {"Data\\Sub\\file.txt", "/Data/Sub/file.txt"},
        {"/Data/x", "/Data/x"},  // leading separators are dropped: still below the folder
        {"new.txt", "/new.txt"},
        {"a..b\\..c", "/a..b/..c"},  // dots inside a component are a name
        {"..\\outside.txt", nullptr},
        {"Data/../Data/x", nullptr},  // no ".." at all, even one that would come back
        {"..", nullptr},
        {"", nullptr},
        {"link.txt", nullptr},  // a link that leads out
        {"up/outside.txt", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The buffer starts with other text, so the check below proves that a refusal empties it
        // and a caller who ignores the result does not use a stale path.
        char out[1024] = "junk";
        const bool inside = JoinInsideFolder(base.c_str(), c.name, out, sizeof(out));
        EXPECT_EQ(inside, c.joined != nullptr);
        EXPECT_EQ(std::string(out), c.joined != nullptr ? base + c.joined : "");
    }
    char small[16];
    EXPECT_FALSE(JoinInsideFolder(base.c_str(), "x", small, sizeof(small)));  // would not fit
    EXPECT_STREQ(small, "");
    char out[1024];
    EXPECT_FALSE(JoinInsideFolder(base.c_str(), nullptr, out, sizeof(out)));
}

}  // namespace
}  // namespace Zentrova::File
