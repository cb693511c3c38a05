/*
 * Gives the base behaviour of a repack target, the table behind its 32-bit output handles and the
 * splitter for output options. Operations that need an archive or a bit field are refused with an
 * error here, while the optional steps succeed or do nothing, so a concrete target overrides just
 * what it supports. The handle table is shared by the whole process, and one mutex guards each
 * access to it.
 */
#include "Duvaz/AgentInstaller/Source/Script/RepackTarget.h"

#include <mutex>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"

namespace {

std::mutex g_handleLock;
std::vector<SFileHandle*> g_handles;  // index + 1 is the handle; null slots are free

InstallerStatus Refused(const char* text) {
    InstallerStatus status;
    InstallerStatus::MakeErrorFromCString(&status, text);
    return status;
}

}  // namespace

// Fields are taken two at a time: "a/1/b/2" gives (a, 1) and (b, 2), then the empty field at index
// 4 ends the loop. A last key without a value is dropped.
std::vector<std::pair<std::string, std::string>> OptionPairs(const std::string& options) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (int index = 0;; index += 2) {
        std::string key = GetDelimitedField(options.c_str(), '/', index);
        std::string value = GetDelimitedField(options.c_str(), '/', index + 1);
        if (key.empty() || value.empty()) {
            return pairs;
        }
        pairs.emplace_back(std::move(key), std::move(value));
    }
}

namespace RepackHandles {

// The first free slot is reused before the table grows: with slots 1 and 3 taken, the next file
// gets handle 2. A number must therefore not be used after its removal, as it may then name
// another file.
uint32_t Add(SFileHandle* file) {
    if (file == nullptr) {
        return 0;
    }
    std::lock_guard<std::mutex> guard(g_handleLock);
    for (size_t i = 0; i < g_handles.size(); ++i) {
        if (g_handles[i] == nullptr) {
            g_handles[i] = file;
            return static_cast<uint32_t>(i + 1);
        }
    }
    g_handles.push_back(file);
    return static_cast<uint32_t>(g_handles.size());
}

// Gives null for 0, for a number past the table and for a removed handle. The lock covers the
// lookup only, not the use of the file.
SFileHandle* Get(uint32_t handle) {
    std::lock_guard<std::mutex> guard(g_handleLock);
    return handle != 0 && handle <= g_handles.size() ? g_handles[handle - 1] : nullptr;
}

// The slot is set to null and not erased, since erasing would shift the later files to other
// handles.
void Remove(uint32_t handle) {
    std::lock_guard<std::mutex> guard(g_handleLock);
    if (handle != 0 && handle <= g_handles.size()) {
        g_handles[handle - 1] = nullptr;
    }
}

}  // namespace RepackHandles

RepackTarget::~RepackTarget() = default;

// Plain joining: no separator is added between the two parts.
std::string RepackTarget::FullPath(const std::string& name) { return InstallerState::Instance().targetPath + name; }

uint32_t RepackTarget::ShouldCompress(const std::string&, uint32_t flags) { return flags; }

InstallerStatus RepackTarget::MarkWritten(uint32_t, uint32_t, int64_t) { return InstallerStatus(); }

InstallerStatus RepackTarget::OpenCompressor(const std::string&, uint32_t, SFileHandle** compressor) {
    *compressor = nullptr;
    return Refused("Current target is not an KVR archive. (RepackTarget::OpenCompressor)");
}

InstallerStatus RepackTarget::DoKVRCopy(KVRFile&, const std::string&) {
    return Refused("Current target is not an KVR archive. (RepackTarget::DoKVRCopy)");
}

InstallerStatus RepackTarget::GetKVRArchive(uint64_t* archive) {
    *archive = 0;
    return Refused("Current target is not an KVR archive. (RepackTarget::GetKVRArchive)");
}

InstallerStatus RepackTarget::SetKVRVersion(int32_t) {
    return Refused("Current target is not a streamed KVR archive. (RepackTarget::SetKVRVersion)");
}

InstallerStatus RepackTarget::SetBitField(const void*) {
    return Refused("Current target does not support BitFields. (RepackTarget::SetBitField)");
}

void RepackTarget::AddManifestEntry(const std::string&, const Zentrova::Streaming::Manifests::FileItem&) {}

void RepackTarget::RemoveManifestEntry() {}
