/*
 * Finds a manifest for the install run, starts streaming storage with it and stops that storage at
 * the end. Both ways in lead to StartStreaming, which sets two flags shared by the whole file:
 * that streaming was started, and that it was not running before. ShutdownInstallerStreaming acts
 * on these flags and clears them, so it belongs after the run's last start. They have no lock, so
 * the calls must stay on one thread. A storage that does not start is an error in
 * InitializeStreaming but not in the start from the argument.
 */
#include "Duvaz/AgentInstaller/Source/Engine/InstallerStreaming.h"

#include "Duvaz/AgentInstaller/Source/Script/InstallLog.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerArgs.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerDataArchives.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerEngine.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerProduct.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/Operations/StreamingManifestOperation.h"
#include "Duvaz/AgentInstaller/Source/Script/SymbolTable.h"
#include "Duvaz/Version/UpdateArchives.h"
#include "System/File/File.h"
#include "System/Streaming/Startup.h"

namespace {

constexpr int kManifestArgument = 21;
constexpr char kManifestName[] = "Installer.mfil";

// The run's flag, and whether the storage behind it is the engine's to stop.
bool g_streamingStarted = false;
bool g_streamingOwned = false;

// Starts streaming storage with the manifest (native paths) and records who brought it up.
bool StartStreaming(const std::string& manifest, const std::string& storageFolder) {
    // Has to be read before the start, after which storage is enabled in either case.
    const bool wasRunning = Zentrova::Streaming::IsStreamingEnabled();
    if (!Zentrova::Streaming::InitializeStreaming(manifest.c_str(), storageFolder.c_str(), nullptr, nullptr)) {
        return false;
    }
    g_streamingStarted = true;
    // Ownership is kept over repeated starts: the first finds nothing running and sets it, the
    // second finds the engine's own storage running and must not clear it.
    g_streamingOwned = g_streamingOwned || !wasRunning;
    return true;
}

// Drops trailing slashes so that a name can be joined with one slash: "/a/src/" becomes "/a/src".
// A lone "/" stays, as it would otherwise become empty.
std::string NativeFolder(const std::string& folder) {
    std::string native = ConvertToNativePath(folder);
    while (native.size() > 1 && native.back() == '/') {
        native.pop_back();
    }
    return native;
}

}  // namespace

InstallerStatus InitializeStreaming() {
    const std::string besideTome = NativeFolder(GetInstallerSourceFolder()) + "/" + kManifestName;
    std::string manifest;
    // A folder of this name does not count, and the patch address is tried next.
    if (Zentrova::File::GetPathKind(besideTome.c_str()) == 1) {
        manifest = besideTome;
    } else if (Symbols::Instance().Has("LdapPatchUrl")) {
        std::string tempFolder;
        InstallerStatus prepared = PrepareInstallerTempDataFolder(&tempFolder);
        if (prepared.code >= kInstallerError) {
            return prepared;
        }
        const std::string written = EnsureTrailingChar(tempFolder, '\\') + kManifestName;
        std::string text;
        InstallerStatus built = CreateStreamingManifest::GetStreamingManifestContents(&text);
        if (built.code >= kInstallerError) {
            return built;
        }
        InstallerStatus wrote = WriteStreamingManifestFile(written, text, true);
        if (wrote.code >= kInstallerError) {
            return wrote;
        }
        // The file was written under its installer path with backslashes, while the start needs
        // the native form.
        manifest = ConvertToNativePath(written);
    }
    if (manifest.empty()) {
        return InstallerStatus();
    }
    const std::string findInstall = GetInstallerFindInstallPath();
    const std::string storage = NativeFolder(findInstall.empty() ? GetInstallerTempDataFolder() : findInstall);
    if (!StartStreaming(manifest, storage)) {
        return InstallerStatus(kInstallerError,
                               FormatLocalizedString("{UnableToInitializeStreaming} {ContactTechSupport} (InitializeStreaming)"));
    }
    return InstallerStatus();
}

// Not a mere query: every call runs the whole set-up again, and may write the manifest and start
// storage.
bool IsStreamingSetUp() { return InitializeStreaming().code < kInstallerError; }

bool StartStreamingFromManifestArgument(const std::string& tomePath, InstallerStatus* running,
                                        std::string* updateArchive) {
    updateArchive->clear();
    const std::string manifest = InstallerArgs::Get(kManifestArgument);
    if (manifest.empty()) {
        return true;
    }
    BaseProductSpecific& product = GetProductSpecific();
    std::string installFolder;
    std::string uninstallFolder;
    MergeStatus(*running, product.FindInstalledProduct(installFolder, uninstallFolder, false));
    if (running->code >= kInstallerError) {
        InstallerMessageLog::ReportStatus(*running);
        return false;
    }
    if (!StartStreaming(ConvertToNativePath(manifest), NativeFolder(installFolder))) {
        return true;
    }
    // A tome path that is a file is used as it stands; otherwise it is taken as a folder to search
    // for update archives.
    if (product.UsesStreaming() && !Zentrova::File::IsFile(ConvertToNativePath(tomePath).c_str())) {
        Duvaz::UpdateArchiveScan scan(ConvertToNativePath(tomePath), 0);
        const std::string best = scan.GetBestArchive();
        if (best.empty()) {
            InstallerMessageLog::ReportStatus(
                MakeInstallerErrorStatus("No streaming patch file found to apply.", {111, tomePath}));
            // Streaming has already started here and *running is left as it was, so the shutdown
            // is still needed after this false.
            return false;
        }
        *updateArchive = best;
    }
    return true;
}

bool IsInstallerStreamingStarted() { return g_streamingStarted; }

void ShutdownInstallerStreaming() {
    // Storage that someone else has stopped meanwhile is not stopped a second time.
    if (g_streamingStarted && g_streamingOwned && Zentrova::Streaming::IsStreamingEnabled()) {
        Zentrova::Streaming::ShutdownStreaming();
    }
    g_streamingStarted = false;
    g_streamingOwned = false;
}
