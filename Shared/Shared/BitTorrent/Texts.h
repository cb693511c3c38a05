// The BitTorrent layer's user texts: one process-wide table of texts by short key (the "enUS" texts;
// no other locale is built in), the texts of the layer's numeric error codes and the size text of a
// byte count. Built before main and read-only afterwards, so every function may be called from any
// thread.
#pragma once

#include <cstdint>
#include <string>

namespace Shared::BitTorrent {

// The error codes a torrent's sink receives (TorrentSink::OnError). Code 9 and every code from 11
// on have no name and read as the unknown error.
enum ErrorCode : int32_t {
    NoError = 0,
    InvalidResponseData = 1,
    InsufficientSpaceFree = 2,
    CouldNotConnectToTracker = 3,
    CouldNotInitializeStorage = 4,
    IOError = 5,
    AlreadyRunning = 6,
    DownloadNotAuthorized = 7,
    MustBeAdmin = 8,
    CouldNotWriteStorage = 10,
};

// The text of a key; a key the table lacks gives the key in braces ("{Key}").
std::string Lookup(const char* key);
// The looked-up text used as a printf format with the arguments, cut to 1023 characters.
std::string FormatText(const char* key, ...);
// The text of an error code. detail: the free bytes for InsufficientSpaceFree, the system error for
// IOError (6 and 128 mean a full disk); the agent passes 0.
std::string GetErrorText(int32_t code, int64_t detail = 0);
// A byte count in the largest unit (bytes, KB, MB, GB) that keeps the value under 1024 (GB from
// 1024 GB on), with three significant characters ("1.23 MB", "12.3 KB", "123 bytes", "1023 bytes");
// 0 gives "0.00 KB", or "--" with the dash flag.
std::string FormatSize(int64_t bytes, bool dash = false);

}  // namespace Shared::BitTorrent
