// The agent's table of tunable values: names to value texts, filled from a configuration document
// whose "setting" elements carry a "name" and a "value", and read by typed getters that pass their
// own defaults (a default used once is stored and holds from then on). Every member is guarded by one
// recursive lock; getters hand out copies, so a later change never touches what a caller holds.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "System/Lock/Lock.h"

namespace Duvaz {

class Settings {
public:
    // The process-wide store, made on first use.
    static Settings& Instance();

    Settings();
    ~Settings();
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;

    // The stored text; when the name is missing, the default is stored first.
    std::string GetString(const std::string& name, const std::string& defaultValue);
    // atoi of the stored text ("abc" gives 0); when the name is missing, the default is stored first.
    int32_t GetInt(const std::string& name, int32_t defaultValue);

    // Keeps the document and applies its settings; false when it does not parse (the settings before
    // the error point are applied all the same).
    bool SetConfigXml(const std::string& text);
    std::string GetConfigXml();
    // Applies the settings of a document without keeping it (the document the store keeps, and saves,
    // stays as it was); false when it does not parse, as SetConfigXml. applied, when given, receives
    // each setting applied, in document order.
    bool ApplyXml(const std::string& text, std::vector<std::pair<std::string, std::string>>* applied = nullptr);
    // Downloads the document at path from the "|"-separated servers (checked against the 32-digit
    // MD5 the path carries, when it carries one) and applies it; true only when both succeed.
    bool Download(const std::string& path, const std::string& servers, const std::atomic<bool>* cancel);

    // Whether a value is stored under the name (no default is stored).
    bool Has(const std::string& name);

private:
    bool ParseXml(const std::string& text, std::vector<std::pair<std::string, std::string>>* applied = nullptr);

    std::string configXml_;
    std::map<std::string, std::string> values_;
    Zentrova::Lock::Mutex lock_;

    friend struct SettingsParser;
};

}  // namespace Duvaz
