/*
 * Obtains the download configuration of a product and derives file names, URLs and a streaming
 * manifest from it. QueryComponents posts component records and keeps their answers, split at
 * semicolons. Load then takes the four pieces for one program and component, checks them,
 * downloads the XML they name and parses it into a RemoteConfigData. Answers must therefore be set
 * before Load can succeed. WriteMfil and GetData call Load themselves, and MakeStreamingManifest
 * runs the whole chain. The URL getters share one chosen server, which is picked when first
 * needed.
 */
#include "Duvaz/DownloadEngine/RemoteConfig.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Duvaz/Log/Log.h"
#include "Duvaz/Util/Util.h"
#include "Duvaz/Versioning/ConfigXmlReader.h"
#include "System/String/String.h"
#include "System/Thread/Thread.h"
#include "System/Time/Time.h"
#include "System/URL/URL.h"

namespace Downloader {

namespace {

constexpr uint32_t kConfigTimeoutMs = 60000;
// Load pauses between attempts but not after the last, so there are at most nine pauses, 900 ms
// together.
constexpr int kConfigAttempts = 10;
constexpr uint32_t kConfigRetryPauseMs = 100;
constexpr size_t kPriorityKeyLength = 63;
// Two hex digits for each of the 16 bytes of an MD5 digest.
constexpr size_t kDigestLength = 32;
// The port defaults stand in for a setting that is missing, is not a number or is 0.
constexpr int32_t kDefaultPortMin = 6881;
constexpr int32_t kDefaultPortMax = 6999;

// Takes the text by value, so lowering it in place leaves the caller's string alone.
std::string Lower(std::string text) {
    Zentrova::String::ToLower(text.data());
    return text;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The text with its control characters written as "\xNN", for a log line.
std::string Printable(const std::string& text) {
    std::string out;
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up are negative and would pass the test below for
        // control characters; the cast lets UTF-8 text through unchanged. A line feed becomes the
        // four characters \x0A, which fit the buffer with their terminator.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\x%02X", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

// An empty text passes, so the caller has to check the length itself.
bool IsHexDigits(const std::string& text) {
    for (const char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

// What the configuration XML gives the record.
class ConfigXmlHandler : public Duvaz::Versioning::ConfigXmlVisitor {
public:
    // Both pointers are borrowed and must outlive the handler. The skipped list may be null, which
    // drops those entries; the record is used unchecked.
    ConfigXmlHandler(RemoteConfigData* record, std::vector<std::string>* skipped)
        : record_(record), skipped_(skipped) {}

    void OnServer(const std::string& id, const std::string& url) override { record_->AddServer(id, url); }
    void OnSkippedServer(const std::string& id, const std::string& url) override {
        if (skipped_ != nullptr) {
            skipped_->push_back("id=" + Printable(id) + " url=" + Printable(url));
        }
    }
    void OnThreshold(const char** attributes) override {
        using Duvaz::Versioning::FindAttribute;
        const char* speed = FindAttribute(attributes, "speed");
        const char* red = FindAttribute(attributes, "red");
        const char* yellow = FindAttribute(attributes, "yellow");
        const char* trialRed = FindAttribute(attributes, "trial_red");
        // A threshold needs speed, red and yellow; if one is missing the whole entry is dropped,
        // not filled with a default. The same goes for a value of -1 below.
        if (speed == nullptr || red == nullptr || yellow == nullptr) {
            return;
        }
        const int64_t speedValue = std::atoll(speed);
        const int64_t redValue = std::atoll(red);
        const int64_t yellowValue = std::atoll(yellow);
        if (speedValue == -1 || redValue == -1 || yellowValue == -1) {
            return;
        }
        int64_t trialRedValue = trialRed != nullptr ? std::atoll(trialRed) : -1;
        // A missing or negative trial_red falls back to red, so a stored threshold has a usable
        // trial value: red 500 without trial_red gives 500 for both.
        if (trialRedValue < 0) {
            trialRedValue = redValue;
        }
        record_->AddThreshold(speedValue, redValue, yellowValue, trialRedValue);
    }
    void OnSetting(const char* name, const char* value) override { record_->SetSetting(name, value); }
    void OnPriorityFile(const char* product, const char* type, const char* url) override {
        // A std::string must not be built from a null pointer, so a missing url is stored as an
        // empty one.
        record_->AddPriorityFile(product, type, url != nullptr ? url : "");
    }

private:
    RemoteConfigData* record_;
    std::vector<std::string>* skipped_;
};

// A URL for a log line: its query left out, control characters escaped.
std::string ForLog(const std::string& url) { return Printable(url.substr(0, url.find('?'))); }

// The line goes in as an argument and not as the format, so a percent sign in a URL is printed as
// it stands.
void LogDownload(const std::string& line) { LogPrintf(Duvaz::kAgentDownloadLog, 0, "%s\n", line.c_str()); }

}  // namespace

// ---- RemoteConfigData --------------------------------------------------------------------------

RemoteConfigData::RemoteConfigData(const Version::FourCharCode& program) : program_(program) {}

std::string RemoteConfigData::GetProgramPrefix() const { return Lower(program_.ToString().substr(0, 4)); }

// Needs the pieces from SetAnswerPieces. Prefix "abcd" and build "100" give "abcd-100-", then the
// digest and ".torrent".
std::string RemoteConfigData::GetTorrentFileName() const {
    return GetProgramPrefix() + "-" + buildNumber_ + "-" + torrentDigest_ + ".torrent";
}

std::string RemoteConfigData::GetMfilFileName() const {
    return GetProgramPrefix() + "-" + buildNumber_ + "-" + mfilDigest_ + ".mfil";
}

std::string RemoteConfigData::GetServerUrl() {
    // The choice is made on first use and then kept, so that all URLs point to the same server
    // until ChooseServer runs again or the document content is cleared.
    if (chosenServer_ < 0) {
        ChooseServer();
    }
    // ChooseServer sets index 0 even when the list is empty, so the index is checked against the
    // size before it is used.
    if (chosenServer_ < 0 || static_cast<size_t>(chosenServer_) >= servers_.size()) {
        return std::string();
    }
    return servers_[static_cast<size_t>(chosenServer_)].second;
}

std::string RemoteConfigData::GetTorrentUrl() {
    const std::string server = GetServerUrl();
    // AddServer makes sure the base ends in a slash, so the name can simply be appended.
    return server.empty() ? std::string() : server + GetTorrentFileName();
}

void RemoteConfigData::GetTorrentDigest(uint8_t out[16]) const {
    // Cleared first, so the caller gets defined bytes even when there is no digest.
    std::memset(out, 0, 16);
    if (torrentDigest_.empty()) {
        return;
    }
    std::string digits = torrentDigest_.substr(0, kDigestLength);
    // HexToMd5 is handed 32 digits whatever the length was: a longer text is cut and a shorter one
    // filled with zeros on the right.
    digits.resize(kDigestLength, '0');
    Duvaz::Util::HexToMd5(out, digits.c_str());
}

std::string RemoteConfigData::GetSetting(const std::string& name) const {
    const auto found = settings_.find(name);
    // An unknown name gives an empty text, the same as a setting stored empty; GetPortRange relies
    // on this, since atoi reads it as 0.
    return found != settings_.end() ? found->second : std::string();
}

void RemoteConfigData::SetSetting(const std::string& name, const std::string& value) { settings_[name] = value; }

std::string RemoteConfigData::GetBaselineUrl(const std::string& name) {
    const std::string server = GetServerUrl();
    return server.empty() ? std::string() : server + GetBaseline(name);
}

std::pair<int32_t, int32_t> RemoteConfigData::GetPortRange() const {
    int32_t low = std::atoi(GetSetting("PortRangeMin").c_str());
    int32_t high = std::atoi(GetSetting("PortRangeMax").c_str());
    if (low == 0) {
        low = kDefaultPortMin;
    }
    if (high == 0) {
        high = kDefaultPortMax;
    }
    // Keeps the low end from passing the high end. With only PortRangeMin set, to 7000, high
    // becomes 6999 and the result is 6999 to 6999.
    return {std::min(low, high), high};
}

// Storing and finding must both go through this key: lookups then ignore case, and characters
// after the 63rd do not count.
std::string RemoteConfigData::PriorityFileKey(const std::string& product, const std::string& type) {
    return Lower((product + type).substr(0, kPriorityKeyLength));
}

void RemoteConfigData::AddPriorityFile(const std::string& product, const std::string& type, const std::string& url) {
    const std::string key = PriorityFileKey(product, type);
    priorityFileUrls_[key] = url;
    const size_t dot = url.rfind('.');
    // The digest is read from the name itself, as the 32 characters before the last dot. In "x/",
    // 32 digits and ".ext" the dot is at 34, so the digest starts at 2. At least one character
    // must come before it; otherwise no digest is recorded.
    if (dot != std::string::npos && dot > kDigestLength) {
        priorityFileDigests_[key] = url.substr(dot - kDigestLength, kDigestLength);
    }
}

std::string RemoteConfigData::GetPriorityFileUrl(const std::string& product, const std::string& type) {
    const auto found = priorityFileUrls_.find(PriorityFileKey(product, type));
    if (found == priorityFileUrls_.end()) {
        return std::string();
    }
    const std::string server = GetServerUrl();
    // The stored value is treated as a path below the server, not as a full URL.
    return server.empty() ? std::string() : server + found->second;
}

std::string RemoteConfigData::GetPriorityFileDigest(const std::string& product, const std::string& type) const {
    const auto found = priorityFileDigests_.find(PriorityFileKey(product, type));
    return found != priorityFileDigests_.end() ? found->second : std::string();
}

void RemoteConfigData::SetPriorityFileDigest(const std::string& product, const std::string& type,
                                             const std::string& digest) {
    // Replaces the digest that AddPriorityFile took from the URL; a later AddPriorityFile for the
    // same key can replace it in turn.
    priorityFileDigests_[PriorityFileKey(product, type)] = digest;
}

void RemoteConfigData::AddServer(const std::string& id, const std::string& baseUrl) {
    std::string url = baseUrl;
    // The slash is a rule the URL getters depend on, as they append names without adding one.
    if (url.empty() || url.back() != '/') {
        url += '/';
    }
    servers_.emplace_back(id, url);
}

void RemoteConfigData::AddThreshold(int64_t speed, int64_t red, int64_t yellow, int64_t trialRed) {
    Threshold entry;
    entry.red = red;
    entry.yellow = yellow;
    entry.speed = speed;
    entry.trialRed = trialRed;
    thresholds_.push_back(entry);
}

// Moves to another server or makes the first choice, and returns false when there are fewer than
// two to choose from. An index above 0 steps on and wraps, so with three servers 1 goes to 2 and 2
// goes to 0; from -1 or 0 it draws.
bool RemoteConfigData::ChooseServer() {
    const auto count = static_cast<int32_t>(servers_.size());
    if (count < 2) {
        chosenServer_ = 0;
        return false;
    }
    if (chosenServer_ > 0) {
        chosenServer_ = (chosenServer_ + 1) % count;
    } else {
        // A draw among equal servers; nothing secret depends on it.
        std::srand(static_cast<unsigned>(Zentrova::Time::MonotonicMs()));
        chosenServer_ = std::rand() % count;
    }
    return true;
}

int64_t RemoteConfigData::DecayLevel(int64_t floor) {
    // The product is formed in 128 bits because a level above about 1.02e17 times 90 would
    // overflow int64_t. Division drops the fraction: 1000 becomes 900, then 810, then 729, and
    // with a floor of 950 the first step already stops at 950.
    const __int128 decayed = static_cast<__int128>(level_) * 90 / 100;
    level_ = std::max(static_cast<int64_t>(decayed), floor);
    return level_;
}

void RemoteConfigData::SetAnswerPieces(std::string configUrl, std::string torrentDigest, std::string mfilDigest,
                                       std::string buildNumber) {
    configUrl_ = std::move(configUrl);
    torrentDigest_ = std::move(torrentDigest);
    mfilDigest_ = std::move(mfilDigest);
    buildNumber_ = std::move(buildNumber);
}

// Drops only what the XML supplied. The program, the answer pieces and the level stay, so the file
// names remain valid.
void RemoteConfigData::ClearDocumentContent() {
    thresholds_.clear();
    priorityFileUrls_.clear();
    priorityFileDigests_.clear();
    settings_.clear();
    servers_.clear();
    // The old index belonged to the list just cleared, so the next GetServerUrl has to choose
    // afresh.
    chosenServer_ = -1;
}

// ---- Parsing -----------------------------------------------------------------------------------

bool ParseConfigXml(const char* data, size_t size, RemoteConfigData* record, std::vector<std::string>* skipped) {
    if (record == nullptr) {
        return false;
    }
    // The handler writes to the record during the callbacks and nothing here undoes that, so a
    // caller who must keep the old values on failure passes a copy, as Load does.
    ConfigXmlHandler handler(record, skipped);
    return Duvaz::Versioning::ReadConfigXml(data, size, record->GetProgram().ToString(), &handler);
}

// Splits at semicolons and strips blanks before a piece but not after it. Empty pieces are kept
// because their position carries meaning: "a; b;;c" gives "a", "b", "" and "c", and an empty text
// gives one empty piece.
std::list<std::string> SplitComponentAnswer(const std::string& text) {
    std::list<std::string> pieces;
    size_t start = 0;
    while (start < text.size() && IsBlank(text[start])) {
        ++start;
    }
    for (;;) {
        const size_t end = text.find(';', start);
        const std::string piece = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        size_t first = 0;
        while (first < piece.size() && IsBlank(piece[first])) {
            ++first;
        }
        pieces.push_back(piece.substr(first));
        if (end == std::string::npos) {
            return pieces;
        }
        // After a final semicolon start equals the text size, which find and substr both accept;
        // the result is one last empty piece.
        start = end + 1;
    }
}

// These values become parts of file names and URLs, so they may not contain a path separator or
// "..". A build such as "1.2.3_4" passes, while "1..2", "a/b" and an empty one fail. A digest may
// be empty; otherwise it must be exactly 32 hex digits.
bool AnswerPiecesAreSafe(const std::string& buildNumber, const std::string& torrentDigest,
                         const std::string& mfilDigest) {
    if (buildNumber.empty() || buildNumber.find("..") != std::string::npos) {
        return false;
    }
    for (const char c : buildNumber) {
        // The cast is needed because isalnum is undefined for negative values other than EOF.
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') {
            return false;
        }
    }
    for (const std::string* digest : {&torrentDigest, &mfilDigest}) {
        if (!digest->empty() && (digest->size() != kDigestLength || !IsHexDigits(*digest))) {
            return false;
        }
    }
    return true;
}

// ---- RemoteConfig ------------------------------------------------------------------------------

RemoteConfig::RemoteConfig(Duvaz::RemoteVersioner* versioner, const Version::FourCharCode& program)
    : versioner_(versioner), data_(program) {}

RemoteConfig::~RemoteConfig() = default;

bool RemoteConfig::QueryComponents(const std::vector<Version::ComponentRecord>& records, const std::string& patchUrl,
                                   const Version::LogCallback& log) {
    // Cleared before the request, so a failed query leaves no answers from an earlier one behind.
    answers_.clear();
    Version::ComponentAnswers texts;
    if (!Version::PostComponentRecords(versioner_, patchUrl.c_str(), records, &texts, log)) {
        return false;
    }
    SetAnswers(texts);
    return true;
}

void RemoteConfig::SetAnswers(const Version::ComponentAnswers& texts) {
    answers_.clear();
    for (const auto& [record, text] : texts) {
        std::list<std::string>& pieces = answers_[record];
        // Appends instead of assigning, so pieces for records that compare equal are joined in the
        // order they come.
        pieces.splice(pieces.end(), SplitComponentAnswer(text));
    }
}

// Takes the first answer whose program and component both match; other fields of the record are
// not compared. The pieces go in front of whatever the output already holds, and a null output
// just asks whether there is an answer.
bool RemoteConfig::FindComponentValues(const Version::FourCharCode& program, const Version::FourCharCode& component,
                                       std::list<std::string>* out) const {
    for (const auto& [record, pieces] : answers_) {
        if (Version::FourCharCode::Equals(record.program, program) &&
            Version::FourCharCode::Equals(record.component, component)) {
            if (out != nullptr) {
                out->insert(out->begin(), pieces.begin(), pieces.end());
            }
            return true;
        }
    }
    return false;
}

bool RemoteConfig::Load(const Version::FourCharCode& program, const Version::FourCharCode& component,
                        const std::string& /*version*/) {
    // While loaded_ is set the call succeeds at once, whichever program and component are passed
    // and without another download.
    if (loaded_) {
        return true;
    }
    std::list<std::string> pieces;
    // The four pieces are, in order, configuration URL, torrent digest, mfil digest and build
    // number. Any other count is refused, so the indexes below always exist.
    if (!FindComponentValues(program, component, &pieces) || pieces.size() != 4) {
        return false;
    }
    std::vector<std::string> values(pieces.begin(), pieces.end());
    if (!AnswerPiecesAreSafe(values[3], values[1], values[2])) {
        LogDownload("Download configuration of " + program.ToString() + "/" + component.ToString() +
                    " refused: its build \"" + Printable(values[3]) + "\" or a digest cannot name a file");
        return false;
    }
    // Set before the download because GetConfigUrl is needed for it; a failed download therefore
    // still leaves these pieces in data_.
    data_.SetAnswerPieces(values[0], values[1], values[2], values[3]);

    auto body = std::make_shared<Zentrova::URL::StringBuffer>();
    Zentrova::URL::CallbackPtr request;
    Zentrova::URL::Get(&request, body, kConfigTimeoutMs);
    bool downloaded = false;
    for (int attempt = 1; attempt <= kConfigAttempts && !downloaded; ++attempt) {
        // An attempt counts only if the transfer ran, its result is 0 and the body is not empty.
        // The result is read last but one, after Perform has succeeded. The static_cast is
        // unchecked and relies on Get having filled request with an HttpCallback.
        downloaded = Zentrova::URL::Perform(data_.GetConfigUrl().c_str(), request) &&
                     static_cast<Zentrova::URL::HttpCallback*>(request.get())->result.load() == 0 &&
                     !body->Text().empty();
        if (!downloaded) {
            // The next attempt uses the same request and body, so the state of the failed one is
            // reset first.
            Zentrova::URL::ResetDownloadState(request);
            if (attempt < kConfigAttempts) {
                Zentrova::Thread::SleepMs(kConfigRetryPauseMs);
            }
        }
    }
    if (!downloaded) {
        LogDownload("Download configuration " + ForLog(data_.GetConfigUrl()) + " could not be downloaded");
        return false;
    }

    // A new parse replaces what an earlier one read; a malformed document changes nothing.
    RemoteConfigData parsed = data_;
    // Servers and thresholds are appended during a parse, so without this the copy would keep the
    // old entries next to the new ones.
    parsed.ClearDocumentContent();
    std::vector<std::string> skipped;
    const bool wellFormed = ParseConfigXml(body->Text().data(), body->Text().size(), &parsed, &skipped);
    // Logged before the result is checked, so skipped servers are reported for a malformed
    // document too.
    for (const std::string& server : skipped) {
        LogDownload("Download configuration " + ForLog(data_.GetConfigUrl()) + ": server with a control character skipped: " +
                    server);
    }
    if (!wellFormed) {
        LogDownload("Download configuration " + ForLog(data_.GetConfigUrl()) + " is not well-formed XML");
        return false;
    }
    data_ = std::move(parsed);
    // Set only at the end, so after a failure at an earlier step the next call tries again.
    loaded_ = true;
    return true;
}

bool RemoteConfig::WriteMfil(const Version::FourCharCode& program, const Version::FourCharCode& component,
                             const std::string& version, std::string* out) {
    // The output is tested first, so a null one starts no download. On failure the output text is
    // left untouched.
    if (out == nullptr || !Load(program, component, version)) {
        return false;
    }
    std::string text = "version=2\r\n";
    for (const auto& [id, url] : data_.GetServers()) {
        char lines[Duvaz::Util::kFormatBufferSize];
        const int length = Duvaz::Util::Sprintf1024(lines, "server=%s\r\n\tlocation=%s\r\n", id.c_str(), url.c_str());
        // A length equal to the buffer size is already too long, as the terminating null needs a
        // place.
        if (length < 0 || length >= static_cast<int>(sizeof(lines))) {
            // Cut short, the location would lose its line end and run into the next line.
            LogDownload("Streaming manifest: server " + id.substr(0, 64) + " left out, its lines are too long");
            continue;
        }
        text += lines;
    }
    // This closing line names the mfil file and has no line end, unlike those before it.
    text += "manifest_partial=" + data_.GetMfilFileName();
    *out = std::move(text);
    return true;
}

RemoteConfigData& RemoteConfig::GetData(const Version::FourCharCode& program, const Version::FourCharCode& component,
                                        const std::string& version) {
    // The result is ignored: after a failed load the caller gets the record as it stands, perhaps
    // with only the answer pieces set. Call Load to learn whether it worked. The reference is to
    // the member itself, so it is valid only as long as this object.
    Load(program, component, version);
    return data_;
}

// Without a versioner there is no result code to pass on, and 0 is returned.
int32_t RemoteConfig::GetLastQueryStatus() const { return versioner_ != nullptr ? versioner_->GetResultCode() : 0; }

bool MakeStreamingManifest(Duvaz::RemoteVersioner* versioner, const std::string& patchUrl,
                           const std::string& productCode, const std::string& localeCode,
                           const std::string& productVariant, std::string* out, const Version::LogCallback& log) {
    using Version::FourCharCode;
    const FourCharCode product = FourCharCode::FromString(productCode);
    const FourCharCode locale = FourCharCode::FromString(localeCode);
    RemoteConfig config(versioner, product);
    const std::vector<Version::ComponentRecord> records{
        Version::ComponentRecord(FourCharCode::FromString("Rero"), FourCharCode::FromString("cdn"), "", ""),
        Version::ComponentRecord(product, locale, "", productVariant)};
    // The manifest is written only if the query succeeded, and only the answer for product and
    // locale is read from it. The variant is sent in the second record; passed on as the version
    // it has no effect, since Load ignores that argument.
    return config.QueryComponents(records, patchUrl, log) && config.WriteMfil(product, locale, productVariant, out);
}

}  // namespace Downloader
