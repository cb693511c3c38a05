/*
 * Fetches a torrent from a list of servers, first as a plain file and, when that fails, out of an
 * archive named after it. FetchTorrentFile splits a URL into servers and path for FetchFile, which
 * tries SyncToFile and then falls back to DownloadTorrentTome and WriteWhole. DownloadTorrentTome
 * makes its own direct attempt into memory before it loops over TryArchive, checking the digest of
 * the unpacked torrent. Archives are read through a replaceable reader held in an atomic pointer.
 */
#include "Duvaz/Tome/Tome.h"

#include <cstring>
#include <string>

#include "Duvaz/Download/Download.h"
#include "Duvaz/Log/Log.h"
#include "Duvaz/Settings/Settings.h"
#include "Duvaz/Util/Util.h"
#include "System/File/File.h"
#include "System/Hash/Digest.h"
#include "System/Kevra/SFile.h"
#include "System/Memory/Memory.h"
#include "System/Platform/File.h"
#include "System/Platform/Process.h"
#include "System/Process/Process.h"
#include "System/String/String.h"

namespace Duvaz {

namespace {

namespace File = Zentrova::File;

constexpr const char* kTempPrefix = "TorrentTome";
constexpr size_t kPathBuffer = 1024;
// Stands for an unknown digest, for which DownloadTorrentTome leaves out its own check.
constexpr uint8_t kNoDigest[16] = {};

// The archive library's flat API: the downloaded archive opened for this one read.
class LibraryArchiveReader final : public TomeArchiveReader {
public:
    bool OpenArchive(const char* path, uint32_t flags, uint64_t* handle) override {
        return SFileOpenArchive(path, 0, flags, handle);
    }
    bool LoadFile(uint64_t handle, const char* name, Zentrova::Memory::ByteArray* out) override {
        void* data = nullptr;
        uint32_t size = 0;
        if (!SFileLoadFile(handle, name, &data, &size, 0, 0)) {
            return false;
        }
        const bool ok = Zentrova::Memory::ResizeByteArray(*out, size);
        if (ok && size != 0) {
            std::memcpy(out->bytes, data, size);
        }
        // Reached whether or not the resize worked, so the library's buffer is released on both
        // paths.
        Zentrova::Memory::Free(data);
        return ok;
    }
    void CloseArchive(uint64_t handle) override { SFileCloseArchive(handle); }
};

LibraryArchiveReader g_builtIn;
// Never null, because SetTomeArchiveReader stores the built-in reader in place of null;
// GetTomeArchiveReader dereferences it unchecked.
std::atomic<TomeArchiveReader*> g_reader{&g_builtIn};

// Swaps the first ".torrent" for ".HKV" and keeps the rest: "a/b.torrent" becomes "a/b.HKV". The
// search is case-sensitive, and a name without that text comes back unchanged.
std::string ArchiveNameOf(const char* name) {
    std::string archive = name;
    const size_t at = archive.find(".torrent");
    if (at != std::string::npos) {
        archive.replace(at, std::strlen(".torrent"), ".HKV");
    }
    return archive;
}

// The torrent inside the archive at path into out; false when the archive does not open or holds no
// non-empty file of that name.
bool ReadFromArchive(const char* path, const char* innerName, Zentrova::Memory::ByteArray* out) {
    // Fetched once, so that the handle is loaded from and closed by the reader that opened it,
    // even if another one is set meanwhile.
    TomeArchiveReader& reader = GetTomeArchiveReader();
    uint64_t handle = 0;
    if (!reader.OpenArchive(path, 0, &handle)) {
        return false;
    }
    Zentrova::Memory::ByteArray data;
    // The order matters: the size is known only after the load, and out is not resized for a
    // missing or empty file.
    bool ok = reader.LoadFile(handle, innerName, &data) && data.size != 0 &&
              Zentrova::Memory::ResizeByteArray(*out, data.size);
    if (ok) {
        std::memcpy(out->bytes, data.bytes, data.size);
    }
    reader.CloseArchive(handle);
    return ok;
}

// One pass of the archive route: a temporary folder of its own, the archive downloaded into it and
// read, and the folder deleted again whatever came of it.
bool TryArchive(Zentrova::Memory::ByteArray* out, Zentrova::URL::ServerList* servers,
                const std::string& archiveName, const char* innerName, const std::atomic<bool>* progress,
                bool* downloaded) {
    *downloaded = false;
    char localPath[kPathBuffer];
    if (!Zentrova::Process::GetTempFolder(kTempPrefix, localPath, sizeof(localPath))) {
        return false;
    }
    // The buffer holds the folder up to here and the archive's full path afterwards. Only the last
    // part of the archive name is appended, so the file lands directly in the temporary folder and
    // SplitPath can recover that folder below.
    File::AppendSeparator(localPath, sizeof(localPath), 0);
    Zentrova::String::Append(localPath, File::GetFileName(archiveName.c_str()), sizeof(localPath));

    // The digest a caller may know belongs to the torrent, not to the archive around it, so the
    // archive is fetched with none and the check is left to DownloadTorrentTome.
    bool ok = false;
    *downloaded = SyncToFile(localPath, kNoDigest, servers, archiveName.c_str(), nullptr, progress);
    if (*downloaded) {
        ok = ReadFromArchive(localPath, innerName, out);
    }
    char folder[kPathBuffer];
    File::SplitPath(localPath, folder, sizeof(folder), nullptr, 0);
    if (File::GetPathKind(folder) == File::kKindDirectory) {
        File::DeleteDirectoryTree(folder, true);
    }
    return ok;
}

bool DigestMatches(const Zentrova::Memory::ByteArray& data, const uint8_t expected[16]) {
    uint8_t digest[16];
    Zentrova::MD5::Hash(digest, data.bytes, data.size);
    return std::memcmp(digest, expected, sizeof(digest)) == 0;
}

// Writes the bytes beside path and renames them over it, so a failed write never leaves a torn file.
bool WriteWhole(const char* path, const Zentrova::Memory::ByteArray& data) {
    // Being in the same directory keeps the rename within one file system, where it can replace
    // the old file in a single step.
    std::string temporary = std::string(path) + ".XXXXXX";
    if (!Zentrova::Platform::MakeUniqueFile(&temporary)) {
        return false;
    }
    File::FileHandle* handle = nullptr;
    bool ok = File::Open(temporary.c_str(), File::kModeRead | File::kModeWrite | File::kModeCreateTruncate,
                         &handle);
    if (ok) {
        ok = File::WriteBuffer(handle, data.bytes, data.size);
        // Close stands first in the expression so that it also runs after a failed write; a failed
        // close makes the whole write fail, and nothing is renamed.
        ok = File::Close(handle) && ok;
    }
    ok = ok && Zentrova::Platform::RenamePath(temporary.c_str(), path);
    if (!ok) {
        // Also covers a failed rename, so no temporary file stays beside the target.
        Zentrova::Platform::UnlinkPath(temporary.c_str());
    }
    return ok;
}

}  // namespace

// Only the pointer is kept, so the reader must outlive every download that may use it. Null brings
// the built-in reader back.
void SetTomeArchiveReader(TomeArchiveReader* reader) {
    g_reader.store(reader != nullptr ? reader : &g_builtIn);
}

TomeArchiveReader& GetTomeArchiveReader() { return *g_reader.load(); }

bool DownloadTorrentTome(Zentrova::Memory::ByteArray* out, const uint8_t expected[16],
                         Zentrova::URL::ServerList* servers, const char* name,
                         const std::atomic<bool>* progress) {
    if (out == nullptr || name == nullptr) {
        return false;
    }
    const uint8_t* digest = expected != nullptr ? expected : kNoDigest;
    // Without a known digest, any non-empty torrent found in the archive is accepted.
    const bool digestKnown = !Util::IsZeroDigest(digest);
    // Counts archive passes, not the direct attempt. The loop compares after each pass, so a
    // setting of 0 or less still gives one.
    const int32_t passes = Settings::Instance().GetInt("url_retry", 3);
    if (SyncToMemory(out, digest, servers, name, progress)) {
        return true;
    }

    const std::string archiveName = ArchiveNameOf(name);
    const char* innerName = File::GetFileName(name);
    // Read into a scratch array so that a torrent refused for its digest never reaches the caller.
    Zentrova::Memory::ByteArray torrent;
    bool ok = false;
    // With url_retry at 3, an archive that arrives but cannot be read is fetched and logged in
    // passes 1, 2 and 3, then the loop ends. If the archive does not arrive in pass 1, there is no
    // pass 2.
    for (int32_t pass = 1;; ++pass) {
        bool downloaded = false;
        ok = TryArchive(&torrent, servers, archiveName, innerName, progress, &downloaded);
        if (downloaded && !ok) {
            LogTomeFailure("invalid kvr", servers, name);
        }
        // Clearing ok sends a torrent with the wrong digest the same way as an unreadable archive:
        // another pass if any is left, and no move into out.
        if (digestKnown && ok && !DigestMatches(torrent, digest)) {
            ok = false;
            LogTomeFailure("invalid hash", servers, name);
        }
        // Another pass only helps when the archive came but was unusable: it is fetched again.
        if (ok || pass >= passes || !downloaded) {
            break;
        }
    }
    if (ok) {
        *out = std::move(torrent);
    }
    return ok;
}

void LogTomeFailure(const char* reason, Zentrova::URL::ServerList* servers, const char* name) {
    std::string list;
    if (servers != nullptr) {
        // Held only while the URLs are copied, so the list is not locked during the log write.
        servers->Lock();
        for (const Zentrova::URL::ServerEntry& entry : servers->entries) {
            list += entry.url;
            list += ", ";
        }
        servers->Unlock();
    }
    LogPrintf(kAgentDownloadLog, 0, "Failed to download torrent tome(%s) from %s because of %s.\n",
              name != nullptr ? name : "", list.c_str(), reason != nullptr ? reason : "");
}

bool FetchTorrentFile(const char* path, const char* urlText, int64_t* outSize,
                      const std::atomic<bool>* progress) {
    if (urlText == nullptr) {
        return false;
    }
    // Stays in scope until FetchFile returns, since the server list and the path passed to it are
    // taken from this object.
    Zentrova::URL::Location location(urlText);
    uint8_t expected[16] = {};
    // The digest is looked for in the whole URL text, while only the path part is requested from
    // the servers.
    Util::FindMd5Text(location.url.c_str(), expected);
    return Util::FetchFile(path, expected, location.servers.Get(), location.path.c_str(), outSize, progress);
}

namespace Util {

bool FetchFile(const char* path, const uint8_t expected[16], Zentrova::URL::ServerList* servers,
               const char* name, int64_t* outSize, const std::atomic<bool>* progress) {
    if (path == nullptr || name == nullptr) {
        return false;
    }
    const uint8_t* digest = expected != nullptr ? expected : kNoDigest;
    if (SyncToFile(path, digest, servers, name, outSize, progress)) {
        return true;
    }
    // The fallback collects the torrent in memory first, so path is not touched by this route
    // until a complete torrent is there to write.
    Zentrova::Memory::ByteArray torrent;
    const bool written =
        DownloadTorrentTome(&torrent, digest, servers, name, progress) && WriteWhole(path, torrent);
    // Nothing is logged here for an empty array; DownloadTorrentTome has its own log lines for
    // unusable archives and wrong digests.
    if (!written && torrent.size != 0) {
        LogTomeFailure("writing file error", servers, name);
    }
    if (written && outSize != nullptr) {
        *outSize = static_cast<int64_t>(torrent.size);
    }
    return written;
}

bool FetchFile(const char* path, const uint8_t expected[16], Zentrova::URL::ServerList* servers,
               const char* name, const std::atomic<bool>* progress) {
    return FetchFile(path, expected, servers, name, nullptr, progress);
}

}  // namespace Util

}  // namespace Duvaz
