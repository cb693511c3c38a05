// Reads symbol-table XML into a table: every element of the one name the loader gives holds table
// text ("name value" lines), read into the table at its end tag; any other element name is an
// ERROR of the load, and the rest of the document is still read.
#pragma once

#include <cstdint>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Script/SymbolTable.h"
#include "Duvaz/AgentInstaller/Source/Script/XMLParser.h"

// Gathers the text of one element and reads it into the bound table.
class SymbolTableBlockParser {
public:
    SymbolTableBlockParser() { text_.reserve(4096); }

protected:
    SymbolTable* blockTarget_ = nullptr;
    bool inside_ = false;
    std::vector<uint8_t> text_;
};

class SymbolTableParser : public XMLParser, public SymbolTableBlockParser {
public:
    // Flag bit 0: empty the table when the document begins.
    static constexpr uint8_t kClearTable = 1;

    // The element name is not copied: it must outlive the parser.
    SymbolTableParser(SymbolTable& target, const char* elementName, uint8_t flags);

protected:
    InstallerStatus BeginDocument() override;
    InstallerStatus StartElement(const char* name, const char** attributes) override;
    InstallerStatus CharacterData(const char* text, int length) override;
    InstallerStatus EndElement(const char* name) override;
    InstallerStatus EndDocument() override;

private:
    SymbolTable& target_;
    const char* elementName_;
    uint8_t flags_;
};
