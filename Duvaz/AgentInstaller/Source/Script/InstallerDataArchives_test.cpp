// The installer's data archives: which archive a kind opens (source folder, internal archive,
// encrypted copy, install disc, web install), the run's private temporary folder, and folder
// extraction with Ogg entries decoded as oggdec decodes them and hostile names refused.
#include "Duvaz/AgentInstaller/Source/Script/InstallerDataArchives.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "Duvaz/AgentInstaller/Source/Targets/ArchiveTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerEngine.h"
#include "Duvaz/AgentInstaller/Source/Jobs/InstallerDataTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerFileTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Engine/InstallerLanguageTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerProduct.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerPlatform.h"
#include "Duvaz/AgentInstaller/Source/Script/SymbolTable.h"
#include "Shared/Shared/OggConverter/OggTestFixture.h"
#include "System/Platform/Process.h"
#include "System/Streaming/StreamingTestSupport.h"

namespace {

namespace fs = std::filesystem;
namespace Testing = Zentrova::Streaming::Testing;

const std::string kKey = "0123456789abcdef0123456789ABCDEF";

uint32_t ModeOf(const std::string& path) {
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0 ? (status.st_mode & 07777) : 0xFFFFFFFFu;
}

std::string Text(const Zentrova::Util::Buffer<0, unsigned char>& buffer) {
    return std::string(reinterpret_cast<const char*>(buffer.data), buffer.size);
}

// What a volume finder of the test answers: the root given, for the volume name given.
std::string g_fakeVolumeName;
std::string g_fakeVolumeRoot;
std::string FakeVolumes(const std::string& name, const std::string&) {
    return name == g_fakeVolumeName ? g_fakeVolumeRoot : std::string();
}

class InstallerDataArchivesTest : public Shared::OggTesting::WithOggTools<InstallerTesting::InstallerDataScratchTest> {
protected:
    void TearDown() override {
        InstallerPlatform::SetVolumeFinderForTesting(nullptr);
        InstallerDataScratchTest::TearDown();
    }
    // What "which" holds in the archive the kind opens, or the failed open's code.
    static std::string WhichOpens(InstallerDataKind kind) {
        KVRArchive archive;
        const InstallerStatus status = OpenInstallerDataArchive(archive, kind, 0);
        if (status.code != kInstallerSuccess)
            return "code " + std::to_string(status.code);
        Zentrova::Util::Buffer<0, unsigned char> which;
        if (KVRFile::ReadEntireFile("which", archive.GetHandle(), &which).code != kInstallerSuccess)
            return "<unreadable>";
        return Text(which);
    }
};

TEST_F(InstallerDataArchivesTest, EachKindFindsItsLocationText) {
    const struct {
        const char* what;
        const char* preload;  // null: undefined
        const char* main;
        const char* installer;
        InstallerDataKind kind;
        const char* expected;
    } cases[] = {
        {"preload, own symbol", "P::p.kvr", nullptr, "I::i.kvr", kPreloadUIData, "P::p.kvr"},
        {"preload undefined: the installer data", nullptr, "M::m.kvr", "I::i.kvr", kPreloadUIData, "I::i.kvr"},
        {"preload empty: the installer data", "", nullptr, "I::i.kvr", kPreloadUIData, "I::i.kvr"},
        {"main, own symbol", nullptr, "M::m.kvr", "I::i.kvr", kMainUIData, "M::m.kvr"},
        {"main undefined", "P::p.kvr", nullptr, "I::i.kvr", kMainUIData, "I::i.kvr"},
        {"installer data never falls back", "P::p.kvr", "M::m.kvr", nullptr, kInstallerData, ""},
        {"a kind outside the table", "P::p.kvr", nullptr, "I::i.kvr", static_cast<InstallerDataKind>(7), "I::i.kvr"},
        {"nothing defined", nullptr, nullptr, nullptr, kMainUIData, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        InstallerProductData::Instance().Clear();
        if (c.preload != nullptr)
            Define("MacOS_PreloadUIData", c.preload);
        if (c.main != nullptr)
            Define("MacOS_MainUIData", c.main);
        if (c.installer != nullptr)
            Define("MacOS_InstallerData", c.installer);
        EXPECT_EQ(GetInstallerDataLocation(c.kind), c.expected);
    }
}

TEST_F(InstallerDataArchivesTest, ArchivesOpenFromTheSourceFolderTheInternalArchiveOrWithTheKey) {
    InstallerTesting::WriteArchive(Path("src/Installer.KVR"), {{"which", "source"}});
    InstallerTesting::WriteArchive(Path("internal.kvr"), {{"which", "internal"}});
    InstallerTesting::WriteArchive(Path("plain.kvr"), {{"which", "encrypted"}});
    Testing::WriteWhole(Path("src/Data/Installer.kvre"), InstallerTesting::Enciphered(Testing::ReadWhole(Path("plain.kvr")), kKey));
    Symbols::Instance().SetBaseValue("InternalArchive", Path("internal.kvr"));
    Symbols::Instance().SetBaseValue("DataFolder", "Data");
    InstallerState::Instance().decryptionKey = kKey;

    const struct {
        const char* what;
        const char* location;  // null: undefined
        const char* which;
    } cases[] = {
        {"no location: the internal archive", nullptr, "internal"},
        {"a path in the source folder", "Game Disc:GAMEDISC:Installer.KVR", "source"},
        {"a kvre path, expanded, opens with the key", "Game Disc::{DataFolder}\\Installer.kvre", "encrypted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        InstallerProductData::Instance().Clear();
        if (c.location != nullptr)
            Define("MacOS_InstallerData", c.location);
        EXPECT_EQ(WhichOpens(kInstallerData), c.which);
    }

    // A plain archive named kvr is not deciphered: the enciphered bytes under that name do not open.
    fs::copy_file(Path("src/Data/Installer.kvre"), Path("src/Data/Enciphered.kvr"));
    Define("MacOS_InstallerData", "Game Disc::Data\\Enciphered.kvr");
    KVRArchive wrongKey;
    EXPECT_GE(OpenInstallerDataArchive(wrongKey, kInstallerData, 0).code, kInstallerError);
}

TEST_F(InstallerDataArchivesTest, AnArchiveMissingFromTheSourceFolderIsSoughtOnTheDisc) {
    fs::create_directories(Path("disc/Setup"));
    InstallerTesting::WriteArchive(Path("disc/Setup/Installer.KVR"), {{"which", "disc"}});
    g_fakeVolumeName = "GAMEDISC";
    g_fakeVolumeRoot = ConvertToInstallerPath(Path("disc")) + "\\";
    InstallerPlatform::SetVolumeFinderForTesting(&FakeVolumes);
    Define("MacOS_InstallerData", "Game Disc:GAMEDISC:Setup\\Installer.KVR");
    EXPECT_EQ(WhichOpens(kInstallerData), "disc");
    // A web or disc-less install never looks for a disc: CANCEL at once, with no message.
    for (const char* symbol : {"Web_Install", "Discless_Install"}) {
        SCOPED_TRACE(symbol);
        Define(symbol, "0");
        KVRArchive archive;
        const InstallerStatus status = OpenInstallerDataArchive(archive, kInstallerData, 0);
        EXPECT_EQ(status.code, kInstallerCancel);
        EXPECT_EQ(status.message, "");
        EXPECT_EQ(status.errorId, kInstallerNoErrorId);
        EXPECT_FALSE(archive.IsOpen());
        InstallerProductData::Instance().RemoveBaseValue(symbol);
    }
    // No disc, and a back-out while waiting for it: CANCEL.
    g_fakeVolumeName = "OTHER";
    InstallerEngine::ResetBackout();
    InstallerEngine::RequestBackout();
    KVRArchive archive;
    EXPECT_EQ(OpenInstallerDataArchive(archive, kInstallerData, 0).code, kInstallerCancel);
    InstallerEngine::ResetBackout();
}

TEST_F(InstallerDataArchivesTest, AnArchiveOnARemovableDiscCountsAsNeedingTheDisc) {
    if (!InstallerFileTesting::IsRoot())
        GTEST_SKIP() << "loop mounts need root";
    fs::create_directories(Path("mnt"));
    // A name of this test's own: the mount is the machine's, and other tests look for their discs.
    InstallerFileTesting::LoopMount disc(Path("disc.img"), Path("mnt/SOURCEDISC"), 4 << 20,
                                         {"mkfs.ext4", "-q", "-F", "-L", "SOURCEDISC"});
    ASSERT_TRUE(disc.Mounted());
    InstallerTesting::WriteArchive(Path("mnt/SOURCEDISC/Installer.KVR"), {{"which", "disc"}});
    InstallerTesting::WriteArchive(Path("src/Fixed.KVR"), {{"which", "fixed"}});
    EXPECT_TRUE(NeedsInstallMedia(ConvertToInstallerPath(Path("mnt/SOURCEDISC/Installer.KVR"))));
    EXPECT_FALSE(NeedsInstallMedia(ConvertToInstallerPath(Path("src/Fixed.KVR"))));
    EXPECT_TRUE(NeedsInstallMedia(ConvertToInstallerPath(Path("src/Missing.KVR"))));

    // The installer runs from the disc: the disc's volume is sought by name, and found.
    SetInstallerSourceFolder(Path("mnt/SOURCEDISC") + "/");
    Define("MacOS_InstallerData", "Game Disc:sourcedisc:Installer.KVR");
    EXPECT_EQ(WhichOpens(kInstallerData), "disc");
}

TEST_F(InstallerDataArchivesTest, TheTemporaryFolderIsPrivateNewForEachRunAndNeverReused) {
    const std::string first = GetInstallerTempDataFolder();
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.back(), '\\');
    const std::string native = ConvertToNativePath(first);
    const std::string prefix = Path("cache") + "/" +
                               FormatString("Zentrova Installer Temporary Data - %08x-", Zentrova::Platform::CurrentProcessId());
    EXPECT_EQ(native.compare(0, prefix.size(), prefix), 0) << native;
    EXPECT_EQ(ModeOf(native.substr(0, native.size() - 1)), 0700u);
    EXPECT_EQ(GetInstallerTempDataFolder(), first);  // one folder per run

    ResetInstallerTempDataFolder();
    const std::string second = GetInstallerTempDataFolder();
    EXPECT_NE(second, first);
    EXPECT_TRUE(fs::is_directory(ConvertToNativePath(second)));

    // A cache folder that cannot hold folders: an error naming it, and no path handed out.
    ResetInstallerTempDataFolder();
    Testing::WriteWhole(Path("not-a-folder"), "x");
    ::setenv("XDG_CACHE_HOME", Path("not-a-folder").c_str(), 1);
    std::string folder = "stale";
    const InstallerStatus failed = PrepareInstallerTempDataFolder(&folder);
    EXPECT_EQ(failed.code, kInstallerError);
    EXPECT_EQ(failed.errorId, 104);
    EXPECT_NE(failed.message.find(Path("not-a-folder")), std::string::npos) << failed.message;
    EXPECT_EQ(folder, "");
    EXPECT_EQ(GetInstallerTempDataFolder(), "");
    EXPECT_EQ(ExtractInstallerData("InstallCD\\Notes\\", kInstallerData, 0).code, kInstallerError);
}

// A killed run cannot remove its own folder: the next run removes the folders whose process is gone
// (no process of the pid, or one that started at another time), and only those.
TEST_F(InstallerDataArchivesTest, TheNextRunRemovesTheFoldersOfRunsWhoseProcessIsGone) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::_exit(0);
    }
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    const int32_t own = Zentrova::Platform::CurrentProcessId();
    int64_t start = 0;
    ASSERT_TRUE(Zentrova::Platform::ProcessStartUnixNs(own, &start));
    const std::string cache = Path("cache");
    const std::string prefix = "Zentrova Installer Temporary Data - ";
    const struct {
        std::string name;
        bool stays;
    } kCases[] = {
        {prefix + FormatString("%08x-%llx-aaaaaa", static_cast<unsigned>(child), 1ull), false},  // the process is gone
        {prefix + FormatString("%08x-aaaaab", static_cast<unsigned>(child)), false},            // older name, gone
        {prefix + FormatString("%08x-%llx-aaaaac", static_cast<unsigned>(own),
                               static_cast<unsigned long long>(start)), true},                  // this live run
        {prefix + FormatString("%08x-%llx-aaaaad", static_cast<unsigned>(own),
                               static_cast<unsigned long long>(start + 1)), false},             // the pid was reused
        {prefix + FormatString("%08x-aaaaae", static_cast<unsigned>(own)), true},               // older name, pid runs
        {"Zentrova Installer Temporary Data", true},                                              // no owner in the name
        {"other", true},
    };
    for (const auto& item : kCases) {
        fs::create_directories(cache + "/" + item.name + "/inner");
        Testing::WriteWhole(cache + "/" + item.name + "/inner/file", "x");
    }
    // A link of a dead run's name is not followed: what it points at stays.
    fs::create_directories(Path("outside"));
    Testing::WriteWhole(Path("outside/precious"), "kept");
    const std::string link = cache + "/" + prefix + FormatString("%08x-%llx-aaaaaf", static_cast<unsigned>(child), 1ull);
    fs::create_directory_symlink(Path("outside"), link);

    EXPECT_EQ(RemoveDeadRunsTempDataFolders(cache), 3);
    for (const auto& item : kCases) {
        EXPECT_EQ(fs::exists(cache + "/" + item.name), item.stays) << item.name;
    }
    EXPECT_EQ(Testing::ReadWhole(Path("outside/precious")), "kept");
    EXPECT_TRUE(fs::is_symlink(link));

    // Making a run's folder removes them too.
    fs::create_directories(cache + "/" + kCases[0].name);
    ResetInstallerTempDataFolder();
    ASSERT_FALSE(GetInstallerTempDataFolder().empty());
    EXPECT_FALSE(fs::exists(cache + "/" + kCases[0].name));
    const std::string made = ConvertToNativePath(GetInstallerTempDataFolder());
    EXPECT_NE(made.find(FormatString("%08x-%llx-", static_cast<unsigned>(own), static_cast<unsigned long long>(start))),
              std::string::npos)
        << made;
}

using InstallerDataExtractionTest = InstallerDataArchivesTest;

TEST_F(InstallerDataExtractionTest, NotesAndUnpackFoldersAreExtractedOggEntriesAsWave) {
    const Shared::OggTesting::Bytes ogg = Encode("a", 2, 22050, 0.5);
    ASSERT_FALSE(ogg.empty());
    const Shared::OggTesting::Bytes wav = Oggdec("a", ogg);
    ASSERT_FALSE(wav.empty());
    WriteInstallerData({
        {"InstallCD\\Notes\\ReadMe.txt", "notes"},
        {"InstallCD\\Notes\\Sounds\\a.ogg", std::string(ogg.begin(), ogg.end())},
        {"InstallCD\\Unpack\\Pages\\Welcome.xml", "<page/>"},
        {"InstallCD\\Other\\Skip.txt", "not asked for"},
    });
    EXPECT_EQ(ExtractInstallerData("InstallCD\\Notes\\", kInstallerData, 0).code, kInstallerSuccess);
    EXPECT_EQ(ExtractInstallerData("installcd\\unpack\\", kInstallerData, 0).code, kInstallerSuccess);
    const std::string temp = TempFolder();
    EXPECT_EQ(Testing::ReadWhole(temp + "ReadMe.txt"), "notes");
    EXPECT_EQ(Testing::ReadWhole(temp + "Pages/Welcome.xml"), "<page/>");
    EXPECT_FALSE(fs::exists(temp + "Sounds/a.ogg"));
    EXPECT_FALSE(fs::exists(temp + "Skip.txt"));
    // oggdec's file: the same header fields and the same samples.
    const std::string made = Testing::ReadWhole(temp + "Sounds/a.wav");
    ASSERT_GE(made.size(), 44u);
    EXPECT_EQ(made, std::string(wav.begin(), wav.end()));
    EXPECT_EQ(ModeOf(temp + "ReadMe.txt") & 0022, 0u);

    // An installer data prefix is extracted once per run: nothing is written again...
    fs::remove(temp + "ReadMe.txt");
    EXPECT_EQ(ExtractInstallerData("InstallCD\\Notes\\", kInstallerData, 0).code, kInstallerSuccess);
    EXPECT_FALSE(fs::exists(temp + "ReadMe.txt"));
    // ...while the next run extracts it anew, into its own folder.
    ResetInstallerTempDataFolder();
    EXPECT_EQ(ExtractInstallerData("InstallCD\\Notes\\", kInstallerData, 0).code, kInstallerSuccess);
    EXPECT_NE(TempFolder(), temp);
    EXPECT_EQ(Testing::ReadWhole(TempFolder() + "ReadMe.txt"), "notes");
}

TEST_F(InstallerDataExtractionTest, ExistingFilesStayAndOtherKindsExtractAgain) {
    WriteInstallerData({{"InstallCD\\Notes\\ReadMe.txt", "notes"}, {"InstallCD\\Notes\\New.txt", "new"}});
    const std::string temp = TempFolder();
    Testing::WriteWhole(temp + "ReadMe.txt", "kept");
    EXPECT_EQ(ExtractInstallerData("InstallCD\\Notes\\", kMainUIData, 0).code, kInstallerSuccess);
    EXPECT_EQ(Testing::ReadWhole(temp + "ReadMe.txt"), "kept");
    EXPECT_EQ(Testing::ReadWhole(temp + "New.txt"), "new");
    fs::remove(temp + "New.txt");
    EXPECT_EQ(ExtractInstallerData("InstallCD\\Notes\\", kMainUIData, 0).code, kInstallerSuccess);
    EXPECT_EQ(Testing::ReadWhole(temp + "New.txt"), "new");
    // A prefix that matches nothing: SUCCESS, nothing written.
    EXPECT_EQ(ExtractInstallerData("InstallCD\\Nothing\\", kInstallerData, 0).code, kInstallerSuccess);
    // A damaged Ogg entry ends the folder with the decoder's error.
    WriteInstallerData({{"InstallCD\\Bad\\b.ogg", "not an ogg stream"}});
    const InstallerStatus bad = ExtractInstallerData("InstallCD\\Bad\\", kInstallerData, 0);
    EXPECT_EQ(bad.code, kInstallerError);
    EXPECT_NE(bad.message.find("(InstallerDecompressOgg)"), std::string::npos) << bad.message;
}

TEST_F(InstallerDataExtractionTest, NamesThatLeaveTheFolderAreRefused) {
    fs::create_directories(Path("outside"));
    const struct {
        const char* what;
        const char* entry;
        const char* shown;  // the name the error gives
    } cases[] = {
        {"a parent step", "InstallCD\\Notes\\..\\x", "..\\x"},
        {"a parent step further down", "InstallCD\\Notes\\Sub\\..\\..\\x", "Sub\\..\\..\\x"},
        {"an absolute name", "InstallCD\\Notes\\/etc/x", "\\etc\\x"},  // the archive keeps backslashes
        {"a name through a link", "InstallCD\\Notes\\link\\x", "link\\x"},
        {"a WAVE file name that is a link", "InstallCD\\Notes\\s.ogg", "s.wav"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ResetInstallerTempDataFolder();
        WriteInstallerData({{c.entry, "hostile"}});
        const std::string temp = TempFolder();
        fs::create_directory_symlink(Path("outside"), temp + "link");
        fs::create_symlink(Path("outside/s.wav"), temp + "s.wav");
        const InstallerStatus status = ExtractInstallerData("InstallCD\\Notes\\", kInstallerData, 0);
        EXPECT_EQ(status.code, kInstallerError);
        EXPECT_NE(status.message.find(std::string("\"") + c.shown + "\""), std::string::npos) << status.message;
        EXPECT_TRUE(fs::is_empty(Path("outside")));
        EXPECT_FALSE(fs::exists(Path("cache/x")));
        EXPECT_FALSE(fs::exists("/etc/x"));
    }
}

}  // namespace
