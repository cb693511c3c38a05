/*
 * Turns JSON descriptions of work to do after an update into events and runs them on a product's
 * install folder. Create picks the implementation by the "type" text and hands out an event only
 * if that implementation can read its members; Execute then forwards to it. Events that touch the
 * disk put each relative path through ResolveEventPath right before using it. A list stops at the
 * first path that is refused or cannot be removed, and what was removed before stays removed.
 */
#include "Duvaz/Product/UpdateEvents.h"

#include "Duvaz/Elevated/PathGuard.h"
#include "Duvaz/Json/Json.h"
#include "Duvaz/Log/Log.h"
#include "Duvaz/Product/Product.h"
#include "System/File/File.h"
#include "System/Platform/SafeFiles.h"
#include "System/String/String.h"
#include "System/String/Text.h"

namespace Duvaz {

namespace File = Zentrova::File;

namespace {

constexpr size_t kPathBufferSize = 1024;
// Read and write, created when missing, never cut on opening.
constexpr uint32_t kOpenForUpdate = 7;

// Null stands both for a missing member and for one that is no string. The result points into
// object, so it is valid only as long as object is unchanged.
const json::String* StringMember(const json::Object& object, const char* name) {
    auto it = object.Find(name);
    return it == object.end() ? nullptr : it->element.As<json::String>();
}

// "relative_path" and then the second text, both required.
bool ReadPathAndText(const json::Object& object, const char* second, std::string* path, std::string* text) {
    const json::String* first = StringMember(object, "relative_path");
    if (first == nullptr) {
        return false;
    }
    *path = first->Value();
    const json::String* other = StringMember(object, second);
    if (other == nullptr) {
        return false;
    }
    *text = other->Value();
    return true;
}

// "relative_paths" must be an array; its strings are the list (none is a list too).
bool ReadPathList(const json::Object& object, std::vector<std::string>* paths) {
    auto it = object.Find("relative_paths");
    if (it == object.end() || !it->element.Is<json::Array>()) {
        return false;
    }
    Json::GetStringArray(object, "relative_paths", *paths);
    return true;
}

}  // namespace

namespace UpdateEvent {

// The type is compared without regard to case. An unknown one gives null, which Create reports as
// a failure.
std::unique_ptr<Impl> Impl::CreateByType(const std::string& type) {
    using Zentrova::String::EqualNoCase;
    const char* text = type.c_str();
    if (EqualNoCase(text, "firewall_exception")) {
        return std::make_unique<FirewallException>();
    }
    if (EqualNoCase(text, "write_config_file")) {
        return std::make_unique<WriteConfigFile>();
    }
    if (EqualNoCase(text, "remove_files")) {
        return std::make_unique<RemoveFiles>();
    }
    if (EqualNoCase(text, "remove_folders")) {
        return std::make_unique<RemoveFolders>();
    }
    return nullptr;
}

// The text is checked first, then the joined length, then the real location on disk. out is
// written only on success and gets the joined path, not the resolved one.
bool ResolveEventPath(const Product& product, const std::string& relative, std::string* out) {
    std::string text = relative;
    Zentrova::String::ToPosixSeparators(&text);
    const std::string& folder = product.fields.installDir;
    if (Util::HasParentComponent(text)) {
        LogPrintf(kAgentErrorsLog, 0, "Post-update event: \"%s\" is refused: it names a parent folder.\n",
                  relative.c_str());
        return false;
    }
    char buffer[kPathBufferSize];
    File::JoinPath(buffer, sizeof(buffer), folder.c_str(), text.c_str());
    const std::string full = buffer;
    // Leading slashes are left out of the length test, since joining may merge them. For the
    // folder /games/m (8 characters) and the text /Data/a, start is 1 and the result needs at
    // least 8 + 6 = 14 characters; a shorter one did not fit the buffer.
    size_t start = 0;
    while (start < text.size() && text[start] == '/') {
        ++start;
    }
    // A cut path would name something else.
    if (folder.empty() || full.size() < folder.size() + (text.size() - start)) {
        LogPrintf(kAgentErrorsLog, 0, "Post-update event: \"%s\" is refused: it does not fit below \"%s\".\n",
                  relative.c_str(), folder.c_str());
        return false;
    }
    std::string realFolder;
    std::string realPath;
    // Catches links that lead out of the folder, which the text checks cannot see. Both sides are
    // resolved, because the install folder may itself be reached through a link.
    if (!Zentrova::Platform::ResolveExistingPrefix(folder, &realFolder) ||
        !Zentrova::Platform::ResolveExistingPrefix(full, &realPath) || !Admin::IsSameOrBelow(realPath, realFolder)) {
        LogPrintf(kAgentErrorsLog, 0,
                  "Post-update event: \"%s\" is refused: its real path \"%s\" leaves the install folder \"%s\".\n",
                  relative.c_str(), realPath.c_str(), folder.c_str());
        return false;
    }
    *out = full;
    return true;
}

bool FirewallException::Read(const json::Object& object) {
    return ReadPathAndText(object, "description", &relativePath, &description);
}

bool FirewallException::Execute(Product& /*product*/) {
    // No firewall of this system keeps a list of programs allowed through it.
    return true;
}

bool WriteConfigFile::Read(const json::Object& object) {
    return ReadPathAndText(object, "contents", &relativePath, &contents);
}

bool WriteConfigFile::Execute(Product& product) {
    std::string path;
    if (!ResolveEventPath(product, relativePath, &path)) {
        return false;
    }
    File::FileHandle* handle = nullptr;
    if (!File::OpenOnStack(File::LocalStackRef(), path.c_str(), kOpenForUpdate, &handle)) {
        return false;
    }
    const auto length = static_cast<uint32_t>(contents.size());
    // Empty contents skip the write and go straight to the cut, which leaves an empty file.
    const bool written = length == 0 || File::WriteAtOffset(handle, contents.data(), 0, length, 0);
    // Needed when the old file was longer: 10 bytes written over 30 would otherwise keep the last
    // 20. After a failed write the file is not cut.
    const bool cut = written && File::SetEndOfFile(handle, length, 0);
    File::Close(handle);
    return written && cut;
}

bool RemoveFiles::Read(const json::Object& object) { return ReadPathList(object, &relativePaths); }

bool RemoveFiles::Execute(Product& product) {
    for (const std::string& relative : relativePaths) {
        std::string path;
        if (!ResolveEventPath(product, relative, &path)) {
            return false;
        }
        // A file that is already missing counts as removed, so running the event again succeeds.
        if (!File::IsLocalFile(path.c_str())) {
            continue;
        }
        if (File::Delete(path.c_str())) {
            LogPrintf(kDuvazLog, 0, "File deleted: %s\n", path.c_str());
        } else {
            LogPrintf(kAgentErrorsLog, 0, "Cannot delete file: %s\n", path.c_str());
        }
        // The file's presence decides, not the result of Delete: if something else removed it
        // meanwhile, the event goes on.
        if (File::IsLocalFile(path.c_str())) {
            return false;
        }
    }
    return true;
}

bool RemoveFolders::Read(const json::Object& object) { return ReadPathList(object, &relativePaths); }

bool RemoveFolders::Execute(Product& product) {
    for (const std::string& relative : relativePaths) {
        std::string path;
        if (!ResolveEventPath(product, relative, &path)) {
            return false;
        }
        if (!File::IsLocalDirectory(path.c_str())) {
            continue;
        }
        // The result is not used; as with files, the test below decides by whether the folder is
        // still there.
        File::DeleteDirectoryTree(path.c_str(), false);
        if (File::IsLocalDirectory(path.c_str())) {
            return false;
        }
    }
    return true;
}

}  // namespace UpdateEvent

bool OnUpdateEvent::Create(const json::Object& object, OnUpdateEventPtr* out) {
    const json::String* type = StringMember(object, "type");
    if (type == nullptr) {
        return false;
    }
    std::unique_ptr<UpdateEvent::Impl> impl = UpdateEvent::Impl::CreateByType(type->Value());
    // Read runs only on a known type. On failure out keeps its old value.
    if (!impl || !impl->Read(object)) {
        return false;
    }
    *out = OnUpdateEventPtr(new OnUpdateEvent(std::move(impl)));
    return true;
}

bool OnUpdateEvent::Execute(Product& product) { return impl_->Execute(product); }

}  // namespace Duvaz
