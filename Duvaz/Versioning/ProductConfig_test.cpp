/*
 * Exercises the stored configuration of one product: reading its XML, choosing speed thresholds,
 * checking a stored record, merging a fresh record into the current one, and writing or
 * downloading the files that belong to it. The plain tests work on strings in memory: SetConfigXml
 * stores the text, and ParseConfigXml fills the servers, thresholds and settings that later calls
 * read. The fixture tests add a temporary folder and a fake patch service to fetch from. Digests
 * tie the steps together, since they are found in URLs, built into file names and compared with
 * downloaded data.
 */
#include "Duvaz/Versioning/ProductConfig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "Duvaz/Versioning/VersioningTestSupport.h"
#include "System/Platform/File.h"

namespace Duvaz {
namespace {

using Testing::FakePatchService;
using Testing::Md5Hex;

// Starts from the all-zero digest, which the versioning code takes as no digest, and lets HexToMd5
// fill it from the text.
Digest DigestOf(const std::string& hex) {
    Digest digest{};
    Util::HexToMd5(digest.data(), hex.c_str());
    return digest;
}

// Binary mode keeps line ends as they are, so comparisons are byte for byte. A file that cannot be
// opened gives an empty string, not an error.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces what the file held. The temporary stream is closed at the end of the statement, so a
// following read sees the whole text.
void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Exactly 32 hexadecimal digits, the run length that counts as a digest in a URL. In the XML it
// stands between '-' and '.', which are not hexadecimal digits and so bound the run.
const char kPriorityMd5[] = "ABCDEF0123456789ABCDEF0123456789";

// Servers, thresholds and settings inside the product's element, priority files anywhere.
std::string FullConfig() {
    // Mixes good entries with ones the parser must pass over: servers without an id or with an
    // empty one, a threshold without yellow, a setting without a name, and a server and a setting
    // outside the m3 element. The thresholds are out of order on purpose, with speed 200 twice.
    return std::string(
               "<config>"
               "<version product=\"other\"><server id=\"o\" url=\"http://o\"/><setting name=\"o\" value=\"1\"/></version>"
               "<priorityfile product=\"layout\" type=\"enUS\" url=\"http://p/enUS-") +
           kPriorityMd5 +
           ".pri\"/>"
           "<version product=\"m3\">"
           "<server id=\"s1\" url=\"http://a/data\"/><server url=\"http://x/\" id=\"s2\" extra=\"1\"/>"
           "<server url=\"http://only-url/\"/><server id=\"\" url=\"http://empty-id/\"/>"
           "<threshold speed=\"100\" red=\"1\" yellow=\"2\"/><threshold speed=\"300\" red=\"5\" yellow=\"6\"/>"
           "<threshold speed=\"200\" red=\"3\" yellow=\"4\"/><threshold speed=\"200\" red=\"7\" yellow=\"8\"/>"
           "<threshold speed=\"999\" red=\"1\"/>"
           "<setting name=\"PortRangeMin\" value=\"7000\"/><setting name=\"flag\"/><setting value=\"x\"/>"
           "<nested><setting name=\"deep\" value=\"yes\"/></nested>"
           "</version>"
           "<server id=\"after\" url=\"http://after/\"/>"
           "<priorityfile product=\"layout\" type=\"deDE\" url=\"http://p/no-digest.pri\"/>"
           "</config>";
}

TEST(ProductConfigTest, TheConfigurationXmlOfTheProduct) {
    ProductConfig config;
    config.SetConfigXml(FullConfig());
    ASSERT_TRUE(config.ParseConfigXml("m3"));
    // Two of the six servers remain. The first URL gains the closing slash it lacked, the second
    // keeps its own, and the order of the attributes does not matter.
    EXPECT_EQ(config.servers, (std::vector<ServerEntry>{{"s1", "http://a/data/"}, {"s2", "http://x/"}}));
    ASSERT_EQ(config.thresholds.size(), 4u);
    // SpeedThreshold lists red, yellow, speed. The document order 100, 300, 200, 200 becomes 300,
    // 200, 200, 100, fastest first, which SelectThresholds relies on.
    EXPECT_EQ(config.thresholds[0], (SpeedThreshold{5, 6, 300}));
    EXPECT_EQ(config.thresholds[1], (SpeedThreshold{3, 4, 200}));
    EXPECT_EQ(config.thresholds[2], (SpeedThreshold{7, 8, 200})) << "after the entries of equal speed";
    EXPECT_EQ(config.thresholds[3], (SpeedThreshold{1, 2, 100}));
    std::string value;
    // A setting without a value attribute still exists and reads as the empty text, so the return
    // value alone tells it from an absent one.
    EXPECT_TRUE(config.GetSetting("flag", &value));
    EXPECT_EQ(value, "");
    // Settings are found at a deeper level of the product's element too, but not in the element of
    // another product.
    EXPECT_TRUE(config.GetSetting("deep", &value));
    EXPECT_FALSE(config.GetSetting("o", &value));
    // The XML sets PortRangeMin to 7000 and names no other port setting; the expected pair is then
    // 6999 for both ends.
    EXPECT_EQ(config.GetPortRange(), (std::pair<int32_t, int32_t>{6999, 6999}));
    const PriorityFileEntry& entry = config.GetPriorityFile("layout", "enUS");
    // The digest comes out of the URL's file name, as the element has no attribute for it.
    EXPECT_EQ(entry.md5, DigestOf(kPriorityMd5));
    EXPECT_EQ(config.GetPriorityFile("layout", "deDE").md5, Digest{}) << "a URL without a digest is ignored";

    // A second parse replaces what the first read.
    config.SetConfigXml("<version product=\"m3\"><server id=\"n\" url=\"http://n/\"/></version>");
    // Here the product's element is itself the root, so an enclosing config element is not
    // required.
    ASSERT_TRUE(config.ParseConfigXml("m3"));
    EXPECT_EQ(config.servers, (std::vector<ServerEntry>{{"n", "http://n/"}}));
    EXPECT_TRUE(config.thresholds.empty());

    EXPECT_FALSE(config.ParseConfigXml("M3")) << "the product compares exactly";
    // A parse that finds no matching element still empties the lists first, so servers of an
    // earlier parse do not survive it.
    EXPECT_TRUE(config.servers.empty());
}

TEST(ProductConfigTest, MalformedOrForeignConfigurations) {
    ProductConfig config;
    config.SetConfigXml("<version product=\"m3\"><server id=\"a\" url=\"http://a/\"/>");
    // The version element is never closed. The error shows only at the end of the text, after the
    // server has already been added, so a false result does not mean empty lists.
    EXPECT_FALSE(config.ParseConfigXml("m3"));
    EXPECT_EQ(config.servers.size(), 1u) << "what was read before the error stays";
    config.SetConfigXml("");
    EXPECT_FALSE(config.ParseConfigXml("m3"));
    config.SetConfigXml("<config/>");
    EXPECT_FALSE(config.ParseConfigXml("m3")) << "no element of the product";
    // A line break inside a server would plant lines in the ".mfil" file.
    config.SetConfigXml("<version product=\"m3\"><server id=\"a&#10;manifest=/etc/x\" url=\"http://a/\"/>"
                        "<server id=\"b\" url=\"http://b/\"/></version>");
    // The character reference is decoded to a real line break before the id is checked. Only that
    // server is dropped; the parse goes on to the next one and succeeds.
    EXPECT_TRUE(config.ParseConfigXml("m3"));
    EXPECT_EQ(config.servers, (std::vector<ServerEntry>{{"b", "http://b/"}}));
}

TEST(ProductConfigTest, ThresholdSelection) {
    ProductConfig config;
    std::vector<int32_t> out;
    // The result tells whether the selection changed, not whether an entry was found. With an
    // empty table a default entry of -1 and the largest 32-bit number is added and selected.
    EXPECT_TRUE(config.SelectThresholds(5, false, &out));
    EXPECT_EQ(out, (std::vector<int32_t>{-1, 2147483647}));
    EXPECT_EQ(config.thresholds.size(), 1u) << "the default stays in the table";

    config.SetConfigXml(FullConfig());
    ASSERT_TRUE(config.ParseConfigXml("m3"));
    // The table is now 300, 200, 200, 100 and the search takes the first speed below the given
    // one. For 250 that is the first of the two 200 entries, so the stable order of equal speeds
    // decides between {3, 4} and {7, 8}.
    EXPECT_TRUE(config.SelectThresholds(250, false, &out));
    EXPECT_EQ(out, (std::vector<int32_t>{3, 4})) << "the first entry slower than 250";
    EXPECT_FALSE(config.SelectThresholds(250, false, &out)) << "unchanged";
    EXPECT_TRUE(config.SelectThresholds(400, false, &out));
    EXPECT_EQ(out, (std::vector<int32_t>{5, 6}));
    EXPECT_TRUE(config.SelectThresholds(50, false, &out));
    EXPECT_EQ(out, (std::vector<int32_t>{1, 2})) << "nothing slower: the last entry";
    EXPECT_FALSE(config.SelectThresholds(200, false, &out)) << "200 is not below 200: 100 again";
    // With the flag set, the fastest entry is chosen although the speed passed is 50, which
    // without the flag gave the last one.
    EXPECT_TRUE(config.SelectThresholds(50, true, &out));
    EXPECT_EQ(out, (std::vector<int32_t>{5, 6}));
}

TEST(ProductConfigTest, ValidationOfAStoredRecord) {
    ProductConfig config;
    const std::string xml = "<version product=\"m3\"><server id=\"a\" url=\"http://a/\"/></version>";
    // The URL carries the digest of the XML, and configDigest is left unset, so Validate has to
    // derive it from the URL before it can accept the text.
    config.configUrl = "http://c/m3-" + Md5Hex(xml) + ".xml";
    config.SetConfigXml(xml);
    config.SetGameData("{}");
    // The digest of another text, so the stored blob "{}" cannot match it. That costs the record
    // its blob and blob digest but does not make Validate fail.
    config.gameDataHash = DigestOf(Md5Hex("other"));
    EXPECT_TRUE(config.Validate("m3"));
    EXPECT_EQ(config.configDigest, DigestOf(Md5Hex(xml)));
    EXPECT_EQ(config.servers.size(), 1u);
    EXPECT_EQ(config.gameData, "") << "a blob whose digest differs is dropped";
    EXPECT_EQ(config.gameDataHash, Digest{});

    // The file name has no run of 32 hexadecimal digits. The digest is cleared as well, so the one
    // found by the previous Validate does not linger.
    config.configUrl = "http://c/m3-config.xml";
    config.configDigest = Digest{};
    config.Validate("m3");
    EXPECT_EQ(config.configUrl, "") << "no digest in the URL: the URL goes";
}

TEST(ProductConfigTest, AssignTakesWhatChanged) {
    ProductConfig current;
    current.SetConfigXml("<version product=\"m3\"><server id=\"old\" url=\"http://old/\"/></version>");
    current.ParseConfigXml("m3");
    current.configDigest = DigestOf(Md5Hex("a"));
    current.SetGameData("old blob");
    current.gameDataHash = DigestOf(Md5Hex("g"));
    // Keeps a handle to the list held before Assign, so that the pointers can be compared
    // afterwards to see where each list went.
    auto currentServers = current.contentServers;

    ProductConfig fresh;
    fresh.build = 9;
    fresh.configUrl = "http://new";
    fresh.torrentHash = DigestOf(Md5Hex("t"));
    // An equal digest marks the configuration as unchanged, so Assign must leave current's XML and
    // servers alone even though the text in fresh differs. The blob digests do differ, so the blob
    // is taken.
    fresh.configDigest = current.configDigest;
    fresh.SetConfigXml("ignored: same digest");
    fresh.gameDataHash = DigestOf(Md5Hex("g2"));
    fresh.SetGameData("new blob");
    auto freshServers = fresh.contentServers;
    // Assign also alters its argument: fresh leaves the call holding the content server list that
    // current had before.
    current.Assign(fresh);
    EXPECT_EQ(current.build, 9);
    EXPECT_EQ(current.configUrl, "http://new");
    EXPECT_EQ(current.torrentHash, DigestOf(Md5Hex("t")));
    EXPECT_EQ(current.servers.size(), 1u) << "the same configuration digest keeps what was read";
    EXPECT_NE(current.configXml, "ignored: same digest");
    EXPECT_EQ(current.gameData, "new blob");
    EXPECT_EQ(current.contentServers.Get(), freshServers.Get());
    EXPECT_EQ(fresh.contentServers.Get(), currentServers.Get()) << "the lists are exchanged";

    // Now the configuration digest differs, so the servers are taken over as well, and an empty
    // list replaces the old one.
    fresh.configDigest = DigestOf(Md5Hex("b"));
    fresh.servers.clear();
    current.Assign(fresh);
    EXPECT_TRUE(current.servers.empty());
}

class ProductConfigFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        Testing::UseQuickDownloads();
        // A writable array is needed, because mkdtemp puts the name of the new folder in place of
        // the X characters.
        char pattern[] = "/tmp/productconfig-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
    }
    void TearDown() override { std::system(("rm -rf '" + folder_ + "'").c_str()); }

    std::string folder_;
    FakePatchService service_;
};

TEST_F(ProductConfigFilesTest, TheMfilFileIsWrittenOnlyWhenItChanges) {
    ProductConfig config;
    config.build = 15;
    config.mfilHash = DigestOf("0123456789abcdef0123456789abcdef");
    // Without servers only the version and manifest lines remain. The product code is lower-cased,
    // the digest is written in upper case, and no line end follows the last line.
    EXPECT_EQ(config.MakeMfilText("M3"), "version=2\nmanifest_partial=m3-15-0123456789ABCDEF0123456789ABCDEF.mfil");
    config.servers = {{"s1", "http://a/"}, {"s2", "http://b/"}};
    const std::string text =
        "version=2\nserver=s1\n\tlocation=http://a/\nserver=s2\n\tlocation=http://b/\n"
        "manifest_partial=m3-15-0123456789ABCDEF0123456789ABCDEF.mfil";
    EXPECT_EQ(config.MakeMfilText("m3"), text);
    // The torrent digest was never set, so its 32 zeros appear in the name.
    EXPECT_EQ(config.GetTorrentName("M3"), "m3-15-00000000000000000000000000000000.torrent");

    const std::string path = folder_ + "/m3.mfil";
    ASSERT_TRUE(config.WriteMfil(path, "m3"));
    EXPECT_EQ(ReadFile(path), text);
    struct stat first {};
    ASSERT_EQ(stat(path.c_str(), &first), 0);
    EXPECT_EQ(first.st_mode & 0777, 0644u);
    ASSERT_TRUE(config.WriteMfil(path, "m3"));
    struct stat second {};
    ASSERT_EQ(stat(path.c_str(), &second), 0);
    // The inode number shows whether the path still names the same file: replacing it by a newly
    // created one would give another number.
    EXPECT_EQ(second.st_ino, first.st_ino) << "an unchanged file is not written again";

    // One server fewer changes the text, so this call has to write.
    config.servers.pop_back();
    ASSERT_TRUE(config.WriteMfil(path, "m3"));
    EXPECT_EQ(ReadFile(path), config.MakeMfilText("m3"));

    // A file there that cannot be read counts as changed.
    WriteFile(path, "");
    ASSERT_TRUE(config.WriteMfil(path, "m3"));
    EXPECT_EQ(ReadFile(path), config.MakeMfilText("m3"));

    EXPECT_FALSE(config.WriteMfil(folder_ + "/missing/m3.mfil", "m3")) << "five attempts, none can write";
}

TEST_F(ProductConfigFilesTest, DocumentsComeThroughTheContentServersAgainstTheirDigests) {
    ProductConfig config;
    // Makes the fake service the only content server, which DownloadConfigXml fetches from.
    Zentrova::URL::ParseServerList(config.contentServers.Get(), service_.Url(""));
    const std::string xml = "<version product=\"m3\"/>";
    const std::string path = service_.ServeNamed("/cfg/", "m3-", ".xml", xml);
    config.configUrl = service_.Url(path);
    Versioning::FindDigest(config.configUrl, &config.configDigest);
    ASSERT_EQ(config.DownloadConfigXml(), 0);
    EXPECT_EQ(config.configXml, xml);

    // The name promises the digest of "right" while the body is "wrong", so the fetch itself works
    // and the digest check must reject it. The XML of the earlier download is cleared, not kept.
    service_.Serve("/cfg/bad-" + Md5Hex("right") + ".xml", "wrong");
    config.configUrl = service_.Url("/cfg/bad-" + Md5Hex("right") + ".xml");
    Versioning::FindDigest(config.configUrl, &config.configDigest);
    EXPECT_EQ(config.DownloadConfigXml(), kConfigFetchFailed);
    EXPECT_EQ(config.configXml, "");

    // A zero digest is refused before anything is fetched.
    config.configDigest = Digest{};
    config.configUrl = service_.Url(path);
    EXPECT_EQ(config.DownloadConfigXml(), kConfigNoDigest);
    // The one fetch is that of the first download, so the refused call sent no request for this
    // path.
    EXPECT_EQ(service_.Fetches(path), 1);

    const std::string blob = "{\"a\": 1}";
    const std::string blobPath = service_.ServeNamed("/blobs/", "m3_game_", ".blob", blob);
    config.gameDataHash = DigestOf(Md5Hex(blob));
    ASSERT_EQ(config.DownloadGameData(service_.Url(blobPath)), 0);
    EXPECT_EQ(config.gameData, blob);
    config.gameDataHash = Digest{};
    EXPECT_EQ(config.DownloadGameData(service_.Url(blobPath)), kConfigNoDigest);
    // A refused download also clears the blob that was held before.
    EXPECT_EQ(config.gameData, "");
}

TEST_F(ProductConfigFilesTest, TheTorrentAndPriorityFileComeFromTheServersOfTheXml) {
    const std::string torrent = "d8:announce0:e";
    const std::string priority = "priority data";
    ProductConfig config;
    config.build = 15;
    config.torrentHash = DigestOf(Md5Hex(torrent));
    // The torrent's name is built from product, build and digest, not given in the XML. The call
    // below passes "M3", so the lower-case name served here also checks the lower-casing.
    service_.Serve("/cdn1/m3-15-" + Md5Hex(torrent) + ".torrent", torrent);
    const std::string priorityPath = service_.ServeNamed("/cdn1/pri/", "enUS-", ".pri", priority);
    // The server URL ends without a slash and the priority file's URL is cut down to the part
    // after "/cdn1/". It can be fetched only when the two are joined again with a slash between
    // them.
    config.SetConfigXml("<config><version product=\"m3\"><server id=\"c\" url=\"" + service_.Url("/cdn1") +
                        "\"/></version><priorityfile product=\"layout\" type=\"enUS\" url=\"" +
                        priorityPath.substr(std::string("/cdn1/").size()) + "\"/></config>");
    ASSERT_TRUE(config.ParseConfigXml("m3"));
    const std::string torrentFile = folder_ + "/m3.torrent";
    const std::string priorityFile = folder_ + "/priority";
    ASSERT_TRUE(config.FetchTorrentAndPriorityFile(torrentFile, priorityFile, "M3", "layout", "enUS"));
    EXPECT_EQ(ReadFile(torrentFile), torrent);
    EXPECT_EQ(ReadFile(priorityFile), priority);

    EXPECT_TRUE(config.FetchTorrentAndPriorityFile(torrentFile, folder_ + "/other", "m3", "layout", "deDE"))
        << "no priority file for that locale";
    // An empty torrent path asks for no torrent, which is not a failure.
    EXPECT_TRUE(config.FetchTorrentAndPriorityFile("", priorityFile, "m3", "layout", "enUS"));
    config.torrentHash = DigestOf(Md5Hex("elsewhere"));
    // The new digest changes the torrent's name to one the service does not serve, and a torrent
    // that cannot be fetched fails the whole call.
    EXPECT_FALSE(config.FetchTorrentAndPriorityFile(torrentFile, priorityFile, "m3", "layout", "enUS"));
    config.torrentHash = Digest{};
    // A zero digest means there is no torrent to fetch, so the same call succeeds again.
    EXPECT_TRUE(config.FetchTorrentAndPriorityFile(torrentFile, priorityFile, "m3", "layout", "enUS"));
}

}  // namespace
}  // namespace Duvaz
