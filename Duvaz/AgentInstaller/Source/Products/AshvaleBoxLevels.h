// The online game's boxes and what an install folder holds of them: the three-letter box codes and
// their levels (base game, four expansions), the data, locale and speech archives of each level, the
// cinematic films, and the dataset test that decides which blocks of an installer file list apply.
// Folders are in installer or native form; every test looks at the disk each time it is asked. An
// empty folder holds nothing: no test looks relative to the working folder.
#pragma once

#include <string>
#include <vector>

namespace AshvaleRealms {

// "ROA" and "ROT" (the base game and its trial): an earlier install is known ("OriginalInstallPath"
// in Symbols); "XPA" and "XPB": the first expansion's data in that folder, "XPC" the second's, "XPD"
// the third's, "XPE" the fourth's; any other code: false.
bool IsBoxLevelInstalled(const std::string& boxCode);

// The levels' data archives in "Data" of the folder (a separator is added when it has none).
bool HasExpansion1Data(const std::string& folder);
bool HasExpansion2Data(const std::string& folder);
bool HasExpansion3Data(const std::string& folder);
bool HasExpansion4Data(const std::string& folder);
bool HasAlternateData(const std::string& folder);

// A locale's archives in "Data\<locale>" of the folder (which ends with a separator); false for an
// empty locale.
bool HasLocaleData(const std::string& locale, const std::string& folder);
bool HasExpansion1Speech(const std::string& locale, const std::string& folder);
bool HasExpansion2Speech(const std::string& locale, const std::string& folder);
bool HasExpansion3Speech(const std::string& locale, const std::string& folder);
bool HasExpansion4Speech(const std::string& locale, const std::string& folder);

// The cinematic films in "Data\<locale>\Interface\Cinematics" of the folder: each test holds when
// every file it names is a regular file there.
bool HasLowResClassicMovies(const std::string& locale, const std::string& folder);
bool HasHighResClassicMovies(const std::string& locale, const std::string& folder);
bool HasClassicMovies(const std::string& locale, const std::string& folder);
bool HasLowResExpansion1Movies(const std::string& locale, const std::string& folder);
bool HasHighResExpansion1Movies(const std::string& locale, const std::string& folder);
bool HasExpansion1Movies(const std::string& locale, const std::string& folder);
bool HasLowResExpansion2Movies(const std::string& locale, const std::string& folder);
bool HasHighResExpansion2Movies(const std::string& locale, const std::string& folder);
bool HasWideExpansion2Movies(const std::string& locale, const std::string& folder);
bool HasExpansion2MoviesAt1024(const std::string& locale, const std::string& folder);
bool HasExpansion2MoviesAt1280(const std::string& locale, const std::string& folder);
// At 800 with either 1024 or 1280.
bool HasExpansion2Movies(const std::string& locale, const std::string& folder);
bool HasPatchedExpansion2Movies(const std::string& locale, const std::string& folder);
bool HasExpansion3Movies(const std::string& locale, const std::string& folder);

// The file names, relative to the cinematics folder, of the sets above in the order the tests try
// them (for tests and for the tomes that ship them).
enum class CinematicSet { kClassic, kExpansion1, kExpansion2, kPatchedExpansion2, kExpansion3 };
std::vector<std::string> CinematicFileNames(CinematicSet set);
// The folder of a locale's cinematics below an install folder.
std::string CinematicsFolder(const std::string& locale, const std::string& folder);

// Whether a dataset block whose open tags are these (outermost first) applies: at most one box level
// and one locale among the tags ("None" is a box level of its own), every other tag a true
// condition, then "Install-<level>" and, unless the locale is "common", "Install-<locale>".
bool MatchDatasetTags(const std::vector<std::string>& tags);

}  // namespace AshvaleRealms
