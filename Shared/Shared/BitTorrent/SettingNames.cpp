/*
 * Turns a setting's number into its key by a range check and an index into a constant table.
 */
#include "Shared/Shared/BitTorrent/SettingNames.h"

namespace Shared::BitTorrent {

namespace {

// The position is the setting's number, so the order must follow SettingNumber: entry 6,
// "UserAgent", is kUserAgent. One entry too few would still compile and leave a null pointer at
// the end.
constexpr const char* kNames[kSettingCount] = {
    "EnableOutgoingTCP",
    "EnableOutgoingUTP",
    "EnableIncomingTCP",
    "EnableIncomingUTP",
    "StrictEndGameMode",
    "URLSeedWaitRetry",
    "UserAgent",
    "ConnectionsLimit",
    "ConnectionSpeed",
    "MaxPeerListSize",
    "MaxPausedPeerListSize",
    "MaxPexPeers",
    "EnablePex",
    "EnableFullFileCheck",
    "DownloadRateLimit",
    "LocalDownloadRateLimit",
    "UploadRateLimit",
    "LocalUploadRateLimit",
    "ListenPortMin",
    "ListenPortMax",
    "EnableP2P",
    "NumActiveWebSeeds",
    "NumTestingWebSeeds",
    "IntervalBetweenPerformanceAlerts",
    "ReportEnabled",
    "ReportPercentage",
    "ReportHost",
    "ReportBucket",
    "ReportStatsInterval",
    "ReportSubmissionInterval",
    "ReportDetailLevel",
    "UrlSeedBanDuration",
    "InactivityInterval",
    "InactivityNotificationInterval",
};

}  // namespace

const char* SettingName(int32_t number) {
    if (number < 0 || number >= kSettingCount) {
        return "";
    }
    return kNames[number];
}

}  // namespace Shared::BitTorrent
