/*
 * Downloads articles with retries and posts small bodies. The file and text forms first look
 * whether the target already has the wanted digest; then each form hands a buffer and a check to
 * RunAttempts, which calls DownloadTo per attempt and ends with ReportDownloadOutcome. The file
 * form fills a TemporaryFile that takes the target's place after the check, the memory forms fill
 * a buffer of their own and hand it over on success. Limits come from the settings at each use, so
 * the functions share no state of their own. PostTo makes a single attempt.
 */
#include "Duvaz/Download/Download.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "Duvaz/Json/Json.h"
#include "Duvaz/Log/Log.h"
#include "Duvaz/Settings/Settings.h"
#include "Duvaz/Usage/GoogleAnalytics.h"
#include "Duvaz/Usage/UsageTracker.h"
#include "Duvaz/Util/Util.h"
#include "System/File/File.h"
#include "System/Hash/Digest.h"
#include "System/Platform/File.h"
#include "System/Platform/Random.h"

namespace Duvaz {

namespace {

namespace URL = Zentrova::URL;

// Longest label of an outcome event, without the terminating zero.
constexpr size_t kMaxLabel = 5000;

struct Limits {
    int32_t attempts;
    uint32_t timeoutMs;
    uint32_t connectionTimeoutMs;
};

// A plain cast would turn a time-out of -1 into 4294967295 ms; it becomes 0 instead.
uint32_t NonNegative(int32_t value) {
    return value > 0 ? static_cast<uint32_t>(value) : 0;
}

// The attempts stay signed: with zero or less the loop in RunAttempts does not run and the
// download fails without a request.
Limits ReadLimits() {
    Settings& settings = Settings::Instance();
    Limits limits;
    limits.attempts = settings.GetInt("url_retry", 10);
    limits.timeoutMs = NonNegative(settings.GetInt("url_timeout", 60000));
    limits.connectionTimeoutMs = NonNegative(settings.GetInt("url_connection_timeout", 1000));
    return limits;
}

// The cast is unchecked, so the request must be an HTTP one, as those made by URL::Get and
// URL::Post in this code are.
URL::HttpCallback* Http(const URL::CallbackPtr& request) {
    return static_cast<URL::HttpCallback*>(request.get());
}

bool Cancelled(const std::atomic<bool>* cancel) {
    return cancel != nullptr && cancel->load();
}

// One URL per line for the log. The list is locked while its entries are read, so the caller must
// not hold that lock on a mutex that cannot be taken twice.
std::string ServerNames(URL::ServerList* servers) {
    std::string names;
    if (servers == nullptr) {
        return names;
    }
    servers->Lock();
    for (const URL::ServerEntry& entry : servers->entries) {
        names += entry.url + "\n";
    }
    servers->Unlock();
    return names;
}

// Fills computed whether or not the digests agree, so that the caller can log the wrong one.
bool DigestMatches(const uint8_t expected[16], uint8_t computed[16], const void* bytes, size_t length) {
    Zentrova::MD5::Hash(computed, bytes, length);
    return std::memcmp(expected, computed, 16) == 0;
}

// A file beside path that the download fills before it replaces path. It is made through the file
// layer, which finds the target's folder in whatever letter case it exists, under a random name that
// nobody else can take first (created exclusively). Its data reaches the disk before it takes the
// target's name, so a crash leaves the old file or the whole new one.
class TemporaryFile {
public:
    // Failure shows as an empty path_, which Valid reports: the folder could not be made, no
    // random bytes were to be had, or all eight names failed to open. The name is the target's
    // with a dot and 32 hexadecimal digits added, so it lies in the same folder and the later
    // rename stays within one file system.
    explicit TemporaryFile(const char* path) {
        if (!Zentrova::File::CreateParentDirectory(path)) {
            return;
        }
        for (int attempt = 0; attempt < kNameAttempts && handle_ == nullptr; ++attempt) {
            // 16 bytes give 32 digits, and the suffix needs one more char for the terminating
            // zero.
            uint8_t random[16];
            char suffix[33];
            if (!Zentrova::Platform::RandomBytes(random, sizeof(random))) {
                return;
            }
            Util::DigestToHex(random, suffix, sizeof(suffix));
            std::string name = std::string(path) + "." + suffix;
            // Shared read access: the download's own writer opens the file beside this handle.
            if (Zentrova::File::Open(name.c_str(),
                                     Zentrova::File::kModeExclusive | Zentrova::File::kModeWrite |
                                         Zentrova::File::kModeShareRead,
                                     &handle_)) {
                path_ = std::move(name);
            }
        }
    }
    // A path_ still set means that the file did not replace its target, so it is deleted here.
    // This covers every early return of SyncToFile.
    ~TemporaryFile() {
        if (handle_ != nullptr) {
            Zentrova::File::Close(handle_);
        }
        if (!path_.empty()) {
            Zentrova::File::Delete(path_.c_str());
        }
    }
    // A copy would close the same handle and delete the same file a second time.
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    bool Valid() const { return !path_.empty(); }
    const std::string& Path() const { return path_; }
    // Flushes the file to the disk and renames it over target (the file layer's move never replaces
    // a file); it is then no longer ours to remove.
    bool ReplaceTarget(const char* target) {
        // The flush comes first: renaming before the data is on the disk could leave a cut file
        // under the target's name after a crash. If either step fails, path_ stays set and the
        // destructor removes the file.
        if (!Zentrova::File::Flush(handle_) || !Zentrova::Platform::RenamePath(path_.c_str(), target)) {
            return false;
        }
        // Without this the destructor would try to delete a name that has been given up. The
        // handle stays open until then.
        path_.clear();
        return true;
    }

private:
    static constexpr int kNameAttempts = 8;

    std::string path_;
    Zentrova::File::FileHandle* handle_ = nullptr;
};

// Whether the file on disk holds every byte the buffer took (the last ones reach it when it closes).
bool FileHoldsAll(const std::string& path, int64_t size) {
    Zentrova::Platform::FileStatus status;
    return Zentrova::Platform::StatusOf(path.c_str(), &status) && static_cast<int64_t>(status.size) == size;
}

}  // namespace

bool DownloadTo(const URL::CallbackPtr& request, URL::ServerList* servers, std::set<std::string>* tried,
                const char* article) {
    // Read again for each attempt; of these limits just the connection time-out is used here.
    const Limits limits = ReadLimits();
    if (servers != nullptr && servers->SendRequest(article, request, tried, limits.connectionTimeoutMs)) {
        const int32_t code = Http(request)->result;
        // The request's own result decides, even when SendRequest answered true. Any code other
        // than these two fails the attempt without the log line below.
        return code == URL::kResultSuccess || code == URL::kResultStopped;
    }
    LogPrintf(kAgentDownloadLog, 0, "DownloadTo failed error: %d of article: %s from:\n%s",
              static_cast<int32_t>(Http(request)->result), article != nullptr ? article : "",
              ServerNames(servers).c_str());
    return false;
}

namespace {

// What an attempt's check decides.
enum class Verdict { kGoOn, kAbort };

// The retry loop every download shares: up to "url_retry" attempts, the cancel flag read before
// each. prepare runs before an attempt and may abort it; check runs after it with the attempt's
// success, which it may clear, and the status it may set. An abort answers false without an outcome
// report (the check reported the failure itself).
template <typename Prepare, typename Check>
bool RunAttempts(const URL::BufferPtr& buffer, URL::ServerList* servers, const char* article,
                 const std::atomic<bool>* cancel, Prepare prepare, Check check) {
    // Read once, so the number of attempts does not change while the loop runs.
    const Limits limits = ReadLimits();
    URL::CallbackPtr request;
    URL::Get(&request, buffer, limits.timeoutMs);
    int32_t status = 0;
    // Collects server names over all attempts. Being a set, it holds a server that was tried three
    // times once, which gives one usage event.
    std::set<std::string> tried;
    bool ok = false;
    // -1 stands for "every attempt failed". With url_retry 10, a success at the third attempt
    // leaves 7 and is reported as 10 - 7 = 3, while ten failures are reported as 10 + 1 = 11.
    int32_t attemptsLeft = -1;
    for (int32_t left = limits.attempts; left > 0;) {
        if (Cancelled(cancel)) {
            // The attempt that is given up counts as used. A cancel before the first one leaves
            // tried empty, so no event is sent for it.
            attemptsLeft = left - 1;
            break;
        }
        --left;
        // One request serves all attempts, so what the previous one left in it has to go before
        // the next starts.
        URL::ResetDownloadState(request);
        if (prepare() == Verdict::kAbort) {
            return false;
        }
        ok = DownloadTo(request, servers, &tried, article);
        // Runs after failed attempts too, so a check must look at ok before it trusts the data.
        if (check(*Http(request), &ok, &status) == Verdict::kAbort) {
            return false;
        }
        if (ok) {
            attemptsLeft = left;
            break;
        }
    }
    ReportDownloadOutcome(tried, article, status, attemptsLeft, ok);
    return ok;
}

}  // namespace

bool SyncToFile(const char* path, const uint8_t expected[16], URL::ServerList* servers, const char* article,
                int64_t* outSize, const std::atomic<bool>* cancel) {
    // An all-zero digest switches off both the look at the existing file and the check of the
    // received one.
    const bool checking = !Util::IsZeroDigest(expected);
    uint8_t computed[16] = {};
    if (checking && Util::FileMd5Equals(expected, computed, path)) {
        Zentrova::Platform::FileStatus status;
        if (outSize != nullptr && Zentrova::Platform::StatusOf(path, &status)) {
            *outSize = static_cast<int64_t>(status.size);
        }
        return true;
    }
    // Declared before the buffer and so destroyed after it: the writer is gone by the time the
    // file is deleted.
    TemporaryFile temporary(path);
    if (!temporary.Valid()) {
        ReportFileFailure("Failed to open", path, article);
        return false;
    }
    auto buffer = std::make_shared<URL::FileBuffer>(temporary.Path());
    // Opens the buffer anew for each attempt, since check finishes it after each. A file that
    // cannot be opened ends the whole call, not just the attempt.
    const auto prepare = [&] {
        if (buffer->Open()) {
            return Verdict::kGoOn;
        }
        ReportFileFailure("Failed to open", path, article);
        return Verdict::kAbort;
    };
    const auto check = [&](const URL::HttpCallback& request, bool* ok, int32_t* status) {
        // Must come first: the last bytes reach the file when the buffer closes, and both the size
        // and the digest are taken from the file on disk.
        buffer->Finish();
        if (request.result == URL::kResultBufferRefused ||
            (*ok && !FileHoldsAll(temporary.Path(), buffer->GetSize()))) {
            // A local write failure ends the call with no further attempts, whereas a wrong digest
            // below costs one attempt and lets the loop go on.
            ReportFileFailure("Failed to write", path, article);
            return Verdict::kAbort;
        }
        if (checking && *ok) {
            if (!Util::FileMd5Equals(expected, computed, temporary.Path().c_str())) {
                *status = -2;
                *ok = false;
                ReportHashMismatch("SyncToFile", computed, servers, article);
                return Verdict::kGoOn;
            }
            // Set before the rename, so the caller should read the size only when the call
            // answered true.
            if (outSize != nullptr) {
                *outSize = buffer->GetSize();
            }
        }
        // The last step, reached with ok still set only by data that is complete and, where a
        // digest was given, matches it.
        if (*ok && !temporary.ReplaceTarget(path)) {
            ReportFileFailure("Failed to write", path, article);
            return Verdict::kAbort;
        }
        return Verdict::kGoOn;
    };
    return RunAttempts(buffer, servers, article, cancel, prepare, check);
}

namespace {

// The memory forms: digest checks the buffer's bytes after a successful attempt.
template <typename Digest>
bool DownloadToMemory(const URL::BufferPtr& buffer, URL::ServerList* servers, const char* article,
                      const std::atomic<bool>* cancel, bool checking, Digest matches) {
    // Every attempt overwrites the status with its HTTP code, and a mismatch replaces that by -2:
    // a 200 answer with wrong bytes is reported as http_error_-2 if no later attempt changes it.
    // The file form leaves the status at 0 until a mismatch.
    const auto check = [&](const URL::HttpCallback& request, bool* ok, int32_t* status) {
        *status = request.statusCode;
        uint8_t computed[16] = {};
        // matches runs just for a successful attempt with a digest, and it fills computed before
        // the report uses it.
        if (checking && *ok && !matches(computed)) {
            *status = -2;
            *ok = false;
            ReportHashMismatch("SyncToMemory", computed, servers, article);
        }
        return Verdict::kGoOn;
    };
    return RunAttempts(
        buffer, servers, article, cancel, [] { return Verdict::kGoOn; }, check);
}

}  // namespace

bool SyncToMemory(std::string* out, const uint8_t expected[16], URL::ServerList* servers, const char* article,
                  const std::atomic<bool>* cancel) {
    const bool checking = !Util::IsZeroDigest(expected);
    uint8_t computed[16] = {};
    // An empty text is downloaded even if the digest is that of empty data.
    if (checking && !out->empty() && DigestMatches(expected, computed, out->data(), out->size())) {
        return true;
    }
    // The download fills a separate buffer, which keeps out unchanged through failed attempts.
    auto buffer = std::make_shared<StringBufferWithHash>();
    const bool ok = DownloadToMemory(buffer, servers, article, cancel, checking, [&](uint8_t* digest) {
        return DigestMatches(expected, digest, buffer->Text().data(), buffer->Text().size());
    });
    if (ok) {
        *out = buffer->Text();
    }
    return ok;
}

bool SyncToMemory(Zentrova::Memory::ByteArray* block, const uint8_t expected[16], URL::ServerList* servers,
                  const char* article, const std::atomic<bool>* cancel) {
    const bool checking = !Util::IsZeroDigest(expected);
    // The buffer writes into this block through a pointer, so the block is declared first and
    // outlives it. Unlike the text form, this one does not look at what the caller's block already
    // holds.
    Zentrova::Memory::ByteArray received;
    auto buffer = std::make_shared<RawBufferWithHash>(&received);
    const bool ok = DownloadToMemory(buffer, servers, article, cancel, checking, [&](uint8_t* digest) {
        return DigestMatches(expected, digest, buffer->Data(), static_cast<size_t>(buffer->GetSize()));
    });
    // The size is set to the bytes received before the block is handed over; if that fails, the
    // caller's block is still untouched.
    if (!ok || !Zentrova::Memory::ResizeByteArray(received, static_cast<uint32_t>(buffer->GetSize()))) {
        return false;
    }
    *block = std::move(received);
    return true;
}

bool SyncToMemoryByUrlHash(const char* url, std::string* out, const std::atomic<bool>* cancel) {
    // Owns the server list that the download uses, so it has to live until the blocking call
    // returns.
    const URL::Location location(url != nullptr ? url : "");
    // Stays all zero when the URL has no digest, which means no check.
    uint8_t expected[16] = {};
    Util::FindMd5Text(url, expected);
    return SyncToMemory(out, expected, location.servers.Get(), location.path.c_str(), cancel);
}

// Several codes share an answer: both host-not-found and not-connected give 2201, and a code
// without a case of its own gives 2200.
int32_t PostErrorOfResult(int32_t code) {
    switch (code) {
        case URL::kResultSuccess:
        case URL::kResultStopped:
            return kPostOk;
        case URL::kResultTimedOut:
            return kPostTimedOut;
        case URL::kResultNotFound:
            return kPostNotFound;
        case URL::kResultBufferRefused:
            return kPostBufferRefused;
        case URL::kResultForbidden:
            return kPostForbidden;
        case URL::kResultBadRequest:
            return kPostBadRequest;
        case 12:
            return kPostCode12;
        case URL::kResultHostNotFound:
        case URL::kResultNotConnected:
            return kPostNotConnected;
        default:
            return kPostFailed;
    }
}

// No retry, no server list and no cancel flag: the caller is blocked for one request and decides
// itself whether to post again.
int32_t PostTo(const char* url, const char* body, const char* contentType, std::string* response) {
    const Limits limits = ReadLimits();
    auto buffer = std::make_shared<URL::StringBuffer>(response);
    URL::CallbackPtr request;
    URL::Post(&request, body != nullptr ? body : "", contentType, buffer, limits.timeoutMs);
    URL::Perform(url, request);
    URL::HttpCallback* http = Http(request);
    const int32_t code = http->result;
    // A request that never started has not completed.
    const int32_t error = http->complete ? PostErrorOfResult(code) : kPostNotConnected;
    // A query may carry a token: the log names the URL without it.
    LogPrintf(kAgentDownloadLog, 0, "PostTo %s status: %d for url: %s\nPost Data: %zu bytes\n",
              error == kPostOk ? "succeeded" : "failed", code,
              vta::analytics::StripUrlQueries(url != nullptr ? url : "").c_str(), body != nullptr ? std::strlen(body) : 0);
    if (error != kPostOk) {
        char action[Util::kFormatBufferSize];
        // Carries the result code and the HTTP status: a post that timed out before any answer
        // gives http_post_error_2_0.
        Util::Sprintf1024(action, "http_post_error_%d_%d", code, static_cast<int32_t>(http->statusCode));
        UsageTracker::Instance().TrackEvent("Duvaz Error", action, url);
    } else {
        LogPrintf(kAgentDownloadLog, 0, "Post Response: %zu bytes\n",
                  response != nullptr ? response->size() : 0);
    }
    return error;
}

// The reason begins the log line and is also the action of the usage event, so it has to read well
// as both, like "Failed to open".
void ReportFileFailure(const char* reason, const char* path, const char* article) {
    LogPrintf(kAgentDownloadLog, 0, "%s remote file (%s) to disk \"%s\".\n", reason,
              article != nullptr ? article : "", path != nullptr ? path : "");
    UsageTracker::Instance().TrackEvent("Duvaz Error", reason, article);
}

// Writes to the log alone. The usage event for a mismatch comes from ReportDownloadOutcome, once
// the attempts are over.
void ReportHashMismatch(const char* function, const uint8_t computed[16], URL::ServerList* servers,
                        const char* article) {
    char digest[33];
    Util::DigestToHex(computed, digest, sizeof(digest));
    LogPrintf(kAgentDownloadLog, 0, "%s Validation failed for article: %s\nBad hash: %s\nServers:\n%s",
              function, article != nullptr ? article : "", digest, ServerNames(servers).c_str());
}

void ReportDownloadOutcome(const std::set<std::string>& tried, const char* article, int32_t status,
                           int32_t attemptsLeft, bool success) {
    // The default must be the one in ReadLimits, or the count is wrong when the setting is absent.
    const int32_t used = Settings::Instance().GetInt("url_retry", 10) - attemptsLeft;
    // A success at the first attempt is the normal case and sends nothing.
    if (used == 1 && success) {
        return;
    }
    char action[Util::kFormatBufferSize];
    Util::Sprintf1024(action, "http_%s_%d", success ? "success_after_error" : "error", status);
    // One event per server tried, labelled with its URL joined to the article; the value is the
    // number of attempts used.
    for (const std::string& name : tried) {
        char label[kMaxLabel + 1];
        Zentrova::File::JoinPath(label, sizeof(label), name.c_str(), article != nullptr ? article : "");
        UsageTracker::Instance().TrackEventValue("Duvaz Error", action, label, used);
    }
}

}  // namespace Duvaz
