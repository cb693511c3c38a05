// The model of what one install run does to the file system, pass by pass: what each path holds
// before and after every pass, the working (temporary) names of what the run creates, the checks
// the operations record their effects through, and the steps that carry the plan out and undo it.
// One process-wide instance, driven from the installer engine's thread only: it holds no lock and
// even a lookup may insert.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Script/AttributeParser.h"
#include "System/Status/InstallerStatus.h"
#include "Duvaz/AgentInstaller/Source/Script/UninstallInfo.h"
#include "System/String/String.h"

// SUCCESS when the path (with a backslash appended) has a root; else ERROR "{File%sNotFound} ...".
InstallerStatus IsAbsolutePath(const std::string& path);

// The places where the carrying-out steps meet the clock and the file layer's moves and deletes;
// tests replace them. The elevated agent is reached through its client (Duvaz::Admin), which has
// seams of its own.
struct ConflictManagerSeams {
    std::function<uint64_t()> clockMs;
    std::function<void(uint32_t)> sleepMs;
    std::function<bool(const char* from, const char* to)> move;
    std::function<bool(const char* path)> deleteFile;
};
// The seams in use; RestoreConflictManagerSeams puts the real ones back.
ConflictManagerSeams& GetConflictManagerSeams();
void RestoreConflictManagerSeams();

// True when the file or folder is gone; retried within the run's delete window, with the elevated
// agent as fallback. A link is unlinked, never followed.
bool DeleteWithRetry(const char* path);
// True when the object was moved; retried within the run's move window.
bool MoveWithRetry(const char* from, const char* to);

class ConflictManager {
public:
    enum ChangeState : int32_t {
        nothingIsHere = 0,
        fileWillBeRemoved = 1,
        fileWillBeCreated = 2,
        fileWillBeReplacedByFile = 3,
        fileWillBeReplacedByFolder = 4,
        fileIsHere = 5,
        folderWillBeRemoved = 6,
        folderWillBeCreated = 7,
        folderWillBeReplacedByFile = 8,
        folderIsHere = 9,
    };
    enum ObjectType : uint32_t { kNothing = 0, kFile = 1, kFolder = 2 };

    struct PassEntry {
        ChangeState state = nothingIsHere;
        const UninstallInfo* uninstall = nullptr;
        bool created = false;
        bool removed = false;
        std::string name;
    };
    struct ObjectRecord {
        ObjectRecord* parent = nullptr;
        bool readOnly = false;
        bool optional = true;
        bool grantEveryone = true;
        bool claimedExisting = false;
        std::vector<PassEntry> passes;
        std::string key;
    };
    struct RenameRecord {
        ObjectRecord* object = nullptr;
        std::string temporaryName;
        std::string finalName;
        std::string trashName;
    };
    // The order of CompareNoCase (ASCII letters folded to lower case, bytes unsigned, up to the first
    // NUL), inline: every lookup of a path compares whole paths many times.
    struct KeyLess {
        static unsigned char Fold(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }
        bool operator()(const std::string& a, const std::string& b) const {
            const auto* x = reinterpret_cast<const unsigned char*>(a.c_str());
            const auto* y = reinterpret_cast<const unsigned char*>(b.c_str());
            for (;; ++x, ++y) {
                const unsigned char cx = Fold(*x);
                const unsigned char cy = Fold(*y);
                if (cx != cy) return cx < cy;
                if (cx == 0) return false;
            }
        }
    };
    using PathSet = std::set<std::string, KeyLess>;

    static ConflictManager& Instance();

    // ---- the model ----
    ObjectRecord* FindOrAddObject(uint32_t pass, const std::string& path);
    void ExtendPasses(ObjectRecord* record, uint32_t pass);
    void ChooseTemporaryName(ObjectRecord* record, const char* suffix);
    std::string BuildWorkingPath(const ObjectRecord* record, uint32_t pass) const;
    std::string GetWorkingPath(uint32_t pass, const std::string& path);
    std::string GetWorkingPathForReading(uint32_t pass, const std::string& path);
    std::string GetWorkingPathBeforePass(const ObjectRecord* record, uint32_t pass) const;
    uint32_t GetResultingObjectType(uint32_t pass, const std::string& path);
    uint32_t GetPreviousObjectType(uint32_t pass, const std::string& path);
    bool IsChangedInLaterPass(uint32_t pass, const std::string& path);
    bool WasCreatedAsFile(uint32_t pass, const std::string& path);
    uint32_t GetLastPass() const;
    // Forgets every object and starts new retry windows.
    void Clear();
    size_t RecordCount() const { return records_.size(); }
    // The record of a path in installer form, or null; never adds.
    const ObjectRecord* Find(const std::string& path) const;

    // ---- recording ----
    InstallerStatus AddFile(uint32_t pass, const std::string& path, const UninstallInfo& uninstall,
                            const ConflictResolution& resolution, bool optional);
    InstallerStatus AddFileOptional(uint32_t pass, const std::string& path, const UninstallInfo& uninstall,
                                    const ConflictResolution& resolution, bool optional);
    InstallerStatus AddFolder(uint32_t pass, const std::string& path, const UninstallInfo& uninstall,
                              const ConflictResolution& resolution, bool optional, bool grantEveryone);
    InstallerStatus AddFolderOptional(uint32_t pass, const std::string& path, const UninstallInfo& uninstall,
                                      const ConflictResolution& resolution, bool optional, bool grantEveryone);
    InstallerStatus CreateFoldersForPath(uint32_t pass, const std::string& folder, const UninstallInfo& uninstall,
                                         ObjectRecord** out);
    InstallerStatus DeleteFile(uint32_t pass, const std::string& path);
    InstallerStatus DeleteFolder(uint32_t pass, const std::string& path);
    InstallerStatus IsFolderEmpty(uint32_t pass, const std::string& path, bool* empty);
    InstallerStatus FindObjectsRecursive(uint32_t pass, const std::string& folder, int depth);
    InstallerStatus ResolveConflictsAgainstFolderContents(uint32_t pass, const std::string& folder,
                                                          const ConflictResolution& resolution, bool warn);

    // ---- carrying out ----
    bool CreateAllObjects(std::vector<InstallerStatus>& results);
    bool CreateObjects(uint32_t pass, std::vector<InstallerStatus>& results);
    bool ResolveConflicts(std::vector<InstallerStatus>& results);
    void RemoveObjects(uint32_t pass, std::vector<InstallerStatus>& results);
    void ApplyRename(ObjectRecord* record, const std::string& temporaryName, const std::string& finalName,
                     const std::string& trashName);
    void UncreateAllObjects(std::vector<InstallerStatus>& results);
    void UncreateObjects(uint32_t pass, std::vector<InstallerStatus>& results);
    void DeleteOpenRepackOutput();

    // ---- the change list ----
    void CollectChanges(PathSet& addedFiles, PathSet& replacedFiles, PathSet& removedFiles, PathSet& addedFolders,
                        PathSet& replacedFolders, PathSet& removedFolders);
    void LogChangeList();
    void DumpKnownObjects();
    void DumpChangeList();

    static const char* StateName(int32_t state);
    static const char* UninstallTypeName(int32_t type);

private:
    using RecordMap = std::map<std::string, ObjectRecord, KeyLess>;
    InstallerStatus RecorderHead(uint32_t pass, const std::string& path, bool strip, const char* caller,
                                 std::string* out);
    void ClearOptionalUp(ObjectRecord* record);
    std::vector<ObjectRecord*> RecordsBelow(const std::string& folder);
    // Whether a name in the folder of parent may stand on disk: false only when the folder's
    // listing (taken once while recording) lacks it in any letter case.
    bool MayStandIn(const ObjectRecord* parent, const std::string& name);
    // Forgets the recording's folder listings: carrying out changes the folders.
    void DropListings() { listings_.clear(); }

    // A folder's entry names folded to lower case; listed false when the folder could not be listed.
    struct FolderListing {
        bool listed = false;
        std::set<std::string> folded;
    };

    // The record of a path folded to lower case (as KeyLess compares): a lookup hashes the path once
    // instead of comparing it with a dozen long neighbours.
    ObjectRecord* Lookup(const std::string& path) const;
    static std::string FoldedKey(const std::string& path);

    RecordMap records_;
    std::unordered_map<std::string, ObjectRecord*> index_;
    std::map<const ObjectRecord*, FolderListing> listings_;
};
