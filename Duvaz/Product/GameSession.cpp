#include "Duvaz/Product/GameSession.h"

#include "System/Process/Process.h"

namespace Duvaz {

bool GameSession::IsRunning() const {
    return !launchPath_.empty() && Zentrova::Process::FindByBundlePath(launchPath_.c_str());
}

void PublishSessionResource(const ResourcePtr& /*sessionRoot*/, Product& /*product*/, int32_t /*id*/) {}

}  // namespace Duvaz
