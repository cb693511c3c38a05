/*
 * Runs one tool updater's pass on the task's thread and turns the tool's stage, error and flags
 * into status members. The two factories pick the tool, AgentImpl or CinderwingImpl, and the task
 * owns it from then on. OnCancel passes a cancel on to the tool, whose pass has to end before the
 * task can be joined.
 */
#include "Duvaz/Update/SimpleUpdater.h"

#include <utility>

#include "Duvaz/Json/Json.h"

namespace Duvaz {

// The base is initialized before tool_, so IsQueued() is read while the parameter still holds the
// tool.
SimpleUpdater::SimpleUpdater(std::unique_ptr<ToolUpdaterImpl> tool, const std::string& name)
    : IAsyncHandler(name, tool->IsQueued()), tool_(std::move(tool)) {}

// Run uses tool_ on the task's thread, so that thread must end before the member is destroyed.
SimpleUpdater::~SimpleUpdater() {
    Cancel();
    Join();
}

int32_t SimpleUpdater::Run() {
    tool_->Run();
    // A pause with error 2212 keeps its stage, so the failure stays visible.
    if (IsPausedOnly() && tool_->GetError() == 0) {
        tool_->SetStage(kStageNotStarted);
    }
    return 0;
}

void SimpleUpdater::OnCancel() { tool_->Cancel(); }

int32_t SimpleUpdater::WriteStatus(json::Object& object) {
    const int32_t stage = tool_->GetStage();
    object["state"] = json::Number(stage);
    const double progress = tool_->GetStatusInfo()->GetProgress();
    if (progress > 0.0) {
        object["progress"] = json::Number(progress);
    }
    if (tool_->GetError() != 0) {
        object["error"] = json::Number(tool_->GetError());
    }
    if (tool_->IsCritical()) {
        object["critical_update"] = json::Boolean(true);
    }
    // Error 2220 at stage 1004 therefore still answers "playable".
    if (stage == kStageIdle) {
        if (tool_->IsApplied()) {
            object["update_applied"] = json::Boolean(true);
        }
        object["playable"] = json::Boolean(true);
        object["patch_application_complete"] = json::Boolean(true);
        object["download_complete"] = json::Boolean(true);
    }
    return 200;
}

SimpleUpdaterPtr CreateSelfUpdateHandler(const AgentProductPtr& product, ToolUpdaterServices services) {
    return SimpleUpdaterPtr(
        new SimpleUpdater(std::make_unique<AgentImpl>(product, std::move(services)), "Duvaz Self Update"));
}

SimpleUpdaterPtr CreateClientUpdateHandler(const ProductPtr& product, ToolUpdaterServices services) {
    if (!product || !product->IsClientUpdate()) {
        return {};
    }
    return SimpleUpdaterPtr(new SimpleUpdater(std::make_unique<CinderwingImpl>(product, std::move(services)),
                                              "Update " + product->fields.productCode));
}

}  // namespace Duvaz
