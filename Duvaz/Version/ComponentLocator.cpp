/*
 * Finds the file that records a component's version and passes its path to the reader for the
 * source kind. ComponentLocator::Read drives this: it empties the list, calls the virtual Locate,
 * checks the kind and returns what ReadByKind gives. The registry and process locators build their
 * path with Joined; the fixed one hands out its stored path. ReadComponentVersion enters the same
 * dispatch with a path the caller already has.
 */
#include "Duvaz/Version/ComponentLocator.h"

#include "Shared/Shared/SRegCompat/SRegCompat.h"
#include "System/File/File.h"

namespace Version {

namespace {

constexpr size_t kPathBuffer = 1025;

std::string Joined(const std::string& base, const std::string& relative) {
    char path[kPathBuffer];
    Zentrova::File::JoinPath(path, sizeof(path), base.c_str(), relative.c_str());
    return path;
}

// The readers of the kinds that have one.
bool ReadByKind(const char* path, SourceKind kind, ComponentRecords* list) {
    switch (kind) {
        case kSourceApplicationBundle:
        case kSourceFrameworkBundle:
            return ReadBundleComponentXml(path, list);
        case kSourceGameBuild:
            return ReadGameBuild(path, list);
        case kSourceArchive:
            return ReadArchiveComponentXml(path, list);
        case kSourceMachOSection:
            return ReadMachOComponentXml(path, list);
        default:
            // 2, 3 and 7 have no reader; 10 is left without one (no blueprint uses it).
            return false;
    }
}

}  // namespace

RegistryPath::RegistryPath(uint32_t root_, const std::string& key_, const std::string& valueName_)
    : root(root_), valueName(valueName_) {
    char backslashed[kPathBuffer];
    Zentrova::File::MakeBackslashPath(key_.c_str(), backslashed, sizeof(backslashed));
    // RegistryPathLocator::Locate builds its fallback from a key that has been through here
    // already, so converting twice must give the same key.
    key = backslashed;
}

// Passing this does not mean a path can be read: roots 0, 3 and 4 pass here, yet ReadInstallPath
// refuses them.
bool RegistryPath::IsValid() const { return root <= 4 && !key.empty() && !valueName.empty(); }

bool RegistryPath::ReadInstallPath(std::string* out) const {
    out->clear();
    uint32_t flags = 0;
    if (root == 1) {
        flags = SRegCompat::kCurrentUser;
    } else if (root == 2) {
        flags = SRegCompat::kLocalMachine;
    } else {
        return false;
    }
    char path[kPathBuffer] = {};
    if (!SRegCompat::ReadPathFromAlias(key.c_str(), valueName.c_str(), path, sizeof(path), flags)) {
        return false;
    }
    *out = path;
    return true;
}

bool ComponentLocator::Locate(std::string* /*out*/) const { return false; }

std::unique_ptr<ComponentLocator> ComponentLocator::Clone() const {
    // The copy constructor is protected, so std::make_unique could not call it; a member can.
    return std::unique_ptr<ComponentLocator>(new ComponentLocator(*this));
}

bool ComponentLocator::Read(ComponentRecords* list) const {
    list->clear();
    std::string path;
    if (!Locate(&path)) {
        return false;
    }
    // The check comes after Locate, so kind 1 is located before it fails. Kinds 2, 3, 7 and 10 get
    // past it and fail in ReadByKind.
    if (kind_ < 2 || kind_ > 10) {
        return false;
    }
    return ReadByKind(path.c_str(), kind_, list);
}

bool RegistryPathLocator::TryRoot(const RegistryPath& path, std::string* out) const {
    out->clear();
    std::string install;
    if (path.ReadInstallPath(&install)) {
        *out = Joined(install, relativePath_);
    }
    // Success is judged by the joined path, not by whether anything exists there.
    return !out->empty();
}

bool RegistryPathLocator::Locate(std::string* out) const {
    if (TryRoot(primary_, out)) {
        return true;
    }
    // With primary root 1 and fallback 2, the user's store is asked first, then the machine-wide
    // one. Fallbacks 3 to 5 are tried too but read nothing.
    if (fallbackRoot_ < kNoFallback) {
        RegistryPath second(fallbackRoot_, primary_.key, primary_.valueName);
        return TryRoot(second, out);
    }
    return false;
}

std::unique_ptr<ComponentLocator> RegistryPathLocator::Clone() const {
    return std::make_unique<RegistryPathLocator>(*this);
}

bool AbsolutePathLocator::Locate(std::string* out) const {
    *out = path_;
    return true;
}

std::unique_ptr<ComponentLocator> AbsolutePathLocator::Clone() const {
    return std::make_unique<AbsolutePathLocator>(*this);
}

bool ProcessPathLocator::Locate(std::string* out) const {
    char folder[1024];
    if (!Zentrova::File::GetAppDirectory(folder, sizeof(folder))) {
        return false;
    }
    *out = Joined(folder, relativePath_);
    // Unlike the other locators, this one asks the file system, and clears the path so that a
    // failure leaves none behind.
    if (Zentrova::File::GetPathKind(out->c_str()) == Zentrova::File::kKindMissing) {
        out->clear();
        return false;
    }
    return true;
}

std::unique_ptr<ComponentLocator> ProcessPathLocator::Clone() const {
    return std::make_unique<ProcessPathLocator>(*this);
}

bool ReadComponentVersion(const char* path, SourceKind kind, ComponentRecords* list) {
    list->clear();
    // ReadByKind has a reader for this kind, so it must be refused before the dispatch.
    if (kind == kSourceGameBuild) {
        return false;
    }
    return ReadByKind(path, kind, list);
}

}  // namespace Version
