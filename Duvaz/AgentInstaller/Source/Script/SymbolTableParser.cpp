/*
 * Turns the events of an XML load into table entries. BeginDocument binds the table, text is
 * gathered between the start and end tags of the expected element, and the end tag hands it to
 * ReadTable, whose status is passed on.
 */
#include "Duvaz/AgentInstaller/Source/Script/SymbolTableParser.h"

#include <cstring>

#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/Script/TextReader.h"

SymbolTableParser::SymbolTableParser(SymbolTable& target, const char* elementName, uint8_t flags)
    : target_(target), elementName_(elementName), flags_(flags) {}

InstallerStatus SymbolTableParser::BeginDocument() {
    if ((flags_ & kClearTable) != 0) {
        target_.Clear();
    }
    blockTarget_ = &target_;
    return InstallerStatus();
}

InstallerStatus SymbolTableParser::StartElement(const char* name, const char**) {
    if (std::strcmp(name, elementName_) == 0) {
        inside_ = true;
        return InstallerStatus();
    }
    InstallerStatus status;
    InstallerStatus::MakeError(&status, FormatString("Unknown element \"%s\"! (SymbolTableParser::StartElement)", name));
    return status;
}

InstallerStatus SymbolTableParser::CharacterData(const char* text, int length) {
    // Text is appended, so a block delivered in several pieces is joined before it is read; text
    // outside a block is dropped.
    if (inside_ && length > 0) {
        text_.insert(text_.end(), text, text + length);
    }
    return InstallerStatus();
}

InstallerStatus SymbolTableParser::EndElement(const char* name) {
    // An unknown end tag returns before the gathered text is touched, so a block around it keeps
    // its content.
    if (std::strcmp(name, elementName_) != 0) {
        InstallerStatus status;
        InstallerStatus::MakeError(&status, FormatString("Unknown element \"%s\"! (SymbolTableParser::EndElement)", name));
        return status;
    }
    TextReader reader;
    reader.Open(text_.data(), text_.size());
    InstallerStatus status = blockTarget_->ReadTable(reader);
    text_.clear();
    inside_ = false;
    return status;
}

InstallerStatus SymbolTableParser::EndDocument() { return InstallerStatus(); }
