/*
 * Lists a folder tree recursively and builds the merge and the deletions on that listing.
 * CollectFolderTree fills one list of files and one of folders, a folder ahead of its contents;
 * callers read the folders forwards to create and backwards to remove. Both finish listing before
 * they change anything. The deletions first ask IsDeletableTree, which judges the resolved native
 * path, and do nothing when it refuses.
 */
#include "Duvaz/AgentInstaller/Source/Operations/FolderTreeWalks.h"

#include <algorithm>
#include <cstring>

#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/Elevated/PathGuard.h"
#include "System/File/File.h"
#include "System/String/Text.h"

namespace {

struct WalkLists {
    std::string prefix;
    std::vector<std::string> files;
    std::vector<std::string> folders;
};

bool CollectEntry(const Zentrova::File::DirEntry* entry) {
    auto* lists = static_cast<WalkLists*>(entry->context);
    (entry->isDirectory != 0 ? lists->folders : lists->files).push_back(lists->prefix + entry->name);
    return true;
}

bool HasExtension(const std::string& path, const std::string& extension) {
    // The extension of the last component; a name without a '.' has none.
    const char* dot = Zentrova::String::FindExtension(path.c_str());
    // The extension is given without its dot: for "file.Trash" the text after the dot, "Trash", is
    // what must be equal.
    return *dot == '.' && extension == dot + 1;
}

std::string WithBackslash(const std::string& folder) {
    std::string text = folder;
    return EnsureTrailingChar(text, '\\');
}

InstallerStatus Warning(const char* format, const std::string& path) {
    return InstallerStatus(kInstallerWarning, FormatLocalizedString(format, ConvertToNativePath(path).c_str()));
}

}  // namespace

bool CollectFolderTree(const std::string& folder, std::vector<std::string>& files, std::vector<std::string>& folders,
                       int32_t depth) {
    if (depth < 1) {
        return false;
    }
    // Local to this call, so the loop below recurses into this folder's direct children and not
    // into what deeper calls append to the shared lists.
    WalkLists lists;
    lists.prefix = folder;
    if (lists.prefix.empty() || (lists.prefix.back() != '\\')) {
        lists.prefix += '\\';
    }
    // Links are reported as files: never walked into.
    if (!Zentrova::File::ProcessDir(ConvertToNativePath(folder).c_str(), &lists, &CollectEntry, true)) {
        return false;
    }
    // Appended before the recursion: this puts parents ahead of their contents and keeps this
    // level listed when a deeper one fails.
    files.insert(files.end(), lists.files.begin(), lists.files.end());
    folders.insert(folders.end(), lists.folders.begin(), lists.folders.end());
    for (const std::string& inner : lists.folders) {
        // The first failure ends the walk, so later siblings are listed but not entered. A start
        // folder holding A\B\C needs a depth of 4.
        if (!CollectFolderTree(inner, files, folders, depth - 1)) {
            return false;
        }
    }
    return true;
}

InstallerStatus MergeFolderTree(const std::string& source, const std::string& destination, bool keepExisting) {
    const std::string from = WithBackslash(source);
    const std::string to = WithBackslash(destination);
    std::vector<std::string> files;
    std::vector<std::string> folders;
    // A tree with folders below the 15th level fails here, before anything is created or moved.
    if (!CollectFolderTree(source, files, folders, 15)) {
        return InstallerStatus(kInstallerError,
                               FormatLocalizedString("{CouldntCreateFolder%s}", ConvertToNativePath(destination).c_str()),
                               {108, ""});
    }
    // Swaps the source prefix for the target one: X\From\Sub\f becomes Sub\f below the
    // destination. The min keeps substr from throwing on a path shorter than the prefix.
    const auto targetOf = [&](const std::string& path) { return to + path.substr(std::min(from.size(), path.size())); };
    InstallerStatus result;
    for (const std::string& folder : folders) {
        const std::string target = ConvertToNativePath(targetOf(folder));
        if (!Zentrova::File::IsDirectory(target.c_str()) && !Zentrova::File::CreateDirectory(target.c_str(), true)) {
            MergeStatus(result, Warning("{CouldntCreateFolder%s}", target));
        }
    }
    for (const std::string& file : files) {
        const std::string native = ConvertToNativePath(file);
        const std::string target = ConvertToNativePath(targetOf(file));
        if (keepExisting && Zentrova::File::IsFile(target.c_str())) {
            Zentrova::File::Delete(native.c_str());
        } else if (!Zentrova::File::Move(native.c_str(), target.c_str())) {
            MergeStatus(result, Warning("{CouldntCreateFile%s}", target));
        }
    }
    // Deepest first, since a folder goes only once it is empty. One that still holds a file that
    // could not be moved stays, and its result is ignored.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        Zentrova::File::RemoveDirectory(ConvertToNativePath(*it).c_str());
    }
    Zentrova::File::RemoveDirectory(ConvertToNativePath(from).c_str());
    return result;
}

bool IsDeletableTree(const std::string& folder) {
    const std::string native = ConvertToNativePath(folder);
    std::string resolved;
    if (native.empty() || native[0] != '/' ||
        !Duvaz::Admin::NormalisePath(native, Duvaz::Admin::FinalLink::kResolve, &resolved)) {
        return false;
    }
    // Counts the slashes of the resolved path: "/" and "/tmp" have one and are refused, "/tmp/x"
    // has two and goes on to the other checks.
    const bool topLevel = std::count(resolved.begin(), resolved.end(), '/') <= 1;
    return !topLevel && !Duvaz::Admin::IsSystemPath(resolved) && !Duvaz::Admin::IsProtectedTree(resolved);
}

namespace {

// The files with the extension, then (withFolders) the folders with it, last found first.
void DeleteWithExtension(const std::string& folder, const std::string& extension, int32_t depth, bool withFolders) {
    if (!IsDeletableTree(folder)) {
        return;
    }
    std::vector<std::string> files;
    std::vector<std::string> folders;
    // A false result is not acted on: in a tree deeper than the depth, the matches found so far
    // are still deleted.
    CollectFolderTree(folder, files, folders, depth);
    for (const std::string& file : files) {
        if (HasExtension(file, extension)) {
            Zentrova::File::Delete(ConvertToNativePath(file).c_str());
        }
    }
    // Backwards, so a matching folder inside another matching one goes before its parent; each
    // goes with all its contents, even those below the depth.
    for (auto it = folders.rbegin(); withFolders && it != folders.rend(); ++it) {
        if (HasExtension(*it, extension)) {
            Zentrova::File::DeleteDirectoryTree(ConvertToNativePath(*it).c_str(), false);
        }
    }
}

}  // namespace

InstallerStatus DeleteFilesWithExtension(const std::string& folder, const std::string& extension, int32_t depth) {
    DeleteWithExtension(folder, extension, depth, false);
    return InstallerStatus();
}

InstallerStatus DeleteItemsWithExtension(const std::string& folder, const std::string& extension, int32_t depth) {
    DeleteWithExtension(folder, extension, depth, true);
    return InstallerStatus();
}
