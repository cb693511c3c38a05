// The instruction document of a registration and the record that recognises a copy of the game by
// its locale files: ParseRegisterInstructions takes "locale_regex", "uid_format_string",
// "supported_locales" (required) and the hint tables; the record then scans one candidate folder
// for files whose paths match the pattern (down to three levels), chooses the game's locale among
// the supported ones it found, and gives the candidate product its uid, locales and region.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Duvaz/Json/Elements.h"
#include "Duvaz/Util/Regex.h"
#include "System/File/Stack.h"

namespace Duvaz {

class Product;

struct RegisterInstructions {
    explicit RegisterInstructions(const Zentrova::File::StackRef& fileStack) : stack(fileStack) {}

    // Clears found_locales, chosen_locales and depth.
    void ResetScan();
    // 0, or 2800 when no supported locale was found in folder.
    int32_t ScanFolder();
    // The game's locale: first in chosenLocales and in foundLocales afterwards.
    void ChooseLocale();
    // The uid from "uid_format_string", the found locales and the region of the chosen one.
    void ApplyToProduct(Product& product);
    // "uid_format_string" with its first "%s" replaced by locale and "%%" by "%", cut to 1023
    // characters and lower-cased.
    std::string FormatUid(const std::string& locale) const;

    std::unique_ptr<Util::Regex> regex;
    Zentrova::File::StackRef stack;
    std::string folder;
    std::vector<std::string> foundLocales;
    std::vector<std::string> chosenLocales;
    std::vector<std::string> supportedLocales;
    json::Object regionHintTable;
    json::Object languageHintTable;
    std::string localeHint;
    std::string regionHint;
    std::string uidFormat;
    bool valid = true;
    int32_t depth = 0;

private:
    static bool ScanEntry(const Zentrova::File::DirEntry* entry);
    void ScanFile(const std::string& path);
};

// Fills the record from the document; the first required key that fails logs its warning to
// "Logs/AgentErrors.log" and leaves the record invalid. Answers record.valid.
bool ParseRegisterInstructions(RegisterInstructions& record, const json::Object& document);

}  // namespace Duvaz
