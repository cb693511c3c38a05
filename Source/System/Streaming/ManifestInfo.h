// A loaded streaming manifest: its items by kind, the file entries by a small integer file id, the
// content-server list, the download state used to fetch manifests by URL, the storage tracker of
// the streamed files and the random source of server choice. Also which manifest is current for a
// thread, and the text format's reader and writer (ManifestText.cpp).
//
// Threads: the file-id table's mutex guards the name and path indexes, the frozen flag and the
// shape of the file table (lookups, additions and removals take it). Every other change of the
// tables is made before streaming starts or while no file of the manifest is open; the server
// fields that fetching threads change (chosen count, active flag) are atomic.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "System/Lock/Lock.h"
#include "System/Streaming/StorageRecord.h"
#include "System/Streaming/ManifestItems.h"
#include "System/URL/ServerList.h"

namespace Zentrova::Streaming {

using Manifests::FileItem;
using Manifests::ParameterItem;
using Manifests::ServerItem;
using Manifests::ServerPathItem;
using Manifests::TimeslotItem;
using Manifests::TransportItem;

// One streamed file as the enumerations report it.
struct FileInfoRecord {
    std::string fullPath;
    std::string remotePath;  // "path" followed by "name"
    uint32_t flags = 0;
    uint64_t size = 0;
    int32_t fileVersion = 0;
};
// Answers false to stop the walk.
using FileInfoCallback = bool (*)(void* context, const FileInfoRecord* record);

// Names to dense file ids: a name maps to the absolute, lower-cased path it names, a path to its id.
// Hashes are 64-bit FNV-1a over the upper-cased bytes, so names differing only in ASCII case meet.
class FileIdTable {
public:
    FileIdTable();
    ~FileIdTable();
    FileIdTable(const FileIdTable&) = delete;
    FileIdTable& operator=(const FileIdTable&) = delete;

    // The id of a name (or a known full path); a new id for a path not seen before unless frozen.
    // -1 when the name cannot be made absolute, or the table is frozen and the path is unknown.
    int32_t Lookup(const char* name);
    // Binds a name to a full path and answers the path's id (a new one when needed, frozen or not);
    // -1 when the name is already bound to another path.
    int32_t RegisterPath(const char* name, const char* fullPath);
    void SetFrozen(bool frozen);
    bool IsFrozen();
    // Entries in the path index.
    size_t PathCount();

    Lock::Mutex mutex;

private:
    std::unordered_map<uint64_t, std::pair<uint64_t, std::string>> names_;
    std::unordered_map<uint64_t, int32_t> paths_;
    bool frozen_ = false;
};

// The random source of server choice; tests may give a manifest their own.
class ManifestRandomNumberGenerator {
public:
    virtual ~ManifestRandomNumberGenerator() = default;
    // rand() modulo n (n > 0).
    virtual uint32_t Next(uint32_t n);
};

// The clock of server choice: nanoseconds since 2000-01-01 UTC. Null restores the wall clock.
using ServerClock = int64_t (*)();
void SetServerClock(ServerClock clock);

class ManifestInfo : public Lock::RefCounted {
public:
    ManifestInfo();
    ~ManifestInfo() override;
    ManifestInfo(const ManifestInfo&) = delete;
    ManifestInfo& operator=(const ManifestInfo&) = delete;

    // ---- Text (ManifestText.cpp) ---------------------------------------------------------------
    // Parses a manifest text into this record; items merge with those read before.
    bool ReadDirectFileFromBuffer(const char* text, size_t length);
    // Reads a manifest by path or "http://" URL and resolves it; clears the record on failure.
    bool Load(const char* name, const char* baseFolder, bool fromFallback);

    // ---- Files ---------------------------------------------------------------------------------
    int32_t LookupFile(const char* name);
    // Present and streamed.
    FileItem* FindFile(const char* name);
    FileItem* FindFileByKey(int32_t id);
    // Present and not streamed.
    FileItem* GetActiveFile(int32_t id);
    FileItem* GetUnstreamedFile(const char* name);
    void SetFileSkip(int32_t id, bool streamed);
    void RemoveFile(const char* name);
    void RemoveFileByKey(int32_t id);
    // Adds an entry for name from a template and freezes the table again; the id, -1 when the name
    // is bound to another path (nothing added then).
    int32_t AddFile(const char* name, const FileItem& entry);
    bool SetFilePath(const char* name, const char* path);
    bool SetFileTransport(const char* name, const char* transport);
    // The first entry in id order whose identifier equals the text without case, when streamed.
    FileItem* FindFileByItemName(const char* identifier);
    const TransportItem* GetFileTransport(int32_t id);
    const TransportItem* FindTransport(const char* identifier);
    // An entry is streamed when every one of its tags is in the list (an untagged entry always).
    void SelectByTags(const std::vector<std::string>& tags);

    // ---- Other tables (each replaces an item of the same identifier) ----------------------------
    void AddServer(const char* identifier, const ServerItem& server);
    void SetServerPath(const char* identifier, const char* path);
    void SetTransport(const char* identifier, const TransportItem& transport);
    void SetParameter(const char* identifier, const char* value);
    void SetParameterInt(const char* identifier, int32_t value);
    std::string GetParameter(const char* identifier);

    // ---- Life of the record --------------------------------------------------------------------
    // Ties paths, transports and time slots together after a read; freezes the file ids on success.
    bool ResolveReferences();
    // Empties every table but the file ids, the digests, the server list and the base folder.
    void Clear();
    // The digests of the texts read, as upper-case hex joined by ";" (built once, then kept).
    std::string GetManifestDigests();
    // Stops a running or later download by reference.
    void CancelDownload();

    // ---- Enumerations (id order; streamed entries of non-zero size) -------------------------------
    bool ForEachFileInfo(FileInfoCallback callback, void* context);
    std::vector<FileInfoRecord> CollectFileInfos();
    std::vector<std::string> ListFiles();
    std::vector<std::string> ListDirectoryFiles(const char* folder);
    std::vector<std::string> ListSubdirectories(const char* folder);

    // ---- Server choice (ServerChoice.cpp) -------------------------------------------------------
    // A location drawn in proportion to the weights now; empty when no server has weight.
    std::string ChooseServer(const std::vector<std::string>& identifiers);
    // Location + "path" + "name" of a streamed entry; empty when there is none.
    std::string GetFileUrl(int32_t id);
    void DeactivateServer(const char* url, int32_t id);
    int32_t GetMaxRetry(const char* url, int32_t id);
    // "b,<rate>" and ",<id>,<chosen>,<active>" for every server chosen at least once.
    std::string GetServerStats();
    void SetRandomSource(std::unique_ptr<ManifestRandomNumberGenerator> source);

    // The local path of a "file" value: itself when absolute, else joined to the base folder (or,
    // without one, to the load folder) and made absolute; '/' separators. Empty when it cannot be
    // made absolute.
    std::string FullLocalPath(const char* name);
    // The local path of a "file" value from a manifest that came from elsewhere: only a relative
    // name without ".." that resolves, links followed, below the base folder; empty otherwise.
    std::string LocalPathBelowBase(const char* name);
    // The folder relative "file" values are joined to: the base folder (below the load folder when
    // relative), else the load folder.
    std::string LocalBase() const;
    // A local manifest name: itself when absolute or without a load folder, else joined to it.
    std::string ResolveLoadName(const char* name) const;

    // ---- Record fields ---------------------------------------------------------------------------
    int32_t version = 0;
    std::map<std::string, ServerItem> servers;
    std::map<std::string, TimeslotItem> timeslots;
    std::map<std::string, ServerPathItem> serverPaths;
    std::map<std::string, ParameterItem> parameters;
    std::map<std::string, TransportItem> transports;
    std::map<int32_t, FileItem> files;
    std::vector<std::array<uint8_t, 16>> digests;
    std::string digestText;
    bool loadedFromFallback = false;
    URL::ServerListPtr serverList;
    std::string baseFolder;
    // While a start-up loads the manifest: the folder that relative local names are read from (the
    // process's working folder is never changed for it).
    std::string loadFolder;
    FileIdTable fileIds;
    Lock::RefPtr<Storage::StorageTracker> tracker;  // its thread ends with the manifest
    std::unique_ptr<ManifestRandomNumberGenerator> random;
    std::shared_ptr<URL::StringBuffer> downloadBuffer;
    std::shared_ptr<URL::HttpCallback> download;
    std::atomic<bool> downloadCancelled{false};

    // Reader state: nested reads in progress, and how many of them were reached by reference (a
    // download, or a "manifest" line of another manifest).
    int readDepth = 0;
    int referenceDepth = 0;
    // Takes the field lines of a "file" entry the reader refused.
    FileItem refusedFile;

private:
    FileItem* FindEntry(int32_t id, bool streamed);
    bool IsServerPathValue(const std::string& path) const;
    // Sets a text field of a present entry (streamed or not).
    bool SetEntryText(const char* name, std::string FileItem::*field, const char* text);
};

using ManifestPtr = Lock::RefPtr<ManifestInfo>;

// ---- The current manifest ------------------------------------------------------------------------
// The calling thread's own manifest when one is set, else the process-wide one (made on first use).
ManifestPtr GetManifestInfo();
// Null returns the thread to the process-wide manifest.
void SetThreadManifestInfo(ManifestInfo* manifest);
// Empties the process-wide pointer; the record goes with its last reference.
void ReleaseManifest();
// Loads into the current manifest; a failed load falls back to fallbackPath, a good one is copied
// there. True when a load succeeded (also for no name).
bool LoadManifest(const char* name, const char* baseFolder, const char* fallbackPath);

std::string GetManifestDigests();
bool ForEachFileInfo(FileInfoCallback callback, void* context);
std::vector<FileInfoRecord> CollectFileInfos();
std::vector<std::string> ListFiles();
std::vector<std::string> ListDirectoryFiles(const char* folder);
std::vector<std::string> ListSubdirectories(const char* folder);
std::string GetServerStats();

namespace Manifests {

// How many manifests one read may pass through by "manifest" and "manifest_partial" lines.
inline constexpr int kMaxReadDepth = 8;

// Splits the line at text (at most available bytes): hasKey false for a blank line, key and value
// trimmed otherwise; consumed runs through the CR and LF after the line. False when a line holds
// text but no "=".
bool GetItemTag(const char* text, size_t available, std::string* value, std::string* key, bool* hasKey,
                size_t* consumed);
// Makes and stores the item of a tag (without case); null for a tag no item has. A "file" entry the
// reader refuses answers the manifest's refusedFile, which swallows its field lines.
Manifests::ManifestItem* CreateItem(ManifestInfo* manifest, const char* tag, const char* value);
// Reads a whole local file (it must exist) into a new block of size + 1 bytes (Memory::Free it).
bool LoadFile(const char* path, void** buffer, uint64_t* size);
bool ReadDirectFile(ManifestInfo* manifest, const char* path);
// Downloads relativePath through the servers (ten tries, the MD5 in the name checked) and parses it.
bool ReadIndirectFile(ManifestInfo* manifest, URL::ServerList* servers, const char* relativePath);
// The MD5 in the name (32 hex digits after its last "-") against the data; a name without one passes.
bool ValidateMD5(const char* name, const void* data, size_t length);
// "http://..." by reference, anything else as a local path.
bool ReadFile(ManifestInfo* manifest, const char* name);
// The manifest as CR LF text: version, transports, servers, server paths, files.
std::string FormatManifest(const ManifestInfo* manifest);
// Writes FormatManifest beside path and renames it over path when complete.
bool WriteManifest(ManifestInfo* manifest, const char* path);

}  // namespace Manifests

}  // namespace Zentrova::Streaming
