#include "Duvaz/AgentInstaller/Source/Script/LocalizationTable.h"

#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"

namespace {

// Members construct in declaration order and go in reverse at exit.
struct LocalizationTables {
    InstallerLocalization installer;
    PageLocalization page;
    PageVisuals visuals;
};

std::string ExpandThroughInstallerTexts(std::string_view text,
                                        bool (*accept)(std::string_view name, std::string_view value));

LocalizationTables& Tables() {
    static LocalizationTables tables;
    // The text helpers expand their tokens through the installer's texts from now on.
    static const bool expanding = (SetTokenExpansion(&ExpandThroughInstallerTexts), true);
    (void)expanding;
    return tables;
}

std::string ExpandThroughInstallerTexts(std::string_view text,
                                        bool (*accept)(std::string_view name, std::string_view value)) {
    return Tables().installer.ExpandFiltered(text, accept);
}

// Made at start-up like the other static tables, not at first use.
[[maybe_unused]] const LocalizationTables& g_madeAtStart = Tables();

}  // namespace

std::string LocalizationTable::GetUnknownSymbolText(std::string_view name) const {
    std::string text;
    text.reserve(name.size() + 2);
    text += '<';
    text += name;
    text += '>';
    return text;
}

InstallerLocalization::~InstallerLocalization() = default;
PageLocalization::~PageLocalization() = default;
PageVisuals::~PageVisuals() = default;

InstallerLocalization& InstallerLocalization::Instance() { return Tables().installer; }
PageLocalization& PageLocalization::Instance() { return Tables().page; }
PageVisuals& PageVisuals::Instance() { return Tables().visuals; }
