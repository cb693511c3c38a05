// Feeds an install form's body, any bytes read by the agent's JSON reader, and the bytes of the tome's
// torrent (after the first zero byte; its first byte steers the fetch, the download, the signature and
// the engine) to a first install's step. Its "install_progress_info" sets the step's scale and its
// "tome_torrent" where the torrent is fetched, whether a digest stands for a signature and where the
// engine finds the tome. The step writes nothing outside its own temporary folder, leaves none behind,
// runs the engine only on a checked tome, and ends at most once with progress that never runs back.
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "Duvaz/Install/Form/InstallerHandshaking.h"
#include "Duvaz/Json/Json.h"
#include "Duvaz/Update/Steps/Installer.h"
#include "Duvaz/Update/Steps/StepsFuzzSupport.h"
#include "Duvaz/Util/Util.h"

namespace {

using namespace Duvaz;
using StepsFuzzing::IsWithin;
using StepsFuzzing::Require;

class FuzzedInstaller : public Installer {
public:
    FuzzedInstaller(ProductPtr product, InstallerHandshaking::UserChoices choices,
                    InstallerHandshaking::InstallInfo info, uint8_t steering, std::string_view torrent)
        : Installer(std::move(product), std::move(choices), std::move(info)), steering_(steering), torrent_(torrent) {}

    std::string folder;  // the download folder the step made, when it fetched
    bool signatureAsked = false;

protected:
    bool FetchTorrent(const std::string&, const std::string& path, int64_t* size) override {
        folder = std::filesystem::path(path).parent_path().string();
        Require(IsWithin(folder, StepsFuzzing::Root(), true));
        Require(IsWithin(path, folder, true) || std::filesystem::is_directory(path));
        if ((steering_ & StepsFuzzing::kFetchFails) != 0) {
            return false;
        }
        std::ofstream(path, std::ios::binary) << torrent_;
        *size = static_cast<int64_t>(torrent_.size());
        return true;
    }
    bool StartTomeDownload(const std::string&, const std::string& into) override {
        Require(into == folder);
        return (steering_ & StepsFuzzing::kDownloadDoesNotStart) == 0;
    }
    bool IsTomeDownloadRunning() override { return false; }
    TomeStatus ReadTomeStatus() override {
        return StepsFuzzing::DownloadEnd(steering_, static_cast<int64_t>(torrent_.size()) * 64);
    }
    void CancelTomeDownload() override {}
    bool IsSignedTome(const std::string& into) override {
        Require(into == folder);
        signatureAsked = true;
        return (steering_ & StepsFuzzing::kSigned) != 0;
    }
    uint32_t WatchIntervalMs() const override { return 0; }

private:
    const uint8_t steering_;
    const std::string torrent_;
};

MachineMeasures FixedMachine() { return {2048, 2000, 2}; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const StepsFuzzing::Input input = StepsFuzzing::SplitInput(data, size);
    const uint8_t steering = input.steering;

    InstallerHandshaking form;
    form.SetMachineProbe(FixedMachine);
    form.Parse(input.body, "fuzz");
    const InstallerHandshaking::UserChoices choices = form.GetUserChoices();
    const InstallerHandshaking::InstallInfo info = form.GetInstallInfo();
    const std::string url = choices.tomeTorrent;

    StepsFuzzing::Engine& engine = StepsFuzzing::Engine::Instance();
    engine.Reset((steering & StepsFuzzing::kEngineInstalls) != 0 ? 0 : 1);
    StepsFuzzing::CheckingListener listener;
    {
        ProductPtr product(new Product("fuzz", false));
        Zentrova::Lock::RefPtr<FuzzedInstaller> step(
            new FuzzedInstaller(product, choices, info, steering, input.fetched));
        step->SetSource(1);
        step->AddUpdateListener(&listener);
        Require(step->GetTotalSize() > 0);
        step->Run();
        Require(listener.ends == 1);
        if (!url.empty() && engine.runs > 0) {
            // The engine runs on the downloaded tome only, and only on one the URL's digest or a
            // signature vouches for.
            uint8_t digest[16];
            Require(!step->folder.empty());
            Require(Util::FindMd5Text(url.c_str(), digest) ||
                    (step->signatureAsked && (steering & StepsFuzzing::kSigned) != 0));
            const std::string& tome = engine.args[1].empty() ? engine.args[25] : engine.args[1];
            Require(IsWithin(tome, step->folder, false));
        }
        step->RemoveUpdateListener(&listener);
    }
    Require(StepsFuzzing::Leftovers().empty());
    return 0;
}
