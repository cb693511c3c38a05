#include "Duvaz/Elevated/DeleteCommands.h"

#include <strings.h>

#include <cctype>
#include <fstream>

#include "Duvaz/Elevated/PathGuard.h"
#include "Duvaz/Elevated/PlatformHelpers.h"
#include "Duvaz/Log/Log.h"
#include "Shared/Shared/Util/Permissions.h"
#include "System/File/File.h"
#include "System/Platform/SafeFiles.h"

namespace Duvaz::Admin {

namespace P = Zentrova::Platform;
namespace F = Zentrova::File;

namespace {

constexpr size_t kPathBufferSize = 1024;
constexpr uint32_t kOwnerWrite = 0200;
constexpr const char kLauncherSuffix[] = ".desktop";
constexpr const char kLauncherTargetKey[] = "X-Duvaz-Target=";

// Write permission back for the owner only, as the file layer gives it: an entry whose removal then
// fails is not left open to everyone. A link is never followed (it has no mode of its own here).
bool ClearReadOnlyOfEntry(const char* path) { return P::ChangePermissionBits(path, kOwnerWrite, 0); }

const DeletionActions kFileLayerActions = {&F::DeleteFileOn, &F::RemoveDirectoryOnStack, &ClearReadOnlyOfEntry};
const DeletionActions* g_actions = &kFileLayerActions;

std::string Join(const std::string& base, const std::string& relative) {
    char joined[kPathBufferSize];
    F::JoinPath(joined, sizeof(joined), base.c_str(), relative.c_str());
    return joined;
}

std::string EntryPath(const F::DirEntry* entry) { return Join(entry->directory, entry->name); }

bool HasWildcards(const std::string& text) { return text.find_first_of("?*") != std::string::npos; }

// Nothing, not even a dangling link, is at the path.
bool Gone(const std::string& path) { return P::EntryKindOf(path) == P::EntryKind::kMissing; }

// inner is outer or lies below it, by whole components, ignoring case.
bool IsSameOrBelowNoCase(const std::string& inner, const std::string& outer) {
    return inner.size() >= outer.size() && strncasecmp(inner.c_str(), outer.c_str(), outer.size()) == 0 &&
           (inner.size() == outer.size() || inner[outer.size()] == '/' || outer == "/");
}

std::string Normalised(const std::string& path) {
    std::string resolved;
    return P::ResolveExistingPrefix(path, &resolved) ? resolved : path;
}

// The step contexts of the walks.
struct LinkSearch {
    std::vector<DeleteBase::FoundLink>* found;
    const std::string* target;
    bool targetHasWildcards;
};

// The body of the two commands: the stack reference is held for the run only.
class StackScope {
public:
    explicit StackScope(F::StackRef& stack) : stack_(stack) { F::LocalStackRef(&stack_); }
    ~StackScope() { stack_.Reset(); }
    StackScope(const StackScope&) = delete;
    StackScope& operator=(const StackScope&) = delete;

private:
    F::StackRef& stack_;
};

// The members of a deletion command by exact name: texts count only as texts; the arrays must be
// arrays of texts (json::Exception otherwise).
bool ExactText(const json::Object& members, const char* name, std::string* out) {
    auto found = members.Find(name);
    if (found == members.end()) {
        return false;
    }
    const json::String* text = found->element.As<json::String>();
    if (text == nullptr) {
        return false;
    }
    *out = text->Value();
    return true;
}

bool ExactTextList(const json::Object& members, const char* name, std::vector<std::string>* out) {
    auto found = members.Find(name);
    if (found == members.end()) {
        return false;
    }
    std::vector<std::string> texts;
    for (const json::UnknownElement& element : json::json_cast<json::Array>(found->element)) {
        texts.push_back(json::json_cast<json::String>(element).Value());
    }
    *out = std::move(texts);
    return true;
}

// The root form's members: "root" (an absolute folder path is that folder; anything else is a root
// name resolved with "install_path"), "relative_paths" and "relative_path".
void ReadRootForm(const json::Object& members, std::string* root, std::vector<std::string>* relativePaths) {
    std::string name;
    std::string installPath;
    ExactText(members, "root", &name);
    ExactTextList(members, "relative_paths", relativePaths);
    std::string single;
    if (ExactText(members, "relative_path", &single)) {
        relativePaths->push_back(single);
    }
    ExactText(members, "install_path", &installPath);
    if (!name.empty() && (name[0] == '/' || name[0] == '\\')) {
        *root = name;
    } else if (!name.empty()) {
        Util::ResolveRootFolder(name.c_str(), installPath.c_str(), root);
    }
}

void WriteRootForm(json::Object& members, const std::string& root, const std::vector<std::string>& relativePaths) {
    if (!root.empty()) {
        members["root"] = json::String(root);
    }
    if (!relativePaths.empty()) {
        json::Array list;
        for (const std::string& path : relativePaths) {
            list.Insert(json::String(path));
        }
        members["relative_paths"] = list;
    }
}

// Steps 4 and 5 of both root forms: false with the line when the form is incomplete.
bool CheckRootForm(const char* command, const std::string& root, const std::vector<std::string>& relativePaths) {
    if (relativePaths.empty()) {
        LogOperation("Failed operation - no relative paths: %s root=\"%s\"\n", command, root.c_str());
        return false;
    }
    if (root.empty()) {
        LogOperation("Failed operation - invalid root path: %s root=\"\"\n", command);
        return false;
    }
    LogOperation("Executing operation: %s root=\"%s\", relative_path_count=%d\n", command, root.c_str(),
                 static_cast<int>(relativePaths.size()));
    return true;
}

}  // namespace

void SetDeletionActions(const DeletionActions* actions) { g_actions = actions != nullptr ? actions : &kFileLayerActions; }

// ---- Link hooks ------------------------------------------------------------------------------------

bool IsShortcutFile(const std::string& path) {
    const P::EntryKind kind = P::EntryKindOf(path);
    const size_t length = sizeof(kLauncherSuffix) - 1;
    return kind == P::EntryKind::kLink ||
           (kind == P::EntryKind::kFile && path.size() > length &&
            path.compare(path.size() - length, length, kLauncherSuffix) == 0);
}

bool ReadShortcutTarget(const std::string& path, std::string* target) {
    if (P::EntryKindOf(path) == P::EntryKind::kLink) {
        std::string text;
        if (!P::ReadSymbolicLink(path, &text) || text.empty()) {
            return false;
        }
        char folder[kPathBufferSize] = {};
        F::SplitPath(path.c_str(), folder, sizeof(folder), nullptr, 0);
        *target = text[0] == '/' ? text : Join(folder, text);
        return true;
    }
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        if (line.compare(0, sizeof(kLauncherTargetKey) - 1, kLauncherTargetKey) == 0) {
            *target = line.substr(sizeof(kLauncherTargetKey) - 1);
            return !target->empty();
        }
    }
    return false;
}

// ---- DeleteBase ------------------------------------------------------------------------------------

bool DeleteBase::InspectLinkEntry(const F::DirEntry* entry) {
    auto* search = static_cast<LinkSearch*>(entry->context);
    const std::string path = EntryPath(entry);
    std::string target;
    if (entry->isDirectory == 0 && IsShortcutFile(path) && ReadShortcutTarget(path, &target)) {
        target = Normalised(target);
        const bool points = search->targetHasWildcards ? F::MatchWildcard(target.c_str(), search->target->c_str())
                                                       : IsSameOrBelow(target, *search->target);
        if (points) {
            search->found->emplace_back(target, path);
        }
    }
    return true;
}

void DeleteBase::CollectLinks(const std::string& root) {
    target_ = root;
    targetHasWildcards_ = HasWildcards(root);
    if (!stack_) {
        F::LocalStackRef(&stack_);
    }
    std::vector<std::string> searched;
    // Both desktop names stand for the one desktop here; the start menus stand for nothing.
    for (const char* name : {"%desktop%", "%commondesktop%", "%startmenu%", "%commonstartmenu%"}) {
        std::string folder;
        if (!Util::ResolveRootFolder(name, "", &folder)) {
            continue;
        }
        bool seen = false;
        for (const std::string& done : searched) {
            seen = seen || done == folder;
        }
        if (seen) {
            continue;
        }
        searched.push_back(folder);
        LogOperation("%s links in \"%s\" that point to \"%s\"\n", "Searching for", folder.c_str(), root.c_str());
        LinkSearch search{&foundLinks_, &target_, targetHasWildcards_};
        F::ProcessDirFast(stack_, folder.c_str(), &search, &InspectLinkEntry, true);
    }
}

bool DeleteBase::RemoveLinksToDeletedTargets() {
    bool ok = true;
    for (const FoundLink& link : foundLinks_) {
        if (F::GetPathKind(link.first.c_str()) != 0) {
            continue;
        }
        if (!g_actions->deleteFile(stack_, link.second.c_str()) && !Gone(link.second)) {
            ok = false;
            continue;
        }
        char folder[kPathBufferSize] = {};
        F::SplitPath(link.second.c_str(), folder, sizeof(folder), nullptr, 0);
        F::StripTrailingSeparator(folder);
        if (F::IsDirectoryEmpty(folder) && !IsProtectedFolder(Normalised(folder))) {
            g_actions->removeFolder(stack_, folder);
        }
    }
    return ok;
}

bool DeleteBase::DeleteFileEntry(const std::string& path) {
    g_actions->clearReadOnly(path.c_str());
    const bool ok = g_actions->deleteFile(stack_, path.c_str()) || Gone(path);
    LogOperation("%s file \"%s\"\n", ok ? "Deleted" : "Failed to delete", path.c_str());
    return ok;
}

bool DeleteBase::RemoveEmptyFolder(const std::string& path, const char* failedVerb) {
    g_actions->clearReadOnly(path.c_str());
    const bool ok = g_actions->removeFolder(stack_, path.c_str()) || Gone(path);
    LogOperation("%s folder \"%s\"\n", ok ? "Removed" : failedVerb, path.c_str());
    return ok;
}

bool DeleteBase::SweepEntry(const F::DirEntry* entry) {
    auto* command = static_cast<DeleteBase*>(entry->context);
    if (entry->isDirectory == 0) {
        return false;
    }
    const std::string path = EntryPath(entry);
    if (!F::ProcessDirFast(command->stack_, path.c_str(), command, &SweepEntry, true)) {
        return false;
    }
    if (!F::IsDirectoryEmpty(command->stack_, path.c_str())) {
        return true;
    }
    return command->RemoveEmptyFolder(path, "Failed to remove");
}

void DeleteBase::SweepEmptyFolders(const std::string& root) {
    F::ProcessDirFast(stack_, root.c_str(), this, &SweepEntry, true);
}

void DeleteBase::RemoveRootIfEmpty(const std::string& root) {
    if (F::IsDirectoryEmpty(stack_, root.c_str()) && !IsProtectedFolder(root)) {
        RemoveEmptyFolder(root, "Failed to remove optional");
    }
}

bool DeleteBase::FinishRootForm(const char* command, const std::string& root) {
    if (RemoveLinksToDeletedTargets()) {
        return true;
    }
    LogOperation("Failed operation - can't remove: %s root=\"%s\"\n", command, root.c_str());
    return false;
}

// ---- delete_folder ---------------------------------------------------------------------------------

void DeleteFolderCommand::NormalizeExclusions(const std::string& base) {
    std::vector<std::string> normalised;
    for (const std::string& exclusion : exclusions) {
        if (exclusion.empty()) {
            continue;
        }
        std::string path = F::MakePosixPath(exclusion.c_str());
        if (!base.empty()) {
            path = Join(base, path);
        }
        while (path.size() > 1 && path.back() == '/') {
            path.pop_back();
        }
        normalised.push_back(path[0] == '/' ? Normalised(path) : path);
    }
    exclusions = std::move(normalised);
}

bool DeleteFolderCommand::IsExcluded(const std::string& path) const {
    std::string entry = F::MakePosixPath(path.c_str());
    if (entry.size() > 1 && entry.back() == '/') {
        entry.pop_back();
    }
    for (const std::string& exclusion : exclusions) {
        if (IsSameOrBelowNoCase(exclusion, entry)) {
            return true;
        }
    }
    return false;
}

bool DeleteFolderCommand::DeleteEntryStep(const F::DirEntry* entry) {
    auto* command = static_cast<DeleteFolderCommand*>(entry->context);
    return command->DeleteUnlessExcluded(EntryPath(entry), entry->isDirectory != 0);
}

bool DeleteFolderCommand::DeleteItem(const std::string& path, bool isFolder) {
    if (!isFolder) {
        return DeleteFileEntry(path);
    }
    if (!F::ProcessDirFast(stack_, path.c_str(), this, &DeleteEntryStep, true)) {
        return false;
    }
    if (!F::IsDirectoryEmpty(stack_, path.c_str())) {
        return true;  // excluded items remain
    }
    return RemoveEmptyFolder(path, "Failed to remove");
}

bool DeleteFolderCommand::DeleteUnlessExcluded(const std::string& path, bool isFolder) {
    if (!IsExcluded(path)) {
        return DeleteItem(path, isFolder);
    }
    if (isFolder && F::IsDirectoryEmpty(stack_, path.c_str())) {
        RemoveEmptyFolder(path, "Failed to remove optional");
    }
    return true;
}

bool DeleteFolderCommand::MatchingEntryStep(const F::DirEntry* entry) {
    auto* command = static_cast<DeleteFolderCommand*>(entry->context);
    std::string name = entry->name;
    for (char& c : name) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (!F::MatchWildcard(name.c_str(), command->wildcardPattern_.c_str())) {
        return true;
    }
    std::string path;
    return CheckCommandPath(command->Name(), EntryPath(entry), PathUse::kTree, &path, FinalLink::kKeep) &&
           command->DeleteUnlessExcluded(path, entry->isDirectory != 0);
}

// The entries of the pattern's folder whose names match its last component.
bool DeleteFolderCommand::DeleteMatching(const std::string& joined) {
    std::string pattern = F::MakePosixPath(joined.c_str());
    for (char& c : pattern) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    const size_t slash = pattern.find_last_of('/');
    wildcardPattern_ = pattern.substr(slash + 1);
    std::string folder;
    return CheckCommandPath(Name(), joined.substr(0, slash + 1), PathUse::kChange, &folder) &&
           F::ProcessDirFast(stack_, folder.c_str(), this, &MatchingEntryStep, true);
}

bool DeleteFolderCommand::DeleteRelativePaths(const std::string& rootFolder) {
    for (const std::string& relative : relativePaths) {
        const std::string joined = Join(rootFolder, relative);
        bool ok = false;
        if (HasWildcards(relative)) {
            ok = DeleteMatching(joined);
        } else {
            std::string path;
            ok = CheckCommandPath(Name(), joined, PathUse::kTree, &path, FinalLink::kKeep) &&
                 DeleteItem(path, P::EntryKindOf(path) == P::EntryKind::kFolder);
        }
        if (!ok) {
            return false;
        }
    }
    SweepEmptyFolders(rootFolder);
    RemoveRootIfEmpty(rootFolder);
    return true;
}

bool DeleteFolderCommand::Execute() {
    StackScope scope(stack_);
    if (!folderPath.empty()) {
        LogOperation("Executing operation: %s folderPath=\"%s\"\n", Name(), folderPath.c_str());
        NormalizeExclusions(std::string());
        std::string path;
        if (!CheckCommandPath(Name(), folderPath, PathUse::kTree, &path, FinalLink::kKeep)) {
            return false;
        }
        // The exclusions apply to what the folder holds: the folder itself, on the way to them,
        // would count as excluded and nothing would go.
        return DeleteItem(path, P::EntryKindOf(path) == P::EntryKind::kFolder);
    }
    std::string rootFolder;
    if (!CheckRootForm(Name(), root, relativePaths) ||
        !CheckCommandPath(Name(), root, PathUse::kChange, &rootFolder)) {
        return false;
    }
    NormalizeExclusions(rootFolder);
    CollectLinks(rootFolder);
    return DeleteRelativePaths(rootFolder) && FinishRootForm(Name(), rootFolder);
}

void DeleteFolderCommand::Serialize(json::Object& out) {
    json::Object members;
    if (!folderPath.empty()) {
        members["folder_path"] = json::String(folderPath);
    } else {
        WriteRootForm(members, root, relativePaths);
    }
    if (!exclusions.empty()) {
        json::Array list;
        for (const std::string& exclusion : exclusions) {
            list.Insert(json::String(exclusion));
        }
        members["exclusions"] = list;
    }
    out.Insert(json::Object::Member(Name(), std::move(members)));
}

void DeleteFolderCommand::Deserialize(const json::Object& members) {
    if (!ExactText(members, "folder_path", &folderPath)) {
        ReadRootForm(members, &root, &relativePaths);
    }
    ExactTextList(members, "exclusions", &exclusions);
}

// ---- delete_file -----------------------------------------------------------------------------------

bool DeleteFileCommand::DeleteRelativeFiles(const std::string& rootFolder) {
    bool all = true;
    for (const std::string& relative : relativePaths) {
        std::string path;
        const bool ok = CheckCommandPath(Name(), Join(rootFolder, relative), PathUse::kTree, &path, FinalLink::kKeep) &&
                        DeleteFileEntry(path);
        all = all && ok;
    }
    if (!all) {
        return false;
    }
    SweepEmptyFolders(rootFolder);
    RemoveRootIfEmpty(rootFolder);
    return true;
}

bool DeleteFileCommand::Execute() {
    StackScope scope(stack_);
    if (!fileName.empty()) {
        LogOperation("Executing operation: %s filename=\"%s\"\n", Name(), fileName.c_str());
        std::string path;
        return CheckCommandPath(Name(), fileName, PathUse::kTree, &path, FinalLink::kKeep) &&
               (g_actions->deleteFile(stack_, path.c_str()) || Gone(path));
    }
    std::string rootFolder;
    if (!CheckRootForm(Name(), root, relativePaths) ||
        !CheckCommandPath(Name(), root, PathUse::kChange, &rootFolder)) {
        return false;
    }
    CollectLinks(rootFolder);
    return DeleteRelativeFiles(rootFolder) && FinishRootForm(Name(), rootFolder);
}

void DeleteFileCommand::Serialize(json::Object& out) {
    json::Object members;
    if (!fileName.empty()) {
        members["file_name"] = json::String(fileName);
    } else {
        WriteRootForm(members, root, relativePaths);
    }
    out.Insert(json::Object::Member(Name(), std::move(members)));
}

void DeleteFileCommand::Deserialize(const json::Object& members) {
    if (!ExactText(members, "file_name", &fileName)) {
        ReadRootForm(members, &root, &relativePaths);
    }
}

}  // namespace Duvaz::Admin
