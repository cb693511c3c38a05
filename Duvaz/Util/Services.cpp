#include "Duvaz/Util/Services.h"

#include <cstring>

#include "System/Platform/Folders.h"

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

namespace Duvaz {

std::string GetSpecialFolderPath(int32_t kind) {
    namespace P = Zentrova::Platform;
    std::string folder;
    bool found = false;
    switch (kind) {
        case 4:
        case 5:
            found = P::DesktopFolder(&folder);
            break;
        case 9:
            return "/Applications/";
        case 10:
            found = P::DocumentsFolder(&folder);
            break;
        case 11:
            found = P::PreferencesFolder(&folder);
            break;
        case 12:
            found = P::ApplicationSupportFolder(&folder);
            break;
        case 13:
            found = P::CachesFolder(&folder);
            break;
        default:
            break;
    }
    return found ? folder : std::string();
}

}  // namespace Duvaz
