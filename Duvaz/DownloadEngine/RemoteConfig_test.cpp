/*
 * Exercises the way from a patch service answer to the streaming manifest text. The plain TEST
 * cases hand strings straight to the splitting, vetting, XML and record functions. The
 * RemoteConfigTest cases run the chain against a local server: a query fills the component
 * answers, Load fetches the XML named by the pair's answer, and WriteMfil turns the record into
 * text. Those cases set the patch answer and XML bodies before the step that requests them,
 * because the server replies with what the fixture holds at that moment. Where the manifest must
 * fail, the output starts as "untouched" to show it is left alone.
 */
#include "Duvaz/DownloadEngine/RemoteConfig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "Duvaz/Versioning/ConfigBlobs.h"
#include "System/URL/TestServer.h"

namespace Downloader {
namespace {

using Version::ComponentRecord;
using Version::FourCharCode;
using Zentrova::URL::Test::RecordedRequest;
using Zentrova::URL::Test::Reply;
using Zentrova::URL::Test::TestServer;

const FourCharCode kProgram = FourCharCode::FromString("WoW");
const FourCharCode kLocale = FourCharCode::FromString("enUS");
// The torrent digest mixes lower and upper case on purpose: both must count as hexadecimal digits,
// and file names must keep the letters as they came.
constexpr const char kTorrentDigest[] = "0123456789abcdef0123456789ABCDEF";
constexpr const char kMfilDigest[] = "fedcba9876543210fedcba9876543210";

// Hands back the record even when the document is malformed, so it may hold what was read before
// the error. A caller that cares has to pass wellFormed.
RemoteConfigData Parse(const std::string& xml, bool* wellFormed = nullptr,
                       std::vector<std::string>* skipped = nullptr) {
    RemoteConfigData record(kProgram);
    const bool parsed = ParseConfigXml(xml.data(), xml.size(), &record, skipped);
    if (wellFormed != nullptr) {
        *wellFormed = parsed;
    }
    return record;
}

// The number of pieces is the number of semicolons plus one, so an empty text still gives one
// empty piece and a trailing ';' adds one. In the second case ";;" yields the empty third piece,
// and "  12 " loses its front blanks but keeps the one at the end. Load relies on this count when
// it asks for exactly four pieces.
TEST(ComponentAnswer, PiecesLoseLeadingBlanksOnly) {
    struct Case {
        const char* text;
        std::list<std::string> pieces;
    } cases[] = {
        {"a;b;c;d", {"a", "b", "c", "d"}},
        {"  \thttp://x/c.xml ; digest ;;  12 ", {"http://x/c.xml ", "digest ", "", "12 "}},
        {"a;b;c;d;", {"a", "b", "c", "d", ""}},
        {"", {""}},
        {";", {"", ""}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SplitComponentAnswer(c.text), c.pieces) << c.text;
    }
}

// The build number must not be empty, while a digest may be. "1..2" fails although each of its
// characters is allowed, because of the double dot, and "15050 " fails on the trailing blank that
// splitting leaves in place. The bad digests cover 31 digits, 32 characters with a 'g' among them,
// and a path prefix.
TEST(ComponentAnswer, OnlyPiecesThatCanNameAFileAreTaken) {
    struct Case {
        const char* build;
        const char* torrent;
        const char* mfil;
        bool safe;
    } cases[] = {
        {"15050", kTorrentDigest, kMfilDigest, true},
        {"5.0.1_b-x", "", "", true},
        {"", kTorrentDigest, kMfilDigest, false},
        {"..", kTorrentDigest, kMfilDigest, false},
        {"1..2", kTorrentDigest, kMfilDigest, false},
        {"../../etc", kTorrentDigest, kMfilDigest, false},
        {"a/b", kTorrentDigest, kMfilDigest, false},
        {"15050 ", kTorrentDigest, kMfilDigest, false},
        {"15050", "0123456789abcdef0123456789abcde", kMfilDigest, false},
        {"15050", kTorrentDigest, "fedcba9876543210fedcba987654321g", false},
        {"15050", kTorrentDigest, "../fedcba9876543210fedcba98765432", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AnswerPiecesAreSafe(c.build, c.torrent, c.mfil), c.safe) << c.build << " " << c.torrent << " " << c.mfil;
    }
}

// The product is compared with case, so "wow" does not match the record's "WoW", and servers
// before or after the version element are ignored. A priority file counts even outside that
// element. Attribute order and unknown attributes do not matter, but a server needs both its id
// and its URL.
TEST(ConfigXml, ElementsOfTheMatchingProductOnly) {
    bool wellFormed = false;
    RemoteConfigData record = Parse(
        "<config>"
        "<server id=\"outside\" url=\"http://outside/\"/>"
        "<priorityfile product=\"WoW\" type=\"Base\" url=\"p/base-0123456789abcdef0123456789abcdef.xml\"/>"
        "<version product=\"wow\"><server id=\"lower\" url=\"http://lower/\"/></version>"
        "<version product=\"WoW\">"
        "  <server id=\"a\" url=\"http://cdn-a.example/wow\"/>"
        "  <server url=\"http://cdn-b.example/wow/\" id=\"b\" extra=\"1\"/>"
        "  <server id=\"only-id\"/>"
        "  <server url=\"http://no-id/\"/>"
        "  <threshold speed=\"100\" red=\"10\" yellow=\"20\" trial_red=\"5\"/>"
        "  <threshold speed=\"200\" red=\"11\" yellow=\"21\"/>"
        "  <threshold speed=\"300\" red=\"12\" yellow=\"22\" trial_red=\"-4\"/>"
        "  <threshold speed=\"400\" red=\"13\"/>"
        "  <threshold speed=\"-1\" red=\"14\" yellow=\"24\"/>"
        "  <setting name=\"enablebgdownload\" value=\"1\"/>"
        "  <setting name=\"localeset\" value=\"first\"/>"
        "  <setting name=\"localeset\" value=\"second\"/>"
        "  <setting name=\"novalue\"/>"
        "  <setting value=\"noname\"/>"
        "</version>"
        "<server id=\"after\" url=\"http://after/\"/>"
        "</config>",
        &wellFormed);
    EXPECT_TRUE(wellFormed);
    const std::vector<std::pair<std::string, std::string>> servers{{"a", "http://cdn-a.example/wow/"},
                                                                   {"b", "http://cdn-b.example/wow/"}};
    EXPECT_EQ(record.GetServers(), servers);
    // Five thresholds are given and three stay: speed 400 has no yellow and the last one has a
    // negative speed, so both are dropped. A missing or negative trial_red does not drop an entry.
    ASSERT_EQ(record.GetThresholds().size(), 3u);
    EXPECT_EQ(record.GetThresholds()[0].speed, 100);
    EXPECT_EQ(record.GetThresholds()[0].red, 10);
    EXPECT_EQ(record.GetThresholds()[0].yellow, 20);
    EXPECT_EQ(record.GetThresholds()[0].trialRed, 5);
    EXPECT_EQ(record.GetThresholds()[1].trialRed, 11) << "a missing trial_red takes red";
    EXPECT_EQ(record.GetThresholds()[2].trialRed, 12) << "a negative trial_red takes red";
    EXPECT_EQ(record.GetEnableBgDownload(), "1");
    // When a name occurs twice, the later value replaces the earlier one.
    EXPECT_EQ(record.GetLocaleSet(), "second");
    EXPECT_EQ(record.GetSetting("novalue"), "");
    // The setting that has a value but no name must not be stored under the empty name, or
    // "noname" would come back here.
    EXPECT_EQ(record.GetSetting(""), "");
    // The lookup uses other letter case than the document, which works because both sides go
    // through the lower-cased key. The URL has 39 characters before its dot, more than 32, so the
    // last 32 of them become the digest.
    EXPECT_EQ(record.GetPriorityFileDigest("WOW", "base"), "0123456789abcdef0123456789abcdef");
}

// The XML reader turns &#13;&#10; into a real CR LF. The manifest has one entry per line, so such
// an id would add a line of its own there. A skipped server does not make the document malformed,
// and the servers after it are still read.
TEST(ConfigXml, ServersWithControlCharactersAreSkippedAndReported) {
    std::vector<std::string> skipped;
    bool wellFormed = false;
    RemoteConfigData record = Parse(
        "<version product=\"WoW\">"
        "<server id=\"evil&#13;&#10;server=planted\" url=\"http://cdn-x.example/\"/>"
        "<server id=\"tab\" url=\"http://cdn-y.example/&#9;x\"/>"
        "<server id=\"good\" url=\"http://cdn-z.example/\"/>"
        "</version>",
        &wellFormed, &skipped);
    EXPECT_TRUE(wellFormed);
    EXPECT_EQ(record.GetServers(),
              (std::vector<std::pair<std::string, std::string>>{{"good", "http://cdn-z.example/"}}));
    ASSERT_EQ(skipped.size(), 2u);
    // The report writes each control character as a visible escape, so CR LF becomes \x0D\x0A and
    // the entry stays on one line.
    EXPECT_EQ(skipped[0], "id=evil\\x0D\\x0Aserver=planted url=http://cdn-x.example/");
    EXPECT_NE(skipped[1].find("\\x09"), std::string::npos);
}

TEST(ConfigXml, MalformedDocumentsFail) {
    for (const char* xml : {"", "<version product=\"WoW\">", "<version product=\"WoW\"><server id=\"a\" url=\"u\"/>",
                            "<a></b>", "not xml at all"}) {
        // Starts as true so that the check passes only if the parse really reported a failure.
        bool wellFormed = true;
        Parse(xml, &wellFormed);
        EXPECT_FALSE(wellFormed) << xml;
    }
}

TEST(ConfigData, PriorityFilesByLowerCasedKey) {
    RemoteConfigData record(kProgram);
    record.AddServer("a", "http://cdn.example/base");
    record.AddPriorityFile("WoW", "Base", "path/file-0123456789ABCDEF0123456789abcdef.xml");
    // Exactly 32 characters precede the dot. The rule asks for more than 32, so no digest is
    // taken.
    record.AddPriorityFile("wow", "short", "0123456789abcdef0123456789abcdef.xml");
    // Without a dot there is no place to count back from, so the entry gets no digest however long
    // the URL is.
    record.AddPriorityFile("wow", "nodot", "path/0123456789abcdef0123456789abcdef0123");
    EXPECT_EQ(record.GetPriorityFileUrl("WOW", "BASE"),
              "http://cdn.example/base/path/file-0123456789ABCDEF0123456789abcdef.xml");
    // The key is lower-cased but the digest is not: it keeps the letters of the URL.
    EXPECT_EQ(record.GetPriorityFileDigest("wow", "base"), "0123456789ABCDEF0123456789abcdef");
    EXPECT_EQ(record.GetPriorityFileDigest("wow", "short"), "") << "32 characters before the dot";
    EXPECT_EQ(record.GetPriorityFileDigest("wow", "nodot"), "");
    EXPECT_EQ(record.GetPriorityFileUrl("wow", "missing"), "");
    // Sets a digest by hand for an entry whose URL gave none; "Short" and "short" lead to the same
    // key.
    record.SetPriorityFileDigest("WoW", "Short", "abc");
    EXPECT_EQ(record.GetPriorityFileDigest("wow", "short"), "abc");

    // Keys are cut to 63 bytes before they are lower-cased: types that differ later share an entry.
    const std::string longType(70, 'T');
    record.AddPriorityFile("WoW", longType + "one", "first.xml");
    record.AddPriorityFile("wow", longType + "two", "second.xml");
    EXPECT_EQ(RemoteConfigData::PriorityFileKey("WoW", longType + "one").size(), 63u);
    // The suffixes lie beyond the cut, so a third one finds the shared entry as well, and it holds
    // the URL that was added last.
    EXPECT_EQ(record.GetPriorityFileUrl("WOW", longType + "three"), "http://cdn.example/base/second.xml");
}

TEST(ConfigData, PortRangeLevelAndServerChoice) {
    // A null pointer means the setting is not made at all. With only the low end at 7000, the high
    // end stays at its default 6999 and the low end is pulled down to it, giving 6999 to 6999.
    // Text that is not a number falls back to the defaults.
    struct Case {
        const char* low;
        const char* high;
        std::pair<int32_t, int32_t> range;
    } cases[] = {
        {nullptr, nullptr, {6881, 6999}}, {"7000", nullptr, {6999, 6999}}, {"abc", "x", {6881, 6999}},
        {"7100", "7200", {7100, 7200}},
    };
    for (const Case& c : cases) {
        RemoteConfigData record(kProgram);
        if (c.low != nullptr) {
            record.SetSetting("PortRangeMin", c.low);
        }
        if (c.high != nullptr) {
            record.SetSetting("PortRangeMax", c.high);
        }
        EXPECT_EQ(record.GetPortRange(), c.range) << (c.low ? c.low : "-") << " " << (c.high ? c.high : "-");
    }

    // The first call works on -1: -1 * 90 / 100 is 0 in integer division, so the floor of 100
    // wins. The next call gives 100 * 90 / 100 = 90, above its floor of 0.
    RemoteConfigData level(kProgram);
    EXPECT_EQ(level.DecayLevel(100), 100) << "from the initial -1";
    EXPECT_EQ(level.DecayLevel(0), 90);
    RemoteConfigData high(kProgram);
    high.DecayLevel(1000);
    EXPECT_EQ(high.DecayLevel(100), 900);
    RemoteConfigData low(kProgram);
    // 105 decays to 94, which is below the floor, so the answer is 100.
    low.DecayLevel(105);
    EXPECT_EQ(low.DecayLevel(100), 100);
    RemoteConfigData huge(kProgram);
    huge.DecayLevel(INT64_MAX);
    // INT64_MAX * 90 does not fit in 64 bits, so the decay must not simply multiply first in
    // int64_t. The expected value is worked out in 128 bits; 9 / 10 truncates to the same result
    // as 90 / 100.
    EXPECT_EQ(huge.DecayLevel(0), static_cast<int64_t>(static_cast<__int128>(INT64_MAX) * 9 / 10));

    RemoteConfigData none(kProgram);
    EXPECT_EQ(none.GetServerUrl(), "");
    // Without a server the torrent URL is empty too, not a bare file name.
    EXPECT_EQ(none.GetTorrentUrl(), "");
    RemoteConfigData one(kProgram);
    one.AddServer("a", "http://a/");
    // False here means there was nothing to switch to; the single server is still chosen, as the
    // next check shows.
    EXPECT_FALSE(one.ChooseServer());
    EXPECT_EQ(one.GetServerUrl(), "http://a/");
    RemoteConfigData three(kProgram);
    for (const char* id : {"a", "b", "c"}) {
        three.AddServer(id, std::string("http://") + id);
    }
    const std::string chosen = three.GetServerUrl();
    EXPECT_EQ(three.GetServerUrl(), chosen) << "chosen once, then kept";
    // This call may leave index 0, by wrapping from 2 or by a random pick. From 0 the next choice
    // is random again, so the step by one can be checked only for a higher index, for example 2 to
    // (2 + 1) % 3 = 0.
    ASSERT_TRUE(three.ChooseServer());
    if (three.GetChosenServerIndex() > 0) {
        const int32_t before = three.GetChosenServerIndex();
        ASSERT_TRUE(three.ChooseServer());
        EXPECT_EQ(three.GetChosenServerIndex(), (before + 1) % 3);
    }
}

// The prefix is cut to four characters and lower-cased, so "WoWXtra" gives "wowx", while the
// digests enter the file names unchanged.
TEST(ConfigData, NamesAndDigestOfTheAnswer) {
    RemoteConfigData record(FourCharCode::FromString("WoWXtra"));
    record.SetAnswerPieces("http://x/c.xml", kTorrentDigest, kMfilDigest, "15050");
    EXPECT_EQ(record.GetProgramPrefix(), "wowx");
    EXPECT_EQ(record.GetTorrentFileName(), std::string("wowx-15050-") + kTorrentDigest + ".torrent");
    EXPECT_EQ(record.GetMfilFileName(), std::string("wowx-15050-") + kMfilDigest + ".mfil");
    uint8_t digest[16];
    record.GetTorrentDigest(digest);
    EXPECT_EQ(digest[0], 0x01);
    // The last byte comes from the upper-case "EF", so the conversion has to accept both cases.
    EXPECT_EQ(digest[15], 0xEF);
    // The buffer still holds the earlier digest, so the zeros below prove that an empty text
    // overwrites all 16 bytes.
    record.SetAnswerPieces("", "", "", "1");
    record.GetTorrentDigest(digest);
    for (const uint8_t byte : digest) {
        EXPECT_EQ(byte, 0);
    }
    record.AddServer("a", "http://cdn/");
    record.SetSetting("baseline-enUS", "base/enUS.kvr");
    EXPECT_EQ(record.GetBaselineUrl("enUS"), "http://cdn/base/enUS.kvr");
    // An empty digest leaves its place empty but keeps both dashes in the name.
    EXPECT_EQ(record.GetTorrentUrl(), "http://cdn/wowx-1-.torrent");
}

// The patch service and the configuration XML from local servers.
class RemoteConfigTest : public ::testing::Test {
protected:
    RemoteConfigTest()
        : server_([this](const RecordedRequest& request) { return Answer(request); }), versioner_(new Duvaz::InstructionsVersioner(std::string(), "WoW")) {}

    // Routes by target: the patch answer, the configuration XML, or 404 for anything else, which
    // one test uses to make a query fail. The lock is needed because the test body changes the
    // same members through the setters below.
    Reply Answer(const RecordedRequest& request) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (request.target == "/patch") {
            return Reply::Ok(patchAnswer_);
        }
        if (request.target == "/config.xml") {
            // Counted before the body is chosen, so requests that end in a 500 count as well. The
            // test of the ten attempts depends on it.
            ++configFetches_;
            if (!configBodies_.empty()) {
                Reply reply = Reply::Ok(configBodies_.front());
                // Bodies are used up in order, but the last one stays and answers every later
                // request. The reply is built before the erase, which removes the string it is
                // made from.
                if (configBodies_.size() > 1) {
                    configBodies_.erase(configBodies_.begin());
                }
                return reply;
            }
            return Reply::Status(500);
        }
        return Reply::Status(404);
    }

    // Puts the pieces, unescaped, into the answer for ("WoW", "enUS"). Its version "1" differs
    // from the "retail" that is sent, yet it is found, since answers are matched by program and
    // component. The "Rero" record is there because the query asks for it too.
    void AnswerWith(const std::string& pieces) {
        std::lock_guard<std::mutex> guard(mutex_);
        patchAnswer_ = "<version program=\"WoW\"><record program=\"Rero\" component=\"cdn\">ignored</record>"
                       "<record program=\"WoW\" component=\"enUS\" version=\"1\">" +
                       pieces + "</record></version>";
    }
    void ServeConfig(std::vector<std::string> bodies) {
        std::lock_guard<std::mutex> guard(mutex_);
        configBodies_ = std::move(bodies);
    }
    int ConfigFetches() {
        std::lock_guard<std::mutex> guard(mutex_);
        return configFetches_;
    }
    // Gives the order the answer must have: configuration URL, torrent digest, partial manifest
    // digest, build number.
    std::string Pieces(const std::string& build = "15050") const {
        return server_.Url("/config.xml") + ";" + kTorrentDigest + ";" + kMfilDigest + ";" + build;
    }
    // Sends the same two records as MakeStreamingManifest does for this product. The callback
    // copies each text into the vector, and a null log drops the lines.
    bool Query(RemoteConfig& config, std::vector<std::string>* log = nullptr) {
        const std::vector<ComponentRecord> records{
            ComponentRecord(FourCharCode::FromString("Rero"), FourCharCode::FromString("cdn"), "", ""),
            ComponentRecord(kProgram, kLocale, "", "retail")};
        return config.QueryComponents(records, server_.Url("/patch"), [log](const char* text) {
            if (log != nullptr) {
                log->push_back(text);
            }
        });
    }

    std::mutex mutex_;
    std::string patchAnswer_;
    std::vector<std::string> configBodies_;
    int configFetches_ = 0;
    // Declared after the mutex and the data that Answer uses. Members are built in this order and
    // destroyed in reverse, so that state exists before the server can call Answer and outlives
    // the server.
    TestServer server_;
    // The versioner gives the program of the documents and keeps the result codes.
    Duvaz::RemoteVersionerPtr versioner_;
};

// Compares the whole text, so line ends, the tab and the missing final line end are all fixed
// here. The URL "U" comes out as "U/" because the record adds the slash when the server is stored.
TEST_F(RemoteConfigTest, OneServerGivesTheExactManifestText) {
    AnswerWith(Pieces());
    ServeConfig({"<config><version product=\"WoW\"><server id=\"S\" url=\"U\"/></version></config>"});
    RemoteConfig config(versioner_.Get(), kProgram);
    std::vector<std::string> log;
    ASSERT_TRUE(Query(config, &log));
    EXPECT_EQ(config.GetLastQueryStatus(), 0);
    ASSERT_FALSE(server_.Requests().empty());
    EXPECT_EQ(server_.Requests()[0].body,
              "<version program=\"WoW\"><record program=\"Rero\" component=\"cdn\" version=\"\" />"
              "<record program=\"WoW\" component=\"enUS\" version=\"retail\" /></version>\r\n")
        << "the client ends every body with a line end";
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[0], "--Post to Patch Service succeeded (1 attempts).");

    std::string mfil = "untouched";
    ASSERT_TRUE(config.WriteMfil(kProgram, kLocale, "retail", &mfil));
    EXPECT_EQ(mfil, std::string("version=2\r\nserver=S\r\n\tlocation=U/\r\nmanifest_partial=wow-15050-") +
                        kMfilDigest + ".mfil");
    EXPECT_TRUE(config.IsLoaded());
    // Loaded once: the record stays, nothing is fetched again.
    ASSERT_TRUE(config.WriteMfil(kProgram, kLocale, "retail", &mfil));
    EXPECT_EQ(ConfigFetches(), 1);
    RemoteConfigData& data = config.GetData(kProgram, kLocale, "retail");
    EXPECT_EQ(data.GetConfigUrl(), server_.Url("/config.xml"));
    EXPECT_EQ(data.GetTorrentDigestText(), kTorrentDigest);
    EXPECT_EQ(data.GetBuildNumber(), "15050");
    EXPECT_EQ(data.GetTorrentUrl(), std::string("U/wow-15050-") + kTorrentDigest + ".torrent");
}

TEST_F(RemoteConfigTest, TheInstallersStepMakesTheManifestInOneCall) {
    AnswerWith(Pieces());
    ServeConfig({"<version product=\"WoW\"><server id=\"S\" url=\"U\"/></version>"});
    std::string mfil = "untouched";
    ASSERT_TRUE(MakeStreamingManifest(versioner_.Get(), server_.Url("/patch"), "WoW", "enUS", "retail", &mfil, nullptr));
    EXPECT_EQ(mfil, std::string("version=2\r\nserver=S\r\n\tlocation=U/\r\nmanifest_partial=wow-15050-") +
                        kMfilDigest + ".mfil");
    ASSERT_FALSE(server_.Requests().empty());
    EXPECT_NE(server_.Requests()[0].body.find("<record program=\"Rero\" component=\"cdn\" version=\"\" /><record "
                                              "program=\"WoW\" component=\"enUS\" version=\"retail\" />"),
              std::string::npos);
    // The server still answers for "enUS" alone, so the query brings nothing for ("WoW", "deDE")
    // and the manifest step fails.
    mfil = "untouched";
    EXPECT_FALSE(MakeStreamingManifest(versioner_.Get(), server_.Url("/patch"), "WoW", "deDE", "retail", &mfil, nullptr));
    EXPECT_EQ(mfil, "untouched");
}

// A document without an element for the product is well-formed and loads. The result is a manifest
// without servers, not a failure.
TEST_F(RemoteConfigTest, NoServerGivesTheTwoLinesAlone) {
    AnswerWith(Pieces("B"));
    ServeConfig({"<config><version product=\"Other\"><server id=\"S\" url=\"U\"/></version></config>"});
    RemoteConfig config(versioner_.Get(), kProgram);
    ASSERT_TRUE(Query(config));
    std::string mfil;
    ASSERT_TRUE(config.WriteMfil(kProgram, kLocale, "retail", &mfil));
    EXPECT_EQ(mfil, std::string("version=2\r\nmanifest_partial=wow-B-") + kMfilDigest + ".mfil");
}

// The URL has 19 + 1100 = 1119 characters. Length is judged when the manifest is written, not when
// the XML is read: the server's id line is left out together with its location, and the next
// server still follows.
TEST_F(RemoteConfigTest, AServerTooLongForItsLinesIsLeftOutOfTheManifest) {
    AnswerWith(Pieces("B"));
    const std::string longUrl = "http://cdn.example/" + std::string(1100, 'x');
    ServeConfig({"<version product=\"WoW\"><server id=\"long\" url=\"" + longUrl +
                 "\"/><server id=\"S\" url=\"U\"/></version>"});
    RemoteConfig config(versioner_.Get(), kProgram);
    ASSERT_TRUE(Query(config));
    std::string mfil;
    ASSERT_TRUE(config.WriteMfil(kProgram, kLocale, "retail", &mfil));
    EXPECT_EQ(mfil, std::string("version=2\r\nserver=S\r\n\tlocation=U/\r\nmanifest_partial=wow-B-") + kMfilDigest +
                        ".mfil");
    EXPECT_EQ(config.GetData(kProgram, kLocale, "retail").GetServers().size(), 2u) << "the record keeps it";
}

// The query itself succeeds each time, because the pieces are judged in Load, before any download.
// The cases are five pieces, a trailing ';' that makes an empty fifth, three pieces, a build
// number with a path, a torrent digest that is not hexadecimal, and an empty build number.
TEST_F(RemoteConfigTest, AnswersThatAreNotFourSafePiecesFailWithoutAFetch) {
    ServeConfig({"<version product=\"WoW\"><server id=\"S\" url=\"U\"/></version>"});
    const std::string url = server_.Url("/config.xml");
    for (const std::string& pieces :
         {url + ";" + kTorrentDigest + ";" + kMfilDigest + ";15050;extra",
          url + ";" + kTorrentDigest + ";" + kMfilDigest + ";15050;", url + ";" + kTorrentDigest + ";15050",
          url + ";" + kTorrentDigest + ";" + kMfilDigest + ";../../x", url + ";nothex;" + kMfilDigest + ";15050",
          url + ";" + kTorrentDigest + ";" + kMfilDigest + ";"}) {
        AnswerWith(pieces);
        RemoteConfig config(versioner_.Get(), kProgram);
        ASSERT_TRUE(Query(config));
        std::string mfil = "untouched";
        EXPECT_FALSE(config.WriteMfil(kProgram, kLocale, "retail", &mfil)) << pieces;
        EXPECT_EQ(mfil, "untouched");
        EXPECT_FALSE(config.IsLoaded());
    }
    EXPECT_EQ(ConfigFetches(), 0);
    // No answer for the pair at all.
    RemoteConfig config(versioner_.Get(), kProgram);
    EXPECT_FALSE(config.Load(kProgram, FourCharCode::FromString("deDE"), "retail"));
}

// The first body breaks off after a complete server element, so "half" has been read by the time
// the error shows. It must not turn up in the manifest of the next attempt.
TEST_F(RemoteConfigTest, MalformedXmlFailsAndTheNextParseReplacesTheList) {
    AnswerWith(Pieces());
    ServeConfig({"<config><version product=\"WoW\"><server id=\"half\" url=\"http://half/\"/>",
                 "<config><version product=\"WoW\"><server id=\"whole\" url=\"http://whole/\"/></version></config>"});
    RemoteConfig config(versioner_.Get(), kProgram);
    ASSERT_TRUE(Query(config));
    std::string mfil = "untouched";
    EXPECT_FALSE(config.WriteMfil(kProgram, kLocale, "retail", &mfil));
    EXPECT_EQ(mfil, "untouched");
    EXPECT_FALSE(config.IsLoaded());
    // A malformed XML leaves the component answers in place, so the next WriteMfil can load again
    // without a new query.
    EXPECT_TRUE(config.GetAnswers().size() == 2u);
    ASSERT_TRUE(config.WriteMfil(kProgram, kLocale, "retail", &mfil));
    EXPECT_EQ(mfil, std::string("version=2\r\nserver=whole\r\n\tlocation=http://whole/\r\nmanifest_partial=wow-15050-") +
                        kMfilDigest + ".mfil");
    // One fetch for each WriteMfil: the download retries failed requests, not a body that arrived
    // but does not parse.
    EXPECT_EQ(ConfigFetches(), 2);
}

TEST_F(RemoteConfigTest, ADownloadThatNeverSucceedsGivesUpAfterTenAttempts) {
    AnswerWith(Pieces());
    // With no bodies, each request for the XML is answered with status 500.
    ServeConfig({});
    RemoteConfig config(versioner_.Get(), kProgram);
    ASSERT_TRUE(Query(config));
    EXPECT_FALSE(config.Load(kProgram, kLocale, "retail"));
    EXPECT_EQ(ConfigFetches(), 10);
    EXPECT_FALSE(config.IsLoaded());
}

TEST_F(RemoteConfigTest, AFailedQueryLeavesNoAnswers) {
    RemoteConfig config(versioner_.Get(), kProgram);
    Version::ComponentAnswers texts;
    // Two pieces are enough here; SetAnswers does not ask for four, as that check belongs to Load.
    texts[ComponentRecord(kProgram, kLocale, "", "")] = "a;b";
    config.SetAnswers(texts);
    ASSERT_EQ(config.GetAnswers().size(), 1u);
    std::vector<std::string> log;
    const std::vector<ComponentRecord> records{ComponentRecord(kProgram, kLocale, "", "")};
    EXPECT_FALSE(config.QueryComponents(records, server_.Url("/missing"), [&log](const char* text) {
        log.push_back(text);
    }));
    // The answers set beforehand are gone too, so a failed query cannot leave old ones for a later
    // Load to use.
    EXPECT_TRUE(config.GetAnswers().empty());
    EXPECT_EQ(config.GetLastQueryStatus(), 3) << "the 404 of the last attempt";
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0].rfind("--http_patch_error_404\n", 0), 0u) << log[0];
    EXPECT_NE(log[0].find("\n10"), std::string::npos);
}

// The first record for a pair wins, so "second" is dropped. "WoWClassic" answers the sent "WoWC"
// because a code is compared by its first four characters. Attribute order and a version differing
// from the sent one do not prevent a match.
TEST(ComponentAnswers, EachSentRecordIsAnsweredOnceByProgramAndComponent) {
    const std::vector<ComponentRecord> sent{
        ComponentRecord(FourCharCode::FromString("GL2"), FourCharCode::FromString("1Plr"), "", ""),
        ComponentRecord(FourCharCode::FromString("WoWC"), FourCharCode::FromString("base"), "", "")};
    const std::string answer =
        "<version>"
        "<record program=\"GL2\" version=\"1\" component=\"1Plr\">x</record>"
        "<record program=\"GL2\" component=\"1Plr\">second</record>"
        "<record program=\"WoWClassic\" component=\"base\">a&amp;b</record>"
        "</version>";
    Version::ComponentAnswers answers;
    ASSERT_TRUE(Version::ReadComponentAnswers(answer.data(), answer.size(), sent, &answers));
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[sent[0]], "x");
    EXPECT_EQ(answers[sent[1]], "a&b") << "an entity does not cut the text";
    // A malformed answer gives false and leaves the two answers already in the map.
    EXPECT_FALSE(Version::ReadComponentAnswers("<version>", 9, sent, &answers));
    EXPECT_EQ(answers.size(), 2u);
    // Upper-case letters pack to smaller values.
    EXPECT_TRUE(Version::ComponentKey::Less(
        ComponentRecord(FourCharCode::FromString("GL2"), FourCharCode::FromString("Mac"), "", ""),
        ComponentRecord(FourCharCode::FromString("GL2"), FourCharCode::FromString("base"), "", "")));
    // This is not plain string equality: GL2 matches the text "GL2B", a second B breaks the match,
    // and RoAT does not match its own first three letters. A string comparison in its place would
    // change the first result.
    EXPECT_TRUE(Version::FourCharCode::EqualsText(FourCharCode::FromString("GL2"), "GL2B"));
    EXPECT_FALSE(Version::FourCharCode::EqualsText(FourCharCode::FromString("RoAT"), "RoA"));
    EXPECT_FALSE(Version::FourCharCode::EqualsText(FourCharCode::FromString("GL2"), "GL2BB"));
}

}  // namespace
}  // namespace Downloader
