// What the patch command files and the patch lists say, as the plan writers read it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

class PatchArchive;

// Up to 40 language codes of four characters and a zero byte; the list ends at the first empty one.
using PatchLanguageCode = std::array<char, 5>;
using PatchLanguageList = std::array<PatchLanguageCode, 40>;

// The code of a text's first four characters (up to its end).
inline PatchLanguageCode MakeLanguageCode(const std::string& text) {
    PatchLanguageCode code{};
    for (size_t i = 0; i < 4 && i < text.size() && text[i] != '\0'; ++i) {
        code[i] = text[i];
    }
    return code;
}
// The code's text: up to its terminator, four characters at most.
inline std::string LanguageCodeText(const PatchLanguageCode& code) {
    size_t length = 0;
    while (length < 4 && code[length] != '\0') {
        ++length;
    }
    return std::string(code.data(), length);
}

// What the command files of one patch say (the patcher's own fields hold the rest).
struct PatchCommandInfo {
    int32_t patchIndex = 0;
    bool isUniversal = false;
    std::string launcherPath;
    std::string patchVersion;
    // "{StartMenuShortcutName}" of the product data.
    std::string startMenuShortcutName;
    std::string component;
    std::string destBaseBuildNumber;
    std::string sourceBaseBuildNumber;
    std::string language;
    int32_t patchType = 0;  // 0 none, 1 "RetailToPTR", 2 "PTRToPTR"

    PatchCommandInfo();
};

// One repack line a section collects before writing it.
struct RepackPlanItem {
    std::string input0;
    std::string input1;
    std::string to;
    uint32_t size = 0;
    bool nonfatal = false;
    bool skipUninstall = false;
};

// Orders path keys: by extension, then by the whole key, both without regard to case.
struct PathKeyLess {
    bool operator()(const std::string& a, const std::string& b) const;
};

// One line of a patch list.
struct PatchListEntry {
    std::string sourceName;
    const char* archiveName = nullptr;  // an interned name, set by the source resolution
    PatchLanguageCode language{};
    std::string container;
    std::string listedPath;
    std::string targetPath;
    bool resolved = false;
    bool fromArchiveScan = false;
    bool isDelete = false;
    bool isRevert = false;
    bool isHardDiskFile = false;
    bool noBackup = false;
    bool isUninstallerFile = false;
    bool isRunOnce = false;
    bool foundAtTargetPath = false;
    uint32_t sourceSize = 0;
    const PatchArchive* archive = nullptr;
};

// Duplicate keys keep the order they were added in.
using PatchMap = std::multimap<std::string, PatchListEntry, PathKeyLess>;

struct NoCaseLess {
    bool operator()(const std::string& a, const std::string& b) const;
};

struct HardDiskFileRecord {
    std::string path;
    bool inBackup = false;
    PatchLanguageCode language{};
    uint32_t backupSize = 0;
};

struct HardDiskFileRecordLess {
    bool operator()(const HardDiskFileRecord& a, const HardDiskFileRecord& b) const {
        return NoCaseLess()(a.path, b.path);
    }
};

using HardDiskFileRecords = std::multiset<HardDiskFileRecord, HardDiskFileRecordLess>;
using UninstallerNames = std::set<std::string, NoCaseLess>;

struct ReuseArchiveEntry {
    std::string archivePath;
    std::string language;
};

struct MigrateRecord {
    std::string container;
    std::string language;
    int64_t size = 0;
    bool kvrcopy = false;
    int32_t minLevel = 0;
};

// A line the files-on-disk section queues for the rebuild of a language's backup archive: its
// language (or "base"), the name whose extension names the kind of file, and the finished line.
struct BackupRebuildLine {
    std::string language;
    std::string sourceName;
    std::string line;
};
using KvrCopySet = std::map<std::string, BackupRebuildLine, PathKeyLess>;
using KvrCopySets = std::array<KvrCopySet, 40>;
using BackupRebuildLines = std::vector<BackupRebuildLine>;
// One flag a language slot: its backup archive listing holds a file.
using LanguageFlags = std::array<bool, 40>;

using ReuseMap = std::map<int32_t, ReuseArchiveEntry>;
using MigrateMap = std::map<int32_t, MigrateRecord>;
