// "/option": the two download options a client switches, held by the process-wide download engine:
// "p2penable" (updates may use peer-to-peer transfer, default true) and "ignorespeedtest" (the
// download speed test is skipped, default false). Member names are matched exactly; a POSTed {}
// resets both, a stored {} changes nothing.
#pragma once

#include <string>

#include "Duvaz/Resource/CompositeResource.h"

namespace Duvaz {

class OptionRootResource : public BaseRootResource {
public:
    explicit OptionRootResource(const UriKey& key) : BaseRootResource(key) {}

    std::string GetTypeName() const override { return "optionroot"; }
    // {"optionroot": {}}: the values live in the engine's own settings.
    void SaveState(json::Object& out) override;
    // {"p2penable", "ignorespeedtest"} with the engine's values.
    void OnGet(const RequestContext& context, ResourceResponse& response) override;
    // 200 {"response_uri": "/option"}, or 400 {"error": 2311} with nothing changed.
    void OnPost(const RequestContext& context, ResourceResponse& response) override;
    // With links the values under name; without, the link as every root gives it.
    void Serialize(json::Object& out, int32_t depth, const std::string& name) override;
    // A non-empty object is applied as a POST body; an empty one changes nothing.
    bool LoadState(const json::UnknownElement& saved) override;

    // Reads body and sets both options; false, with nothing changed, when a member has a wrong type
    // or there is no engine.
    static bool ApplyOptions(const json::Object& body);
};

}  // namespace Duvaz
