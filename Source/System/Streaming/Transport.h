// The streaming transport: moves the bytes of one range of a streamed file from a content server
// (or a local file) into memory. A file may be stored on the servers transport-encoded: cut into
// blocks of md5size bytes, each preceded by its MD5 as 32 hex digits, the result cut into piece
// files "<path>.<n>" of splitsize data bytes each. The fetcher undoes the encoding, checks every
// block, retries, logs failures to "Logs/Streaming.log" and keeps transfer statistics.
//
// Fetches run on any thread at once; each thread receives into a text of its own, reused by all of
// its transfers. Settings are written at start-up; the statistics are safe for concurrent updates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "System/Streaming/ManifestItems.h"
#include "System/URL/ServerList.h"

namespace Zentrova::Streaming {

// While blocked, every transfer fails at once (clear at start).
void BlockTransfers();
void UnblockTransfers();
bool AreTransfersBlocked();

namespace Transport {

struct TransportRequest {
    bool encoded = false;               // whether transport holds the file's encoding
    Manifests::TransportItem transport;
    std::string url;                    // the file's URL: logs, texts and the scheme
    std::string remotePath;             // "path" followed by "name", below the servers
    int32_t attempts = 10;              // per sub-request
    URL::ServerListPtr servers;
};

// One GET of a fetch: encoded bytes first..last (inclusive) of path; the wanted data starts skip
// bytes into the verified data and is count bytes long; it goes to the caller's buffer at target.
struct SubRequest {
    std::string path;
    int64_t first = 0;
    int64_t last = 0;
    uint32_t skip = 0;
    uint32_t count = 0;
    uint32_t target = 0;
};

// The fetcher of the URL's scheme ("file://", then "http://", without case); false at once while
// transfers are blocked or for another scheme. True only when all count bytes are in the buffer.
bool Fetch(const TransportRequest& request, void* buffer, uint64_t fileSize, uint64_t offset, uint32_t count);
// Reads count bytes at offset of the local path after "file://".
bool FetchFile(const TransportRequest& request, void* buffer, uint64_t fileSize, uint64_t offset, uint32_t count);
// Range GETs through the request's server list, with the encoding undone.
bool FetchHttp(const TransportRequest& request, void* buffer, uint64_t fileSize, uint64_t offset, uint32_t count);

// The encoded range of whole blocks for logical bytes *start..*end (inclusive), the end lowered to
// the file's last byte; answers the offset of *start within its block. md5Size > 0.
uint32_t AlignTransportRange(int64_t* start, int64_t* end, uint32_t md5Size, uint64_t fileSize);
// The sub-requests of a fetch; false (none) when the range lies outside the file or the encoding
// cannot be used (md5size or splitsize of 0 or less, a splitsize that is no multiple of md5size, or
// pieces so small that the range spans more than 65536 of them).
bool PlanSplitRequests(const TransportRequest& request, uint64_t fileSize, uint64_t offset, uint32_t count,
                       std::vector<SubRequest>* out);
// Checks records of 32 hex digits and up to md5Size data bytes; the verified data is moved to the
// start of *data, which is cut to it. False at the first mismatch, and for empty data.
bool VerifyTransportBlocks(std::string* data, uint32_t md5Size);

// The check of one encoded body. The digests cost about twice the transfer itself, so they are
// taken on the receiving thread while the rest of the body is still on its way (the server goes on
// filling the socket meanwhile), eight blocks at a time where the processor hashes eight at once;
// what is left when the transfer ends is checked by Finish. Arrived and Restart come from the
// receiving thread, Finish after the transfer.
class BlockCheck {
public:
    // Blocks of md5Size data bytes (more than 0), each after its digest in 32 hex digits.
    explicit BlockCheck(uint32_t md5Size) : md5Size_(md5Size), record_(size_t{md5Size} + 32) {}

    // The text holds size bytes now, at bytes: the whole blocks not checked yet are.
    void Arrived(const char* bytes, size_t size);
    // The text before a new body: what was checked is forgotten.
    void Restart();
    // The whole body is in: every block checked. True when each matched its digest and the last
    // block holds at least its digest; the text is then cut to the data.
    bool Finish(std::string* text);
    // The same, the text left as it is: count data bytes from data offset skip are copied to out.
    enum { kChecked = 0, kBadBlocks = 1, kTooShort = 2 };
    int FinishInto(const std::string& text, uint8_t* out, size_t skip, size_t count);

private:
    static size_t Lanes();
    // Every block of the whole text checked; *blocks is their number.
    bool CheckAll(const std::string& text, size_t* blocks);
    // count blocks (at most eight) of length data bytes each, the first at first.
    bool CheckBlocks(const char* first, size_t count, size_t length) const;

    const uint32_t md5Size_;
    const size_t record_;
    size_t next_ = 0;  // blocks checked
    bool failed_ = false;
};

// Receives a body into a text and counts the bytes in the transport's statistics. With a block
// check, every encoded block is handed to it as soon as it has arrived.
class TransportBuffer : public URL::IDownloadBuffer {
public:
    // Into target, or into a text of its own when target is null.
    explicit TransportBuffer(std::string* target = nullptr, BlockCheck* check = nullptr)
        : target_(target != nullptr ? target : &own_), check_(check) {}

    int64_t GetSize() override { return static_cast<int64_t>(target_->size()); }
    void Reserve(int64_t size) override;
    bool Write(const uint8_t* bytes, uint32_t length) override;
    void Finish() override {}
    void Reset() override;

    std::string* Target() const { return target_; }

private:
    std::string own_;
    std::string* target_;
    BlockCheck* check_;
};

// ---- Settings and statistics -----------------------------------------------------------------------
void SetTimeout(uint32_t milliseconds);  // 10000 at start
uint32_t GetTimeout();
// Each given text replaces the stored one; the cookie is sent when both are not empty.
void SetCookie(const char* name, const char* value);
void ResetStats();
// Mean of the newest 20 throughput samples, bytes per second.
uint32_t GetAverageRate();
uint32_t GetReceivedBytes();

}  // namespace Transport

}  // namespace Zentrova::Streaming
