// Bytes as the outside texts the plan's sections carry, one a line: the log text, the install
// folder, the launcher path, the primer archive, then "r<TAB>path" reuse archives and
// "m<TAB>container<TAB>size" migrated containers. The sections are written into the plan file; made
// of printable texts, the plan is well-formed and gives back each text in its attribute and no
// element more than it was given.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <expat.h>

#include "Duvaz/AgentInstaller/Source/PatchPlan/PatchPlanTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Script/BufferedTextFile.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/Script/SymbolTable.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerDataArchives.h"
#include "System/Kevra/KevraFuzzSupport.h"

namespace {

using namespace PatchPlanTesting;

// What OnStart gathers from the written plan, held against the input once parsing ends.
struct Seen {
    std::string log;
    std::string launcher;
    size_t reuse = 0;
    size_t migrated = 0;
    size_t launches = 0;
    std::vector<std::string> containers;
};

// Expat passes attributes as name, value pairs with a closing null, hence the step of two. The
// answer is null when the name is absent, and it points into Expat's memory, so OnStart copies it
// at once.
const char* Attribute(const XML_Char** attributes, const char* name) {
    for (size_t i = 0; attributes[i] != nullptr; i += 2) {
        if (std::strcmp(attributes[i], name) == 0) return attributes[i + 1];
    }
    return nullptr;
}

void OnStart(void* data, const XML_Char* element, const XML_Char** attributes) {
    auto* seen = static_cast<Seen*>(data);
    if (std::strcmp(element, "log") == 0 && Attribute(attributes, "message") != nullptr) {
        seen->log = Attribute(attributes, "message");
    } else if (std::strcmp(element, "launch_on_shutdown") == 0) {
        ++seen->launches;
        seen->launcher = Attribute(attributes, "path") != nullptr ? Attribute(attributes, "path") : "";
    } else if (std::strcmp(element, "reuse_archive") == 0) {
        ++seen->reuse;
    } else if (std::strcmp(element, "repack_into") == 0 && Attribute(attributes, "container") != nullptr) {
        ++seen->migrated;
        seen->containers.push_back(Attribute(attributes, "container"));
    }
}

bool Printable(const std::string& text) {
    // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
    // unsigned, they fail the second. An empty text counts as printable.
    for (const char c : text) {
        if (c < 0x20 || c > 0x7E) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) {
        return 0;
    }
    // Set up once per process, so all inputs share one folder and one plan name.
    static const std::string folder = Zentrova::Kevra::Fuzzing::ScratchFolder("duvaz-plansections-fuzz-");
    static const bool made = [] {
        std::filesystem::create_directories(folder + "/temp");
        ::chmod((folder + "/temp").c_str(), 0700);
        return true;
    }();
    (void)made;
    SetInstallerTempDataFolder(folder + "/temp");

    std::vector<std::string> lines;
    const std::string text(reinterpret_cast<const char*>(data), size);
    // The bound is inclusive so that "a\n" gives "a" and "", and empty input gives one empty line.
    // Lines after the 200th are dropped.
    for (size_t at = 0; at <= text.size() && lines.size() < 200;) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    lines.resize(std::max<size_t>(lines.size(), 4));
    const std::string& logText = lines[0];
    const std::string& installFolder = lines[1];
    PatchCommandInfo info;
    info.launcherPath = lines[2];
    // The symbol table is one shared instance; without this, the InternalArchive of an earlier
    // input would still be set.
    Symbols::Instance().Clear();
    if (!lines[3].empty()) {
        Symbols::Instance().SetBaseValue("InternalArchive", lines[3]);
    }
    TestPatcher patcher;
    bool printable = Printable(logText) && Printable(installFolder) && Printable(info.launcherPath) &&
                     Printable(lines[3]);
    std::vector<std::string> containers;
    for (size_t i = 4; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.size() < 2 || line[1] != '\t') continue;
        const std::string rest = line.substr(2);
        if (line[0] == 'r') {
            // The line's index is the key, so two equal lines still make two records.
            patcher.reuseMap[static_cast<int32_t>(i)] = {rest, "enUS"};
        } else if (line[0] == 'm') {
            // With i = 5, "m<TAB>Data\a.KVR<TAB>12" gives container Data\a.KVR, size 12 and, 5
            // being odd, kvrcopy true. Without a second tab the whole rest is the container and
            // the size is 0.
            const size_t tab = rest.find('\t');
            MigrateRecord record;
            record.container = rest.substr(0, tab);
            record.language = "enUS";
            record.size = tab == std::string::npos ? 0 : std::atoll(rest.c_str() + tab + 1);
            record.kvrcopy = (i & 1) != 0;
            patcher.migrateMap[static_cast<int32_t>(i)] = record;
            containers.push_back(ConvertToNativePath(record.container));
        } else {
            continue;
        }
        printable = printable && Printable(rest);
    }
    patcher.migrationMode = static_cast<int32_t>(size & 1);
    PatchLanguageList languages{};
    languages[0] = MakeLanguageCode("enUS");

    BufferedTextFile plan;
    if (patcher.WriteSetupSection(plan, logText, installFolder).code > kInstallerWarning) {
        return 0;
    }
    std::vector<RepackPlanItem> items;
    patcher.WritePatchNotesSection(plan, installFolder, items, languages);
    patcher.WritePostPatchActions(plan, info);
    patcher.WriteMigrationSection(plan, installFolder, languages, 0);
    patcher.WriteClosingSection(plan, 0);
    // Unprintable input has still driven the writers; only the comparison is left out, as XML 1.0
    // cannot carry most control characters.
    if (!printable) {
        return 0;
    }
    std::ifstream in(folder + "/temp/InstallerFileList.xml", std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Seen seen;
    XML_Parser parser = XML_ParserCreate(nullptr);
    XML_SetUserData(parser, &seen);
    XML_SetStartElementHandler(parser, &OnStart);
    // The last argument marks this as the whole document, so an element left open is a parse error
    // too.
    const bool parsed = XML_Parse(parser, written.data(), static_cast<int>(written.size()), 1) == XML_STATUS_OK;
    XML_ParserFree(parser);
    if (!parsed || seen.log != logText) __builtin_trap();
    // An empty launcher must give no launch_on_shutdown element; seen.launcher then stays empty
    // and still matches.
    if (seen.launches != (info.launcherPath.empty() ? 0u : 1u) || seen.launcher != info.launcherPath) __builtin_trap();
    // The primer archive's line comes with any migration (an undefined symbol stays as its token).
    const size_t primerLines = patcher.migrateMap.empty() ? 0 : 1;
    // An upper bound, not an exact count: two reuse archives with a migration allow three
    // elements, and without a migration none is allowed.
    if (seen.reuse > (patcher.migrateMap.empty() ? 0 : patcher.reuseMap.size()) + primerLines) __builtin_trap();
    // Vector equality covers number and order as well as text, so containers must come back in
    // input order.
    if (seen.containers != containers) __builtin_trap();
    return 0;
}
