/*
 * Drives the tome download against a local HTTP server that serves bodies from a map, so that each
 * test decides which of the torrent and its archive exist. A download asks for the plain torrent
 * first and for the archive only when that fails; the tests tell the routes apart by counting
 * requests. A fake archive reader stands in for the archive library where a test needs to see what
 * was opened, loaded and closed. Logs and downloaded files land in a temporary folder made for
 * each test, and the reader, the log directory and the settings are global, so the fixture sets
 * them up and puts back the first two.
 */
#include "Duvaz/Tome/Tome.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "Duvaz/Log/Log.h"
#include "Duvaz/Settings/Settings.h"
#include "Duvaz/Usage/UsageTracker.h"
#include "System/File/File.h"
#include "System/Hash/Digest.h"
#include "System/Kevra/KevraTestWriter.h"
#include "System/Log/Log.h"
#include "System/Platform/Folders.h"
#include "System/URL/TestServer.h"

namespace {

using Zentrova::URL::Test::RecordedRequest;
using Zentrova::URL::Test::Reply;
using Zentrova::URL::Test::TestServer;

constexpr uint8_t kNoDigest[16] = {};
// Served and compared byte for byte; the tests here never parse it.
const std::string kTorrent = "d8:announce20:http://127.0.0.1/ann4:infod4:name4:gamee";

// High half of each byte first, in lower case: 0xa7 gives "a7", and sixteen bytes give the 32
// digits that FetchTorrentFile looks for in a URL.
std::string Md5Hex(const std::string& text) {
    uint8_t digest[16];
    Zentrova::MD5::Hash(digest, text.data(), text.size());
    std::string hex;
    for (uint8_t byte : digest) {
        hex += "0123456789abcdef"[byte >> 4];
        hex += "0123456789abcdef"[byte & 15];
    }
    return hex;
}

std::array<uint8_t, 16> Md5(const std::string& text) {
    std::array<uint8_t, 16> digest{};
    Zentrova::MD5::Hash(digest.data(), text.data(), text.size());
    return digest;
}

// Goes by the array's size and not by a terminating zero, so a body with zero bytes in it compares
// whole.
std::string Text(const Zentrova::Memory::ByteArray& array) {
    return std::string(reinterpret_cast<const char*>(array.bytes), array.size);
}

// A file that is missing or cannot be opened reads as an empty string, so a comparison with
// expected text fails without a separate check.
std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// A stand-in archive: "HKV\n", the inner file's name, "\n", its bytes.
std::string Archive(const std::string& inner, const std::string& payload) {
    return "HKV\n" + inner + "\n" + payload;
}

// Keeps the text of each open archive under its handle and notes every path opened and every name
// asked for, so that a test can check the calls after the download.
class FakeArchiveReader : public Duvaz::TomeArchiveReader {
public:
    bool OpenArchive(const char* path, uint32_t flags, uint64_t* handle) override {
        std::lock_guard<std::mutex> guard(mutex);
        // Noted before the content is looked at, so refused archives count as opened too; the
        // retry test counts its passes this way.
        opened.push_back(path);
        const std::string text = ReadFile(path);
        // rfind with position 0 matches only at the start, which makes it a prefix test. Any flags
        // other than 0 are refused, so a download that passes others fails its test.
        if (flags != 0 || text.rfind("HKV\n", 0) != 0) {
            return false;
        }
        *handle = ++lastHandle;
        // Drops the four marker bytes; the stored text then begins with the inner file's name.
        open[*handle] = text.substr(4);
        return true;
    }
    // The name ends at the first newline and the rest is the payload. For "game.torrent\nanything"
    // the newline is at 12 and the size 21, so 21 - 12 - 1 = 8 bytes are copied.
    bool LoadFile(uint64_t handle, const char* name, Zentrova::Memory::ByteArray* out) override {
        std::lock_guard<std::mutex> guard(mutex);
        loaded.push_back(name);
        // at() throws for a handle that was never given out or is already closed, so a load after
        // the close cannot pass unnoticed.
        const std::string& text = open.at(handle);
        const size_t newline = text.find('\n');
        if (text.substr(0, newline) != name ||
            !Zentrova::Memory::ResizeByteArray(*out, uint32_t(text.size() - newline - 1))) {
            return false;
        }
        // memcpy must not be given a null pointer even for zero bytes, so an empty payload skips
        // it. The load still succeeds, with size 0, and leaves it to the download to refuse an
        // empty torrent.
        if (out->size != 0) {
            std::memcpy(out->bytes, text.data() + newline + 1, out->size);
        }
        return true;
    }
    void CloseArchive(uint64_t handle) override {
        std::lock_guard<std::mutex> guard(mutex);
        // A handle that is never closed stays in the map, which is what the check for an empty map
        // looks for.
        open.erase(handle);
    }

    std::mutex mutex;
    // Raised before use, so the first handle is 1 and 0 is never given out.
    uint64_t lastHandle = 0;
    std::map<uint64_t, std::string> open;
    std::vector<std::string> opened;
    std::vector<std::string> loaded;
};

// Gives each test its own folder, server and published files, with one archive pass allowed unless
// the test asks for more.
class TomeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Failures raise usage events; none may leave this machine.
        Duvaz::UsageTracker::Instance().Stop();
    }

    void SetUp() override {
        ASSERT_TRUE(Zentrova::Platform::MakeTemporaryFolder("duvaz-tome-", &root_));
        // Must come before the first download, so that its failure lines go below root_, where
        // Log() reads them.
        Zentrova::Log::SetLogDirectory(root_.c_str());
        SetRetries(1);
        server_ =
            std::make_unique<TestServer>([this](const RecordedRequest& request) { return Serve(request); });
        servers_ = new Zentrova::URL::ServerList();
        Zentrova::URL::ParseServerList(servers_.Get(), server_->Url("/tomes/"));
    }
    // The installed reader is a member of this fixture and must be taken out before it is
    // destroyed. The server is stopped here because files_ and mutex_, which its handler uses, are
    // destroyed before server_. The log files are closed before their folder is deleted.
    void TearDown() override {
        Duvaz::SetTomeArchiveReader(nullptr);
        server_->Stop();
        Duvaz::CloseLogFiles();
        Zentrova::Log::SetLogDirectory(nullptr);
        Zentrova::File::DeleteDirectoryTree(root_.c_str(), true);
    }

    // A failed ASSERT returns from this helper only; the calling test is marked as failed but runs
    // on.
    static void SetRetries(int count) {
        ASSERT_TRUE(Duvaz::Settings::Instance().SetConfigXml(
            "<config><setting name=\"url_retry\" value=\"" + std::to_string(count) +
            "\"/><setting name=\"url_timeout\" value=\"5000\"/></config>"));
    }

    // Answers on the server's side while the test thread waits in the download, hence the lock.
    // The target must match exactly, for example "/tomes/game.HKV"; anything not published is a
    // 404.
    Reply Serve(const RecordedRequest& request) {
        std::lock_guard<std::mutex> guard(mutex_);
        const auto found = files_.find(request.target);
        return found == files_.end() ? Reply::Status(404) : Reply::Ok(found->second);
    }
    // Publishing a target again replaces its body, so one test can serve several archives under
    // the same name.
    void Publish(const std::string& target, const std::string& body) {
        std::lock_guard<std::mutex> guard(mutex_);
        files_[target] = body;
    }
    // Requests answered with 404 count as well, and the count runs from the start of the test, not
    // from the last download.
    size_t RequestsFor(const std::string& target) {
        size_t count = 0;
        for (const RecordedRequest& request : server_->Requests()) {
            count += request.target == target ? 1 : 0;
        }
        return count;
    }
    // Closes the log files first, so that what was written can be read back from disk.
    std::string Log() {
        Duvaz::CloseLogFiles();
        char name[1024];
        FormatLogFileName(Duvaz::kAgentDownloadLog, name, sizeof(name));
        return ReadFile(root_ + "/" + name);
    }

    std::string root_;
    std::unique_ptr<TestServer> server_;
    Zentrova::URL::ServerListPtr servers_;
    std::mutex mutex_;
    std::map<std::string, std::string> files_;
    // In use only after a test installs it; until then downloads go to the built-in reader.
    FakeArchiveReader reader_;
};

TEST_F(TomeTest, PlainTorrentComesWholeAndChecked) {
    Publish("/tomes/game.torrent", kTorrent);
    Zentrova::Memory::ByteArray out;
    const auto digest = Md5(kTorrent);
    ASSERT_TRUE(Duvaz::DownloadTorrentTome(&out, digest.data(), servers_.Get(), "game.torrent", nullptr));
    EXPECT_EQ(Text(out), kTorrent);
    // The plain torrent was enough, so the archive was not even asked for.
    EXPECT_EQ(RequestsFor("/tomes/game.HKV"), 0u);

    Zentrova::Memory::ByteArray unchecked;
    ASSERT_TRUE(Duvaz::DownloadTorrentTome(&unchecked, kNoDigest, servers_.Get(), "game.torrent", nullptr));
    EXPECT_EQ(Text(unchecked), kTorrent);
}

// A plain torrent with the wrong digest counts as a failed plain download, so the archive route is
// tried next.
TEST_F(TomeTest, RefusesATorrentWhoseDigestDiffers) {
    Publish("/tomes/game.torrent", kTorrent);
    Zentrova::Memory::ByteArray out;
    const auto digest = Md5("another torrent");
    EXPECT_FALSE(Duvaz::DownloadTorrentTome(&out, digest.data(), servers_.Get(), "game.torrent", nullptr));
    EXPECT_EQ(out.size, 0u);
    EXPECT_EQ(RequestsFor("/tomes/game.HKV"), 1u);  // the archive route, which finds nothing
    // Without an archive library an archive that comes opens nothing.
    Publish("/tomes/game.HKV", Archive("game.torrent", kTorrent));
    EXPECT_FALSE(Duvaz::DownloadTorrentTome(&out, digest.data(), servers_.Get(), "game.torrent", nullptr));
    // One request from each of the two downloads: with "url_retry" at 1 the unusable archive is
    // not fetched again.
    EXPECT_EQ(RequestsFor("/tomes/game.HKV"), 2u);
    EXPECT_EQ(out.size, 0u);
    // The two spaces after the comma are part of the logged line.
    EXPECT_THAT(Log(), ::testing::HasSubstr("Failed to download torrent tome(game.torrent) from " +
                                            server_->Url("/tomes/") + ",  because of invalid kvr.\n"));
}

TEST_F(TomeTest, FetchTorrentFileChecksTheDigestInTheUrl) {
    const std::string hex = Md5Hex(kTorrent);
    Publish("/tomes/" + hex + ".torrent", kTorrent);
    Publish("/tomes/plain.torrent", kTorrent);
    // The folder "out" does not exist yet, so success also shows that it is created on the way.
    const std::string path = root_ + "/out/game.torrent";

    // Starts at a value no download can report, so a size that was never set is noticed.
    int64_t size = -1;
    ASSERT_TRUE(Duvaz::FetchTorrentFile(path.c_str(), server_->Url("/tomes/" + hex + ".torrent").c_str(),
                                        &size, nullptr));
    EXPECT_EQ(ReadFile(path), kTorrent);
    EXPECT_EQ(size, int64_t(kTorrent.size()));

    // Digits that do not match the body: refused, the file already there left alone.
    const std::string wrong = Md5Hex("something else");
    // The name carries the digest of another text, so the body cannot match it.
    Publish("/tomes/" + wrong + ".torrent", "tampered");
    EXPECT_FALSE(Duvaz::FetchTorrentFile(path.c_str(), server_->Url("/tomes/" + wrong + ".torrent").c_str(),
                                         nullptr, nullptr));
    EXPECT_EQ(ReadFile(path), kTorrent);

    // No digits, no check.
    const std::string other = root_ + "/out/other.torrent";
    EXPECT_TRUE(Duvaz::FetchTorrentFile(other.c_str(), server_->Url("/tomes/plain.torrent").c_str(), nullptr,
                                        nullptr));
    EXPECT_EQ(ReadFile(other), kTorrent);
}

// Only the archive is published, so the plain try gets a 404. The folder part of the name stays in
// the URL, "/tomes/sub/game.HKV", while inside the archive the torrent is looked up as plain
// "game.torrent".
TEST_F(TomeTest, ArchiveRouteReadsTheTorrentAndCleansUp) {
    Duvaz::SetTomeArchiveReader(&reader_);
    Publish("/tomes/sub/game.HKV", Archive("game.torrent", kTorrent));
    Zentrova::Memory::ByteArray out;
    const auto digest = Md5(kTorrent);
    ASSERT_TRUE(Duvaz::DownloadTorrentTome(&out, digest.data(), servers_.Get(), "sub/game.torrent", nullptr));
    EXPECT_EQ(Text(out), kTorrent);
    ASSERT_EQ(reader_.opened.size(), 1u);
    EXPECT_THAT(reader_.opened[0], ::testing::EndsWith("/game.HKV"));
    EXPECT_THAT(reader_.loaded, ::testing::ElementsAre("game.torrent"));
    // The handle was closed again.
    EXPECT_TRUE(reader_.open.empty());
    // The temporary folder went with the archive.
    char folder[1024];
    Zentrova::File::SplitPath(reader_.opened[0].c_str(), folder, sizeof(folder), nullptr, 0);
    EXPECT_EQ(Zentrova::File::GetPathKind(folder), 0u);

    // With no digest known any non-empty torrent passes.
    Publish("/tomes/sub/game.HKV", Archive("game.torrent", "anything"));
    // out still holds the first torrent here, so this also shows that a success replaces earlier
    // content.
    ASSERT_TRUE(Duvaz::DownloadTorrentTome(&out, kNoDigest, servers_.Get(), "sub/game.torrent", nullptr));
    EXPECT_EQ(Text(out), "anything");
}

// The built-in reader is the archive library's: a real archive holding the torrent, and one that
// does not.
TEST_F(TomeTest, TheArchiveLibraryReadsTheArchivedTorrent) {
    namespace kt = Zentrova::Kevra::Testing;
    // A second file in the archive makes the lookup depend on the name.
    const kt::Bytes archive = kt::BuildArchive({kt::TestFile{"game.torrent", kTorrent}, kt::TestFile{"x", "y"}});
    Publish("/tomes/sub/game.HKV", std::string(archive.begin(), archive.end()));
    Zentrova::Memory::ByteArray out;
    const auto digest = Md5(kTorrent);
    ASSERT_TRUE(Duvaz::DownloadTorrentTome(&out, digest.data(), servers_.Get(), "sub/game.torrent", nullptr));
    EXPECT_EQ(Text(out), kTorrent);

    // The right bytes under another name: the digest would match, so the refusal comes from the
    // name alone.
    const kt::Bytes without = kt::BuildArchive({kt::TestFile{"other.torrent", kTorrent}});
    Publish("/tomes/sub/game.HKV", std::string(without.begin(), without.end()));
    EXPECT_FALSE(Duvaz::DownloadTorrentTome(&out, digest.data(), servers_.Get(), "sub/game.torrent", nullptr));
    EXPECT_THAT(Log(), ::testing::HasSubstr("because of invalid kvr.\n"));
}

// Each way an archive can come and still be refused, with the reason logged for it: a wrong
// digest, an empty torrent, a torrent under another name, and a file that is no archive.
TEST_F(TomeTest, ArchiveRouteRefusals) {
    Duvaz::SetTomeArchiveReader(&reader_);
    const auto digest = Md5(kTorrent);
    const struct {
        std::string archive;
        const char* reason;
    } cases[] = {
        {Archive("game.torrent", "tampered"), "invalid hash"},
        {Archive("game.torrent", ""), "invalid kvr"},
        {Archive("other.torrent", kTorrent), "invalid kvr"},
        {"not an archive", "invalid kvr"},
    };
    for (const auto& c : cases) {
        Publish("/tomes/game.HKV", c.archive);
        Zentrova::Memory::ByteArray out;
        // Content from before the call, which a failed download must leave as it was.
        ASSERT_TRUE(Zentrova::Memory::ResizeByteArray(out, 3));
        std::memcpy(out.bytes, "old", 3);
        EXPECT_FALSE(Duvaz::DownloadTorrentTome(&out, digest.data(), servers_.Get(), "game.torrent", nullptr))
            << c.reason;
        EXPECT_EQ(Text(out), "old") << c.reason;
        EXPECT_THAT(Log(), ::testing::HasSubstr(std::string("because of ") + c.reason + ".\n"));
    }
    // The temporary folder has to go after a refusal too. The file that is no archive is covered
    // as well, because the fake notes the path before it refuses.
    for (const std::string& path : reader_.opened) {
        char folder[1024];
        Zentrova::File::SplitPath(path.c_str(), folder, sizeof(folder), nullptr, 0);
        EXPECT_EQ(Zentrova::File::GetPathKind(folder), 0u) << path;
    }
}

// Three passes mean three downloads: the archive is fetched anew each time, not opened again from
// the first copy.
TEST_F(TomeTest, UnusableArchivePassesFollowTheRetrySetting) {
    Duvaz::SetTomeArchiveReader(&reader_);
    SetRetries(3);
    Publish("/tomes/game.HKV", "not an archive");
    Zentrova::Memory::ByteArray out;
    EXPECT_FALSE(Duvaz::DownloadTorrentTome(&out, kNoDigest, servers_.Get(), "game.torrent", nullptr));
    EXPECT_EQ(reader_.opened.size(), 3u);
    EXPECT_EQ(RequestsFor("/tomes/game.HKV"), 3u);

    // A missing archive ends after the first pass.
    reader_.opened.clear();
    // Neither "none.torrent" nor "none.HKV" is published, so there is nothing to open, although
    // three passes are allowed.
    EXPECT_FALSE(Duvaz::DownloadTorrentTome(&out, kNoDigest, servers_.Get(), "none.torrent", nullptr));
    EXPECT_TRUE(reader_.opened.empty());
}

// Without ".torrent" in the name there is nothing to replace, so both routes ask for the same
// target.
TEST_F(TomeTest, NameWithoutTorrentSuffixLooksForTheSameName) {
    Duvaz::SetTomeArchiveReader(&reader_);
    Zentrova::Memory::ByteArray out;
    EXPECT_FALSE(Duvaz::DownloadTorrentTome(&out, kNoDigest, servers_.Get(), "manifest.bin", nullptr));
    EXPECT_EQ(RequestsFor("/tomes/manifest.bin"), 2u);  // the plain try, then the archive of the same name
}

TEST_F(TomeTest, FetchFileWritesTheArchivedTorrent) {
    Duvaz::SetTomeArchiveReader(&reader_);
    Publish("/tomes/game.HKV", Archive("game.torrent", kTorrent));
    const std::string path = root_ + "/game.torrent";
    const auto digest = Md5(kTorrent);
    int64_t size = -1;
    ASSERT_TRUE(
        Duvaz::Util::FetchFile(path.c_str(), digest.data(), servers_.Get(), "game.torrent", &size, nullptr));
    EXPECT_EQ(ReadFile(path), kTorrent);
    EXPECT_EQ(size, int64_t(kTorrent.size()));

    // A path that cannot be written (a folder is in the way): the torrent came, the write failed, the
    // reason is logged and nothing is left beside the path.
    const std::string blocked = root_ + "/folder";
    ASSERT_TRUE(Zentrova::File::CreateDirectory(blocked.c_str(), false));
    // A file cannot be renamed over a folder. The inner folder shows afterwards that the one in
    // the way was not emptied or removed.
    ASSERT_TRUE(Zentrova::File::CreateDirectory((blocked + "/inside").c_str(), false));
    EXPECT_FALSE(
        Duvaz::Util::FetchFile(blocked.c_str(), digest.data(), servers_.Get(), "game.torrent", nullptr));
    EXPECT_THAT(Log(), ::testing::HasSubstr("because of writing file error.\n"));
    EXPECT_TRUE(Zentrova::File::IsDirectory((blocked + "/inside").c_str()));
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(root_)) {
        names.push_back(entry.path().filename().string());
    }
    // The exact set matters: a temporary file left beside the path would appear as a fourth name.
    // The order is left open because a directory listing has none.
    EXPECT_THAT(names, ::testing::UnorderedElementsAre("folder", "game.torrent", "Logs"));
}

}  // namespace
