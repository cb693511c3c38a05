/*
 * Finds the newest build folder beside a product's path and reads the version of the bundle in it.
 * Search scans the folder, VisitEntry passes on its directories, and Visit keeps the highest build
 * seen so far. That result stays in the finder, so Refresh makes a new finder for each search.
 */
#include "Duvaz/Version/BuildFinder.h"

#include "Duvaz/Util/Regex.h"
#include "Shared/Shared/Util/Numbers.h"
#include "System/File/File.h"
#include "System/String/String.h"
#include "System/String/Text.h"

namespace Duvaz {

namespace {

constexpr size_t kPathBuffer = 1024;
constexpr size_t kPathLimit = 1023;

}  // namespace

// Travels through the directory scan as its context pointer; it lives in Search's frame, which
// outlasts both scans.
struct BuildFinder::Walk {
    BuildFinder* finder;
    Zentrova::File::StackRef stack;
    Util::Regex pattern;
};

void BuildFinder::Search(const char* path) {
    char folder[kPathBuffer];
    char name[kPathBuffer];
    Zentrova::File::SplitPath(path, folder, sizeof(folder), name, sizeof(name));
    const char* extension = Zentrova::String::FindExtension(name);
    baseName_.assign(name, static_cast<size_t>(extension - name));
    // The base name is matched as written: "Game (Test)" holds no group and "Game+" no repetition.
    const std::string pattern = "^" + Util::EscapeRegexText(baseName_) + "\\.(?:\\w+\\.)?(\\d*)$";
    // In "Game.beta.120" the optional word takes "beta." and the group captures "120";
    // "Game.a.b.5" has one word too many and does not match.
    Walk walk{this, Zentrova::File::LocalStackRef(), Util::Regex(pattern.c_str())};
    Zentrova::File::ProcessDirFast(walk.stack, folder, &walk, &VisitEntry, false);
    if (!Found() && mask_ == 0) {
        mask_ = kEveryChannel;
        Zentrova::File::ProcessDirFast(walk.stack, folder, &walk, &VisitEntry, false);
    }
}

bool BuildFinder::VisitEntry(const Zentrova::File::DirEntry* entry) {
    auto* walk = static_cast<Walk*>(entry->context);
    if (entry->isDirectory != 0) {
        walk->finder->Visit(*walk, entry->directory, entry->name);
    }
    return true;
}

void BuildFinder::Visit(Walk& walk, const char* folder, const char* name) {
    using Zentrova::String::EqualsNoCaseN;
    const std::string beta = baseName_ + ".beta.";
    const std::string ptr = baseName_ + ".ptr.";
    const std::string plain = baseName_ + ".";
    int32_t channel = 0;
    // Beta and ptr come before plain, because the plain prefix "Game." also fits "Game.beta.120".
    if (EqualsNoCaseN(name, beta.c_str(), beta.size())) {
        channel = kChannelBeta;
    } else if (EqualsNoCaseN(name, ptr.c_str(), ptr.size())) {
        channel = kChannelPtr;
    } else if (EqualsNoCaseN(name, plain.c_str(), plain.size())) {
        channel = kChannelPlain;
    }
    if ((channel & (mask_ == 0 ? kChannelPlain : mask_)) == 0) {
        return;
    }
    char entryFolder[kPathBuffer];
    char candidate[kPathBuffer];
    Zentrova::File::JoinPath(entryFolder, sizeof(entryFolder), folder, name);
    Zentrova::File::JoinPath(candidate, sizeof(candidate), entryFolder, (baseName_ + ".app").c_str());
    if (!Zentrova::File::IsDirectoryOnStack(walk.stack, candidate)) {
        return;
    }
    if (!walk.pattern.Match(name)) {
        return;
    }
    int32_t build = 0;
    // Offsets 2 and 3 bound the first group. "Game.beta." captures nothing, so its build stays 0,
    // which still beats the initial -1.
    const int32_t start = walk.pattern.offsets[2];
    const int32_t end = walk.pattern.offsets[3];
    if (start >= 0 && end > start) {
        build = Shared::StringToInt(
            walk.pattern.subject.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
    }
    const std::string found = candidate;
    // On equal builds the first one visited stays. A path of 1023 characters fills the buffer and
    // may have been cut, so it is refused.
    if (build > build_ && found.size() < kPathLimit) {
        build_ = build;
        channel_ = channel;
        path_ = found;
    }
}

bool LocalBuildInfo::Refresh(bool force, bool useBuildFinder, int32_t channelMask) {
    if (!force && IsValid()) {
        return true;
    }
    // Cleared before the search, so a failed one leaves no old version behind.
    version = Version::VersionNumber::Unset;
    std::string binary = path;
    if (useBuildFinder) {
        BuildFinder finder(channelMask);
        finder.Search(path.c_str());
        if (!finder.Found()) {
            return false;
        }
        binary = finder.GetPath();
    }
    Version::GetFileVersion(binary, &version);
    return IsValid();
}

Version::VersionNumber LocalBuildInfo::GetVersion(bool force) {
    Refresh(force, false, 0);
    return version;
}

}  // namespace Duvaz
