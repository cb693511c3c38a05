// A product's patch configuration record: the address and digest of its configuration XML, the XML text
// and what is read from it (servers, settings, priority files, speed thresholds), the game blob text and
// digest, the digests of its torrent and server list files and the build they belong to, and the
// content servers that serve the XML and the blob. The on-demand versioner fills a new record from its
// answer; the product compares it with its own and adopts it (Assign). From the record come the product's
// ".mfil" server list file, its torrent and priority file downloads, and the download thresholds for a
// measured speed.
//
// The configuration XML: the "server", "threshold" and "setting" elements inside the "version" element
// whose "product" is the product's code are read; "priorityfile" elements anywhere. The ".mfil" file is
// "version=2", then "server=<id>" and "\tlocation=<url>" for each server, then
// "manifest_partial=<product>-<build>-<MFIL MD5>.mfil" without a line end.
//
// The record is plain data owned by its product (or by an on-demand versioner): the operation that holds
// the product's admission, or the versioner's owner under the product's version lock, uses it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Duvaz/Versioning/RemoteVersioner.h"
#include "System/URL/ServerList.h"

namespace Duvaz {

// A content server of the configuration XML: its id and its URL, which ends in '/'.
struct ServerEntry {
    std::string id;
    std::string url;
    bool operator==(const ServerEntry& other) const = default;
};

// Download thresholds for a measured speed.
struct SpeedThreshold {
    int32_t red = 0;
    int32_t yellow = 0;
    int64_t speed = 0;
    bool operator==(const SpeedThreshold& other) const = default;
};

struct PriorityFileEntry {
    Digest md5{};
    std::string url;
    bool operator==(const PriorityFileEntry& other) const = default;
};

// The numbers of the record's downloads besides 0.
enum ProductConfigError : int32_t {
    kConfigFetchFailed = 2211,  // the download failed or its bytes do not match the digest
    kConfigNoDigest = 2214      // the digest to check is all zero
};

class ProductConfig {
public:
    ProductConfig();

    // Clears the text and the digest when the text's MD5 is not the digest (so a text without a digest
    // is always dropped).
    static void CheckText(std::string& text, Digest& digest);

    // Run when a stored form is loaded: the install blob and the game blob are checked against their
    // digests; when the configuration URL holds 32 hexadecimal digits they become the configuration
    // digest and the XML is checked against it; a configuration digest that is then all zero clears
    // the configuration URL. The result is ParseConfigXml's.
    bool Validate(const std::string& product);
    // Reads the configuration XML's part for the product in place of what an earlier text gave; true
    // when it parsed and held a "version" element of the product. After a parse error what was read
    // before it stays.
    bool ParseConfigXml(const std::string& product);

    // The configuration XML from the configuration URL, checked against the configuration digest, and
    // the game blob from url checked against the game blob digest; each comes through the content
    // servers (their server part of the URL stripped first). 0; 2214 (logged) when the digest is all
    // zero, nothing fetched; 2211 when the download fails. The text is empty unless the answer is 0.
    int32_t DownloadConfigXml();
    int32_t DownloadGameData(const std::string& url);
    // The line the refresh logs for a document whose digest is missing or all zero.
    enum class Document { kConfigXml, kGameBlob };
    static void LogMissingDigest(Document document, const std::string& url);

    // This record adopts source: the content server lists are exchanged; build, configuration URL,
    // torrent and server list digests are taken; the XML with all read from it, the install blob and
    // the game blob (each with its digest) only when their digests differ.
    void Assign(ProductConfig& source);

    void SetConfigXml(const std::string& text) { configXml = text; }
    void SetGameData(const std::string& text) { gameData = text; }
    void SetSetting(const std::string& name, const std::string& value) { settings[name] = value; }
    // False when the name is not set; out untouched then.
    bool GetSetting(const std::string& name, std::string* out) const;
    // ("PortRangeMin" or 6881, a 0 read as 6881; "PortRangeMax" or 6999), the low end never above the
    // high end.
    std::pair<int32_t, int32_t> GetPortRange() const;

    // The entry for the speed (the first one when takeFirst; else the first entry slower than speed,
    // else the last; an empty table first gets {red -1, yellow 2147483647, speed 2147483647}) into out as
    // red, yellow. False when out already held those two values.
    bool SelectThresholds(int64_t speed, bool takeFirst, std::vector<int32_t>* out);
    // The entry of (product, type); an empty one (all-zero MD5) is made when missing.
    PriorityFileEntry& GetPriorityFile(const std::string& product, const std::string& type);
    static uint64_t PriorityFileKey(const std::string& product, const std::string& type);

    // "<product lower-cased>-<build>-<MD5 hex>.mfil" and ".torrent".
    std::string GetMfilName(const std::string& product) const;
    std::string GetTorrentName(const std::string& product) const;
    // The ".mfil" file's text.
    std::string MakeMfilText(const std::string& product) const;
    // The ".mfil" text written to path unless the file there holds it already (a file that cannot be
    // read counts as different). Up to five attempts 100 ms apart, each written beside the path and
    // renamed over it; false when all failed.
    bool WriteMfil(const std::string& path, const std::string& product) const;
    // The torrent file (from the servers of the XML, checked against the torrent digest) to torrentPath,
    // then the priority file of (layout, locale) to priorityPath when it has a digest. Nothing to do
    // (true) without a torrent digest or a torrent path; false when a download fails.
    bool FetchTorrentAndPriorityFile(const std::string& torrentPath, const std::string& priorityPath,
                                     const std::string& product, const std::string& layout,
                                     const std::string& locale);

    std::string configUrl;       // "config_url"
    Digest torrentHash{};        // "torrent_hash"
    Digest mfilHash{};           // "mfil_hash"
    Digest installBlobDigest{};  // set by the on-demand versioner's answer
    Digest gameDataHash{};       // "game_data_hash": MD5 of gameData
    Digest configDigest{};       // MD5 of configXml, named in configUrl
    int32_t build = 0;           // "build"
    std::string configXml;       // "config_xml"
    std::string installBlob;
    std::string gameData;        // "game_data": the game blob (JSON)
    std::map<std::string, std::string> settings;
    std::vector<ServerEntry> servers;
    Zentrova::URL::ServerListPtr contentServers;
    std::map<uint64_t, PriorityFileEntry> priorityFiles;
    std::vector<SpeedThreshold> thresholds;  // fastest first

private:
    int32_t Download(const std::string& url, const Digest& digest, Document document, std::string* text);
};

}  // namespace Duvaz
