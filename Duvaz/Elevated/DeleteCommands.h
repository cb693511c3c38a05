// The two deletion commands, "delete_folder" and "delete_file". Each names a single path, or a root
// folder with paths relative to it; the folder command also takes wildcards (in the last component,
// matched in that folder only) and exclusions, items that must survive: an entry is excluded when
// it equals an exclusion or lies above one, compared by whole components without regard to case,
// and an excluded folder is never entered. After a deletion under a root, the folders that became
// empty are swept and the root goes when it is empty. Links on the desktop that pointed into the
// deleted root are removed afterwards (symbolic links and the launchers "create_link" writes).
//
// Every path passes the path guard (PathGuard.h); symbolic links met inside a tree are deleted
// themselves, never followed. The result is true only when every path was handled; an item that is
// already gone counts as deleted. A command object is used by one thread and runs once.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "Duvaz/Elevated/AdminCommands.h"
#include "System/File/Stack.h"

namespace Duvaz::Admin {

// The changes the deletion commands make, replaceable so that tests of the guards can record what
// would have been deleted instead of deleting it.
struct DeletionActions {
    bool (*deleteFile)(const Zentrova::File::StackRef& stack, const char* path);
    bool (*removeFolder)(const Zentrova::File::StackRef& stack, const char* path);
    // Clears the read-only mark of the entry itself (never through a link).
    bool (*clearReadOnly)(const char* path);
};
// Null restores the file layer's own. Set only while no deletion runs.
void SetDeletionActions(const DeletionActions* actions);

// The link hooks: what "create_link" makes (a symbolic link, or a launcher file with its target
// recorded), and the target it points at.
bool IsShortcutFile(const std::string& path);
bool ReadShortcutTarget(const std::string& path, std::string* target);

class DeleteBase {
public:
    using FoundLink = std::pair<std::string, std::string>;  // (link target, link file)
    const std::vector<FoundLink>& FoundLinks() const { return foundLinks_; }

protected:
    // Collects the links of the desktop whose target lies at or under root.
    void CollectLinks(const std::string& root);
    // Deletes the collected links whose target is gone; false when one could not be deleted.
    bool RemoveLinksToDeletedTargets();
    // Removes the folders under root that became empty, stopping at the first file in walk order.
    void SweepEmptyFolders(const std::string& root);
    // The root itself when it is empty, unless it is a folder the guard keeps.
    void RemoveRootIfEmpty(const std::string& root);
    // Deletes a file, or removes an empty folder; true when it was done or the entry is gone. Logs
    // "%s file \"%s\"" or "%s folder \"%s\"" with the verb of the outcome.
    bool DeleteFileEntry(const std::string& path);
    bool RemoveEmptyFolder(const std::string& path, const char* failedVerb);
    // The root-form ending shared by both commands: the links' clean-up decides the result.
    bool FinishRootForm(const char* command, const std::string& root);

    std::string target_;
    bool targetHasWildcards_ = false;
    bool searchMode_ = true;
    std::vector<FoundLink> foundLinks_;
    Zentrova::File::StackRef stack_{nullptr};

private:
    static bool InspectLinkEntry(const Zentrova::File::DirEntry* entry);
    static bool SweepEntry(const Zentrova::File::DirEntry* entry);
};

class DeleteFolderCommand : public BaseRemoteCommand, public DeleteBase, public RegisteredAction<DeleteFolderCommand> {
public:
    static constexpr const char* kName = "delete_folder";
    DeleteFolderCommand() = default;
    explicit DeleteFolderCommand(std::string path) : folderPath(std::move(path)) {}

    bool Execute() override;
    void Serialize(json::Object& out) override;
    void Deserialize(const json::Object& members) override;
    const char* Name() const override { return kName; }

    // An entry that is an exclusion or lies above one, by whole components, ignoring case.
    bool IsExcluded(const std::string& path) const;

    std::string folderPath;                  // "folder_path"
    std::string root;                        // the root folder ("root": a folder path or a root name)
    std::vector<std::string> relativePaths;  // "relative_paths", "relative_path"
    std::vector<std::string> exclusions;     // "exclusions"

private:
    // Drops empty exclusions, turns '\\' into '/', joins them to base when it is not empty, and
    // resolves them as the walk's paths are.
    void NormalizeExclusions(const std::string& base);
    bool DeleteRelativePaths(const std::string& rootFolder);
    bool DeleteMatching(const std::string& joined);
    bool DeleteItem(const std::string& path, bool isFolder);
    bool DeleteUnlessExcluded(const std::string& path, bool isFolder);
    static bool DeleteEntryStep(const Zentrova::File::DirEntry* entry);
    static bool MatchingEntryStep(const Zentrova::File::DirEntry* entry);

    std::string wildcardPattern_;
};

class DeleteFileCommand : public BaseRemoteCommand, public DeleteBase, public RegisteredAction<DeleteFileCommand> {
public:
    static constexpr const char* kName = "delete_file";
    DeleteFileCommand() = default;
    explicit DeleteFileCommand(std::string path) : fileName(std::move(path)) {}

    bool Execute() override;
    void Serialize(json::Object& out) override;
    void Deserialize(const json::Object& members) override;
    const char* Name() const override { return kName; }

    std::string fileName;                    // "file_name"
    std::string root;                        // as for "delete_folder"
    std::vector<std::string> relativePaths;

private:
    bool DeleteRelativeFiles(const std::string& rootFolder);
};

}  // namespace Duvaz::Admin
