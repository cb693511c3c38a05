#include "Duvaz/AgentInstaller/Source/Script/InstallerEngine.h"

#include <mutex>

#include "Duvaz/AgentInstaller/Source/Script/InstallerArgs.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerProduct.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "System/File/File.h"
#include "System/File/Path.h"

namespace {

std::mutex g_appFolderMutex;
std::string g_appFolder;  // guarded by g_appFolderMutex; empty: not recorded yet
std::string g_sourceFolder;  // guarded by g_appFolderMutex; empty: the application folder
std::string g_findInstallPath;  // guarded by g_appFolderMutex

}  // namespace

std::string GetProductLocaleCode() {
    std::string code = InstallerArgs::Get(14);
    if (code.empty()) {
        code = GetDelimitedField(InstallerArgs::Get(15), ',', 0);
        code = code.substr(0, code.find(','));
    }
    const std::vector<std::string>& options = InstallerState::Instance().optionList;
    if (code.empty() && !options.empty()) {
        code = options.front();
    }
    return code.empty() ? InstallerProductData::Instance().Expand("{ProductLocaleCode}") : code;
}

std::string GetInstallerAppFolder() {
    std::lock_guard<std::mutex> lock(g_appFolderMutex);
    if (g_appFolder.empty()) {
        char folder[1024] = {};
        if (Zentrova::File::GetAppDirectory(folder, sizeof folder)) {
            g_appFolder = folder;
        }
        if (!g_appFolder.empty() && g_appFolder.back() != '/') {
            g_appFolder += '/';
        }
    }
    return g_appFolder;
}

void SetInstallerAppFolder(const std::string& folder) {
    std::lock_guard<std::mutex> lock(g_appFolderMutex);
    g_appFolder = folder;
    if (!g_appFolder.empty() && g_appFolder.back() != '/') {
        g_appFolder += '/';
    }
}

std::string GetInstallerSourceFolder() {
    std::string folder;
    {
        std::lock_guard<std::mutex> lock(g_appFolderMutex);
        folder = g_sourceFolder;
    }
    if (folder.empty()) {
        folder = GetInstallerAppFolder();
    }
    folder = ConvertToInstallerPath(folder);
    return EnsureTrailingChar(folder, '\\');
}

void SetInstallerSourceFolder(const std::string& folder) {
    std::lock_guard<std::mutex> lock(g_appFolderMutex);
    g_sourceFolder = folder;
}

void SetInstallerFindInstallPath(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_appFolderMutex);
    g_findInstallPath = path;
}

std::string GetInstallerFindInstallPath() {
    std::lock_guard<std::mutex> lock(g_appFolderMutex);
    return g_findInstallPath;
}
