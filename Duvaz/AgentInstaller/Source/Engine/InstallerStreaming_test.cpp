// The engine's streaming set-up: a manifest beside the tome whose content Debian's lighttpd serves on
// a free loopback port, the storage folder it picks, the working folder left alone, storage that ran
// before the engine left running, and the start from the agent's manifest argument.
#include "Duvaz/AgentInstaller/Source/Engine/InstallerStreaming.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Script/InstallerArgs.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerDataArchives.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerEngine.h"
#include "Duvaz/AgentInstaller/Source/Engine/InstallerLanguageTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerProduct.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/Operations/StreamingManifestOperation.h"
#include "Duvaz/AgentInstaller/Source/Script/SymbolTable.h"
#include "Shared/Shared/BitTorrent/PeerProcesses.h"
#include "System/File/File.h"
#include "System/Streaming/Startup.h"
#include "System/Streaming/StreamingTestSupport.h"

namespace {

namespace fs = std::filesystem;
namespace Testing = Zentrova::Streaming::Testing;
using Shared::BitTorrent::Testing::Lighttpd;

// 70000 bytes that repeat the letters a to w. The period of 23 does not divide a power of two, so
// data from a wrong block offset shows: byte 0 is 'a', while byte 65536 is 'j' (65536 % 23 = 9).
const std::string kContent = [] {
    std::string text;
    for (int i = 0; i < 70000; ++i) {
        text += static_cast<char>('a' + i % 23);
    }
    return text;
}();

// A product whose data streams; its installed copy is found only through installer argument 30.
class StreamingProduct : public BaseProductSpecific {
public:
    // Sends the start from the manifest argument on to the search for an update archive when the
    // tome path is not a file.
    bool UsesStreaming() override { return true; }
};

// Gives the engine a real web server for the streamed content and fresh folders for source,
// install and cache. The engine's settings are process-wide, so they are reset both before and
// after a test.
class InstallerStreamingTest : public Testing::ScratchTest {
protected:
    void SetUp() override {
        Testing::ScratchTest::SetUp();
        if (Lighttpd::Program().empty()) {
            // Leaves SetUp before cache_ is made. TearDown still runs after a skip and uses the
            // empty cache_ to tell that there is nothing to undo.
            GTEST_SKIP() << "lighttpd is not installed";
        }
        // Points the user's cache folder into the scratch folder, so that the test does not write
        // into the real one.
        cache_ = std::make_unique<InstallerTesting::ScopedVariable>("XDG_CACHE_HOME", Path("cache").c_str());
        for (const char* folder : {"src", "served/files", "server", "install", "cache"}) {
            fs::create_directories(Path(folder));
        }
        Testing::WriteWhole(Path("served/files/data.bin"), kContent);
        server_ = std::make_unique<Lighttpd>();
        ASSERT_TRUE(server_->Start(Path("server"), Path("served")));
        SetInstallerSourceFolder(Path("src") + "/");
        Reset();
    }
    void TearDown() override {
        if (cache_ != nullptr) {
            ShutdownInstallerStreaming();
            // The engine's shutdown leaves storage that it did not start, so storage a test
            // started by itself is stopped here. Both come before the server goes away.
            Zentrova::Streaming::ShutdownStreaming();
            Reset();
            SetInstallerSourceFolder("");
            server_.reset();  // stopped by its pid
            cache_.reset();
        }
        Testing::ScratchTest::TearDown();
    }
    static void Reset() {
        Symbols::Instance().Clear();
        InstallerProductData::Instance().Clear();
        InstallerArgs::Clear();
        SetInstallerFindInstallPath("");
        // A test may have set a product that is a local variable of its body. It is gone by the
        // time TearDown runs, so the pointer must not stay behind.
        SetProductSpecific(nullptr);
        ResetInstallerTempDataFolder();
    }
    std::string Manifest() const {
        // The parts add up to the address of the content: the server's location, then "files/",
        // then "data.bin", which is served/files/data.bin on disk. The size has to match kContent,
        // here 70000.
        return "version=2\nserver=s\n\tlocation=" + server_->Url() + "\nserverpath=p\n\tpath=files/\n" +
               "file=data.bin\n\tname=data.bin\n\tpath=p\n\tsize=" + std::to_string(kContent.size()) + "\n";
    }
    // The file read whole through the file stack, "" when it cannot be.
    static std::string ReadStreamed(const std::string& path) {
        Zentrova::File::FileHandle* handle = nullptr;
        // Goes through the file layer and not through the standard library, because a read there
        // is what brings the content in from the server.
        if (!Zentrova::File::Open(path.c_str(), Zentrova::File::kModeRead | Zentrova::File::kModeShareRead, &handle)) {
            return "";
        }
        std::string bytes(kContent.size(), '\0');
        // An exact read fails when fewer than the 70000 bytes can be had, so a partly streamed
        // file gives "" and not a shorter text.
        const bool read = Zentrova::File::ReadAtExact(handle, bytes.data(), 0, static_cast<uint32_t>(bytes.size()), 0);
        Zentrova::File::Close(handle);
        return read ? bytes : "";
    }
    static std::string WorkingFolder() {
        char folder[1024] = {};
        Zentrova::File::GetCurrentDirectory(folder, sizeof folder);
        return folder;
    }
    static std::string TempFolder() { return ConvertToNativePath(GetInstallerTempDataFolder()); }

    std::unique_ptr<Lighttpd> server_;
    std::unique_ptr<InstallerTesting::ScopedVariable> cache_;
};

TEST_F(InstallerStreamingTest, WithoutAManifestNothingStarts) {
    const InstallerStatus status = InitializeStreaming();
    // Having no manifest is a success, so the code alone does not tell whether streaming runs;
    // IsInstallerStreamingStarted does.
    EXPECT_EQ(status.code, kInstallerSuccess);
    EXPECT_FALSE(IsInstallerStreamingStarted());
    EXPECT_FALSE(Zentrova::Streaming::IsStreamingEnabled());
}

TEST_F(InstallerStreamingTest, TheManifestBesideTheTomeStreamsIntoTheTemporaryFolder) {
    Testing::WriteWhole(Path("src/Installer.mfil"), Manifest());
    // Not used while the source folder holds a manifest.
    Symbols::Instance().SetBaseValue("LdapPatchUrl", "http://127.0.0.1:1/patch");
    const std::string before = WorkingFolder();
    const InstallerStatus status = InitializeStreaming();
    ASSERT_EQ(status.code, kInstallerSuccess) << status.message;
    EXPECT_TRUE(IsInstallerStreamingStarted());
    EXPECT_TRUE(Zentrova::Streaming::IsStreamingEnabled());
    EXPECT_EQ(WorkingFolder(), before);
    // The manifest is written into the temporary folder only on the way through the patch address,
    // so its absence shows that this way was not taken.
    EXPECT_FALSE(fs::exists(TempFolder() + "Installer.mfil"));
    // No find-install path is set, so the storage falls back to the temporary data folder.
    EXPECT_EQ(ReadStreamed(TempFolder() + "data.bin"), kContent);
    ShutdownInstallerStreaming();
    EXPECT_FALSE(IsInstallerStreamingStarted());
    EXPECT_FALSE(Zentrova::Streaming::IsStreamingEnabled());
}

TEST_F(InstallerStreamingTest, AManifestThatCannotBeBuiltFromThePatchServiceIsItsError) {
    // A patch address that is not the patch service's: the manifest text is refused, nothing is
    // written and nothing starts.
    Symbols::Instance().SetBaseValue("LdapPatchUrl", "file:///etc/passwd");
    // Called here and again at the end, so that no manifest kept by the operation passes between
    // this test and others.
    ForgetStreamingManifest();
    const InstallerStatus status = InitializeStreaming();
    EXPECT_EQ(status.code, kInstallerError);
    EXPECT_NE(status.message.find("<UnableToInitializeStreaming>"), std::string::npos) << status.message;
    // Runs the set-up a second time, which has to fail again and still start nothing.
    EXPECT_FALSE(IsStreamingSetUp());
    EXPECT_FALSE(IsInstallerStreamingStarted());
    EXPECT_FALSE(fs::exists(TempFolder() + "Installer.mfil"));
    ForgetStreamingManifest();
}

TEST_F(InstallerStreamingTest, AnEarlierInstallHoldsTheStorage) {
    Testing::WriteWhole(Path("src/Installer.mfil"), Manifest());
    // Given in installer form with a trailing backslash; the engine has to turn it into the native
    // folder without the separator.
    SetInstallerFindInstallPath(ConvertToInstallerPath(Path("install")) + "\\");
    ASSERT_EQ(InitializeStreaming().code, kInstallerSuccess);
    EXPECT_EQ(ReadStreamed(Path("install/data.bin")), kContent);
    // Seen by the standard library as well, so the streamed file really lies in the install
    // folder.
    EXPECT_TRUE(fs::exists(Path("install/data.bin")));
}

TEST_F(InstallerStreamingTest, StorageThatRanBeforeTheEngineKeepsRunning) {
    Testing::WriteWhole(Path("install/game.mfil"), Manifest());
    // Started past the engine, so the engine's own start finds storage running and does not take
    // ownership of it.
    ASSERT_TRUE(Zentrova::Streaming::InitializeStreaming(Path("install/game.mfil").c_str(), Path("install").c_str(),
                                                         nullptr, nullptr));
    Testing::WriteWhole(Path("src/Installer.mfil"), Manifest());
    ASSERT_EQ(InitializeStreaming().code, kInstallerSuccess);
    EXPECT_TRUE(IsInstallerStreamingStarted());
    ShutdownInstallerStreaming();
    // The engine's flag is cleared even though the storage goes on, so a later run begins from a
    // clean state.
    EXPECT_FALSE(IsInstallerStreamingStarted());
    EXPECT_TRUE(Zentrova::Streaming::IsStreamingEnabled());
}

TEST_F(InstallerStreamingTest, AManifestThatDoesNotLoadIsAnError) {
    fs::create_directories(Path("src/Installer.mfil"));  // a folder is no manifest: nothing starts
    // With the folder passed over and no "LdapPatchUrl" set, no manifest is left to use, which
    // counts as success.
    EXPECT_EQ(InitializeStreaming().code, kInstallerSuccess);
    EXPECT_FALSE(IsInstallerStreamingStarted());
    // A manifest whose partial manifest is missing does not load.
    fs::remove(Path("src/Installer.mfil"));
    Testing::WriteWhole(Path("src/Installer.mfil"), "version=2\nmanifest=nowhere.mfil\n");
    const InstallerStatus status = InitializeStreaming();
    EXPECT_EQ(status.code, kInstallerError);
    // This is the engine's own message for a failed start, with the text keys in angle brackets in
    // place of translations.
    EXPECT_EQ(status.message, "<UnableToInitializeStreaming> <ContactTechSupport> (InitializeStreaming)");
    EXPECT_FALSE(IsInstallerStreamingStarted());
}

TEST_F(InstallerStreamingTest, TheManifestArgumentStreamsIntoTheInstalledCopy) {
    Testing::WriteWhole(Path("served/game.mfil"), Manifest());
    std::string archive;
    InstallerStatus running;
    // Not given: nothing to do.
    EXPECT_TRUE(StartStreamingFromManifestArgument(Path("src/Tome.kvr"), &running, &archive));
    EXPECT_FALSE(IsInstallerStreamingStarted());

    InstallerArgs::Set(Path("served/game.mfil").c_str(), 21);
    // Argument 30 leads to the installed copy, which becomes the storage folder, as the read from
    // install below confirms.
    InstallerArgs::Set(ConvertToInstallerPath(Path("install")).c_str(), 30);
    Testing::WriteWhole(Path("src/Tome.kvr"), "tome");
    const std::string before = WorkingFolder();
    EXPECT_TRUE(StartStreamingFromManifestArgument(Path("src/Tome.kvr"), &running, &archive));
    EXPECT_TRUE(IsInstallerStreamingStarted());
    // Tome.kvr exists as a file, so the folder search is not entered and no archive is chosen.
    EXPECT_EQ(archive, "");
    EXPECT_EQ(WorkingFolder(), before);
    EXPECT_EQ(ReadStreamed(Path("install/data.bin")), kContent);
}

TEST_F(InstallerStreamingTest, AStreamingProductTakesTheBestUpdateArchiveOfTheFolder) {
    StreamingProduct product;
    SetProductSpecific(&product);
    Testing::WriteWhole(Path("served/game.mfil"), Manifest());
    InstallerArgs::Set(Path("served/game.mfil").c_str(), 21);
    std::string archive;
    InstallerStatus running;
    // Its installed copy is not found: reported, start-up ends.
    EXPECT_FALSE(StartStreamingFromManifestArgument(Path("updates"), &running, &archive));
    EXPECT_EQ(running.code, kInstallerError);
    EXPECT_FALSE(IsInstallerStreamingStarted());

    InstallerArgs::Set(ConvertToInstallerPath(Path("install")).c_str(), 30);
    fs::create_directories(Path("updates"));
    // A new status, so that the next call does not begin with the error of the first.
    running = InstallerStatus();
    // False for another reason than before: the copy is found and streaming starts, but the folder
    // holds no archive.
    EXPECT_FALSE(StartStreamingFromManifestArgument(Path("updates"), &running, &archive));
    EXPECT_EQ(archive, "");
    // Stops the storage that the failed call had already started, so the last call starts from
    // nothing.
    ShutdownInstallerStreaming();

    Testing::WriteWhole(Path("updates/m3-0-5-OSX-final.KVR"), "archive");
    EXPECT_TRUE(StartStreamingFromManifestArgument(Path("updates"), &running, &archive));
    // Compares the file name alone, as the search returns the archive with its folder.
    EXPECT_EQ(fs::path(archive).filename(), "m3-0-5-OSX-final.KVR");
}

}  // namespace
