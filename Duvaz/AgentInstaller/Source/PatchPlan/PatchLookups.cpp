#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/Script/LocalizationTable.h"
#include "Duvaz/AgentInstaller/Source/PatchPlan/PatchArchive.h"
#include "Duvaz/AgentInstaller/Source/PatchPlan/PatcherSpecific.h"
#include "System/File/Path.h"
#include "System/Kevra/Enumerators.h"
#include "System/Kevra/SFile.h"
#include "System/String/String.h"

namespace {

constexpr uint32_t kBackupOpenParameter = 10000;
constexpr uint32_t kBackupEnumerationFlags = Zentrova::Kevra::kEnumRecursive | Zentrova::Kevra::kEnumFiles;

// The localized text of a token made from data: expanded, then read as a format of no arguments, so
// "%%" gives '%' and a text that would still convert something stands as it is.
std::string LocalizedTokenText(const std::string& name) {
    std::string expanded = InstallerLocalization::Instance().ExpandFiltered(
        "{" + name + "}", [](std::string_view token, std::string_view value) { return IsSafeTranslation(token, value); });
    std::vector<std::string_view> conversions;
    if (ListPrintfConversions(expanded, conversions) && conversions.empty()) {
        return ReplaceAll(expanded, "%%", "%");
    }
    return expanded;
}

// Opens the entry's source in the run's archives: the target path first for an entry of a container,
// then the listed path in the container's archive (any run archive when none is open by that name).
bool OpenEntrySource(PatchListEntry& entry, const std::string& installFolder, SFileHandle** file, uint64_t* archive) {
    if (entry.container.empty()) {
        return OpenRunArchiveFile(entry.listedPath, file, archive);
    }
    if (OpenRunArchiveFile(ConvertToInstallerPath(entry.targetPath), file, archive)) {
        entry.foundAtTargetPath = true;
        return true;
    }
    std::string container = entry.container;
    const uint64_t holder = FindRunArchiveByName(ConvertToInstallerPath(installFolder) + StripTrailingSeparators(container));
    if (holder == 0) {
        return OpenRunArchiveFile(entry.listedPath, file, archive);
    }
    *file = nullptr;
    if (SFileOpenFileEx(holder, entry.listedPath.c_str(), nullptr, 0, file, nullptr, -1) == 1 && *file != nullptr) {
        *archive = holder;
        return true;
    }
    if (*file != nullptr) {
        SFileCloseFile(*file);
        *file = nullptr;
    }
    return false;
}

}  // namespace

PatchListEntry* FindPatchEntry(PatchMap& patchMap, const std::string& path, const char* language) {
    const std::string wanted = LanguageCodeText(MakeLanguageCode(language != nullptr ? language : ""));
    const auto range = patchMap.equal_range(ConvertToNativePath(path));
    for (auto it = range.first; it != range.second; ++it) {
        if (Zentrova::String::CompareNoCase(LanguageCodeText(it->second.language).c_str(), wanted.c_str()) == 0) {
            return &it->second;
        }
    }
    return nullptr;
}

HardDiskFileRecord* FindHardDiskFileRecord(HardDiskFileRecords& hdFileRecords, const std::string& path,
                                           const char* language) {
    HardDiskFileRecord probe;
    probe.path = path;
    const auto range = hdFileRecords.equal_range(probe);
    for (auto it = range.first; it != range.second; ++it) {
        const std::string recordLanguage = LanguageCodeText(it->language);
        if (Zentrova::String::CompareNoCase(recordLanguage.c_str(), language != nullptr ? language : "") == 0 ||
            Zentrova::String::CompareNoCase(recordLanguage.c_str(), "base") == 0) {
            // The set orders by path alone: the other fields may change in place.
            return const_cast<HardDiskFileRecord*>(&*it);
        }
    }
    return nullptr;
}

void PatcherSpecific::AttachArchiveName(uint64_t archive, const char* name) {
    const char* pooled = InternString(name);
    uint32_t value = 0;
    for (size_t i = 0; i < archiveUserNames_.size() && value == 0; ++i) {
        if (archiveUserNames_[i] == pooled) {
            value = static_cast<uint32_t>(i + 1);
        }
    }
    if (value == 0) {
        archiveUserNames_.push_back(pooled);
        value = static_cast<uint32_t>(archiveUserNames_.size());
    }
    SFileSetArchiveUserValue(archive, value);
}

const char* PatcherSpecific::ArchiveNameOfUserValue(uint32_t value) const {
    return value >= 1 && value <= archiveUserNames_.size() ? archiveUserNames_[value - 1] : nullptr;
}

InstallerStatus PatcherSpecific::ResolveSourcesInOpenArchives(const char* language, const std::string& installFolder,
                                                              PatchMap& patchMap, bool selector) {
    const std::string wanted = language != nullptr ? std::string(language, strnlen(language, 4)) : "";
    for (auto& [key, entry] : patchMap) {
        if (entry.resolved || entry.isHardDiskFile || entry.isRevert == selector) {
            continue;
        }
        if (!wanted.empty() && LanguageCodeText(entry.language) != wanted) {
            continue;
        }
        SFileHandle* file = nullptr;
        uint64_t archive = 0;
        if (!OpenEntrySource(entry, installFolder, &file, &archive)) {
            continue;
        }
        const uint32_t size = static_cast<uint32_t>(SFileGetFileSize(file));
        SFileCloseFile(file);
        const char* name = ArchiveNameOfUserValue(SFileGetArchiveUserValue(archive));
        if (name == nullptr) {
            continue;
        }
        entry.sourceSize = std::max(entry.sourceSize, size);
        entry.archiveName = name;
        entry.resolved = true;
    }
    return InstallerStatus();
}

InstallerStatus PatcherSpecific::ListBackupArchive(const char* path, const std::string& language) {
    uint64_t archive = 0;
    InstallerStatus result = OpenInstallArchive(path != nullptr ? path : "", kBackupOpenParameter, 0, &archive);
    if (result.IsFailure()) {
        return result;
    }
    {
        ArchiveNames names;
        InstallerStatus opened = names.Open(archive, kBackupEnumerationFlags);
        if (opened.IsFailure()) {
            SFileCloseArchive(archive);
            return opened;
        }
        std::map<std::string, uint32_t>& listing = languageFileLists[language];
        listing.clear();
        std::string name;
        bool deletionMarker = false;
        for (;;) {
            const InstallerStatus step = names.Next(&name, &deletionMarker);
            MergeStatus(result, step);
            if (step.IsFailure() || name.empty()) {
                break;
            }
            SFileHandle* file = nullptr;
            if (SFileOpenFileEx(archive, name.c_str(), nullptr, 0, &file, nullptr, -1) == 1 && file != nullptr) {
                const uint64_t size = SFileGetFileSize(file);
                if (size <= 0xFFFFFFFFull) {
                    listing.emplace(ConvertToNativePath(name), static_cast<uint32_t>(size));
                }
            }
            if (file != nullptr) {
                SFileCloseFile(file);
            }
        }
    }
    SFileCloseArchive(archive);
    return result;
}

InstallerStatus PatcherSpecific::MergeBackupArchiveListing(const char* path, const char* language, bool& hasListing,
                                                           HardDiskFileRecords& hdFileRecords) {
    const std::string code = language != nullptr ? language : "";
    ListBackupArchive(path, code);
    const auto found = languageFileLists.find(code);
    if (found == languageFileLists.end()) {
        return InstallerStatus();
    }
    for (const auto& [name, size] : found->second) {
        hasListing = true;
        HardDiskFileRecord* record = FindHardDiskFileRecord(hdFileRecords, name, code.c_str());
        if (record == nullptr) {
            HardDiskFileRecord added;
            added.path = ConvertToNativePath(name);
            added.language = MakeLanguageCode(code.c_str());
            record = const_cast<HardDiskFileRecord*>(&*hdFileRecords.insert(added));
        }
        record->inBackup = true;
        record->backupSize = size;
    }
    return InstallerStatus();
}

bool MakeProgressMessage(bool migrating, const char* extension, std::string& lastExtension, const char* archivePath,
                         std::string& message) {
    std::string current = extension != nullptr ? extension : "";
    if (Zentrova::String::CompareNoCase(current.c_str(), lastExtension.c_str()) == 0) {
        return false;
    }
    lastExtension = current;
    std::string key = "MeaningOfExtension" + ToUpperCase(current);
    if (!InstallerLocalization::Instance().Has(key)) {
        key = "UnknownExtension";
    }
    const std::string kind = LocalizedTokenText(key);
    std::string text = FormatLocalizedString(migrating ? "{Migrating%sInto%s}" : "{Installing%sInto%s}", kind.c_str(),
                                             Zentrova::File::GetFileName(archivePath));
    message = EscapeHtml(text);
    return true;
}
