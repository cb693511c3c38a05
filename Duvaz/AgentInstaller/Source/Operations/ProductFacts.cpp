/*
 * Finds facts about an installed product from its folder: locale, data level, language and region
 * code, partly by reading files and partly by testing which ones exist. Locale, level and language
 * are remembered per folder in one store guarded by a mutex, so a repeated question is answered
 * without looking at the disk. A remembered value is never replaced, so ForgetProductFacts has to
 * run before a changed folder is looked at again.
 */
#include "Duvaz/AgentInstaller/Source/Operations/ProductFacts.h"

#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/Script/KVRFile.h"
#include "Duvaz/AgentInstaller/Source/Script/NameValueMap.h"
#include "Duvaz/AgentInstaller/Source/Script/TextReader.h"
#include "Duvaz/Util/Regex.h"
#include "System/File/File.h"
#include "System/File/Path.h"
#include "System/Util/Buffer.h"

namespace ProductFacts {

namespace {

constexpr size_t kPathSize = 1024;
constexpr int32_t kFileErrorId = 108;
constexpr const char* kFallbackLocales[] = {"enUS", "enGB", "deDE", "esES", "frFR", "koKR", "zhCN", "zhTW",
                                            "enTW", "enCN", "esMX", "ruRU", "ptBR", "ptPT", "itIT"};

struct Remembered {
    std::mutex mutex;
    std::map<std::string, std::string> locales;
    std::map<std::string, int32_t> levels;
    std::map<std::string, std::string> languages;
};

Remembered& Memory() {
    static Remembered memory;
    return memory;
}

// The value remembered for the key, when there is one.
template <typename Value>
bool Recall(const std::map<std::string, Value>& values, const std::string& key, Value* out) {
    // The value is copied out under the lock. Callers must not hold the mutex here, since one
    // thread cannot lock a std::mutex twice; they look up, work without the lock, then lock again
    // to store.
    std::lock_guard<std::mutex> lock(Memory().mutex);
    auto found = values.find(key);
    if (found == values.end()) {
        return false;
    }
    *out = found->second;
    return true;
}

// One key per folder however it is spelled: native separators, no trailing ones.
std::string FolderKey(const std::string& folder) {
    std::string key = ConvertToNativePath(folder);
    while (key.size() > 1 && key.back() == '/') {
        key.pop_back();
    }
    return key;
}

std::string Join(const std::string& base, const std::string& relative) {
    char joined[kPathSize];
    Zentrova::File::JoinPath(joined, sizeof(joined), base.c_str(), relative.c_str());
    return joined;
}

// The whole content of an open file; false when its size or its bytes cannot be read.
bool ReadOpenFile(Zentrova::File::FileHandle* file, std::string* out) {
    Zentrova::File::FileInfo info{};
    // The read below takes a 32 bit count, so a larger file is refused instead of being cut short.
    if (!Zentrova::File::GetFileInfo(file, &info) || info.size > UINT32_MAX) {
        return false;
    }
    std::string content(static_cast<size_t>(info.size), '\0');
    uint32_t count = static_cast<uint32_t>(content.size());
    // An empty file needs no read and succeeds with empty content. On failure out keeps its old
    // value.
    if (count != 0 && !Zentrova::File::ReadAtExact(file, content.data(), 0, count, 0)) {
        return false;
    }
    *out = std::move(content);
    return true;
}

struct ConfigWalk {
    const char* pattern;
    std::string result;
};

bool MatchLocaleInConfigFile(const Zentrova::File::DirEntry* entry) {
    auto* walk = static_cast<ConfigWalk*>(entry->context);
    // Cleared for each entry, so nothing is carried over from an earlier file. A found locale
    // lasts because the callback then answers false to end the walk.
    walk->result.clear();
    if (entry->isDirectory || !Zentrova::File::MatchWildcard(entry->name, walk->pattern)) {
        return true;
    }
    Zentrova::File::FileHandle* file = nullptr;
    if (!Zentrova::File::Open(Join(entry->directory, entry->name).c_str(), 0x1001, &file)) {
        return true;
    }
    std::string content;
    if (ReadOpenFile(file, &content) && !content.empty()) {
        walk->result = MatchLocaleInText(content.data(), content.size());
    }
    Zentrova::File::Close(file);
    return walk->result.empty();
}

std::string SearchConfigFiles(const std::string& confFolder, const char* pattern, const std::string& installFolder) {
    ConfigWalk walk{pattern, std::string()};
    Zentrova::File::ProcessDirFilesFirst(confFolder.c_str(), &walk, &MatchLocaleInConfigFile, false);
    // Only the locale of the file that ended the walk is tested. When its archive is missing the
    // answer is empty, and other files of this pattern are not tried.
    if (!walk.result.empty() && !LocaleArchiveExists(walk.result, installFolder)) {
        walk.result.clear();
    }
    return walk.result;
}

bool IsFileAt(const char* format, const std::string& folder) {
    char path[kPathSize];
    // The folder is put straight before the rest of the format, so it must end in a separator
    // itself.
    snprintf(path, sizeof(path), format, folder.c_str());
    return Zentrova::File::IsFile(path);
}

const NameValueMap& RegionKeys() {
    static const NameValueMap keys = [] {
        NameValueMap map;
        // The numbers tell ParseRegionText which half of the region a value fills: 1 the first two
        // letters, 2 the last two.
        map.InitWithPairs("Language", 1, "Country", 2, nullptr);
        return map;
    }();
    return keys;
}

InstallerStatus FileError(const std::string& message) {
    return MakeInstallerErrorStatus(message, InstallerStatusDetail{kFileErrorId, std::string()});
}

}  // namespace

std::string MatchLocaleInText(const char* text, size_t length) {
    // Regex is caseless, so the classes take either case too; the capture keeps the letters as written.
    static const char* const kPattern = "SET locale \"([a-z]{2}[A-Z]{2})\"";
    Duvaz::Util::Regex regex(kPattern);
    // The text ends at its first zero byte or at length, whichever comes first, so the buffer
    // needs no ending zero.
    const std::string subject(text, strnlen(text, length));
    if (!regex.Match(subject.c_str()) || regex.offsets[2] < 0) {
        return std::string();
    }
    // offsets[2] and offsets[3] bound the first capture: for SET locale "deDE" at the start of the
    // text they are 12 and 16.
    return subject.substr(static_cast<size_t>(regex.offsets[2]),
                          static_cast<size_t>(regex.offsets[3] - regex.offsets[2]));
}

bool LocaleArchiveExists(const std::string& locale, const std::string& installFolder) {
    char name[64];
    snprintf(name, sizeof(name), "locale-%s.KVR", locale.c_str());
    const std::string path = Join(Join(Join(installFolder, "Data"), locale), name);
    return Zentrova::File::GetPathKind(path.c_str()) != 0;
}

std::string FindLocaleInConfigFiles(const std::string& installFolder) {
    const std::string conf = Join(installFolder, "Conf");
    // RunOnce files win over Config files, which are searched only when the first search gives no
    // locale with an archive.
    std::string result = SearchConfigFiles(conf, "RunOnce*.conf", installFolder);
    if (result.empty()) {
        result = SearchConfigFiles(conf, "Config*.conf", installFolder);
    }
    return result;
}

std::string GetInstalledLocale(const std::string& installFolder) {
    const std::string key = FolderKey(installFolder);
    std::string locale;
    if (Recall(Memory().locales, key, &locale)) {
        return locale;
    }
    locale = FindLocaleInConfigFiles(installFolder);
    // Runs only when the config files gave nothing. The first hit ends it, so the order of the
    // list decides when several locales are installed.
    for (size_t i = 0; locale.empty() && i < std::size(kFallbackLocales); ++i) {
        if (LocaleArchiveExists(kFallbackLocales[i], installFolder)) {
            locale = kFallbackLocales[i];
        }
    }
    // An empty answer is not remembered, so the next call searches again.
    if (!locale.empty()) {
        Remembered& memory = Memory();
        std::lock_guard<std::mutex> lock(memory.mutex);
        memory.locales.emplace(key, locale);
    }
    return locale;
}

std::string ReadLauncherDb(const std::string& folder) {
    Zentrova::File::FileHandle* file = nullptr;
    if (!Zentrova::File::Open(Join(folder, "Launcher.db").c_str(), 0x1001, &file)) {
        return std::string();
    }
    std::string content;
    if (!ReadOpenFile(file, &content)) {
        content.clear();
    }
    Zentrova::File::Close(file);
    return content;
}

int32_t FindCommonDataArchive(const std::string& installFolder) {
    const std::string key = FolderKey(installFolder);
    Remembered& memory = Memory();
    int32_t level = 1;
    if (Recall(memory.levels, key, &level)) {
        return level;
    }
    // Numbered archives count only in sequence: common and common-2 give 3, but common and
    // common-3 without common-2 give 2. art.KVR is asked for only without common.KVR and gives 4;
    // with neither the level stays 1.
    if (IsFileAt("%sData\\common.KVR", installFolder)) {
        level = 2;
        if (IsFileAt("%sData\\common-2.KVR", installFolder)) {
            level = 3;
            if (IsFileAt("%sData\\common-3.KVR", installFolder)) {
                level = 4;
            }
        }
    } else if (IsFileAt("%sData\\art.KVR", installFolder)) {
        level = 4;
    }
    std::lock_guard<std::mutex> lock(memory.mutex);
    // When another thread stored a level in the meantime, emplace keeps that one and it is
    // returned. A level of 1 is remembered too.
    return memory.levels.emplace(key, level).first->second;
}

bool HasCommonDataArchives(const std::string& installFolder) { return FindCommonDataArchive(installFolder) > 1; }

int32_t ConstantDataLevel() {
    static const int32_t level = 1;
    return level;
}

InstallerStatus SetLanguage(const std::string& installFolder, char language[5]) {
    const std::string key = FolderKey(installFolder);
    Remembered& memory = Memory();
    std::string remembered;
    // A remembered language overwrites the caller's and no file is tested, so the first language
    // accepted for a folder holds for later calls.
    if (Recall(memory.languages, key, &remembered)) {
        snprintf(language, 5, "%s", remembered.c_str());
        return InstallerStatus();
    }
    const std::string chosen(language, strnlen(language, 4));
    char path[kPathSize];
    snprintf(path, sizeof(path), "%sMods\\Core.GV2Mod\\%s.GV2Data", installFolder.c_str(), chosen.c_str());
    // Only an accepted language is stored. A failure leaves the caller's buffer as it was, so
    // another language can be tried.
    if (!chosen.empty() && Zentrova::File::IsFile(path)) {
        std::lock_guard<std::mutex> lock(memory.mutex);
        memory.languages.emplace(key, chosen);
        return InstallerStatus();
    }
    return FileError(FormatLocalizedString("Locale not installed: \"%s\". {ContactTechSupport} (SetLanguage)",
                                           chosen.c_str()));
}

bool ParseRegionText(const char* text, size_t length, char region[5]) {
    memset(region, 0, 5);
    TextReader reader;
    reader.Open(text, length);
    while (!reader.IsAtEnd()) {
        const std::string line = reader.ReadLine();
        int32_t key = 0;
        if (!RegionKeys().Find(GetDelimitedField(line.c_str(), '=', 0).c_str(), &key)) {
            continue;
        }
        const std::string value = GetDelimitedField(line.c_str(), '=', 1);
        if (value.size() == 2) {
            // memcpy adds no ending zero; the memset above supplies it. "Language=en" and
            // "Country=US" give "enUS" in either order.
            memcpy(region + (key == 1 ? 0 : 2), value.data(), 2);
        }
    }
    // Length 4 needs both halves: Country alone leaves a zero at region[0] and counts 0, Language
    // alone counts 2.
    return strnlen(region, 5) == 4;
}

InstallerStatus ReadInstalledRegionCode(const std::string& archivePath, char region[5]) {
    memset(region, 0, 5);
    KVRArchive archive;
    // Codes up to kInstallerWarning go on, so a mere warning does not stop the reading.
    if (archive.Open(archivePath, 1000, 0).code > kInstallerWarning) {
        return FileError(FormatLocalizedString("{CouldntOpenFile%s} {ContactTechSupport}",
                                               ConvertToNativePath(archivePath).c_str()));
    }
    Zentrova::Util::Buffer<0, unsigned char> content;
    InstallerStatus status = KVRFile::ReadEntireFile("RoA.ini", archive.GetHandle(), &content);
    if (status.IsFailure()) {
        return status;
    }
    if (!ParseRegionText(reinterpret_cast<const char*>(content.data), content.size, region)) {
        return FileError(
            FormatLocalizedString("Could not parse region code of installed version. {ContactTechSupport}"));
    }
    return status;
}

void ForgetProductFacts() {
    Remembered& memory = Memory();
    // One lock covers all three clears, so no other thread finds some facts gone and others kept.
    std::lock_guard<std::mutex> lock(memory.mutex);
    memory.locales.clear();
    memory.levels.clear();
    memory.languages.clear();
}

}  // namespace ProductFacts
