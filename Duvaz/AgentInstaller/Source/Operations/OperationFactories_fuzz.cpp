// Any attribute list handed to any operation factory, then the object's validation, disk-space and
// conflict steps. The first byte picks the factory; the rest is names and values separated by zero
// bytes. The target folder is an empty scratch folder; the conflict manager only records.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Jobs/RepackOperation.h"
#include "Duvaz/AgentInstaller/Source/Jobs/RepackTargetOperation.h"
#include "Duvaz/AgentInstaller/Source/Operations/FileListOperations.h"
#include "Duvaz/AgentInstaller/Source/Script/ConflictManager.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallLog.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/Script/SymbolTable.h"

namespace {

using Factory = InstallerStatus (*)(const char* const*, std::unique_ptr<FileOperation>*);

const Factory kFactories[] = {
    &BeginInstall::Create,   &OpenPass::Create,          &FinishInstall::Create,     &BeginNonfatal::Create,
    &EndNonfatal::Create,    &RequestCD::Create,         &CloseCD::Create,           &OpenBasePath::Create,
    &CloseBasePath::Create,  &OpenSourcePath::Create,    &CloseSourcePath::Create,   &OpenTargetPath::Create,
    &CloseTargetPath::Create, &OpenArchive::Create,      &CloseArchive::Create,      &OpenRepackTarget::Create,
    &CloseRepackTarget::Create, &Repack::Create,         &DeleteFile::Create,        &MustExist::Create,
    &CreateFolder::Create,   &CreateShortcut::Create,    &CreateStreamingManifest::Create,
    &CreateRegistryKey::Create, &RemoveRegistryKey::Create, &CreateAddRemoveProgramsEntry::Create,
    &RenameAddRemoveProgramsEntry::Create, &Flunk::Create, &Warn::Create, &Installer::Log::Create,
    &ProgressMessage::Create, &LaunchOnShutdown::Create, &PadInstallSize::Create, &RegisterInGamesExplorer::Create,
    &GamesExplorerPlayTask::Create, &GamesExplorerSupportTask::Create, &WindowsFirewallAddApp::Create,
    &RegisterFileAssociation::Create,
};

char g_folder[] = "/tmp/operations-fuzz-XXXXXX";

void RemoveFolder() { rmdir(g_folder); }

std::string PrepareOnce() {
    static const std::string root = [] {
        const std::string made = mkdtemp(g_folder) != nullptr ? g_folder : "/nonexistent";
        atexit(&RemoveFolder);
        Symbols::Instance().SetBaseValue("Folder", "Sub");
        return made;
    }();
    return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string root = PrepareOnce();
    const Factory create = kFactories[data[0] % (sizeof kFactories / sizeof kFactories[0])];
    std::vector<std::string> texts;
    std::string current;
    for (size_t i = 1; i < size; ++i) {
        if (data[i] == 0) {
            texts.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    texts.push_back(current);
    if (texts.size() % 2 != 0) {
        texts.pop_back();
    }
    std::vector<const char*> attributes;
    for (const std::string& text : texts) {
        attributes.push_back(text.c_str());
    }
    attributes.push_back(nullptr);

    InstallerState& state = InstallerState::Instance();
    state.userPath = ConvertToInstallerPath(root) + "\\";
    state.targetPath = state.userPath;
    state.passCounter = 1;
    std::unique_ptr<FileOperation> operation;
    create(attributes.data(), &operation);
    if (operation != nullptr) {
        operation->Validate();
        operation->CalculateDiskSpaceAndInstallDuration();
        operation->ConflictCheck();
        operation->GetRequiredDiskSpace();
    }
    ConflictManager::Instance().Clear();
    InstallLog::Instance().Clear();
    state.CloseOpenItems();
    return 0;
}
