/*
 * Tells the shared patch code what is particular to Ashvale Realms: the languages and expansion
 * levels an install folder holds, the names of its archives, and the cache clean-up in the plan.
 * The constructor sets the fixed facts, and the overrides work out the rest from the folder or
 * from the codes and numbers passed in. Languages and expansion level are looked up once per
 * folder and then kept by the object, so later changes on disk go unseen. Install folders are
 * joined to names as plain text, so they must end in a separator.
 */
#include "Duvaz/AgentInstaller/Source/Products/AshvalePatcher.h"

#include <cstring>
#include <set>

#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/PatchPlan/PlanLines.h"
#include "Duvaz/Version/ComponentCatalog.h"
#include "Duvaz/Version/ComponentLocator.h"
#include "Duvaz/Version/UpdateArchives.h"
#include "Duvaz/Version/VersionNumber.h"
#include "Shared/Shared/SRegCompat/SRegCompat.h"
#include "System/File/File.h"

namespace {

const char* const kApplicationName = "Ashvale Realms.app";
const char* const kRegistryKey = "Ashvale Realms";
const char* const kLauncherName = "Ashvale Realms Launcher.app";
// The component reader of this kind finds nothing here, so the product code check passes.
constexpr Version::SourceKind kProductCodeSourceKind = 2;

// A folder that has an archive's name does not count as the archive.
bool IsLocalFileAt(const std::string& path) {
    return Zentrova::File::IsLocalFile(ConvertToNativePath(path).c_str());
}

// The first five bytes compared, terminator included.
bool IsCode(const char* code, const char* expected) { return std::strncmp(code, expected, 5) == 0; }

}  // namespace

// The order matters: found languages are listed in it, so the folders deDE and enUS give base,
// enUS, deDE. The list is built on the first call and shared after that.
const std::vector<const char*>& AshvaleLanguageCodes() {
    static const std::vector<const char*> kCodes = {"base", "enUS", "koKR", "enGB", "frFR", "deDE",
                                                    "esES", "zhCN", "zhTW", "enCN", "enTW", "ruRU",
                                                    "esMX", "ptBR", "ptPT", "itIT"};
    return kCodes;
}

bool MatchPatchArchiveName(const char* fileName, int32_t* first, int32_t* second) {
    // The pattern's platform token is replaced first: left in, it never matches a real name.
    std::string pattern = Duvaz::kUpdateArchivePattern;
    // The tokens are expanded in a copy, so the shared pattern stays as it is.
    Duvaz::ExpandPlatformTokens(&pattern);
    // A null name is read as an empty one, which does not match.
    return Version::MatchTwoNumbers(pattern.c_str(), fileName != nullptr ? fileName : "", first, second);
}

// 9 comes back from GetMaxPatchIndex and 4 from GetExpansionLevelCount; the name is the OS X base
// archive.
RoAPatcherSpecific::RoAPatcherSpecific() : GamePatcherSpecific(9, 4, "Data\\base-OSX.KVR") {
    applicationName = kApplicationName;
    bootstrapArchives = MakeBootstrapArchives({"{BootstrapEXE}", "{Bundle}standalone.KVR",
                                               "{BootstrapPath}roa-patch.KVR", "{BootstrapPath}roa-final.KVR"});
    FillLanguageCodes(languageCodes, AshvaleLanguageCodes());
}

bool StoreAshvaleInstallPath(const std::string& installFolder) {
    const std::string folder = ConvertToNativePath(installFolder);
    // InstallPath goes first: when it cannot be stored, the launcher is not written either and
    // nothing is flushed.
    if (!SRegCompat::WritePathAsAlias(kRegistryKey, "InstallPath", folder.c_str(), SRegCompat::kLocalMachine)) {
        return false;
    }
    const std::string launcher = ConvertToNativePath(installFolder + kLauncherName);
    SRegCompat::WritePathAsAlias(kRegistryKey, "GamePath", launcher.c_str(), SRegCompat::kLocalMachine);
    // One flush after both writes covers the two values.
    SRegCompat::Flush();
    return true;
}

bool RoAPatcherSpecific::StoreInstallPath(const std::string& installFolder) {
    return StoreAshvaleInstallPath(installFolder);
}

int32_t RoAPatcherSpecific::GetComponentBlueprintSet() { return Version::kProductOnlineGame; }

InstallerStatus RoAPatcherSpecific::SetLanguage(const std::string& installFolder, PatchLanguageList& languages) {
    // The lookup runs only when this folder has no kept answer. List and status are kept as a
    // pair, so an error comes back with the list it belongs to.
    const auto& answer = languageAnswers_.Get(installFolder, [this, &installFolder] {
        const auto present = [&installFolder](const char* code) {
            return Zentrova::File::IsLocalDirectory(
                ConvertToNativePath(FormatText("%sData\\%s", installFolder.c_str(), code)).c_str());
        };
        size_t added = 0;
        // The list starts with "base" even without such a folder, while added counts only the
        // folders found. A real Data\base folder therefore gives a second "base" entry.
        const PatchLanguageList list = ListPresentLanguages(languageCodes, present, &added);
        return std::make_pair(list, LanguagesFoundStatus(added));
    });
    // The list is handed over on an error too; it then holds just "base".
    languages = answer.first;
    return answer.second;
}

std::string RoAPatcherSpecific::ExpandArchiveName(const char* pattern, const char* language, const char*) {
    constexpr size_t kNameLimit = 511;
    // The limit bounds the reading as well as the copy, so a pattern of 600 characters is cut to
    // its first 511.
    std::string out(pattern, strnlen(pattern, kNameLimit));
    const std::string code(language, strnlen(language, 4));
    // The search resumes behind the inserted code, so "*****" with enGB becomes "enGB*" and the
    // last star stays.
    for (size_t at = out.find("****"); at != std::string::npos; at = out.find("****", at + code.size())) {
        out.replace(at, 4, code);
    }
    if (out.size() > kNameLimit) {
        out.resize(kNameLimit);
    }
    return out;
}

std::string RoAPatcherSpecific::GetPatchNotesFileName(const char* language) {
    return FormatText("Data\\%s\\patch-%s.txt", language, language);
}

// The number in the name runs one ahead of the index, and the first archive has none: index 0
// gives patch.KVR, index 2 gives patch-3.KVR.
const char* RoAPatcherSpecific::GetPatchArchiveName(bool isBase, int32_t index, const char* language, const char*,
                                                    int32_t) {
    std::string name;
    if (isBase) {
        name = index == 0 ? "Data\\patch.KVR" : FormatText("Data\\patch-%d.KVR", index + 1);
    } else {
        name = index == 0 ? FormatText("Data\\%s\\patch-%s.KVR", language, language)
                          : FormatText("Data\\%s\\patch-%s-%d.KVR", language, language, index + 1);
    }
    // The local string ends with this call, so the returned pointer has to come from the interned
    // text.
    return InternString(name.c_str());
}

int32_t RoAPatcherSpecific::GetInstalledExpansionLevel(const std::string& installFolder) {
    return levelAnswers_.Get(installFolder, [&installFolder] {
        // One row per level, lowest first; either name in a row is enough for that level.
        static const std::vector<std::vector<const char*>> kLevels = {
            {"Data\\expansion.KVR", "Data\\expansion1.KVR"},
            {"Data\\frostspire.KVR", "Data\\expansion2.KVR"},
            {"Data\\expansion3.KVR"},
            {"Data\\expansion4.KVR"}};
        int32_t level = 0;
        for (const std::vector<const char*>& names : kLevels) {
            bool found = false;
            for (const char* name : names) {
                found = found || IsLocalFileAt(installFolder + name);
            }
            if (!found) {
                // The first gap ends the count: with the archives of levels 1, 2 and 4 present the
                // answer is 2.
                break;
            }
            ++level;
        }
        return level;
    });
}

// Both builds are named only when both are above 0, and the first alone only when the second is
// exactly 0. So index 2 with 3456 and 0 gives roa-3456-partial-2.KVR, while 3456 and -1 fall
// through to the name without builds.
std::string RoAPatcherSpecific::GetPartialArchiveName(int32_t index, int32_t first, int32_t second) {
    if (first > 0 && second > 0) {
        return FormatText("roa-%d-%d-partial-%d.KVR", first, second, index);
    }
    if (first > 0 && second == 0) {
        return FormatText("roa-%d-partial-%d.KVR", first, index);
    }
    return FormatText("roa-partial-%d.KVR", index);
}

// Whether the name matched is not passed on. Numbers that were not read keep the caller's values,
// so preset them, for example to 0, which GetPartialArchiveName takes as no build.
void RoAPatcherSpecific::ParsePatchArchiveName(const char* fileName, int32_t* first, int32_t* second) {
    MatchPatchArchiveName(fileName, first, second);
}

// Level 1 has no digit in its name. Level 0 and level 4 have no list and give an empty string.
std::string RoAPatcherSpecific::GetExpansionOnlyListName(int32_t level) {
    switch (level) {
        case 1:
            return "expansiononly.lst";
        case 2:
            return "expansion2only.lst";
        case 3:
            return "expansion3only.lst";
        default:
            return std::string();
    }
}

bool RoAPatcherSpecific::HasBackupArchive(const char*) { return false; }

// Looks at the disk on each call, apart from the answers SetLanguage keeps. Only the exact
// spelling "base" skips the lookup.
bool RoAPatcherSpecific::IsLanguageInstalled(const char* folder, const char* language) {
    if (IsCode(language, "base")) {
        return true;
    }
    return Zentrova::File::IsLocalDirectory(ConvertToNativePath(FormatText("%sData\\%s", folder, language)).c_str());
}

bool RoAPatcherSpecific::UseBaseArchive(const char*, bool flag) { return !flag; }
bool RoAPatcherSpecific::AdjustProductLocale(const char*, std::string&) { return true; }

InstallerStatus RoAPatcherSpecific::CheckProductCode(const std::string& installFolder,
                                                     const std::string& productCode) {
    InstallerStatus status;
    // Codes are compared as four characters, so a longer one is refused before the disk is read:
    // "RoA1" goes on, "RoA12" is an error.
    if (productCode.size() >= 5) {
        InstallerStatus::MakeError(&status, FormatLocalizedString("{InvalidProductCode} {ContactTechSupport}"));
        return status;
    }
    Version::ComponentRecords records;
    const Version::AbsolutePathLocator locator(installFolder + kApplicationName, kProductCodeSourceKind);
    // Without component records there is nothing to compare with, and the code is accepted.
    if (!locator.Read(&records)) {
        return status;
    }
    const Version::FourCharCode code = Version::FourCharCode::FromString(productCode);
    for (const Version::ComponentRecord& record : records) {
        if (record.program == code) {
            return status;
        }
    }
    InstallerStatus::MakeError(&status, FormatLocalizedString("{ProductCodesMismatch}"));
    return status;
}

// An entry for "base" is done only at the last language, one for another code at once.
bool RoAPatcherSpecific::IsPatchEntryDone(bool isLastLanguage, const char* language) {
    return isLastLanguage || std::strcmp(language, "base") != 0;
}

InstallerStatus RoAPatcherSpecific::WriteTemporaryFileCleanup(BufferedTextFile& plan, const char* folder,
                                                              const PatchLanguageList& patchLanguages) {
    // The base class writes its section while this argument is evaluated, so that section comes
    // before the Records part. Its status is handed on to lines.
    PlanLines lines(plan, PatcherSpecific::WriteTemporaryFileCleanup(plan, folder, patchLanguages));
    lines.Write("  <!-- cleaning up WDBs -->");
    lines.Write("  <target location=\"user\">");
    lines.Write("    <create_folder path=\"Cache\" conflict=\"overlay_folders\" uninstall=\"recursive\" />");
    lines.Write("    <delete type=\"recursive_folder\" path=\"Cache\\Records\" optional=\"1\" />");
    for (const PatchLanguageCode& slot : patchLanguages) {
        if (slot[0] == '\0') {
            break;
        }
        // These two codes get no Records lines, but the codes after them still do.
        if (IsCode(slot.data(), "base") || IsCode(slot.data(), "vtor")) {
            continue;
        }
        // The code ends up inside an XML attribute, so it is escaped first.
        const std::string code = Escaped(LanguageCodeText(slot));
        lines.Write(FormatText("    <create_folder path=\"Cache\\Records\\%s\" uninstall=\"recursive\" />", code.c_str()));
        lines.Write(
            FormatText("    <delete type=\"recursive_folder\" path=\"Data\\%s\\Records\" optional=\"1\" />", code.c_str()));
    }
    lines.Write("  </target>");
    return lines.Result();
}

InstallerStatus RoAPatcherSpecific::GetPatchLanguages(PatchLanguageList& languages, const std::string& installFolder,
                                                      const PatchMap& patchMap) {
    if (!isToolsPatch) {
        return PatcherSpecific::GetPatchLanguages(languages, installFolder, patchMap);
    }
    // A tools patch goes to every installed language, whatever the patch names.
    PatchLanguageList installed{};
    // A separate list keeps the caller's unchanged on an error, because SetLanguage fills in
    // "base" even then.
    const InstallerStatus result = SetLanguage(installFolder, installed);
    // A warning still lets the languages through.
    if (result.code > kInstallerWarning) {
        return result;
    }
    // Slots behind the last installed code are not cleared, so the caller should pass in an empty
    // list.
    for (size_t i = 0; i < installed.size() && installed[i][0] != '\0'; ++i) {
        languages[i] = installed[i];
    }
    return result;
}
