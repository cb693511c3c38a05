// The task that runs one tool updater on a thread of its own and answers its status: the agent's
// own update ("Duvaz Self Update", started directly at start-up, not queued) and the update task of
// a "client update" product ("Update <product>", queued under "/update/<uid>"; saves nothing and is
// made again from its type "simple_update" after a restart).
#pragma once

#include <memory>

#include "Duvaz/Async/AsyncTask.h"
#include "Duvaz/Service/AgentResource.h"
#include "Duvaz/Update/ToolUpdater.h"

namespace Duvaz {

class SimpleUpdater : public IAsyncHandler, public SelfUpdateTask {
public:
    SimpleUpdater(std::unique_ptr<ToolUpdaterImpl> tool, const std::string& name);
    ~SimpleUpdater() override;

    int32_t Run() override;
    void OnCancel() override;
    // "state", then "progress" (above 0), "error" (not 0), "critical_update"; at 1004 also
    // "update_applied" (when applied), "playable", "patch_application_complete", "download_complete".
    int32_t WriteStatus(json::Object& object) override;
    void SaveConfig(const std::string& /*name*/, json::Object& /*object*/) override {}
    std::string GetTypeName() override { return "simple_update"; }

    bool StartSelfUpdate() override { return Start(); }
    void CancelSelfUpdate() override { Cancel(); }
    void WriteSelfUpdateStatus(json::Object& object) override { WriteStatus(object); }

    ToolUpdaterImpl& Tool() { return *tool_; }

private:
    std::unique_ptr<ToolUpdaterImpl> tool_;
};
using SimpleUpdaterPtr = Zentrova::Lock::RefPtr<SimpleUpdater>;

SimpleUpdaterPtr CreateSelfUpdateHandler(const AgentProductPtr& product,
                                         ToolUpdaterServices services = ToolUpdaterServices::Defaults());
// None unless the product's update method is "client update" (any case).
SimpleUpdaterPtr CreateClientUpdateHandler(const ProductPtr& product,
                                           ToolUpdaterServices services = ToolUpdaterServices::Defaults());

}  // namespace Duvaz
