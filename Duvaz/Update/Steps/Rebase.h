// Brings an installed game onto a new base: downloads the one patch file the product's rebase (or
// migration) record names, straight or through its torrent, and runs the installer engine over it;
// a rebase patches the install in place, a migration sets the product up afresh and then writes the
// game's "Launcher.db" with the selected locale.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "Duvaz/Async/AsyncTask.h"
#include "Duvaz/Concurrency/ListenerRegistry.h"
#include "Duvaz/DownloadEngine/Downloads/UpdateServices.h"
#include "Duvaz/Product/Product.h"
#include "Duvaz/Update/Progress/InstallerProgressStatus.h"
#include "Duvaz/Update/Steps/InstallerRun.h"
#include "Duvaz/Update/Steps/StepDownload.h"

namespace Duvaz {

inline constexpr int32_t kRebaseNotFetched = 2212;
inline constexpr int32_t kRebaseInstallFailed = 2600;

class Rebase : public IUpdateComponent, public ListenerRegistry<UpdateListener> {
public:
    // What the watch of the torrent download reads each round.
    using PatchStatus = StepDownload::Reading;

    // migration: the product's "migration_info" record, else its "rebase_info".
    Rebase(ProductPtr product, bool migration);
    ~Rebase() override;

    void AddUpdateListener(UpdateListener* listener) override { AddListener(listener); }
    void RemoveUpdateListener(UpdateListener* listener) override { RemoveListener(listener); }
    int32_t Run() override;
    // Stops the download, and the engine while this step runs it.
    void OnCancel() override;

    // The record's "patch_path" below the install folder, and its "uri".
    std::string GetPatchPath();
    std::string GetPatchUri();
    int64_t GetPatchSize() const { return patchSize_; }

    // patchSize x fraction, truncated, plus patchSize once the download is done.
    void NotifyProgress(double fraction, bool afterDownload);
    void NotifyImpediment(int32_t code);
    // The installer phase: from patchSize to twice it.
    void OnInstallerProgress(double fraction) { NotifyProgress(fraction, true); }

protected:
    // The .torrent of relative into data, checked against expected (all zero: unchecked).
    virtual bool FetchTorrentData(const uint8_t expected[16], const std::string& relative, std::vector<char>* data);
    // The patch straight to path, checked against expected (all zero: unchecked); its size in *size.
    virtual bool DownloadDirect(const std::string& path, const uint8_t expected[16], const std::string& relative,
                                int64_t* size);
    // Starts the download of the torrent into folder; false when it did not start.
    virtual bool StartPatchDownload(const std::vector<char>& torrent, const std::string& folder);
    virtual bool IsPatchDownloadRunning();
    virtual PatchStatus ReadPatchStatus();
    virtual void CancelPatchDownload();
    // The downloaded patch carries a valid signature (asked only when the URL names no digest).
    virtual bool IsSignedPatch(const std::string& path);
    // Milliseconds between two looks at the download.
    virtual uint32_t WatchIntervalMs() const { return 200; }

private:
    bool Apply();
    // False (with the step's error) for a stored patch path that would leave the install folder.
    bool IsPatchPathBelowInstall();
    bool DownloadPatch(const std::string& path);
    // A patch fetched without a digest into staged: moved to path when it is signed, else left
    // where it lies (the staging folder goes with it).
    bool AcceptStagedPatch(const std::string& staged, const std::string& path);
    int32_t DownloadViaTorrent(const uint8_t expected[16], const std::string& relative, const std::string& path);
    // The reservation, and the locales of the extra list in *locales.
    InstallerEngineReservation PrepareInstallerRun(const std::string& path, std::vector<std::string>* locales);
    void WriteLauncherDb();
    void Fail(int32_t stage, int32_t code);
    PatchReference Record();
    std::string Uid();

    ProductPtr product_;
    const bool migration_;
    std::atomic<int64_t> patchSize_{0};
    std::vector<char> torrentData_;
    std::atomic<bool> cancelled_{false};
    StepDownload download_;
    InstallerProgressStatus::ProgressCallback progressCallback_;
    InstallerProgressStatus::ImpedimentCallback impedimentCallback_;
};

}  // namespace Duvaz
