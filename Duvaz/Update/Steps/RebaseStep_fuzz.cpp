// Feeds a product's stored record, any bytes read by the agent's JSON reader, and the bytes of the
// patch it names (after the first zero byte; its first byte steers the fetches, the signature and the
// engine) to a rebase and to a migration step of a game installed in a scratch folder. Their
// "rebase_info" and "migration_info" give the patch's "uri" (its digest, a torrent or not) and its
// "patch_path" below the install folder. A step writes its patch only below that folder or in its own
// temporary folder, leaves no temporary folder behind, runs the engine only on a patch a digest or a
// signature vouches for, and ends at most once.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "Duvaz/Json/Json.h"
#include "Duvaz/Update/Steps/Rebase.h"
#include "Duvaz/Update/Steps/StepsFuzzSupport.h"
#include "Duvaz/Util/Util.h"
#include "System/URL/ServerList.h"

namespace {

using namespace Duvaz;
using StepsFuzzing::IsWithin;
using StepsFuzzing::Require;

constexpr char kGameFolder[] = "game";

class FuzzedRebase : public Rebase {
public:
    FuzzedRebase(ProductPtr product, bool migration, std::string installDir, uint8_t steering, std::string_view patch)
        : Rebase(std::move(product), migration),
          installDir_(std::move(installDir)),
          steering_(steering),
          patch_(patch) {}

    bool signatureAsked = false;

protected:
    bool FetchTorrentData(const uint8_t[16], const std::string&, std::vector<char>* data) override {
        if ((steering_ & StepsFuzzing::kFetchFails) != 0) {
            return false;
        }
        data->assign(patch_.begin(), patch_.end());
        return true;
    }
    bool DownloadDirect(const std::string& path, const uint8_t expected[16], const std::string&,
                        int64_t* size) override {
        // Checked data goes straight to its place; unchecked data waits in the step's own folder.
        RequireTarget(path, !Util::IsZeroDigest(expected));
        if ((steering_ & StepsFuzzing::kFetchFails) != 0) {
            return false;
        }
        std::ofstream(path, std::ios::binary) << patch_;
        *size = (steering_ & StepsFuzzing::kSizeUnknown) != 0 ? 0 : static_cast<int64_t>(patch_.size());
        return true;
    }
    bool StartPatchDownload(const std::vector<char>&, const std::string& folder) override {
        Require(IsWithin(folder, StepsFuzzing::Root(), true));
        return (steering_ & StepsFuzzing::kDownloadDoesNotStart) == 0;
    }
    bool IsPatchDownloadRunning() override { return false; }
    PatchStatus ReadPatchStatus() override { return StepsFuzzing::DownloadEnd(steering_, 0); }
    void CancelPatchDownload() override {}
    bool IsSignedPatch(const std::string& path) override {
        RequireTarget(path, false);
        signatureAsked = true;
        return (steering_ & StepsFuzzing::kSigned) != 0;
    }
    uint32_t WatchIntervalMs() const override { return 0; }

private:
    void RequireTarget(const std::string& path, bool inPlace) const {
        if (inPlace) {
            Require(IsWithin(path, installDir_, true));
        } else {
            Require(IsWithin(path, StepsFuzzing::Root(), true) && !IsWithin(path, installDir_, false));
        }
    }

    const std::string installDir_;
    const uint8_t steering_;
    const std::string patch_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const StepsFuzzing::Input input = StepsFuzzing::SplitInput(data, size);
    if (!input.valid) {
        return 0;
    }
    const uint8_t steering = input.steering;
    const std::string installDir = StepsFuzzing::Root() + "/" + kGameFolder;
    std::error_code ignored;
    std::filesystem::remove_all(installDir, ignored);
    std::filesystem::create_directory(installDir, ignored);

    for (const bool migration : {false, true}) {
        ProductPtr product(new Product("fuzz", false));
        product->LoadStoredJson(input.body);
        product->SetInstallDir(installDir);
        product->config.contentServers = Zentrova::URL::Location("http://127.0.0.1:1/content/").servers;
        StepsFuzzing::Engine& engine = StepsFuzzing::Engine::Instance();
        engine.Reset((steering & StepsFuzzing::kEngineInstalls) != 0 ? 0 : 1);
        StepsFuzzing::CheckingListener listener;
        listener.monotonic = false;
        Zentrova::Lock::RefPtr<FuzzedRebase> step(
            new FuzzedRebase(product, migration, installDir, steering, input.fetched));
        step->SetSource(1);
        step->AddUpdateListener(&listener);
        step->Run();
        Require(listener.ends <= 1);
        if (engine.runs > 0) {
            const std::string path = step->GetPatchPath();
            Require(engine.args[1] == path);
            Require(IsWithin(path, installDir, true));
            uint8_t digest[16];
            Require(Util::FindMd5Text(step->GetPatchUri().c_str(), digest) ||
                    (step->signatureAsked && (steering & StepsFuzzing::kSigned) != 0));
        }
        step->RemoveUpdateListener(&listener);
        Require(StepsFuzzing::Leftovers({kGameFolder}).empty());
    }
    return 0;
}
