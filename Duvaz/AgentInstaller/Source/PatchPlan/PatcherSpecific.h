// The product object of a game that is being patched, and the patch plan generator's home: its
// fields hold what the patch's command files and lists said. One object per installer run, used on
// the engine's thread only.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Script/InstallerProduct.h"
#include "System/Status/InstallerStatus.h"
#include "Duvaz/AgentInstaller/Source/Script/KVRFile.h"
#include "Duvaz/AgentInstaller/Source/PatchPlan/PatchRecords.h"
#include "Duvaz/AgentInstaller/Source/Engine/ProductSlots.h"

class BufferedTextFile;
class PlanLines;
class PatchArchive;
namespace Version {
class ComponentCatalog;
}

// A language archive and a patch-set archive of a product, as the archive scan takes them: a name
// pattern for the product's ExpandArchiveName, the data levels it applies to, and the language filter.
struct LanguageArchiveInfo {
    std::string name;
    bool required = false;
    int32_t minDataLevel = 0;
    int32_t maxDataLevel = 0;
    bool perLanguage = false;
    bool fixFonts = false;
    bool serviceOnly = false;
};
struct PatchSetArchiveInfo {
    const char* name = "";
    // printf pattern with one integer conversion for parts 2, 3, ...; empty: no parts.
    const char* partNamePattern = "";
    int32_t minDataLevel = 0;
    int32_t maxDataLevel = 0;
    bool perLanguage = false;
    bool unused = false;
    bool serviceOnly = false;
};

// Reads the four version parts of the bundle or file at a path; true when read.
using VersionReader = bool (*)(const char* path, int32_t parts[4]);
// A relation between the installed and the expected version; the prefix names what was read.
using VersionCheck = InstallerStatus (*)(InstallerStatus* out, const char* prefix, const int32_t installed[4],
                                         const int32_t expected[4]);

InstallerStatus VersionGreaterThanEqual(InstallerStatus* out, const char* prefix, const int32_t installed[4],
                                        const int32_t expected[4]);
InstallerStatus VersionLessThan(InstallerStatus* out, const char* prefix, const int32_t installed[4],
                                const int32_t expected[4]);
InstallerStatus VersionEqualTo(InstallerStatus* out, const char* prefix, const int32_t installed[4],
                               const int32_t expected[4]);
InstallerStatus VersionNotEqualTo(InstallerStatus* out, const char* prefix, const int32_t installed[4],
                                  const int32_t expected[4]);

// The two readers the version lines use.
bool ReadFileVersionParts(const char* path, int32_t parts[4]);
bool ReadProductVersionParts(const char* path, int32_t parts[4]);

// The value reader of "SetLauncher": a quoted text or the first word (at most 255 characters),
// without a leading "$(InstallPath)\".
InstallerStatus ReadLauncherPath(const char* value, std::string* path);
// The value reader of "Language": the first word, at most four characters, into locale (5 bytes);
// ERROR unless exactly four were read.
InstallerStatus SetLanguage(const char* value, char locale[5]);

// The one check of a path or name a patch list or command file gives: ERROR id 111 "Refused path
// \"%s\" in %s line %u. {ContactTechSupport}" for an empty one (when emptyRefused), an absolute one
// ('/', '\' or a drive letter) or one with a ".." component.
InstallerStatus CheckListedPath(const std::string& path, const char* listName, uint32_t line, bool emptyRefused);
// That check's refusal.
InstallerStatus RefusedListedPath(const std::string& path, const char* listName, uint32_t line);

// The leading decimal number of a text (optional sign), 0 when there is none, kept inside 32 bits.
int32_t LeadingDecimal(const char* text);
// The same in 64 bits (kept inside them).
int64_t LeadingDecimal64(const char* text);
// The path without a leading "$(InstallPath)\" (15 characters, exact).
std::string WithoutInstallPathPrefix(const std::string& path);

// The five font files wiped by "FixFonts", in order.
extern const char* const kFixFontNames[5];
// Overwrites the stored data of one file of the archive file at path with zero bytes, 32768 at most
// a write, only inside the archive file; false for a missing file, no stored data, a range past the
// file's end, or a failed open or write.
bool ZeroFileInArchive(const char* archivePath, const char* name);
// Zeroes size bytes of the file at path from offset, only when they lie inside the file.
bool ZeroStoredRange(const char* path, uint64_t offset, uint32_t size);
// The (offset, count) writes that zero size bytes from offset: 32768 bytes at most each, in order.
std::vector<std::pair<uint64_t, uint32_t>> PlanZeroWrites(uint64_t offset, uint32_t size);

class PatcherSpecific : public BaseProductSpecific {
public:
    static constexpr size_t kStringPoolSize = 8192;
    static constexpr size_t kMaxLanguageCodes = 40;

    const char* languageCodes[kMaxLanguageCodes] = {};
    bool ignoreBackupKvr = false;
    bool isToolsPatch = false;
    bool isStandalonePatch = false;
    int32_t migrationMode = 0;
    bool fixFonts = false;
    bool allowPatchSplitting = false;
    ReuseMap reuseMap;
    MigrateMap migrateMap;
    std::string manifestFile;
    char stringPool[kStringPoolSize] = {};
    std::string installedPath;
    std::string sourceVersion;
    std::string targetVersion;
    std::map<std::string, std::map<std::string, uint32_t>> languageFileLists;

    PatcherSpecific() = default;
    ~PatcherSpecific() override = default;

    // Base slots the patch mode answers.
    InstallerStatus Prepare(KVRArchive& tome) override;
    bool IsDatasetIncluded(const std::vector<std::string>& datasets) override;
    std::string GetInstalledPath() override;
    bool UsesStreaming() override;
    bool ShowReleaseNotes() override;
    std::string GetWindowTitle() override;
    bool UsesProductDefinitions() override;

    // The game's slots.
    virtual InstallerStatus SetLanguage(const std::string& installFolder, PatchLanguageList& languages) = 0;
    virtual std::string ExpandArchiveName(const char* pattern, const char* language, const char* baseBuild) = 0;
    virtual std::string GetPatchNotesFileName(const char* language) = 0;
    virtual const char* GetPatchArchiveName(bool isBase, int32_t index, const char* language,
                                            const char* destBaseBuildNumber, int32_t patchType) = 0;
    virtual std::string GetBackupArchiveName(const char* language, const char* sourceBaseBuildNumber,
                                             int32_t patchType) = 0;
    virtual std::string GetNewBackupArchiveName(const char* language, const char* destBaseBuildNumber,
                                                int32_t patchType) = 0;
    virtual std::string GetOSXBaseArchive(const char* language) = 0;
    virtual int32_t GetInstalledExpansionLevel(const std::string& installFolder) = 0;
    virtual std::string GetPartialArchiveName(int32_t index, int32_t first, int32_t second) = 0;
    virtual void ParsePatchArchiveName(const char* fileName, int32_t* first, int32_t* second) = 0;
    virtual std::string GetExpansionOnlyListName(int32_t level) = 0;
    virtual std::vector<LanguageArchiveInfo>& GetLanguageArchives(const std::string& folder, const char* buildNumber,
                                                                  int32_t patchType) = 0;
    virtual const PatchSetArchiveInfo* GetPatchSetArchives(int32_t patchType) = 0;
    virtual int32_t GetPatchSetArchiveCount(int32_t patchType) = 0;
    virtual int32_t GetMaxPatchIndex() = 0;
    virtual int32_t GetExpansionLevelCount() = 0;
    virtual bool HasBackupArchive(const char* language) = 0;
    virtual bool IsLanguageInstalled(const char* folder, const char* language) = 0;
    virtual bool UseBaseArchive(const char* language, bool flag) = 0;
    // Slots with defaults.
    virtual InstallerStatus CheckProductCode(const std::string& installFolder, const std::string& productCode);
    virtual bool IsPatchEntryDone(bool isLastLanguage, const char* language);
    virtual InstallerStatus GetPatchLanguages(PatchLanguageList& languages, const std::string& installFolder,
                                              const PatchMap& patchMap);
    virtual void SetSubNameRegistryKey(const char* text);

    // The pooled copy of text: equal texts give one pointer, valid as long as the object lives. A
    // text the pool's first block cannot take goes to a further block, never cut.
    const char* InternString(const char* text);
    // printf-style into 4096 bytes ("%I64" read as "%ll"), at most 4095 characters.
    static std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

    // Reads one patch command file of the archive into the fields and info.
    InstallerStatus ReadPatchCommandFile(const std::string& installFolder, const PatchArchive& archive,
                                         PatchCommandInfo& info, const std::string& fileName);
    // The version lines.
    InstallerStatus CompareVersion(const std::string& installFolder, const char* value, VersionReader reader,
                                   VersionCheck check);
    InstallerStatus CompareComponentVersion(const std::string& installFolder, const char* value, VersionReader reader,
                                            VersionCheck check);

    // Reads every list of one archive in order; stops at the first ERROR.
    InstallerStatus ReadPatchLists(int32_t installedLevel, PatchMap& patchMap, HardDiskFileRecords& hdFileRecords,
                                   UninstallerNames& uninstallerNames, const PatchArchive& archive);
    InstallerStatus RemoveExpansionOnlyFiles(int32_t installedLevel, PatchMap& patchMap, const PatchArchive& archive);

    // ---- Lookups and backup listings ----
    // For the entries of language (empty: any; else exactly) that are neither resolved nor hard-disk
    // files and whose isRevert differs from selector: the run's archive that holds their source.
    // Entries found in an archive with an attached name become resolved. Always SUCCESS.
    InstallerStatus ResolveSourcesInOpenArchives(const char* language, const std::string& installFolder,
                                                 PatchMap& patchMap, bool selector);
    // Replaces the language's listing with the names and sizes of the backup archive at path, when the
    // archive and its enumeration open; the worst status of those steps.
    InstallerStatus ListBackupArchive(const char* path, const std::string& language);
    // Lists the backup archive and marks each listed name's hard-disk record as in the backup (a new
    // record for names without one); hasListing becomes true when the listing holds a name.
    InstallerStatus MergeBackupArchiveListing(const char* path, const char* language, bool& hasListing,
                                              HardDiskFileRecords& hdFileRecords);
    // Attaches the interned name to an archive the scan opened: the archive's user value becomes the
    // name's number (from 1), never a pointer.
    void AttachArchiveName(uint64_t archive, const char* name);
    // The name a user value stands for; null for 0 or a number no name has.
    const char* ArchiveNameOfUserValue(uint32_t value) const;

    // ---- Plan sections ----
    // Creates "InstallerFileList.xml" in the temporary data folder and writes the setup lines.
    InstallerStatus WriteSetupSection(BufferedTextFile& plan, const std::string& logText,
                                      const std::string& installFolder);
    InstallerStatus WritePatchNotesSection(BufferedTextFile& plan, const std::string& installFolder,
                                           std::vector<RepackPlanItem>& planItems,
                                           const PatchLanguageList& patchLanguages);
    virtual InstallerStatus WritePostPatchActions(BufferedTextFile& plan, const PatchCommandInfo& info);
    // Closes the open archive elements, the install element, then the file.
    virtual InstallerStatus WriteClosingSection(BufferedTextFile& plan, int32_t openArchiveCount);
    // The partial archives beside the first patch archive, then every patch archive, each one archive
    // element that stays open; openArchiveCount grows by one a line.
    InstallerStatus WriteOpenPatchArchives(BufferedTextFile& plan, const std::vector<uint64_t>& patchArchives,
                                           int32_t& openArchiveCount);
    // Deletes of the temporary files (regular files only, links never entered) up to 15 folder levels
    // below the install folder; nothing when it is no local folder.
    virtual InstallerStatus WriteTemporaryFileCleanup(BufferedTextFile& plan, const char* folder,
                                                      const PatchLanguageList& patchLanguages);
    InstallerStatus WriteMigrationSection(BufferedTextFile& plan, const std::string& installFolder,
                                          const PatchLanguageList& patchLanguages, int32_t installedLevel);
    InstallerStatus WriteDeleteListSection(BufferedTextFile& plan, const std::string& installFolder);

    // ---- Preparation and the plan driver ----
    // Reads the patch's lists into the working set and writes the plan, section by section; the
    // patch archives are closed once the open-archives section is written.
    InstallerStatus WritePatchPlan(int32_t installedLevel, const std::string& sourceInstallFolder, PatchCommandInfo info,
                                   const std::string& installFolder,
                                   std::vector<std::unique_ptr<PatchArchive>>& patchArchives);

    // ---- The archive scan ----
    // Per language of the patch: the product's language archives, the source resolution, and the
    // names of the newer patch-set archives the lists do not carry; archives closed per language.
    InstallerStatus CollectArchiveFiles(const std::string& installFolder, PatchMap& patchMap,
                                        const PatchCommandInfo& info);
    InstallerStatus CollectArchiveFilesForLanguage(const char* language, const std::string& installFolder,
                                                   PatchMap& patchMap, const PatchCommandInfo& info);
    static bool ArchiveMatchesLanguage(bool perLanguage, bool serviceOnly, const char* language);

    // The loose files on disk: from each language's backup archive, from the old files, as copy
    // patches, and the reverted files from the base archive; every entry written leaves the map, and
    // the lines of the backup archive rebuild are queued.
    InstallerStatus WriteFilesOnDiskSection(BufferedTextFile& plan, const std::string& targetFolder,
                                            const PatchLanguageList& patchLanguages, std::string sourceFolder,
                                            const LanguageFlags& languageHasBackupListing, PatchMap& patchMap,
                                            HardDiskFileRecords& hdFileRecords, std::vector<RepackPlanItem>& planItems,
                                            KvrCopySets& kvrCopySets, BackupRebuildLines& backupPartRebuildLines,
                                            BackupRebuildLines& basePartRebuildLines,
                                            BackupRebuildLines& diskPartRebuildLines, const PatchCommandInfo& info);

    // The new patch archives, per language one pass a archive index; every entry written leaves the map.
    InstallerStatus WritePatchArchiveSections(BufferedTextFile& plan, const PatchLanguageList& patchLanguages,
                                              const PatchCommandInfo& info, PatchMap& patchMap);
    // The kvr copies of the files of the product's archives that the scan found, one archive element
    // at a time.
    void WriteMigrationLines(PlanLines& lines, PatchMap& patchMap, const char* language, const char* passArchive,
                             bool split);
    void WriteCopyPatchLines(PlanLines& lines, PatchMap& copyPatchMap, const char* language, const char* passArchive,
                             bool split);
    void WritePatchLinesPerArchive(PlanLines& lines, const PatchCommandInfo& info, PatchMap& patchMap,
                                   const std::set<std::string>& containingArchives, const char* language,
                                   const char* passArchive, bool split);
    // The split rule: counts the entry and takes it when the count before it, over 100, is odd.
    bool SplitTakesEntry();
    // The rebuild of each taking-part language's backup archive from the queued lines.
    InstallerStatus WriteBackupRebuildSection(BufferedTextFile& plan, const PatchLanguageList& patchLanguages,
                                              const std::string& installFolder, const PatchCommandInfo& info,
                                              const LanguageFlags& languageHasBackupListing,
                                              const KvrCopySets& kvrCopySets,
                                              const BackupRebuildLines& backupPartRebuildLines,
                                              const BackupRebuildLines& basePartRebuildLines,
                                              const BackupRebuildLines& diskPartRebuildLines);

    // Entries the split rule was asked about in this plan (each plan starts at 0).
    int32_t patchSplitCounter = 0;

    // A catalog of the product's own blueprint set, made for each component line.
    virtual std::unique_ptr<Version::ComponentCatalog> MakeComponentCatalog();

    // True when all five fonts of the archive file were wiped; stops at the first that fails.
    bool FixFonts(const char* archivePath);

private:
    std::vector<const char*> archiveUserNames_;
    std::vector<std::unique_ptr<char[]>> furtherPools_;
    std::vector<size_t> furtherPoolSizes_;
};

// The list readers.
InstallerStatus ReadPatchList(PatchMap& patchMap, const PatchArchive& archive);
InstallerStatus ReadExpansionOnlyList(const std::string& listName, PatchMap& patchMap, const PatchArchive& archive);
InstallerStatus ReadRevertList(PatchMap& patchMap, const PatchArchive& archive);
InstallerStatus ReadHardDiskFileList(PatchMap& patchMap, HardDiskFileRecords& hdFileRecords,
                                     UninstallerNames& uninstallerNames, const PatchArchive& archive);
InstallerStatus ReadReuseList(ReuseMap& reuseMap, const PatchArchive& archive);
InstallerStatus ReadMigrateList(MigrateMap& migrateMap, const PatchArchive& archive);
// An entry that deletes the file: language and container from the field, resolved.
PatchListEntry MakeDeleteEntry(const std::string& languageField);

// ---- Lookups ----
// The first entry of the path's key (native form) whose language is the first four characters of
// language, without regard to case; null when none.
PatchListEntry* FindPatchEntry(PatchMap& patchMap, const std::string& path, const char* language);
// The first record of the path (without regard to case) whose language is language or "base".
HardDiskFileRecord* FindHardDiskFileRecord(HardDiskFileRecords& hdFileRecords, const std::string& path,
                                           const char* language);
// When extension differs from lastExtension (without regard to case): lastExtension becomes it and
// message the escaped "{Migrating%sInto%s}" or "{Installing%sInto%s}" text of the extension's kind and
// the archive's file name; true. Else false, nothing changed.
bool MakeProgressMessage(bool migrating, const char* extension, std::string& lastExtension, const char* archivePath,
                         std::string& message);

// ---- Delete and preallocation lists ----
// The entries of "delete.lst" as written, without regard to case (the first kept), each with its line.
using DeleteSet = std::map<std::string, uint32_t, NoCaseLess>;
struct PreallocationItem {
    std::string path;
    int64_t size = 0;
    int32_t count = 0;
};
// "delete.lst" of the run's archives; the set is unchanged when it cannot be read.
InstallerStatus ReadDeleteList(DeleteSet& deleteSet);
// The lines of "preallocate.lst" whose language is one of patchLanguages (without regard to case).
InstallerStatus ReadPreallocateList(std::vector<PreallocationItem>& items, const PatchLanguageList& patchLanguages);
// The preallocation section; nothing, and SUCCESS, when the list cannot be read.
InstallerStatus WritePreallocationSection(BufferedTextFile& plan, const PatchLanguageList& patchLanguages);

// The extension of the last component is "Temporary" or "Trash", without regard to case.
bool IsTemporaryFileName(const char* path);

// ---- Patch archive passes ----
// Whether the first four characters of the entry's language are the language's.
bool IsEntryOfLanguage(const PatchListEntry& entry, const char* language);
// Some entry of the language that is no hard-disk file.
bool HasPendingPatchesForLanguage(const PatchMap& patchMap, const char* language);
// The delete markers of the language; their entries leave the map.
void WriteDeleteMarkerLines(PlanLines& lines, PatchMap& patchMap, const char* language);
// Entries of the language in an archive add the archive's name to containingArchives; the others
// (no hard-disk files, none the scan found) move to copyPatchMap.
void PartitionPendingPatches(PatchMap& patchMap, PatchMap& copyPatchMap, std::set<std::string>& containingArchives,
                             const char* language);
// The first four characters of code equal those of an entry of the list (up to its first empty one).
bool IsListedLanguage(const char* code, const PatchLanguageList& patchLanguages);
// The path itself is a folder (a link to one is not).
bool IsExistingFolder(const char* path);
// The first "Versions\\Base" folder of name (either separator, letter case counts) renamed to
// "Versions\\Base<build>", when a separator follows it; else name unchanged.
std::string RewriteBaseVersionFolder(const std::string& name, const std::string& build);
