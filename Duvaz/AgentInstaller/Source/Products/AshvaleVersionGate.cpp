/*
 * Decides whether the Ashvale Realms copy on disk may take the product being installed, and
 * returns a localized refusal when it may not. CheckVersionGate runs the tests in a fixed order: a
 * version requirement must exist, an earlier install path must be known, the app's version must be
 * readable and in range, then the box level and locale must fit. The first failing test supplies
 * the message, so later ones can rely on what earlier ones established. Requirements come from the
 * product data and definitions, and the install folder from the symbol table.
 */
#include "Duvaz/AgentInstaller/Source/Products/AshvaleVersionGate.h"

#include <cstdio>
#include <cstdlib>

#include "Duvaz/AgentInstaller/Source/Script/Conditions.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/Script/LocalizationTable.h"
#include "Duvaz/AgentInstaller/Source/Operations/ProductFacts.h"
#include "Duvaz/AgentInstaller/Source/Products/AshvaleBoxLevels.h"
#include "Duvaz/AgentInstaller/Source/Script/ProductTables.h"
#include "Duvaz/AgentInstaller/Source/Script/SymbolTable.h"
#include "Duvaz/Version/BundleVersion.h"

namespace AshvaleRealms {

const char* const kApplicationName = "Ashvale Realms.app";

namespace {

InstallerStatus Refuse(const std::string& message) { return InstallerStatus(kInstallerError, message); }

InstallerStatus NotInstalled() {
    return Refuse(PageLocalization::Instance().Expand("{AshvaleRealmsNotInstalled}"));
}

// The display names of the install's locales, '/'-joined, up to the list's first empty field.
std::string JoinedLocaleNames(const std::string& list) {
    // The empty field is the loop's only exit, so a list such as "a/b//c" yields the names of a
    // and b and ignores c.
    std::string joined;
    for (int index = 0;; ++index) {
        const std::string locale = GetDelimitedField(list.c_str(), '/', index);
        if (locale.empty()) {
            break;
        }
        if (!joined.empty()) {
            joined += '/';
        }
        joined += GetPrettyName(locale);
    }
    return joined;
}

}  // namespace

// Returns how many fields were read and always fills all four parts, with zero for the absent
// ones: "1.12" gives 1, 12, 0, 0 and returns 2. Null or empty text gives four zeros and returns 0.
int SplitVersionText(const char* text, int32_t parts[4]) {
    char fields[4][32] = {};
    const int read = text != nullptr ? std::sscanf(text, "%31[^.].%31[^.].%31[^.].%31s", fields[0], fields[1],
                                                   fields[2], fields[3])
                                     : 0;
    // sscanf returns a negative EOF on empty text, which must not reach the caller as a count.
    const int given = read > 0 ? read : 0;
    for (int i = 0; i < 4; ++i) {
        // Base 0 honours prefixes, so "0x10" becomes 16 and "010" becomes 8.
        parts[i] = i < given ? static_cast<int32_t>(static_cast<uint32_t>(std::strtoul(fields[i], nullptr, 0))) : 0;
    }
    return given;
}

// The folder must already end with a separator because the app name is appended directly. An empty
// folder fails here, since the bare app name would otherwise be looked up as a relative path.
bool ReadInstalledGameVersion(const std::string& folder, int32_t parts[4]) {
    return !folder.empty() &&
           Version::GetFileVersionParts(ConvertToNativePath(folder + kApplicationName).c_str(), parts);
}

InstallerStatus CheckVersionGate() {
    const InstallerProductData& data = InstallerProductData::Instance();
    const Symbols& symbols = Symbols::Instance();
    // Without a version requirement the product passes at once, and the box level and locale tests
    // are skipped too.
    if (!data.Has("VersionGreaterThanOrEqual")) {
        return InstallerStatus();
    }
    if (!symbols.Has("OriginalInstallPath")) {
        return NotInstalled();
    }
    int32_t required[4] = {};
    SplitVersionText(data.Expand("{VersionGreaterThanOrEqual}").c_str(), required);
    // No separator is added: the earlier install's folder ends with one.
    const std::string folder = symbols.Expand("{OriginalInstallPath}");
    int32_t installed[4] = {-1, -1, -1, -1};
    if (!ReadInstalledGameVersion(folder, installed)) {
        return Refuse(FormatLocalizedString("{%sExpectedVersion%d.%d.%d.%dOrNewer}", kApplicationName, required[0],
                                            required[1], required[2], required[3]));
    }
    if (installed[3] < required[3]) {
        return Refuse(FormatLocalizedString("{%sExpectedVersion%d.%d.%d.%dOrNewerButYouHave%d.%d.%d.%d}",
                                            kApplicationName, required[0], required[1], required[2], required[3],
                                            installed[0], installed[1], installed[2], installed[3]));
    }
    if (installed[0] > required[0]) {
        return Refuse(FormatLocalizedString("{%sExpectedVersion%d.%d.%d.%dOrOlderButYouHave%d.%d.%d.%d}",
                                            kApplicationName, required[0], required[1], required[2], required[3],
                                            installed[0], installed[1], installed[2], installed[3]));
    }
    if (data.Has("RequiredProductCode")) {
        const std::string box = data.Expand("{RequiredProductCode}");
        if (!IsBoxLevelInstalled(box)) {
            return Refuse(FormatLocalizedString("{%sExpectedVersion%d.%d.%d.%d}", box.c_str(), required[0],
                                                required[1], required[2], required[3]));
        }
    }
    const InstallerProductDefs& defs = InstallerProductDefs::Instance();
    // LocCodeList must be defined because the refusal below expands it to name the patch's
    // locales.
    if (defs.Has("LocCodeList") && data.Has("ProductLocaleCode") && Conditions::IsTrue("RoAWrongLocale")) {
        const std::string locale = ProductFacts::GetInstalledLocale(ConvertToNativePath(folder));
        if (locale.empty()) {
            return Refuse(FormatLocalizedString("{NoLanguagesInstalled} {ContactTechSupport}"));
        }
        return Refuse(FormatLocalizedString("{InstallationIsLocale%sButPatchIsForLocale%s}",
                                            GetPrettyName(locale).c_str(),
                                            JoinedLocaleNames(defs.Expand("{LocCodeList}")).c_str()));
    }
    return InstallerStatus();
}

}  // namespace AshvaleRealms
