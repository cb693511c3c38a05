#include "Duvaz/OnDemand/Updater/UpdateRoots.h"

#include <string>

#include "Duvaz/Async/AsyncTaskResource.h"
#include "Duvaz/OnDemand/Updater/OnDemandUpdater.h"

namespace Duvaz {

namespace {

// A uid that names one resource below a root: not empty, no '/', not "." or "..".
bool IsResourceName(const std::string& uid) {
    return !uid.empty() && uid.find('/') == std::string::npos && uid != "." && uid != "..";
}

// The task resource posts the saved config to the new handler.
AsyncHandlerPtr RestoreInstall(const std::string& uid, const json::Object& /*config*/) {
    if (!IsResourceName(uid)) {
        return {};
    }
    return AsyncHandlerPtr(new OnDemandUpdater(uid));
}

}  // namespace

void RegisterUpdaterServices() {
    RegisterHandlerFactory("install", RestoreInstall);
}

}  // namespace Duvaz
