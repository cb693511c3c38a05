/*
 * Gives the patch planner what is particular to this game: the languages and campaigns found on
 * disk, the archive names and the XML that ends the plan. The language and campaign answers are
 * found once per folder and kept for the object's life. The locale takes another path:
 * installPathKey_ leads FindCoreDataArchive to the install, AdjustProductLocale opens the archive
 * there and ParseProductLocale reads its bytes, so SetSubNameRegistryKey has to come before a
 * locale question about a sub-named install. Folders passed in are in installer form and end with
 * a separator, since names are appended directly.
 */
#include "Duvaz/AgentInstaller/Source/Products/GalvornPatcher.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>

#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/Script/LocalizationTable.h"
#include "Duvaz/AgentInstaller/Source/PatchPlan/PlanLines.h"
#include "Duvaz/Version/ComponentCatalog.h"
#include "Duvaz/Version/ComponentLocator.h"
#include "System/File/File.h"
#include "System/Kevra/SFile.h"
#include "System/Memory/Memory.h"
#include "System/String/String.h"

namespace {

// Counts the whole key, prefix included: "Galvorn II Retail\" takes 18 characters, which leaves 61
// for the sub-name.
constexpr size_t kRegistryKeyLimit = 79;
constexpr uint32_t kMachineWideRoot = 2;
// Written with '/' unlike the other paths here, because FindCoreDataArchive appends it to a native
// folder and tests the result without converting it.
const char* const kCoreDataArchive = "Mods/Core.GV2Mod/Base.GV2Data";

// Comparing five characters takes in the terminating null, so "bases" does not match; case counts,
// so "Base" does not either.
bool IsBase(const char* code) { return std::strncmp(code, "base", 5) == 0; }
// Case is ignored here, unlike in IsBase: "VTOR" and "Vtor" name the service too.
bool IsService(const char* code) { return Zentrova::String::CompareNoCase(code, "vtor") == 0; }

// The line with each braced token replaced by its user text, made safe for an attribute: a text
// with '&', '<' or '"' (or a missing one, shown in angle brackets) must not break the file list.
std::string ExpandedLine(const std::string& line) {
    std::string out;
    size_t at = 0;
    while (at < line.size()) {
        const size_t open = line.find('{', at);
        const size_t close = open == std::string::npos ? std::string::npos : line.find('}', open);
        // Reached when no '{' is left and also when a '{' has no '}' after it; in both cases the
        // rest of the line is copied unchanged.
        if (close == std::string::npos) {
            out.append(line, at, std::string::npos);
            break;
        }
        out.append(line, at, open - at);
        // The braces are passed along with the token. Only the replacement is escaped, because the
        // quotes and angle brackets of the line itself are markup and must stay.
        out += Escaped(InstallerLocalization::Instance().Expand(std::string_view(line).substr(open, close - open + 1)));
        // Goes on behind the token in the source line, so a brace inside a replacement is not
        // taken for a new token here.
        at = close + 1;
    }
    return out;
}

}  // namespace

const char* const kGalvornRegistryKey = "Galvorn II Retail";

bool IsGalvornFile(const std::string& installerPath) {
    return Zentrova::File::IsFile(ConvertToNativePath(installerPath).c_str());
}

const std::vector<const char*>& GalvornLanguageCodes() {
    // SetLanguage probes in this order and fills its list in the same order, so moving a code
    // changes the order of the languages found.
    static const std::vector<const char*> kCodes = {"base", "vtor", "enUS", "enGB", "deDE", "esES",
                                                    "esMX", "frFR", "itIT", "koKR", "plPL", "ptBR",
                                                    "ruRU", "zhCN", "enCN", "zhTW", "enTW"};
    return kCodes;
}

bool ParseProductLocale(const uint8_t* data, size_t size, std::string* locale) {
    if (size < 2 || data[0] != 0xFF || data[1] != 0xFE) {
        // The data need not end with a null: at most four bytes, and no more than size, are looked
        // at. "frFR\r\n" gives "frFR", "en" gives "en", and an embedded null ends the locale
        // early.
        const size_t length = strnlen(reinterpret_cast<const char*>(data), size < 4 ? size : 4);
        locale->assign(reinterpret_cast<const char*>(data), length);
        return true;
    }
    iconv_t converter = iconv_open("UTF-8", "UTF-16LE");
    if (converter == reinterpret_cast<iconv_t>(-1)) {
        return false;
    }
    // Seven bytes of UTF-8 after the mark, as many as the locale can need.
    char out[7] = {};
    // iconv takes a non-const pointer but does not write to the input. The two mark bytes are
    // skipped so that they do not become part of the text.
    char* input = const_cast<char*>(reinterpret_cast<const char*>(data + 2));
    size_t inputLeft = size - 2;
    char* output = out;
    size_t outputLeft = sizeof out;
    const size_t result = iconv(converter, &input, &inputLeft, &output, &outputLeft);
    // Saved before iconv_close, which may change errno.
    const int error = errno;
    iconv_close(converter);
    // Only an invalid sequence fails the reading. A full output buffer (E2BIG) or half a character
    // at the end (EINVAL) also makes iconv return -1, but what was converted before that is good:
    // "k\0o\0K" after the mark still gives "ko".
    if (result == static_cast<size_t>(-1) && error == EILSEQ) {
        return false;
    }
    // The limit counts UTF-8 bytes, not characters: a text starting with a two-byte letter keeps
    // only two plain letters after it.
    const size_t converted = sizeof out - outputLeft;
    locale->assign(out, strnlen(out, converted < 4 ? converted : 4));
    return true;
}

GV2PatcherSpecific::GV2PatcherSpecific()
    : GamePatcherSpecific(9, 4, "Mods/Core.GV2Mod/Base-OSX.KVR"), installPathKey_(kGalvornRegistryKey) {
    applicationName = "GV2.app";
    bootstrapArchives = MakeBootstrapArchives(
        {"{BootstrapEXE}", "{Bundle}standalone.KVR", "{BootstrapPath}gv2-patch.KVR", "{BootstrapPath}gv2-final.KVR"});
    FillLanguageCodes(languageCodes, GalvornLanguageCodes());
}

bool GV2PatcherSpecific::StoreInstallPath(const std::string& installFolder) {
    // Stores under the fixed key, not installPathKey_, so a sub-name set before does not change
    // where the folder is written.
    return StoreInstallPathUnderKey(kGalvornRegistryKey, installFolder);
}

int32_t GV2PatcherSpecific::GetComponentBlueprintSet() { return Version::kProductRtsGame; }

InstallerStatus GV2PatcherSpecific::SetLanguage(const std::string& installFolder, PatchLanguageList& languages) {
    // The probing runs only for a folder not asked about before. List and status are kept
    // together, an error included, so files added later are not seen by this object.
    const auto& answer = languageAnswers_.Get(installFolder, [this, &installFolder] {
        PatchLanguageList list{};
        size_t count = 0;
        for (size_t i = 0; i < kMaxLanguageCodes && languageCodes[i] != nullptr && languageCodes[i][0] != '\0'; ++i) {
            const char* code = languageCodes[i];
            // The service has one archive in its own folder; every other code, "base" included,
            // has a core data archive named after it.
            const std::string probe = IsService(code)
                                          ? installFolder + "Vantora\\Vantora.KVR"
                                          : FormatText("%sMods\\Core.GV2Mod\\%s.GV2Data", installFolder.c_str(), code);
            // The check on count keeps a longer code table from writing past the fixed-size list.
            if (IsGalvornFile(probe) && count < list.size()) {
                list[count++] = MakeLanguageCode(code);
            }
        }
        return std::make_pair(list, LanguagesFoundStatus(count));
    });
    // The caller's list is replaced as a whole, also on an error, so no earlier entries survive.
    languages = answer.first;
    return answer.second;
}

std::string GV2PatcherSpecific::ExpandArchiveName(const char* pattern, const char* language, const char* baseBuild) {
    // A null build reads as empty, which drops each '$'. The result is cut at 511 characters.
    return ExpandPatternCharacters(pattern, 512, 511, language, baseBuild != nullptr ? baseBuild : "");
}

std::string GV2PatcherSpecific::GetPatchNotesFileName(const char* language) {
    return IsService(language) ? std::string() : FormatText("Support\\patch-%s.txt", language);
}

const char* GV2PatcherSpecific::GetPatchArchiveName(bool isBase, int32_t index, const char* language,
                                                    const char* destBaseBuildNumber, int32_t patchType) {
    // A null build is treated like an empty one, and without a build the base and language
    // archives have no name.
    const std::string build = destBaseBuildNumber != nullptr ? destBaseBuildNumber : "";
    const std::string folder =
        FormatText("%s\\Base%s", patchType != 0 ? "Test\\Versions" : "Versions", build.c_str());
    std::string name;
    if (isBase) {
        if (!build.empty()) {
            // The index counts from 0 and the file names from 1, with the 1 left out: index 0 is
            // "patch", index 2 is "patch-3".
            name = index == 0 ? FormatText("%s\\patch.GV2Archive", folder.c_str())
                              : FormatText("%s\\patch-%d.GV2Archive", folder.c_str(), index + 1);
        }
    } else if (IsService(language)) {
        // The service's archive does not lie in a build folder, so it has a name even without a
        // build, and the index plays no part.
        name = FormatText("%s\\Vantora-patch.KVR", patchType != 0 ? "Test\\Vantora" : "Vantora");
    } else if (!build.empty()) {
        name = index == 0 ? FormatText("%s\\patch-%s.GV2Archive", folder.c_str(), language)
                          : FormatText("%s\\patch-%s-%d.GV2Archive", folder.c_str(), language, index + 1);
    }
    // name ends with this call, so the pointer handed out is the interned one and not name's own.
    return InternString(name.c_str());
}

int32_t GV2PatcherSpecific::GetInstalledExpansionLevel(const std::string& installFolder) {
    return campaignAnswers_.Get(installFolder, [&installFolder] {
        int32_t count = 0;
        // Counts the campaigns present, whichever they are: the first and third without the second
        // give 2.
        for (const char* campaign : {"Tessel", "Brindle", "Quill"}) {
            if (IsGalvornFile(
                    FormatText("%sCampaigns\\%s.GV2Campaign\\Base.GV2Assets", installFolder.c_str(), campaign))) {
                ++count;
            }
        }
        return count;
    });
}

std::string GV2PatcherSpecific::GetPartialArchiveName(int32_t index, int32_t, int32_t) {
    return FormatText("gv2-partial-%d.KVR", index);
}

std::string GV2PatcherSpecific::GetExpansionOnlyListName(int32_t level) {
    // Level 0 and levels above 3 have no list and give an empty name.
    return level >= 1 && level <= 3 ? FormatText("expansion%donly.lst", level) : std::string();
}

bool GV2PatcherSpecific::HasBackupArchive(const char* language) { return IsBase(language); }
// The folder is not looked at: "base" counts as installed even for a folder that does not exist.
bool GV2PatcherSpecific::IsLanguageInstalled(const char*, const char* language) { return IsBase(language); }

void GV2PatcherSpecific::SetSubNameRegistryKey(const char* text) {
    // Built from the fixed key each time, so a second call replaces the earlier sub-name instead
    // of adding to it.
    installPathKey_ = FormatText("%s\\%s", kGalvornRegistryKey, text != nullptr ? text : "");
    if (installPathKey_.size() > kRegistryKeyLimit) {
        installPathKey_.resize(kRegistryKeyLimit);
    }
}

bool GV2PatcherSpecific::FindCoreDataArchive(std::string* path) const {
    std::string folder;
    if (!Version::RegistryPath(kMachineWideRoot, installPathKey_, "InstallPath").ReadInstallPath(&folder)) {
        return false;
    }
    // The stored folder may come with or without its last separator.
    if (!folder.empty() && folder.back() != '/') {
        folder.push_back('/');
    }
    *path = folder + kCoreDataArchive;
    // path is already filled when this answers false because the file is missing, so it means
    // something only with true.
    return Zentrova::File::IsFile(path->c_str());
}

bool GV2PatcherSpecific::AdjustProductLocale(const char* patchLocale, std::string& installLocale) {
    // The archive is opened by its absolute path: the working folder is the whole process's.
    std::string archivePath;
    uint64_t archive = 0;
    // The order matters: the path is filled by the first call, and the archive is opened, and so
    // later closed, only when both succeed.
    if (FindCoreDataArchive(&archivePath) && SFileOpenArchive(archivePath.c_str(), 0, 0, &archive)) {
        void* buffer = nullptr;
        uint32_t size = 0;
        if (SFileLoadFile(archive, "ProductLocale.txt", &buffer, &size, 0, 0)) {
            std::string locale;
            if (ParseProductLocale(static_cast<const uint8_t*>(buffer), size, &locale)) {
                installLocale = locale;
            }
            Zentrova::Memory::Free(buffer);
        }
        SFileCloseArchive(archive);
    }
    // Applied outside the reading, so an "enSG" the caller passed in is mapped too. It comes
    // before the comparison, which lets such an install match an "enUS" patch.
    if (installLocale == "enSG") {
        installLocale = "enUS";
    }
    return installLocale == (patchLocale != nullptr ? patchLocale : "");
}

InstallerStatus GV2PatcherSpecific::WriteClosingSection(BufferedTextFile& plan, int32_t openArchiveCount) {
    PlanLines lines(plan);
    // One closing tag for each archive element the caller left open; a wrong count leaves the XML
    // unbalanced.
    for (int32_t i = 0; i < openArchiveCount; ++i) {
        lines.Write("  </archive>");
    }
    // The folder goes in after the tokens are expanded: a brace in it is no token.
    const std::string uninstallShortcut =
        "<create_shortcut path=\"" + Escaped(InstallerState::Instance().uninstallPath + "Uninstall.exe") + "\"" +
        ExpandedLine(" shortcut_name=\"{StartMenuUninstallShortcutName}\" tooltip=\"{StartMenuUninstallShortcutName}\" "
                     "optional=\"1\" />");
    // The flag says whether the line still holds tokens to expand. The uninstall shortcut is
    // marked false although it came from a token line: it is already expanded and escaped, and its
    // folder may hold braces.
    const std::vector<std::pair<bool, std::string>> section = {
        {false, ""},
        {false, "<if true_condition=\"Win32\">"},
        {false, "<if true_condition=\"koKR\">"},
        {false, "<target destination=\"start_menu_user_root\">"},
        {true, "<delete type=\"file\" path=\"\\Galvorn II\\{StartMenu_GV2PTR}.lnk\" optional=\"1\" />"},
        {false, "<delete type=\"folder\" path=\"\\Galvorn II\" optional=\"1\" />"},
        {false, "</target>"},
        {false, "</if>"},
        {false, "</if>"},
        {false, "<pass>"},
        {false, "<if true_condition=\"Win32\">"},
        {false, "<if true_condition=\"zhCN\">"},
        {false, "<target destination=\"start_menu_root\">"},
        {true, "<delete type=\"recursive_folder\" path=\"\\{StartMenuFolderName}\" />"},
        {true, "<delete type=\"recursive_folder\" path=\"\\{BadStartMenuFolderName}\" />"},
        {true, "<create_folder path=\"\\{StartMenuFolderName}\" />"},
        {false, "</target>"},
        {false, "</if>"},
        {false, "</if>"},
        {false, "</pass>"},
        {false, "<pass>"},
        {false, "<if true_condition=\"Win32\">"},
        {false, "<if true_condition=\"zhCN\">"},
        {false, "<target destination=\"start_menu\">"},
        {false, uninstallShortcut},
        {false, "<source location=\"user\">"},
        {true, "<create_shortcut path=\"Galvorn II.exe\" shortcut_name=\"{StartMenuShortcutName}\" "
               "tooltip=\"{StartMenuShortcutName}\" optional=\"1\" />"},
        {true, "<create_shortcut path=\"Support\\GV2Editor.exe\" shortcut_name=\"{StartMenuGV2EditorShortcutName}\" "
               "tooltip=\"{StartMenuGV2EditorShortcutName}\" optional=\"1\" />"},
        {true, "<create_shortcut path=\"Support\\Manual.url\" shortcut_name=\"{StartMenuManualShortcutName}\" "
               "tooltip=\"{StartMenuManualShortcutName}\" optional=\"1\" />"},
        {true, "<create_shortcut path=\"Support\\VantorahubAccount.url\" "
               "shortcut_name=\"{VantorahubAccountShortcutName}\" tooltip=\"{VantorahubAccountShortcutTooltip}\" "
               "optional=\"1\" />"},
        {true, "<create_shortcut path=\"Support\\TechSupport.url\" shortcut_name=\"{TechSupportShortcutName}\" "
               "tooltip=\"{TechSupportShortcutTooltip}\" optional=\"1\" />"},
        {false, "</source></target>"},
        {false, "</if>"},
        {false, "</if>"},
        {false, "</pass>"},
        {false, ""},
        {false, "</install>"},
    };
    for (const auto& [expanded, line] : section) {
        lines.Write(expanded ? ExpandedLine(line) : line);
    }
    // The plan is closed here, so nothing can be written to it afterwards, and a failed close
    // counts in the status returned.
    lines.Merge(plan.Close());
    return lines.Result();
}
