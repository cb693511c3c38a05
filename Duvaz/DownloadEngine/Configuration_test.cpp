#include "Duvaz/DownloadEngine/Configuration.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Duvaz/Settings/Settings.h"
#include "Duvaz/Util/Util.h"
#include "Shared/Shared/BitTorrent/SettingNames.h"

namespace Downloader {
namespace {

namespace BT = Shared::BitTorrent;

void Put(Duvaz::Settings& store, const std::string& name, const std::string& value) {
    ASSERT_TRUE(store.SetConfigXml("<settings><setting name=\"" + name + "\" value=\"" + value + "\"/></settings>"));
}

TEST(TorrentConfiguration, DefaultsAndThresholds) {
    TorrentConfiguration configuration;
    EXPECT_EQ(configuration.GetRegion(), nullptr);
    EXPECT_EQ(configuration.GetPriorityFile(), nullptr);
    EXPECT_EQ(configuration.GetStopAtBin(), -1);
    EXPECT_EQ(configuration.GetKind(), 0);
    EXPECT_FALSE(configuration.GetRepairMode());
    EXPECT_FALSE(configuration.GetUseSparse());
    EXPECT_EQ(configuration.GetFirstThreshold(), 2147483647);
    EXPECT_EQ(configuration.GetSecondThreshold(), 2147483647);

    struct Case {
        std::vector<int32_t> given;
        std::vector<int32_t> kept;
        int32_t first;
        int32_t second;
    } cases[] = {
        {{}, {2147483647, 2147483647}, 2147483647, 2147483647},
        {{5}, {5, 2147483647}, 5, 2147483647},
        {{1, 2, 3}, {1, 2, 3}, 1, 2},
    };
    for (const Case& c : cases) {
        configuration.SetThresholds(c.given);
        EXPECT_EQ(configuration.GetThresholds(), c.kept);
        EXPECT_EQ(configuration.GetFirstThreshold(), c.first);
        EXPECT_EQ(configuration.GetSecondThreshold(), c.second);
    }
}

TEST(TorrentConfiguration, OnlyTheExactTagNextCounts) {
    struct Case {
        std::list<std::string> tags;
        bool next;
    } cases[] = {
        {{}, false}, {{"next"}, false}, {{"NEXTGEN"}, false}, {{"enUS", "NEXT"}, true}, {{"NEXT "}, false},
    };
    for (const Case& c : cases) {
        TorrentConfiguration configuration;
        configuration.SetTags(c.tags);
        EXPECT_EQ(configuration.HasNextTag(), c.next);
    }
    TorrentConfiguration configuration;
    configuration.SetTags(std::list<std::string>{"a"});
    configuration.AddTags(std::list<std::string>{"b", "NEXT"});
    EXPECT_EQ(configuration.GetTags(), (std::list<std::string>{"a", "b", "NEXT"}));
    configuration.SetTags(std::list<std::string>{"c"});
    EXPECT_EQ(configuration.GetTags(), std::list<std::string>{"c"});
}

TEST(TorrentConfiguration, ACopyKeepsEverythingButTheRegion) {
    TorrentConfiguration::Ptr original = new TorrentConfiguration;
    original->SetReservedFlag(true);
    original->SetRepairMode(true);
    original->SetUseSparse(true);
    original->SetStopAtBin(3);
    original->SetKind(TorrentConfiguration::kBackground);
    original->SetLimits(20000, 10000);
    original->SetConnectionLimit(100);
    original->SetReservedInt(7);
    original->SetReservedText("reserved");
    original->SetPriorityFile("/games/x/priority.xml");
    original->SetThresholds({10, 20, 30});
    original->SetTags(std::list<std::string>{"enUS", "NEXT"});
    original->SetRegion("EU");

    TorrentConfiguration::Ptr copy = new TorrentConfiguration(*original);
    EXPECT_EQ(copy->RefCount(), 1) << "a copy starts its own count";
    EXPECT_TRUE(copy->GetReservedFlag());
    EXPECT_TRUE(copy->GetRepairMode());
    EXPECT_TRUE(copy->GetUseSparse());
    EXPECT_EQ(copy->GetStopAtBin(), 3);
    EXPECT_EQ(copy->GetKind(), 2);
    EXPECT_EQ(copy->GetDownloadLimit(), 20000);
    EXPECT_EQ(copy->GetUploadLimit(), 10000);
    EXPECT_EQ(copy->GetConnectionLimit(), 100);
    EXPECT_EQ(copy->GetReservedInt(), 7);
    EXPECT_EQ(copy->GetReservedText(), "reserved");
    ASSERT_NE(copy->GetPriorityFile(), nullptr);
    EXPECT_STREQ(copy->GetPriorityFile(), "/games/x/priority.xml");
    EXPECT_EQ(copy->GetThresholds(), (std::vector<int32_t>{10, 20, 30}));
    EXPECT_TRUE(copy->HasNextTag());
    EXPECT_EQ(copy->GetRegion(), nullptr);
    EXPECT_STREQ(original->GetRegion(), "EU");
}

// Requests change these while the downloader thread reads them: each change is seen whole.
TEST(TorrentConfiguration, FieldsThatRequestsChangeAreReadWholeFromAnotherThread) {
    TorrentConfiguration::Ptr configuration = new TorrentConfiguration;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int32_t n = 1; n <= 20000; ++n) {
            configuration->SetKind(n % 4);
            configuration->SetLimits(n, n);
            configuration->SetStopAtBin(n % 3);
            configuration->SetThresholds({n, n});
        }
        done = true;
    });
    int torn = 0;
    while (!done) {
        auto [download, upload] = configuration->GetLimits();
        std::vector<int32_t> thresholds = configuration->GetThresholds();
        torn += download != upload || thresholds.size() != 2 || thresholds[0] != thresholds[1];
        int32_t kind = configuration->GetKind();
        torn += kind < 0 || kind > 3;
    }
    writer.join();
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(configuration->GetLimits(), std::make_pair(20000, 20000));

    // A stop-at-bin that was used goes back to none, unless another came meanwhile.
    configuration->SetStopAtBin(2);
    configuration->ClearStopAtBin(2);
    EXPECT_EQ(configuration->GetStopAtBin(), TorrentConfiguration::kNoStopBin);
    configuration->SetStopAtBin(4);
    configuration->ClearStopAtBin(2);
    EXPECT_EQ(configuration->GetStopAtBin(), 4);
}

TEST(DownloaderConfiguration, ConstructionStoresTheDefaultsOfMissingKeys) {
    Duvaz::Settings store;
    Put(store, "MaxPexPeers", "33");
    Put(store, "ListenPortMin", "7000");
    Configuration::Ptr configuration = new Configuration(store);
    const struct {
        const char* key;
        const char* value;
    } stored[] = {
        {"EnableOutgoingTCP", "1"},    {"EnableIncomingTCP", "1"},        {"EnableOutgoingUTP", "1"},
        {"EnableIncomingUTP", "1"},    {"URLSeedWaitRetry", "5"},         {"UrlSeedBanDuration", "1"},
        {"ConnectionsLimit", "50"},    {"ConnectionSpeed", "6"},          {"MaxPeerListSize", "300"},
        {"MaxPausedPeerListSize", "300"}, {"MaxPexPeers", "33"},          {"EnablePex", "1"},
        {"IntervalBetweenPerformanceAlerts", "120"}, {"ReportEnabled", "0"}, {"ReportPercentage", "0"},
        {"ReportBucket", Configuration::kDefaultReportBucket}, {"ReportStatsInterval", "20"},
        {"ReportSubmissionInterval", "360"}, {"ReportDetailLevel", "3"}, {"NumActiveWebSeeds", "5"},
        {"NumTestingWebSeeds", "2"},   {"ListenPortMin", "7000"},         {"ListenPortMax", "6999"},
    };
    for (const auto& entry : stored) {
        ASSERT_TRUE(store.Has(entry.key)) << entry.key;
        EXPECT_EQ(store.GetString(entry.key, "?"), entry.value) << entry.key;
    }
    EXPECT_FALSE(store.Has("ReportHost")) << "read on demand, not at construction";
    EXPECT_EQ(configuration->GetListenPortRange(), std::make_pair(7000, 6999));
    EXPECT_EQ(configuration->GetConnectionsLimit(), 100);
    EXPECT_EQ(configuration->GetReportBucket(), Configuration::kDefaultReportBucket);
    EXPECT_EQ(configuration->GetReportHost(), "");
    EXPECT_TRUE(store.Has("ReportHost"));
    EXPECT_EQ(configuration->GetReportStatsInterval(), 20);
    EXPECT_EQ(configuration->GetReportSubmissionInterval(), 360);
}

TEST(DownloaderConfiguration, NumberedSettingsComeFromTheStoreAtEveryRead) {
    Duvaz::Settings store;
    Configuration configuration(store);
    // Answered booleans.
    for (const int32_t number : {0, 1, 2, 3, 12}) {
        bool value = false;
        EXPECT_TRUE(configuration.GetBoolSetting(number, value)) << number;
        EXPECT_TRUE(value) << number;
    }
    bool flag = true;
    EXPECT_TRUE(configuration.GetBoolSetting(BT::kStrictEndGameMode, flag));
    EXPECT_FALSE(flag);
    EXPECT_TRUE(configuration.GetBoolSetting(BT::kEnableFullFileCheck, flag));
    EXPECT_FALSE(flag);
    EXPECT_TRUE(configuration.GetBoolSetting(BT::kEnableP2P, flag));
    EXPECT_TRUE(flag);
    EXPECT_TRUE(configuration.GetBoolSetting(BT::kReportEnabled, flag));
    EXPECT_FALSE(flag);
    // Only "1" is true, and a later store value takes effect at the next read.
    Put(store, "EnablePex", "true");
    EXPECT_TRUE(configuration.GetBoolSetting(BT::kEnablePex, flag));
    EXPECT_FALSE(flag);
    // Integers: the store's, or the record's own; "ConnectionsLimit" of the store does not enter.
    const struct {
        int32_t number;
        int32_t value;
    } integers[] = {{5, 5}, {7, 100}, {8, 6}, {9, 300}, {10, 300}, {11, 10}, {14, 0}, {15, 0}, {16, 0},
                    {17, 0}, {21, 5}, {22, 2}, {23, 120}, {25, 0}, {28, 20}, {29, 360}, {30, 3}, {31, 1}};
    for (const auto& entry : integers) {
        int32_t value = -5;
        EXPECT_TRUE(configuration.GetIntSetting(entry.number, value)) << entry.number;
        EXPECT_EQ(value, entry.value) << entry.number;
    }
    Put(store, "ConnectionSpeed", "abc");
    Put(store, "ConnectionsLimit", "7");
    int32_t value = -5;
    EXPECT_TRUE(configuration.GetIntSetting(BT::kConnectionSpeed, value));
    EXPECT_EQ(value, 0) << "a text that is not a number counts as 0";
    EXPECT_TRUE(configuration.GetIntSetting(BT::kConnectionsLimit, value));
    EXPECT_EQ(value, 100);
    // Numbers a reader does not serve leave the value alone.
    for (const int32_t number : {18, 19, 32, 33, 6, 0, 34, -1}) {
        value = -5;
        EXPECT_FALSE(configuration.GetIntSetting(number, value)) << number;
        EXPECT_EQ(value, -5) << number;
    }
    for (const int32_t number : {5, 6, 18, 33}) {
        flag = true;
        EXPECT_FALSE(configuration.GetBoolSetting(number, flag)) << number;
        EXPECT_TRUE(flag) << number;
    }
    // Texts: the user agent; the report host and bucket are written but not answered.
    std::string text;
    EXPECT_TRUE(configuration.GetStringSetting(BT::kUserAgent, text));
    EXPECT_EQ(text, "ZentrovaAgent/" + Duvaz::Util::GetBundleVersionText());
    Put(store, "ReportHost", "stats.example.net");
    EXPECT_FALSE(configuration.GetStringSetting(BT::kReportHost, text));
    EXPECT_EQ(text, "stats.example.net");
    EXPECT_FALSE(configuration.GetStringSetting(BT::kReportBucket, text));
    EXPECT_EQ(text, Configuration::kDefaultReportBucket);
    text = "unchanged";
    EXPECT_FALSE(configuration.GetStringSetting(BT::kConnectionSpeed, text));
    EXPECT_EQ(text, "unchanged");
}

TEST(DownloaderConfiguration, FlagSettersWriteTheChangeLog) {
    Duvaz::Settings store;
    Configuration configuration(store);
    EXPECT_FALSE(configuration.HasChangeLog());
    configuration.SetUpdateP2PEnabled(false);
    configuration.SetUseLocalServiceDiscovery(false);
    configuration.SetUseLocalServiceDiscovery(true);
    EXPECT_FALSE(configuration.IsUpdateP2PEnabled());
    bool p2p = true;
    EXPECT_TRUE(configuration.GetBoolSetting(BT::kEnableP2P, p2p));
    EXPECT_FALSE(p2p);
    EXPECT_TRUE(configuration.GetUseLocalServiceDiscovery());
    ASSERT_TRUE(configuration.HasChangeLog());
    std::list<std::string> lines{"caller's line"};
    configuration.TakeChangeLog(lines);
    EXPECT_EQ(lines, (std::list<std::string>{"Change update_p2p_enabled - previous: true new: false",
                                             "Change use_local_service_discovery - previous: true new: false",
                                             "Change use_local_service_discovery - previous: false new: true"}));
    ASSERT_TRUE(configuration.HasChangeLog()) << "the exchange hands the caller's list back";
    configuration.ClearChangeLog();
    EXPECT_FALSE(configuration.HasChangeLog());
    configuration.AppendLog("x");
    EXPECT_TRUE(configuration.HasChangeLog());
    EXPECT_FALSE(configuration.TakePendingFlag());
}

}  // namespace
}  // namespace Downloader
