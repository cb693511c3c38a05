#include "Duvaz/Util/Services.h"

#include <expat.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>

#include "System/Process/Process.h"

namespace Version {

namespace {

// Collects the <string> that follows each version key of an Info.plist.
struct PlistReader {
    std::string text;
    std::string lastKey;
    std::optional<std::string> fileVersion;    // "ZentrovaFileVersion"
    std::optional<std::string> bundleVersion;  // "CFBundleVersion"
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
        if (reader->lastKey == "ZentrovaFileVersion") {
            reader->fileVersion = reader->text;
        } else if (reader->lastKey == "CFBundleVersion") {
            reader->bundleVersion = reader->text;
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

// Scans up to four decimal numbers separated by '.' (as "%d.%d.%d.%d" does, a number out of the
// 32-bit range ending the scan) into the parts from the first on; parts not reached keep their
// value. Answers how many numbers were read.
int ScanVersion(const std::string& text, int32_t parts[4]) {
    const char* cursor = text.c_str();
    int count = 0;
    while (count < 4) {
        if (count > 0) {
            if (*cursor != '.') {
                break;
            }
            ++cursor;
        }
        char* end = nullptr;
        errno = 0;
        const long long value = std::strtoll(cursor, &end, 10);
        if (end == cursor || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) {
            break;
        }
        parts[count++] = static_cast<int32_t>(value);
        cursor = end;
    }
    return count;
}

// The four parts of the bundle's version: "ZentrovaFileVersion" when it gives all four numbers,
// else "CFBundleVersion" when it gives at least one (parts it does not reach stay 0, or what the
// first key gave). False when the Info.plist cannot be read or neither key gives a number.
bool ReadBundleVersion(const std::string& path, int32_t parts[4]) {
    for (int i = 0; i < 4; ++i) {
        parts[i] = 0;
    }
    std::string plist = path;
    if (plist.back() != '/') {
        plist += '/';
    }
    plist += "Contents/Info.plist";
    std::ifstream file(plist, std::ios::binary);
    if (!file) {
        return false;
    }
    const std::string document((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    PlistReader reader;
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (parser == nullptr) {
        return false;
    }
    XML_SetUserData(parser, &reader);
    XML_SetElementHandler(parser, &OnStart, &OnEnd);
    XML_SetCharacterDataHandler(parser, &OnText);
    const bool parsed =
        XML_Parse(parser, document.data(), static_cast<int>(document.size()), 1) != XML_STATUS_ERROR;
    XML_ParserFree(parser);
    if (!parsed) {
        return false;
    }
    if (reader.fileVersion && ScanVersion(*reader.fileVersion, parts) == 4) {
        return true;
    }
    return reader.bundleVersion && ScanVersion(*reader.bundleVersion, parts) >= 1;
}

}  // namespace

std::string VersionNumber::ToString() const {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(revision) + "." +
           std::to_string(build);
}

bool GetFileVersion(const char* path, VersionNumber* out) {
    if (out == nullptr || path == nullptr || *path == '\0') {
        return false;
    }
    int32_t parts[4];
    if (!ReadBundleVersion(path, parts)) {
        *out = VersionNumber();
        return false;
    }
    out->major = parts[0];
    out->minor = parts[1];
    out->revision = parts[2];
    out->build = parts[3];
    return true;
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
