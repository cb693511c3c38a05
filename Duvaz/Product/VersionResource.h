// "/version": a client asks the agent for the installed and the current version of a game. POST
// {"uid": ...} answers at once with the task resource "/version/<uid>" and runs the product's version
// refresh (ask the versioner, write the ".mfil" file and check the streamed files) on a thread of its
// own, outside the operation queue; GET on the task shows "state" 1007 until the refresh has run, then
// 1004 with its "error" (when not 0) and the product's version facts. A game updated by "manual update"
// gets no task. The tasks are not kept in "agent.db".
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "Duvaz/Async/AsyncTask.h"
#include "Duvaz/Product/Product.h"
#include "Duvaz/Resource/CompositeResource.h"

namespace Duvaz {

// The refresh of one product for "/version/<uid>". A status read while a refresh runs shows the
// product as it was when the refresh started, so it never reads what the refresh is writing.
class AsyncVersionHandler : public IAsyncHandler {
public:
    static constexpr int32_t kStateChecking = 1007;
    static constexpr int32_t kStateDone = 1004;
    // The refresh steps of the version task.
    static constexpr uint32_t kRefreshFlags = kRefreshQuery | kRefreshMfil;

    AsyncVersionHandler(const std::string& uid, const ProductPtr& product);

    // The refresh; its number becomes the status's "error". Always 0.
    int32_t Run() override;
    // The refresh cannot be stopped: nothing to do.
    void OnCancel() override {}
    // Before every start: state 1007, no error, and the product of the latest request.
    void Prepare() override;
    int32_t WriteStatus(json::Object& object) override;
    void SaveConfig(const std::string&, json::Object&) override {}

    // The product the next start refreshes (a game registered again has a new one).
    void SetProduct(const ProductPtr& product);
    int32_t GetState();

private:
    struct Facts {
        std::string localVersion;
        bool playable = false;
        bool needsRebase = false;
        int32_t currentVersion = 0;
        int32_t build = 0;
        bool patchApplicationComplete = false;
        bool downloadComplete = false;
        bool backgroundDownloadAvailable = false;
        bool backgroundDownloadComplete = false;
    };
    static Facts ReadFacts(Product& product);

    std::mutex mutex_;  // the fields below; never held while the refresh runs
    ProductPtr product_;
    ProductPtr nextProduct_;
    int32_t state_ = kStateChecking;
    int32_t result_ = 0;
    Facts facts_;  // the product when the running refresh started
};

class VersionRootResource : public BaseRootResource {
public:
    explicit VersionRootResource(const UriKey& key) : BaseRootResource(key) {}
    std::string GetTypeName() const override { return "versionroot"; }
    void OnPost(const RequestContext& context, ResourceResponse& response) override;

    // The task of uid (one per uid, made on the first request) started for product; false when the
    // child of that name is no task.
    bool StartVersionTask(const std::string& uid, const ProductPtr& product);

private:
    std::mutex taskMutex_;  // one lookup-or-add at a time
};

ResourcePtr MakeVersionRoot(const UriKey& key);

}  // namespace Duvaz
