// Locators: where the file that records a component's version is on this machine, and how to read
// it. The games' locators are anchored on the install path their installers stored in the registry
// emulation (SRegCompat); the installer engine also makes one for a fixed path. A locator keeps no
// state between calls: every read locates anew. Locators are copied only through Clone.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Duvaz/Version/ComponentXml.h"

namespace Version {

// How the located path is read.
using SourceKind = uint32_t;
inline constexpr SourceKind kSourceNone = 1;               // never added to a blueprint
inline constexpr SourceKind kSourceApplicationBundle = 4;  // a bundle's component XML
inline constexpr SourceKind kSourceGameBuild = 5;          // the online game's bundle version
inline constexpr SourceKind kSourceArchive = 6;            // an archive's component XML ("path#folder")
inline constexpr SourceKind kSourceFrameworkBundle = 8;    // as 4, for the service library bundles
inline constexpr SourceKind kSourceMachOSection = 9;       // an executable's component section
// Kinds 2, 3, 7 and 10 have no reader, and 0 and 11 or more are no kind: their reads fail.

// Where the registry emulation keeps a product's install path.
struct RegistryPath {
    uint32_t root = 0;        // 1 the current user's store, 2 the machine-wide store; others read nothing
    std::string key;          // '/' is kept as '\'
    std::string valueName;    // "InstallPath" for every product

    RegistryPath() = default;
    RegistryPath(uint32_t root_, const std::string& key_, const std::string& valueName_);

    // root at most 4, key and value name not empty.
    bool IsValid() const;
    // The folder path the value's alias data resolves to; out is cleared and false given for another
    // root or a value that is missing or no longer resolves.
    bool ReadInstallPath(std::string* out) const;
};

class ComponentLocator {
public:
    explicit ComponentLocator(SourceKind kind) : kind_(kind) {}
    virtual ~ComponentLocator() = default;

    // The path of the source; the base class locates nothing.
    virtual bool Locate(std::string* out) const;
    virtual std::unique_ptr<ComponentLocator> Clone() const;

    SourceKind Kind() const { return kind_; }
    // Every kind but kSourceNone.
    bool IsUsable() const { return kind_ != kSourceNone; }
    // Empties list, locates, then reads the located path by the kind. False, with the list empty or
    // holding what a failed parse appended, when nothing was located or the read failed.
    bool Read(ComponentRecords* list) const;

protected:
    ComponentLocator(const ComponentLocator&) = default;
    ComponentLocator& operator=(const ComponentLocator&) = default;

private:
    SourceKind kind_;
};

// The install path of a registry path joined with a relative path; with a fallback root (below 6)
// a second registry path of that root, the same key and value name is tried when the first fails.
class RegistryPathLocator : public ComponentLocator {
public:
    static constexpr uint32_t kNoFallback = 6;

    RegistryPathLocator(const RegistryPath& path, std::string relativePath, SourceKind kind)
        : RegistryPathLocator(path, kNoFallback, std::move(relativePath), kind) {}
    RegistryPathLocator(const RegistryPath& path, uint32_t fallbackRoot, std::string relativePath, SourceKind kind)
        : ComponentLocator(kind), primary_(path), fallbackRoot_(fallbackRoot), relativePath_(std::move(relativePath)) {}

    bool Locate(std::string* out) const override;
    std::unique_ptr<ComponentLocator> Clone() const override;

    const RegistryPath& Primary() const { return primary_; }
    uint32_t FallbackRoot() const { return fallbackRoot_; }
    const std::string& RelativePath() const { return relativePath_; }

private:
    bool TryRoot(const RegistryPath& path, std::string* out) const;

    RegistryPath primary_;
    uint32_t fallbackRoot_;
    std::string relativePath_;
};

// A fixed path: located always, whether or not anything is there.
class AbsolutePathLocator : public ComponentLocator {
public:
    AbsolutePathLocator(std::string path, SourceKind kind) : ComponentLocator(kind), path_(std::move(path)) {}
    bool Locate(std::string* out) const override;
    std::unique_ptr<ComponentLocator> Clone() const override;

private:
    std::string path_;
};

// The folder that holds the running application bundle joined with a relative path; located only
// when something exists there.
class ProcessPathLocator : public ComponentLocator {
public:
    ProcessPathLocator(std::string relativePath, SourceKind kind)
        : ComponentLocator(kind), relativePath_(std::move(relativePath)) {}
    bool Locate(std::string* out) const override;
    std::unique_ptr<ComponentLocator> Clone() const override;

private:
    std::string relativePath_;
};

// Reads a given path by kind, without a locator: 4 and 8, 6, 9 by their readers; every other kind
// (5 included) empties the list and fails.
bool ReadComponentVersion(const char* path, SourceKind kind, ComponentRecords* list);

}  // namespace Version
