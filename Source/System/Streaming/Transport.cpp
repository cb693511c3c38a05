/*
 * Fetches a byte range of a file into the caller's buffer. Fetch chooses between a local read and
 * HTTP by the URL's prefix. For HTTP, PlanSplitRequests turns the range into requests,
 * TransportBuffer collects each answer in a text kept per thread, and BlockCheck compares the
 * blocks of encoded content with the digests in front of them before their data is copied out.
 * Timeout, cookie and rate samples are shared by the whole process.
 */
#include "System/Streaming/Transport.h"

#include <algorithm>
#include <climits>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include "System/Error/Error.h"
#include "System/File/File.h"
#include "System/Hash/Digest.h"
#include "System/Log/Log.h"
#include "System/Streaming/BlockDigests.h"
#include "System/Streaming/StreamingErrors.h"
#include "System/String/String.h"
#include "System/String/Text.h"
#include "System/Thread/Thread.h"
#include "System/Time/Time.h"

namespace Zentrova::Streaming {

namespace {

// Fetch looks at this flag on entry only, so a fetch already past that test runs on after
// BlockTransfers.
std::atomic<bool> g_blocked{false};

// An MD5 digest is 16 bytes, written as 32 hex digits in front of each block.
constexpr uint32_t kDigestText = 32;
// The most piece files one fetch may ask for.
constexpr int64_t kMaxPieces = 65536;

// The process-wide settings and statistics.
struct Settings {
    std::atomic<uint32_t> timeoutMs{10000};
    std::mutex mutex;  // guards the cookie texts and the sample ring
    std::string cookieName;
    std::string cookieValue;
    URL::RingAverageInt samples;
    std::atomic<uint32_t> receivedBytes{0};
};

// The local static is built on first use, and the language makes that safe when several threads
// arrive together.
Settings& TheSettings() {
    static Settings settings;
    return settings;
}

// Each fetching thread receives into a text of its own, so a stream of chunk fetches keeps its capacity.
std::string& ThreadText() {
    thread_local std::string text;
    return text;
}

enum FailureKind { kNone = 0, kNotSent = 1, kShort = 2, kDownloadFailed = 3, kDigestMismatch = 4, kCopiedShort = 5 };

const char* FailureText(int kind, int32_t code) {
    switch (kind) {
        case kNotSent:
            return "DownloadURL failed with no error";
        case kShort:
            return "Downloaded smaller than expected";
        case kDownloadFailed:
            return code == URL::kResultTimedOut   ? "DownloadURL failed - Timed out"
                   : code == URL::kResultNotFound ? "DownloadURL failed - File not found"
                                                  : "DownloadURL failed";
        case kDigestMismatch:
            return "MD5 check failed";
        case kCopiedShort:
            return "Copied smaller than expected";
        default:
            return "Unknown error";
    }
}

// Leaves the same failure in two places: a line in the streaming log and the calling thread's
// error record.
void ReportFailure(const std::string& url, int kind, int32_t code, int32_t status) {
    const char* text = FailureText(kind, code);
    Log::Printf(kStreamingLogCategory, kStreamingLogName, "    ERROR: %d (%d) - %s - %s\n", code, status, text, url.c_str());
    SetErrorText(code, Error::kCategoryUrl, "%s - %s (%d)", text, url.c_str(), status);
}

// Stores the speed in bytes per second: 1000000 bytes in 500000000 ns give 2000000. An elapsed
// time of 0 counts as 1 ns to avoid dividing by zero.
void AddSample(uint64_t bytes, uint64_t elapsedNs) {
    if (elapsedNs == 0) {
        elapsedNs = 1;
    }
    // The cap is applied while the value is still a double, because converting one beyond the
    // int32_t range is undefined.
    const auto sample = static_cast<int32_t>(
        std::min<double>(static_cast<double>(bytes) * 1e9 / static_cast<double>(elapsedNs), INT32_MAX));
    Settings& settings = TheSettings();
    std::lock_guard<std::mutex> guard(settings.mutex);
    settings.samples.Add(sample);
}

}  // namespace

void BlockTransfers() { g_blocked = true; }
void UnblockTransfers() { g_blocked = false; }
bool AreTransfersBlocked() { return g_blocked; }

namespace Transport {

// The number of blocks hashed in one call, and so the step in which Arrived advances.
size_t BlockCheck::Lanes() { return DigestsBlocksTogether() ? kDigestLanes : 1; }

// Checks count neighbouring blocks that all hold length data bytes. The count must not exceed
// kDigestLanes, the size of the local arrays.
bool BlockCheck::CheckBlocks(const char* first, size_t count, size_t length) const {
    const char* texts[kDigestLanes] = {};
    const char* data[kDigestLanes] = {};
    for (size_t n = 0; n < count; ++n) {
        texts[n] = first + n * record_;
        data[n] = texts[n] + kDigestText;
    }
    uint8_t actual[kDigestLanes][16];
    DigestBlocks(data, count, length, actual);
    for (size_t n = 0; n < count; ++n) {
        uint8_t expected[16];
        for (int i = 0; i < 16; ++i) {
            expected[i] = static_cast<uint8_t>((String::HexValue(texts[n][2 * i]) << 4) |
                                               String::HexValue(texts[n][2 * i + 1]));
        }
        if (std::memcmp(expected, actual[n], sizeof(expected)) != 0) {
            return false;
        }
    }
    return true;
}

// Takes the whole text received so far, not just the new bytes, and next_ remembers how many
// blocks are done. With one lane and records of 1056 bytes, a text of 2500 bytes has blocks 0 and
// 1 checked and the remaining 388 bytes left for CheckAll.
void BlockCheck::Arrived(const char* bytes, size_t size) {
    // Whole sets only: the last block may still be short, and the lanes hash blocks of one length.
    const size_t lanes = Lanes();
    const size_t whole = size / record_;
    while (!failed_ && whole >= next_ + lanes) {
        failed_ = !CheckBlocks(bytes + next_ * record_, lanes, md5Size_);
        next_ += lanes;
    }
}

void BlockCheck::Restart() {
    next_ = 0;
    failed_ = false;
}

// Checks what Arrived left over, including a short last block, and answers the number of blocks
// through blocks. After a failed block nothing more is hashed.
bool BlockCheck::CheckAll(const std::string& text, size_t* blocks) {
    const size_t size = text.size();
    *blocks = (size + record_ - 1) / record_;
    // The empty text is tested first because its block count is 0 and subtracting 1 would wrap. A
    // last record too short to hold its digest is refused as well.
    if (size == 0 || size - (*blocks - 1) * record_ < kDigestText) {
        return false;
    }
    // With md5Size_ 1024 and 2500 bytes of text there are 3 records. The last holds 2500 - 2112 -
    // 32 = 356 data bytes, so full is 2.
    const size_t lastLength = size - (*blocks - 1) * record_ - kDigestText;
    const size_t full = lastLength == md5Size_ ? *blocks : *blocks - 1;
    // Blocks checked as they arrived were whole then, and the text has only grown since.
    while (!failed_ && next_ < full) {
        const size_t count = std::min(Lanes(), full - next_);
        failed_ = !CheckBlocks(text.data() + next_ * record_, count, md5Size_);
        next_ += count;
    }
    // The short last block is hashed alone, since the blocks of one call share a length.
    if (!failed_ && next_ < *blocks) {
        failed_ = !CheckBlocks(text.data() + next_ * record_, 1, lastLength);
        ++next_;
    }
    return !failed_;
}

// Removes the digests in place once all blocks have passed. If a block fails, the text stays as it
// was.
bool BlockCheck::Finish(std::string* text) {
    size_t blocks = 0;
    if (!CheckAll(*text, &blocks)) {
        return false;
    }
    const size_t size = text->size();
    char* bytes = text->data();
    size_t written = 0;
    for (size_t i = 0; i < blocks; ++i) {
        const size_t at = i * record_ + kDigestText;
        const size_t length = std::min<size_t>(md5Size_, size - at);
        // Source and target can overlap, as a block moves down by only 32 bytes per digest removed
        // so far, which is why this is memmove.
        std::memmove(bytes + written, bytes + at, length);
        written += length;
    }
    text->resize(written);
    return true;
}

// skip and count are in data bytes, digests not counted. Nothing is written to out until all
// blocks have passed and the text is known to be long enough.
int BlockCheck::FinishInto(const std::string& text, uint8_t* out, size_t skip, size_t count) {
    size_t blocks = 0;
    if (!CheckAll(text, &blocks)) {
        return kBadBlocks;
    }
    const size_t size = text.size();
    if (size - blocks * kDigestText < skip + count) {
        return kTooShort;
    }
    // Straight from each block to its place: the data is copied once.
    for (size_t i = skip / md5Size_; count > 0; ++i) {
        // Only the first block copied starts part way in. With md5Size_ 1024, skip 1500 and count
        // 1000, block 1 is read from 1056 + 32 + 476 = 1564 and gives 548 bytes, then block 2
        // gives the other 452.
        const size_t from = i * record_ + kDigestText + (i == skip / md5Size_ ? skip % md5Size_ : 0);
        const size_t length = std::min<size_t>({count, size - from, (i + 1) * record_ - from});
        std::memcpy(out, text.data() + from, length);
        out += length;
        count -= length;
    }
    return kChecked;
}

// The size is only a hint: one that is out of range is ignored, and the text grows as bytes are
// appended.
void TransportBuffer::Reserve(int64_t size) {
    if (size > 0 && size <= URL::kMaxReserve) {
        target_->reserve(static_cast<size_t>(size));
    }
}

bool TransportBuffer::Write(const uint8_t* bytes, uint32_t length) {
    target_->append(reinterpret_cast<const char*>(bytes), length);
    // Counts bytes as they come off the wire, so digests and the answers of failed attempts are
    // included.
    TheSettings().receivedBytes.fetch_add(length, std::memory_order_relaxed);
    if (check_ != nullptr) {
        // The text may have moved while growing, so its current address is passed each time.
        check_->Arrived(target_->data(), target_->size());
    }
    return true;
}

// The check goes back to block 0 together with the text. Otherwise the first blocks of the next
// answer would count as already checked.
void TransportBuffer::Reset() {
    if (check_ != nullptr) {
        check_->Restart();
    }
    target_->clear();
}

void SetTimeout(uint32_t milliseconds) { TheSettings().timeoutMs = milliseconds; }
uint32_t GetTimeout() { return TheSettings().timeoutMs; }

// A null argument leaves that part unchanged. FetchHttp sends the cookie only when both parts are
// non-empty.
void SetCookie(const char* name, const char* value) {
    Settings& settings = TheSettings();
    std::lock_guard<std::mutex> guard(settings.mutex);
    if (name != nullptr) {
        settings.cookieName = name;
    }
    if (value != nullptr) {
        settings.cookieValue = value;
    }
}

void ResetStats() {
    Settings& settings = TheSettings();
    std::lock_guard<std::mutex> guard(settings.mutex);
    settings.samples = URL::RingAverageInt();
    settings.receivedBytes = 0;
}

uint32_t GetAverageRate() {
    Settings& settings = TheSettings();
    std::lock_guard<std::mutex> guard(settings.mutex);
    return static_cast<uint32_t>(std::max<int32_t>(settings.samples.average, 0));
}

uint32_t GetReceivedBytes() { return TheSettings().receivedBytes; }

// Widens a range of data bytes to whole blocks and converts it to encoded offsets, both ends
// inclusive. With md5Size 1024 and a file of 3000 bytes, 1500 to 2499 becomes 1056 to 3095, and
// the answer 476 is how far the wanted data lies into the first block.
uint32_t AlignTransportRange(int64_t* start, int64_t* end, uint32_t md5Size, uint64_t fileSize) {
    const int64_t m = md5Size;
    const int64_t offset = *start;
    // Rounds the end up to the last byte of its block. The last block of a file may be short,
    // hence the clamp to the file size that follows.
    int64_t lastLogical = (*end + m) - (*end + m) % m - 1;
    if (lastLogical > static_cast<int64_t>(fileSize) - 1) {
        lastLogical = static_cast<int64_t>(fileSize) - 1;
    }
    *start = (offset / m) * (m + kDigestText);
    *end = lastLogical + kDigestText * (lastLogical / m + 1);
    return static_cast<uint32_t>(offset % m);
}

// Gives one request for plain content, or one for each piece file the range touches. False means
// that the range is empty or outside the file, or that the encoding's sizes do not fit.
bool PlanSplitRequests(const TransportRequest& request, uint64_t fileSize, uint64_t offset, uint32_t count,
                       std::vector<SubRequest>* out) {
    out->clear();
    // The offset is tested before the subtraction, which would otherwise wrap. Comparing with the
    // remainder also avoids an overflow of offset + count.
    if (count == 0 || offset >= fileSize || count > fileSize - offset) {
        return false;
    }
    const int64_t o = static_cast<int64_t>(offset);
    if (!request.encoded) {
        out->push_back({request.remotePath, o, o + count - 1, 0, count, 0});
        return true;
    }
    const int64_t m = request.transport.md5Size;
    const int64_t split = request.transport.splitSize;
    // Encoded offsets reach 33 times the logical ones (1-byte blocks); sizes beyond that are no file.
    if (m <= 0 || split <= 0 || split % m != 0 || fileSize > static_cast<uint64_t>(INT64_MAX / (kDigestText + 1))) {
        return false;
    }
    int64_t start = o;
    int64_t end = o + count - 1;
    const uint32_t skip = AlignTransportRange(&start, &end, static_cast<uint32_t>(m), fileSize);
    // Pieces hold whole blocks, each block its digest first.
    const int64_t piece = split + kDigestText * (split / m);
    // With blocks of 1024, a split of 2048 and a file of 3000 bytes, a piece takes 2112 encoded
    // bytes. Encoded range 1056 to 3095 then touches pieces 0 and 1.
    const int64_t firstPiece = start / piece;
    const int64_t lastPiece = end / piece;
    if (lastPiece - firstPiece >= kMaxPieces) {
        return false;  // pieces so small that one fetch would be a flood of requests
    }
    uint32_t planned = 0;
    for (int64_t n = firstPiece; n <= lastPiece && planned < count; ++n) {
        SubRequest sub;
        sub.path = request.remotePath + "." + std::to_string(n);
        // Offsets are relative to their own piece. In that example piece 0 is asked for 1056 to
        // 2111 and piece 1 for 0 to 983.
        sub.first = n == firstPiece ? start - n * piece : 0;
        sub.last = n == lastPiece ? end - n * piece : piece - 1;
        const int64_t encoded = sub.last - sub.first + 1;
        // Rounds up, since the last block of the file may be short but still carries a full
        // digest.
        const int64_t blocks = (encoded + m + kDigestText - 1) / (m + kDigestText);
        const int64_t logical = encoded - kDigestText * blocks;
        sub.skip = n == firstPiece ? skip : 0;
        // The range was widened to whole blocks, so the surplus is cut off here. For 1000 bytes
        // from 1500, piece 0 gives 1024 - 476 = 548 and piece 1 the missing 452 of its 952.
        sub.count = static_cast<uint32_t>(std::min<int64_t>(logical - sub.skip, count - planned));
        sub.target = planned;
        planned += sub.count;
        out->push_back(std::move(sub));
    }
    return true;
}

// On success data holds the plain content without digests, and on failure it is unchanged.
bool VerifyTransportBlocks(std::string* data, uint32_t md5Size) {
    if (data->empty() || md5Size == 0) {
        return false;
    }
    BlockCheck check(md5Size);
    check.Arrived(data->data(), data->size());
    return check.Finish(data);
}

// Reads offset and count straight from the local file. A read that gives fewer bytes than asked
// for is a failure.
bool FetchFile(const TransportRequest& request, void* buffer, uint64_t, uint64_t offset, uint32_t count) {
    if (request.url.size() < 7) {
        return false;
    }
    const std::string path = request.url.substr(7);
    const File::StackRef local = File::LocalStackRef();
    File::FileHandle* handle = nullptr;
    if (!File::OpenOnStack(local, path.c_str(), File::kModeExisting | File::kModeRead, &handle)) {
        return false;
    }
    uint32_t done = count;
    const bool ok =
        File::ReadAtOnStack(local, handle, buffer, static_cast<int64_t>(offset), &done) && done == count;
    File::Close(handle);
    return ok;
}

// Succeeds only when all count bytes are in place. After a failure the buffer may already hold the
// data of earlier pieces.
bool FetchHttp(const TransportRequest& request, void* buffer, uint64_t fileSize, uint64_t offset, uint32_t count) {
    std::vector<SubRequest> plan;
    if (!PlanSplitRequests(request, fileSize, offset, count, &plan) || !request.servers) {
        ReportFailure(request.url, kNone, 0, 0);
        return false;
    }
    Settings& settings = TheSettings();
    std::string cookieName;
    std::string cookieValue;
    {
        // The cookie is copied under the lock because the requests below point into these strings,
        // while another thread may call SetCookie.
        std::lock_guard<std::mutex> guard(settings.mutex);
        cookieName = settings.cookieName;
        cookieValue = settings.cookieValue;
    }
    std::string& text = ThreadText();
    std::unique_ptr<BlockCheck> check;
    if (request.encoded) {
        check = std::make_unique<BlockCheck>(static_cast<uint32_t>(request.transport.md5Size));
    }
    URL::CallbackPtr callback;
    // The buffer keeps plain pointers to text and check, so both must outlive the transfer.
    URL::Get(&callback, std::make_shared<TransportBuffer>(&text, check.get()), settings.timeoutMs);
    auto* record = static_cast<URL::HttpCallback*>(callback.get());

    const uint64_t startNs = Time::MonotonicNs();
    auto* out = static_cast<uint8_t*>(buffer);
    uint64_t copied = 0;
    int failure = kNone;
    // At least one attempt is made, even when the request asks for 0.
    const int attempts = std::max(request.attempts, 1);
    for (const SubRequest& sub : plan) {
        // Cleared for each piece, so the value after the loop belongs to the last piece tried.
        failure = kNone;
        bool received = false;
        for (int attempt = 0; attempt < attempts && !received; ++attempt) {
            URL::ResetDownloadState(callback);
            if (check) {
                check->Restart();
                text.clear();
            }
            record->range = {sub.first, sub.last};
            record->cookie = {};
            if (!cookieName.empty() && !cookieValue.empty()) {
                record->cookie = {cookieName.c_str(), cookieValue.c_str()};
            }
            // A record that is complete counts as sent even if SendRequest answered false. Its
            // result code then decides.
            const bool sent = request.servers->SendRequest(sub.path.c_str(), callback, 1000) || record->complete;
            // A stopped transfer is let through like a successful one, and the length test below
            // decides whether the text is usable.
            const int32_t code = record->result;
            if (!sent) {
                Thread::SleepMs(10);
                failure = kNotSent;
            } else if ((code != URL::kResultSuccess && code != URL::kResultStopped) ||
                       (record->statusCode == 200 && sub.first > 0)) {
                // A whole-entity answer to a range that does not start at 0 holds the wrong bytes.
                Thread::SleepMs(10);
                failure = kDownloadFailed;
            } else if (static_cast<int64_t>(text.size()) != sub.last - sub.first + 1) {
                // The length must match exactly, so an answer longer than the range ends here too.
                failure = kShort;
            } else if (check) {
                const int checked = check->FinishInto(text, out + sub.target, sub.skip, sub.count);
                failure = checked == BlockCheck::kBadBlocks ? kDigestMismatch
                          : checked == BlockCheck::kTooShort ? kCopiedShort
                                                             : kNone;
                received = failure == kNone;
            } else if (text.size() < static_cast<size_t>(sub.skip) + sub.count) {
                failure = kCopiedShort;
            } else {
                std::memcpy(out + sub.target, text.data() + sub.skip, sub.count);
                received = true;
                failure = kNone;
            }
        }
        if (!received) {
            // Later pieces are not fetched: the read has failed already.
            break;
        }
        copied += sub.count;
    }
    // Catches a plan whose pieces add up to less than count although each of them arrived.
    if (failure == kNone && copied < count) {
        failure = kCopiedShort;
    }
    // One report for the whole fetch, with the codes of the last attempt. Failures that a retry
    // made good are not reported.
    if (failure != kNone) {
        ReportFailure(request.url, failure, record->result, record->statusCode);
    }
    // Pieces copied before a failure still count, and the time includes retries and their pauses.
    if (copied > 0) {
        AddSample(copied, Time::MonotonicNs() - startNs);
    }
    return failure == kNone;
}

// Prefixes are compared without regard to case. Blocked transfers and other schemes answer false
// without a log line or error record from here.
bool Fetch(const TransportRequest& request, void* buffer, uint64_t fileSize, uint64_t offset, uint32_t count) {
    if (AreTransfersBlocked()) {
        return false;
    }
    if (String::CompareNoCaseN(request.url.c_str(), "file://", 7) == 0) {
        return FetchFile(request, buffer, fileSize, offset, count);
    }
    if (String::CompareNoCaseN(request.url.c_str(), "http://", 7) == 0) {
        return FetchHttp(request, buffer, fileSize, offset, count);
    }
    return false;
}

}  // namespace Transport

}  // namespace Zentrova::Streaming
