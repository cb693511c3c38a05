/*
 * Finds and opens the installer's tome, then settles the locale the product definitions carry. The
 * two symbol setters fill a table of places first; OpenTomeArchive expands candidate patterns
 * through it, so a disc symbol set later would come too late. The locale functions meet in the
 * product definitions: one splits "LocCodeList" into the installer state, others write "LocCode",
 * and ExtractInstallDiscFolder reads "LocCode" to pick folders, so the locale has to be settled
 * before extraction.
 */
#include "Duvaz/AgentInstaller/Source/Engine/InstallerTome.h"

#include <cstdio>

#include "Duvaz/AgentInstaller/Source/Script/InstallerArgs.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerFileSearch.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerPlatform.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerProduct.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerVolumes.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallLocationRules.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerPlatform.h"
#include "Duvaz/AgentInstaller/Source/Operations/ProductFacts.h"
#include "System/File/File.h"
#include "System/String/String.h"

namespace {

bool NamesFile(const std::string& path) { return Zentrova::File::IsFile(ConvertToNativePath(path).c_str()); }

// Turns an argument that was not given into "", so callers can test the first character without a
// null check.
const char* ArgumentText(int number) {
    const char* text = InstallerArgs::Get(number);
    return text != nullptr ? text : "";
}

// A tome given by name below the bootstrap folder: opened by path, no key.
void OpenNamedTome(KVRArchive& archive, std::string* tomePath, const InstallerTomeSymbolTable& table,
                   const std::string& name, int32_t* count) {
    *tomePath = table.Expand("{BootstrapPath}") + name;
    // The outcome is left to archive.IsOpen(). The count tells whether the file exists, not
    // whether it opened: a damaged named tome leaves 1 and leads to error 2140, a missing one
    // leaves 0 and leads to 807.
    archive.Open(*tomePath, kTomeOpenParameter, 0);
    *count = NamesFile(*tomePath) ? 1 : 0;
}

// The locale code of a name the tome's language choice offers.
std::string LocaleOfPreferredName(const std::string& name) {
    static const struct {
        const char* name;
        const char* code;
    } kCodes[] = {
        {"Korean", "koKR"}, {"French", "frFR"}, {"German", "deDE"}, {"Spanish", "esES"}, {"Russian", "ruRU"},
        {"Portuguese", "ptBR"}, {"Italian", "itIT"}, {"pt_PT", "ptPT"}, {"zh_TW", "zhTW"}, {"zh_CN", "zhCN"},
        {"en_GB", "enGB"}, {"es_MX", "esMX"},
    };
    for (const auto& entry : kCodes) {
        if (name == entry.name) {
            return entry.code;
        }
    }
    // "English" is offered as a choice but has no row above, so it ends here together with any
    // name the table lacks.
    return "enUS";
}

}  // namespace

// OpenTomeArchive looks for this very character in an expanded pattern; the two must change
// together.
std::string InstallerTomeSymbolTable::GetUnknownSymbolText(std::string_view) const { return "?"; }

// Names are appended straight after "{BootstrapPath}", so sourceFolder has to end in a separator.
// "Bundle" gets two values: the full path in the table, and the bare file name with backslashes in
// Symbols.
void SetTomeBootstrapSymbols(InstallerTomeSymbolTable& table, const std::string& tomePath,
                             const std::string& sourceFolder) {
    table.SetValue("BootstrapInstLauncher", tomePath + "/Contents/MacOSClassic/InstallerLauncher");
    table.SetValue("Bundle", tomePath + "/Contents/Resources/");
    table.SetValue("BootstrapEXE", tomePath);
    table.SetValue("BootstrapPath", sourceFolder);
    Symbols::Instance().SetBaseValue(
        "Bundle", std::string(Zentrova::File::GetFileName(tomePath.c_str())) + "\\Contents\\Resources\\");
}

void SetTomeDiscSymbols(InstallerTomeSymbolTable& table, const std::vector<BootstrapArchive>& candidates,
                        const std::vector<std::string>& discNames) {
    for (const BootstrapArchive& candidate : candidates) {
        int disc = -1;
        char rest[256] = {};
        // Both fields must be read: "{CD1}Setup\Tome.KVR" gives disc 1 and the rest
        // "Setup\Tome.KVR", while "{BootstrapPath}x.KVR" stops at the literal text and is passed
        // over. The width 255 leaves room in rest for the terminator, and the range checks keep
        // disc a valid index into discNames.
        if (std::sscanf(candidate.pattern.c_str(), "{CD%d}%255[^?]", &disc, rest) != 2 || disc < 0 ||
            static_cast<size_t>(disc) >= discNames.size()) {
            continue;
        }
        const std::string root = InstallerPlatform::FindInstallVolume(discNames[static_cast<size_t>(disc)], rest);
        if (!root.empty()) {
            table.SetValue(FormatString("CD%d", disc), root);
        }
    }
}

void OpenTomeArchive(KVRArchive& archive, std::string* tomePath, const InstallerTomeSymbolTable& table,
                     const std::vector<BootstrapArchive>& candidates, int32_t* count) {
    *count = 0;
    // Argument 27 outranks everything below. Once it is given there is no fallback: a tome closed
    // for want of "Localization.xml" leaves the archive closed, with the count still 1.
    if (*ArgumentText(27) != '\0') {
        OpenNamedTome(archive, tomePath, table, ArgumentText(27), count);
        if (archive.IsOpen() && LocateInstallDiscFile(archive.GetHandle(), 0, "Localization.xml").empty()) {
            archive.Close();
        }
        return;
    }
    // Either sign of argument 20 shuts out the candidates, even when there is no value to open;
    // the count then stays 0.
    if (*ArgumentText(20) != '\0' || !InstallerArgs::GetRepeatedValues().empty()) {
        const std::vector<std::string>& names = InstallerArgs::GetRepeatedValues();
        if (!names.empty()) {
            OpenNamedTome(archive, tomePath, table, names.front(), count);
        }
        return;
    }
    const std::string& key = InstallerState::Instance().decryptionKey;
    for (const BootstrapArchive& candidate : candidates) {
        const std::string path = table.Expand(candidate.pattern);
        // An unresolved symbol left its "?" in the path. Skipping before *tomePath is written
        // keeps the last path really tried for the caller.
        if (path.find('?') != std::string::npos) {
            continue;
        }
        *tomePath = path;
        // Counted apart from the opening, so a failed start-up can tell a missing tome from an
        // unusable one. A damaged file followed by a good one ends with a count of 2.
        if (NamesFile(path)) {
            ++*count;
        }
        const InstallerStatus opened =
            archive.OpenThroughFileStack(path, key.data(), static_cast<uint32_t>(key.size()), kTomeOpenParameter,
                                         candidate.openFlags | kTomeCandidateFlag);
        // A code from kInstallerError upwards moves the search on to the next candidate; anything
        // lower ends it with this archive open.
        if (opened.code < kInstallerError) {
            return;
        }
    }
}

int32_t GetNoTomeError(int32_t count) { return count == 0 ? kNoTomeCandidateError : kNoTomeOpenedError; }

void SetPatchLocaleDefinition() {
    if (*ArgumentText(14) != '\0') {
        InstallerProductDefs::Instance().SetBaseValue("patchLocale", ArgumentText(14));
    }
}

// A tome of 0, an unreadable "Launcher.db" and an empty one all fall through to the option list.
// With that empty too, "LocCode" keeps whatever value it had.
void SetLocaleFromTome(uint64_t tome) {
    Zentrova::Util::Buffer<0, unsigned char> launcher;
    std::string locale;
    if (tome != 0 && KVRFile::ReadEntireFile("Launcher.db", tome, &launcher).code < kInstallerError &&
        launcher.size != 0) {
        // The file's bytes are the code itself, taken by size because a raw buffer carries no
        // terminator.
        locale.assign(reinterpret_cast<const char*>(launcher.data), launcher.size);
    } else if (!InstallerState::Instance().optionList.empty()) {
        locale = InstallerState::Instance().optionList.front();
    } else {
        return;
    }
    InstallerProductDefs::Instance().SetBaseValue("LocCode", locale);
}

void SplitLocaleCodeList() {
    std::vector<std::string>& codes = InstallerState::Instance().localeCodes;
    codes.clear();
    const InstallerProductDefs& defs = InstallerProductDefs::Instance();
    if (!defs.Has("LocCodeList")) {
        return;
    }
    const std::string list = defs.Expand("{LocCodeList}");
    // "deDE//frFR" yields "deDE" (0 to 4), "" (5 to 5) and "frFR" (from 6 to the end). The last
    // piece is stored before the loop breaks, so a list without '/' gives one piece.
    for (size_t start = 0;;) {
        const size_t end = list.find('/', start);
        codes.push_back(list.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
}

// Compares whole pieces instead of searching for a substring, so neither "deD" nor "E/f" matches
// "deDE/frFR". The early return matters because "deDE//frFR" does contain an empty piece.
bool IsLocaleInList(const std::string& list, const std::string& code) {
    if (code.empty()) {
        return false;
    }
    for (size_t start = 0;;) {
        const size_t end = list.find('/', start);
        const std::string listed = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (Zentrova::String::EqualNoCase(listed.c_str(), code.c_str())) {
            return true;
        }
        if (end == std::string::npos) {
            return false;
        }
        start = end + 1;
    }
}

std::string FindInstalledLocale(const std::string& list) {
    const InstallerProductDefs& defs = InstallerProductDefs::Instance();
    const InstallerProductData& data = InstallerProductData::Instance();
    std::string key;
    // The product definitions take precedence over the product data for the registry key.
    if (defs.Has("OriginalInstallPathRegistryKey")) {
        key = defs.Expand("{OriginalInstallPathRegistryKey}");
    } else if (data.Has("OriginalInstallPathRegistryKey")) {
        key = data.Expand("{OriginalInstallPathRegistryKey}");
    }
    std::string locale;
    if (!key.empty()) {
        const std::string installed = ReadInstalledPathAlias(key, 4);
        if (!installed.empty()) {
            locale = ProductFacts::ReadLauncherDb(installed);
        }
    }
    // Argument 14 fills in only when no locale was read. An earlier install's locale that the list
    // lacks is not replaced by it; the result is then "".
    if (locale.empty()) {
        locale = ArgumentText(14);
    }
    return IsLocaleInList(list, locale) ? locale : std::string();
}

std::string GetPreferredSystemLocale() {
    static const std::vector<std::string> kCandidates = {"English", "Korean", "French", "German", "Spanish",
                                                         "Russian", "Portuguese", "Italian", "pt_PT", "zh_TW",
                                                         "zh_CN", "en_GB", "es_MX"};
    return LocaleOfPreferredName(InstallerPlatform::ChooseLanguageName(kCandidates));
}

std::string ChooseLocaleFromList(const std::string& list, const std::string& installedLocale,
                                 const std::string& systemLocale) {
    if (GetDelimitedField(list.c_str(), '/', 1).empty()) {
        return list;
    }
    if (!installedLocale.empty()) {
        return installedLocale;
    }
    // For "deDE/enUS" and a Korean system, "koKR" is not listed and "deDE" is returned.
    return IsLocaleInList(list, systemLocale) ? systemLocale : GetDelimitedField(list.c_str(), '/', 0);
}

bool ChooseInstalledLocale() {
    InstallerProductDefs& defs = InstallerProductDefs::Instance();
    if (!defs.Has("UseInstalledLocale") || !defs.Has("LocCodeList")) {
        return false;
    }
    const std::string list = defs.Expand("{LocCodeList}");
    // A single code decides alone: neither the earlier install nor the system is asked.
    const bool single = GetDelimitedField(list.c_str(), '/', 1).empty();
    const std::string installed = single ? std::string() : FindInstalledLocale(list);
    // The system is asked only when a list of several codes has no usable earlier locale.
    const std::string system = single || !installed.empty() ? std::string() : GetPreferredSystemLocale();
    const std::string chosen = ChooseLocaleFromList(list, installed, system);
    defs.SetBaseValue("LocCode", chosen);
    InstallerState::Instance().localeChosen = true;
    return true;
}

InstallerStatus ExtractInstallDiscFolder(const std::string& kind, InstallerDataKind archiveKind, uint32_t flags) {
    const Symbols& symbols = Symbols::Instance();
    const InstallerProductDefs& defs = InstallerProductDefs::Instance();
    // A product code replaces the disc's top folder instead of adding to it: with "GAME" the first
    // variant is "\GAME", without one it is "".
    std::vector<std::string> variants = {symbols.Has("ProductCode") ? symbols.Expand("\\{ProductCode}") : ""};
    if (archiveKind != kPreloadUIData) {
        variants.push_back("\\ALL");
    }
    InstallerStatus status;
    std::string path = "InstallCD\\" + kind + "\\";
    for (const std::string& variant : variants) {
        if (defs.Has("LocCode")) {
            path = defs.Expand("InstallCD" + variant + "\\{LocCode}\\" + kind + "\\");
            status = ExtractInstallerData(path, archiveKind, flags);
            // A failed locale folder skips this variant's Global folder, but the next variant
            // still gets its turn and overwrites the status.
            if (status.code >= kInstallerError) {
                continue;
            }
            path = defs.Expand("InstallCD" + variant + "\\Global\\" + kind + "\\");
        }
        if (status.code < kInstallerError) {
            const InstallerStatus extracted = ExtractInstallerData(path, archiveKind, flags);
            // Keeps the higher of the two codes, so a good Global folder does not hide a worse
            // result from the locale folder.
            if (extracted.code >= status.code) {
                status = extracted;
            }
        }
    }
    return status;
}
