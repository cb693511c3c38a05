// Blocking downloads of small files (version documents, configuration, torrents, lists) from a list
// of equivalent servers, and small posts. Each adds what every caller needs: a retry count and
// time-outs from the settings ("url_retry", "url_timeout", "url_connection_timeout"), an optional MD5
// check against an expected digest (sixteen zero bytes mean no check), a cancel flag read before
// each attempt, log lines in "Logs/AgentDownload.log" and usage events for failures. They run on the
// caller's thread, keep no state and may run on several threads at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <set>
#include <string>

#include "System/URL/DownloadBuffer.h"
#include "System/URL/ServerList.h"
#include "System/URL/URL.h"
#include "System/Util/Buffers.h"

namespace Duvaz {

// A text buffer that owns its text.
class StringBufferWithHash : public Zentrova::URL::StringBuffer_T<std::string> {};

// A buffer over a memory block.
class RawBufferWithHash : public Zentrova::URL::RawBuffer {
public:
    using Zentrova::URL::RawBuffer::RawBuffer;
};

// The answers of PostTo.
enum PostError : int32_t {
    kPostOk = 0,
    kPostFailed = 2200,
    kPostNotConnected = 2201,
    kPostTimedOut = 2202,
    kPostNotFound = 2203,
    kPostBufferRefused = 2204,
    kPostForbidden = 2205,
    kPostBadRequest = 2206,
    kPostCode12 = 2207
};

// Downloads the article into the file at path. A file already there with the expected digest needs
// no download. The data goes to a file beside path that replaces it only when the transfer is
// complete and (when a digest is given) matches, so a failure leaves the old file as it was. outSize,
// when given, gets the size after a successful check against a given digest.
bool SyncToFile(const char* path, const uint8_t expected[16], Zentrova::URL::ServerList* servers,
                const char* article, int64_t* outSize, const std::atomic<bool>* cancel);
// Downloads into a text; answers true at once when out already holds data with the expected digest.
// out is changed only on success.
bool SyncToMemory(std::string* out, const uint8_t expected[16], Zentrova::URL::ServerList* servers,
                  const char* article, const std::atomic<bool>* cancel);
// Downloads into a memory block, whose size is then the bytes received; the block is changed only on
// success.
bool SyncToMemory(Zentrova::Memory::ByteArray* block, const uint8_t expected[16],
                  Zentrova::URL::ServerList* servers, const char* article, const std::atomic<bool>* cancel);
// SyncToMemory from the URL's server, checked against the first 32 hexadecimal digits in the URL
// (no check without them).
bool SyncToMemoryByUrlHash(const char* url, std::string* out, const std::atomic<bool>* cancel);

// One attempt through the server list; true when the request ended with code 0 or 9.
bool DownloadTo(const Zentrova::URL::CallbackPtr& request, Zentrova::URL::ServerList* servers,
                std::set<std::string>* tried, const char* article);

// Posts body to url; the answer goes into response. Answers a PostError. Logs the outcome with the
// sizes of the body and the answer, never their text.
int32_t PostTo(const char* url, const char* body, const char* contentType, std::string* response);
// The PostError of a finished request's result code.
int32_t PostErrorOfResult(int32_t resultCode);

void ReportFileFailure(const char* reason, const char* path, const char* article);
void ReportHashMismatch(const char* function, const uint8_t computed[16], Zentrova::URL::ServerList* servers,
                        const char* article);
void ReportDownloadOutcome(const std::set<std::string>& tried, const char* article, int32_t status,
                           int32_t attemptsLeft, bool success);

}  // namespace Duvaz
