// Remote versioners: the clients of the maker's patch service that ask which version of a product is
// current and where its data and configuration lie. Every asking versioner shares one road: build the
// request records, write the version document, POST it to the service URL, read the answer back into
// the records and take the answered values. A product holds one versioner, chosen by its update
// method, and asks it again only when its last answer is older than 60 seconds.
//
//   RemoteVersioner        the base: query, recency, same source, the last result code
//   BaseRemoteVersioner    + the version document and the product code that heads it
//   RemoteCdnList          the answered content server hosts ("Rero", "cdn")
//   RemoteInstructions     the answered install and game blob names ("<program>", "blob")
//   UnsupportedVersioner   asks nothing; its query always succeeds
//   ToolRemoteVersioner, InstructionsVersioner, OnDemandVersioner: the asking ones (own headers).
//
// Concurrency: no lock of its own; the product's version lock serialises the queries of its versioner.
// The answer time and the result code are atomic, so IsRecent, MakeAnswerStale and GetResultCode may be
// called from any thread. Counted references are atomic.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Duvaz/Version/VersionReport.h"
#include "Duvaz/Versioning/VersionDocument.h"
#include "System/Lock/Lock.h"

namespace Duvaz {

using Digest = std::array<uint8_t, 16>;  // all zero: no digest

// The numbers of a query.
enum VersionerError : int32_t {
    kVersionerOk = 0,
    kVersionerRequestFailed = 2220,  // the request could not be written
    kVersionerBadAnswer = 2222       // the answer is not well-formed XML or was refused
};

class RemoteVersioner;
using RemoteVersionerPtr = Zentrova::Lock::RefPtr<RemoteVersioner>;

class RemoteVersioner : public Zentrova::Lock::RefCounted {
public:
    RemoteVersioner(std::string url, std::string query, Versioning::IFormatter* formatter,
                    Versioning::IParser* parser);
    ~RemoteVersioner() override;
    RemoteVersioner(const RemoteVersioner&) = delete;
    RemoteVersioner& operator=(const RemoteVersioner&) = delete;

    // Writes the request (2220 when it cannot be), POSTs it to the URL (the POST's error number when
    // that fails), parses and applies the answer (2222 when that fails); 0 and a fresh answer time on
    // success. A failure leaves the answer time as it was.
    virtual int32_t Query();
    // The other exists and has the same URL and query text.
    virtual bool IsSameSource(const RemoteVersioner* other) const;
    // The product code the requests carry; "" for a versioner that asks nothing.
    virtual std::string GetProgram() const { return std::string(); }

    // The last successful query is younger than 60 seconds.
    bool IsRecent() const;
    // Sets the answer time to 0, so the next refresh asks again.
    void MakeAnswerStale() { lastQueryTime_.store(0); }
    int64_t GetLastQueryTime() const { return lastQueryTime_.load(); }
    // The result of the last request this versioner made: a query's POST error (0 on success) or, for
    // the version report, the URL result code of its last attempt.
    int32_t GetResultCode() const { return resultCode_.load(); }
    void SetResultCode(int32_t code) { resultCode_.store(code); }

    const std::string& GetUrl() const { return url_; }
    const std::string& GetQuery() const { return query_; }

    // The clock of every versioner (Zentrova::Time::NowNs); tests move it. Null restores the real one.
    static void SetClock(int64_t (*now)());
    static int64_t Now();

protected:
    void SetAnsweredNow() { lastQueryTime_.store(Now()); }
    // For versioners that are their own formatter and parser (set in their constructor's body).
    void SetDocument(Versioning::IFormatter* formatter, Versioning::IParser* parser) {
        formatter_ = formatter;
        parser_ = parser;
    }

private:
    std::string url_;
    std::string query_;
    Versioning::IFormatter* formatter_;
    Versioning::IParser* parser_;
    std::atomic<int64_t> lastQueryTime_{0};
    std::atomic<int32_t> resultCode_{0};
};

// A versioner that asks through the version document under its product code.
class BaseRemoteVersioner : public RemoteVersioner, public Versioning::LdapXml {
public:
    BaseRemoteVersioner(std::string url, std::string query, std::string program);

    std::string GetProgram() const override { return program_; }

private:
    std::string program_;
};

// The content servers of an answer: the '|'-separated host names answered for ("Rero", "cdn").
class RemoteCdnList {
public:
    // program "Rero", component "cdn", version "1".
    static void AddCdnRecord(Versioning::Record& record);

    std::string cdnList;
};

// The blob instructions of a product: where its install blob and game blob lie and their digests.
class RemoteInstructions {
public:
    explicit RemoteInstructions(std::string program);

    // program, "blob", the version text (the agent's build-type number).
    void AddBlobRecord(Versioning::Record& record, const std::string& version) const;
    // "<base URL>;<install digest>;<game digest>" (further parts ignored). An empty text changes
    // nothing and is true; fewer than three parts change nothing and are false.
    bool ParseBlobAnswer(const std::string& answer);
    // base URL joined with "<program>_<kind>_" lower-cased, the digest text as it is and ".blob".
    std::string MakeBlobUrl(const std::string& kind, const std::string& digestText) const;
    // The game blob from the hosts of cdnList (the URL itself when it is absolute), checked against
    // gameMd5; false without fetching when gameMd5 is all zero. out is changed only on success.
    bool DownloadGameBlob(const std::string& cdnList, std::string* out) const;

    std::string baseUrl;
    Digest installMd5{};
    Digest gameMd5{};
    std::string installUrl;
    std::string gameUrl;
    std::string program;
};

// A product code and the service URL to ask for it.
struct VersionSource {
    std::string product;
    std::string url;
};

// The versioner of products whose update method the agent does not version: it asks nothing and
// answers 0, which keeps it recent for 60 seconds.
class UnsupportedVersioner : public RemoteVersioner {
public:
    UnsupportedVersioner();
    int32_t Query() override;
};

namespace Versioning {

// The agent's build-type number in decimal (0 debug, 1 retail, 2 ptr, 3 beta): the version of every
// "blob" record.
std::string AgentBuildTypeText();

// A signed decimal number as the answers write them: leading white space and a sign allowed, reading
// stops at the first other character, no digits give 0; values beyond 32 bits are clamped.
int32_t ReadAnswerNumber(const std::string& text);

// The first run of 32 hexadecimal digits in the text as a digest; none: false, out untouched.
bool FindDigest(const std::string& text, Digest* out);

// Downloads a blob or document into out from the location of url and the '|'-separated hosts (an
// absolute URL is fetched directly, a relative one from the hosts in turn), with the retries and
// time-outs of the settings, checked against the digest; an all-zero digest is refused. out is changed
// only on success.
bool DownloadFromHosts(const std::string& url, const std::string& hosts, const Digest& digest, std::string* out);

}  // namespace Versioning

}  // namespace Duvaz

namespace Version {

// The version report through a versioner: the records under its product code posted to the patch URL
// (PostVersionDocument); the versioner keeps each attempt's result code. True when an answer was read.
bool PostComponentRecords(Duvaz::RemoteVersioner* versioner, const char* patchUrl,
                          const std::vector<ComponentRecord>& records, ComponentAnswers* out, const LogCallback& log);

}  // namespace Version
