// The tables of user texts: a missing token shows as its name in angle brackets, so a text the
// translation lacks stays visible. One instance of each for the process, made in the order
// installer texts, page texts, page visuals.
#pragma once

#include "Duvaz/AgentInstaller/Source/Script/SymbolTable.h"

class LocalizationTable : public SymbolTable {
public:
    std::string GetUnknownSymbolText(std::string_view name) const override;
};

// The installer's user texts: every FormatLocalizedString expands through it.
class InstallerLocalization : public LocalizationTable {
public:
    ~InstallerLocalization() override;
    static InstallerLocalization& Instance();
};

class PageLocalization : public LocalizationTable {
public:
    ~PageLocalization() override;
    static PageLocalization& Instance();
};

class PageVisuals : public LocalizationTable {
public:
    ~PageVisuals() override;
    static PageVisuals& Instance();
};
