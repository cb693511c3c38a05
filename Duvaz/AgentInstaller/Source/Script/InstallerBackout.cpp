/*
 * Keeps the back-out state of a run in three process-wide atomic flags: requested, blocked and
 * stopped by the user.
 */
#include "Duvaz/AgentInstaller/Source/Script/InstallerBackout.h"

#include <atomic>

namespace {

std::atomic<bool> g_backingOut{false};
std::atomic<bool> g_backoutBlocked{false};
std::atomic<bool> g_stoppedByUser{false};

}  // namespace

namespace InstallerEngine {
bool IsBackingOut() { return g_backingOut.load(); }
void RequestBackout() {
    if (!g_backoutBlocked.load()) {
        g_backingOut.store(true);
    }
}
void RequestCancel() {
    if (!g_backoutBlocked.load()) {
        // Stored first, so a thread that sees the back-out also sees that the user asked for it.
        g_stoppedByUser.store(true);
        g_backingOut.store(true);
    }
}
bool WasCanceled() { return g_stoppedByUser.load() && g_backingOut.load(); }
// Blocking refuses later requests but doesn't withdraw one already made.
void SetBackoutBlocked(bool blocked) { g_backoutBlocked.store(blocked); }
void ResetBackout() {
    g_backingOut.store(false);
    g_stoppedByUser.store(false);
    g_backoutBlocked.store(false);
}
}  // namespace InstallerEngine
