// The user's language as the installer sees it: the preferred languages from the locale
// environment, the pick among a list of localisation names, the installer's own language name and
// the four-letter locale codes ("deDE") the install data is sorted by. Reads the environment on
// each call; no state.
#pragma once

#include <string>
#include <vector>

namespace InstallerLanguage {

// The preferred languages, most preferred first: the ':'-separated entries of LANGUAGE, then LC_ALL,
// LC_MESSAGES and LANG; encodings and modifiers dropped ("de_DE.UTF-8": "de_DE"), "C" and "POSIX"
// left out.
std::vector<std::string> GetPreferredLanguages();
// The first candidate the user prefers, candidates compared without letter case: for each preferred
// language in turn, a candidate naming language and territory ("pt_PT"), else one naming the
// language by code or English name ("pt", "Portuguese", also written "Portugese"). "" when none is.
std::string PickPreferredLocalization(const std::vector<std::string>& candidates);
// The English name of the most preferred language the installer has a name for ("German");
// "English" otherwise.
std::string GetBundleLanguage();
// The locale code of a language name or code ("German", "deDE", "de_DE": "deDE"); "enUS" for a
// missing or unknown name.
std::string GetLocaleFromLanguageName(const char* name);
// The locale code of the user's preferred localisation among the installer's own.
std::string GetPreferredBundleLocale();

}  // namespace InstallerLanguage
