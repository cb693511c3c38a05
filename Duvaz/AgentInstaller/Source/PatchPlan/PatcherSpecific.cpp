#include "Duvaz/AgentInstaller/Source/PatchPlan/PatcherSpecific.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "System/Streaming/FileLayer.h"
#include "System/String/String.h"

namespace {

// The text after the last '.' of the last component, empty when there is none.
// One backward pass: the map orders by it at every comparison.
const char* KeyExtension(const std::string& key) {
    for (size_t at = key.size(); at-- > 0;) {
        const char c = key[at];
        if (c == '.') {
            return key.c_str() + at + 1;
        }
        if (c == '/' || c == '\\') {
            break;
        }
    }
    return "";
}

// The first text of a pool block equal to text, else the empty slot where it fits, else null.
const char* FindOrPlace(char* pool, size_t poolSize, const char* text, size_t length, bool* found) {
    size_t at = 0;
    while (at < poolSize && pool[at] != '\0') {
        if (std::strcmp(pool + at, text) == 0) {
            *found = true;
            return pool + at;
        }
        at += std::strlen(pool + at) + 1;
    }
    *found = false;
    if (at < poolSize && poolSize - at > length) {
        return pool + at;
    }
    return nullptr;
}

}  // namespace

PatchCommandInfo::PatchCommandInfo()
    : startMenuShortcutName(InstallerProductData::Instance().Expand("{StartMenuShortcutName}")) {}

bool PathKeyLess::operator()(const std::string& a, const std::string& b) const {
    const int byExtension = Zentrova::String::CompareNoCase(KeyExtension(a), KeyExtension(b));
    if (byExtension != 0) {
        return byExtension < 0;
    }
    return Zentrova::String::CompareNoCase(a.c_str(), b.c_str()) < 0;
}

bool NoCaseLess::operator()(const std::string& a, const std::string& b) const {
    return Zentrova::String::CompareNoCase(a.c_str(), b.c_str()) < 0;
}

bool PatcherSpecific::IsDatasetIncluded(const std::vector<std::string>&) { return false; }
std::string PatcherSpecific::GetInstalledPath() { return installedPath; }
bool PatcherSpecific::UsesStreaming() { return Zentrova::Streaming::IsStreamingEnabled(); }
bool PatcherSpecific::ShowReleaseNotes() { return PrepareReleaseNotes(); }
bool PatcherSpecific::UsesProductDefinitions() { return false; }

std::string PatcherSpecific::GetWindowTitle() {
    if (isToolsPatch) {
        const std::string format =
            InstallerProductData::Instance().Expand("{ProductName} Tools (<span class=\"ver\">%s</span>)");
        return FormatText(format.c_str(), targetVersion.c_str());
    }
    const std::string format = InstallerProductData::Instance().Expand(
        "{ProductName} (<span class=\"ver\">%s</span> - <span class=\"ver\">%s</span>)");
    return FormatText(format.c_str(), sourceVersion.c_str(), targetVersion.c_str());
}

InstallerStatus PatcherSpecific::CheckProductCode(const std::string&, const std::string&) { return InstallerStatus(); }
bool PatcherSpecific::IsPatchEntryDone(bool, const char*) { return true; }
void PatcherSpecific::SetSubNameRegistryKey(const char*) {}

InstallerStatus PatcherSpecific::GetPatchLanguages(PatchLanguageList& languages, const std::string& installFolder,
                                                   const PatchMap& patchMap) {
    PatchLanguageList installed{};
    InstallerStatus result;
    result = SetLanguage(installFolder, installed);
    if (result.code > kInstallerWarning) {
        return result;
    }
    std::set<std::string> touched;
    for (const auto& [key, entry] : patchMap) {
        touched.insert(std::string(entry.language.data(), strnlen(entry.language.data(), entry.language.size())));
    }
    for (const auto& [index, record] : migrateMap) {
        touched.insert(record.language);
    }
    size_t written = 0;
    for (const PatchLanguageCode& code : installed) {
        const std::string text(code.data(), strnlen(code.data(), code.size()));
        if (text.empty()) {
            break;
        }
        if (touched.count(text) != 0 && written < languages.size()) {
            languages[written++] = code;
        }
    }
    return result;
}

const char* PatcherSpecific::InternString(const char* text) {
    if (text == nullptr || text[0] == '\0') {
        // An empty text in the pool would be the slot the next text takes.
        return "";
    }
    const size_t length = std::strlen(text);
    char* slot = nullptr;
    bool found = false;
    for (size_t i = 0; i <= furtherPools_.size(); ++i) {
        char* pool = i == 0 ? stringPool : furtherPools_[i - 1].get();
        const size_t size = i == 0 ? kStringPoolSize : furtherPoolSizes_[i - 1];
        const char* at = FindOrPlace(pool, size, text, length, &found);
        if (found) {
            return at;
        }
        if (slot == nullptr && at != nullptr) {
            slot = const_cast<char*>(at);
        }
    }
    if (slot == nullptr) {
        const size_t size = std::max(kStringPoolSize, length + 1);
        furtherPools_.emplace_back(new char[size]());
        furtherPoolSizes_.push_back(size);
        slot = furtherPools_.back().get();
    }
    std::memcpy(slot, text, length + 1);
    return slot;
}

std::string PatcherSpecific::FormatText(const char* format, ...) {
    char buffer[4096];
    va_list args;
    va_start(args, format);
    Zentrova::String::VFormat(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}
