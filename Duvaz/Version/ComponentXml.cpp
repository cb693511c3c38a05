/*
 * Turns component XML into records on the caller's list. The three readers fetch the text from a
 * bundle file, an archive member or an executable's section and pass it to ParseComponentXml,
 * which drives OnStart, OnText and OnEnd over one shared ComponentXmlState. The state gathers a
 * component's fields between its opening and closing tag, and the closing tag turns them into a
 * record. ReadGameBuild skips the XML and builds its record from the bundle's version numbers.
 */
#include "Duvaz/Version/ComponentXml.h"

#include <cstdio>
#include <cstring>

#include "Duvaz/Version/ArchiveServices.h"
#include "Duvaz/Version/BundleVersion.h"
#include "Duvaz/Version/FileBytes.h"
#include "Duvaz/Version/MachO.h"
#include "Duvaz/Version/XmlText.h"
#include "System/File/File.h"

namespace Version {

namespace {

// What one parse holds.
struct ComponentXmlState {
    ComponentRecords* list = nullptr;
    const std::string* location = nullptr;
    FourCharCode program;
    FourCharCode component;
    std::string version;
    std::vector<std::string> open;  // names of the open elements, innermost last
};

const FourCharCode kRtsProgramAlias = FourCharCode::FromString("GV2");
const FourCharCode kRtsProgram = FourCharCode::FromString("GL2");

void OnStart(void* data, const XML_Char* name, const XML_Char** /*attributes*/) {
    auto* state = static_cast<ComponentXmlState*>(data);
    // A component that lacks a child must not inherit the value of the one before it, so the
    // fields start afresh here.
    if (std::strcmp(name, "component") == 0) {
        state->program = FourCharCode();
        state->component = FourCharCode();
        state->version.clear();
    }
    state->open.emplace_back(name);
}

void OnEnd(void* data, const XML_Char* name) {
    auto* state = static_cast<ComponentXmlState*>(data);
    // This runs at the close of any element, so GV2 is already GL2 when "product" closes, before
    // the record is made below.
    if (FourCharCode::Equals(state->program, kRtsProgramAlias)) {
        state->program = kRtsProgram;
    }
    if (std::strcmp(name, "component") == 0) {
        state->list->emplace_back(state->program, state->component, *state->location, state->version);
    }
    if (!state->open.empty()) {
        state->open.pop_back();
    }
}

// Each piece of text replaces what the element held so far.
void OnText(void* data, const XML_Char* text, int length) {
    auto* state = static_cast<ComponentXmlState*>(data);
    if (state->open.empty()) {
        return;
    }
    // Text counts for the innermost open element, so the white space between the children of a
    // component falls to "component" and changes nothing.
    const std::string& element = state->open.back();
    const std::string piece(text, static_cast<size_t>(length));
    if (element == "product") {
        state->program = FourCharCode::FromString(piece);
    } else if (element == "name") {
        state->component = FourCharCode::FromString(piece);
    } else if (element == "version") {
        state->version = piece;
    }
}

// The member's text, up to its first zero byte; the archive is closed again on every path.
bool LoadArchiveMember(const char* archive, const char* member, std::string* text) {
    return GetArchiveMemberReader().LoadMember(archive, member, text);
}

}  // namespace

bool ParseComponentXml(ComponentRecords* list, const std::string& location, const std::string& document) {
    ComponentXmlState state;
    state.list = list;
    // The state borrows the list and the location; both must outlive the parse, as does the
    // temporary string made when a caller passes a char pointer.
    state.location = &location;
    return Detail::ParseXmlText(document.data(), document.size(), &state, &OnStart, &OnEnd, &OnText);
}

bool ReadBundleComponentXml(const char* bundlePath, ComponentRecords* list) {
    if (bundlePath == nullptr) {
        return false;
    }
    char path[1025];
    Zentrova::File::JoinPath(path, sizeof(path), bundlePath, "Contents/Resources/ZentrovaComponent.xml");
    std::string document;
    if (!ReadWholeFile(path, &document)) {
        return false;
    }
    return ParseComponentXml(list, bundlePath, document);
}

void SplitArchivePath(const char* path, std::string* archive, std::string* folder) {
    const std::string whole = path != nullptr ? path : "";
    // Without a mark, find gives npos and substr(0, npos) is the whole path. "Data/a#x#y" splits
    // at the first mark into "Data/a" and "x#y".
    const size_t mark = whole.find('#');
    *archive = whole.substr(0, mark);
    *folder = mark == std::string::npos ? std::string() : whole.substr(mark + 1);
}

bool ReadArchiveComponentXml(const char* path, ComponentRecords* list) {
    if (path == nullptr || *path == '\0') {
        return false;
    }
    std::string archive;
    std::string folder;
    SplitArchivePath(path, &archive, &folder);
    char member[1025];
    Zentrova::File::JoinPath(member, sizeof(member), folder.c_str(), kComponentXmlName);
    std::string document;
    if (!LoadArchiveMember(archive.c_str(), member, &document) || document.empty()) {
        return false;
    }
    return ParseComponentXml(list, path, document);
}

bool ReadMachOComponentXml(const char* path, ComponentRecords* list) {
    if (path == nullptr) {
        return false;
    }
    FileByteSource source(path);
    if (!source.IsOpen()) {
        return false;
    }
    // ReadMachOSection appends, so it gets an empty string. The section name below has 17 letters,
    // but the comparison stops at 16.
    std::string document;
    if (!ReadMachOSection(&document, source, "__TEXT", "ZENTROVACOMPONENT")) {
        return false;
    }
    return ParseComponentXml(list, path, document);
}

bool ReadGameBuild(const char* bundlePath, ComponentRecords* list) {
    int32_t parts[4];
    if (!ReadBundleVersion(bundlePath, parts)) {
        return false;
    }
    // The longest int32_t, "-2147483648", takes 11 characters and a zero, so 16 hold it.
    char build[16];
    std::snprintf(build, sizeof(build), "%d", parts[3]);
    list->emplace_back(FourCharCode::FromString(parts[0] != 0 ? "RoA" : "RoAT"), FourCharCode::FromString("Game"),
                       bundlePath, build);
    return true;
}

}  // namespace Version
