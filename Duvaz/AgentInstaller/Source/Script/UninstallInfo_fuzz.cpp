// Bytes as a file list's "uninstall" attribute (up to the first newline) and its "option_message"
// (the rest): a type is taken only by its exact name, the checks for files and folders agree with
// the type, and the attribute text made of the record reads back as the same type and message.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <expat.h>

#include "Duvaz/AgentInstaller/Source/Script/UninstallInfo.h"

namespace {

struct ReadBack {
    std::string type;
    std::string message;
    int elements = 0;
};

void OnStart(void* data, const XML_Char*, const XML_Char** attributes) {
    auto* read = static_cast<ReadBack*>(data);
    ++read->elements;
    for (size_t i = 0; attributes[i] != nullptr; i += 2) {
        if (std::strcmp(attributes[i], "type") == 0) {
            read->type = attributes[i + 1];
        } else if (std::strcmp(attributes[i], "option_message") == 0) {
            read->message = attributes[i + 1];
        } else {
            __builtin_trap();  // an attribute the record never writes
        }
    }
}

bool Printable(const std::string& text) {
    for (const char c : text) {
        if (c < 0x20 || c > 0x7E) return false;
    }
    return true;
}

const char* const kNames[] = {"normal", "skip", "defer", "recursive", "force_recursive"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const size_t newline = text.find('\n');
    const std::string typeText = text.substr(0, newline);
    UninstallInfo info;
    info.optionMessage = newline == std::string::npos ? "" : text.substr(newline + 1);
    const InstallerStatus set = info.SetUninstallType(typeText.c_str());
    if (info.type < UninstallInfo::kNormal || info.type > UninstallInfo::kForceRecursive) __builtin_trap();
    const bool named = set.code < kInstallerError;
    if (named && std::strcmp(kNames[info.type], typeText.c_str()) != 0) __builtin_trap();
    if (!named && info.type != UninstallInfo::kNormal) __builtin_trap();

    const bool fileOk = info.ValidateForFile().code < kInstallerError;
    const bool folderOk = info.ValidateForFolder().code < kInstallerError;
    if (fileOk != (!info.IsRecursive() && !info.HasOptionMessage())) __builtin_trap();
    if (folderOk != (!info.HasOptionMessage() || info.IsRecursive())) __builtin_trap();

    const std::string attributes = info.ToAttributeString();
    if (attributes.empty() != (info.type == UninstallInfo::kNormal)) __builtin_trap();
    if (attributes.empty() || !Printable(info.optionMessage)) {
        return 0;
    }
    const std::string element = "<u " + attributes + " />";
    ReadBack read;
    XML_Parser parser = XML_ParserCreate("UTF-8");
    XML_SetUserData(parser, &read);
    XML_SetStartElementHandler(parser, &OnStart);
    const bool parsed = XML_Parse(parser, element.data(), static_cast<int>(element.size()), 1) == XML_STATUS_OK;
    XML_ParserFree(parser);
    if (!parsed || read.elements != 1 || read.type != kNames[info.type]) __builtin_trap();
    const bool keepsMessage = info.type == UninstallInfo::kRecursive;
    if (read.message != (keepsMessage ? info.optionMessage : std::string())) __builtin_trap();
    return 0;
}
