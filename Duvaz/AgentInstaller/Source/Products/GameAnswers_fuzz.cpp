// Bytes through the games' shared answers: an archive name pattern expanded with a language code and
// a base build (both from the install or a patch's files) within its limits, and a language table
// filled from codes and walked for the present ones. Layout: the pattern limit, the name limit and
// a byte of which codes are present, then NUL-separated fields: the pattern, the code, the base
// build (absent: none), then each code of the table.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Products/GameAnswers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3 || size > 4096) {
        return 0;
    }
    const size_t patternLimit = data[0] * 4;
    const size_t nameLimit = data[1] * 4;
    const uint8_t presentBits = data[2];
    std::vector<std::string> fields;
    std::string field;
    for (size_t i = 3; i < size; ++i) {
        if (data[i] == '\0') {
            fields.push_back(field);
            field.clear();
        } else {
            field.push_back(static_cast<char>(data[i]));
        }
    }
    fields.push_back(field);
    const std::string pattern = fields[0];
    const std::string code = fields.size() > 1 ? fields[1] : "";
    const bool hasBase = fields.size() > 2;
    const std::string base = hasBase ? fields[2] : "";

    const std::string name = ExpandPatternCharacters(pattern.c_str(), patternLimit, nameLimit, code.c_str(),
                                                     hasBase ? base.c_str() : nullptr);
    if (name.size() > nameLimit) __builtin_trap();
    const std::string head = pattern.substr(0, patternLimit);
    if (head.find_first_of(hasBase ? "*$" : "*") == std::string::npos && name != head.substr(0, nameLimit)) {
        __builtin_trap();
    }

    std::vector<const char*> gameCodes;
    for (size_t i = 3; i < fields.size(); ++i) {
        gameCodes.push_back(fields[i].c_str());
    }
    const char* table[PatcherSpecific::kMaxLanguageCodes] = {};
    FillLanguageCodes(table, gameCodes);
    if (table[PatcherSpecific::kMaxLanguageCodes - 1] != nullptr) __builtin_trap();
    size_t asked = 0;
    size_t added = 0;
    const PatchLanguageList list = ListPresentLanguages(
        table, [&](const char*) { return (presentBits >> (asked++ % 8) & 1) != 0; }, &added);
    if (LanguageCodeText(list[0]) != "base" || added >= list.size() || added > asked) __builtin_trap();
    for (size_t i = 1; i <= added; ++i) {
        if (list[i][0] == '\0' || list[i].back() != '\0') __builtin_trap();
    }
    if (LanguagesFoundStatus(added).code >= kInstallerError && added != 0) __builtin_trap();
    return 0;
}
