#include "System/Streaming/ManifestInfo.h"

#include <cstdlib>
#include <ctime>
#include <mutex>

#include "System/File/File.h"
#include "System/Hash/Hash.h"
#include "System/String/String.h"
#include "System/String/Text.h"

namespace Zentrova::Streaming {

namespace {

constexpr uint32_t kPathCapacity = 1024;

std::string PosixForm(const char* text) {
    std::string result = text != nullptr ? text : "";
    String::ToPosixSeparators(&result);
    return result;
}

// The folder of a listing: absolute, with a trailing separator, '/' separators; empty on failure.
std::string ListingFolder(const char* folder) {
    char full[kPathCapacity];
    if (folder == nullptr || !File::GetFullPath(folder, full, sizeof(full), false)) {
        return std::string();
    }
    File::AppendSeparator(full, sizeof(full), '/');
    return PosixForm(full);
}

bool EqualNoCaseSpan(const std::string& a, size_t aStart, const std::string& b, size_t length) {
    return a.size() >= aStart + length && b.size() >= length &&
           String::CompareNoCaseN(a.c_str() + aStart, b.c_str(), static_cast<int>(length)) == 0;
}

}  // namespace

// ---- File-id table -------------------------------------------------------------------------------

FileIdTable::FileIdTable() { Lock::InitMutex(&mutex); }

FileIdTable::~FileIdTable() { Lock::DestroyMutex(&mutex); }

int32_t FileIdTable::Lookup(const char* name) {
    Lock::ScopedLock guard(&mutex);
    const uint64_t nameHash = Hash::FNV1a64(name);
    if (auto path = paths_.find(nameHash); path != paths_.end()) {
        return path->second;
    }
    if (auto known = names_.find(nameHash); known != names_.end()) {
        auto path = paths_.find(known->second.first);
        return path != paths_.end() ? path->second : -1;
    }
    char full[kPathCapacity];
    if (name == nullptr || !File::GetFullPath(name, full, sizeof(full), false)) {
        return -1;
    }
    File::StripTrailingSeparator(full);
    String::ToLower(full);
    const uint64_t pathHash = Hash::FNV1a64(full);
    int32_t id = -1;
    if (auto path = paths_.find(pathHash); path != paths_.end()) {
        id = path->second;
    } else if (frozen_) {
        return -1;
    } else {
        id = static_cast<int32_t>(paths_.size());
        paths_.emplace(pathHash, id);
    }
    names_.emplace(nameHash, std::make_pair(pathHash, std::string(full)));
    return id;
}

int32_t FileIdTable::RegisterPath(const char* name, const char* fullPath) {
    Lock::ScopedLock guard(&mutex);
    const uint64_t nameHash = Hash::FNV1a64(name);
    std::string path = PosixForm(fullPath);
    if (path.size() >= kPathCapacity) {
        path.resize(kPathCapacity - 1);
    }
    const uint64_t pathHash = Hash::FNV1a64(path.c_str());
    if (auto known = names_.find(nameHash); known != names_.end()) {
        if (known->second.first != pathHash) {
            return -1;
        }
    } else {
        names_.emplace(nameHash, std::make_pair(pathHash, path));
    }
    auto existing = paths_.find(pathHash);
    if (existing == paths_.end()) {
        existing = paths_.emplace(pathHash, static_cast<int32_t>(paths_.size())).first;
    }
    return existing->second;
}

void FileIdTable::SetFrozen(bool frozen) {
    Lock::ScopedLock guard(&mutex);
    frozen_ = frozen;
}

bool FileIdTable::IsFrozen() {
    Lock::ScopedLock guard(&mutex);
    return frozen_;
}

size_t FileIdTable::PathCount() {
    Lock::ScopedLock guard(&mutex);
    return paths_.size();
}

// ---- Record --------------------------------------------------------------------------------------

uint32_t ManifestRandomNumberGenerator::Next(uint32_t n) {
    return n == 0 ? 0 : static_cast<uint32_t>(std::rand()) % n;
}

ManifestInfo::ManifestInfo()
    : serverList(new URL::ServerList()),
      tracker(new Storage::StorageTracker()),
      random(new ManifestRandomNumberGenerator()),
      downloadBuffer(std::make_shared<URL::StringBuffer>()) {
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    URL::CallbackPtr record;
    URL::Get(&record, downloadBuffer, 60000);
    download = std::static_pointer_cast<URL::HttpCallback>(record);
}

ManifestInfo::~ManifestInfo() {
    // Records of open files may keep the tracker; its thread ends with the manifest.
    tracker->Stop();
}

std::string ManifestInfo::FullLocalPath(const char* name) {
    if (name == nullptr) {
        return std::string();
    }
    if (File::IsAbsolutePath(name)) {
        return PosixForm(name);
    }
    char joined[kPathCapacity];
    File::JoinPath(joined, sizeof(joined), LocalBase().c_str(), name);
    char full[kPathCapacity];
    if (!File::GetFullPath(joined, full, sizeof(full), false)) {
        return std::string();
    }
    return PosixForm(full);
}

std::string ManifestInfo::LocalBase() const {
    if (!baseFolder.empty() && !loadFolder.empty() && !File::IsAbsolutePath(baseFolder.c_str())) {
        char base[kPathCapacity];
        File::JoinPath(base, sizeof(base), loadFolder.c_str(), baseFolder.c_str());
        return base;
    }
    return baseFolder.empty() ? loadFolder : baseFolder;
}

std::string ManifestInfo::LocalPathBelowBase(const char* name) {
    char inside[kPathCapacity];
    if (name == nullptr || File::IsAbsolutePath(name) ||
        !File::JoinInsideFolder(LocalBase().c_str(), name, inside, sizeof(inside))) {
        return std::string();
    }
    return FullLocalPath(name);
}

std::string ManifestInfo::ResolveLoadName(const char* name) const {
    if (name == nullptr) {
        return std::string();
    }
    if (loadFolder.empty() || File::IsAbsolutePath(name)) {
        return name;
    }
    char joined[kPathCapacity];
    File::JoinPath(joined, sizeof(joined), loadFolder.c_str(), name);
    return joined;
}

FileItem* ManifestInfo::FindEntry(int32_t id, bool streamed) {
    Lock::ScopedLock guard(&fileIds.mutex);
    auto entry = files.find(id);
    if (entry == files.end() || entry->second.streamed != streamed) {
        return nullptr;
    }
    return &entry->second;
}

int32_t ManifestInfo::LookupFile(const char* name) { return fileIds.Lookup(name); }

FileItem* ManifestInfo::FindFile(const char* name) { return FindEntry(LookupFile(name), true); }

FileItem* ManifestInfo::FindFileByKey(int32_t id) { return FindEntry(id, true); }

FileItem* ManifestInfo::GetActiveFile(int32_t id) { return FindEntry(id, false); }

FileItem* ManifestInfo::GetUnstreamedFile(const char* name) { return FindEntry(LookupFile(name), false); }

void ManifestInfo::SetFileSkip(int32_t id, bool streamed) {
    Lock::ScopedLock guard(&fileIds.mutex);
    if (auto entry = files.find(id); entry != files.end()) {
        entry->second.streamed = streamed;
    }
}

void ManifestInfo::RemoveFile(const char* name) { RemoveFileByKey(LookupFile(name)); }

void ManifestInfo::RemoveFileByKey(int32_t id) {
    Lock::ScopedLock guard(&fileIds.mutex);
    files.erase(id);
}

int32_t ManifestInfo::AddFile(const char* name, const FileItem& entry) {
    Lock::ScopedLock guard(&fileIds.mutex);
    fileIds.SetFrozen(false);
    const std::string fullPath = FullLocalPath(name);
    const int32_t id = fullPath.empty() ? -1 : fileIds.RegisterPath(name, fullPath.c_str());
    if (id >= 0) {
        FileItem& stored = files[id];
        stored = entry;
        stored.fullPath = fullPath;
        if (transports.count(entry.identifier) != 0) {
            stored.transportItem = entry.identifier;
        }
        if (serverPaths.count(entry.identifier) != 0) {
            stored.path = entry.identifier;
        }
    }
    fileIds.SetFrozen(true);
    return id;
}

bool ManifestInfo::SetEntryText(const char* name, std::string FileItem::*field, const char* text) {
    const int32_t id = LookupFile(name);
    Lock::ScopedLock guard(&fileIds.mutex);
    auto entry = files.find(id);
    if (entry == files.end()) {
        return false;
    }
    entry->second.*field = text != nullptr ? text : "";
    return true;
}

bool ManifestInfo::SetFilePath(const char* name, const char* path) { return SetEntryText(name, &FileItem::path, path); }

bool ManifestInfo::SetFileTransport(const char* name, const char* transport) {
    return SetEntryText(name, &FileItem::transportItem, transport);
}

FileItem* ManifestInfo::FindFileByItemName(const char* identifier) {
    Lock::ScopedLock guard(&fileIds.mutex);
    for (auto& [id, entry] : files) {
        if (String::EqualNoCase(entry.identifier.c_str(), identifier)) {
            return entry.streamed ? &entry : nullptr;
        }
    }
    return nullptr;
}

const TransportItem* ManifestInfo::GetFileTransport(int32_t id) {
    FileItem* entry = FindEntry(id, true);
    return entry != nullptr ? entry->transport : nullptr;
}

const TransportItem* ManifestInfo::FindTransport(const char* identifier) {
    auto found = transports.find(identifier != nullptr ? identifier : "");
    return found != transports.end() ? &found->second : nullptr;
}

void ManifestInfo::SelectByTags(const std::vector<std::string>& tags) {
    Lock::ScopedLock guard(&fileIds.mutex);
    for (auto& [id, entry] : files) {
        bool all = true;
        for (const std::string& tag : entry.tags) {
            bool listed = false;
            for (const std::string& wanted : tags) {
                listed = listed || wanted == tag;
            }
            all = all && listed;
        }
        entry.streamed = all;
    }
}

void ManifestInfo::AddServer(const char* identifier, const ServerItem& server) {
    const std::string key = identifier != nullptr ? identifier : "";
    ServerItem& stored = servers[key];
    stored = server;
    stored.identifier = key;
    URL::ParseServerList(serverList.Get(), stored.location);
}

void ManifestInfo::SetServerPath(const char* identifier, const char* path) {
    const std::string key = identifier != nullptr ? identifier : "";
    ServerPathItem item(key);
    item.path = path != nullptr ? path : "";
    serverPaths[key] = item;
}

void ManifestInfo::SetTransport(const char* identifier, const TransportItem& transport) {
    const std::string key = identifier != nullptr ? identifier : "";
    TransportItem item(key);
    item.md5Size = transport.md5Size;
    item.splitSize = transport.splitSize;
    transports[key] = item;
}

void ManifestInfo::SetParameter(const char* identifier, const char* value) {
    const std::string key = identifier != nullptr ? identifier : "";
    ParameterItem item(key);
    item.value = value != nullptr ? value : "";
    parameters[key] = item;
}

void ManifestInfo::SetParameterInt(const char* identifier, int32_t value) {
    SetParameter(identifier, std::to_string(value).c_str());
}

std::string ManifestInfo::GetParameter(const char* identifier) {
    auto found = parameters.find(identifier != nullptr ? identifier : "");
    return found != parameters.end() ? found->second.value : std::string();
}

bool ManifestInfo::IsServerPathValue(const std::string& path) const {
    for (const auto& [id, item] : serverPaths) {
        if (item.path == path) {
            return true;
        }
    }
    return false;
}

bool ManifestInfo::ResolveReferences() {
    bool ok = true;
    for (const auto& [id, server] : servers) {
        URL::ParseServerList(serverList.Get(), server.location);
    }
    {
        Lock::ScopedLock guard(&fileIds.mutex);
        for (auto& [id, entry] : files) {
            if (entry.size == 0) {
                continue;
            }
            if (!entry.path.empty()) {
                auto serverPath = serverPaths.find(entry.path);
                if (serverPath != serverPaths.end()) {
                    entry.path = serverPath->second.path;
                } else if (!IsServerPathValue(entry.path)) {
                    // A path that is already some serverpath's value (as the written copy of a
                    // resolved manifest holds it) stays; any other name is a missing reference.
                    ok = false;
                }
            }
            entry.transport = nullptr;
            if (!entry.transportItem.empty()) {
                auto transport = transports.find(entry.transportItem);
                if (transport != transports.end()) {
                    entry.transport = &transport->second;
                } else if (version >= 2) {
                    ok = false;
                }
            }
        }
    }
    for (auto& [id, server] : servers) {
        for (const std::string& slotId : server.timeslotIds) {
            auto slot = timeslots.find(slotId);
            if (slot != timeslots.end()) {
                server.AddTimeslot(slot->second);
            } else {
                ok = false;
            }
        }
    }
    if (ok) {
        fileIds.SetFrozen(true);
    }
    return ok;
}

void ManifestInfo::Clear() {
    {
        Lock::ScopedLock guard(&fileIds.mutex);
        files.clear();
    }
    servers.clear();
    timeslots.clear();
    serverPaths.clear();
    parameters.clear();
    transports.clear();
    URL::ResetDownloadState(download);
    downloadCancelled = false;
    version = 0;
    digests.clear();
    digestText.clear();
    serverList->DestroyServers();
    baseFolder.clear();
}

std::string ManifestInfo::GetManifestDigests() {
    if (digestText.empty()) {
        for (const auto& digest : digests) {
            if (!digestText.empty()) {
                digestText.push_back(';');
            }
            for (uint8_t byte : digest) {
                digestText.push_back(String::HexDigit(byte >> 4));
                digestText.push_back(String::HexDigit(byte));
            }
        }
    }
    return digestText;
}

void ManifestInfo::CancelDownload() {
    downloadCancelled = true;
    download->cancelled = true;
}

// ---- Enumerations --------------------------------------------------------------------------------

bool ManifestInfo::ForEachFileInfo(FileInfoCallback callback, void* context) {
    Lock::ScopedLock guard(&fileIds.mutex);
    for (auto& [id, entry] : files) {
        if (!entry.streamed || entry.size == 0) {
            continue;
        }
        entry.remotePath = entry.path + entry.name;
        FileInfoRecord record{entry.fullPath, entry.remotePath, static_cast<uint32_t>(entry.flags),
                              static_cast<uint64_t>(entry.size), entry.fileVersion};
        if (callback != nullptr && !callback(context, &record)) {
            return false;
        }
    }
    return true;
}

std::vector<FileInfoRecord> ManifestInfo::CollectFileInfos() {
    std::vector<FileInfoRecord> records;
    ForEachFileInfo(
        [](void* context, const FileInfoRecord* record) {
            FileInfoRecord copy = *record;
            copy.fileVersion = 0;
            static_cast<std::vector<FileInfoRecord>*>(context)->push_back(std::move(copy));
            return true;
        },
        &records);
    return records;
}

std::vector<std::string> ManifestInfo::ListFiles() {
    Lock::ScopedLock guard(&fileIds.mutex);
    std::vector<std::string> paths;
    for (const auto& [id, entry] : files) {
        if (entry.streamed && entry.size > 0) {
            paths.push_back(entry.fullPath);
        }
    }
    return paths;
}

std::vector<std::string> ManifestInfo::ListDirectoryFiles(const char* folder) {
    std::vector<std::string> names;
    const std::string wanted = ListingFolder(folder);
    if (wanted.empty()) {
        return names;
    }
    Lock::ScopedLock guard(&fileIds.mutex);
    for (const auto& [id, entry] : files) {
        if (!entry.streamed || entry.size <= 0) {
            continue;
        }
        const size_t split = entry.fullPath.find_last_of("/\\");
        const size_t folderLength = split == std::string::npos ? 0 : split + 1;
        if (folderLength == wanted.size() && EqualNoCaseSpan(entry.fullPath, 0, wanted, folderLength)) {
            names.push_back(entry.fullPath.substr(folderLength));
        }
    }
    return names;
}

std::vector<std::string> ManifestInfo::ListSubdirectories(const char* folder) {
    std::vector<std::string> names;
    const std::string wanted = ListingFolder(folder);
    if (wanted.empty()) {
        return names;
    }
    Lock::ScopedLock guard(&fileIds.mutex);
    for (const auto& [id, entry] : files) {
        if (!entry.streamed || entry.size == 0 || !EqualNoCaseSpan(entry.fullPath, 0, wanted, wanted.size())) {
            continue;
        }
        const std::string rest = entry.fullPath.substr(wanted.size());
        const size_t split = rest.find_last_of("/\\");
        if (split == std::string::npos) {
            continue;
        }
        std::string sub = rest.substr(0, split + 1);
        bool listed = false;
        for (const std::string& name : names) {
            listed = listed || name == sub;
        }
        if (!listed) {
            names.push_back(std::move(sub));
        }
    }
    return names;
}

// ---- The current manifest ------------------------------------------------------------------------

namespace {

std::mutex g_currentMutex;
ManifestPtr g_current;
thread_local ManifestPtr t_threadManifest;

}  // namespace

ManifestPtr GetManifestInfo() {
    if (t_threadManifest) {
        return t_threadManifest;
    }
    std::lock_guard<std::mutex> guard(g_currentMutex);
    if (!g_current) {
        g_current = new ManifestInfo();
    }
    return g_current;
}

void SetThreadManifestInfo(ManifestInfo* manifest) { t_threadManifest = manifest; }

void ReleaseManifest() {
    ManifestPtr released;
    {
        std::lock_guard<std::mutex> guard(g_currentMutex);
        released = std::move(g_current);
    }
}

std::string GetManifestDigests() { return GetManifestInfo()->GetManifestDigests(); }
bool ForEachFileInfo(FileInfoCallback callback, void* context) {
    return GetManifestInfo()->ForEachFileInfo(callback, context);
}
std::vector<FileInfoRecord> CollectFileInfos() { return GetManifestInfo()->CollectFileInfos(); }
std::vector<std::string> ListFiles() { return GetManifestInfo()->ListFiles(); }
std::vector<std::string> ListDirectoryFiles(const char* folder) {
    return GetManifestInfo()->ListDirectoryFiles(folder);
}
std::vector<std::string> ListSubdirectories(const char* folder) {
    return GetManifestInfo()->ListSubdirectories(folder);
}
std::string GetServerStats() { return GetManifestInfo()->GetServerStats(); }

}  // namespace Zentrova::Streaming
