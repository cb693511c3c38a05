// Torrent tome downloads: the torrent file that describes a game's data, fetched from the patch
// servers as it is or, when the plain file is not there, from the small archive beside it that holds
// it (the torrent's name with ".torrent" replaced by ".HKV"). A known MD5 (sixteen zero bytes mean
// none) is checked before the torrent is handed out. The functions run on the caller's thread and
// keep no state besides the installed archive reader.
#pragma once

#include <atomic>
#include <cstdint>

#include "System/URL/ServerList.h"
#include "System/Util/Buffers.h"

namespace Duvaz {

// What the tome download needs of the archive library: open an archive file, read one of its files
// whole, close it. The built-in reader is the archive library's; tests may install their own.
class TomeArchiveReader {
public:
    virtual ~TomeArchiveReader() = default;
    // False when the file is not an archive this reader can open; *handle is set only on success.
    virtual bool OpenArchive(const char* path, uint32_t flags, uint64_t* handle) = 0;
    // The named file of the open archive into out (resized to its size); false when it is missing or
    // cannot be read.
    virtual bool LoadFile(uint64_t handle, const char* name, Zentrova::Memory::ByteArray* out) = 0;
    virtual void CloseArchive(uint64_t handle) = 0;
};

// Installs the reader the tome download uses (not owned; it must outlive every download). Null puts
// back the built-in one. Thread-safe.
void SetTomeArchiveReader(TomeArchiveReader* reader);
TomeArchiveReader& GetTomeArchiveReader();

// The torrent's bytes into out: the plain download first, then the archive route, each pass of which
// downloads the archive into a temporary folder of its own and deletes it again. At most "url_retry"
// passes (default 3), taken only while the archive comes but is unusable. out is changed only when
// the plain download succeeds or the archive held a non-empty torrent.
bool DownloadTorrentTome(Zentrova::Memory::ByteArray* out, const uint8_t expected[16],
                         Zentrova::URL::ServerList* servers, const char* name,
                         const std::atomic<bool>* progress);

// One line in "Logs/AgentDownload.log" (and on standard output) naming the torrent, the servers and
// the reason.
void LogTomeFailure(const char* reason, Zentrova::URL::ServerList* servers, const char* name);

// FetchFile with the expected digest taken from the first run of 32 hexadecimal digits of the URL
// (none: no check), the URL's server and the name after its last '/'.
bool FetchTorrentFile(const char* path, const char* urlText, int64_t* outSize,
                      const std::atomic<bool>* progress);

namespace Util {

// The torrent file written to path: the plain download to the file first, else DownloadTorrentTome
// and the bytes written beside path and renamed over it, so that a failure leaves the old file. outSize
// (when given) receives the bytes written on the archive route, and what SyncToFile reports otherwise.
bool FetchFile(const char* path, const uint8_t expected[16], Zentrova::URL::ServerList* servers,
               const char* name, int64_t* outSize, const std::atomic<bool>* progress);
bool FetchFile(const char* path, const uint8_t expected[16], Zentrova::URL::ServerList* servers,
               const char* name, const std::atomic<bool>* progress);

}  // namespace Util

}  // namespace Duvaz
