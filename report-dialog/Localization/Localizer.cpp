/*
 * Turns text keys into localised texts read from a bundle's .strings files. Find does each lookup:
 * it tries the chosen localisation, then the entries of StandardOrder, and asks Table for the
 * parsed file of each. LocalizedString adds the fallback text, and Expand uses it to resolve
 * references inside texts. The folder list, the standard order and the parsed tables are filled on
 * first use by const methods, without a lock, and are not refreshed, so later changes on disk go
 * unseen.
 */
#include "report-dialog/Localization/Localizer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace Zentrova::Localization {

namespace {

constexpr std::string_view kFolderExtension = ".lproj";

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return Lower(x) == Lower(y);
           });
}

// Lower case with '_' read as '-', so "pt_BR" and "pt-br" compare equal.
std::string Normalized(std::string_view name) {
    std::string out(name);
    for (char& c : out) {
        c = c == '_' ? '-' : Lower(c);
    }
    return out;
}

std::string_view FirstPart(std::string_view name) { return name.substr(0, name.find_first_of("-_")); }

// The language named by a locale variable's value: "fr_CA.UTF-8@euro" gives "fr-CA".
std::string LanguageOfLocale(std::string_view value) {
    // The suffix goes first so that "C.UTF-8" is recognised as "C" and names no language.
    value = value.substr(0, value.find_first_of(".@"));
    if (value.empty() || value == "C" || value == "POSIX") {
        return {};
    }
    std::string out(value);
    std::replace(out.begin(), out.end(), '_', '-');
    return out;
}

bool ReadFile(const std::string& path, std::string* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

}  // namespace

std::vector<std::string> SystemLanguages() {
    std::vector<std::string> languages;
    auto add = [&](std::string language) {
        if (!language.empty() && std::find(languages.begin(), languages.end(), language) == languages.end()) {
            languages.push_back(std::move(language));
        }
    };
    std::string locale;
    // An empty variable counts as unset. The first non-empty one decides alone, even when it is
    // "C", so LC_ALL=C hides a language in LANG.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') {
            locale = value;
            break;
        }
    }
    // As gettext does, LANGUAGE counts only when a locale other than "C" is in force.
    const char* list = std::getenv("LANGUAGE");
    if (list != nullptr && !LanguageOfLocale(locale).empty()) {
        std::string_view rest(list);
        while (!rest.empty()) {
            const size_t colon = rest.find(':');
            // For the last entry colon is npos and substr takes all that is left; an empty entry,
            // as in "de::en", becomes "" and add drops it.
            add(LanguageOfLocale(rest.substr(0, colon)));
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        }
    }
    add(LanguageOfLocale(locale));
    return languages;
}

std::string PreferredLocalization(const std::vector<std::string>& localizations, std::string_view language) {
    if (language.empty()) {
        return {};
    }
    const std::string wanted = Normalized(language);
    const std::string wantedLanguage(FirstPart(wanted));
    // Each pass covers the whole list before a weaker match is tried, so a later exact name beats
    // an earlier relative: for "en-US", {"en-GB", "en_US"} gives "en_US".
    for (const std::string& name : localizations) {
        if (Normalized(name) == wanted) {
            return name;
        }
    }
    for (const std::string& name : localizations) {
        if (Normalized(name) == wantedLanguage) {
            return name;
        }
    }
    for (const std::string& name : localizations) {
        if (EqualNoCase(FirstPart(name), wantedLanguage)) {
            return name;
        }
    }
    return {};
}

// One pass from left to right; the argument is appended without being scanned, so a "%@" inside it
// stays as text.
std::string FormatWithText(std::string_view format, std::string_view argument) {
    std::string out;
    bool used = false;
    for (size_t i = 0; i < format.size(); ++i) {
        const std::string_view rest = format.substr(i);
        if (rest.substr(0, 2) == "%%") {
            out.push_back('%');
            ++i;
        } else if (!used && (rest.substr(0, 2) == "%@" || rest.substr(0, 4) == "%1$@")) {
            out.append(argument);
            // The loop's own ++i adds the last step: 1 + 1 for "%@", 3 + 1 for "%1$@".
            i += rest[1] == '@' ? 1 : 3;
            used = true;
        } else {
            out.push_back(format[i]);
        }
    }
    return out;
}

Localizer::Localizer(std::string resourcesFolder, std::vector<std::string> preferredLanguages,
                     std::string developmentRegion)
    : resourcesFolder_(std::move(resourcesFolder)),
      preferredLanguages_(std::move(preferredLanguages)),
      developmentRegion_(std::move(developmentRegion)) {}

const std::vector<std::string>& Localizer::Localizations() const {
    if (!localizations_) {
        std::vector<std::string> names;
        std::error_code error;
        for (std::filesystem::directory_iterator it(resourcesFolder_, error), end; !error && it != end;
             it.increment(error)) {
            const std::string name = it->path().filename().string();
            // The name must be longer than the extension: a folder called just ".lproj" would
            // yield "", which elsewhere means the unlocalised tables.
            if (name.size() > kFolderExtension.size() &&
                EqualNoCase(std::string_view(name).substr(name.size() - kFolderExtension.size()), kFolderExtension) &&
                it->is_directory(error)) {
                names.push_back(name.substr(0, name.size() - kFolderExtension.size()));
            }
        }
        // Directory order is unspecified; the sort makes the first-match choices repeatable.
        std::sort(names.begin(), names.end());
        localizations_ = std::move(names);
    }
    return *localizations_;
}

bool Localizer::SelectLocalization(std::string_view code) {
    const std::string_view language = code.substr(0, std::min<size_t>(2, code.size()));
    // substr throws when its start lies past the end, so a code shorter than two characters must
    // not reach it.
    const std::string_view region = code.size() > 2 ? code.substr(2, 2) : std::string_view();
    const std::string* remembered = nullptr;
    for (const std::string& name : Localizations()) {
        const std::string_view full(name);
        const size_t split = full.find_first_of("-_");
        const std::string_view first = full.substr(0, split);
        if (!EqualNoCase(first, language)) {
            continue;
        }
        // The region is compared with everything after the first separator, so "zhTW" does not
        // match "zh-Hant-TW" here and can only get it as the remembered name.
        if (split != std::string_view::npos && !region.empty() && EqualNoCase(full.substr(split + 1), region)) {
            locale_ = name;
            return true;
        }
        if (remembered == nullptr) {
            remembered = &name;
        }
    }
    if (remembered == nullptr) {
        return false;
    }
    locale_ = *remembered;
    return true;
}

const std::vector<std::string>& Localizer::StandardOrder() const {
    if (!standardOrder_) {
        std::vector<std::string> order;
        auto add = [&](std::string localization) {
            if (!localization.empty() && std::find(order.begin(), order.end(), localization) == order.end()) {
                order.push_back(std::move(localization));
            }
        };
        for (const std::string& language : preferredLanguages_) {
            add(PreferredLocalization(Localizations(), language));
        }
        add(PreferredLocalization(Localizations(), developmentRegion_));
        // add would refuse the empty name, so it is appended directly; the order therefore has at
        // least one entry.
        order.emplace_back();  // the unlocalised tables in Resources itself
        // The order depends on constructor arguments and the cached folder list, not on locale_,
        // so a new choice needs no reset.
        standardOrder_ = std::move(order);
    }
    return *standardOrder_;
}

const StringTable& Localizer::Table(const std::string& localization, std::string_view table) const {
    std::string path = resourcesFolder_ + "/";
    if (!localization.empty()) {
        path += localization;
        path += kFolderExtension;
        path += "/";
    }
    path += table;
    path += ".strings";
    auto found = tables_.find(path);
    if (found != tables_.end()) {
        return found->second;
    }
    // A missing file gives an empty table without a message. Whatever results is stored, so a path
    // is not read again and a parse error is printed once.
    StringTable parsed;
    std::string bytes;
    if (ReadFile(path, &bytes)) {
        std::string error;
        if (!ParseStringsFile(bytes, &parsed, &error)) {
            std::fprintf(stderr, "Localization: %s: %s; its texts are not used\n", path.c_str(), error.c_str());
        }
    }
    // References handed out earlier stay valid, since inserting into a std::map does not move its
    // elements.
    return tables_.emplace(std::move(path), std::move(parsed)).first->second;
}

std::optional<std::string> Localizer::Find(std::string_view key, std::string_view table) const {
    if (!locale_.empty()) {
        // SetLocale takes any string, so the name is matched against the folders again: "fr-CH"
        // can be served by "fr", and a name that fits nothing leaves the lookup to the standard
        // order.
        const std::string chosen = PreferredLocalization(Localizations(), locale_);
        if (!chosen.empty()) {
            const StringTable& texts = Table(chosen, table);
            if (auto it = texts.find(key); it != texts.end()) {
                return it->second;
            }
        }
    }
    for (const std::string& localization : StandardOrder()) {
        const StringTable& texts = Table(localization, table);
        if (auto it = texts.find(key); it != texts.end()) {
            return it->second;
        }
    }
    return std::nullopt;
}

std::string Localizer::LocalizedString(std::string_view key, std::string_view value, std::string_view table) const {
    // An empty text in a table counts as found and does not bring in the fallback.
    if (std::optional<std::string> text = Find(key, table)) {
        return std::move(*text);
    }
    return std::string(value.empty() ? key : value);
}

std::string Localizer::Expand(std::string_view text, std::string_view table) const {
    std::string out;
    ExpandInto(text, table, &out);
    return out;
}

void Localizer::ExpandInto(std::string_view text, std::string_view table, std::string* out) const {
    // text must not point into *out, because out is cleared before text is read.
    out->clear();
    out->reserve(1024);
    std::vector<std::string> active;
    Expand(text, table, 0, &active, out);
}

// active holds the keys on the current path of recursion, not all keys met so far, so both
// references in "@{A}@{A}" expand while a key inside its own text stays a reference. out is shared
// by all levels, which makes the size limit apply to the whole result.
void Localizer::Expand(std::string_view text, std::string_view table, int depth, std::vector<std::string>* active,
                       std::string* out) const {
    size_t at = 0;
    while (at < text.size() && out->size() < kMaxExpandedBytes) {
        const size_t sign = text.find("@{", at);
        const size_t close = sign == std::string_view::npos ? sign : text.find('}', sign + 2);
        if (close == std::string_view::npos) {
            out->append(text.substr(at));  // no complete reference is left
            break;
        }
        out->append(text.substr(at, sign - at));
        const std::string key(text.substr(sign + 2, close - sign - 2));
        if (depth >= kMaxExpansionDepth || std::find(active->begin(), active->end(), key) != active->end()) {
            out->append(text.substr(sign, close + 1 - sign));
        } else {
            active->push_back(key);
            // The temporary returned by LocalizedString lives until the recursive call returns, so
            // the view passed down stays valid.
            Expand(LocalizedString(key, {}, table), table, depth + 1, active, out);
            active->pop_back();
        }
        at = close + 1;
    }
    if (out->size() > kMaxExpandedBytes) {
        // The byte at cut is the first one dropped. If it continues a UTF-8 character, cut moves
        // back to that character's first byte: with 0xC3 at 65535 and 0xA9 at 65536, the size
        // becomes 65535.
        size_t cut = kMaxExpandedBytes;
        while (cut > 0 && (static_cast<unsigned char>((*out)[cut]) & 0xC0) == 0x80) {
            --cut;  // keep whole characters
        }
        out->resize(cut);
    }
}

}  // namespace Zentrova::Localization
