#include "Duvaz/AgentInstaller/Source/Products/MorvaneProducts.h"

#include <cstring>

#include "Duvaz/AgentInstaller/Source/Script/Conditions.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/Version/ComponentCatalog.h"
#include "System/File/File.h"

const char* const kMorvaneRegistryKey = "Morvane III";

namespace {

const char* const kApplicationName = "Morvane III.app";
const char* const kArchiveFolder = "Data_M3\\PC\\KVRs\\";

}  // namespace

const std::vector<const char*>& MorvaneLanguageCodes() {
    static const std::vector<const char*> kCodes = {"base", "vtor", "enUS", "enGB", "deDE", "esES",
                                                    "esMX", "frFR", "itIT", "koKR", "plPL", "ptBR",
                                                    "ruRU", "zhCN", "enCN", "zhTW", "enTW"};
    return kCodes;
}

// ---- The product ----

M3ProductSpecific::M3ProductSpecific() {
    applicationName = kApplicationName;
    bootstrapArchives = MakeBootstrapArchives({"{BootstrapEXE}", "{Bundle}Internal.kvr", "{BootstrapPath}Internal.kvr",
                                    "{BootstrapPath}Installer UI.kvr", "{BootstrapPath}Installer UI 1.kvr",
                                    "{BootstrapPath}Installer Tome.kvr", "{BootstrapPath}Installer Tome.kvre",
                                    "{BootstrapPath}Installer Tome 1.kvr", "{BootstrapPath}Installer Tome 1.kvre"});
}

bool M3ProductSpecific::StoreInstallPath(const std::string& installFolder) {
    return StoreInstallPathUnderKey(kMorvaneRegistryKey, installFolder);
}

void M3ProductSpecific::SetInstallConditions() { Conditions::SetCondition("CleanInstall", true); }

int32_t M3ProductSpecific::GetComponentBlueprintSet() { return Version::kProductThirdGame; }

// ---- The patcher ----

// The doubled separator is the game's own name of its Mac base archive.
M3PatcherSpecific::M3PatcherSpecific() : GamePatcherSpecific(0, 1, "Data_M3\\PC\\KVRs\\\\base-OSX.kvr") {
    applicationName = kApplicationName;
    bootstrapArchives = MakeBootstrapArchives(
        {"{BootstrapEXE}", "{Bundle}standalone.KVR", "{BootstrapPath}m3-patch.KVR", "{BootstrapPath}m3-final.KVR"});
    FillLanguageCodes(languageCodes, MorvaneLanguageCodes());
    // This game keeps no backup archives, whatever the patch command file says.
    ignoreBackupKvr = true;
}

bool M3PatcherSpecific::StoreInstallPath(const std::string& installFolder) {
    return StoreInstallPathUnderKey(kMorvaneRegistryKey, installFolder);
}

int32_t M3PatcherSpecific::GetComponentBlueprintSet() { return Version::kProductThirdGame; }

InstallerStatus M3PatcherSpecific::SetLanguage(const std::string& installFolder, PatchLanguageList& languages) {
    const auto& answer = languageAnswers_.Get(installFolder, [this, &installFolder] {
        const auto present = [&installFolder](const char* code) {
            const std::string prefix = installFolder + kArchiveFolder + code;
            return Zentrova::File::IsLocalFile(ConvertToNativePath(prefix + "_Text.KVR").c_str()) &&
                   Zentrova::File::IsLocalFile(ConvertToNativePath(prefix + "_Audio.KVR").c_str());
        };
        return std::make_pair(ListPresentLanguages(languageCodes, present, nullptr), InstallerStatus());
    });
    languages = answer.first;
    return answer.second;
}

std::string M3PatcherSpecific::ExpandArchiveName(const char* pattern, const char* language, const char*) {
    return ExpandPatternCharacters(pattern, 513, 512, language, nullptr);
}

std::string M3PatcherSpecific::GetPatchNotesFileName(const char* language) {
    return FormatText("patch-%s.txt", language);
}

const char* M3PatcherSpecific::GetPatchArchiveName(bool isBase, int32_t index, const char* language, const char*,
                                                   int32_t) {
    std::string name;
    if (isBase) {
        name = index == 0 ? FormatText("%spatch.KVR", kArchiveFolder)
                          : FormatText("%spatch-%d.KVR", kArchiveFolder, index + 1);
    } else {
        name = index == 0 ? FormatText("%spatch-%s.KVR", kArchiveFolder, language)
                          : FormatText("%spatch-%s-%d.KVR", kArchiveFolder, language, index + 1);
    }
    return InternString(name.c_str());
}

int32_t M3PatcherSpecific::GetInstalledExpansionLevel(const std::string&) { return 0; }
std::string M3PatcherSpecific::GetPartialArchiveName(int32_t index, int32_t, int32_t) {
    return FormatText("m3-partial-%d.KVR", index);
}
std::string M3PatcherSpecific::GetExpansionOnlyListName(int32_t) { return std::string(); }

bool M3PatcherSpecific::HasBackupArchive(const char*) { return true; }
bool M3PatcherSpecific::IsLanguageInstalled(const char*, const char*) { return true; }
bool M3PatcherSpecific::AdjustProductLocale(const char*, std::string&) { return true; }

// ---- The simple patcher ----

SimplePatcherSpecific::SimplePatcherSpecific() { applicationName.clear(); }
bool SimplePatcherSpecific::StoreInstallPath(const std::string&) { return false; }
int32_t SimplePatcherSpecific::GetComponentBlueprintSet() { return Version::kProductDesktopApp; }
