// The installer's file handle over scratch trees: opens, creates with their permission repair, sizes
// at the 4 GB edge, refused resizes, reads and writes, forks and Finder information.
#include "Duvaz/AgentInstaller/Source/Script/InstallerFile.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "Duvaz/AgentInstaller/Source/Script/ConflictManagerTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallLog.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerEngine.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerFileTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/Elevated/AdminClient.h"
#include "System/File/File.h"
#include "System/Platform/FinderInfo.h"
#include "System/Streaming/StreamingTestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace InstallerFileTesting;

void WriteWhole(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

constexpr uint32_t kAppl = 0x4150504Cu;  // "APPL"
constexpr uint32_t kZntr = 0x5A6E7472u;  // "Zntr"

bool Mentions(const InstallerStatus& status, const std::string& text) {
    return status.message.find(text) != std::string::npos;
}

class InstallerFileTest : public Zentrova::Streaming::Testing::ScratchTest {
protected:
    void TearDown() override {
        for (const std::string& path : immutable_)
            SetImmutable(path, false);
        ScratchTest::TearDown();
    }
    // A file that refuses writing (to root as well).
    void MakeLocked(const std::string& path) {
        ASSERT_TRUE(MakeReadOnly(path)) << path;
        immutable_.push_back(path);
    }

    std::vector<std::string> immutable_;
};

TEST_F(InstallerFileTest, OpensReadsAndWritesAsOneTable) {
    WriteWhole(Path("first"), "first file");
    WriteWhole(Path("locked"), "read me");
    MakeLocked(Path("locked"));

    struct Case {
        const char* what;
        std::string path;
        int32_t code;
        int32_t errorId;
        const char* place;
    } cases[] = {
        {"present", Path("first"), kInstallerSuccess, 100, ""},
        {"missing", Path("missing"), kInstallerError, 108, "(InstallerFile::Open)"},
        {"read-only opens for reading", Path("locked"), kInstallerSuccess, 100, ""},
        {"installer form", ConvertToInstallerPath(Path("first")), kInstallerSuccess, 100, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        InstallerFile file;
        InstallerStatus status = file.Open(c.path);
        EXPECT_EQ(status.code, c.code) << status.message;
        EXPECT_EQ(status.errorId, c.errorId);
        EXPECT_TRUE(Mentions(status, c.place)) << status.message;
        EXPECT_EQ(file.IsOpen(), c.code == kInstallerSuccess);
        if (!file.IsOpen()) {
            EXPECT_EQ(file.GetPath(), "<unknown>");
        } else {
            EXPECT_EQ(file.GetPath(), ConvertToNativePath(c.path));
        }
    }

    // The read-only file reads; a write is refused with 104.
    InstallerFile locked;
    ASSERT_EQ(locked.Open(Path("locked")).code, kInstallerSuccess);
    char bytes[7];
    EXPECT_EQ(locked.Read(7, bytes).code, kInstallerSuccess);
    EXPECT_EQ(std::string(bytes, 7), "read me");
    InstallerStatus write = locked.Overwrite(1, "x");
    EXPECT_EQ(write.code, kInstallerError);
    EXPECT_EQ(write.errorId, 104);
    EXPECT_TRUE(Mentions(write, "(InstallerFile::Overwrite)")) << write.message;
    EXPECT_EQ(ReadWhole(Path("locked")), "read me");
}

TEST_F(InstallerFileTest, ASecondOpenFailsAndLeavesTheFirstUntouched) {
    WriteWhole(Path("first"), "abc");
    WriteWhole(Path("second"), "xyz");
    InstallerFile file;
    ASSERT_EQ(file.Open(Path("first")).code, kInstallerSuccess);
    for (auto open : {&InstallerFile::Open, &InstallerFile::OpenRF, &InstallerFile::CreateRF}) {
        InstallerStatus again = (file.*open)(Path("second"));
        EXPECT_EQ(again.code, kInstallerError);
        EXPECT_EQ(again.errorId, 111);
        EXPECT_TRUE(Mentions(again, Path("first"))) << again.message;
    }
    EXPECT_EQ(file.GetPath(), Path("first"));
    char bytes[3];
    ASSERT_EQ(file.Read(3, bytes).code, kInstallerSuccess);
    EXPECT_EQ(std::string(bytes, 3), "abc");
    EXPECT_EQ(file.Close().code, kInstallerSuccess);
    EXPECT_EQ(file.Close().code, kInstallerSuccess);
    EXPECT_EQ(ReadWhole(Path("second")), "xyz");
}

TEST_F(InstallerFileTest, CreateMakesTheFoldersAndEmptiesAnOldFile) {
    InstallerFile file;
    const std::string deep = Path("a/b/c/new.txt");
    ASSERT_EQ(file.Create(ConvertToInstallerPath(deep)).code, kInstallerSuccess);
    EXPECT_EQ(file.Overwrite(5, "hello").code, kInstallerSuccess);
    EXPECT_EQ(file.Close().code, kInstallerSuccess);
    EXPECT_EQ(ReadWhole(deep), "hello");
    struct stat st;
    ASSERT_EQ(::stat(deep.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(::stat(Path("a/b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    ASSERT_EQ(file.Create(deep).code, kInstallerSuccess);
    uint32_t size = 1;
    EXPECT_EQ(file.GetFileSize(&size).code, kInstallerSuccess);
    EXPECT_EQ(size, 0u);
}

TEST_F(InstallerFileTest, SizesAtTheFourGigabyteEdge) {
    const struct {
        uint64_t bytes;
        int32_t code;
        uint32_t size;
    } cases[] = {{0, kInstallerSuccess, 0}, {4294967295ull, kInstallerSuccess, 4294967295u},
                 {4294967296ull, kInstallerWarning, 4294967295u}, {4294967296ull + 4096, kInstallerWarning, 4294967295u}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        const std::string path = Path("sparse");
        WriteWhole(path, "");
        fs::resize_file(path, c.bytes);  // sparse: no data blocks
        InstallerFile file;
        ASSERT_EQ(file.Open(path).code, kInstallerSuccess);
        uint32_t size = 7;
        InstallerStatus status = file.GetFileSize(&size);
        EXPECT_EQ(status.code, c.code);
        EXPECT_EQ(status.errorId, 100);
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(Mentions(status, "(InstallerFile::GetFileSize)"), c.code != kInstallerSuccess);
    }

    // The whole file cannot be held: an ERROR and an empty buffer, never a 4 GB allocation.
    Zentrova::Util::Buffer<0, unsigned char> buffer;
    buffer.Resize(3);
    InstallerStatus whole = InstallerFile::ReadEntireFile(Path("sparse"), &buffer);
    EXPECT_EQ(whole.code, kInstallerError);
    EXPECT_EQ(buffer.size, 0u);
    EXPECT_EQ(buffer.data, nullptr);
}

TEST_F(InstallerFileTest, ReadEntireFileOfEmptyMissingAndShortFiles) {
    WriteWhole(Path("empty"), "");
    WriteWhole(Path("data"), "abcdef");
    Zentrova::Util::Buffer<0, unsigned char> buffer;
    EXPECT_EQ(InstallerFile::ReadEntireFile(Path("data"), &buffer).code, kInstallerSuccess);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data), buffer.size), "abcdef");
    EXPECT_EQ(InstallerFile::ReadEntireFile(Path("empty"), &buffer).code, kInstallerSuccess);
    EXPECT_EQ(buffer.size, 0u);

    buffer.Resize(2);
    buffer.data[0] = 'k';
    InstallerStatus missing = InstallerFile::ReadEntireFile(Path("missing"), &buffer);
    EXPECT_EQ(missing.code, kInstallerError);
    EXPECT_EQ(missing.errorId, 108);
    EXPECT_EQ(buffer.size, 2u) << "the open error leaves the buffer untouched";
    EXPECT_EQ(buffer.data[0], 'k');
}

TEST_F(InstallerFileTest, AResizeAFileSizeLimitRefusesIs105) {
    // A refused size: the file-size limit of the process, its signal ignored.
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &previous);

    auto resizeUnderLimit = [&](const std::string& path, uint32_t size) {
        InstallerFile file;
        EXPECT_EQ(file.Create(path).code, kInstallerSuccess);
        struct rlimit limit = old;
        limit.rlim_cur = 4096;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        InstallerStatus status = file.Resize(size);
        ::setrlimit(RLIMIT_FSIZE, &old);
        return status;
    };

    InstallerStatus refused = resizeUnderLimit(Path("limited"), 1 << 20);
    EXPECT_EQ(refused.code, kInstallerError);
    EXPECT_EQ(refused.errorId, 105);
    EXPECT_EQ(refused.extraText, "0") << "the volume has the room: no shortfall";
    EXPECT_TRUE(Mentions(refused, "(InstallerFile::Resize)")) << refused.message;

    InstallerFile closed;
    InstallerStatus notOpen = closed.Resize(10);
    EXPECT_EQ(notOpen.errorId, 108);

    if (IsRoot()) {
        // On a small volume the shortfall is what the volume lacks for the size.
        LoopMount volume(Path("small.img"), Path("small"), 8 << 20, {"mkfs.ext4", "-q", "-F"});
        ASSERT_TRUE(volume.Mounted());
        const uint32_t size = 64 << 20;
        InstallerStatus lacking = resizeUnderLimit(Path("small/file"), size);
        EXPECT_EQ(lacking.errorId, 105);
        const int64_t free = Zentrova::File::GetFreeSpace(Path("small/file").c_str());
        EXPECT_EQ(lacking.extraText, std::to_string(int64_t(size) - free));
    }
    ::sigaction(SIGXFSZ, &previous, nullptr);
}

// The elevated agent as the tests see it: none runs, and starting one is declined.
class ElevationDeclined : public InstallerTesting::ScriptedAdminAgent {
public:
    ElevationDeclined() : ScriptedAdminAgent(Duvaz::Admin::kResultDeclined, 404) {}
    ~ElevationDeclined() {
        Disconnect();
        InstallerEngine::ResetBackout();
    }
};

TEST_F(InstallerFileTest, ARefusedCreateIsRepairedOnlyInsideTheInstall) {
    if (!IsRoot())
        GTEST_SKIP() << "a file that the local repair cannot fix needs the immutable flag (root)";
    fs::create_directories(Path("game/Data"));
    fs::create_directories(Path("elsewhere"));
    WriteWhole(Path("game/Data/locked.bin"), "old");
    WriteWhole(Path("elsewhere/locked.bin"), "old");
    MakeLocked(Path("game/Data/locked.bin"));
    MakeLocked(Path("elsewhere/locked.bin"));
    InstallerState& state = InstallerState::Instance();
    const std::string savedInstall = state.userPath;
    state.userPath = ConvertToInstallerPath(Path("game")) + "\\";
    // The installer's temporary folder lies apart from "elsewhere".
    fs::create_directories(Path("tmp"));
    const char* savedTemp = std::getenv("TMPDIR");
    const std::string oldTemp = savedTemp != nullptr ? savedTemp : "";
    ::setenv("TMPDIR", Path("tmp").c_str(), 1);

    {
        ElevationDeclined elevation;
        InstallerProgressStatus::SetErrorMessage(0, "");
        InstallerFile inside;
        InstallerStatus canceled = inside.Create(ConvertToInstallerPath(Path("game/Data/locked.bin")));
        EXPECT_EQ(canceled.code, kInstallerCancel);
        EXPECT_EQ(canceled.message, "Elevation canceled");
        EXPECT_EQ(canceled.errorId, 100);
        EXPECT_EQ(InstallerProgressStatus::GetErrorCode(), 2160);
        EXPECT_TRUE(InstallerEngine::IsBackingOut());
        EXPECT_EQ(elevation.Launches(), 1) << "one repair of the file, which ends the create";
        EXPECT_FALSE(inside.IsOpen());
    }
    {
        ElevationDeclined elevation;
        InstallerFile outside;
        InstallerStatus refused = outside.Create(Path("elsewhere/locked.bin"));
        EXPECT_EQ(refused.code, kInstallerError);
        EXPECT_EQ(refused.errorId, 108);
        EXPECT_TRUE(Mentions(refused, "(InstallerFile::Create)")) << refused.message;
        EXPECT_EQ(elevation.Launches(), 0) << "no rights are asked for outside the install";
        EXPECT_FALSE(InstallerEngine::IsBackingOut());
    }
    EXPECT_EQ(ReadWhole(Path("game/Data/locked.bin")), "old");
    EXPECT_EQ(ReadWhole(Path("elsewhere/locked.bin")), "old");
    state.userPath = savedInstall;
    if (savedTemp != nullptr) {
        ::setenv("TMPDIR", oldTemp.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
}

TEST_F(InstallerFileTest, ARefusedCreateThatTheLocalRepairFixesIsTriedAgain) {
    if (IsRoot())
        GTEST_SKIP() << "root writes a read-only file without any repair";
    fs::create_directories(Path("game"));
    WriteWhole(Path("game/readonly"), "old");
    ::chmod(Path("game/readonly").c_str(), 0444);
    InstallerState& state = InstallerState::Instance();
    const std::string savedInstall = state.userPath;
    state.userPath = ConvertToInstallerPath(Path("game")) + "\\";
    ElevationDeclined elevation;
    InstallerFile file;
    EXPECT_EQ(file.Create(Path("game/readonly")).code, kInstallerSuccess);
    EXPECT_EQ(elevation.Launches(), 0);
    state.userPath = savedInstall;
}

TEST_F(InstallerFileTest, ForksAreFilesBesideTheirFileAndKeepTheirName) {
    WriteWhole(Path("Game"), "data fork");
    InstallerFile fork;
    ASSERT_EQ(fork.CreateRF(Path("Game")).code, kInstallerSuccess);
    EXPECT_EQ(fork.GetPath(), Path("Game") + "/..namedfork/rsrc");
    EXPECT_EQ(fork.Overwrite(4, "rsrc").code, kInstallerSuccess);
    EXPECT_EQ(fork.Close().code, kInstallerSuccess);
    EXPECT_EQ(ReadWhole(Path("Game")), "data fork");
    EXPECT_EQ(ReadWhole(Zentrova::Platform::MapResourceForkPath(Path("Game") + "/..namedfork/rsrc")), "rsrc");

    ASSERT_EQ(fork.OpenRF(Path("Game")).code, kInstallerSuccess);
    EXPECT_EQ(fork.GetPath(), Path("Game") + "/..namedfork/rsrc");
    char bytes[4];
    EXPECT_EQ(fork.Read(4, bytes).code, kInstallerSuccess);
    EXPECT_EQ(std::string(bytes, 4), "rsrc");

    InstallerFile none;
    EXPECT_EQ(none.OpenRF(Path("Other")).errorId, 108);
}

TEST_F(InstallerFileTest, FinderInformationInUserAttributesOrASidecar) {
    for (bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "attributes refused" : "attributes");
        Zentrova::Platform::SetUserAttributesRefusedForTesting(refused);
        const std::string path = Path(refused ? "refused.app" : "plain.app");
        WriteWhole(path, "x");
        InstallerFile file;
        ASSERT_EQ(file.Open(path).code, kInstallerSuccess);
        uint32_t type = 1, creator = 1;
        ASSERT_EQ(file.GetTypeAndCreator(&type, &creator).code, kInstallerSuccess);
        EXPECT_EQ(type, 0u);
        EXPECT_EQ(creator, 0u);
        ASSERT_EQ(file.SetTypeAndCreator(kAppl, kZntr).code, kInstallerSuccess);
        ASSERT_EQ(file.SetFinderFlags(0x2400).code, kInstallerSuccess);
        ASSERT_EQ(file.GetTypeAndCreator(&type, &creator).code, kInstallerSuccess);
        EXPECT_EQ(type, kAppl);
        EXPECT_EQ(creator, kZntr);

        uint8_t stored[32] = {};
        const std::string sidecar = Zentrova::Platform::FinderInfoSidecarPath(path);
        if (refused) {
            EXPECT_EQ(::getxattr(path.c_str(), "user.finderinfo", stored, sizeof stored), -1);
            const std::string bytes = ReadWhole(sidecar);
            ASSERT_EQ(bytes.size(), 32u);
            std::memcpy(stored, bytes.data(), 32);
        } else {
            EXPECT_EQ(::getxattr(path.c_str(), "user.finderinfo", stored, sizeof stored), 32);
            EXPECT_FALSE(fs::exists(sidecar));
        }
        const uint8_t expected[10] = {'A', 'P', 'P', 'L', 'Z', 'n', 't', 'r', 0x24, 0x00};
        EXPECT_EQ(std::memcmp(stored, expected, sizeof expected), 0);
    }
    Zentrova::Platform::SetUserAttributesRefusedForTesting(false);

    // A closed object and a file that went away.
    InstallerFile closed;
    uint32_t type = 0, creator = 0;
    EXPECT_EQ(closed.GetTypeAndCreator(&type, &creator).errorId, 108);
    EXPECT_EQ(closed.SetTypeAndCreator(1, 2).errorId, 104);
    EXPECT_EQ(closed.SetFinderFlags(1).errorId, 108);
    WriteWhole(Path("gone"), "x");
    InstallerFile gone;
    ASSERT_EQ(gone.Open(Path("gone")).code, kInstallerSuccess);
    fs::remove(Path("gone"));
    EXPECT_EQ(gone.SetTypeAndCreator(1, 2).code, kInstallerWarning);
    InstallerStatus flags = gone.SetFinderFlags(1);
    EXPECT_EQ(flags.code, kInstallerError);
    EXPECT_EQ(flags.errorId, 108);
}

TEST(InstallerFileErrors, MakeInstallerErrorStatusKeepsTheTextAndThePair) {
    InstallerStatus status = MakeInstallerErrorStatus("{NotExpanded}", {104, "extra"});
    EXPECT_EQ(status.code, kInstallerError);
    EXPECT_EQ(status.message, "{NotExpanded}");
    EXPECT_EQ(status.errorId, 104);
    EXPECT_EQ(status.extraText, "extra");
}

}  // namespace
