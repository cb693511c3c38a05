// Test use only: file lists run through the script engine on a scratch tree. The tree holds the
// install folder "game", a preferences and a temporary folder, and a sentinel tree "outside" that no
// list may change; the run is the engine's: every phase, the conflict manager's creation before the
// execute phase and its resolution after it, its back-out on a failure.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Script/Conditions.h"
#include "Duvaz/AgentInstaller/Source/Script/ConflictManagerTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Operations/FileListOperations.h"
#include "Duvaz/AgentInstaller/Source/Engine/FileListParser.h"
#include "Duvaz/AgentInstaller/Source/Script/FileOperationList.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerArgs.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerProduct.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/Script/SymbolTable.h"
#include "System/Platform/Folders.h"
#include "System/Streaming/StreamingTestSupport.h"

namespace InstallerTesting {

// Sets an environment variable and puts the old value back at its end.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            had_ = true;
            old_ = old;
        }
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (had_) {
            setenv(name_, old_.c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    bool had_ = false;
    std::string old_;
};

// Every entry below root as "name/" or "name=<bytes>", links as "name->target", sorted.
inline std::vector<std::string> TreeOf(const std::string& root) {
    namespace fs = std::filesystem;
    std::vector<std::string> entries;
    if (!fs::exists(fs::symlink_status(root))) {
        return entries;
    }
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = it->path().lexically_relative(root).string();
        if (it->is_symlink()) {
            entries.push_back(name + "->" + fs::read_symlink(it->path()).string());
        } else if (it->is_directory()) {
            entries.push_back(name + "/");
        } else {
            entries.push_back(name + "=" + Zentrova::Streaming::Testing::ReadWhole(it->path().string()));
        }
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

// The last operation of a run that a test kills: tells the test it is running, then waits.
class PauseForKill : public FileOperation {
public:
    explicit PauseForKill(std::string marker) : marker_(std::move(marker)) {}
    InstallerStatus Validate() override { return InstallerStatus(); }
    InstallerStatus Execute() override {
        Zentrova::Streaming::Testing::WriteWhole(marker_, "running");
        for (;;) {
            pause();
        }
    }

private:
    std::string marker_;
};

class OperationsTest : public Zentrova::Streaming::Testing::ScratchTest {
protected:
    void SetUp() override {
        ScratchTest::SetUp();
        namespace fs = std::filesystem;
        for (const char* folder : {"game", "config", "tmpdata", "desk", "data", "outside/inner", "journals"}) {
            fs::create_directories(Path(folder));
        }
        Zentrova::Streaming::Testing::WriteWhole(Path("config/user-dirs.dirs"),
                                                 "XDG_DESKTOP_DIR=\"" + Path("desk") + "\"\n");
        Zentrova::Platform::SetSharedFolderSetting(Path("shared"));
        Zentrova::Streaming::Testing::WriteWhole(Path("outside/precious.txt"), "precious");
        Zentrova::Streaming::Testing::WriteWhole(Path("outside/inner/deep.txt"), "deep");
        tmp_ = std::make_unique<ScopedEnv>("TMPDIR", Path("tmpdata"));
        config_ = std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", Path("config"));
        data_ = std::make_unique<ScopedEnv>("XDG_DATA_HOME", Path("data"));
        InstallerState::Instance().Reset();
        BeginConflictManagerRun(Installer("game") + "\\", Path("journals"));
        sentinel_ = TreeOf(Path("outside"));
    }
    void TearDown() override {
        EXPECT_EQ(TreeOf(Path("outside")), sentinel_) << "the tree outside the install changed";
        list.Clear();
        EndConflictManagerRun();
        InstallerState::Instance().Reset();
        Symbols::Instance().Clear();
        InstallerProductData::Instance().Clear();
        Conditions::ClearAll();
        InstallerArgs::Clear();
        Zentrova::Platform::SetSharedFolderSetting("");
        data_.reset();
        config_.reset();
        tmp_.reset();
        ScratchTest::TearDown();
    }

    // A path below the scratch folder in installer form.
    std::string Installer(const std::string& relative) const { return ConvertToInstallerPath(Path(relative)); }

    // The body inside an "install" element (one pass), or a whole document.
    InstallerStatus Load(const std::string& body) {
        list.Clear();
        const bool whole = body.rfind("<?xml", 0) == 0;
        Zentrova::Streaming::Testing::WriteWhole(
            Path("InstallerFileList.xml"),
            whole ? body : "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<install>" + body + "</install>\n");
        return FileListParser::LoadFromPath(Path("InstallerFileList.xml"), list);
    }

    // The phases up to and including the conflict check; false at the first that stops.
    bool RunChecks() {
        statuses.clear();
        return list.Validate(statuses) && list.CalculateDiskSpaceAndInstallDuration(statuses) &&
               list.ConflictCheck(statuses);
    }
    // The whole install; a failure backs out what the conflict manager made.
    bool RunInstall() {
        if (!RunChecks()) {
            return false;
        }
        ConflictManager& manager = ConflictManager::Instance();
        std::vector<InstallerStatus> results;
        const bool done = manager.CreateAllObjects(results) && list.Preflight(statuses) && list.Execute(statuses) &&
                          list.Postflight(statuses) && manager.ResolveConflicts(results);
        if (!done) {
            manager.UncreateAllObjects(results);
        }
        statuses.insert(statuses.end(), results.begin(), results.end());
        return done;
    }
    // Runs the install in a child whose execute phase ends in a pause, kills the child with SIGKILL
    // there and answers whether it got that far (a child that never did is killed all the same).
    bool RunInstallUntilPausedThenKill() {
        list.Add(std::make_unique<PauseForKill>(Path("running")));
        const pid_t child = fork();
        if (child < 0) {
            return false;
        }
        if (child == 0) {
            RunInstall();
            _exit(0);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!std::filesystem::exists(Path("running")) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const bool reached = std::filesystem::exists(Path("running"));
        kill(child, SIGKILL);
        int status = 0;
        return waitpid(child, &status, 0) == child && reached && WIFSIGNALED(status);
    }
    // The first status of the run's list with that code, or SUCCESS.
    InstallerStatus FirstWithCode(int32_t code) const {
        for (const InstallerStatus& status : statuses) {
            if (status.code == code) {
                return status;
            }
        }
        return InstallerStatus();
    }

    FileOperationList list;
    std::vector<InstallerStatus> statuses;
    std::vector<std::string> sentinel_;

private:
    std::unique_ptr<ScopedEnv> tmp_;
    std::unique_ptr<ScopedEnv> config_;
    std::unique_ptr<ScopedEnv> data_;
};

}  // namespace InstallerTesting
