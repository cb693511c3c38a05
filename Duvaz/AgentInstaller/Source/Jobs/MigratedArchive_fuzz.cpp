// Bytes as the old archive of a migration, read for the files it holds wholly: bit 3 of the first
// byte set, the archive (see ArchiveFuzzSupport.h) is made a storage file whose chunks are local as
// the second byte's bits say; clear, the bytes are the storage file as they are (trailer and
// bitfield included). Every file kept lies inside the file with a digest, once at its offset.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "Duvaz/AgentInstaller/Source/Script/InstallerEngine.h"
#include "Duvaz/AgentInstaller/Source/Script/ArchiveFuzzSupport.h"
#include "Duvaz/AgentInstaller/Source/Jobs/RepackTargetOperation.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallLog.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "System/Kevra/KevraFuzzSupport.h"
#include "System/Streaming/PartialFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > (1u << 20)) {
        return 0;
    }
    static const std::string folder = Zentrova::Kevra::Fuzzing::ScratchFolder("duvaz-migratedarchive-fuzz-");
    const std::string path = folder + "/old.kvr";
    const bool storage = (data[0] & 8) != 0;
    const uint8_t localChunks = data[1];
    std::vector<uint8_t> bytes;
    if (storage) {
        std::vector<uint8_t> entries(data, data + size);
        entries.erase(entries.begin() + 1);
        entries[0] |= 1;
        bytes = InstallerFuzzing::ArchiveBytes(entries.data(), entries.size());
    } else {
        bytes = InstallerFuzzing::ArchiveBytes(data, size);
    }
    std::remove(path.c_str());
    if (!Zentrova::Kevra::Fuzzing::WriteScratchFile(path, bytes.data(), bytes.size())) {
        return 0;
    }
    uint64_t dataSize = bytes.size();
    if (storage && dataSize != 0) {
        std::unique_ptr<Zentrova::Storage::PartialFile> made(
            Zentrova::Storage::OpenLocalPartialFile(path.c_str(), dataSize, 1, nullptr));
        if (made == nullptr) {
            return 0;
        }
        made->MarkRemote(0, dataSize);
        for (uint32_t chunk = 0; chunk < 8; ++chunk) {
            if ((localChunks >> chunk & 1) != 0 && uint64_t{chunk} * 16384 < dataSize) {
                made->MarkLocal(uint64_t{chunk} * 16384, 16384);
            }
        }
        made->Flush();
    }
    InstallerState::Instance().Reset();
    InstallerEngine::ResetBackout();
    InstallLog::Instance().Clear();

    const char* attributes[] = {"type", "migratekvr", nullptr};
    std::unique_ptr<FileOperation> operation;
    if (OpenRepackTarget::Create(attributes, &operation).code >= kInstallerError || operation == nullptr) {
        __builtin_trap();
    }
    auto& target = static_cast<OpenRepackTarget&>(*operation);
    if (target.ReadOldMigrateKVR(ConvertToInstallerPath(path)).code >= kInstallerError) __builtin_trap();
    for (const auto& [offset, kept] : target.plan.oldArchive) {
        if (offset < 0 || kept.keptInPlace || kept.length > dataSize ||
            static_cast<uint64_t>(offset) > dataSize - kept.length) {
            __builtin_trap();
        }
    }
    InstallLog::Instance().Clear();
    return 0;
}
