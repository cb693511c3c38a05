// libFuzzer target: version texts (they come from the downloaded tome's product data) through the
// split that the online game's version gate and preparation share, then through the gate itself
// over an earlier install of a fixed version made once in a scratch folder.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/Products/AshvaleVersionGate.h"
#include "Duvaz/AgentInstaller/Source/Script/ProductTables.h"
#include "Duvaz/AgentInstaller/Source/Script/SymbolTable.h"
#include "System/File/File.h"

namespace {

char g_folder[] = "/tmp/versiongate-fuzz-XXXXXX";

void RemoveFolder() {
    const std::string root = g_folder;
    for (const char* path : {"/Ashvale Realms.app/Contents/Info.plist", "/Ashvale Realms.app/Contents",
                             "/Ashvale Realms.app"}) {
        std::remove((root + path).c_str());
    }
    rmdir(g_folder);
}

// The earlier install: a bundle of version 2.1.0.500.
void PrepareOnce() {
    static const bool prepared = [] {
        if (mkdtemp(g_folder) == nullptr) {
            std::abort();
        }
        atexit(&RemoveFolder);
        const std::string root = g_folder;
        Zentrova::File::CreateDirectory((root + "/Ashvale Realms.app/Contents").c_str(), true);
        FILE* plist = std::fopen((root + "/Ashvale Realms.app/Contents/Info.plist").c_str(), "w");
        if (plist == nullptr) {
            std::abort();
        }
        std::fputs("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                   "<key>ZentrovaFileVersion</key><string>2.1.0.500</string></dict></plist>\n",
                   plist);
        std::fclose(plist);
        Symbols::Instance().SetBaseValue("OriginalInstallPath", root + "/");
        return true;
    }();
    (void)prepared;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PrepareOnce();
    const std::string text(reinterpret_cast<const char*>(data), size);
    int32_t parts[4] = {7, 7, 7, 7};
    const int given = AshvaleRealms::SplitVersionText(text.c_str(), parts);
    if (given < 0 || given > 4) {
        std::abort();
    }
    for (int i = given; i < 4; ++i) {
        if (parts[i] != 0) {
            std::abort();  // a part the text does not reach is 0
        }
    }
    // The parts written back read as themselves.
    const std::string written = FormatString("%u.%u.%u.%u", static_cast<uint32_t>(parts[0]),
                                             static_cast<uint32_t>(parts[1]), static_cast<uint32_t>(parts[2]),
                                             static_cast<uint32_t>(parts[3]));
    int32_t again[4] = {};
    if (AshvaleRealms::SplitVersionText(written.c_str(), again) != 4) {
        std::abort();
    }
    for (int i = 0; i < 4; ++i) {
        if (again[i] != parts[i]) {
            std::abort();
        }
    }
    InstallerProductData::Instance().SetBaseValue("VersionGreaterThanOrEqual", text);
    const InstallerStatus status = AshvaleRealms::CheckVersionGate();
    // The installed build and major decide alone.
    const bool passes = parts[3] <= 500 && parts[0] >= 2;
    if (status.code != (passes ? kInstallerSuccess : kInstallerError)) {
        std::abort();
    }
    return 0;
}
