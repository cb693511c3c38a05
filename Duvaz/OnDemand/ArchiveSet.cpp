/*
 * Collects the archives for one product, puts them in priority order and opens them. Build walks
 * the manifest through WalkItem, and AddItem turns an entry into plain archives and caches by way
 * of AddArchive, the one place that appends to the list. The walk has to finish before alternate
 * data is added, because that step numbers its priorities above the highest build seen. Sorting
 * comes next, since opening runs backwards over the sorted list to find the oldest patch archive.
 * The product is kept by pointer, so it must outlive its use by the set.
 */
#include "Duvaz/OnDemand/ArchiveSet.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstdio>

#include "Duvaz/OnDemand/CacheResolver.h"
#include "Duvaz/Version/UpdateArchives.h"
#include "System/File/File.h"
#include "System/File/Path.h"
#include "System/Streaming/ManifestInfo.h"
#include "System/String/String.h"

namespace Duvaz {

namespace {

constexpr size_t kPathBufferSize = 1025;

std::string Format(const char* format, const std::string& a, const std::string& b, int32_t n) {
    char buffer[kPathBufferSize];
    std::snprintf(buffer, sizeof(buffer), format, a.c_str(), b.c_str(), n);
    return buffer;
}

bool Equal(const std::string& a, const std::string& b) { return Zentrova::String::EqualNoCase(a.c_str(), b.c_str()); }

// A named group of the last match: false when the group is unknown or took no part in the match.
bool MatchedGroup(Util::Regex& pattern, const char* name, std::string* out) {
    if (!pattern.matched || pattern.code == nullptr) {
        return false;
    }
    const int number = pcre2_substring_number_from_name(pattern.code, reinterpret_cast<PCRE2_SPTR>(name));
    // PCRE2 answers an unknown name with a negative code. Group n has its bounds at 2n and 2n + 1,
    // so both indexes must fit the array before it is read.
    if (number <= 0 || 2 * number + 1 >= Util::Regex::kOffsetCount) {
        return false;
    }
    const int32_t begin = pattern.offsets[2 * number];
    const int32_t end = pattern.offsets[2 * number + 1];
    // Equal bounds pass, which tells an empty group from an absent one: for game-update-100.KVR
    // the data set comes back as true with an empty string.
    if (begin < 0 || end < begin || static_cast<size_t>(end) > pattern.subject.size()) {
        return false;
    }
    out->assign(pattern.subject, begin, end - begin);
    return true;
}

}  // namespace

ArchiveSet::ArchiveSet(bool folderMode, bool openAsPlainFile)
    : mode_(folderMode ? kItemFolderMode : 0), openAsPlainFile_(openAsPlainFile) {}

ArchiveSet::~ArchiveSet() = default;

bool ArchiveSet::UsesAlternateData() const {
    // product_ is null until UsePattern has run, so the answer is false before the first AddItem
    // or Build.
    return mode_ == 0 && product_ != nullptr && !product_->archiveOverrideSubpath.empty() &&
           CacheResolver::IsChineseLocale(product_->selectedLocale.c_str());
}

std::string ArchiveSet::FullPath(const std::string& name) const {
    std::string path = name;
    if (!Zentrova::File::IsAbsolutePath(name.c_str())) {
        char buffer[kPathBufferSize];
        Zentrova::File::JoinPath(buffer, sizeof(buffer), product_->dataDir.c_str(), name.c_str());
        path = buffer;
    }
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

void ArchiveSet::UsePattern(const ArchiveSetProduct& product) {
    product_ = &product;
    const std::string& text = mode_ == 0 ? product.updatePattern : product.folderPattern;
    pattern_ = std::make_unique<Util::Regex>(text.c_str());
}

bool ArchiveSet::ParseArchiveName(Util::Regex& pattern, const char* name, std::string* prefix, std::string* dataSet,
                                  int32_t* build) {
    std::string buildText;
    // An empty data set is a valid result that selects the base update later. The outputs may be
    // partly written when this fails, so read them only after true.
    if (!pattern.Match(name) || !pattern.GetNamedGroup("prefix", prefix) || !MatchedGroup(pattern, "dataset", dataSet) ||
        !pattern.GetNamedGroup("build", &buildText)) {
        return false;
    }
    *build = std::atoi(buildText.c_str());
    return true;
}

ArchiveHelper* ArchiveSet::AddArchive(const std::string& name, int32_t priority, uint32_t kind, bool cache,
                                      const char* prefix, bool countsBuild) {
    // Folder mode has no caches, so callers may ask for one regardless and get null. A request
    // with cache false is never refused, which AddAlternateData relies on when it uses the result
    // directly.
    if (cache && mode_ != 0) {
        return nullptr;
    }
    ArchivePtr archive(new ArchiveHelper(FullPath(name), priority, kind, product_->useSparse, cache, prefix,
                                         openAsPlainFile_));
    archives_.push_back(archive);
    if (countsBuild) {
        highestBuild_ = std::max(highestBuild_, priority);
    }
    return archive.Get();
}

// The base update is one archive of kind 2 with a view for base data and one for the locale. Its
// caches are split instead: kind 0 for base, kind 2 for the locale. The sound caches are listed
// whatever convertOgg says, unlike those of the other data sets.
void ArchiveSet::AddBaseArchives(const std::string& prefix, int32_t build) {
    const std::string& locale = product_->selectedLocale;
    char name[kPathBufferSize];
    std::snprintf(name, sizeof(name), "%s-%d.KVR", prefix.c_str(), build);
    ArchiveHelper* base = AddArchive(name, build, 2, false, nullptr, false);
    if (base != nullptr) {
        base->AddView("base");
        base->AddView(locale);
        if (UsesAlternateData()) {
            base->AddView(locale + "-alternate/alternate");
        }
    }
    std::snprintf(name, sizeof(name), "Cache/patch-base-%d.KVR", build);
    AddArchive(name, build, 0, true);
    std::snprintf(name, sizeof(name), "Cache/soundcache-patch-base-%d.KVR", build);
    AddArchive(name, build, 0, true);
    AddArchive(Format("Cache/%s/patch-%s-%d.KVR", locale, locale, build), build, 2, true);
    if (UsesAlternateData()) {
        std::snprintf(name, sizeof(name), "Cache/%s/patch-alternate-%d.KVR", locale.c_str(), build);
        // Priority -1 lies below the 0 of plain archives, so Sort puts this cache behind them.
        AddArchive(name, -1, 2, true);
    }
    AddArchive(Format("Cache/%s/soundcache-patch-%s-%d.KVR", locale, locale, build), build, 2, true);
}

void ArchiveSet::AddUpdateArchives(const std::string& prefix, const std::string& dataSet, int32_t build) {
    if (build > product_->currentVersion) {
        return;
    }
    // Counted before the data set is looked at: a frFR update of build 101 on an enUS product adds
    // no archive, yet raises highestBuild_ to at least 101.
    highestBuild_ = std::max(highestBuild_, build);
    if (dataSet.empty()) {
        AddBaseArchives(prefix, build);
        return;
    }
    std::string folder = dataSet + "/";
    uint32_t kind = 0;
    if (Equal(dataSet, product_->selectedLocale)) {
        kind = 2;
    } else if (Equal(dataSet, GetOsName())) {
        kind = 1;
    } else if (Equal(dataSet, "base")) {
        kind = 0;
        if (product_->baseUpdateFilesDirGiven) {
            // Used as given, with no slash added: "shared/" leads to
            // shared/game-update-base-101.KVR and Cache/shared/patch-base-101.KVR.
            folder = product_->baseUpdateFilesDir;
        }
    } else {
        return;
    }
    AddArchive(Format("%s%s-%d.KVR", folder, prefix, build), build, kind, false);
    AddArchive(Format("Cache/%spatch-%s-%d.KVR", folder, dataSet, build), build, kind, true);
    if (product_->convertOgg) {
        AddArchive(Format("Cache/%ssoundcache-patch-%s-%d.KVR", folder, dataSet, build), build, kind, true);
    }
}

bool ArchiveSet::AddItem(const ArchiveSetProduct& product, const char* name, uint32_t flags) {
    if (product_ != &product || pattern_ == nullptr) {
        UsePattern(product);
    }
    // Entries of the other mode are skipped with true, because false would stop the whole walk.
    if ((flags & kItemFolderMode) != mode_) {
        return true;
    }
    if ((flags & kItemUpdateArchive) != 0) {
        if (mode_ == 0) {
            std::string prefix;
            std::string dataSet;
            int32_t build = 0;
            if (!ParseArchiveName(*pattern_, name, &prefix, &dataSet, &build)) {
                return false;
            }
            AddUpdateArchives(prefix, dataSet, build);
            return true;
        }
        int32_t build = 0;
        if (!pattern_->Match(name) || !pattern_->GetNamedGroupInt("build", &build)) {
            return false;
        }
        if (build <= product.currentVersion) {
            AddArchive(name, build, 0, false);
        }
        return true;
    }
    const uint32_t kind = (flags & kItemLocale) != 0 ? 2 : (flags & kItemOsData) != 0 ? 1 : 0;
    const bool relativeNames = mode_ == 0 && product.fullpathHash;
    AddArchive(name, 0, kind, false, relativeNames ? product.installDir.c_str() : nullptr);
    if ((flags & kItemSoundCache) != 0 && product.convertOgg) {
        if ((flags & kItemLocale) != 0) {
            AddArchive(Format("Cache/%s/soundcache-%s.kvr", product.selectedLocale, product.selectedLocale, 0), 0, 2,
                       true);
        } else {
            char cache[kPathBufferSize];
            // Numbers follow the order of the AddItem calls and count only sound archives without
            // the locale flag, so reordering the entries renames the caches.
            std::snprintf(cache, sizeof(cache), "Cache/soundcache-%d.kvr", soundCacheCounter_++);
            AddArchive(cache, 0, 0, true);
        }
    }
    return true;
}

void ArchiveSet::AddAlternateData() {
    // Read before the AddArchive call below, which raises highestBuild_ itself. With a highest
    // build of 100 the alternate archive gets priority 101, and the primary views get 102, 103 and
    // so on in the order of adding, the alternate archive last.
    const int32_t highest = highestBuild_;
    AddArchive("alternate.KVR", highest + 1, 2, false)->AddView("alternate");
    int32_t priority = highest + 2;
    for (const ArchivePtr& archive : archives_) {
        archive->SetPrimaryView(product_->archiveOverrideSubpath, priority++);
    }
}

void ArchiveSet::Sort() {
    // Archives that tie on all three tests keep the order they were added in, which needs the
    // stable sort.
    std::stable_sort(archives_.begin(), archives_.end(), [](const ArchivePtr& a, const ArchivePtr& b) {
        if (a->GetPriority() != b->GetPriority()) {
            return a->GetPriority() > b->GetPriority();
        }
        if (a->GetKind() != b->GetKind()) {
            return a->GetKind() > b->GetKind();
        }
        return a->IsCreatable() && !b->IsCreatable();
    });
}

namespace {

struct WalkContext {
    ArchiveSet* set;
    const ArchiveSetProduct* product;
};

bool WalkItem(void* context, const Zentrova::Streaming::FileInfoRecord* record) {
    // The context is a local of Build, valid only while the walk runs.
    auto* walk = static_cast<WalkContext*>(context);
    return walk->set->AddItem(*walk->product, record->fullPath.c_str(), record->flags);
}

}  // namespace

int32_t ArchiveSet::Build(const ArchiveSetProduct* product, ArchivePtr* oldestPatchArchive) {
    if (product == nullptr) {
        return kArchiveSetNoProduct;
    }
    if (built_) {
        return 0;
    }
    UsePattern(*product);
    WalkContext context{this, product};
    Zentrova::Streaming::ManifestPtr manifest = Zentrova::Streaming::GetManifestInfo();
    if (manifest.Get() != nullptr && !manifest->ForEachFileInfo(WalkItem, &context)) {
        return kArchiveSetBadItem;
    }
    if (UsesAlternateData()) {
        AddAlternateData();
    }
    Sort();
    ArchivePtr oldest;
    // Lowest priority first, so the first archive found with patch bits is the oldest. The bits
    // are asked for only after the archive has been opened.
    for (auto it = archives_.rbegin(); it != archives_.rend() && !cancelled_; ++it) {
        if (!(*it)->Open(true)) {
            return kArchiveSetOpenFailed;
        }
        if (oldest.Get() == nullptr && (*it)->HasPatchBits()) {
            oldest = *it;
        }
    }
    if (oldestPatchArchive != nullptr) {
        *oldestPatchArchive = oldest;
    }
    built_ = true;
    return 0;
}

void ArchiveSet::AssignPieceRanges(const std::vector<FileRange>& files, int32_t pieceSize) {
    for (const ArchivePtr& archive : archives_) {
        if (archive->IsCreatable()) {
            continue;
        }
        for (const FileRange& file : files) {
            if (Equal(file.path, archive->GetPath())) {
                archive->SetPieceRange(file.firstPiece, file.lastPiece, pieceSize);
                break;
            }
        }
    }
}

}  // namespace Duvaz
