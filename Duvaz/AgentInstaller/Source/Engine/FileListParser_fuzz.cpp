// Bytes as an installer file list, read through the recording operations. Reuse and patch archives
// are looked for in an empty scratch folder and no key location is set, so nothing leaves it.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "Duvaz/AgentInstaller/Source/Engine/FileListParser.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallLog.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerEngine.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/Script/SymbolTable.h"

namespace {

char g_folder[] = "/tmp/filelist-fuzz-XXXXXX";

void RemoveFolder() { rmdir(g_folder); }

void PrepareOnce() {
    static const bool prepared = [] {
        const std::string root = mkdtemp(g_folder) != nullptr ? g_folder : "/nonexistent";
        atexit(&RemoveFolder);
        Symbols::Instance().SetBaseValue("OriginalInstallPath", ConvertToInstallerPath(root));
        SetInstallerSourceFolder(root);
        InstallerState::Instance().keyUrls.clear();
        return true;
    }();
    (void)prepared;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PrepareOnce();
    Symbols::Instance().RevertToBaseValues();
    FileOperationList list;
    FileListParser parser(list);
    parser.LoadXMLFromMemory(data, size);
    InstallerState::Instance().Reset();
    InstallerState::Instance().patchRecords.clear();
    InstallLog::Instance().Clear();
    return 0;
}
