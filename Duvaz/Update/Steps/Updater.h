// The last step of an update: applies the best archive of the game's "Updates" folder through the
// installer engine once its owner says it may, then checks that the game reached the build it was
// meant to reach.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "Duvaz/Async/AsyncTask.h"
#include "Duvaz/Concurrency/ListenerRegistry.h"
#include "Duvaz/DownloadEngine/Downloads/UpdateServices.h"
#include "Duvaz/Product/Product.h"
#include "Duvaz/Update/Progress/InstallerProgressStatus.h"
#include "Duvaz/Update/Steps/InstallerRun.h"
#include "System/Thread/Event.h"

namespace Duvaz {

// Errors of the step.
inline constexpr int32_t kUpdaterInstallFailed = 2600;
inline constexpr int32_t kUpdaterBuildNotReached = 2110;
inline constexpr int32_t kUpdaterBuildPassed = 2427;  // a usage error only: the update still completes

class Updater : public IUpdateComponent, public ListenerRegistry<UpdateListener> {
public:
    // The target is the product's "current_version" now.
    explicit Updater(ProductPtr product);
    ~Updater() override;

    void AddUpdateListener(UpdateListener* listener) override { AddListener(listener); }
    void RemoveUpdateListener(UpdateListener* listener) override { RemoveListener(listener); }
    int32_t Run() override;
    // Ends the wait for Proceed (within one 100 ms step) and cancels the engine while this step runs it.
    void OnCancel() override;
    // The archive may be applied now.
    void Proceed();

    // The archive the step would apply: the best one over the game's local build, "" when none.
    std::string FindUpdateArchive();
    int32_t GetTargetBuild() const { return targetBuild_; }

    // The engine's progress and impediments, reported under this step's source.
    void OnInstallerProgress(double fraction);
    void OnInstallerImpediment(int32_t code);

private:
    // False when nothing more is to be done (reported already, or stopped).
    bool Apply();
    InstallerEngineReservation PrepareInstallerRun(const std::string& archive);
    // The local build read again from the game's binary; negative when it cannot be read.
    int32_t ReadLocalBuild();

    ProductPtr product_;
    std::atomic<int64_t> archiveSize_{0};
    int32_t targetBuild_ = 0;
    std::atomic<bool> stopWaiting_{false};
    InstallerProgressStatus::ProgressCallback progressCallback_;
    InstallerProgressStatus::ImpedimentCallback impedimentCallback_;
    Zentrova::Thread::Event proceedEvent_;
};

}  // namespace Duvaz
