// What the product classes need to know of an existing install that only the games' own files tell:
// the online game's installed locale and common-data level, the strategy game's language data and
// the online game's region code. Nothing here changes anything on disk.
//
// The locale, the level and the language are remembered per install folder (one agent serves many
// installs in turn, and each folder answers for itself) until the installer engine shuts down
// (ForgetProductFacts). Runs on the installer engine's thread; the memory is guarded all the same.
#pragma once

#include <cstdint>
#include <string>

#include "System/Status/InstallerStatus.h"

namespace ProductFacts {

// The locale the online game in that folder was installed in ("enUS" form), or "" when neither its
// configuration files nor a fallback locale's archive tells; a found locale is kept for the folder.
std::string GetInstalledLocale(const std::string& installFolder);
// The locale the "Conf" files name ("RunOnce*.conf", then "Config*.conf"), kept only when that
// locale's archive exists; "".
std::string FindLocaleInConfigFiles(const std::string& installFolder);
// The first 'SET locale "xxXX"' of a configuration text, matched without regard to case and handed
// out as written; "" when there is none.
std::string MatchLocaleInText(const char* text, size_t length);
// Whether "Data/<locale>/locale-<locale>.KVR" exists below the folder.
bool LocaleArchiveExists(const std::string& locale, const std::string& installFolder);
// The whole content of "Launcher.db" in the folder; "" when it cannot be opened or read.
std::string ReadLauncherDb(const std::string& folder);

// The online game's common-data generation, 1 to 4, computed once per folder (installer form,
// ending with a backslash).
int32_t FindCommonDataArchive(const std::string& installFolder);
bool HasCommonDataArchives(const std::string& installFolder);
// The data level the second and third games' patchers report: always 1.
int32_t ConstantDataLevel();

// The strategy game's language for the folder: a language chosen before for it is copied into
// language (5 bytes, terminated); else the language is kept when its data file exists; else the
// ERROR (id 108).
InstallerStatus SetLanguage(const std::string& installFolder, char language[5]);

// The region code ("enUS" form) from "RoA.ini" inside the archive at the path; region gets five
// bytes. ERROR (id 108) when the archive does not open or the two keys are not both there.
InstallerStatus ReadInstalledRegionCode(const std::string& archivePath, char region[5]);
// The region from the text of "RoA.ini": "Language" and "Country" lines of exactly two characters;
// true when both were found.
bool ParseRegionText(const char* text, size_t length, char region[5]);

// Forgets every remembered locale, level and language: the engine's shutdown.
void ForgetProductFacts();

}  // namespace ProductFacts
