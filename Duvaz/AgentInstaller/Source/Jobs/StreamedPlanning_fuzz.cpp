// Bytes as the new archive of a streamed or migrated repack (bit 3 of the first byte: migrated), with
// the streaming layer off: the tables are opened as the preparation opens them, the interleaved MD5
// list inside is loaded, and every file is planned. Each record lies at its own key with whole source
// tables and a builder when it is produced, and no range of the plan has a negative size. The plan
// is then walked into work orders (recorded, not run): a zero fill never covers a planned file's
// bytes, and the fills stay few.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Engine/InstallerEngine.h"
#include "Duvaz/AgentInstaller/Source/Jobs/ArchiveFuzzSupport.h"
#include "Duvaz/AgentInstaller/Source/Jobs/InterleavedMD5List.h"
#include "Duvaz/AgentInstaller/Source/Jobs/RepackTargetOperation.h"
#include "Duvaz/AgentInstaller/Source/Jobs/StreamedPlanning.h"
#include "Duvaz/AgentInstaller/Source/Jobs/StreamedPreparation.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallLog.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "System/Kevra/KevraFuzzSupport.h"
#include "System/Kevra/PlannedBlockMap.h"
#include "System/Kevra/SFile.h"

namespace {

struct Fill {
    int64_t position;
    int32_t size;
};
std::vector<Fill> g_fills;
constexpr size_t kFillLimit = 4096;

void RecordZeroFill(InstallerStatus& status, uint64_t, uint32_t, InstallerJobController&, const RepackInputs&,
                    const RepackOutput& output, const RepackJobContext& context) {
    if (g_fills.size() >= kFillLimit) __builtin_trap();  // a gap no archive of ours can have
    g_fills.push_back({context.writePosition, output.expectedSize});
    status = InstallerStatus();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > (1u << 20)) {
        return 0;
    }
    static const std::string folder = Zentrova::Kevra::Fuzzing::ScratchFolder("duvaz-streamedplanning-fuzz-");
    const std::string path = folder + "/new.kvr";
    const std::vector<uint8_t> bytes = InstallerFuzzing::ArchiveBytes(data, size);
    if (!Zentrova::Kevra::Fuzzing::WriteScratchFile(path, bytes.data(), bytes.size())) {
        return 0;
    }
    InstallerState::Instance().Reset();
    InstallerEngine::ResetBackout();
    InterleavedMD5Store::Instance().Clear();
    PlannedBlockMap::Clear();
    InstallLog::Instance().Clear();

    const char* attributes[] = {"type", (data[0] & 8) != 0 ? "migratekvr" : "streamkvr", nullptr};
    std::unique_ptr<FileOperation> made;
    if (OpenRepackTarget::Create(attributes, &made).code >= kInstallerError || made == nullptr) {
        __builtin_trap();
    }
    auto& operation = static_cast<OpenRepackTarget&>(*made);

    uint64_t archive = 0;
    const InstallerStatus opened = RetrieveNewBlockHashTable(path, &archive);
    if ((opened.code < kInstallerError) != (archive != 0)) __builtin_trap();
    if (archive == 0) {
        return 0;
    }
    operation.LoadInterleavedMD5s(archive, path);
    FindSourcesAndCloseArchive(operation, archive);

    const StreamedPlan& plan = operation.plan;
    for (const auto& [key, record] : plan.records) {
        if (key != static_cast<int64_t>(record.offset)) __builtin_trap();
        if (record.kind != kPlanLocalFile && record.kind != kPlanSkipFile && record.builder == nullptr) __builtin_trap();
        if (record.sourceNames.size() != record.sourceMD5s.size() ||
            record.sourceNames.size() != record.sourceBlockIndices.size()) {
            __builtin_trap();
        }
    }
    for (const auto& [offset, item] : plan.items) {
        if (item.size < 0) __builtin_trap();
    }
    if (!plan.records.empty() && plan.items.empty()) __builtin_trap();

    std::vector<std::pair<uint64_t, uint64_t>> files;  // where each planned file's bytes lie
    for (const auto& [key, record] : plan.records) {
        const uint64_t span = record.allocatedSize + GetInterleavedMD5ByteCount(InterleavedMD5Store::Instance(),
                                                                                static_cast<uint32_t>(record.offset));
        if (span != 0) files.emplace_back(record.offset, record.offset + span);
    }
    static const bool seamSet = [] {
        StreamedPlanningSeams::SetZeroFillBuilder(RecordZeroFill);
        return true;
    }();
    (void)seamSet;
    g_fills.clear();
    CreateMigrateKVRWorkOrders(operation);
    for (const Fill& fill : g_fills) {
        if (fill.size <= 0 || fill.position < 0) __builtin_trap();
        const uint64_t start = static_cast<uint64_t>(fill.position);
        const uint64_t end = start + static_cast<uint64_t>(fill.size);
        for (const auto& [fileStart, fileEnd] : files) {
            if (start < fileEnd && fileStart < end) __builtin_trap();
        }
    }
    InterleavedMD5Store::Instance().Clear();
    PlannedBlockMap::Clear();
    InstallLog::Instance().Clear();
    return 0;
}
