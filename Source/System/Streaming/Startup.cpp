/*
 * Starts streaming in one pass: it settles the folder that relative names are read from, loads the
 * manifest, sets a fetch queue, ranks the servers, pushes the streaming layer and only then turns
 * streaming on. A failed folder lookup or manifest load returns before the queue is touched, so
 * streaming stays off and a later call can try again. The remaining functions are thin: they read
 * the current manifest or pass a setting on to storage or transport.
 */
#include "System/Streaming/Startup.h"

#include <string>

#include "System/Error/Error.h"
#include "System/File/File.h"
#include "System/Kevra/SFile.h"
#include "System/Streaming/ManifestInfo.h"
#include "System/Streaming/Transport.h"
#include "System/String/String.h"

namespace Zentrova::Streaming {

namespace {

constexpr uint32_t kPathCapacity = 1024;

bool IsHttpName(const char* name) { return String::CompareNoCaseN(name, "http://", 7) == 0; }

// The folder relative local names are read from: the base folder when it is one, else the source's
// folder (none for no source or a URL). False when the source's folder cannot be found.
bool FindLoadFolder(const char* source, const char* baseFolder, std::string* folder) {
    char full[kPathCapacity];
    if (baseFolder != nullptr && File::GetFullPath(baseFolder, full, sizeof(full), false) &&
        File::GetPathKind(full) == File::kKindDirectory) {
        *folder = full;
        return true;
    }
    // A base folder that is no folder is not an error: the source decides instead. An empty result
    // tells Joined to leave names as they are.
    folder->clear();
    if (source == nullptr || IsHttpName(source)) {
        return true;
    }
    char parent[kPathCapacity];
    if (!File::GetFullPath(source, full, sizeof(full), false)) {
        return false;
    }
    File::SplitPath(full, parent, sizeof(parent), nullptr, 0);
    if (parent[0] == '\0' || File::GetPathKind(parent) != File::kKindDirectory) {
        return false;
    }
    *folder = parent;
    return true;
}

// Folder "/inst" and name "copy.mfil" give "/inst/copy.mfil"; absolute names and URLs pass through
// unchanged.
std::string Joined(const std::string& folder, const char* name) {
    if (folder.empty() || File::IsAbsolutePath(name) || IsHttpName(name)) {
        return name;
    }
    char joined[kPathCapacity];
    File::JoinPath(joined, sizeof(joined), folder.c_str(), name);
    return joined;
}

}  // namespace

bool InitializeStreaming(const char* source, const char* baseFolder, IQueue* queue, const char* fallbackPath) {
    // A second call succeeds at once and ignores its arguments, however different they are.
    if (IsStreamingEnabled()) {
        return true;
    }
    std::string folder;
    if (!FindLoadFolder(source, baseFolder, &folder)) {
        Error::SetError(0, "InitializeStreaming - Failed to change working directory", Error::kCategoryFile);
        return false;
    }
    // These strings must outlive the load, which is handed pointers into them; a null source or
    // fallback is passed on as null, not as an empty name.
    const std::string sourceName = source != nullptr ? Joined(folder, source) : std::string();
    const std::string fallbackName = fallbackPath != nullptr ? Joined(folder, fallbackPath) : std::string();
    // A base folder that is one is given absolute, so the manifest's names never depend on the
    // working folder either.
    const char* base = baseFolder;
    if (baseFolder != nullptr && !folder.empty() && File::IsDirectory(baseFolder)) {
        base = folder.c_str();
    }
    {
        const ManifestPtr manifest = GetManifestInfo();
        manifest->loadFolder = folder;
        const bool loaded = LoadManifest(source != nullptr ? sourceName.c_str() : nullptr, base,
                                         fallbackPath != nullptr ? fallbackName.c_str() : nullptr);
        // Cleared before the result is looked at, so a failed load leaves no folder behind either.
        manifest->loadFolder.clear();
        if (!loaded) {
            Error::SetError(0, "InitializeStreaming - Could not load manifest", Error::kCategoryManifest);
            return false;
        }
    }
    if (queue != nullptr) {
        SetCurrentQueue(queue);
    } else {
        StartDefaultQueue();
    }
    GetManifestInfo()->serverList->RankServers();
    PushStreamingLayer();
    Kevra::SetReadMode(0);
    Transport::ResetStats();
    // Set last, because this switch is what makes the next call return early as already started.
    SetStreamingEnabled(true);
    return true;
}

bool IsManifestFromFallback() { return GetManifestInfo()->loadedFromFallback; }

void GetStreamingTotals(uint64_t* localBytes, uint64_t* totalBytes) {
    uint64_t local = 0;
    uint64_t total = 0;
    const ManifestPtr manifest = GetManifestInfo();
    // Without a tracker both totals stay 0; SumSizes adds to what it is given, so they must start
    // there.
    if (manifest->tracker) {
        manifest->tracker->SumSizes(&local, &total);
    }
    if (localBytes != nullptr) {
        *localBytes = local;
    }
    if (totalBytes != nullptr) {
        *totalBytes = total;
    }
}

bool GetStreamedFileSize(const char* path, uint64_t* size) {
    if (!IsStreamingEnabled() || path == nullptr) {
        return false;
    }
    const FileItem* entry = GetManifestInfo()->FindFile(path);
    if (entry == nullptr) {
        return false;
    }
    // A null size just asks whether the path is streamed.
    if (size != nullptr) {
        *size = static_cast<uint64_t>(entry->size);
    }
    return true;
}

void SetSlotSize(uint32_t size) { Storage::SetSlotSize(size); }
uint32_t GetSlotSize() { return Storage::GetSlotSize(); }
void SetTransportCookie(const char* name, const char* value) { Transport::SetCookie(name, value); }
void SetTransportTimeout(uint32_t milliseconds) { Transport::SetTimeout(milliseconds); }
uint32_t GetTransportAverageRate() { return Transport::GetAverageRate(); }
uint32_t GetTransportReceivedBytes() { return Transport::GetReceivedBytes(); }
void CancelManifestDownload() { GetManifestInfo()->CancelDownload(); }

}  // namespace Zentrova::Streaming
