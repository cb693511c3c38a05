// The archive scan: per language, the product's archives of the install join this run, the patch
// map's sources are resolved in them, and the newer patch-set archives add what the lists lack.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Script/FileOperation.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/Operations/ProductFacts.h"
#include "Duvaz/AgentInstaller/Source/PatchPlan/PatchArchive.h"
#include "Duvaz/AgentInstaller/Source/PatchPlan/PatcherSpecific.h"
#include "System/File/Path.h"
#include "System/Kevra/Enumerators.h"
#include "System/Kevra/SFile.h"

namespace {

// The two bases keep the tables apart in the parameter given to an archive: entry 3 of the
// language table gets 10003, entry 1 of the patch-set table 20001. All parts of one patch set
// share its number.
constexpr uint32_t kLanguageArchiveParameter = 10000;
constexpr uint32_t kPatchSetArchiveParameter = 20000;
constexpr uint32_t kScanEnumerationOptions =
    Zentrova::Kevra::kEnumRecursive | Zentrova::Kevra::kEnumFiles | Zentrova::Kevra::kEnumDeletionMarkers;

// An archive the scan opened: in the run while it is held, closed with it.
class ScanArchive {
public:
    explicit ScanArchive(uint64_t handle) : handle_(handle), scope_(handle) {}
    ~ScanArchive() { SFileCloseArchive(handle_); }
    // A copy would close the same handle a second time, so archives are held and moved through
    // unique_ptr.
    ScanArchive(const ScanArchive&) = delete;
    ScanArchive& operator=(const ScanArchive&) = delete;
    uint64_t Handle() const { return handle_; }

private:
    uint64_t handle_;
    RunArchiveScope scope_;
};

// Both ends are included: with a range of 1 to 2, level 2 passes and level 3 does not.
bool InDataLevels(int32_t level, int32_t minimum, int32_t maximum) { return minimum <= level && level <= maximum; }

}  // namespace

// An empty or null language matches every archive. "base" and "vtor" both exclude per-language
// archives and differ in serviceOnly; any other code takes the per-language ones, whatever their
// serviceOnly flag.
bool PatcherSpecific::ArchiveMatchesLanguage(bool perLanguage, bool serviceOnly, const char* language) {
    if (language == nullptr || language[0] == '\0') {
        return true;
    }
    // Comparing 5 characters includes the terminating zero, so only the exact word matches and a
    // longer code starting with it does not.
    if (std::strncmp(language, "base", 5) == 0) {
        return !perLanguage && !serviceOnly;
    }
    if (std::strncmp(language, "vtor", 5) == 0) {
        return !perLanguage && serviceOnly;
    }
    return perLanguage;
}

InstallerStatus PatcherSpecific::CollectArchiveFiles(const std::string& installFolder, PatchMap& patchMap,
                                                     const PatchCommandInfo& info) {
    PatchLanguageList languages{};
    InstallerStatus result = GetPatchLanguages(languages, installFolder, patchMap);
    if (result.code > kInstallerWarning) {
        return result;
    }
    for (const PatchLanguageCode& code : languages) {
        // The list has a fixed size, and the first empty code ends it.
        if (code[0] == '\0') {
            break;
        }
        const std::string language = LanguageCodeText(code);
        MergeStatus(result, CollectArchiveFilesForLanguage(language.c_str(), installFolder, patchMap, info));
        if (result.code > kInstallerWarning) {
            return result;
        }
    }
    return result;
}

// Works in a fixed order: open the language archives, resolve the map's sources in them, open the
// patch sets, resolve again, then add the files that only newer patch sets hold. The vectors keep
// the archives open through all of this and close them on every return.
InstallerStatus PatcherSpecific::CollectArchiveFilesForLanguage(const char* language, const std::string& installFolder,
                                                                PatchMap& patchMap, const PatchCommandInfo& info) {
    InstallerStatus result;
    const int32_t level = ProductFacts::FindCommonDataArchive(installFolder);
    std::vector<std::unique_ptr<ScanArchive>> languageArchives;
    // A failed open gives null instead of an error, since the caller decides what it means: only a
    // required language archive stops the scan, and a patch set that does not open is passed over.
    const auto open = [this, &installFolder](const std::string& name, uint32_t parameter) -> std::unique_ptr<ScanArchive> {
        uint64_t handle = 0;
        if (OpenInstallArchive(installFolder + name, parameter, 0, &handle).IsFailure()) {
            return nullptr;
        }
        AttachArchiveName(handle, name.c_str());
        return std::make_unique<ScanArchive>(handle);
    };

    const std::vector<LanguageArchiveInfo> entries =
        GetLanguageArchives(installFolder, std::to_string(LeadingDecimal(info.sourceBaseBuildNumber.c_str())).c_str(),
                            info.patchType);
    for (size_t i = 0; i < entries.size(); ++i) {
        const LanguageArchiveInfo& entry = entries[i];
        if (!InDataLevels(level, entry.minDataLevel, entry.maxDataLevel) ||
            !ArchiveMatchesLanguage(entry.perLanguage, entry.serviceOnly, language)) {
            continue;
        }
        // Language archives are named after the destination build, while the patch sets further
        // down use the source build.
        const std::string name = ExpandArchiveName(entry.name.c_str(), language, info.destBaseBuildNumber.c_str());
        // FixFonts is given the path, so it runs before the scan opens that archive.
        if (fixFonts && entry.fixFonts) {
            FixFonts(ConvertToNativePath(installFolder + name).c_str());
        }
        std::unique_ptr<ScanArchive> archive = open(name, kLanguageArchiveParameter + static_cast<uint32_t>(i));
        if (archive != nullptr) {
            languageArchives.push_back(std::move(archive));
        } else if (entry.required) {
            return InstallerStatus(kInstallerError,
                                   FormatLocalizedString("{CouldntOpenFile%s} {ContactTechSupport}",
                                                         Zentrova::File::GetFileName(name.c_str())),
                                   {108, ""});
        }
    }
    // This pass runs before any patch set is open, so it sees none of them. The second pass below
    // repeats it with them open and passes true.
    MergeStatus(result, ResolveSourcesInOpenArchives(language, installFolder, patchMap, false));
    if (result.code >= kInstallerError || info.isUniversal) {
        return result;
    }

    // The patch-set archives in the order they opened, each with whether it is newer than the install.
    std::vector<std::pair<std::unique_ptr<ScanArchive>, bool>> patchSets;
    const int32_t maxIndex = GetMaxPatchIndex();
    const PatchSetArchiveInfo* sets = GetPatchSetArchives(info.patchType);
    const int32_t setCount = sets != nullptr ? GetPatchSetArchiveCount(info.patchType) : 0;
    for (int32_t i = 0; i < setCount; ++i) {
        const PatchSetArchiveInfo& set = sets[i];
        if (!InDataLevels(level, set.minDataLevel, set.maxDataLevel) ||
            !ArchiveMatchesLanguage(set.perLanguage, set.serviceOnly, language)) {
            continue;
        }
        const uint32_t parameter = kPatchSetArchiveParameter + static_cast<uint32_t>(i);
        const std::string baseName = ExpandArchiveName(set.name, language, info.sourceBaseBuildNumber.c_str());
        // The set's base archive counts as newer only if the install is at patch index 0.
        if (std::unique_ptr<ScanArchive> archive = open(baseName, parameter)) {
            patchSets.emplace_back(std::move(archive), info.patchIndex == 0);
        }
        if (set.partNamePattern == nullptr || set.partNamePattern[0] == '\0') {
            continue;
        }
        // Numbered parts start at 2, the base archive standing for the first. With patchIndex 2
        // and maxIndex 4, part 2 is not newer, while parts 3 and 4 are.
        for (int32_t m = 2; m <= maxIndex; ++m) {
            char pattern[1024];
            // The part number goes in first; language and build are then expanded in the resulting
            // name.
            std::snprintf(pattern, sizeof pattern, set.partNamePattern, m);
            const std::string name = ExpandArchiveName(pattern, language, info.sourceBaseBuildNumber.c_str());
            if (std::unique_ptr<ScanArchive> archive = open(name, parameter)) {
                patchSets.emplace_back(std::move(archive), m >= info.patchIndex + 1);
            }
        }
    }
    MergeStatus(result, ResolveSourcesInOpenArchives(language, installFolder, patchMap, true));
    if (result.code > kInstallerWarning) {
        return result;
    }

    // Goes backwards from the archive opened last and stops at the first that is not newer. For
    // one set with parts 2 to 4 and patchIndex 2, it visits part 4, then part 3, and ends at part
    // 2. The order matters: the first archive to supply a name wins.
    for (auto it = patchSets.rbegin(); it != patchSets.rend() && it->second; ++it) {
        const uint64_t archive = it->first->Handle();
        ArchiveNames names;
        MergeStatus(result, names.Open(archive, kScanEnumerationOptions));
        if (result.code >= kInstallerError) {
            return result;
        }
        std::string name;
        bool deletionMarker = false;
        for (;;) {
            MergeStatus(result, names.Next(&name, &deletionMarker));
            if (result.code >= kInstallerError) {
                return result;
            }
            if (name.empty()) {
                break;
            }
            // The name is already covered, either by the patch map or by an archive visited
            // earlier in this walk.
            if (FindPatchEntry(patchMap, name, language) != nullptr) {
                continue;
            }
            // A marker becomes a delete entry. Being in the map, it also keeps an older archive
            // visited later from bringing the file back.
            if (deletionMarker) {
                patchMap.insert({ConvertToNativePath(name), MakeDeleteEntry(language)});
                continue;
            }
            SFileHandle* file = nullptr;
            // The file is opened in this particular archive, so the size read is that of its own
            // version. It is needed only for the size and closed right after.
            if (SFileOpenFileEx(archive, name.c_str(), nullptr, 0, &file, nullptr, -1) == 0 || file == nullptr) {
                if (file != nullptr) {
                    SFileCloseFile(file);
                }
                MergeStatus(result, InstallerStatus(kInstallerError,
                                                    FormatLocalizedString("{Error%dOpening%sInArchive%s} "
                                                                          "{ContactTechSupport} "
                                                                          "(KVRFile::OpenFromArchive)",
                                                                          static_cast<int>(SFileGetLastError()),
                                                                          name.c_str(),
                                                                          GetArchiveDisplayName(archive).c_str()),
                                                    {108, ""}));
                return result;
            }
            const uint64_t size = SFileGetFileSize(file);
            SFileCloseFile(file);
            PatchListEntry entry;
            entry.archiveName = ArchiveNameOfUserValue(SFileGetArchiveUserValue(archive));
            entry.fromArchiveScan = true;
            // The field has 32 bits. A larger size is stored as 0 and not cut down: 0x100000010
            // would otherwise appear as 16 bytes.
            entry.sourceSize = size <= 0xFFFFFFFFull ? static_cast<uint32_t>(size) : 0;
            entry.language = MakeLanguageCode(language);
            // Both resolve passes are over by now, so the entry has to arrive complete, with its
            // archive already named.
            entry.resolved = true;
            patchMap.insert({ConvertToNativePath(name), std::move(entry)});
        }
    }
    return result;
}
