/*
 * Callbacks run by File::ProcessDir once per entry, each finding its own state through the entry's
 * context and ending the walk with false when that is null. Collecting reads the entry alone;
 * deleting also starts a nested walk for each folder, with the same state passed down.
 */
#include "System/System/DirectoryWalk.h"

#include "System/File/File.h"

namespace Zentrova::System {

namespace {

// "%s%s" of folder and name, with the separator the folder may lack.
std::string EntryPath(const File::DirEntry* entry) {
    std::string path = entry->directory ? entry->directory : "";
    if (!path.empty() && path.back() != '/' && path.back() != '\\')
        path += '/';
    return path + entry->name;
}

}  // namespace

bool CollectEntry(const File::DirEntry* entry) {
    auto* collector = static_cast<NameCollector*>(entry->context);
    if (!collector)
        return false;
    if (collector->routine)
        return collector->routine(entry);
    if (collector->names)
        collector->names->emplace_back(entry->name);
    return true;
}

bool CollectEntryWithKind(const File::DirEntry* entry) {
    auto* kinds = static_cast<std::map<std::string, bool>*>(entry->context);
    if (!kinds)
        return false;
    (*kinds)[entry->name] = entry->isDirectory != 0;
    return true;
}

bool DeleteEntry(const File::DirEntry* entry) {
    auto* walk = static_cast<DeleteWalk*>(entry->context);
    if (!walk)
        return false;
    const std::string path = EntryPath(entry);
    if (entry->isDirectory) {
        const std::string folder = path + "/";
        // The contents go first because a folder must be empty to be removed. The nested walk gets
        // the same DeleteWalk, so a failure at any depth clears the one flag the caller reads.
        if (!File::ProcessDir(folder.c_str(), walk, &DeleteEntry, true) || !File::RemoveDirectory(folder.c_str()))
            walk->success = false;
        return true;
    }
    if (walk->clearReadOnly && !File::SetAttributes(path.c_str(), File::kAttributeFile))
        walk->success = false;
    if (!File::Delete(path.c_str()))
        walk->success = false;
    return true;
}

}  // namespace Zentrova::System
