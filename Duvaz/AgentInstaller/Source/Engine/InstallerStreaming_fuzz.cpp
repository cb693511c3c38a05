// Bytes as the "Installer.mfil" beside the tome, through a run's streaming set-up and its shutdown:
// the set-up either starts streaming or fails, a started one is the engine's own and stops at the
// shutdown. Texts that name further manifests or any server location are left out (they would read
// the network); the storage lives in the target's own folder.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "Duvaz/AgentInstaller/Source/Script/InstallerEngine.h"
#include "Duvaz/AgentInstaller/Source/Engine/InstallerStreaming.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerDataArchives.h"
#include "System/Kevra/KevraFuzzSupport.h"
#include "System/Streaming/FileLayer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) {
        return 0;
    }
    std::string lower(reinterpret_cast<const char*>(data), size);
    for (char& c : lower) {
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    }
    if (lower.find("manifest") != std::string::npos || lower.find("location") != std::string::npos ||
        lower.find("://") != std::string::npos) {
        return 0;
    }
    static const std::string folder = Zentrova::Kevra::Fuzzing::ScratchFolder("duvaz-installerstreaming-fuzz-");
    static const bool made = [] {
        std::filesystem::create_directories(folder + "/src");
        std::filesystem::create_directories(folder + "/data");
        SetInstallerSourceFolder(folder + "/src/");
        return true;
    }();
    (void)made;
    SetInstallerTempDataFolder(folder + "/data");
    if (!Zentrova::Kevra::Fuzzing::WriteScratchFile(folder + "/src/Installer.mfil", data, size)) {
        return 0;
    }
    const InstallerStatus status = InitializeStreaming();
    const bool started = IsInstallerStreamingStarted();
    if (started != (status.code < kInstallerError) || started != Zentrova::Streaming::IsStreamingEnabled()) {
        __builtin_trap();
    }
    ShutdownInstallerStreaming();
    if (IsInstallerStreamingStarted() || Zentrova::Streaming::IsStreamingEnabled()) __builtin_trap();
    ResetInstallerTempDataFolder();
    return 0;
}
