// Bytes as the installer data archive of the source folder (see ArchiveFuzzSupport.h), whose folder
// (bit 3 of the first byte: "InstallCD\Notes\", else the whole archive) is extracted into the run's
// temporary data folder, Ogg entries decoded. The folder holds a link that leads out of it; whatever
// the names, nothing lands outside the temporary data folder and nothing there is changed.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "Duvaz/AgentInstaller/Source/Script/InstallerEngine.h"
#include "Duvaz/AgentInstaller/Source/Script/ProductTables.h"
#include "Duvaz/AgentInstaller/Source/Script/ArchiveFuzzSupport.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerDataArchives.h"
#include "System/Kevra/KevraFuzzSupport.h"

namespace {

namespace fs = std::filesystem;

// Every entry below the scratch folder outside the temporary data folder: the source archive, the
// outside folder and its one file.
size_t CountOutside(const std::string& folder) {
    size_t count = 0;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::none, error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().lexically_relative(folder).string();
        if (name == "out" || name.rfind("out/", 0) == 0) {
            if (name == "out") it.disable_recursion_pending();
            continue;
        }
        ++count;
    }
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > (1u << 20)) {
        return 0;
    }
    static const std::string folder = Zentrova::Kevra::Fuzzing::ScratchFolder("duvaz-installerdata-fuzz-");
    static const size_t outsideCount = [] {
        fs::create_directories(folder + "/src");
        fs::create_directories(folder + "/outside");
        std::ofstream(folder + "/outside/kept") << "kept";
        SetInstallerSourceFolder(folder + "/src/");
        InstallerProductData::Instance().SetBaseValue("MacOS_InstallerData", "Game Disc::InstallerData.KVR");
        std::ofstream(folder + "/src/InstallerData.KVR") << "";
        return CountOutside(folder);
    }();
    const std::string archivePath = folder + "/src/InstallerData.KVR";
    const std::vector<uint8_t> bytes = InstallerFuzzing::ArchiveBytes(data, size);
    if (!Zentrova::Kevra::Fuzzing::WriteScratchFile(archivePath, bytes.data(), bytes.size())) {
        return 0;
    }
    std::error_code ignored;
    fs::remove_all(folder + "/out", ignored);
    fs::create_directories(folder + "/out/InstallCD/Notes");
    ::symlink("../../outside", (folder + "/out/InstallCD/Notes/linked").c_str());
    ::symlink("../outside", (folder + "/out/linked").c_str());
    SetInstallerTempDataFolder(folder + "/out");

    const char* prefix = (data[0] & 8) != 0 ? "InstallCD\\Notes\\" : "";
    ExtractInstallerData(prefix, kInstallerData, 0);

    std::ifstream kept(folder + "/outside/kept");
    std::string text;
    std::getline(kept, text);
    if (text != "kept" || CountOutside(folder) != outsideCount) __builtin_trap();
    ResetInstallerTempDataFolder();
    return 0;
}
