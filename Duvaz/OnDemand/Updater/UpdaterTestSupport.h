// Test support: an updater environment whose steps are scripted by the test, which then reports for
// them as a real step would, and a game in a scratch folder.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "Duvaz/Async/AsyncTestSupport.h"
#include "Duvaz/OnDemand/Patcher/Patcher.h"
#include "Duvaz/OnDemand/Updater/OnDemandUpdater.h"
#include "System/Thread/Event.h"

namespace Duvaz::UpdaterTesting {

// A step that runs until it is stopped; the test reports through it.
class ScriptedStep : public IUpdateComponent, public PieceListener {
public:
    explicit ScriptedStep(const char* name) : IUpdateComponent(name) { Zentrova::Thread::CreateEvent(&stopped_); }
    // The event goes last because Run waits on it, so the body must have returned before. The stop
    // belongs here and not in the base: once the base destructor runs, virtual calls no longer
    // reach this class's OnCancel.
    ~ScriptedStep() override {
        Cancel();
        Join();
        Zentrova::Thread::DestroyEvent(&stopped_);
    }

    void AddUpdateListener(UpdateListener* listener) override {
        std::lock_guard<std::mutex> lock(mutex_);
        listener_ = listener;
    }
    void RemoveUpdateListener(UpdateListener*) override {}
    void SetPieces(const std::vector<int32_t>& pieces) override {
        IUpdateComponent::SetPieces(pieces);
        ++piecesGiven;
    }
    // Does no work and reports nothing by itself. OnCancel signals the event to end the wait
    // early; the timeout only bounds how long a stop request without that signal can go unnoticed.
    int32_t Run() override {
        while (!IsStopRequested()) {
            Zentrova::Thread::WaitEventTimeout(100, &stopped_);
        }
        return 0;
    }
    void OnCancel() override {
        cancelled = true;
        Zentrova::Thread::SignalEvent(&stopped_);
    }

    // The listener stays reachable after a tear-down: the updater outlives its steps in these tests.
    UpdateListener* Listener() {
        std::lock_guard<std::mutex> lock(mutex_);
        return listener_;
    }
    // These helpers call the listener directly on the caller's thread, so a listener must have
    // been added first. Listener() releases the mutex before the call, so a callback may register
    // a listener again without a deadlock.
    void Init(const std::vector<int64_t>& totals, double speed) { Listener()->OnInitialized(GetSource(), totals, speed); }
    void Progress(int32_t stage, int64_t value) { Listener()->OnProgress(GetSource(), stage, value); }
    void Section(int32_t stage) { Listener()->OnSectionComplete(GetSource(), stage); }
    void Complete() { Listener()->OnComplete(GetSource()); }
    void Error(int32_t code) { Listener()->OnError(GetSource(), code); }
    void Impediment(int32_t code) { Listener()->OnImpediment(GetSource(), code); }

    void OnPieceComplete(int32_t, bool) override {}
    void OnFileList(const std::vector<Shared::BitTorrent::FileInfo>&, int32_t) override {}
    void OnPriorityInfo(const Zentrova::Lock::RefPtr<PieceListHolder>&) override {}
    void OnDownloadRate(int32_t) override {}
    void OnTorrentReady() override {}
    void OnDownloadComplete() override {}

    // Counts calls of SetPieces, not pieces: one call with {4, 5, 6} adds 1.
    std::atomic<int> piecesGiven{0};
    std::atomic<bool> cancelled{false};

private:
    std::mutex mutex_;
    UpdateListener* listener_ = nullptr;
    Zentrova::Thread::Event stopped_;
};
using ScriptedStepPtr = Zentrova::Lock::RefPtr<ScriptedStep>;

class ScriptedEnvironment : public UpdaterEnvironment {
public:
    // Every reading of the clock is a second later, so every report may recompute.
    int64_t NowNs() override { return clock_ += 1000000000; }
    // Flags are appended in call order, and the result is whatever the test has put in
    // refreshResult by the time of the call.
    int32_t RefreshVersionInfo(Product&, uint32_t flags) override {
        std::lock_guard<std::mutex> lock(mutex_);
        refreshFlags.push_back(flags);
        return refreshResult;
    }
    bool InitializeStreaming(Product&) override { return streamingWorks; }
    void ShutdownStreaming() override { ++shutdowns; }
    bool WritePreinstalledState(Product&, const std::string&) override {
        ++preinstalledWrites;
        return true;
    }
    void RequestFlush() override {}
    bool AttachGame(const ProductPtr&, const std::string&) override { return gameRoot; }
    // Kinds 0 to 2 pick a text and anything else gives an empty string: 1 returns "installer
    // impediment", 3 and -1 return "".
    std::string GetInstallerMessage(int32_t kind) override {
        static const char* const kTexts[] = {"installer error", "installer impediment", "installer notes"};
        return kind >= 0 && kind < 3 ? kTexts[kind] : "";
    }
    std::string GetUninstallPath() override { return uninstallPath; }
    int64_t GetSpeedTestSpeed() override { return speedTest; }
    bool IgnoresSpeedTest() override { return false; }
    int64_t GetMeasuredDownloadSpeed() override { return 0; }
    TorrentConfigurationPtr CreateTorrentConfiguration() override { return TorrentConfigurationPtr(); }

    MadeStep MakeInstaller(const ProductPtr&, const InstallerHandshakingPtr&, std::function<void(int32_t)>,
                           std::function<void(int64_t)>) override {
        return Made(kSourceInstall, "Installer");
    }
    // Shares its source with MakeInstaller, so both use one slot and one count: after an installer
    // and then a rebase, Step(kSourceInstall) is the rebase and Made(kSourceInstall) is 2.
    MadeStep MakeRebase(const ProductPtr&, bool) override { return Made(kSourceInstall, "Rebase"); }
    MadeStep MakePatcher(const ProductPtr&, const std::vector<int32_t>&, FileTotalsCallback, FileProgressCallback) override {
        return Made(kSourcePatching, "Patch Application");
    }
    MadeStep MakeLooseFileStep(const ProductPtr&, bool, const std::vector<int32_t>&) override {
        return Made(kSourceLooseFiles, "Patch Application");
    }
    MadeStep MakeDownload(const std::string&, const std::string&, const TorrentConfigurationPtr&,
                          const std::vector<int32_t>&, double) override {
        return Made(kSourceDownload, "Download");
    }
    void AddPieceListener(IUpdateComponent*, PieceListener*) override {}
    void RemovePieceListener(IUpdateComponent*, PieceListener*) override {}
    bool HasBackgroundDownload(IUpdateComponent*) override { return false; }

    // The step of source made last; null before.
    ScriptedStepPtr Step(int32_t source) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = steps_.find(source);
        return found == steps_.end() ? ScriptedStepPtr() : found->second;
    }
    // Counts the steps made for a source since the environment was created; a source never made
    // answers 0, because operator[] starts its count at zero.
    int Made(int32_t source) {
        std::lock_guard<std::mutex> lock(mutex_);
        return made_[source];
    }

    std::atomic<int32_t> refreshResult{0};
    std::atomic<bool> streamingWorks{true};
    std::atomic<bool> gameRoot{true};
    std::atomic<int64_t> speedTest{0};
    std::atomic<int> shutdowns{0};
    std::atomic<int> preinstalledWrites{0};
    std::vector<uint32_t> refreshFlags;
    std::string uninstallPath;

private:
    // Keeps a reference of its own in steps_, so the test can go on reporting through a step the
    // updater has dropped. Both members of the result point at the same object, as component and
    // as piece listener.
    MadeStep Made(int32_t source, const char* name) {
        ScriptedStepPtr step(new ScriptedStep(name));
        std::lock_guard<std::mutex> lock(mutex_);
        // If the map held the last reference to the previous step, its destructor runs here and
        // joins under mutex_; Run must therefore never take this mutex.
        steps_[source] = step;
        ++made_[source];
        return MadeStep{UpdateComponentPtr(step.Get()), step.Get()};
    }

    std::atomic<int64_t> clock_{0};
    std::mutex mutex_;
    std::map<int32_t, ScriptedStepPtr> steps_;
    std::map<int32_t, int> made_;
};

// A "patch on demand" game in a scratch folder with its torrent file.
inline ProductPtr MakeGame(const std::string& folder) {
    std::filesystem::create_directories(folder);
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // product is made. The text is a small bencoded dictionary whose info entry has the name x.
    std::ofstream(folder + "/game.torrent") << "d4:infod4:name1:xee";
    ProductPtr product(new Product("game1", false));
    product->fields.productCode = "wow";
    product->fields.updateMethod = "patch on demand";
    product->fields.installDir = folder;
    product->fields.torrentFilePath = "game.torrent";
    product->fields.useOldUpdater = false;
    return product;
}

// Only builds the path and creates nothing. The process id keeps test programs running side by
// side apart: "pause" in process 4242 gives "duvaz-updater-pause-4242" under the temporary folder.
inline std::string ScratchFolder(const char* name) {
    return (std::filesystem::temp_directory_path() /
            (std::string("duvaz-updater-") + name + "-" + std::to_string(getpid())))
        .string();
}

// A missing member gives -1, so a test can compare without looking it up first; a stored -1 looks
// the same.
inline double Number(const json::Object& object, const char* name) {
    auto found = object.Find(name);
    return found == object.end() ? -1.0 : static_cast<const json::Number&>(found->element).Value();
}

}  // namespace Duvaz::UpdaterTesting
