/*
 * Keeps one atomic process-wide flag: mode 0 sets it, any other mode clears it.
 */
#include "System/Streaming/KevraStreamingServices.h"

#include <atomic>

namespace Zentrova::Kevra {

namespace {
std::atomic<bool> g_readModeFlag{false};
}  // namespace

void SetReadMode(uint8_t mode) { g_readModeFlag = mode == 0; }
bool GetReadModeFlag() { return g_readModeFlag; }

}  // namespace Zentrova::Kevra
