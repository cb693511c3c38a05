#include "Duvaz/Version/UpdateArchives.h"

#include "Duvaz/Version/InfoPlist.h"
#include "Duvaz/Version/VersionNumber.h"
#include "System/File/File.h"
#include "System/String/String.h"
#include "System/String/Text.h"

namespace Duvaz {

const char* GetPlatformName() { return "Mac"; }
const char* GetOsName() { return "OSX"; }
const char* GetExecutableExtension() { return "app"; }
const char* GetCpuName() { return "PPC"; }
const char* GetCpuOsName() { return "PPC-OSX"; }

void ExpandPlatformTokens(std::string* text) {
    if (text == nullptr || text->empty()) {
        return;
    }
    const struct {
        const char* token;
        const char* word;
    } kTokens[] = {{"{CPU}", GetCpuName()}, {"{PLATFORM}", GetCpuName()}, {"{EXT}", GetExecutableExtension()},
                   {"{OS}", GetOsName()}};
    for (const auto& token : kTokens) {
        const std::string name = token.token;
        for (size_t at = text->find(name); at != std::string::npos; at = text->find(name)) {
            text->replace(at, name.size(), token.word);
        }
    }
}

namespace {

struct ScanWalk {
    std::string pattern;
    std::vector<UpdateArchiveScan::Entry>* entries;
};

bool VisitArchive(const Zentrova::File::DirEntry* entry) {
    auto* walk = static_cast<ScanWalk*>(entry->context);
    int32_t first = 0;
    int32_t second = 0;
    if (entry->isDirectory == 0 && Version::MatchTwoNumbers(walk->pattern.c_str(), entry->name, &first, &second)) {
        char path[1025];
        Zentrova::File::JoinPath(path, sizeof(path), entry->directory, entry->name);
        walk->entries->push_back({first, second, path});
    }
    return true;
}

}  // namespace

void UpdateArchiveScan::Scan() {
    ScanWalk walk{kUpdateArchivePattern, &entries_};
    ExpandPlatformTokens(&walk.pattern);
    Zentrova::File::ProcessDir(folder_.c_str(), &walk, &VisitArchive, false);
    scanned_ = true;
}

std::string UpdateArchiveScan::GetBestArchive() {
    if (!scanned_) {
        Scan();
    }
    const Entry* full = nullptr;
    for (const Entry& entry : entries_) {
        if (entry.firstBuild == 0 && entry.secondBuild > currentBuild_ &&
            (full == nullptr || entry.secondBuild > full->secondBuild)) {
            full = &entry;
        }
    }
    if (full != nullptr) {
        return full->path;
    }
    for (const Entry& entry : entries_) {
        if (entry.firstBuild == currentBuild_) {
            return entry.path;
        }
    }
    return std::string();
}

int32_t UpdateArchiveScan::CountApplicable() {
    if (!scanned_) {
        Scan();
    }
    if (entries_.empty()) {
        return 0;
    }
    bool newerFull = false;
    int32_t from = currentBuild_;
    for (const Entry& entry : entries_) {
        if (entry.firstBuild == 0 && entry.secondBuild > from) {
            from = entry.secondBuild;
            newerFull = true;
        }
    }
    int32_t count = newerFull ? 1 : 0;
    for (const Entry& entry : entries_) {
        if (entry.firstBuild >= from) {
            ++count;
        }
    }
    return count;
}

std::string GetBundleExecutablePath(const char* path) {
    if (Zentrova::File::IsDirectory(path)) {
        Version::InfoDictionary dictionary;
        const std::string* name = nullptr;
        if (Version::ReadInfoDictionary(path, &dictionary) &&
            (name = dictionary.Find("CFBundleExecutable")) != nullptr && !name->empty() &&
            name->find('/') == std::string::npos) {
            char executable[1025];
            Zentrova::File::JoinPath(executable, sizeof(executable), path, ("Contents/MacOS/" + *name).c_str());
            if (Zentrova::File::IsFile(executable)) {
                return executable;
            }
        }
    }
    if (Zentrova::String::EqualNoCase(Zentrova::String::GetExtension(path), GetExecutableExtension())) {
        const char* file = Zentrova::File::GetFileName(path);
        const std::string stem(file, static_cast<size_t>(Zentrova::String::FindExtension(file) - file));
        return std::string(path) + "/Contents/MacOS/" + stem;
    }
    return path;
}

bool IsBundleExecutable(const char* path, const char* executablePath) {
    if (path == nullptr || executablePath == nullptr) {
        return false;
    }
    return Zentrova::String::EqualNoCase(GetBundleExecutablePath(path).c_str(), executablePath);
}

}  // namespace Duvaz
