#include "Duvaz/Util/Services.h"

#include <expat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "System/Platform/Folders.h"
#include "System/Process/Process.h"

namespace Version {

namespace {

// Collects the <string> that follows each <key> of an Info.plist.
struct PlistReader {
    std::string text;
    std::string lastKey;
    std::string bundleVersion;
    std::string shortVersion;
    bool inKey = false;
    bool inString = false;
};

void OnStart(void* data, const XML_Char* name, const XML_Char**) {
    auto* reader = static_cast<PlistReader*>(data);
    reader->inKey = std::strcmp(name, "key") == 0;
    reader->inString = std::strcmp(name, "string") == 0;
    reader->text.clear();
}

void OnEnd(void* data, const XML_Char* name) {
    auto* reader = static_cast<PlistReader*>(data);
    if (std::strcmp(name, "key") == 0) {
        reader->lastKey = reader->text;
    } else if (std::strcmp(name, "string") == 0) {
        if (reader->lastKey == "CFBundleVersion") {
            reader->bundleVersion = reader->text;
        } else if (reader->lastKey == "CFBundleShortVersionString") {
            reader->shortVersion = reader->text;
        }
        reader->lastKey.clear();
    }
    reader->inKey = false;
    reader->inString = false;
}

void OnText(void* data, const XML_Char* text, int length) {
    auto* reader = static_cast<PlistReader*>(data);
    if (reader->inKey || reader->inString) {
        reader->text.append(text, static_cast<size_t>(length));
    }
}

// Up to four decimal parts separated by '.'; parts not given stay unset.
void ParseVersion(const std::string& text, VersionNumber* out) {
    int32_t* parts[4] = {&out->major, &out->minor, &out->revision, &out->build};
    const char* cursor = text.c_str();
    for (int i = 0; i < 4 && *cursor >= '0' && *cursor <= '9'; ++i) {
        char* end = nullptr;
        *parts[i] = static_cast<int32_t>(std::strtol(cursor, &end, 10));
        cursor = end;
        if (*cursor != '.') {
            break;
        }
        ++cursor;
    }
}

}  // namespace

std::string VersionNumber::ToString() const {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(revision) + "." +
           std::to_string(build);
}

void GetFileVersion(const char* path, VersionNumber* out) {
    *out = VersionNumber();
    if (path == nullptr || *path == '\0') {
        return;
    }
    std::string plist = path;
    if (!plist.empty() && plist.back() != '/') {
        plist += '/';
    }
    plist += "Contents/Info.plist";
    std::ifstream file(plist, std::ios::binary);
    if (!file) {
        return;
    }
    const std::string document((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    PlistReader reader;
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (parser == nullptr) {
        return;
    }
    XML_SetUserData(parser, &reader);
    XML_SetElementHandler(parser, &OnStart, &OnEnd);
    XML_SetCharacterDataHandler(parser, &OnText);
    const bool parsed =
        XML_Parse(parser, document.data(), static_cast<int>(document.size()), 1) != XML_STATUS_ERROR;
    XML_ParserFree(parser);
    if (parsed) {
        ParseVersion(!reader.bundleVersion.empty() ? reader.bundleVersion : reader.shortVersion, out);
    }
}

const VersionNumber& GetAgentVersion() {
    static const VersionNumber version = [] {
        VersionNumber read;
        char bundle[2048];
        if (Zentrova::Process::GetMainBundlePath(bundle, sizeof(bundle))) {
            GetFileVersion(bundle, &read);
        }
        return read;
    }();
    return version;
}

}  // namespace Version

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
