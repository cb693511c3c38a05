#include "Duvaz/Registration/RegisterInstructions.h"

#include <algorithm>

#include "Duvaz/Log/Log.h"
#include "Duvaz/Product/Product.h"
#include "Duvaz/Registration/JsonMembers.h"
#include "System/File/File.h"
#include "System/File/Path.h"
#include "System/String/String.h"

namespace Duvaz {

namespace {

bool Contains(const std::vector<std::string>& list, const std::string& text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

// The string elements of an array member; false when the member is missing or no array.
bool ReadTexts(const json::Object& document, const char* name, std::vector<std::string>* out) {
    const json::UnknownElement* element = Registration::FindMemberNoCase(document, name);
    const auto* array = element != nullptr ? element->As<json::Array>() : nullptr;
    if (array == nullptr) {
        return false;
    }
    out->clear();
    for (const json::UnknownElement& item : *array) {
        if (const auto* text = item.As<json::String>()) {
            out->push_back(text->Value());
        }
    }
    return true;
}

bool Fail(RegisterInstructions& record, const char* line) {
    LogPrintf(kAgentErrorsLog, 0, "%s", line);
    record.valid = false;
    return false;
}

// An optional object member: missing gives an empty table, another type fails.
bool ReadTable(const json::Object& document, const char* name, json::Object* out) {
    const json::UnknownElement* element = Registration::FindMemberNoCase(document, name);
    if (element == nullptr) {
        out->Clear();
        return true;
    }
    const auto* object = element->As<json::Object>();
    if (object == nullptr) {
        return false;
    }
    *out = *object;
    return true;
}

// Keeps of chosen only the locales the group holds, in the group's order; nothing left keeps all.
void NarrowTo(std::vector<std::string>& chosen, const json::Array& group) {
    std::vector<std::string> kept;
    for (const json::UnknownElement& item : group) {
        const auto* text = item.As<json::String>();
        if (text != nullptr && Contains(chosen, text->Value()) && !Contains(kept, text->Value())) {
            kept.push_back(text->Value());
        }
    }
    if (!kept.empty()) {
        chosen = std::move(kept);
    }
}

}  // namespace

bool ParseRegisterInstructions(RegisterInstructions& record, const json::Object& document) {
    std::string pattern;
    if (!Registration::GetTextNoCase(document, "locale_regex", &pattern)) {
        return Fail(record, "Register Warning - Parsing Instructions missing or invalid 'locale_regex'\n");
    }
    if (!Registration::GetTextNoCase(document, "uid_format_string", &record.uidFormat)) {
        return Fail(record, "Register Warning - Parsing Instructions missing or invalid 'uid_format_string'\n");
    }
    if (!ReadTexts(document, "supported_locales", &record.supportedLocales)) {
        return Fail(record, "Register Warning - Parsing Instructions missing or invalid 'supported_locales'\n");
    }
    if (!ReadTable(document, "region_hint_table", &record.regionHintTable)) {
        return Fail(record, "Register Warning - Parsing Instructions invalid 'region_hint_table'\n");
    }
    if (!ReadTable(document, "language_hint_table", &record.languageHintTable)) {
        return Fail(record, "Register Warning - Parsing Instructions invalid 'language_hint_table'\n");
    }
    Registration::GetTextNoCase(document, "patch_region_hint", &record.regionHint);
    Registration::GetTextNoCase(document, "locale_hint", &record.localeHint);
    record.regex = std::make_unique<Util::Regex>(pattern.c_str());
    return true;
}

void RegisterInstructions::ResetScan() {
    foundLocales.clear();
    chosenLocales.clear();
    depth = 0;
}

bool RegisterInstructions::ScanEntry(const Zentrova::File::DirEntry* entry) {
    auto* record = static_cast<RegisterInstructions*>(entry->context);
    char path[1024];
    Zentrova::File::JoinPath(path, sizeof(path), entry->directory, entry->name);
    if (entry->isDirectory != 0) {
        if (record->depth <= 2) {
            ++record->depth;
            Zentrova::File::ProcessDirFast(record->stack, path, record, &ScanEntry, true);
            --record->depth;
        }
        return true;
    }
    record->ScanFile(path);
    return true;
}

void RegisterInstructions::ScanFile(const std::string& path) {
    if (!regex || !regex->Match(path.c_str())) {
        return;
    }
    std::string relative;
    if (regex->GetNamedGroup("relative_path", &relative)) {
        char expected[1025];
        Zentrova::File::JoinPath(expected, sizeof(expected), folder.c_str(), relative.c_str());
        if (!Zentrova::String::EqualNoCase(expected, path.c_str())) {
            return;
        }
    }
    std::string locale;
    if (regex->GetNamedGroup("locale_name", &locale)) {
        LogPrintf(kDuvazLog, 0, "Register - Found locale using path '%s'\n", path.c_str());
        foundLocales.push_back(locale);
    }
}

int32_t RegisterInstructions::ScanFolder() {
    if (valid && regex) {
        Zentrova::File::ProcessDirFast(stack, folder.c_str(), this, &ScanEntry, true);
    }
    std::vector<std::string> supported;
    for (const std::string& locale : supportedLocales) {
        if (Contains(foundLocales, locale) && !Contains(supported, locale)) {
            supported.push_back(locale);
        }
    }
    foundLocales = std::move(supported);
    return foundLocales.empty() ? 2800 : 0;
}

void RegisterInstructions::ChooseLocale() {
    if (foundLocales.empty()) {
        return;
    }
    const auto hinted = std::find_if(foundLocales.begin(), foundLocales.end(), [this](const std::string& locale) {
        return Zentrova::String::EqualNoCase(locale.c_str(), localeHint.c_str());
    });
    if (!localeHint.empty() && hinted != foundLocales.end()) {
        chosenLocales = {localeHint};
    } else {
        chosenLocales = foundLocales;
        if (chosenLocales.size() >= 2) {
            std::string region = regionHint;
            for (char& c : region) {
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            }
            const auto group = regionHintTable.Find(region);
            if (group != regionHintTable.end()) {
                if (const auto* array = group->element.As<json::Array>()) {
                    NarrowTo(chosenLocales, *array);
                }
            }
        }
        if (chosenLocales.size() >= 2) {
            for (const json::Object::Member& member : languageHintTable) {
                const auto* array = member.element.As<json::Array>();
                if (array == nullptr) {
                    continue;
                }
                bool allTexts = true;
                bool holdsHint = false;
                for (const json::UnknownElement& item : *array) {
                    const auto* text = item.As<json::String>();
                    allTexts = allTexts && text != nullptr;
                    holdsHint = holdsHint || (text != nullptr && text->Value() == localeHint);
                }
                if (allTexts && holdsHint) {
                    NarrowTo(chosenLocales, *array);
                    break;
                }
            }
        }
    }
    const std::string first = chosenLocales.front();
    const auto later = std::find(foundLocales.begin(), foundLocales.end(), first);
    if (later != foundLocales.end()) {
        foundLocales.erase(later);
    }
    foundLocales.insert(foundLocales.begin(), first);
}

std::string RegisterInstructions::FormatUid(const std::string& locale) const {
    std::string uid;
    bool replaced = false;
    for (size_t i = 0; i < uidFormat.size(); ++i) {
        if (uidFormat[i] == '%' && i + 1 < uidFormat.size()) {
            if (uidFormat[i + 1] == '%') {
                uid += '%';
                ++i;
                continue;
            }
            if (uidFormat[i + 1] == 's' && !replaced) {
                uid += locale;
                replaced = true;
                ++i;
                continue;
            }
        }
        uid += uidFormat[i];
    }
    if (uid.size() > 1023) {
        uid.resize(1023);
    }
    for (char& c : uid) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return uid;
}

void RegisterInstructions::ApplyToProduct(Product& product) {
    if (chosenLocales.empty()) {
        return;
    }
    const std::string locale = chosenLocales.front();
    product.SetUid(FormatUid(locale));
    for (const std::string& found : foundLocales) {
        product.SetSelectedLocale(found);
    }
    product.SetSelectedLocale(locale);
    product.SetRegion(locale);
}

}  // namespace Duvaz
