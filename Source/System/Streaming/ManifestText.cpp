// The manifest text: the key=value reader (LF and CR LF alike), the CR LF writer, and loading by
// path or by URL with the fallback copy.
#include <cstdlib>
#include <cstring>

#include "System/Error/Error.h"
#include "System/File/File.h"
#include "System/Hash/Digest.h"
#include "System/Log/Log.h"
#include "System/Memory/Memory.h"
#include "System/Platform/File.h"
#include "System/Platform/Process.h"
#include "System/Streaming/ManifestInfo.h"
#include "System/Streaming/StreamingErrors.h"
#include "System/String/String.h"
#include "System/String/Text.h"
#include "System/Thread/Thread.h"

namespace Zentrova::Streaming {

namespace {

constexpr int kDownloadAttempts = 10;

void ManifestError(const char* text) { Error::SetError(0, text, Error::kCategoryManifest); }

bool IsKey(const std::string& key, const char* name) { return String::EqualNoCase(key.c_str(), name); }

bool StartsWithHttp(const char* text) { return String::CompareNoCaseN(text, "http://", 7) == 0; }

// Counts a read in progress for as long as it runs.
class DepthScope {
public:
    explicit DepthScope(int* depth) : depth_(depth) { ++*depth_; }
    ~DepthScope() { --*depth_; }
    DepthScope(const DepthScope&) = delete;
    DepthScope& operator=(const DepthScope&) = delete;

private:
    int* depth_;
};

bool ServerListEmpty(URL::ServerList* list) {
    list->Lock();
    const bool empty = list->entries.empty();
    list->Unlock();
    return empty;
}

}  // namespace

namespace Manifests {

bool GetItemTag(const char* text, size_t available, std::string* value, std::string* key, bool* hasKey,
                size_t* consumed) {
    size_t end = 0;
    while (end < available && text[end] != '\0' && text[end] != '\n' && text[end] != '\r') {
        ++end;
    }
    size_t next = end;
    while (next < available && (text[next] == '\r' || text[next] == '\n')) {
        ++next;
    }
    *consumed = next;
    const std::string line(text, end);
    const size_t first = line.find('=');
    if (first == std::string::npos) {
        *hasKey = false;
        key->clear();
        value->clear();
        return TrimSpace(line).empty();
    }
    // Text between two "=" is lost: a value cannot hold "=".
    const size_t last = line.rfind('=');
    *key = TrimSpace(line.substr(0, first));
    *value = TrimSpace(line.substr(last + 1));
    *hasKey = true;
    return true;
}

ManifestItem* CreateItem(ManifestInfo* manifest, const char* tag, const char* value) {
    const std::string id = value != nullptr ? value : "";
    if (String::EqualNoCase(tag, "server")) {
        return &(manifest->servers[id] = ServerItem(id));
    }
    if (String::EqualNoCase(tag, "serverpath")) {
        return &(manifest->serverPaths[id] = ServerPathItem(id));
    }
    if (String::EqualNoCase(tag, "timeslot")) {
        return &(manifest->timeslots[id] = TimeslotItem(id));
    }
    if (String::EqualNoCase(tag, "transport")) {
        return &(manifest->transports[id] = TransportItem(id));
    }
    if (String::EqualNoCase(tag, "parameter")) {
        return &(manifest->parameters[id] = ParameterItem(id));
    }
    if (!String::EqualNoCase(tag, "file")) {
        return nullptr;
    }
    manifest->refusedFile = FileItem(id);
    // A manifest that came from elsewhere may not reach outside the folder it serves: the streaming
    // layer takes over every path it names.
    const bool fromElsewhere = manifest->referenceDepth > 0;
    const std::string fullPath =
        fromElsewhere ? manifest->LocalPathBelowBase(id.c_str()) : manifest->FullLocalPath(id.c_str());
    if (fromElsewhere && fullPath.empty()) {
        SetErrorText(0, Error::kCategoryManifest, "Manifests::CreateItem - file %s leaves the manifest's folder",
                     id.c_str());
        Log::Printf(kStreamingLogCategory, kStreamingLogName,
                    "Manifests::CreateItem - refused file %s: it leaves the manifest's folder\n", id.c_str());
        return &manifest->refusedFile;
    }
    const int32_t fileId = fullPath.empty() ? -1 : manifest->fileIds.RegisterPath(id.c_str(), fullPath.c_str());
    if (fileId < 0) {
        // Taking -1 as a key would let this entry replace that of another file.
        SetErrorText(0, Error::kCategoryManifest, "Manifests::CreateItem - file %s has no file id", id.c_str());
        return &manifest->refusedFile;
    }
    Lock::ScopedLock guard(&manifest->fileIds.mutex);
    FileItem& entry = manifest->files[fileId];
    entry = FileItem(id);
    entry.fullPath = fullPath;
    return &entry;
}

bool LoadFile(const char* path, void** buffer, uint64_t* size) {
    File::FileHandle* handle = nullptr;
    if (path == nullptr || !File::Open(path, File::kModeExisting | File::kModeRead, &handle)) {
        return false;
    }
    File::FileInfo info{};
    bool ok = File::GetFileInfo(handle, &info) && info.size < UINT32_MAX;
    char* block = ok ? static_cast<char*>(Memory::Alloc(static_cast<size_t>(info.size) + 1)) : nullptr;
    ok = block != nullptr &&
         (info.size == 0 || File::ReadAtExact(handle, block, 0, static_cast<uint32_t>(info.size), 0));
    File::Close(handle);
    if (!ok) {
        Memory::Free(block);
        return false;
    }
    block[info.size] = '\0';
    *buffer = block;
    *size = info.size;
    return true;
}

bool ReadDirectFile(ManifestInfo* manifest, const char* path) {
    void* buffer = nullptr;
    uint64_t size = 0;
    if (!LoadFile(path, &buffer, &size)) {
        ManifestError("Manifests::ReadDirectFile - LoadFile failed");
        return false;
    }
    const bool ok = manifest->ReadDirectFileFromBuffer(static_cast<const char*>(buffer), static_cast<size_t>(size));
    Memory::Free(buffer);
    if (!ok) {
        ManifestError("Manifests::ReadDirectFile - ReadDirectFileFromBuffer failed");
    }
    return ok;
}

bool ValidateMD5(const char* name, const void* data, size_t length) {
    const char* fileName = File::GetFileName(name);
    const char* dash = String::FindLastChar(fileName, '-', String::kNoLimit);
    if (dash == nullptr || std::strlen(dash + 1) < 32) {
        SetErrorText(0, Error::kCategoryManifest, "%s - Warning, failed to find MD5 from %s", "ValidateMD5", name);
        return true;
    }
    uint8_t expected[16];
    for (int i = 0; i < 16; ++i) {
        expected[i] = static_cast<uint8_t>((String::HexValue(dash[1 + 2 * i]) << 4) | String::HexValue(dash[2 + 2 * i]));
    }
    uint8_t actual[16];
    MD5::Hash(actual, data, length);
    return std::memcmp(expected, actual, sizeof(actual)) == 0;
}

bool ReadIndirectFile(ManifestInfo* manifest, URL::ServerList* servers, const char* relativePath) {
    if (manifest->downloadCancelled) {
        return false;
    }
    const std::shared_ptr<URL::HttpCallback>& record = manifest->download;
    URL::ResetDownloadState(record);
    const char* path = relativePath != nullptr ? relativePath : "";
    const uint32_t timeout = record->timeoutMs;
    int32_t lastCode = 0;
    bool received = false;
    for (int attempt = 0; attempt < kDownloadAttempts && !received; ++attempt) {
        const bool sent = servers->SendRequest(path, record, 1000) || record->complete;
        lastCode = sent ? record->result.load() : 0;
        if (manifest->downloadCancelled) {
            ManifestError("FileManifest::ReadIndirectFile - DownloadURL canceled");
            record->timeoutMs = timeout;
            return false;
        }
        if (sent && lastCode != URL::kResultSuccess) {
            SetErrorText(lastCode, Error::kCategoryUrl, "%s - HTTP Download failed for %s. Error Code: %d",
                         "ReadIndirectFile", path, lastCode);
        } else if (sent) {
            const std::string& text = manifest->downloadBuffer->Text();
            if (ValidateMD5(path, text.data(), text.size())) {
                received = true;
                break;
            }
            SetErrorText(0, Error::kCategoryManifest, "%s - MD5 validation failed for %s", "ReadIndirectFile", path);
        }
        if (lastCode == URL::kResultTimedOut) {
            record->timeoutMs *= 2;
        }
        URL::ResetDownloadState(record);
        Thread::SleepMs(100);
    }
    record->timeoutMs = timeout;
    if (!received) {
        if (lastCode != 0) {
            SetErrorText(lastCode, Error::kCategoryManifest, "FileManifest::ReadIndirectFile - DownloadURL failed - %s",
                         path);
        } else {
            ManifestError("FileManifest::ReadIndirectFile - DownloadURL failed with no error");
        }
        return false;
    }
    const std::string text = manifest->downloadBuffer->Text();
    DepthScope byReference(&manifest->referenceDepth);
    return manifest->ReadDirectFileFromBuffer(text.data(), text.size());
}

bool ReadFile(ManifestInfo* manifest, const char* name) {
    if (name == nullptr) {
        return false;
    }
    if (StartsWithHttp(name)) {
        URL::Location location(name);
        return ReadIndirectFile(manifest, location.servers.Get(), location.path.c_str());
    }
    return ReadDirectFile(manifest, manifest->ResolveLoadName(name).c_str());
}

std::string FormatManifest(const ManifestInfo* manifest) {
    std::string text;
    char line[64];
    String::Printf(line, sizeof(line), "version=%d\r\n", manifest->version);
    text.append(line);
    for (const auto& [id, item] : manifest->transports) {
        item.Write(&text);
    }
    for (const auto& [id, item] : manifest->servers) {
        item.Write(&text);
    }
    for (const auto& [id, item] : manifest->serverPaths) {
        item.Write(&text);
    }
    for (const auto& [id, item] : manifest->files) {
        item.Write(&text);
    }
    return text;
}

bool WriteManifest(ManifestInfo* manifest, const char* path) {
    if (path == nullptr) {
        return false;
    }
    const std::string text = FormatManifest(manifest);
    // Written beside the final name and renamed over it when whole, so a crash leaves the old copy.
    std::string temporary = std::string(path) + ".XXXXXX";
    if (!Platform::MakeUniqueFile(&temporary)) {
        return false;
    }
    File::FileHandle* handle = nullptr;
    bool ok = File::Open(temporary.c_str(), File::kModeRead | File::kModeWrite | File::kModeCreateTruncate, &handle);
    if (ok) {
        ok = text.empty() ||
             File::WriteAtOffset(handle, text.data(), 0, static_cast<uint32_t>(text.size()), 0);
        ok = File::Close(handle) && ok;
    }
    ok = ok && Platform::RenamePath(temporary.c_str(), path);
    if (!ok) {
        File::Delete(temporary.c_str());
    }
    return ok;
}

}  // namespace Manifests

bool ManifestInfo::ReadDirectFileFromBuffer(const char* text, size_t length) {
    if (readDepth >= Manifests::kMaxReadDepth) {
        ManifestError("ManifestInfo::ReadDirectFileFromBuffer - manifests nested too deeply");
        return false;
    }
    DepthScope depth(&readDepth);
    std::array<uint8_t, 16> digest{};
    MD5::Hash(digest.data(), text, text != nullptr ? length : 0);
    digests.push_back(digest);
    if (text == nullptr) {
        return true;
    }

    Manifests::ManifestItem* current = nullptr;
    size_t position = 0;
    std::string key;
    std::string value;
    while (position < length && text[position] != '\0') {
        bool hasKey = false;
        size_t consumed = 0;
        if (!Manifests::GetItemTag(text + position, length - position, &value, &key, &hasKey, &consumed)) {
            ManifestError("ManifestInfo::ReadDirectFileFromBuffer - GetItemTag failed");
            return false;
        }
        position += consumed;
        if (!hasKey) {
            continue;
        }
        if (IsKey(key, "version")) {
            version = std::atoi(value.c_str());
            if (version == 1) {
                return false;
            }
            continue;
        }
        if (IsKey(key, "manifest")) {
            DepthScope byReference(&referenceDepth);
            if (!Manifests::ReadFile(this, value.c_str())) {
                ManifestError("ManifestInfo::ReadDirectFileFromBuffer - manifest tag failed");
                return false;
            }
            continue;
        }
        if (IsKey(key, "manifest_partial")) {
            DepthScope byReference(&referenceDepth);
            if (ServerListEmpty(serverList.Get())) {
                for (const auto& [id, server] : servers) {
                    URL::ParseServerList(serverList.Get(), server.location);
                }
            }
            bool done = false;
            if (ServerListEmpty(serverList.Get()) && StartsWithHttp(value.c_str())) {
                done = Manifests::ReadFile(this, value.c_str());
            }
            if (!done && !Manifests::ReadIndirectFile(this, serverList.Get(), value.c_str())) {
                ManifestError("ManifestInfo::ReadDirectFileFromBuffer - manifest_partial tag failed");
                return false;
            }
            continue;
        }
        if (current != nullptr && current->Parse(key.c_str(), value.c_str())) {
            continue;
        }
        current = Manifests::CreateItem(this, key.c_str(), value.c_str());
        if (current == nullptr) {
            ManifestError("ManifestInfo::ReadDirectFileFromBuffer - Tag Parsing failed");
        }
    }
    return true;
}

bool ManifestInfo::Load(const char* name, const char* base, bool fromFallback) {
    if (name == nullptr) {
        return true;
    }
    if (base != nullptr) {
        baseFolder = base;
    }
    const bool ok = Manifests::ReadFile(this, name) && ResolveReferences() && StartStorageThread(tracker.Get());
    if (!ok) {
        Clear();
        return false;
    }
    if (fromFallback) {
        loadedFromFallback = true;
    }
    return true;
}

bool LoadManifest(const char* name, const char* baseFolder, const char* fallbackPath) {
    const ManifestPtr manifest = GetManifestInfo();
    if (name == nullptr) {
        return true;
    }
    if (manifest->Load(name, baseFolder, false)) {
        if (fallbackPath != nullptr) {
            Manifests::WriteManifest(manifest.Get(), fallbackPath);
        }
        return true;
    }
    manifest->Clear();
    return fallbackPath != nullptr && manifest->Load(fallbackPath, baseFolder, true);
}

}  // namespace Zentrova::Streaming
