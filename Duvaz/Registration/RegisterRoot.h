// "/register": a client posts where the agent is to learn what to look for, and the agent adopts the
// copies of the game it finds on the disk. With "uid" and "instructions_url" the instructions come
// from that URL, with "uid" alone the body is the instructions (answered at once, no task); without
// a uid they come from the patch service at "instructions_patch_url": the game blob of
// "instructions_product", or, without a product, every product of its game list. Those three run as
// the task "/register/<name>" ("status" 1008 not started, 1001 running, 1009 completed).
#pragma once

#include <cstdint>
#include <string>

#include "Duvaz/Async/AsyncTask.h"
#include "Duvaz/Registration/RegisterGameHandler.h"
#include "Duvaz/Resource/CompositeResource.h"

namespace Duvaz {

class AsyncRegisterGameHandler : public IAsyncHandler {
public:
    AsyncRegisterGameHandler(const RegisterGameHandlerPtr& handler, const std::string& taskName);
    ~AsyncRegisterGameHandler() override;

    int32_t Run() override;
    void OnCancel() override;
    int32_t WriteStatus(json::Object& object) override;
    void SaveConfig(const std::string& /*name*/, json::Object& /*object*/) override {}

    // The status members for a task that is running, completed (with error) or neither.
    static void WriteStatusOf(RegisterGameHandler& handler, bool running, bool completed, uint32_t error,
                              json::Object& object);

private:
    RegisterGameHandlerPtr handler_;
    std::atomic<uint32_t> error_{0};
};

class RegisterRootResource : public BaseRootResource {
public:
    explicit RegisterRootResource(const UriKey& key) : BaseRootResource(key) {}
    std::string GetTypeName() const override { return "registerroot"; }
    void OnPost(const RequestContext& context, ResourceResponse& response) override;
};

}  // namespace Duvaz
