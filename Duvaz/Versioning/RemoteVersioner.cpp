/*
 * Sends a versioner's request to the patch service and turns the answer into hosts, blob URLs and
 * digests. Query runs the fixed steps of format, POST and parse through the formatter and parser
 * it was given, and stamps the answer time only at the end. IsRecent measures from that stamp with
 * the clock that all versioners share. The blob answer then yields the URL and digest that
 * DownloadFromHosts needs to fetch and check a blob.
 */
#include "Duvaz/Versioning/RemoteVersioner.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "Duvaz/Download/Download.h"
#include "Duvaz/Service/AgentResource.h"
#include "Duvaz/Util/Util.h"
#include "System/File/Path.h"
#include "System/String/String.h"
#include "System/Time/Time.h"
#include "System/URL/ServerList.h"

namespace Duvaz {

namespace {

// 60 seconds in nanoseconds. The comparison is strict: an answer 59999999999 ns old is recent, one
// 60000000000 ns old is not.
constexpr int64_t kRecentNs = 60000000000LL;
constexpr size_t kNameSize = 512;
constexpr size_t kUrlSize = 1024;

std::atomic<int64_t (*)()> g_clock{nullptr};

// Keeps empty parts, so n separators give n + 1 parts: "a;;" becomes "a", "", "", and an empty
// text gives one empty part. ParseBlobAnswer depends on this when it counts parts.
std::vector<std::string> SplitAt(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) {
            return parts;
        }
        start = at + 1;
    }
}

}  // namespace

// ---- RemoteVersioner -----------------------------------------------------------------------------

RemoteVersioner::RemoteVersioner(std::string url, std::string query, Versioning::IFormatter* formatter,
                                 Versioning::IParser* parser)
    : url_(std::move(url)), query_(std::move(query)), formatter_(formatter), parser_(parser) {}

RemoteVersioner::~RemoteVersioner() = default;

void RemoteVersioner::SetClock(int64_t (*now)()) { g_clock.store(now); }

int64_t RemoteVersioner::Now() {
    // Loaded once into a local, so the null test and the call use the same pointer even if
    // SetClock runs in between.
    int64_t (*now)() = g_clock.load();
    return now != nullptr ? now() : Zentrova::Time::NowNs();
}

int32_t RemoteVersioner::Query() {
    std::string document;
    // Nothing has been sent at this point, so the result code keeps the value of the previous
    // request.
    if (formatter_ == nullptr || !formatter_->Format(query_, &document)) {
        return kVersionerRequestFailed;
    }
    std::string answer;
    const int32_t posted = PostTo(url_.c_str(), document.c_str(), "text/html", &answer);
    // Stored before the check, so that a success also overwrites an older error. It records the
    // POST only: when the answer cannot be parsed, Query returns 2222 while this code stays at the
    // POST's success.
    SetResultCode(posted);
    if (posted != kPostOk) {
        return posted;
    }
    if (parser_ == nullptr || !parser_->Parse(answer)) {
        return kVersionerBadAnswer;
    }
    // Must stay last: a failure on the way leaves the old time, and the next refresh asks again.
    SetAnsweredNow();
    return kVersionerOk;
}

// The product code is not compared. Versioners with empty URL and query, such as two
// UnsupportedVersioners, count as the same source.
bool RemoteVersioner::IsSameSource(const RemoteVersioner* other) const {
    return other != nullptr && other->url_ == url_ && other->query_ == query_;
}

bool RemoteVersioner::IsRecent() const {
    // Compared as signed 64-bit numbers: a clock that went back counts as recent, as the difference does.
    return Now() - lastQueryTime_.load() < kRecentNs;
}

BaseRemoteVersioner::BaseRemoteVersioner(std::string url, std::string query, std::string program)
    : RemoteVersioner(std::move(url), std::move(query), nullptr, nullptr), program_(std::move(program)) {
    // The LdapXml base does not exist yet while RemoteVersioner is constructed, so null pointers
    // go there and the object is set as its own formatter and parser here. The pointers own
    // nothing.
    SetDocument(this, this);
}

// ---- The shared answers --------------------------------------------------------------------------

void RemoteCdnList::AddCdnRecord(Versioning::Record& record) {
    // Fields 0, 1 and 3 become the program, component and version attributes of the request.
    Versioning::GetRecordField(record, 3) = "1";
    Versioning::GetRecordField(record, 0) = "Rero";
    Versioning::GetRecordField(record, 1) = "cdn";
}

RemoteInstructions::RemoteInstructions(std::string program_) : program(std::move(program_)) {}

void RemoteInstructions::AddBlobRecord(Versioning::Record& record, const std::string& version) const {
    Versioning::GetRecordField(record, 3) = version;
    Versioning::GetRecordField(record, 0) = program;
    Versioning::GetRecordField(record, 1) = "blob";
}

bool RemoteInstructions::ParseBlobAnswer(const std::string& answer) {
    if (answer.empty()) {
        return true;
    }
    // The count is checked before a member is written, so a short answer leaves the previous
    // instructions whole.
    const std::vector<std::string> parts = SplitAt(answer, ';');
    if (parts.size() < 3) {
        return false;
    }
    // Has to come before the MakeBlobUrl calls, which read baseUrl.
    baseUrl = parts[0];
    Util::HexToMd5(installMd5.data(), parts[1].c_str());
    installUrl = MakeBlobUrl("install", parts[1]);
    Util::HexToMd5(gameMd5.data(), parts[2].c_str());
    gameUrl = MakeBlobUrl("game", parts[2]);
    return true;
}

std::string RemoteInstructions::MakeBlobUrl(const std::string& kind, const std::string& digestText) const {
    char name[kNameSize];
    Zentrova::String::Printf(name, sizeof(name), "%s_%s_", program.c_str(), kind.c_str());
    // Lower-cases the prefix before the digest is appended, so the digest text keeps its case:
    // "WoW" and "install" give "wow_install_", then the digest as answered.
    Zentrova::String::ToLower(name);
    Zentrova::String::Append(name, digestText.c_str(), sizeof(name));
    Zentrova::String::Append(name, ".blob", sizeof(name));
    char url[kUrlSize];
    Zentrova::File::JoinPath(url, sizeof(url), baseUrl.c_str(), name);
    // Covers the whole URL, including backslashes that the answered base URL brought along.
    for (char* c = url; *c != '\0'; ++c) {
        if (*c == '\\') {
            *c = '/';
        }
    }
    return url;
}

bool RemoteInstructions::DownloadGameBlob(const std::string& hosts, std::string* out) const {
    return Versioning::DownloadFromHosts(gameUrl, hosts, gameMd5, out);
}

// ---- UnsupportedVersioner ------------------------------------------------------------------------

UnsupportedVersioner::UnsupportedVersioner() : RemoteVersioner(std::string(), std::string(), nullptr, nullptr) {}

int32_t UnsupportedVersioner::Query() {
    // Nothing to ask: the answer is fresh at once.
    SetAnsweredNow();
    // No request is made, so the result code is left untouched.
    return kVersionerOk;
}

namespace Versioning {

std::string AgentBuildTypeText() {
    BuildType type;
    AgentProduct::ParseBuildType(&type, Util::GetBuildType());
    return std::to_string(type.number);
}

int32_t ReadAnswerNumber(const std::string& text) {
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    // strtoll already stops at the 64-bit limits, so longer numbers are clamped here too:
    // "99999999999" gives 2147483647.
    return value > INT32_MAX ? INT32_MAX : value < INT32_MIN ? INT32_MIN : static_cast<int32_t>(value);
}

bool FindDigest(const std::string& text, Digest* out) { return Util::FindMd5Text(text.c_str(), out->data()); }

bool DownloadFromHosts(const std::string& url, const std::string& hosts, const Digest& digest, std::string* out) {
    // Without a digest whatever a server sent would be taken.
    if (url.empty() || Util::IsZeroDigest(digest.data())) {
        return false;
    }
    const Zentrova::URL::Location location = Zentrova::URL::Location::FromServerList(url, hosts);
    // Downloads into a local text, so a failed or mismatching download leaves the caller's out
    // alone.
    std::string text;
    if (!SyncToMemory(&text, digest.data(), location.servers.Get(), location.path.c_str(), nullptr)) {
        return false;
    }
    *out = std::move(text);
    return true;
}

}  // namespace Versioning

}  // namespace Duvaz

namespace Version {

bool PostComponentRecords(Duvaz::RemoteVersioner* versioner, const char* patchUrl,
                          const std::vector<ComponentRecord>& records, ComponentAnswers* out, const LogCallback& log) {
    if (versioner == nullptr) {
        return false;
    }
    // The callback passes each reported code to the versioner, so GetResultCode gives the latest
    // one after the call.
    return PostVersionDocument(versioner->GetProgram(), patchUrl, records, out, log,
                               [versioner](int32_t code) { versioner->SetResultCode(code); });
}

}  // namespace Version
