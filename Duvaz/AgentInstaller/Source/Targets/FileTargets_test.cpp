// The loose-file and fork targets over a scratch install folder: options, fork names, ":VER"
// trailers, the disk space counted, "Info.plist" outputs, outputs refused outside the install, and
// the base refusals of archive-only calls.
#include "Duvaz/AgentInstaller/Source/Targets/FileTargets.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Script/ConflictManagerTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallLog.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerEngine.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/Script/KVRFile.h"
#include "System/Kevra/ByteOrder.h"
#include "System/Platform/FinderInfo.h"
#include "System/Streaming/StreamingTestSupport.h"

namespace {

namespace fs = std::filesystem;
namespace Testing = Zentrova::Streaming::Testing;

constexpr uint32_t kAppl = 0x4150504Cu;  // "APPL"
constexpr uint32_t kMyco = 0x4D59434Fu;  // "MYCO"

// A static object, so the reference given to each target stays valid for the whole run.
const UninstallInfo& NormalUninstall() {
    static const UninstallInfo info;
    return info;
}

// A ":VER" trailer: flags, type and creator.
std::string Trailer(uint32_t flags, uint32_t type, uint32_t creator) {
    // Bytes 4 to 7 and 20 to 31 stay zero; the reader uses none of them.
    std::string trailer(32, '\0');
    auto* bytes = reinterpret_cast<uint8_t*>(trailer.data());
    Zentrova::Kevra::StoreLE32(bytes, 0x5245563A);
    Zentrova::Kevra::StoreLE32(bytes + 8, flags);
    Zentrova::Kevra::StoreLE32(bytes + 12, type);
    Zentrova::Kevra::StoreLE32(bytes + 16, creator);
    return trailer;
}

// Points the process-wide installer state at a scratch tree, with "game" as the install folder and
// "tmp" as the temporary one. The state, the conflict manager's run and TMPDIR all outlive a
// single test, so TearDown has to undo them or the next test would start with paths into a folder
// that is no longer its own.
class FileTargetsTest : public Testing::ScratchTest {
protected:
    void SetUp() override {
        // The base is set up first and torn down last, so the scratch folder brackets all the
        // steps that use it.
        ScratchTest::SetUp();
        fs::create_directories(Path("game"));
        fs::create_directories(Path("tmp"));
        // The installer's temporary folder lies apart from everything else here.
        const char* temp = std::getenv("TMPDIR");
        // Remembers whether the variable was set at all, since an unset variable and an empty one
        // are different things to restore.
        hadTemp_ = temp != nullptr;
        // Copied into a string because the pointer from getenv may not survive the setenv below.
        oldTemp_ = hadTemp_ ? temp : "";
        ::setenv("TMPDIR", Path("tmp").c_str(), 1);
        InstallerTesting::BeginConflictManagerRun(ConvertToInstallerPath(Path("game")) + "\\", Path("journals"));
        InstallerState& state = InstallerState::Instance();
        // The same text as the conflict manager was given above, closing backslash included, so
        // output names and conflict records refer to one root.
        state.targetPath = ConvertToInstallerPath(Path("game")) + "\\";
        // The targets hand this pass number to the conflict manager for both records and working
        // paths.
        state.passCounter = 1;
    }
    void TearDown() override {
        InstallerState::Instance().targetPath.clear();
        InstallerState::Instance().passCounter = 0;
        InstallerTesting::EndConflictManagerRun();
        if (hadTemp_) {
            ::setenv("TMPDIR", oldTemp_.c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
        ScratchTest::TearDown();
    }
    bool hadTemp_ = false;
    std::string oldTemp_;
    // Writes data as the output name through the target (the file is made first, as the conflict
    // manager's create step does); the status of the last step.
    InstallerStatus Produce(RepackTarget& target, const std::string& name, const std::string& input,
                            const std::string& data, const std::string& options = "", bool discard = false) {
        Testing::WriteWhole(Path("game/" + ConvertToNativePath(name)), "");
        uint32_t handle = 0;
        InstallerStatus status =
            target.Open(name, input, static_cast<uint32_t>(data.size()), options, 0, &handle);
        if (status.code >= kInstallerError)
            return status;
        // An empty output goes straight from Open to Close, which covers a file that never sees a
        // write.
        if (!data.empty())
            MergeStatus(status, target.Write(handle, data.data(), static_cast<uint32_t>(data.size()), -1));
        MergeStatus(status, discard ? target.Discard(handle) : target.Close(handle));
        return status;
    }
    // Opens the file afresh by its path, so the codes come from what was stored and not from the
    // target's own state. Anything but plain success, a warning included, gives false.
    bool TypeAndCreator(const std::string& path, uint32_t* type, uint32_t* creator) {
        InstallerFile file;
        return file.Open(path).code == kInstallerSuccess && file.GetTypeAndCreator(type, creator).code == kInstallerSuccess;
    }
};

TEST(TypeAndCreatorOptions, PairsUpToTheFirstEmptyKeyOrValue) {
    // Values of 7 and 9 characters are both refused, the empty value after "a" ends the walk
    // before the good pair, and the key's case counts. The bytes from 0x80 up check that no sign
    // extension creeps into the code. That literal is split before "AMYCO" because the hex escape
    // would otherwise swallow the A as another digit.
    const struct {
        std::string options;
        bool set;
        uint32_t type;
        uint32_t creator;
    } cases[] = {
        {"type_and_creator/APPLMYCO", true, kAppl, kMyco},
        {"other/x/type_and_creator/APPLMYCO", true, kAppl, kMyco},
        {"type_and_creator/APPLMYC", false, 0, 0},
        {"type_and_creator/APPLMYCOX", false, 0, 0},
        {"a//type_and_creator/APPLMYCO", false, 0, 0},
        {"Type_And_Creator/APPLMYCO", false, 0, 0},
        {"type_and_creator/\xE9\xFF\x80" "AMYCO", true, 0xE9FF8041u, kMyco},
        {"", false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        // Both start at 0, so the cases without a match also show that the outputs are left alone.
        uint32_t type = 0, creator = 0;
        EXPECT_EQ(ParseTypeAndCreator(c.options, &type, &creator), c.set);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(creator, c.creator);
    }
}

TEST_F(FileTargetsTest, FileOutputsCountTheirBytesInPages) {
    // The sizes sit on both sides of a page boundary: 4096 bytes fill one page and 4097 need a
    // second. The discarded output has 5000 bytes, which would count as 8192 if it were closed
    // normally.
    const struct {
        size_t bytes;
        bool discard;
        uint64_t counted;
    } cases[] = {{0, false, 0}, {1, false, 4096}, {4096, false, 4096}, {4097, false, 8192}, {5000, true, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        FileTarget target(ConflictResolution::Replace(), NormalUninstall());
        // The targets only ever add to this total, so each case has to start it from 0.
        InstallerState::Instance().consumedDiskSpace = 0;
        const std::string data = Testing::PatternBytes(c.bytes, 3);
        EXPECT_EQ(Produce(target, "Data\\out.bin", "in.bin", data, "", c.discard).code, kInstallerSuccess);
        EXPECT_EQ(InstallerState::Instance().consumedDiskSpace, c.counted);
        // A discarded output is still there as a file, but with no bytes in it.
        EXPECT_EQ(Testing::ReadWhole(Path("game/Data/out.bin")), c.discard ? "" : data);
        EXPECT_EQ(target.ReleaseTarget().code, kInstallerSuccess);
    }
}

TEST_F(FileTargetsTest, FileOptionsSetTheTypeAndCreator) {
    FileTarget target(ConflictResolution::Replace(), NormalUninstall());
    ASSERT_EQ(Produce(target, "Game", "in", "x", "type_and_creator/APPLMYCO").code, kInstallerSuccess);
    uint32_t type = 0, creator = 0;
    ASSERT_TRUE(TypeAndCreator(Path("game/Game"), &type, &creator));
    EXPECT_EQ(type, kAppl);
    EXPECT_EQ(creator, kMyco);
    // The same target opens a second output here, with a value one character short. Reading the
    // codes back overwrites type, so the 0 below comes from the new file and is not left over from
    // the first.
    ASSERT_EQ(Produce(target, "Other", "in", "x", "type_and_creator/APPLMYC").code, kInstallerSuccess);
    ASSERT_TRUE(TypeAndCreator(Path("game/Other"), &type, &creator));
    EXPECT_EQ(type, 0u);
}

TEST_F(FileTargetsTest, OutputsOutsideTheInstallAreRefused) {
    fs::create_directories(Path("outside"));
    // By its text "link\x" lies inside the install; only following the link shows that it leads
    // out. The other name climbs out with "..".
    fs::create_directory_symlink(Path("outside"), Path("game/link"));
    Testing::WriteWhole(Path("outside/x"), "keep");
    FileTarget files(ConflictResolution::Replace(), NormalUninstall());
    ForkTarget forks(ConflictResolution::Replace(), NormalUninstall());
    for (const char* name : {"..\\outside\\x", "link\\x"}) {
        SCOPED_TRACE(name);
        // The casts give both pointers one type, which the braced list needs.
        for (RepackTarget* target : {static_cast<RepackTarget*>(&files), static_cast<RepackTarget*>(&forks)}) {
            InstallerStatus check = target->ConflictCheckFile(name);
            EXPECT_EQ(check.code, kInstallerError);
            EXPECT_NE(check.message.find("Refused path"), std::string::npos) << check.message;
            // Starts at a value other than 0, so the check below proves that Open itself cleared
            // it.
            uint32_t handle = 7;
            // The input name carries a valid fork prefix, so the fork target gets past its name
            // check and fails on the path.
            EXPECT_EQ(target->Open(name, "DF.x", 4, "", 0, &handle).code, kInstallerError);
            EXPECT_EQ(handle, 0u);
        }
    }
    EXPECT_EQ(ConflictManager::Instance().RecordCount(), 0u) << "nothing registered";
    EXPECT_EQ(Testing::ReadWhole(Path("outside/x")), "keep");

    // The counterpart: an allowed name does add a record, so the zero above is not just a counter
    // that never moves.
    EXPECT_EQ(files.ConflictCheckFile("Data\\in.bin").code, kInstallerSuccess);
    EXPECT_GT(ConflictManager::Instance().RecordCount(), 0u);
}

TEST_F(FileTargetsTest, InfoPlistOutputsTouchTheirBundle) {
    // The file name is matched without regard to case, the folder needs no ".app" ending, and a
    // longer name such as "Info.plist.bak" does not count.
    const struct {
        const char* name;
        const char* bundle;
        bool touched;
    } cases[] = {{"x\\Contents\\INFO.PLIST", "x", true},
                 {"Game.app\\Contents\\Info.plist", "Game.app", true},
                 {"y\\Contents\\Info.plist.bak", "y", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the folders are made. The postflight step works from the path alone and does not
        // need the file to exist.
        fs::create_directories(fs::path(Path("game/" + ConvertToNativePath(c.name))).parent_path());
        const std::string bundle = Path(std::string("game/") + c.bundle);
        // A fixed time far in the past, so a touch to the current time shows up without comparing
        // against the clock.
        const struct timeval old[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(::utimes(bundle.c_str(), old), 0);
        FileTarget target(ConflictResolution::Replace(), NormalUninstall());
        EXPECT_EQ(target.PostflightFile(c.name).code, kInstallerSuccess);
        struct stat status;
        ASSERT_EQ(::stat(bundle.c_str(), &status), 0);
        EXPECT_EQ(status.st_mtime != 1000000000, c.touched);
    }
}

// The wait over scripted process answers: each sleep records the progress message it fell in.
struct ScriptedWait {
    int runningAnswers = 0;  // the program is seen this many times, then it is gone
    int backOutAtSleep = 0;  // the run backs out during this sleep (0: never)
    std::vector<std::string> messagesAtSleeps;
    std::vector<uint32_t> sleeps;
    void Install() {
        FileInUseSeams& seams = GetFileInUseSeams();
        // The test comes before the decrement: with 1 the first question is answered yes and the
        // second no. The functions hold a pointer to this object, so the real ones must be put
        // back before it goes out of scope.
        seams.isRunning = [this](const std::string&) { return runningAnswers-- > 0; };
        seams.sleepMs = [this](uint32_t milliseconds) {
            sleeps.push_back(milliseconds);
            messagesAtSleeps.push_back(InstallerProgressStatus::GetProgressMessage());
            // The sleep was added to the list just above, so the count starts at 1; a setting of 0
            // therefore never matches.
            if (static_cast<int>(sleeps.size()) == backOutAtSleep)
                InstallerEngine::RequestBackout();
        };
    }
};

TEST_F(FileTargetsTest, WaitingIsForPathsThatWereThereOnly) {
    ScriptedWait wait;
    // Enough yes answers that the program would seem to run throughout; if the wait were entered,
    // sleeps would be recorded.
    wait.runningAnswers = 1000;
    wait.Install();
    FileTarget target(ConflictResolution::Replace(), NormalUninstall());
    // Nothing was at the path before the install: no wait, whatever runs.
    EXPECT_EQ(target.WaitForFilesInUse("New.app").code, kInstallerSuccess);
    RestoreFileInUseSeams();
    EXPECT_TRUE(wait.sleeps.empty());
}

TEST_F(FileTargetsTest, TheWaitForARunningProgramBlinksItsMessage) {
    const std::string waiting = FormatLocalizedString("{WaitingForFileClose}");
    const std::string preparing = FormatLocalizedString("{PreparingToInstall}");
    const std::string mustClose = FormatLocalizedString("{FilesMustBeClosed}");
    // The first yes is used up by the question before the loop, and each further one costs another
    // beat of two sleeps. So 1 answer gives 2 sleeps and 3 answers give 6. A back-out in sleep 1
    // is noticed only after sleep 2, and one in sleep 4 right at the end of that beat. A cancelled
    // wait leaves the message empty, and a finished one leaves the preparing text.
    const struct {
        const char* what;
        int runningAnswers;
        int backOutAtSleep;
        uint8_t code;
        size_t sleeps;
        std::string finalMessage;
    } cases[] = {
        {"not running", 0, 0, kInstallerSuccess, 0, "untouched"},
        {"gone after one beat", 1, 0, kInstallerSuccess, 2, preparing},
        {"gone after three beats", 3, 0, kInstallerSuccess, 6, preparing},
        {"back-out during the first beat", 5, 1, kInstallerCancel, 2, ""},
        {"back-out in the second beat", 5, 4, kInstallerCancel, 4, ""},
    };
    // The bundle has to be on disk before the wait, or the target would return at once as for a
    // new path.
    fs::create_directories(Path("game/Old.app/Contents/MacOS"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The back-out request is process-wide, so one left set would cancel this case's wait
        // after its first beat.
        InstallerEngine::ResetBackout();
        // A marker text: if it is still there at the end, the wait never touched the message.
        InstallerProgressStatus::SetProgressMessage("untouched");
        ScriptedWait wait;
        wait.runningAnswers = c.runningAnswers;
        wait.backOutAtSleep = c.backOutAtSleep;
        wait.Install();
        FileTarget target(ConflictResolution::Replace(), NormalUninstall());
        const InstallerStatus status = target.WaitForFilesInUse("Old.app");
        // Both resets come before the checks because a failing ASSERT leaves the test at once, and
        // the seams would then point into a wait object that is gone.
        RestoreFileInUseSeams();
        InstallerEngine::ResetBackout();
        EXPECT_EQ(status.code, c.code);
        EXPECT_EQ(status.message, c.code == kInstallerCancel ? mustClose : "");
        ASSERT_EQ(wait.sleeps.size(), c.sleeps);
        for (size_t i = 0; i < wait.sleeps.size(); ++i) {
            EXPECT_EQ(wait.sleeps[i], 500u);
            // Shown during the first half of each second, cleared for the second half.
            EXPECT_EQ(wait.messagesAtSleeps[i], i % 2 == 0 ? waiting : "") << i;
        }
        EXPECT_EQ(InstallerProgressStatus::GetProgressMessage(), c.finalMessage);
    }
    InstallerProgressStatus::SetProgressMessage("");
}

TEST_F(FileTargetsTest, ForksAreChosenByTheInputsPrefix) {
    // Covers lower case, a folder in front with either separator, and a name with both prefixes,
    // where the first decides. "RF" and "RFx.y" fail because the dot belongs to the prefix.
    const struct {
        const char* input;
        bool ok;
        bool resource;
    } cases[] = {{"Data/rf.Icon", true, true}, {"DF.RF.x", true, false}, {"df.main", true, false},
                 {"Icon", false, false},       {"RF", false, false},       {"X\\RFx.y", false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        // Clears what the previous case left, including a resource fork kept in a side file.
        // Removing a file that is not there is no error for fs::remove.
        fs::remove(Path("game/File"));
        fs::remove(Path("game/._File.rsrc"));
        ForkTarget target(ConflictResolution::Replace(), NormalUninstall());
        InstallerState::Instance().consumedDiskSpace = 0;
        InstallerStatus status = Produce(target, "File", c.input, "fork bytes");
        EXPECT_EQ(status.code, c.ok ? kInstallerSuccess : kInstallerError) << status.message;
        if (!c.ok) {
            EXPECT_EQ(status.errorId, 111);
            EXPECT_NE(status.message.find("Couldn't identify destination fork of \"" + ConvertToNativePath(c.input) +
                                          "\"; the destination filename wasn't prefixed with either \"DF.\" or \"RF.\""),
                      std::string::npos)
                << status.message;
            // A refused input opened no file, so there is no fork content to look at.
            continue;
        }
        // The 10 bytes of "fork bytes" take one page, whichever fork they went to.
        EXPECT_EQ(InstallerState::Instance().consumedDiskSpace, 4096u) << "the declared size, in pages";
        const std::string fork = Zentrova::Platform::MapResourceForkPath(Path("game/File") + "/..namedfork/rsrc");
        // A resource-fork write has to leave the data fork as empty as it was created.
        EXPECT_EQ(Testing::ReadWhole(Path("game/File")), c.resource ? "" : "fork bytes");
        if (c.resource) {
            EXPECT_EQ(Testing::ReadWhole(fork), "fork bytes");
        }
    }
}

TEST_F(FileTargetsTest, VersionTrailersOfDataForks) {
    const std::string body = "the data fork";
    // Four ways to end the data: a trailer of 32 bytes that is dropped whole, one without bit 0
    // that is applied but stays in the file, one cut to 31 bytes that is too short to be read, and
    // a complete one in a write of 45 bytes where 4096 are declared. The last is plain data
    // because the output does not end there.
    const struct {
        const char* what;
        std::string data;
        uint32_t declared;  // 0: the data's size
        std::string written;
        bool finderInfo;
    } cases[] = {
        {"only a trailer, left out", Trailer(1 | 2 | 8 | (0x2400u << 16), kAppl, kMyco), 0, "", true},
        {"a trailer kept in the data", body + Trailer(2, kAppl, kMyco), 0, body + Trailer(2, kAppl, kMyco), true},
        {"31 bytes", Trailer(1 | 2, kAppl, kMyco).substr(1), 0, Trailer(1 | 2, kAppl, kMyco).substr(1), false},
        {"a chunk of a larger output", body + Trailer(1 | 2, kAppl, kMyco), 4096, body + Trailer(1 | 2, kAppl, kMyco),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(Path("game/F"));
        Testing::WriteWhole(Path("game/F"), "");
        ForkTarget target(ConflictResolution::Replace(), NormalUninstall());
        uint32_t handle = 0;
        const uint32_t declared = c.declared != 0 ? c.declared : static_cast<uint32_t>(c.data.size());
        // Opened directly and not through Produce, which would declare the data's own size and
        // could not show a chunk of a larger output.
        ASSERT_EQ(target.Open("F", "DF.F", declared, "", 0, &handle).code, kInstallerSuccess);
        EXPECT_EQ(target.Write(handle, c.data.data(), static_cast<uint32_t>(c.data.size()), -1).code, kInstallerSuccess);
        EXPECT_EQ(target.Close(handle).code, kInstallerSuccess);
        EXPECT_EQ(Testing::ReadWhole(Path("game/F")), c.written);
        // Files without applied Finder information read back as 0 for both codes.
        uint32_t type = 0, creator = 0;
        ASSERT_TRUE(TypeAndCreator(Path("game/F"), &type, &creator));
        EXPECT_EQ(type, c.finderInfo ? kAppl : 0u);
        EXPECT_EQ(creator, c.finderInfo ? kMyco : 0u);
    }
}

TEST_F(FileTargetsTest, ArchiveOnlyCallsAreRefusedAsTheyStand) {
    FileTarget target(ConflictResolution::Replace(), NormalUninstall());
    KVRFile source;
    SFileHandle* compressor = nullptr;
    uint64_t archive = 9;
    // The calls run while the array is being filled, so their effects, such as the change to
    // archive, can be checked after the loop.
    const struct {
        InstallerStatus status;
        const char* text;
    } cases[] = {
        {target.OpenCompressor("x", 0, &compressor), "Current target is not an KVR archive. (RepackTarget::OpenCompressor)"},
        {target.DoKVRCopy(source, "x"), "Current target is not an KVR archive. (RepackTarget::DoKVRCopy)"},
        {target.GetKVRArchive(&archive), "Current target is not an KVR archive. (RepackTarget::GetKVRArchive)"},
        {target.SetKVRVersion(3), "Current target is not a streamed KVR archive. (RepackTarget::SetKVRVersion)"},
        {target.SetBitField(nullptr), "Current target does not support BitFields. (RepackTarget::SetBitField)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.status.code, kInstallerError);
        EXPECT_EQ(c.status.errorId, 111);
        EXPECT_EQ(c.status.message, c.text);
    }
    // It was 9 before, so a refused call still clears its output.
    EXPECT_EQ(archive, 0u);
    EXPECT_FALSE(target.IsKVRTarget());
    EXPECT_FALSE(target.IsStreamingKVRTarget());
    EXPECT_TRUE(target.IsWholeFileTarget());
    // The flags come back as they were passed in.
    EXPECT_EQ(target.ShouldCompress("x", 0x200), 0x200u);
    EXPECT_EQ(target.MarkWritten(1, 10, 0).code, kInstallerSuccess);
    ForkTarget fork(ConflictResolution::Replace(), NormalUninstall());
    EXPECT_FALSE(fork.IsWholeFileTarget());
    EXPECT_EQ(fork.GetDurationFactor(), 1.0f);
    EXPECT_EQ(fork.GetDiskSpaceFactor(), 1.0f);
}

TEST(RepackHandles, HandlesAreTableIndexesThatComeBack) {
    // Made-up addresses are enough here, since the table is only asked to store and return the
    // pointers and nothing reads through them.
    auto* a = reinterpret_cast<SFileHandle*>(0x1000);
    auto* b = reinterpret_cast<SFileHandle*>(0x2000);
    const uint32_t first = RepackHandles::Add(a);
    const uint32_t second = RepackHandles::Add(b);
    // 0 stands for no handle, which is what Open reports on failure.
    EXPECT_NE(first, 0u);
    EXPECT_NE(first, second);
    EXPECT_EQ(RepackHandles::Get(first), a);
    EXPECT_EQ(RepackHandles::Get(second), b);
    RepackHandles::Remove(first);
    EXPECT_EQ(RepackHandles::Get(first), nullptr);
    // b is now in the table twice under two handles, so entries are told apart by slot and not by
    // pointer.
    EXPECT_EQ(RepackHandles::Add(b), first) << "a free slot is used again";
    // The table is shared, so the test gives back both slots it took.
    RepackHandles::Remove(first);
    RepackHandles::Remove(second);
    // A null pointer takes no slot and gets the handle that means none.
    EXPECT_EQ(RepackHandles::Add(nullptr), 0u);
    EXPECT_EQ(RepackHandles::Get(0), nullptr);
}

}  // namespace
