// The installer's tome (the installer data archive it reads its XML tables from) and the install's
// locale: the start-up's symbol table of where the tome may lie (bootstrap bundle, source folder,
// install discs), the search that opens it, the locale code chosen for the product definitions,
// and the extraction of the install disc's locale-dependent folders. Runs on the engine's thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Script/InstallerDataArchives.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerProduct.h"
#include "System/Status/InstallerStatus.h"
#include "Duvaz/AgentInstaller/Source/Script/KVRFile.h"
#include "Duvaz/AgentInstaller/Source/Script/SymbolTable.h"

// The tome table: a name it does not hold reads "?", so a pattern on an unmounted disc is skipped.
class InstallerTomeSymbolTable : public SymbolTable {
public:
    std::string GetUnknownSymbolText(std::string_view name) const override;
};

// The number the archive library keeps with the tome, and the flag every candidate opens with.
inline constexpr uint32_t kTomeOpenParameter = 1000;
inline constexpr uint32_t kTomeCandidateFlag = 0x1000;
// The progress errors of a start-up without a tome: no candidate existed, or none opened.
inline constexpr int32_t kNoTomeCandidateError = 807;
inline constexpr int32_t kNoTomeOpenedError = 2140;

// "BootstrapInstLauncher", "Bundle", "BootstrapEXE" and "BootstrapPath" of the table from the tome
// path and the source folder; "Bundle" of Symbols, relative to the tome's folder, too.
void SetTomeBootstrapSymbols(InstallerTomeSymbolTable& table, const std::string& tomePath,
                             const std::string& sourceFolder);
// "CD<n>" of the table for each "{CD<n>}" pattern whose disc (discNames[n]) is mounted and holds the
// rest of the pattern: that volume's root. Later patterns of a number win.
void SetTomeDiscSymbols(InstallerTomeSymbolTable& table, const std::vector<BootstrapArchive>& candidates,
                        const std::vector<std::string>& discNames);
// Opens the tome: installer argument 27 (below "{BootstrapPath}", kept only when "Localization.xml"
// is found through it), else argument 20's first value, else the first candidate that opens
// (with the installer state's key). *tomePath is the last path tried, *count the number of tried
// paths that named a file. The archive stays closed when none opened.
void OpenTomeArchive(KVRArchive& archive, std::string* tomePath, const InstallerTomeSymbolTable& table,
                     const std::vector<BootstrapArchive>& candidates, int32_t* count);
// 807 when no candidate existed, else 2140.
int32_t GetNoTomeError(int32_t count);

// Installer argument 14, when given, as "patchLocale" of the product definitions.
void SetPatchLocaleDefinition();
// "LocCode" of the product definitions from the tome's "Launcher.db" when not empty, else from the
// first entry of the option list.
void SetLocaleFromTome(uint64_t tome);
// The installer state's locale code list becomes the '/'-separated pieces of "LocCodeList" (empty
// pieces kept); empty without one. Each start-up replaces what an earlier one split.
void SplitLocaleCodeList();
// Whether code is one of the list's '/'-separated codes, letter case aside; never for "".
bool IsLocaleInList(const std::string& list, const std::string& code);
// The locale an earlier install was made in (its "Launcher.db"), else installer argument 14, when
// the list holds it; "" otherwise.
std::string FindInstalledLocale(const std::string& list);
// The locale code of the user's preferred language among the installer's localisations ("enUS"
// when none matches).
std::string GetPreferredSystemLocale();
// The locale chosen from the list: the list itself when it holds one code; else the installed
// locale when not empty; else the system's when listed; else the list's first code.
std::string ChooseLocaleFromList(const std::string& list, const std::string& installedLocale,
                                 const std::string& systemLocale);
// With "UseInstalledLocale" and "LocCodeList" defined: "LocCode" becomes the chosen locale and the
// state's locale-chosen flag is set. True when it chose.
bool ChooseInstalledLocale();

// Extracts the install disc's folders of the kind ("Unpack") from the data archive of archiveKind:
// "InstallCD\<kind>\", or with "LocCode" its locale and global folders, for the product's folder
// and (unless archiveKind is 1) the common one.
InstallerStatus ExtractInstallDiscFolder(const std::string& kind, InstallerDataKind archiveKind, uint32_t flags);
