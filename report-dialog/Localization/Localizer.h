// Localised texts of an application bundle. The bundle's localisations are its folders
// "Contents/Resources/<name>.lproj"; a table "<table>.strings" in such a folder (or, unlocalised, in
// Resources itself) maps keys to texts. A Localizer answers every lookup in the language the program
// chose (SelectLocalization, for a "-locale" option), independent of the user's system language,
// and falls back to the standard order otherwise. Tables are read on first use and kept. One thread
// uses a Localizer (the report applications do everything on their main thread).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "report-dialog/Localization/StringsFile.h"

namespace Zentrova::Localization {

// The system's preferred languages from the environment, most preferred first: the entries of
// LANGUAGE, then the first of LC_ALL, LC_MESSAGES and LANG that is set; codesets and modifiers are
// dropped and '_' becomes '-' ("fr_CA.UTF-8" gives "fr-CA"); "C" and "POSIX" name no language.
std::vector<std::string> SystemLanguages();

// The localisation of the list that serves a language best: the same name (letter case and '-'
// against '_' aside), else the localisation named by the language's first part, else the first one
// whose first part is that language; "" when none serves.
std::string PreferredLocalization(const std::vector<std::string>& localizations, std::string_view language);

// A localised format with one text argument: the first "%@" (or "%1$@") takes the argument, "%%"
// stands for "%", and anything else is copied as it is (a localised text can hold no other
// conversions to fill).
std::string FormatWithText(std::string_view format, std::string_view argument);

class Localizer {
public:
    // resourcesFolder: the bundle's "Contents/Resources". The standard order tries the preferred
    // languages, then the development region, then the unlocalised tables.
    explicit Localizer(std::string resourcesFolder, std::vector<std::string> preferredLanguages = SystemLanguages(),
                       std::string developmentRegion = "en");

    const std::string& ResourcesFolder() const { return resourcesFolder_; }
    // The names of the bundle's localisation folders without their extension, sorted by byte value
    // (so "fr" comes before "fr-CA"); read once.
    const std::vector<std::string>& Localizations() const;

    // The chosen localisation: a localisation name of the bundle, "" when none was chosen.
    void SetLocale(std::string localization) { locale_ = std::move(localization); }
    const std::string& Language() const { return locale_; }

    // Chooses a localisation for a code such as "enUS": its first two characters are the language,
    // the next two the region. A localisation whose name splits at '-' (or '_') into that language and
    // region wins at once; else the first whose first part is the language. Letter case does not
    // count. False, with the choice unchanged, when no localisation has the language.
    bool SelectLocalization(std::string_view code);

    // The text of a key: from the chosen localisation's table when it holds the key, else from the
    // standard order; when no table holds it, value when that is not empty, else the key itself.
    std::string LocalizedString(std::string_view key, std::string_view value, std::string_view table) const;
    // The same without the last fallback: none when no table holds the key.
    std::optional<std::string> Find(std::string_view key, std::string_view table) const;

    // Copies text, replacing every key reference "@{KEY}" by the key's text from the table, expanded
    // in turn. An at sign that does not start a complete reference is copied as it is. A reference
    // to a key whose expansion is already under way, or nested deeper than kMaxExpansionDepth, stays
    // as written; the result stops growing at kMaxExpandedBytes.
    std::string Expand(std::string_view text, std::string_view table) const;
    void ExpandInto(std::string_view text, std::string_view table, std::string* out) const;

    static constexpr int kMaxExpansionDepth = 16;
    static constexpr size_t kMaxExpandedBytes = 64 * 1024;

private:
    const StringTable& Table(const std::string& localization, std::string_view table) const;
    const std::vector<std::string>& StandardOrder() const;
    void Expand(std::string_view text, std::string_view table, int depth, std::vector<std::string>* active,
                std::string* out) const;

    std::string resourcesFolder_;
    std::vector<std::string> preferredLanguages_;
    std::string developmentRegion_;
    std::string locale_;
    mutable std::optional<std::vector<std::string>> localizations_;
    mutable std::optional<std::vector<std::string>> standardOrder_;
    mutable std::map<std::string, StringTable, std::less<>> tables_;  // by file path
};

}  // namespace Zentrova::Localization
