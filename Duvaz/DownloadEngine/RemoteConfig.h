// A product's download configuration from the maker's patch service, in two steps: a component query
// whose answer for the product's (program, locale) pair names the configuration XML, the torrent's
// digest, the partial streaming manifest's digest and the build number; then the configuration XML
// itself, read into a RemoteConfigData record (content servers, speed thresholds, named settings,
// priority files). WriteMfil turns the record into the streaming manifest text (".mfil").
//
// No lock: one thread at a time uses an object (the installer's streaming-manifest step). The
// downloads block that thread (at most 10 attempts of up to 60 s each).
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Duvaz/Version/VersionReport.h"
#include "Duvaz/Versioning/RemoteVersioner.h"

namespace Downloader {

// One speed threshold entry.
struct Threshold {
    int64_t red = 0;
    int64_t yellow = 0;
    int64_t speed = 0;
    int64_t trialRed = 0;
};

class RemoteConfigData {
public:
    explicit RemoteConfigData(const Version::FourCharCode& program);

    const Version::FourCharCode& GetProgram() const { return program_; }
    // The program code's first four characters, lower-cased.
    std::string GetProgramPrefix() const;
    // prefix "-" build "-" torrent digest ".torrent", and the same with the partial manifest digest
    // and ".mfil".
    std::string GetTorrentFileName() const;
    std::string GetMfilFileName() const;
    // The chosen server's base URL (ending in '/'); the first call chooses the server. "" without servers.
    std::string GetServerUrl();
    std::string GetTorrentUrl();
    // The torrent digest text as 16 bytes; zeros when the text is empty.
    void GetTorrentDigest(uint8_t out[16]) const;
    const std::string& GetTorrentDigestText() const { return torrentDigest_; }
    const std::string& GetMfilDigestText() const { return mfilDigest_; }
    const std::string& GetBuildNumber() const { return buildNumber_; }
    const std::string& GetConfigUrl() const { return configUrl_; }

    // Named settings of the configuration ("" for a missing one).
    std::string GetSetting(const std::string& name) const;
    void SetSetting(const std::string& name, const std::string& value);
    std::string GetPatchApplicationStage() const { return GetSetting("patchapplicationstage"); }
    std::string GetEnableBgDownload() const { return GetSetting("enablebgdownload"); }
    std::string GetLocaleSet() const { return GetSetting("localeset"); }
    std::string GetEnableDynamicLocale() const { return GetSetting("enabledynamiclocale"); }
    std::string GetBaseline(const std::string& name) const { return GetSetting("baseline-" + name); }
    std::string GetBaselineUrl(const std::string& name);
    // ("PortRangeMin" or 6881, "PortRangeMax" or 6999), the low end never above the high end.
    std::pair<int32_t, int32_t> GetPortRange() const;

    // The key of a priority file: product and type joined, cut to 63 bytes, lower-cased.
    static std::string PriorityFileKey(const std::string& product, const std::string& type);
    // Stores the URL under the key and, when more than 32 characters precede its last '.', those 32
    // characters as the key's digest.
    void AddPriorityFile(const std::string& product, const std::string& type, const std::string& url);
    // The chosen server's base URL followed by the stored relative URL; "" when no entry has the key.
    std::string GetPriorityFileUrl(const std::string& product, const std::string& type);
    std::string GetPriorityFileDigest(const std::string& product, const std::string& type) const;
    void SetPriorityFileDigest(const std::string& product, const std::string& type, const std::string& digest);

    // Appends a server; a '/' is added to a base URL that does not end in one.
    void AddServer(const std::string& id, const std::string& baseUrl);
    const std::vector<std::pair<std::string, std::string>>& GetServers() const { return servers_; }
    void AddThreshold(int64_t speed, int64_t red, int64_t yellow, int64_t trialRed);
    const std::vector<Threshold>& GetThresholds() const { return thresholds_; }
    // With fewer than two servers the first is chosen and the answer is false. Otherwise a chosen
    // index above 0 moves on by one (wrapping); 0 or none picks one at random. True.
    bool ChooseServer();
    int32_t GetChosenServerIndex() const { return chosenServer_; }
    // level = max(level * 90 / 100, floor); answers the new level (it starts at -1).
    int64_t DecayLevel(int64_t floor);

    // The four pieces of the component answer.
    void SetAnswerPieces(std::string configUrl, std::string torrentDigest, std::string mfilDigest,
                         std::string buildNumber);
    // Empties what a configuration XML fills in (servers, thresholds, settings, priority files).
    void ClearDocumentContent();

private:
    Version::FourCharCode program_;
    std::vector<Threshold> thresholds_;
    std::map<std::string, std::string> priorityFileUrls_;
    std::map<std::string, std::string> priorityFileDigests_;
    std::map<std::string, std::string> settings_;
    int64_t level_ = -1;
    std::vector<std::pair<std::string, std::string>> servers_;
    std::string buildNumber_;
    std::string configUrl_;
    std::string mfilDigest_;
    std::string torrentDigest_;
    int32_t chosenServer_ = -1;
};

// Reads a configuration XML into the record: the servers, thresholds and settings of the "version"
// element whose "product" is the record's program code, and every "priorityfile". A server whose id
// or URL holds a control character is skipped, and its id and URL (control characters written as
// "\xNN") go to skipped when given. False when the document is not well-formed; what was read before
// the error is then in the record.
bool ParseConfigXml(const char* data, size_t size, RemoteConfigData* record,
                    std::vector<std::string>* skipped = nullptr);

// The pieces of a component answer text: leading blanks skipped, split at every ';', each piece
// without its leading blanks (trailing blanks stay; an empty piece stays as an empty string).
std::list<std::string> SplitComponentAnswer(const std::string& text);
// Whether the four pieces may become file names: a build number of [0-9A-Za-z._-] without "..",
// and digests that are empty or 32 hexadecimal digits.
bool AnswerPiecesAreSafe(const std::string& buildNumber, const std::string& torrentDigest,
                         const std::string& mfilDigest);

class RemoteConfig {
public:
    RemoteConfig(Duvaz::RemoteVersioner* versioner, const Version::FourCharCode& program);
    RemoteConfig(const RemoteConfig&) = delete;
    RemoteConfig& operator=(const RemoteConfig&) = delete;
    ~RemoteConfig();

    // Posts the records to the patch URL and replaces the component answers with what comes back.
    bool QueryComponents(const std::vector<Version::ComponentRecord>& records, const std::string& patchUrl,
                         const Version::LogCallback& log);
    // Downloads and reads the configuration XML the answer of (program, component) names; true when
    // it is loaded (also from before). False, nothing downloaded, for no answer, an answer of other
    // than four pieces or pieces that may not become file names; false when the download fails or
    // the XML is malformed (the record then keeps what it held).
    bool Load(const Version::FourCharCode& program, const Version::FourCharCode& component,
              const std::string& version);
    // Load, then the ".mfil" text into out: "version=2", a "server=" and a "\tlocation=" line per
    // server (CR LF ends each line), then "manifest_partial=" and the partial manifest's file name
    // with no line end. False, out untouched, when Load fails.
    bool WriteMfil(const Version::FourCharCode& program, const Version::FourCharCode& component,
                   const std::string& version, std::string* out);
    bool IsLoaded() const { return loaded_; }
    RemoteConfigData& GetData(const Version::FourCharCode& program, const Version::FourCharCode& component,
                              const std::string& version);
    // The first answer (in key order) whose codes equal the given ones; its pieces are put at the
    // front of out when out is given.
    bool FindComponentValues(const Version::FourCharCode& program, const Version::FourCharCode& component,
                             std::list<std::string>* out) const;
    int32_t GetLastQueryStatus() const;

    // The component answers, for callers that fill them another way.
    using Answers = std::map<Version::ComponentRecord, std::list<std::string>, Version::ComponentKey>;
    void SetAnswers(const Version::ComponentAnswers& texts);
    const Answers& GetAnswers() const { return answers_; }

private:
    Duvaz::RemoteVersioner* versioner_;
    RemoteConfigData data_;
    bool loaded_ = false;
    Answers answers_;
};

// The streaming manifest text of a product, as the installer's streaming-manifest step makes it: a
// configuration over the versioner and the product code, the component query of ("Rero", "cdn") and
// (product, locale, no location, variant as version) to the patch URL, then WriteMfil of (product,
// locale, variant). False, out untouched, when either step fails. Log lines of the query go to log.
bool MakeStreamingManifest(Duvaz::RemoteVersioner* versioner, const std::string& patchUrl,
                           const std::string& productCode, const std::string& localeCode,
                           const std::string& productVariant, std::string* out, const Version::LogCallback& log);

}  // namespace Downloader
