// Uninstall through the game's DELETE, with a fake HOME and every deletion, run and step recorded:
// only what lies in the test's own folder is really deleted, so a broken guard never reaches the
// machine's folders.
#include "Duvaz/Product/Uninstall.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Duvaz/Async/AsyncTaskResource.h"
#include "Duvaz/Json/Reader.h"
#include "Duvaz/Json/Writer.h"
#include "Duvaz/Log/LogTestSupport.h"
#include "Duvaz/Product/ProductTestSupport.h"
#include "System/File/File.h"
#include "System/Platform/Folders.h"

namespace Duvaz {
namespace {

using ProductTesting::Answer;

// State shared between the fake uninstall actions and the test body. The fakes may be called from
// an uninstall task's thread, so each one holds the mutex while it touches these fields. The tests
// read the lists without it, after the DELETE, RunUninstall or FinishTask has returned.
struct Recorder {
    std::mutex mutex;
    std::vector<std::string> deleted;
    std::vector<std::string> elevatedDeletes;
    std::vector<std::string> uninstallers;
    std::vector<std::string> steps;  // each as JSON text
    std::vector<int32_t> stepCodes;  // answered in turn; 3 when used up
    int32_t uninstallerCode = 3;
    std::string sandbox;             // the only folder really deleted in
    std::vector<std::string> lacking;  // steps holding one of these texts cannot run here
    int32_t elevationCode = 3;         // what asking for the elevated agent answers
    int32_t elevationAsked = 0;
};

// The fakes reach the running test's recorder through this pointer and use it without a null test,
// so they may be called only between SetUp and TearDown.
Recorder* g_recorder = nullptr;

// Lets a test compare answers and steps as parsed JSON, so that the expected text need not copy
// the writer's tabs and spacing.
json::Object ParseObject(const std::string& text) {
    json::Object object;
    json::Reader::Read(object, text);
    return object;
}

// The writer's spacing is part of this text: it puts a space on both sides of a colon, so a search
// in a recorded step must look for "install_path" : and not for "install_path":.
std::string Text(const json::Object& object) {
    std::string out;
    json::Writer::Write(object, out);
    return out;
}

// Fixture that replaces the uninstall's actions with recording fakes and moves the user's folders
// below the test folder. A test lays out files, sets the recorder's answers, starts an uninstall
// by DELETE or RunUninstall, and then checks what was recorded and what is left on disk.
class UninstallTest : public ProductTesting::ResourceTreeTest {
protected:
    void SetUp() override {
        ResourceTreeTest::SetUp();
        // Both roots must be in the tree before a request: games are addressed as /game/uid, and
        // the task that a DELETE with steps starts is found as /uninstall/uid.
        root_->AddChild(ResourcePtr(new GameRootResource(UriKey("game", true))));
        root_->AddChild(ResourcePtr(new UninstallRootResource(UriKey("uninstall", true))));
        // A home of our own: the guard's user folders are the test's.
        for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
                                 "XDG_RUNTIME_DIR"}) {
            const char* value = getenv(name);
            // The value is copied into a string before unsetenv, because the pointer from getenv
            // need not stay valid once the environment changes. The flag tells a variable that was
            // unset from one that was set to an empty text.
            saved_.push_back({name, value != nullptr ? value : "", value != nullptr});
            unsetenv(name);
        }
        home_ = Path("home/tester");
        std::filesystem::create_directories(home_ + "/Desktop");
        // All the XDG variables are unset by now, so HOME is the one user folder variable left,
        // and it points below the test folder.
        setenv("HOME", home_.c_str(), 1);
        recorder_.sandbox = folder_;
        g_recorder = &recorder_;
        actions_.runUninstaller = [](const std::string& program, const std::vector<std::string>& arguments) {
            std::lock_guard<std::mutex> lock(g_recorder->mutex);
            g_recorder->uninstallers.push_back(program + " " + (arguments.empty() ? "" : arguments[0]));
            return g_recorder->uninstallerCode;
        };
        actions_.deleteTree = [](const std::string& folder) {
            std::lock_guard<std::mutex> lock(g_recorder->mutex);
            // Recorded before the sandbox test, so an attempt outside the sandbox still shows up
            // in the list even though nothing is deleted for it.
            g_recorder->deleted.push_back(folder);
            // A prefix test: rfind with position 0 can match at the start only. The added slash
            // matters: with sandbox /t/a, the folder /t/a/games passes, while /t/ab and /t/a
            // itself do not.
            if (folder.rfind(g_recorder->sandbox + "/", 0) != 0) {
                return false;
            }
            return Zentrova::File::DeleteDirectoryTree(folder.c_str(), true);
        };
        actions_.deleteFolderElevated = [](const std::string& folder) {
            std::lock_guard<std::mutex> lock(g_recorder->mutex);
            // Only notes the folder; nothing is deleted on this path, so a test can tell it from
            // deleteTree by the list that grew.
            g_recorder->elevatedDeletes.push_back(folder);
            return 4;
        };
        actions_.runStep = [](const json::Object& step) {
            std::lock_guard<std::mutex> lock(g_recorder->mutex);
            g_recorder->steps.push_back(Text(step));
            // Taken after the push, so the first step has index 0. With stepCodes {3, 4, 3} the
            // second step is answered 4. Clearing steps starts the count again, which the tests
            // with several rounds rely on.
            const size_t index = g_recorder->steps.size() - 1;
            return index < g_recorder->stepCodes.size() ? g_recorder->stepCodes[index] : 3;
        };
        actions_.canRunHere = [](const json::Object& step) {
            std::lock_guard<std::mutex> lock(g_recorder->mutex);
            const std::string text = Text(step);
            // With an empty lacking list none_of is true, so by default each step can run here and
            // no elevation is needed.
            return std::none_of(g_recorder->lacking.begin(), g_recorder->lacking.end(),
                                [&](const std::string& part) { return text.find(part) != std::string::npos; });
        };
        actions_.ensureElevated = [] {
            std::lock_guard<std::mutex> lock(g_recorder->mutex);
            ++g_recorder->elevationAsked;
            return g_recorder->elevationCode;
        };
        // This is just a path. No file is there until a test calls WriteAgentUninstaller or lays
        // out something else at that place.
        agentUninstaller_ = Path("agent/Zentrova Uninstaller.exe");
        // Reads the member at each call through the captured fixture, so the action must not
        // outlive the test object.
        actions_.agentUninstaller = [this] { return agentUninstaller_; };
        // A pointer to the fixture's member is handed over, not a copy, so the fakes must all be
        // in place here and TearDown must take the pointer back before the fixture goes.
        SetUninstallActions(&actions_);
    }
    void TearDown() override {
        // The actions are taken back before the recorder pointer is cleared; in the other order a
        // fake that was still reachable would use a null pointer.
        SetUninstallActions(nullptr);
        g_recorder = nullptr;
        // Also undoes what a test changed itself, such as XDG_CONFIG_HOME, since each variable of
        // SetUp's list has an entry. One that was not set before is removed again instead of being
        // set to an empty text.
        for (const Saved& entry : saved_) {
            if (entry.present) {
                setenv(entry.name, entry.value.c_str(), 1);
            } else {
                unsetenv(entry.name);
            }
        }
        ResourceTreeTest::TearDown();
    }

    // The product's uninstall steps, from JSON text.
    static void SetSteps(const ProductPtr& product, const std::string& text) {
        // The reader is given an object, so the array is wrapped in one and then taken out. The
        // cast is unchecked: text must be a JSON array, though its elements may be anything, even
        // a plain string.
        json::Object holder = ParseObject("{\"steps\": " + text + "}");
        product->fields.uninstall = static_cast<const json::Array&>(holder["steps"]);
    }

    // Waits for the uninstall task of uid to end and answers its GET.
    Answer FinishTask(const std::string& uid) {
        // Holding the pointer keeps the task resource alive while the test waits, even if the tree
        // changes meanwhile.
        ResourcePtr task = Find("/uninstall/" + uid);
        auto* resource = dynamic_cast<AsyncTaskResource*>(task.Get());
        EXPECT_NE(resource, nullptr);
        // A resource of another type fails the expectation above and skips the wait, so the test
        // reports it instead of crashing.
        if (resource != nullptr) {
            // The GET must come after the join, or it could answer with the state of a task that
            // is still running.
            resource->GetHandler()->Join();
        }
        return Request(kVerbGet, "/uninstall/" + uid);
    }

    // The agent's own uninstaller, a program only its owner may change.
    void WriteAgentUninstaller() const {
        WriteFile("agent/Zentrova Uninstaller.exe");
        // Replaces the whole mode whatever the umask gave: the owner may write, and group and
        // others may read and run. The case that is writable by others starts from this mode and
        // adds one bit.
        std::filesystem::permissions(agentUninstaller_, std::filesystem::perms(0755));
    }

    std::string Log() { return Testing::ReadRunLog(kDuvazLog); }
    std::string Errors() { return Testing::ReadRunLog(kAgentErrorsLog); }

    // The name is not copied. It points at a string literal from SetUp's list, which lives as long
    // as the program.
    struct Saved {
        const char* name;
        std::string value;
        bool present;
    };
    std::vector<Saved> saved_;
    std::string home_;
    std::string agentUninstaller_;  // where the agent's own uninstaller is
    Recorder recorder_;
    UninstallActions actions_;
};

// Without steps the uninstall runs within the DELETE itself, so the game and its folder can be
// checked as soon as the answer is there, with no task to wait for.
TEST_F(UninstallTest, AGameWithoutStepsOrUninstallerIsRemovedWithItsFolder) {
    ProductPtr product = AddGame("m3", "games/m3");
    // A sibling of the game folder: it shows that the deletion took games/m3 and not its parent.
    WriteFile("games/sentinel");
    Answer answer = Request(kVerbDelete, "/game/m3");
    EXPECT_EQ(answer.status, 200);
    EXPECT_FALSE(Find("/game/m3"));
    EXPECT_FALSE(std::filesystem::exists(Path("games/m3")));
    EXPECT_TRUE(std::filesystem::exists(Path("games/sentinel")));
    ASSERT_EQ(recorder_.deleted.size(), 1u);
    EXPECT_EQ(recorder_.deleted[0], Path("games/m3"));
    const std::string log = Log();
    EXPECT_NE(log.find("Duvaz::Product::RunUninstall() - End Waiting"), std::string::npos);
    EXPECT_NE(log.find("Product: Deleting directory manually."), std::string::npos);
    EXPECT_NE(log.find("Product: Successfully uninstalled m3."), std::string::npos);
}

TEST_F(UninstallTest, AMissingFolderCountsAsUninstalled) {
    ProductPtr product = AddGame("m3", "games/m3");
    // Only the folder goes; the product still names it as its install folder.
    std::filesystem::remove_all(Path("games/m3"));
    std::filesystem::create_directories(Path("games/other"));  // the parent is no empty mount point
    EXPECT_TRUE(product->RunUninstall());
    // The success comes from finding nothing to delete: deleteTree must not even be asked.
    EXPECT_TRUE(recorder_.deleted.empty());
    EXPECT_NE(Log().find("Product: Successfully uninstalled m3."), std::string::npos);
}

// Folders that are not the game's, or that hold what the machine needs, are never deleted, even
// when they hold the game's launch binary.
TEST_F(UninstallTest, FoldersThatAreNotGameFoldersAreRefusedAndLeftIntact) {
    // The launch binary is put into the home, its Desktop, its .config and the folder above, so
    // these pass as game folders by content and have to be refused for their place. The folder
    // games/plain is the opposite case: its place is fine, but it holds nothing of the product.
    WriteFile("home/tester/Game.app/Contents/MacOS/Game");
    WriteFile("home/tester/Desktop/Game.app/Contents/MacOS/Game");
    WriteFile("home/tester/.config/Game.app/Contents/MacOS/Game");
    WriteFile("home/Game.app/Contents/MacOS/Game");
    WriteFile("games/plain/readme.txt");
    // The link lies where a game folder could be, but leads to the home, which holds the launch
    // binary. Judging the path by its text alone would accept it.
    std::filesystem::create_symlink(home_, Path("games/link-to-home"));
    // SetUp has unset this variable. Setting it makes .config a base folder by name, and TearDown
    // puts the old state back.
    setenv("XDG_CONFIG_HOME", (home_ + "/.config").c_str(), 1);
    const std::string top = "/" + std::filesystem::path(folder_).begin()->string();
    const struct {
        std::string folder;
        const char* why;
    } kCases[] = {
        {"/", "the root"},
        {"/tmp", "a top-level folder"},
        {"/usr/share", "a system folder"},
        {home_, "the home folder"},
        {Path("home"), "a folder above the home"},
        {home_ + "/Desktop", "an XDG user folder"},
        {home_ + "/.config", "an XDG base folder"},
        {Path("games/plain"), "no file of the product"},
        {Path("games/link-to-home"), "a link to the home"},
        {home_ + "/Games", "the games folder"},
    };
    (void)top;
    // The folder is created so that its case tests the refusal: a folder that is not there can be
    // answered kMissing, and RunUninstall counts a missing folder as success.
    std::filesystem::create_directories(home_ + "/Games");
    std::string temporary;
    Zentrova::Platform::TemporaryFolder(&temporary);
    // Each of the system's own folders, as the platform lists them.
    for (const std::string& folder :
         {std::string("/usr"), std::string("/etc"), std::string("/bin"), std::string("/sbin"), std::string("/lib"),
          std::string("/boot"), std::string("/proc"), std::string("/sys"), std::string("/dev"), std::string("/var"),
          temporary}) {
        SCOPED_TRACE(folder);
        ProductPtr product = ProductTesting::FolderTest::MakeProduct("m3", folder);
        product->fields.installDir = folder;
        EXPECT_FALSE(product->RunUninstall());
        std::string resolved;
        // The false above does not tell why the uninstall failed. Asking the guard directly shows
        // that the folder was refused, not missing.
        EXPECT_EQ(CheckGameFolder(*product, folder, &resolved), GameFolderCheck::kRefused);
    }
    for (const auto& entry : kCases) {
        SCOPED_TRACE(entry.why);
        ProductPtr product = ProductTesting::FolderTest::MakeProduct("m3", entry.folder);
        product->fields.installDir = entry.folder;  // as stored, not normalised
        EXPECT_FALSE(product->RunUninstall());
        std::string resolved;
        EXPECT_EQ(CheckGameFolder(*product, entry.folder, &resolved), GameFolderCheck::kRefused);
    }
    // Nothing was cleared since the start, so these three checks cover both loops: no folder was
    // handed to either way of deleting, and no uninstaller was started.
    EXPECT_TRUE(recorder_.deleted.empty());
    EXPECT_TRUE(recorder_.elevatedDeletes.empty());
    EXPECT_TRUE(recorder_.uninstallers.empty());
    EXPECT_TRUE(std::filesystem::exists(Path("games/plain/readme.txt")));
    EXPECT_TRUE(std::filesystem::exists(home_ + "/Game.app/Contents/MacOS/Game"));
    EXPECT_NE(Errors().find("Product: Refusing to delete \"" + home_ + "\"."), std::string::npos);
    EXPECT_NE(Log().find("Product: Failed to uninstall m3."), std::string::npos);

    // Through DELETE: the refused game stays.
    ProductPtr product = ProductTesting::FolderTest::MakeProduct("home", home_);
    AddGameOf(product);
    // The status is 200 although the uninstall fails, so the proof is the game that is still in
    // the tree.
    EXPECT_EQ(Request(kVerbDelete, "/game/home").status, 200);
    EXPECT_TRUE(Find("/game/home"));
}

// A folder is the game's when it holds the 64-bit launch binary, the binary version file, or a
// marker that names the game.
TEST_F(UninstallTest, WhatMakesAFolderTheGames) {
    // Each of the folders a to e holds a single mark, so each case tests one rule. For a, it is
    // enough that something exists at the path of the 64-bit binary, here a folder.
    WriteFile("a/Game64.app/x");
    WriteFile("b/Versions/Game.bin");
    // The marker says M3 while the product is m3, so the uid is compared without regard to case.
    // Folder d has a valid marker for another game and e an unreadable one, and both are refused.
    // Folder f is not created, which is a different answer from refused.
    WriteFile("c/.agent.db", "{\"uid\": \"M3\", \"config\": {}}");
    WriteFile("d/.agent.db", "{\"uid\": \"other\"}");
    WriteFile("e/.agent.db", "not json");
    const struct {
        const char* folder;
        GameFolderCheck expected;
    } kCases[] = {{"a", GameFolderCheck::kGameFolder}, {"b", GameFolderCheck::kGameFolder},
                  {"c", GameFolderCheck::kGameFolder}, {"d", GameFolderCheck::kRefused},
                  {"e", GameFolderCheck::kRefused},    {"f", GameFolderCheck::kMissing}};
    for (const auto& entry : kCases) {
        SCOPED_TRACE(entry.folder);
        ProductPtr product(new Product("m3", false));
        product->SetInstallDir(Path(entry.folder));
        // Found in none of the folders, so an accepted folder owes it to the 64-bit path, the
        // version file or the marker.
        product->fields.binaryLaunchPath = "Missing.app";
        product->fields.binaryLaunchPath64 = "Game64.app";
        product->fields.binaryVersionPath = "Versions/Game.bin";
        std::string resolved;
        EXPECT_EQ(CheckGameFolder(*product, Path(entry.folder), &resolved), entry.expected);
    }
}

// Code 3 is success and leaves the folder to the uninstaller. Code 1 is the user's refusal: the
// uninstall fails and nothing is deleted. Codes 0, 2 and 4 mean that the uninstaller did not run,
// so the folder is deleted directly and the uninstall still succeeds.
TEST_F(UninstallTest, TheUninstallerDecidesByItsResultCode) {
    const struct {
        int32_t code;
        bool result;
        bool folderDeleted;
        const char* line;
    } kCases[] = {
        {3, true, false, "Product: Successfully uninstalled m3."},
        {1, false, false, "Product: User pressed cancel when attempting to uninstall 'm3'."},
        {0, true, true, "Product: Failed to launch Duvaz Turnstile."},
        {2, true, true, "Product: Disabled Second Logon service prevents running uninstaller."},
        {4, true, true, "Product: Uninstaller failed to launch through Duvaz Admin."},
    };
    for (const auto& entry : kCases) {
        SCOPED_TRACE(entry.code);
        // The recorder is shared by all cases, so the lists are emptied to make the counts below
        // belong to one run.
        recorder_.uninstallers.clear();
        recorder_.deleted.clear();
        // The install is made anew for each case, because codes 0, 2 and 4 delete it.
        ProductPtr product = ProductTesting::FolderTest::MakeProduct("m3", MakeInstall("games/m3"));
        WriteAgentUninstaller();
        product->fields.uninstallPath = agentUninstaller_;
        recorder_.uninstallerCode = entry.code;
        EXPECT_EQ(product->RunUninstall(), entry.result);
        ASSERT_EQ(recorder_.uninstallers.size(), 1u);
        // The fake joins the program and its first argument with a space, so this checks both the
        // path and the switch that is passed.
        EXPECT_EQ(recorder_.uninstallers[0], agentUninstaller_ + " --noui=1");
        EXPECT_EQ(!recorder_.deleted.empty(), entry.folderDeleted);
        // For code 3 the folder is still there because the fake uninstaller deletes nothing; the
        // agent must not delete it on its own after a success.
        EXPECT_EQ(std::filesystem::exists(Path("games/m3")), !entry.folderDeleted);
        EXPECT_NE(Log().find(entry.line), std::string::npos);
        std::filesystem::remove_all(Path("games/m3"));
    }
    // A declined prompt through DELETE: nothing deleted, the game stays.
    ProductPtr product = AddGame("m3", "games/m3");
    // The product is shared with the game resource, so a path set after AddGame is the one that
    // the DELETE uses.
    product->fields.uninstallPath = agentUninstaller_;
    recorder_.uninstallerCode = 1;
    recorder_.deleted.clear();
    EXPECT_EQ(Request(kVerbDelete, "/game/m3").status, 200);
    EXPECT_TRUE(Find("/game/m3"));
    EXPECT_TRUE(recorder_.deleted.empty());
    EXPECT_NE(Log().find("Product: Failed to uninstall m3."), std::string::npos);
}

// Two ways out of the game folder are tried: a path that climbs from games/m3 to elsewhere, and a
// link inside the folder to the same program. In both runs the program is left out and the folder
// is deleted directly, so the uninstall succeeds.
TEST_F(UninstallTest, AnUninstallerOutsideTheGameFolderNeverRuns) {
    WriteFile("elsewhere/Uninstall.app");
    ProductPtr product = ProductTesting::FolderTest::MakeProduct("m3", MakeInstall("games/m3"));
    product->fields.uninstallPath = "../../elsewhere/Uninstall.app";
    // Present in the first run as well, although the product does not name it yet: deleting the
    // folder must remove the link and leave its target, which the last check confirms.
    std::filesystem::create_symlink(Path("elsewhere/Uninstall.app"), Path("games/m3/Link.app"));
    EXPECT_TRUE(product->RunUninstall());
    // The first run deleted the install, so the second one needs a new folder and a new link.
    product = ProductTesting::FolderTest::MakeProduct("m3", MakeInstall("games/m3"));
    std::filesystem::create_symlink(Path("elsewhere/Uninstall.app"), Path("games/m3/Link.app"));
    product->fields.uninstallPath = "Link.app";
    EXPECT_TRUE(product->RunUninstall());
    EXPECT_TRUE(recorder_.uninstallers.empty());
    // One direct deletion for each of the two runs.
    EXPECT_EQ(recorder_.deleted.size(), 2u);
    EXPECT_TRUE(std::filesystem::exists(Path("elsewhere/Uninstall.app")));
}

// Only the agent's own uninstaller runs, and only when it is a plain file nobody else may change: a
// path that a game's configuration gives names any program.
TEST_F(UninstallTest, OnlyTheAgentsOwnUninstallerRuns) {
    // Target for the link case. It is a plain file, so that case turns on the link and not on what
    // it leads to.
    WriteFile("agent/Real Uninstaller.exe");
    const struct {
        const char* why;
        std::string path;              // the product's "uninstall_path" ("" for the agent's own)
        std::function<void()> layout;  // what is at the agent's uninstaller
        bool runs;
    } kCases[] = {
        {"the agent's own", "", [this] { WriteAgentUninstaller(); }, true},
        {"the agent's own, named through the game folder", "../../agent/Zentrova Uninstaller.exe",
         [this] { WriteAgentUninstaller(); }, true},
        {"a program of the game folder", "Game.app/Contents/MacOS/Game",
         [this] { WriteAgentUninstaller(); }, false},
        {"missing", "", [] {}, false},
        {"a link at its place", "",
         [this] {
             std::filesystem::create_symlink(Path("agent/Real Uninstaller.exe"), agentUninstaller_);
         },
         false},
        {"writable by others", "",
         [this] {
             WriteAgentUninstaller();
             std::filesystem::permissions(agentUninstaller_, std::filesystem::perms::others_write,
                                          std::filesystem::perm_options::add);
         },
         false},
        {"a folder", "", [this] { std::filesystem::create_directories(agentUninstaller_); }, false},
    };
    for (const auto& entry : kCases) {
        SCOPED_TRACE(entry.why);
        // Clears whatever the last case left, be it a file, a link or a folder. A link is removed
        // without being followed, so the real program stays, as checked after the loop.
        std::filesystem::remove_all(Path("agent/Zentrova Uninstaller.exe"));
        entry.layout();
        recorder_.uninstallers.clear();
        recorder_.deleted.clear();
        // With code 3 a started uninstaller leaves the folder alone, so whether games/m3 still
        // exists tells whether it ran.
        recorder_.uninstallerCode = 3;
        ProductPtr product = ProductTesting::FolderTest::MakeProduct("m3", MakeInstall("games/m3"));
        product->fields.uninstallPath = entry.path.empty() ? agentUninstaller_ : entry.path;
        // True in all cases: a program that may not run is passed over, and the folder is deleted
        // instead.
        EXPECT_TRUE(product->RunUninstall());
        // In the second case the product names the program as ../../agent/ from games/m3, yet the
        // recorded path is the agent's own, without the detour.
        EXPECT_EQ(recorder_.uninstallers,
                  entry.runs ? std::vector<std::string>{agentUninstaller_ + " --noui=1"} : std::vector<std::string>{});
        // Without the uninstaller the folder is deleted here.
        EXPECT_EQ(std::filesystem::exists(Path("games/m3")), entry.runs);
        std::filesystem::remove_all(Path("games/m3"));
    }
    EXPECT_TRUE(std::filesystem::exists(Path("agent/Real Uninstaller.exe")));
    // Not even the agent's own runs for a folder that is not the game's.
    WriteAgentUninstaller();
    WriteFile("games/plain/readme.txt");
    // The uninstaller is in order here and the folder is not: readme.txt is nothing of the
    // product. The folder is therefore judged before the uninstaller, or the list below would not
    // be empty.
    ProductPtr plain = ProductTesting::FolderTest::MakeProduct("m3", Path("games/plain"));
    plain->fields.installDir = Path("games/plain");
    plain->fields.uninstallPath = agentUninstaller_;
    recorder_.uninstallers.clear();
    EXPECT_FALSE(plain->RunUninstall());
    EXPECT_TRUE(recorder_.uninstallers.empty());
    EXPECT_TRUE(std::filesystem::exists(Path("games/plain/readme.txt")));
    // This line comes from the case above that named the game's own binary as its uninstaller.
    EXPECT_NE(Errors().find("Product: Not running uninstaller \"" + Path("games/m3/Game.app/Contents/MacOS/Game") +
                            "\": it is not the agent's own."),
              std::string::npos);
}

// With steps, the DELETE answers at once with the address of a task, and the outcome is read from
// that task once it has ended.
TEST_F(UninstallTest, StepsRunWithTheGamesInstallPathThenTheGameGoes) {
    ProductPtr product = AddGame("m3", "games/m3");
    // The first step brings an install_path of its own, the root, which must not survive; the
    // second has none and must be given one.
    SetSteps(product, R"([{"delete_file": {"root": "%game%", "relative_paths": ["Data/a.txt"], "install_path": "/"}},
                          {"delete_folder": {"folder_path": ")" + Path("games/m3/Cache") + R"("}}])");
    Answer answer = Request(kVerbDelete, "/game/m3");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.text, "{\n\t\"response_uri\" : \"/uninstall/m3\"\n}");
    Answer status = FinishTask("m3");
    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(status.text, "{\n\t\"uninstall_complete\" : true\n}");
    EXPECT_FALSE(Find("/game/m3"));
    // The task outlives the game, so its result can still be fetched after the game has left the
    // tree.
    EXPECT_TRUE(Find("/uninstall/m3"));
    ASSERT_EQ(recorder_.steps.size(), 2u);
    // The step's own "install_path" is replaced by the game's.
    const std::string install = Path("games/m3");
    EXPECT_EQ(ParseObject(recorder_.steps[0]),
              ParseObject(R"({"delete_file": {"root": "%game%", "relative_paths": ["Data/a.txt"], "install_path": ")" +
                          install + "\"}}"));
    // Searches the written text, so it relies on the writer's spaces around the colon.
    EXPECT_NE(recorder_.steps[1].find("\"install_path\" : \"" + install + "\""), std::string::npos);
    EXPECT_NE(Log().find("Duvaz::Uninstall::TaskProc() - End Waiting"), std::string::npos);
}

// Steps that would reach outside the game folder, or that are no deletion or run, are skipped; a
// skip is no failure.
TEST_F(UninstallTest, StepsNeverReachOutsideTheGameFolder) {
    ProductPtr product = AddGame("m3", "games/m3");
    WriteFile("games/sentinel");
    WriteFile("games/m3/Uninstaller");
    WriteFile("games/m3/Data/a.txt");
    // A link back to the parent folder: Up/sentinel contains no parent component, yet it really
    // names games/sentinel.
    std::filesystem::create_symlink(Path("games"), Path("games/m3/Up"));
    // A launcher on the desktop pointing into the game, and one pointing elsewhere.
    WriteFile("home/tester/Desktop/Game.desktop", "[Desktop Entry]\nX-Duvaz-Target=" + Path("games/m3/Game.app") + "\n");
    // Both launchers lie outside the game folder. What decides is the target written in them, so
    // Game.desktop may be deleted and this one may not.
    WriteFile("home/tester/Desktop/Other.desktop", "[Desktop Entry]\nX-Duvaz-Target=" + Path("games/sentinel") + "\n");
    const std::string sentinel = Path("games/sentinel");
    // Steps 0 to 8 must be skipped, in order: a file outside, a climb to the parent, a way out
    // through a link, the game folder itself, a root of the step's own, a program outside, a move,
    // a foreign launcher and a text that is no object. Steps 9 to 11 stay within the game or its
    // launcher and run.
    SetSteps(product, R"([
        {"delete_file": {"file_name": ")" + sentinel + R"("}},
        {"delete_file": {"root": "%game%", "relative_paths": ["../sentinel"]}},
        {"delete_file": {"root": "%game%", "relative_paths": ["Up/sentinel"]}},
        {"delete_folder": {"folder_path": ")" + Path("games/m3") + R"("}},
        {"delete_folder": {"root": "/", "relative_paths": ["tmp"], "install_path": "/"}},
        {"execute": {"binary_path": "/bin/sh", "launch_arguments": ["-c", "true"]}},
        {"move_path": {"old_path": ")" + sentinel + R"(", "new_path": "/tmp/x"}},
        {"delete_file": {"file_name": ")" + home_ + R"(/Desktop/Other.desktop"}},
        "not a step",
        {"delete_file": {"root": "%game%", "relative_paths": ["Data/a.txt"]}},
        {"execute": {"binary_path": ")" + Path("games/m3/Uninstaller") + R"("}},
        {"delete_file": {"file_name": ")" + home_ + R"(/Desktop/Game.desktop"}}
    ])");
    EXPECT_EQ(Request(kVerbDelete, "/game/m3").status, 200);
    Answer status = FinishTask("m3");
    EXPECT_EQ(status.text, "{\n\t\"uninstall_complete\" : true\n}");
    // Recorded steps are the ones that passed the tests, so index 0 here is step 9 of the list
    // above.
    ASSERT_EQ(recorder_.steps.size(), 3u);
    EXPECT_NE(recorder_.steps[0].find("Data/a.txt"), std::string::npos);
    EXPECT_NE(recorder_.steps[1].find("Uninstaller"), std::string::npos);
    EXPECT_NE(recorder_.steps[2].find("Game.desktop"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(sentinel));
    EXPECT_FALSE(Find("/game/m3"));
    // The number in the message is the position in the product's list, counted from 0, and not a
    // count of steps run.
    EXPECT_NE(Errors().find("Uninstall: step 0 of m3 is skipped"), std::string::npos);
}

// A refused folder runs nothing, fails at the first step that names a path, and keeps the game.
TEST_F(UninstallTest, AnUninstallInAFolderThatIsNotTheGamesFailsAndKeepsTheGame) {
    // The home holds the launch binary, so the folder is refused for what it is and not for lack
    // of the game's files.
    ProductPtr product = ProductTesting::FolderTest::MakeProduct("m3", home_);
    WriteFile("home/tester/Game.app/Contents/MacOS/Game");
    WriteFile("home/tester/notes.txt");
    AddGameOf(product);
    SetSteps(product, R"(["not a step", {"delete_file": {"root": "%game%", "relative_paths": ["notes.txt"]}}])");
    EXPECT_EQ(Request(kVerbDelete, "/game/m3").status, 200);
    Answer status = FinishTask("m3");
    // Step 0 names no path and is skipped, so the failure is reported for step 1. Note that
    // uninstall_complete says that the task has ended; error and failed_step say that it did not
    // succeed.
    EXPECT_EQ(ParseObject(status.text), ParseObject(R"({"uninstall_complete": true, "error": 2400, "failed_step": 1})"));
    EXPECT_TRUE(recorder_.steps.empty());
    EXPECT_TRUE(std::filesystem::exists(home_ + "/notes.txt"));
    EXPECT_TRUE(Find("/game/m3"));
    EXPECT_NE(Log().find("Product: Failed to uninstall m3."), std::string::npos);
    EXPECT_EQ(Log().find("Product: Successfully uninstalled m3."), std::string::npos);
}

// What a step needs is tested before the first one runs: the user is asked once, and a declined
// prompt deletes nothing.
TEST_F(UninstallTest, TheElevationIsAskedOnceBeforeAnyStep) {
    ProductPtr product = AddGame("m3", "games/m3");
    // Steps 1 and 2 contain the text "locked" and so cannot run here; step 0 can.
    SetSteps(product, R"([{"delete_file": {"root": "%game%", "relative_paths": ["a"]}},
                          {"delete_file": {"root": "%game%", "relative_paths": ["locked/b"]}},
                          {"delete_file": {"root": "%game%", "relative_paths": ["locked/c"]}}])");
    recorder_.lacking = {"locked"};
    const struct {
        int32_t answer;
        size_t stepsRun;
        const char* status;
        bool gameStays;
    } cases[] = {
        {1, 0, R"({"uninstall_complete": true, "error": 2400, "failed_step": 1})", true},  // declined
        {0, 0, R"({"uninstall_complete": true, "error": 2400, "failed_step": 1})", true},  // no elevated agent
        {3, 3, R"({"uninstall_complete": true})", false},
    };
    // The rounds share one game, so their order matters: the first two keep it in the tree for the
    // next DELETE, and the round answered with 3 removes it and must be last.
    for (const auto& c : cases) {
        recorder_.steps.clear();
        recorder_.elevationAsked = 0;
        recorder_.elevationCode = c.answer;
        EXPECT_EQ(Request(kVerbDelete, "/game/m3").status, 200) << c.answer;
        Answer status = FinishTask("m3");
        EXPECT_EQ(ParseObject(status.text), ParseObject(c.status)) << c.answer;
        EXPECT_EQ(recorder_.steps.size(), c.stepsRun) << c.answer;
        EXPECT_EQ(recorder_.elevationAsked, 1) << "asked once for the two steps that need it";
        EXPECT_EQ(static_cast<bool>(Find("/game/m3")), c.gameStays) << c.answer;
    }
    // Nothing lacking: nobody is asked.
    ProductPtr other = AddGame("m4", "games/m4");
    SetSteps(other, R"([{"delete_file": {"root": "%game%", "relative_paths": ["a"]}}])");
    recorder_.elevationAsked = 0;
    EXPECT_EQ(Request(kVerbDelete, "/game/m4").status, 200);
    FinishTask("m4");
    EXPECT_EQ(recorder_.elevationAsked, 0);
}

TEST_F(UninstallTest, ADeclinedStepStopsTheUninstallAndAFailedOneKeepsTheGame) {
    ProductPtr product = AddGame("m3", "games/m3");
    const std::string steps = R"([{"delete_file": {"root": "%game%", "relative_paths": ["a"]}},
                                  {"delete_file": {"root": "%game%", "relative_paths": ["b"]}},
                                  {"delete_file": {"root": "%game%", "relative_paths": ["c"]}}])";
    SetSteps(product, steps);
    // The first step is answered 1, a declined prompt, so the codes for the other two are not
    // used: one step is recorded and failed_step is 0.
    recorder_.stepCodes = {1, 3, 3};
    EXPECT_EQ(Request(kVerbDelete, "/game/m3").status, 200);
    Answer status = FinishTask("m3");
    EXPECT_EQ(ParseObject(status.text), ParseObject(R"({"uninstall_complete": true, "error": 2400, "failed_step": 0})"));
    EXPECT_EQ(recorder_.steps.size(), 1u);
    EXPECT_TRUE(Find("/game/m3"));

    // A failed step: every step still runs, the game stays, and a second DELETE is admitted.
    recorder_.steps.clear();
    // Code 4 fails step 1 without ending the run: step 2 is still tried, while failed_step names
    // the failed one.
    recorder_.stepCodes = {3, 4, 3};
    // The task of the first uninstall has ended but its resource may still be there, so this also
    // shows that a finished uninstall does not block a new one at the same address.
    Answer answer = Request(kVerbDelete, "/game/m3");
    EXPECT_EQ(answer.text, "{\n\t\"response_uri\" : \"/uninstall/m3\"\n}");
    status = FinishTask("m3");
    EXPECT_EQ(ParseObject(status.text), ParseObject(R"({"uninstall_complete": true, "error": 2400, "failed_step": 1})"));
    EXPECT_EQ(recorder_.steps.size(), 3u);
    EXPECT_TRUE(Find("/game/m3"));

    // Both lists are emptied: without codes each step is answered 3, so the third uninstall
    // succeeds and the game finally goes.
    recorder_.steps.clear();
    recorder_.stepCodes.clear();
    answer = Request(kVerbDelete, "/game/m3");
    EXPECT_EQ(answer.text, "{\n\t\"response_uri\" : \"/uninstall/m3\"\n}");
    status = FinishTask("m3");
    EXPECT_EQ(status.text, "{\n\t\"uninstall_complete\" : true\n}");
    EXPECT_FALSE(Find("/game/m3"));
}

// Status 405 is "method not allowed": the tests start an uninstall by the game's DELETE, and the
// root takes no POST for it.
TEST_F(UninstallTest, PostOnTheRootIsRefused) { EXPECT_EQ(Request(kVerbPost, "/uninstall", "{}").status, 405); }

}  // namespace
}  // namespace Duvaz
