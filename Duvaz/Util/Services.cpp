/*
 * Turns a locale into its region by searching a small fixed table; a null, unlisted or differently
 * cased locale ("enus") gives an empty string, so callers must treat "" as no region.
 */
#include "Duvaz/Util/Services.h"

#include <cstring>

std::string LocaleToRegion(const char* locale) {
    static const struct {
        const char* locale;
        const char* region;
    } kRegions[] = {{"enUS", "US"}, {"esMX", "US"}, {"ptBR", "US"}, {"enGB", "EU"}, {"deDE", "EU"},
                    {"esES", "EU"}, {"frFR", "EU"}, {"ptPT", "EU"}, {"itIT", "EU"}, {"plPL", "EU"},
                    {"ruRU", "EU"}, {"koKR", "KR"}, {"zhTW", "TW"}, {"zhCN", "CN"}};
    if (locale == nullptr) {
        return std::string();
    }
    for (const auto& entry : kRegions) {
        if (std::strcmp(entry.locale, locale) == 0) {
            return entry.region;
        }
    }
    return std::string();
}
