// Server choice: weights by time of day from each server's usage schedule, a random draw in
// proportion to them, deactivation of failing servers, retry budgets and the statistics line.
#include <atomic>

#include "System/Streaming/ManifestInfo.h"
#include "System/Streaming/TransferStatistics.h"
#include "System/String/Text.h"
#include "System/Time/Time.h"

namespace Zentrova::Streaming {

namespace {

std::atomic<ServerClock> g_clock{nullptr};

// The current UTC time of day in whole minutes.
Manifests::TimeOfDay TimeOfDayNow() {
    const ServerClock clock = g_clock.load();
    const int64_t now = clock != nullptr ? clock() : Time::NowNs();
    int64_t minutes = (now / Manifests::kNsPerMinute) % Manifests::kMinutesPerDay;
    // The remainder keeps the sign of the dividend, so a time before zero needs a day added:
    // minute -1 becomes 1439, which is 23:59.
    if (minutes < 0) {
        minutes += Manifests::kMinutesPerDay;
    }
    return minutes * Manifests::kNsPerMinute;
}

// An empty location would compare zero characters and match any URL, so it is ruled out first.
bool IsLocationPrefix(const std::string& location, const char* url) {
    return !location.empty() &&
           String::CompareNoCaseN(url, location.c_str(), static_cast<int>(location.size())) == 0;
}

}  // namespace

void SetServerClock(ServerClock clock) { g_clock = clock; }

// Null keeps the current source, because ChooseServer calls it without a check.
void ManifestInfo::SetRandomSource(std::unique_ptr<ManifestRandomNumberGenerator> source) {
    if (source) {
        random = std::move(source);
    }
}

std::string ManifestInfo::ChooseServer(const std::vector<std::string>& identifiers) {
    const Manifests::TimeOfDay now = TimeOfDayNow();
    // Every server with a weight now takes part; the list is not cut at a fixed length.
    std::vector<std::pair<ServerItem*, uint32_t>> candidates;
    uint32_t total = 0;
    // Stores the running total beside the server, not its own weight. Weights 100 and 300 give
    // totals 100 and 400, so a draw of 0 to 99 lands on the first and 100 to 399 on the second. An
    // identifier listed twice is added twice and gets a double share.
    auto consider = [&](ServerItem& server) {
        const int32_t weight = server.GetUsage(now);
        if (weight > 0) {
            total += static_cast<uint32_t>(weight);
            candidates.emplace_back(&server, total);
        }
    };
    if (identifiers.empty()) {
        for (auto& [id, server] : servers) {
            consider(server);
        }
    } else {
        for (const std::string& id : identifiers) {
            auto found = servers.find(id);
            if (found != servers.end()) {
                consider(found->second);
            }
        }
    }
    // Without any weight there is no range to draw from, so this returns before Next is called.
    if (total == 0) {
        return std::string();
    }
    const uint32_t draw = random->Next(total);
    for (auto& [server, runningTotal] : candidates) {
        if (runningTotal > draw) {
            server->chosenCount.fetch_add(1, std::memory_order_relaxed);
            return server->location;
        }
    }
    return std::string();
}

std::string ManifestInfo::GetFileUrl(int32_t id) {
    const FileItem* entry = FindFileByKey(id);
    if (entry == nullptr) {
        return std::string();
    }
    // The parts are joined as they are, so location and path must bring their own slashes. Without
    // a usable server the result is path and name alone.
    return ChooseServer(entry->validServers) + entry->path + entry->name;
}

// Every server whose location starts the URL is switched off if it permits that, not just the
// first match.
void ManifestInfo::DeactivateServer(const char* url, int32_t id) {
    if (url == nullptr || FindFileByKey(id) == nullptr) {
        return;
    }
    for (auto& [identifier, server] : servers) {
        if (server.canDeactivate >= 1 && IsLocationPrefix(server.location, url)) {
            server.active = false;
        }
    }
}

// The first server in map order whose location starts the URL decides; a null URL, an unknown file
// or no match gives 10.
int32_t ManifestInfo::GetMaxRetry(const char* url, int32_t id) {
    if (url != nullptr && FindFileByKey(id) != nullptr) {
        for (const auto& [identifier, server] : servers) {
            if (IsLocationPrefix(server.location, url)) {
                return server.maxRetry;
            }
        }
    }
    return 10;
}

std::string ManifestInfo::GetServerStats() {
    std::string line = "b," + std::to_string(GetTransferRate());
    for (const auto& [identifier, server] : servers) {
        const uint32_t chosen = server.chosenCount.load(std::memory_order_relaxed);
        if (chosen > 0) {
            line += "," + identifier + "," + std::to_string(chosen) + "," + (server.active ? "1" : "0");
        }
    }
    return line;
}

}  // namespace Zentrova::Streaming
