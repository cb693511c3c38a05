#include "System/Kevra/PlannedBlockMap.h"

#include <map>
#include <mutex>
#include <vector>

namespace PlannedBlockMap {
namespace {

// Planning runs on the installer's thread; the lock only keeps a stray caller from tearing the map.
std::mutex g_lock;
std::map<std::string, std::vector<bool>> g_planned;

}  // namespace

bool IsPlanned(const std::string& name, uint32_t block) {
    std::lock_guard<std::mutex> hold(g_lock);
    const auto found = g_planned.find(name);
    return found != g_planned.end() && block < found->second.size() && found->second[block];
}

void MarkPlanned(const std::string& name, uint32_t block, uint32_t blockCount) {
    std::lock_guard<std::mutex> hold(g_lock);
    std::vector<bool>& bits = g_planned.try_emplace(name, blockCount, false).first->second;
    if (block >= bits.size()) {
        bits.resize(static_cast<size_t>(block) + 1, false);
    }
    bits[block] = true;
}

void Clear() {
    std::lock_guard<std::mutex> hold(g_lock);
    g_planned.clear();
}

}  // namespace PlannedBlockMap
