#include "Duvaz/DownloadEngine/TrackerStats.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>

#include "Duvaz/Settings/Settings.h"
#include "Shared/Shared/SRegCompat/SRegCompat.h"
#include "System/URL/TestServer.h"

namespace {

using Zentrova::URL::Test::RecordedRequest;
using Zentrova::URL::Test::Reply;
using Zentrova::URL::Test::TestServer;

// This program's preference files live in a folder of its own, made before anything reads them.
struct PrivatePreferences {
    PrivatePreferences() {
        std::string pattern = (std::filesystem::temp_directory_path() / "duvaz-tracker-prefs-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) {
            folder = pattern;
            setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
        }
    }
    ~PrivatePreferences() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    std::string folder;
};
const PrivatePreferences g_preferences;

void Put(Duvaz::Settings& store, const std::string& name, const std::string& value) {
    ASSERT_TRUE(store.SetConfigXml("<settings><setting name=\"" + name + "\" value=\"" + value + "\"/></settings>"));
}

void FixedPeerId(uint8_t bytes[10]) {
    const uint8_t value[10] = {0x01, 0xAB, 0x23, 0xCD, 0x45, 0xEF, 0x67, 0x89, 0x00, 0xFF};
    std::memcpy(bytes, value, 10);
}

class TrackerStatsTest : public ::testing::Test {
protected:
    TrackerStatsTest()
        : server_([this](const RecordedRequest& request) {
              return request.target.find("event=started") != std::string::npos ? Reply::Status(startedStatus_)
                                                                                 : Reply::Ok("d8:intervali60ee");
          }) {
        Put(settings_, "tracker_stats_url_US", server_.Url("/us/announce"));
        Put(settings_, "tracker_stats_url_EU", server_.Url("/eu/announce"));
    }

    std::vector<std::string> Targets() {
        std::vector<std::string> targets;
        for (const RecordedRequest& request : server_.Requests()) {
            targets.push_back(request.target);
        }
        return targets;
    }

    int startedStatus_ = 200;
    Duvaz::Settings settings_;
    TestServer server_;
};

TEST_F(TrackerStatsTest, TheAnnouncePairReachesTheTrackerOfTheLocalesRegion) {
    TrackerStatsAnnouncer announcer(settings_, FixedPeerId);
    TrackerStatsReport report(&announcer);
    report.SetInt("stg", 1000);
    report.Init("RERO", "1234", "ENUS");
    report.SetInt("sta", 0);
    report.Send();
    report.Remove("sta");
    report.Remove("stg");

    const std::string key = announcer.Key();
    ASSERT_EQ(key.size(), 8u);
    const std::string common =
        "/us/announce?info_hash=DOTRYTHEASHVALEREALM&peer_id=01AB23CD45EF678900FF&key=" + key + "&port=3724&uploaded=0";
    EXPECT_EQ(Targets(),
              (std::vector<std::string>{
                  common + "&downloaded=0&left=1&event=started&stats=app=RERO,ver=1234,lang=ENUS,stg=1000,sta=0",
                  common + "&downloaded=1&left=0&event=stopped"}));
    EXPECT_TRUE(report.Fields().empty());
    EXPECT_TRUE(report.IsEnabled());

    // The first locale with a region fixes the tracker; the texts follow the last Init.
    report.Init("RERO", "1235", "deDE");
    report.SetInt("sta", 3);
    report.SetInt("stg", 6);
    report.SetInt("err", 77002);
    report.Send();
    const std::vector<std::string> targets = Targets();
    ASSERT_EQ(targets.size(), 4u);
    EXPECT_EQ(targets[2], common + "&downloaded=0&left=1&event=started&stats=app=RERO,ver=1235,lang=deDE,sta=3,stg=6,"
                                   "err=77002")
        << "the same peer id and key";
}

TEST_F(TrackerStatsTest, ValuesInsideTheStatsTextArePercentEncoded) {
    TrackerStatsAnnouncer announcer(settings_, FixedPeerId);
    TrackerStatsReport report(&announcer);
    report.Init("RE RO", "1.0 beta&x=1,y", "enUS");
    report.SetString("msg", "disk full, stage=2&more");
    report.SetInt64("bytes", -9000000000LL);
    EXPECT_EQ(report.StatsText(),
              "&stats=app=RE%20RO,ver=1.0%20beta%26x%3D1%2Cy,lang=enUS,msg=disk%20full%2C%20stage%3D2%26more,"
              "bytes=-9000000000");
    EXPECT_EQ(EscapeTrackerParameter("a-b.c/d_e~f+g"), "a-b.c/d_e%7Ef%2Bg");
    // A field text is cut to 255 characters, never inside an escape.
    report.SetString("long", std::string(300, ',').c_str());
    const std::vector<LogData::Field> fields = report.Fields();
    ASSERT_EQ(fields.size(), 3u);
    EXPECT_EQ(fields[2].name, "long");
    const std::string text = report.StatsText();
    const std::string longField = text.substr(text.find(",long=") + 1);
    EXPECT_LE(longField.size(), 255u);
    EXPECT_EQ(longField.size() % 3, 2u) << "\"long=\" and whole escapes: " << longField.size();
}

TEST_F(TrackerStatsTest, SettingAFieldAgainMovesItToTheEnd) {
    TrackerStatsAnnouncer announcer(settings_, FixedPeerId);
    TrackerStatsReport report(&announcer);
    report.SetInt("stg", 1);
    report.SetInt("sta", 2);
    report.SetInt("stg", 3);
    const std::vector<LogData::Field> fields = report.Fields();
    ASSERT_EQ(fields.size(), 2u);
    EXPECT_EQ(fields[0].name, "sta");
    EXPECT_EQ(fields[1].name, "stg");
    EXPECT_EQ(fields[1].number, 3);
    report.Clear();
    EXPECT_TRUE(report.Fields().empty());
    EXPECT_FALSE(report.IsEnabled());
}

TEST_F(TrackerStatsTest, NothingIsSentWhenDisabledOffTheTableOrAfterAFailedStart) {
    {
        TrackerStatsAnnouncer announcer(settings_, FixedPeerId);
        TrackerStatsReport report(&announcer);
        report.SetInt("stg", 1000);
        report.Send();  // never initialised: off
        report.Init("RERO", "1", "xxYY");
        report.Send();  // no region, no tracker
        EXPECT_EQ(announcer.TrackerUrl(), "");
    }
    {
        TrackerStatsAnnouncer announcer(settings_, FixedPeerId);
        announcer.SetLocale("enGB");
        announcer.Disable();
        EXPECT_TRUE(announcer.IsDisabled());
        EXPECT_FALSE(announcer.Send("&stats=x"));
    }
    EXPECT_EQ(server_.Count(), 0u);
    startedStatus_ = 500;
    TrackerStatsAnnouncer announcer(settings_, FixedPeerId);
    announcer.SetLocale("esMX");
    EXPECT_FALSE(announcer.Send(announcer.StatsPrefix()));
    EXPECT_EQ(server_.Count(), 1u) << "a failed started announce suppresses the stopped one";
}

TEST(TrackerStatsAddresses, SettingsWithDocumentedDefaults) {
    struct Case {
        const char* locale;
        const char* region;
    } regions[] = {{"enUS", "US"}, {"ESMX", "US"}, {"ptbr", "US"}, {"deDE", "EU"}, {"enGB", "EU"}, {"esES", "EU"},
                   {"frFR", "EU"}, {"ruRU", "EU"}, {"ptPT", "EU"}, {"koKR", "KR"}, {"zhCN", "CN"}, {"zhTW", "TW"},
                   {"itIT", ""},   {"enUS ", ""},  {"", ""}};
    for (const Case& c : regions) {
        EXPECT_EQ(TrackerRegionOfLocale(c.locale), c.region) << c.locale;
    }
    EXPECT_EQ(TrackerRegionOfLocale(nullptr), "");

    Duvaz::Settings store;
    TrackerStatsAnnouncer taiwan(store, FixedPeerId);
    taiwan.SetLocale("zhTW");
    EXPECT_EQ(taiwan.TrackerUrl(), "http://tw.tracker.zentrova.com:3724/announce");
    EXPECT_EQ(store.GetString("tracker_stats_url_TW", "?"), "http://tw.tracker.zentrova.com:3724/announce");
    EXPECT_EQ(store.GetString("tracker_stats_url", "?"), "") << "the one address for all regions is unset";

    Put(store, "tracker_stats_url_KR", "https://kr.example.net/announce?passkey=1");
    TrackerStatsAnnouncer korea(store, FixedPeerId);
    korea.SetLocale("KOKR");
    EXPECT_EQ(korea.BuildAnnounce("", false).rfind("https://kr.example.net/announce?passkey=1&info_hash=", 0), 0u);

    Put(store, "tracker_stats_url", "http://127.0.0.1:9/all");
    TrackerStatsAnnouncer anywhere(store, FixedPeerId);
    anywhere.SetLocale("zhCN");
    EXPECT_EQ(anywhere.TrackerUrl(), "http://127.0.0.1:9/all");
    anywhere.SetTrackerUrl("https://direct.example/announce");
    EXPECT_EQ(anywhere.TrackerUrl(), "https://direct.example/announce");
}

TEST(TrackerStatsIdentity, ThePeerIdIsRandomPerInstallAndTheKeyHasNoNine) {
    uint8_t first[10] = {};
    uint8_t second[10] = {};
    PreferencePeerIdBytes(first);
    SRegCompat::Flush();  // read back from the file
    PreferencePeerIdBytes(second);
    EXPECT_EQ(std::memcmp(first, second, 10), 0);
    EXPECT_TRUE(std::filesystem::exists(g_preferences.folder + "/com.zentrova.Duvaz.prefs"));

    Duvaz::Settings store;
    TrackerStatsAnnouncer announcer(store, PreferencePeerIdBytes);
    const std::string peerId = announcer.PeerId();
    ASSERT_EQ(peerId.size(), 20u);
    for (const char c : peerId) {
        EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << peerId;
    }
    EXPECT_EQ(EscapeTrackerParameter(peerId), peerId);
    EXPECT_EQ(announcer.PeerId(), peerId);
    char expected[3];
    std::snprintf(expected, sizeof(expected), "%02X", first[0]);
    EXPECT_EQ(peerId.substr(0, 2), expected);
    for (int i = 0; i < 20; ++i) {
        TrackerStatsAnnouncer fresh(store, FixedPeerId);
        const std::string key = fresh.Key();
        EXPECT_EQ(key.size(), 8u);
        EXPECT_EQ(key.find_first_not_of("012345678"), std::string::npos) << key;
        EXPECT_EQ(fresh.Key(), key);
    }
}

}  // namespace
