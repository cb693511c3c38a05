// The ordered archives one patch application works on: the game's archives that the current
// streaming manifest lists, the update archives the product's update pattern recognises, and the
// cache archives that receive patched files and converted audio. Built and used on one thread; only
// the cancel flag may be raised from another.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Duvaz/OnDemand/ArchiveHelper.h"
#include "Duvaz/Util/Regex.h"
#include "System/Lock/Lock.h"

namespace Duvaz {

// What a set reads of its product.
struct ArchiveSetProduct {
    std::string selectedLocale;
    int32_t currentVersion = 0;  // the installed build
    std::string archiveOverrideSubpath;
    std::string updatePattern;  // groups "prefix", "dataset" and "build"
    std::string folderPattern;  // group "build"
    bool convertOgg = false;
    bool useSparse = false;
    bool fullpathHash = false;
    std::string installDir;
    std::string dataDir;
    bool baseUpdateFilesDirGiven = false;
    std::string baseUpdateFilesDir;
};

// Item flags of a manifest entry, as the set reads them.
inline constexpr uint32_t kItemLocale = 1;
inline constexpr uint32_t kItemOsData = 2;
inline constexpr uint32_t kItemUpdateArchive = 4;
inline constexpr uint32_t kItemFolderMode = 16;
inline constexpr uint32_t kItemSoundCache = 0x80000000u;

// Error codes of Build.
inline constexpr int32_t kArchiveSetNoProduct = 2421;
inline constexpr int32_t kArchiveSetBadItem = 2121;
inline constexpr int32_t kArchiveSetOpenFailed = 2111;

class ArchiveSet {
public:
    using ArchivePtr = Zentrova::Lock::RefPtr<ArchiveHelper>;

    struct FileRange {
        int32_t firstPiece = 0;
        int32_t lastPiece = 0;
        std::string path;
    };

    ArchiveSet(bool folderMode, bool openAsPlainFile);
    ~ArchiveSet();
    ArchiveSet(const ArchiveSet&) = delete;
    ArchiveSet& operator=(const ArchiveSet&) = delete;

    // 0, or 2421 without a product, 2121 when a manifest item stopped the walk, 2111 when an archive
    // failed to open. oldestPatchArchive (may be null): the lowest-priority archive with patch bits.
    int32_t Build(const ArchiveSetProduct* product, ArchivePtr* oldestPatchArchive = nullptr);
    // Gives every archive that is not a cache archive the range of the first file whose path equals
    // its own without regard to case.
    void AssignPieceRanges(const std::vector<FileRange>& files, int32_t pieceSize);
    // One manifest entry (its full local path and flags); false stops the build. Stores the product
    // and the pattern it needs when Build has not.
    bool AddItem(const ArchiveSetProduct& product, const char* name, uint32_t flags);
    // Sorts by priority, then kind, a cache archive before a plain one.
    void Sort();

    // The groups "prefix", "dataset" (a group that matched empty gives an empty data set) and "build".
    static bool ParseArchiveName(Util::Regex& pattern, const char* name, std::string* prefix, std::string* dataSet,
                                 int32_t* build);

    void Cancel() { cancelled_ = true; }
    bool IsBuilt() const { return built_; }
    bool IsFolderMode() const { return mode_ == kItemFolderMode; }
    const std::vector<ArchivePtr>& GetArchives() const { return archives_; }
    int32_t GetHighestBuild() const { return highestBuild_; }
    bool UsesAlternateData() const;

private:
    void UsePattern(const ArchiveSetProduct& product);
    void AddUpdateArchives(const std::string& prefix, const std::string& dataSet, int32_t build);
    void AddBaseArchives(const std::string& prefix, int32_t build);
    ArchiveHelper* AddArchive(const std::string& name, int32_t priority, uint32_t kind, bool cache,
                              const char* prefix = nullptr, bool countsBuild = true);
    void AddAlternateData();
    std::string FullPath(const std::string& name) const;

    const ArchiveSetProduct* product_ = nullptr;
    int32_t highestBuild_ = 0;
    bool built_ = false;
    std::atomic<bool> cancelled_{false};
    std::vector<ArchivePtr> archives_;
    std::unique_ptr<Util::Regex> pattern_;
    int32_t soundCacheCounter_ = 0;
    uint32_t mode_;
    bool openAsPlainFile_;
};

}  // namespace Duvaz
