// Products installed side by side in build-numbered folders ("<base>.<build>", "<base>.beta.<build>",
// "<base>.ptr.<build>", each holding "<base>.app"): the build finder picks the newest build folder
// of the wanted channels, and the local build record holds the binary whose version is a product's
// local version together with that version. Searches use the file stack below the streaming layer.
#pragma once

#include <cstdint>
#include <string>

#include "Duvaz/Version/BundleVersion.h"

namespace Zentrova::File {
struct DirEntry;
}

namespace Duvaz {

class BuildFinder {
public:
    // Channel bits: the plain folders, the beta folders, the ptr folders.
    static constexpr int32_t kChannelPlain = 1;
    static constexpr int32_t kChannelBeta = 2;
    static constexpr int32_t kChannelPtr = 4;
    static constexpr int32_t kEveryChannel = -1;

    // Mask 0: the plain folders, and every channel when no plain one is found.
    explicit BuildFinder(int32_t channelMask) : mask_(channelMask) {}
    ~BuildFinder() = default;

    // Searches the folder that holds path for build folders of the base name of path (its file name
    // without the extension: ".../Game.app" searches for "Game.*").
    void Search(const char* path);

    // A build folder of build number 0 or more was found.
    bool Found() const { return build_ >= 0; }
    // The bundle inside the newest build folder found.
    const std::string& GetPath() const { return path_; }
    int32_t GetBuild() const { return build_; }
    int32_t GetChannel() const { return channel_; }

private:
    struct Walk;
    static bool VisitEntry(const Zentrova::File::DirEntry* entry);
    void Visit(Walk& walk, const char* folder, const char* name);

    int32_t mask_;
    std::string baseName_;
    int32_t build_ = -1;
    int32_t channel_ = 0;
    std::string path_;
};

// One per product: the full path of the binary whose version is read, and that version.
struct LocalBuildInfo {
    std::string path;
    Version::VersionNumber version;  // unset until read

    bool IsValid() const { return version.IsValid(); }
    // Reads the version again unless it is valid already and force is false; with useBuildFinder the
    // newest build folder of the channel mask beside path is read instead of path itself. True when
    // the version is valid.
    bool Refresh(bool force, bool useBuildFinder, int32_t channelMask);
    // Refresh(force, without the build finder), then the version.
    Version::VersionNumber GetVersion(bool force);
};

}  // namespace Duvaz
