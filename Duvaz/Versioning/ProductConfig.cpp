/*
 * Keeps a product's patch configuration consistent: texts are held against their MD5 digests, the
 * XML is parsed into tables, and the tables feed the written files, downloads and thresholds. An
 * all-zero digest means "none" throughout, and the code then drops, skips or refuses the document.
 * Parsing goes through ConfigXmlHandler, which writes straight into the record. Downloading stores
 * text without parsing it, so ParseConfigXml or Validate must run before servers, settings,
 * thresholds or priority files reflect a new XML.
 */
#include "Duvaz/Versioning/ProductConfig.h"

#include <climits>
#include <cstdlib>

#include "Duvaz/Download/Download.h"
#include "Duvaz/Log/Log.h"
#include "Duvaz/Tome/Tome.h"
#include "Duvaz/Util/Util.h"
#include "Duvaz/Version/FileBytes.h"
#include "Duvaz/Versioning/ConfigXmlReader.h"
#include "System/File/File.h"
#include "System/Hash/Digest.h"
#include "System/Hash/Hash.h"
#include "System/Platform/File.h"
#include "System/Platform/Process.h"
#include "System/Thread/Thread.h"

namespace Duvaz {

namespace {

constexpr int32_t kDefaultPortMin = 6881;
constexpr int32_t kDefaultPortMax = 6999;
constexpr int kMfilWriteAttempts = 5;
constexpr uint32_t kMfilRetryPauseMs = 100;

// Changes A to Z and leaves other bytes alone, so file names do not depend on the process locale.
std::string LowerAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// A decimal attribute, -1 when absent.
int64_t ReadNumber(const char* text) { return text != nullptr ? std::strtoll(text, nullptr, 10) : -1; }

// Limits instead of wrapping: 3000000000 becomes 2147483647, where a plain cast would turn it
// negative.
int32_t Clamp32(int64_t value) {
    return value > INT32_MAX ? INT32_MAX : value < INT32_MIN ? INT32_MIN : static_cast<int32_t>(value);
}

std::string DigestText(const Digest& digest) {
    // 32 digits and the terminating zero.
    char hex[33];
    Util::DigestToHex(digest.data(), hex, sizeof(hex));
    return hex;
}

// What the configuration XML gives the record.
class ConfigXmlHandler : public Versioning::ConfigXmlVisitor {
public:
    explicit ConfigXmlHandler(ProductConfig* record) : record_(record) {}

    void OnServer(const std::string& id, const std::string& url) override {
        record_->servers.push_back({id, url.back() == '/' ? url : url + "/"});
    }
    // The values stay out of the message, so their control characters do not reach the log.
    void OnSkippedServer(const std::string& /*id*/, const std::string& /*url*/) override {
        LogPrintf(kAgentErrorsLog, 0, "Config xml server with a control character in its id or url skipped.\n");
    }
    void OnThreshold(const char** attributes) override {
        const int64_t speed = ReadNumber(Versioning::FindAttribute(attributes, "speed"));
        const int64_t red = ReadNumber(Versioning::FindAttribute(attributes, "red"));
        const int64_t yellow = ReadNumber(Versioning::FindAttribute(attributes, "yellow"));
        // -1 stands for a missing attribute, so a written "-1" drops the element as well. Text
        // that is no number reads as 0 and is kept.
        if (speed == -1 || red == -1 || yellow == -1) {
            return;
        }
        std::vector<SpeedThreshold>& table = record_->thresholds;
        auto at = table.begin();
        // Keeps the table sorted from fastest to slowest, which SelectThresholds relies on. Speeds
        // read as 100, 300, 200 end up as 300, 200, 100; an equal speed goes behind the one
        // already there.
        while (at != table.end() && at->speed >= speed) {
            ++at;
        }
        table.insert(at, SpeedThreshold{Clamp32(red), Clamp32(yellow), speed});
    }
    void OnSetting(const char* name, const char* value) override { record_->SetSetting(name, value); }
    void OnPriorityFile(const char* product, const char* type, const char* url) override {
        Digest md5{};
        // The digest comes from the URL's own text. An entry without one could not be checked
        // after download and is not stored; a later entry for the same product and type replaces
        // the earlier one.
        if (url != nullptr && Util::FindMd5Text(url, md5.data())) {
            record_->priorityFiles[ProductConfig::PriorityFileKey(product, type)] = PriorityFileEntry{md5, url};
        }
    }

private:
    ProductConfig* record_;
};

// The text written beside path and renamed over it, so a reader never sees half a file.
bool ReplaceFile(const std::string& path, const std::string& text) {
    // Being in the same directory as the target, the temporary file can be renamed over it without
    // crossing file systems.
    std::string temporary = path + ".XXXXXX";
    if (!Zentrova::Platform::MakeUniqueFile(&temporary)) {
        return false;
    }
    Zentrova::File::FileHandle* handle = nullptr;
    bool ok = Zentrova::File::Open(temporary.c_str(),
                                   Zentrova::File::kModeRead | Zentrova::File::kModeWrite, &handle);
    if (ok) {
        ok = (text.empty() || Zentrova::File::WriteBuffer(handle, text.data(), static_cast<uint32_t>(text.size()))) &&
             Zentrova::File::SetEndOfFile(handle, static_cast<int64_t>(text.size()), 0);
        // Close stands first in the expression so that the handle is closed even after a failed
        // write. The rename follows it, once the content is complete.
        ok = Zentrova::File::Close(handle) && ok;
    }
    ok = ok && Zentrova::Platform::RenamePath(temporary.c_str(), path.c_str());
    if (!ok) {
        Zentrova::Platform::UnlinkPath(temporary.c_str());
    }
    return ok;
}

}  // namespace

ProductConfig::ProductConfig() : contentServers(new Zentrova::URL::ServerList()) {}

void ProductConfig::CheckText(std::string& text, Digest& digest) {
    // Even an empty text has a nonzero MD5, so an all-zero digest never matches and both values
    // end up empty.
    Digest actual{};
    Zentrova::MD5::Hash(actual.data(), text.data(), text.size());
    if (actual != digest) {
        text.clear();
        digest.fill(0);
    }
}

bool ProductConfig::Validate(const std::string& product) {
    CheckText(installBlob, installBlobDigest);
    CheckText(gameData, gameDataHash);
    Digest named{};
    // The digest is searched into a local, so a URL without one leaves the stored configDigest as
    // it was.
    if (Util::FindMd5Text(configUrl.c_str(), named.data())) {
        configDigest = named;
        CheckText(configXml, configDigest);
    }
    // Must follow the XML check: CheckText zeroes configDigest on a mismatch, and the URL is then
    // dropped along with the XML.
    if (Util::IsZeroDigest(configDigest.data())) {
        configUrl.clear();
    }
    return ParseConfigXml(product);
}

bool ProductConfig::ParseConfigXml(const std::string& product) {
    // Everything read from an earlier text goes first, including values put in by SetSetting and
    // the default row of SelectThresholds. Otherwise a product missing from the new text would
    // keep old servers.
    servers.clear();
    settings.clear();
    priorityFiles.clear();
    thresholds.clear();
    ConfigXmlHandler handler(this);
    bool found = false;
    // The text alone, without a terminating zero, which expat would take as a stray character.
    return Versioning::ReadConfigXml(configXml.data(), configXml.size(), product, &handler, &found) && found;
}

void ProductConfig::LogMissingDigest(Document document, const std::string& url) {
    LogPrintf(kAgentErrorsLog, 0,
              document == Document::kConfigXml ? "Config xml file is missing MD5 in filename (%s).\n"
                                               : "Game Blob is missing MD5 in filename (%s).\n",
              url.c_str());
}

int32_t ProductConfig::Download(const std::string& url, const Digest& digest, Document document, std::string* text) {
    // Cleared before the first return, so no failure leaves an older document behind.
    text->clear();
    // An unchecked download would take whatever a server sends in place of the document.
    if (Util::IsZeroDigest(digest.data())) {
        LogMissingDigest(document, url);
        return kConfigNoDigest;
    }
    // The URL's own server part is dropped so that the list decides where the document is fetched
    // from.
    const std::string article = contentServers->StripServer(url);
    if (!SyncToMemory(text, digest.data(), contentServers.Get(), article.c_str(), nullptr)) {
        text->clear();
        return kConfigFetchFailed;
    }
    return 0;
}

int32_t ProductConfig::DownloadConfigXml() { return Download(configUrl, configDigest, Document::kConfigXml, &configXml); }

int32_t ProductConfig::DownloadGameData(const std::string& url) {
    return Download(url, gameDataHash, Document::kGameBlob, &gameData);
}

void ProductConfig::Assign(ProductConfig& source) {
    // An exchange, not a copy: source is left holding this record's former list, which is why it
    // is not const.
    std::swap(contentServers, source.contentServers);
    build = source.build;
    configUrl = source.configUrl;
    torrentHash = source.torrentHash;
    mfilHash = source.mfilHash;
    // A record filled from an answer has a digest but no text yet. With equal digests the XML and
    // tables held here stay; with different ones they are replaced, possibly by empty ones that
    // have to be downloaded and parsed.
    if (configDigest != source.configDigest) {
        configDigest = source.configDigest;
        configXml = source.configXml;
        servers = source.servers;
        settings = source.settings;
        priorityFiles = source.priorityFiles;
        thresholds = source.thresholds;
    }
    if (installBlobDigest != source.installBlobDigest) {
        installBlobDigest = source.installBlobDigest;
        installBlob = source.installBlob;
    }
    if (gameDataHash != source.gameDataHash) {
        gameDataHash = source.gameDataHash;
        gameData = source.gameData;
    }
}

bool ProductConfig::GetSetting(const std::string& name, std::string* out) const {
    const auto found = settings.find(name);
    if (found == settings.end()) {
        return false;
    }
    // out may be null when the caller just wants to know whether the name is set.
    if (out != nullptr) {
        *out = found->second;
    }
    return true;
}

std::pair<int32_t, int32_t> ProductConfig::GetPortRange() const {
    std::string text;
    // A value that is no number also reads as 0 and so falls back to 6881.
    int32_t low = GetSetting("PortRangeMin", &text) ? std::atoi(text.c_str()) : kDefaultPortMin;
    int32_t high = GetSetting("PortRangeMax", &text) ? std::atoi(text.c_str()) : kDefaultPortMax;
    low = low != 0 ? low : kDefaultPortMin;
    high = high != 0 ? high : kDefaultPortMin;
    // A reversed range collapses to its high end: 7000 and 6900 give (6900, 6900).
    return {std::min(low, high), high};
}

bool ProductConfig::SelectThresholds(int64_t speed, bool takeFirst, std::vector<int32_t>* out) {
    if (thresholds.empty()) {
        // The row is stored in the table, so it stays there until the next ParseConfigXml. It also
        // guarantees that back() and front() below have an element.
        thresholds.push_back(SpeedThreshold{-1, INT32_MAX, INT32_MAX});
    }
    const SpeedThreshold* entry = &thresholds.back();
    if (takeFirst) {
        entry = &thresholds.front();
    } else {
        for (const SpeedThreshold& candidate : thresholds) {
            // With the table falling, the first slower row is the closest one below. For rows 300,
            // 200, 100 a speed of 250 picks 200, a speed of exactly 200 picks 100, and 50 finds
            // none and keeps the last row.
            if (candidate.speed < speed) {
                entry = &candidate;
                break;
            }
        }
    }
    // Callers that keep out between calls learn from the result whether the thresholds changed.
    if (out->size() >= 2 && (*out)[0] == entry->red && (*out)[1] == entry->yellow) {
        return false;
    }
    out->clear();
    out->push_back(entry->red);
    out->push_back(entry->yellow);
    return true;
}

// Storing and looking up both go through this key, so a change here has to hold for both.
uint64_t ProductConfig::PriorityFileKey(const std::string& product, const std::string& type) {
    const std::string key = product + type;
    return Zentrova::Hash::FNV1a64Bytes(key.data(), key.size());
}

PriorityFileEntry& ProductConfig::GetPriorityFile(const std::string& product, const std::string& type) {
    // Inserts an empty entry on a miss, so a mere lookup can grow the map. The reference stays
    // valid when other entries are added later.
    return priorityFiles[PriorityFileKey(product, type)];
}

// Build and digest are part of the name, so a new server list gets a new file name: product "M3"
// with build 77 starts "m3-77-".
std::string ProductConfig::GetMfilName(const std::string& product) const {
    return LowerAscii(product) + "-" + std::to_string(build) + "-" + DigestText(mfilHash) + ".mfil";
}

std::string ProductConfig::GetTorrentName(const std::string& product) const {
    return LowerAscii(product) + "-" + std::to_string(build) + "-" + DigestText(torrentHash) + ".torrent";
}

std::string ProductConfig::MakeMfilText(const std::string& product) const {
    std::string text = "version=2\n";
    for (const ServerEntry& server : servers) {
        // Two line ends per server plus the version line's: two servers make five. The format
        // holds because servers with control characters were skipped when the XML was read.
        text += "server=" + server.id + "\n\tlocation=" + server.url + "\n";
    }
    return text + "manifest_partial=" + GetMfilName(product);
}

bool ProductConfig::WriteMfil(const std::string& path, const std::string& product) const {
    const std::string text = MakeMfilText(product);
    std::string current;
    if (Version::ReadWholeFile(path.c_str(), &current)) {
        Digest had{};
        Digest wanted{};
        Zentrova::MD5::Hash(had.data(), current.data(), current.size());
        Zentrova::MD5::Hash(wanted.data(), text.data(), text.size());
        // An unchanged file is not touched. The text ends with the server list's name, so a new
        // build or digest alone is enough to cause a rewrite.
        if (had == wanted) {
            return true;
        }
    }
    // A file that cannot be read counts as changed and is written again.
    for (int attempt = 0; attempt < kMfilWriteAttempts; ++attempt) {
        // Pauses before retries but not before the first attempt, so failing altogether costs four
        // pauses, about 400 ms.
        if (attempt > 0) {
            Zentrova::Thread::SleepMs(kMfilRetryPauseMs);
        }
        if (ReplaceFile(path, text)) {
            return true;
        }
    }
    return false;
}

bool ProductConfig::FetchTorrentAndPriorityFile(const std::string& torrentPath, const std::string& priorityPath,
                                                const std::string& product, const std::string& layout,
                                                const std::string& locale) {
    if (Util::IsZeroDigest(torrentHash.data()) || torrentPath.empty()) {
        return true;
    }
    // Built from the XML's servers, not from contentServers, so the XML must have been parsed
    // first. The same list serves both downloads.
    Zentrova::URL::ServerListPtr list(new Zentrova::URL::ServerList());
    for (const ServerEntry& server : servers) {
        Zentrova::URL::ParseServerList(list.Get(), server.url);
    }
    if (!Util::FetchFile(torrentPath.c_str(), torrentHash.data(), list.Get(), GetTorrentName(product).c_str(),
                         nullptr)) {
        return false;
    }
    const PriorityFileEntry& entry = GetPriorityFile(layout, locale);
    // A pair the XML did not name comes back with an all-zero digest and counts as success, with
    // the torrent already in place.
    if (Util::IsZeroDigest(entry.md5.data()) || priorityPath.empty()) {
        return true;
    }
    return SyncToFile(priorityPath.c_str(), entry.md5.data(), list.Get(), entry.url.c_str(), nullptr, nullptr);
}

}  // namespace Duvaz
