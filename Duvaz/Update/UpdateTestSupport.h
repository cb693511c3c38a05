// Fixtures of the update tests: a tool updater whose outside world is scripted (torrent fetches,
// downloads that report given status codes, installer runs with a given result).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Duvaz/Update/ToolUpdater.h"

namespace Duvaz::UpdateTesting {

// Waits, with a generous bound, until the condition holds.
inline bool WaitUntil(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A download whose run is the script given; it succeeds unless the script says otherwise.
class ScriptedDownload : public ToolDownloadTask {
public:
    using Script = std::function<bool(IStatusInfo& status)>;
    ScriptedDownload(Script script, const StatusInfoPtr& status)
        : ToolDownloadTask("Download"), script_(std::move(script)), status_(status) {}
    int32_t Run() override {
        succeeded_ = script_ ? script_(*status_) : true;
        return succeeded_ ? 0 : 1;
    }
    void OnCancel() override {}
    bool Succeeded() const override { return succeeded_; }
    StatusInfoPtr GetStatus() const override { return status_; }

private:
    Script script_;
    StatusInfoPtr status_;
    std::atomic<bool> succeeded_{false};
};

// What the scripted world saw and answers.
struct ScriptedWorld {
    std::mutex mutex;
    std::vector<std::string> fetched;  // URLs of the torrent fetches
    std::vector<std::string> applied;  // installer argument 1 of each installer run
    std::vector<std::string> failingUrls;
    ScriptedDownload::Script downloadScript;
    int32_t installerResult = 0;
    bool signedArchive = false;
    bool lowDisk = false;
    int32_t restarts = 0;
    int32_t runningBuild = 5;

    ToolUpdaterServices Services();
};

// A tool over the scripted world; its local build is set by the test.
class TestTool : public ToolUpdaterImpl {
public:
    explicit TestTool(ToolUpdaterServices services) : ToolUpdaterImpl(std::move(services)) {}

    std::string GetBinarySearchPath() override { return "/nonexistent/Tool.app"; }
    std::string GetInstallFolder() override { return "/nonexistent"; }
    ToolRemoteVersionerPtr GetVersioner(int32_t) override { return {}; }
    bool PrepareUpdate() override { return true; }

    void SetLocalBuild(int32_t build) { localVersion_ = Version::VersionNumber(1, 0, 0, build); }
    void Begin() { SetRunning(true); }
    bool Apply(const ToolRemoteVersioner::PatchInfo& info) { return ApplyPatch(info); }
    bool ApplySimple(const std::string& path) { return ApplySimplePatch(path); }
};

}  // namespace Duvaz::UpdateTesting
