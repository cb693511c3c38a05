// The numbered settings of the BitTorrent layer and the key under which the agent's settings store
// keeps each one. Constant data; thread-safe.
#pragma once

#include <cstdint>

namespace Shared::BitTorrent {

enum SettingNumber : int32_t {
    kEnableOutgoingTCP = 0,
    kEnableOutgoingUTP = 1,
    kEnableIncomingTCP = 2,
    kEnableIncomingUTP = 3,
    kStrictEndGameMode = 4,
    kURLSeedWaitRetry = 5,
    kUserAgent = 6,
    kConnectionsLimit = 7,
    kConnectionSpeed = 8,
    kMaxPeerListSize = 9,
    kMaxPausedPeerListSize = 10,
    kMaxPexPeers = 11,
    kEnablePex = 12,
    kEnableFullFileCheck = 13,
    kDownloadRateLimit = 14,
    kLocalDownloadRateLimit = 15,
    kUploadRateLimit = 16,
    kLocalUploadRateLimit = 17,
    kListenPortMin = 18,
    kListenPortMax = 19,
    kEnableP2P = 20,
    kNumActiveWebSeeds = 21,
    kNumTestingWebSeeds = 22,
    kIntervalBetweenPerformanceAlerts = 23,
    kReportEnabled = 24,
    kReportPercentage = 25,
    kReportHost = 26,
    kReportBucket = 27,
    kReportStatsInterval = 28,
    kReportSubmissionInterval = 29,
    kReportDetailLevel = 30,
    kUrlSeedBanDuration = 31,
    kInactivityInterval = 32,
    kInactivityNotificationInterval = 33,
};

inline constexpr int32_t kSettingCount = 34;

// The key of a setting number ("EnableOutgoingTCP" for 0 ... "InactivityNotificationInterval" for
// 33); "" for a number outside 0 to 33.
const char* SettingName(int32_t number);

}  // namespace Shared::BitTorrent
