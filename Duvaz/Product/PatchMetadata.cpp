// Two small formats that travel with a product's files: the "metadata.blob" a patch may carry (catalog
// redirects and post-update events) and the preinstalled-state file ".agent.db" that a game installed
// by the agent keeps in its install folder, so that a later install or registration of that folder
// (here or on another machine) adopts the game instead of downloading it again.
#include "Duvaz/Product/Product.h"

#include "Duvaz/Json/Writer.h"
#include "Duvaz/Log/Log.h"
#include "Duvaz/Version/FileBytes.h"
#include "Duvaz/Product/ArchiveLibraryServices.h"
#include "System/File/File.h"
#include "System/Hash/Hash.h"
#include "System/Platform/File.h"
#include "System/Platform/Process.h"
#include "System/String/String.h"
#include "System/String/Text.h"

namespace Duvaz {

namespace {

namespace File = Zentrova::File;
namespace Platform = Zentrova::Platform;

constexpr size_t kPathBufferSize = 1024;
constexpr size_t kAgentDbPathSize = 2048;
// The file layer's attribute value the preinstalled-state file is given.
constexpr uint32_t kPreinstalledAttributes = 2;

// Members an imported ".agent.db" never brings: the file may come from another machine or another
// user, and these run something, point the game somewhere else, or belong to this machine's agent.
constexpr const char* kRefusedImportKeys[] = {
    "sessions", "uninstall",   "uninstall_path", "launch_arguments", "patch_url", "patch_url_beta",
    "config_url", "install_dir", "form",          "game_data",        "game_data_hash"};

// Case is ignored, so "Install_Dir" is refused just like "install_dir".
bool IsRefusedImportKey(const std::string& key) {
    for (const char* refused : kRefusedImportKeys) {
        if (Zentrova::String::EqualNoCase(key.c_str(), refused)) {
            return true;
        }
    }
    return false;
}

// A stored path key whose text is absolute or climbs out of the install folder.
bool IsEscapingPathValue(const json::UnknownElement& value) {
    // A value that is not a string yields null here and does not count as escaping.
    const auto* text = value.As<json::String>();
    return text != nullptr && (File::IsAbsolutePath(text->Value().c_str()) || Util::HasParentComponent(text->Value()));
}

// The whole file, read only when it is a regular file that this agent's user or root owns. 1 when there
// is no text, 2 for a file of another owner, 0 with the text.
int32_t ReadOwnedFile(const std::string& path, std::string* text) {
    const int fd = Platform::OpenFile(path.c_str(), Platform::kOpenRead, 0);
    if (fd < 0) {
        return 1;
    }
    Platform::FileStatus status;
    // The checks ask the open descriptor, not the path, so they describe the very file that is
    // read below even if the path is replaced meanwhile.
    if (!Platform::StatusOfDescriptor(fd, &status) || !status.isRegular) {
        Platform::CloseFile(fd);
        return 1;
    }
    if (status.ownerId != 0 && status.ownerId != Platform::EffectiveUserId()) {
        Platform::CloseFile(fd);
        LogPrintf(kAgentErrorsLog, 0,
                  "The preinstalled state \"%s\" is not read: it belongs to user %u, neither this agent's user nor "
                  "root.\n",
                  path.c_str(), status.ownerId);
        return 2;
    }
    // Tested before the buffer is allocated, because the recorded size decides how much memory is
    // taken.
    if (!Version::IsSmallFileSize(path.c_str(), status.size)) {
        Platform::CloseFile(fd);
        return 1;
    }
    std::string data(static_cast<size_t>(status.size), '\0');
    size_t done = 0;
    while (done < data.size()) {
        // Each read continues at offset done, so short reads add up: for 100 bytes, a read of 60
        // is followed by one of at most 40 at offset 60.
        const long n = Platform::ReadFile(fd, data.data() + done, data.size() - done, static_cast<int64_t>(done));
        if (n < 0 && Platform::IsInterruptedFileError(Platform::FileErrno())) {
            continue;
        }
        // Zero means the file ended before its recorded size; done then stays short of data.size()
        // and the result is 1, with the caller's text untouched.
        if (n <= 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    Platform::CloseFile(fd);
    if (done != data.size() || data.empty()) {
        return 1;
    }
    *text = std::move(data);
    return 0;
}

// Writes the text beside path and renames it over path, so a reader finds the old file or the new one.
bool ReplaceFile(const std::string& path, const std::string& text) {
    // The temporary lies in the same folder as path, which keeps the rename within one file
    // system.
    std::string temporary = path + ".XXXXXX";
    if (!Platform::MakeUniqueFile(&temporary)) {
        return false;
    }
    const int fd = Platform::OpenFile(temporary.c_str(), Platform::kOpenWrite | Platform::kOpenTruncate, 0644);
    bool written = fd >= 0;
    size_t done = 0;
    while (written && done < text.size()) {
        const long n = Platform::WriteFile(fd, text.data() + done, text.size() - done, -1);
        if (n < 0 && Platform::IsInterruptedFileError(Platform::FileErrno())) {
            continue;
        }
        // A write that takes no bytes counts as a failure, otherwise the loop could spin without
        // progress.
        written = n > 0;
        done += n > 0 ? static_cast<size_t>(n) : 0;
    }
    // The data is synced before the rename, so that after a crash path does not name contents that
    // never reached the disk.
    written = written && Platform::SyncFile(fd);
    if (fd >= 0) {
        Platform::CloseFile(fd);
    }
    // A failed write skips the rename, and either failure removes the temporary; path then keeps
    // its old contents.
    if (!written || !Platform::RenamePath(temporary.c_str(), path.c_str())) {
        Platform::UnlinkPath(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace

// ---- "metadata.blob" ---------------------------------------------------------------------------------

bool Product::ReadPatchMetadata() {
    // A missing blob and an empty one are treated alike, and both leave the redirects and events
    // already held in place. True tells only that text was found and handed on, not that it held
    // usable lists.
    std::string text;
    if (!ArchiveLibrary::ReadLooseFile("metadata.blob", &text) || text.empty()) {
        LogPrintf(kDuvazLog, 0, "No metadata.blob found in patch.\n");
        return false;
    }
    LogPrintf(kDuvazLog, 0, "metadata.blob found in patch.\n");
    ApplyPatchMetadata(text);
    return true;
}

// The two lists are handled independently. A key that is absent or has the wrong type leaves the
// list held from before, while a present one replaces it, so an empty list clears it.
void Product::ApplyPatchMetadata(const std::string& text) {
    JsonDocument document(text);
    const json::Object& root = document.GetObject();

    auto redirects = root.Find("catalog_redirect_list");
    if (redirects != root.end()) {
        if (const auto* list = redirects->element.As<json::Object>()) {
            catalogRedirects_.clear();
            bool complete = true;
            for (const json::Object::Member& member : *list) {
                const auto* replacement = member.element.As<json::String>();
                if (replacement == nullptr) {
                    complete = false;
                    break;
                }
                const std::string& target = replacement->Value();
                // A redirect may only lead to another path of the game.
                if (File::IsAbsolutePath(target.c_str()) || Util::HasParentComponent(target)) {
                    LogPrintf(kAgentErrorsLog, 0,
                              "catalog_redirect_list: the redirect of \"%s\" to \"%s\" is dropped: it leaves the "
                              "install folder.\n",
                              member.name.c_str(), target.c_str());
                    continue;
                }
                // The name is hashed exactly as written, whereas ResolveCatalogPath hashes a path
                // already converted by MakePosixPath. A redirect therefore matches only when its
                // name is in that form, and both places must use the same hash. A repeated name
                // keeps its last target.
                catalogRedirects_[Zentrova::Hash::FNV1a64StringExact(member.name.c_str())] = target;
            }
            LogPrintf(kDuvazLog, 0,
                      complete ? "catalog_redirect_list parsed from metadata.blob.\n"
                               : "No catalog_redirect_list found in metadata.blob.\n");
        }
    }

    auto events = root.Find("on_update_events");
    if (events != root.end()) {
        if (const auto* list = events->element.As<json::Array>()) {
            updateEvents_.clear();
            for (const json::UnknownElement& element : *list) {
                OnUpdateEventPtr event;
                // An element that is not an object, or that Create refuses, is skipped; the others
                // keep their listing order.
                if (const auto* object = element.As<json::Object>(); object != nullptr && OnUpdateEvent::Create(*object, &event)) {
                    updateEvents_.push_back(event);
                }
            }
            LogPrintf(kDuvazLog, 0,
                      list->Empty() || !updateEvents_.empty() ? "on_update_events parsed from metadata.blob.\n"
                                                              : "No on_update_events found in metadata.blob.\n");
        }
    }
}

// Redirects are looked up once and not followed further: with "a" to "b" and "b" to "c", the path
// "a" gives "b" under the install folder. Targets stored by ApplyPatchMetadata are relative, so
// they are joined to that folder, while an absolute path without a redirect comes back in
// converted form.
std::string Product::ResolveCatalogPath(const std::string& path) const {
    char converted[kPathBufferSize];
    File::MakePosixPath(path.c_str(), converted, sizeof(converted));
    std::string result = converted;
    auto it = catalogRedirects_.find(Zentrova::Hash::FNV1a64StringExact(converted));
    if (it != catalogRedirects_.end()) {
        result = it->second;
    }
    if (File::IsAbsolutePath(result.c_str())) {
        return result;
    }
    char joined[kPathBufferSize];
    File::JoinPath(joined, sizeof(joined), fields.installDir.c_str(), result.c_str());
    return joined;
}

// A failing event does not stop those after it: if the second of three fails, the third still runs
// and the result is false. The list is emptied either way, so a second call runs nothing and
// returns true.
bool Product::RunUpdateEvents() {
    bool allDone = true;
    for (const OnUpdateEventPtr& event : updateEvents_) {
        if (!event->Execute(*this)) {
            allDone = false;
        }
    }
    updateEvents_.clear();
    return allDone;
}

// ---- ".agent.db" ---------------------------------------------------------------------------------------

bool Product::ExportPreinstalledState(const std::string& uid) {
    json::Object config;
    WriteStoredJson(config, StoredForm::kPreinstalled);
    auto folder = config.Find("install_dir");
    // The folder's location is left out because the file may be adopted from another place; the
    // importer refuses this key too.
    if (folder != config.end()) {
        config.Erase(folder);
    }
    config["preinstalled"] = json::Boolean(true);
    json::Object document;
    document.Insert(json::Object::Member("uid", json::String(uid)));
    document.Insert(json::Object::Member("config", config));
    std::string text;
    json::Writer::Write(document, text);

    std::string path;
    if (!Util::MakeAgentDbPath(fields.installDir, &path, kAgentDbPathSize) || !ReplaceFile(path, text)) {
        return false;
    }
    // Set after the replacement, since the rename puts a new file at path each time.
    File::SetAttributes(path.c_str(), kPreinstalledAttributes);
    return true;
}

// Returns 0 when the state is adopted, 1 when no text could be read, 2 for another owner's file,
// invalid JSON or a missing uid string, and 3 when the uid is not among the accepted ones. An
// empty accepted list thus ends in 3 at best. The product's fields stay unchanged until all these
// checks have passed.
int32_t Product::ImportPreinstalledState(const std::vector<std::string>& accepted) {
    std::string path;
    std::string text;
    if (!Util::MakeAgentDbPath(fields.installDir, &path, kAgentDbPathSize)) {
        return 1;
    }
    if (const int32_t read = ReadOwnedFile(path, &text); read != 0) {
        return read;
    }
    JsonDocument document(text);
    if (!document.IsValid()) {
        return 2;
    }
    const json::Object& root = document.GetObject();
    auto uidMember = root.Find("uid");
    const auto* uid = uidMember != root.end() ? uidMember->element.As<json::String>() : nullptr;
    if (uid == nullptr) {
        return 2;
    }
    bool matched = false;
    for (const std::string& candidate : accepted) {
        if (Zentrova::String::EqualNoCase(uid->Value().c_str(), candidate.c_str())) {
            matched = true;
            break;
        }
    }
    if (!matched) {
        return 3;
    }

    json::UnknownElement config;
    auto configMember = root.Find("config");
    if (configMember != root.end()) {
        config = configMember->element;
    }
    // Copied before the load, as the only source for the values put back afterwards.
    const ProductFields prior = fields;
    std::vector<std::string> keptPaths;
    std::string refused;
    if (auto* object = config.As<json::Object>()) {
        for (auto it = object->begin(); it != object->end();) {
            // Only a key that maps to a path field is tested for escaping. A relative value such
            // as "data/x" passes, while "../x" is erased and its key remembered, so that the prior
            // value can be restored.
            const bool escaping = PathFieldOf(it->name) != nullptr && IsEscapingPathValue(it->element);
            if (escaping || IsRefusedImportKey(it->name)) {
                refused += (refused.empty() ? "" : ", ") + it->name;
                if (escaping) {
                    keptPaths.push_back(it->name);
                }
                // Erase hands back the next position, so the iterator advances only in the other
                // branch; advancing here too would skip a member.
                it = object->Erase(it);
            } else {
                ++it;
            }
        }
    }
    if (!refused.empty()) {
        LogPrintf(kDuvazLog, 0, "The preinstalled state \"%s\" does not set %s: the product keeps its own.\n",
                  path.c_str(), refused.c_str());
    }
    LoadStoredJson(config);
    // What the load resets to defaults comes back from before.
    fields.uninstallPath = prior.uninstallPath;
    fields.launchArguments = prior.launchArguments;
    for (const std::string& key : keptPaths) {
        // Every key in keptPaths had a field when it was added, so the pointer to member is not
        // null here.
        std::string ProductFields::*field = PathFieldOf(key);
        fields.*field = prior.*field;
    }
    // The uid takes the spelling stored in the file, not that of the accepted candidate it matched
    // without regard to case.
    SetUid(uid->Value());
    fields.everPlayable = true;
    // Runs once the load and the restored paths have given the fields their final values.
    UpdateLocalBuildPath();
    return 0;
}

// Accepts exactly one uid and folds the failure codes 1, 2 and 3 into false.
bool Product::ImportPreinstalledStateFor(const std::string& uid) {
    return ImportPreinstalledState(std::vector<std::string>{uid}) == 0;
}

}  // namespace Duvaz
