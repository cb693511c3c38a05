// Update archives downloaded beforehand into a folder ("m3-120-130-OSX-patch.KVR",
// "roa-0-130-OSX-final.KVR"): one listing of the folder, the archive names of the supported games for
// this system, and the archive that brings an install from its current build forward. Beside them
// the fixed words that name this platform in requests, configuration tags and archive names, and
// the platform tokens of texts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Duvaz {

// The platform words. They stay the words of the system the maker's services and archive names
// were made for: the patch service and the archive names expect them as they are.
const char* GetPlatformName();         // "Mac": the tool versioner's component, configuration tags
const char* GetOsName();               // "OSX": "{OS}", cache names, download statistics, content tags
const char* GetExecutableExtension();  // "app": "{EXT}"
const char* GetCpuName();              // "PPC": "{CPU}" and "{PLATFORM}"
const char* GetCpuOsName();            // "PPC-OSX"

// Replaces "{CPU}", "{PLATFORM}", "{EXT}" and "{OS}", in that order, at every occurrence.
void ExpandPlatformTokens(std::string* text);

// The name pattern of update archives, before its tokens are expanded.
inline constexpr char kUpdateArchivePattern[] = "^(?:m3|gl2|roa)\\-(\\d+)\\-?(\\d+)?\\-{OS}-(Ptr-)?(final|patch)\\.KVR$";

class UpdateArchiveScan {
public:
    struct Entry {
        int32_t firstBuild;   // 0 for a full archive, else the build a patch starts from
        int32_t secondBuild;  // the build the archive brings (0 when the name has one number)
        std::string path;
    };

    // Nothing is read yet.
    UpdateArchiveScan(std::string folder, int32_t currentBuild)
        : folder_(std::move(folder)), currentBuild_(currentBuild) {}

    // The full archive of the highest build above the current one (the first of equal builds), else
    // the first patch that starts at the current build, else "". The folder is listed at the first
    // call only.
    std::string GetBestArchive();
    // Lists the folder now (again when called twice: entries then appear twice).
    void Scan();
    // How many archives apply: a newer full archive counts once, and each archive that starts at or
    // above the build it (or the current build) brings.
    int32_t CountApplicable();

    const std::vector<Entry>& Entries() const { return entries_; }

private:
    std::string folder_;
    int32_t currentBuild_;
    bool scanned_ = false;
    std::vector<Entry> entries_;
};

// The program that path denotes: a bundle folder's Contents/MacOS/<CFBundleExecutable> when its
// Info.plist names a file there (a name holding '/' names none), else an ".app" path's
// Contents/MacOS/<name without extension>, else the path itself.
std::string GetBundleExecutablePath(const char* path);
// Whether path denotes the executable (letter case ignored), as GetBundleExecutablePath names it.
bool IsBundleExecutable(const char* path, const char* executablePath);

}  // namespace Duvaz
