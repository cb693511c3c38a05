// "/agent/download": the download state of every running install, update and background download
// with the download engine's settings, and the engine's rate limits. It keeps nothing itself: the
// engine's state is its saved state.
#pragma once

#include "Duvaz/DownloadEngine/Downloads/DownloadEngine.h"
#include "Duvaz/Resource/CompositeResource.h"

namespace Duvaz {

class DownloadResource : public CompositeResource {
public:
    explicit DownloadResource(const UriKey& key);
    std::string GetTypeName() const override { return "download"; }
    void OnGet(const RequestContext& context, ResourceResponse& response) override;
    // 200 whatever the body held; the limits go to the engine.
    void OnPost(const RequestContext& context, ResourceResponse& response) override;
    void SaveState(json::Object& out) override;
    bool LoadState(const json::UnknownElement& saved) override;

private:
    DownloadEngine::Ptr engine_;
};

}  // namespace Duvaz
