/*
 * Keeps a map of names to texts and fills it from XML by way of expat. SetConfigXml and ApplyXml
 * both end in ParseXml, whose start-element handler writes each setting into the map as soon as it
 * is met. Those two hold the lock while ParseXml takes it again, which works only because the lock
 * is recursive. Download holds it just for the short calls before and after the transfer.
 */
#include "Duvaz/Settings/Settings.h"

#include <expat.h>

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "Duvaz/Download/Download.h"
#include "Duvaz/Util/Util.h"
#include "System/URL/ServerList.h"

namespace Duvaz {

// Carries the target store and the optional list to expat's plain function callbacks through the
// user data pointer. It lives on ParseXml's stack for one parse, and Settings names it a friend so
// that it can write values_.
struct SettingsParser {
    static void OnStart(void* data, const XML_Char* element, const XML_Char** attributes) {
        if (strcasecmp(element, "setting") != 0) {
            return;
        }
        const char* name = nullptr;
        const char* value = nullptr;
        // Expat passes names and values alternately, ended by a null. The first match of each kind
        // wins, so name="first" NAME="second" gives "first".
        for (int i = 0; attributes[i] != nullptr && (name == nullptr || value == nullptr); i += 2) {
            if (name == nullptr && strcasecmp(attributes[i], "name") == 0) {
                name = attributes[i + 1];
            } else if (value == nullptr && strcasecmp(attributes[i], "value") == 0) {
                value = attributes[i + 1];
            }
        }
        if (name != nullptr && value != nullptr) {
            auto* parse = static_cast<SettingsParser*>(data);
            // Assignment rather than insertion, so a document also overrides a default that a
            // getter stored earlier.
            parse->settings->values_[name] = value;
            if (parse->applied != nullptr) {
                parse->applied->emplace_back(name, value);
            }
        }
    }
    static void OnEnd(void*, const XML_Char*) {}

    Settings* settings;
    std::vector<std::pair<std::string, std::string>>* applied;
};

Settings& Settings::Instance() {
    // Never destroyed: threads such as the usage sender may still read settings while the process
    // runs its exit handlers.
    static Settings* settings = new Settings;
    return *settings;
}

Settings::Settings() {
    Zentrova::Lock::InitMutex(&lock_);
}

Settings::~Settings() {
    Zentrova::Lock::DestroyMutex(&lock_);
}

std::string Settings::GetString(const std::string& name, const std::string& defaultValue) {
    Zentrova::Lock::ScopedLock guard(&lock_);
    // An existing value is left alone, even an empty one. The returned copy is made before the
    // guard is released.
    return values_.try_emplace(name, defaultValue).first->second;
}

int32_t Settings::GetInt(const std::string& name, int32_t defaultValue) {
    Zentrova::Lock::ScopedLock guard(&lock_);
    auto it = values_.find(name);
    if (it == values_.end()) {
        it = values_.emplace(name, std::to_string(defaultValue)).first;
    }
    return std::atoi(it->second.c_str());
}

bool Settings::Has(const std::string& name) {
    Zentrova::Lock::ScopedLock guard(&lock_);
    return values_.count(name) != 0;
}

bool Settings::SetConfigXml(const std::string& text) {
    Zentrova::Lock::ScopedLock guard(&lock_);
    // Kept before it is parsed, so GetConfigXml returns the new text even when this call returns
    // false.
    configXml_ = text;
    return ParseXml(configXml_);
}

bool Settings::ApplyXml(const std::string& text, std::vector<std::pair<std::string, std::string>>* applied) {
    Zentrova::Lock::ScopedLock guard(&lock_);
    return ParseXml(text, applied);
}

std::string Settings::GetConfigXml() {
    Zentrova::Lock::ScopedLock guard(&lock_);
    return configXml_;
}

bool Settings::ParseXml(const std::string& text, std::vector<std::pair<std::string, std::string>>* applied) {
    Zentrova::Lock::ScopedLock guard(&lock_);
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (parser == nullptr) {
        return false;
    }
    SettingsParser parse{this, applied};
    XML_SetUserData(parser, &parse);
    XML_SetElementHandler(parser, &SettingsParser::OnStart, &SettingsParser::OnEnd);
    // The 1 marks the text as the whole document, so an element still open at its end is an error.
    const bool parsed =
        XML_Parse(parser, text.data(), static_cast<int>(text.size()), 1) != XML_STATUS_ERROR;
    XML_ParserFree(parser);
    return parsed;
}

bool Settings::Download(const std::string& path, const std::string& servers,
                        const std::atomic<bool>* cancel) {
    const Zentrova::URL::Location location = Zentrova::URL::Location::FromServerList(path, servers);
    uint8_t expected[16] = {};
    Util::FindMd5Text(path.c_str(), expected);
    // The transfer runs without the lock, so readers never wait for the network.
    std::string text = GetConfigXml();
    // A failed transfer returns before SetConfigXml, leaving both the kept document and the values
    // as they were.
    if (!SyncToMemory(&text, expected, location.servers.Get(), location.path.c_str(), cancel)) {
        return false;
    }
    return SetConfigXml(text);
}

}  // namespace Duvaz
