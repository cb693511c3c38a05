// Bytes as the new archive of a streamed or migrated repack (bit 3 of the first byte: migrated), with
// the streaming layer off: the tables are opened as the preparation opens them, the interleaved MD5
// list inside is loaded, and every file is planned. Each record lies at its own key with whole source
// tables and a builder when it is produced, and no range of the plan has a negative size. With bit 4
// set, the rest are the records themselves, as damaged tables could give them (eight bytes each: a
// 32-bit offset, a 16-bit size, a kind and a source block). The plan is then walked into work orders
// (recorded, not run): no zero fill and no order's trailing zeros cover a planned file's bytes, and
// the fills stay few.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Script/InstallerEngine.h"
#include "Duvaz/AgentInstaller/Source/Script/ArchiveFuzzSupport.h"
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

// Bytes the orders write zeros into.
struct Zeros {
    uint64_t start;
    uint64_t end;
};
std::vector<Zeros> g_zeros;
size_t g_fills = 0;
constexpr size_t kFillLimit = 4096;

void RecordZeroFill(InstallerStatus& status, uint64_t, uint32_t, InstallerJobController&, const RepackInputs&,
                    const RepackOutput& output, const RepackJobContext& context) {
    if (++g_fills > kFillLimit) __builtin_trap();  // a gap no archive of ours can have
    if (output.expectedSize <= 0 || context.writePosition < 0) __builtin_trap();
    const auto start = static_cast<uint64_t>(context.writePosition);
    g_zeros.push_back({start, start + static_cast<uint32_t>(output.expectedSize)});
    status = InstallerStatus();
}

void RecordInstall(InstallerStatus& status, uint64_t, uint32_t, InstallerJobController&, const RepackInputs&,
                   const RepackOutput& output, const RepackJobContext& context) {
    if (output.trailingZeroCount < 0) __builtin_trap();
    const uint64_t end = static_cast<uint64_t>(context.writePosition) + static_cast<uint32_t>(output.expectedSize);
    if (output.trailingZeroCount > 0) {
        g_zeros.push_back({end, end + static_cast<uint32_t>(output.trailingZeroCount)});
    }
    status = InstallerStatus();
}

uint32_t Le32(const uint8_t* at) { return at[0] | at[1] << 8 | at[2] << 16 | uint32_t(at[3]) << 24; }

// The records of damaged tables: local, skipped or produced files at any offsets.
void RecordsFromBytes(const uint8_t* data, size_t size, StreamedPlan& plan) {
    for (size_t at = 0; at + 8 <= size && plan.records.size() < 256; at += 8) {
        InstallRecord record;
        record.offset = Le32(data + at);
        record.fileSize = record.allocatedSize = data[at + 4] | data[at + 5] << 8;
        record.destName = "file" + std::to_string(at / 8);
        const int32_t kinds[] = {kPlanLocalFile, kPlanSkipFile, kPlanPassThrough, kPlanFastCopy};
        record.kind = kinds[data[at + 6] % 4];
        if (record.kind != kPlanLocalFile && record.kind != kPlanSkipFile) {
            record.builder = RecordInstall;
            record.AddSource("src\\" + record.destName, KVRDigest{}, 0, data[at + 7]);
        }
        plan.records.emplace(static_cast<int64_t>(record.offset), std::move(record));
    }
}

// Walks the plan into recorded orders and checks that their zeros stay off every planned file.
void WalkAndCheck(OpenRepackTarget& operation) {
    std::vector<std::pair<uint64_t, uint64_t>> files;  // where each planned file's bytes lie
    for (const auto& [key, record] : operation.plan.records) {
        const uint64_t span = record.allocatedSize + GetInterleavedMD5ByteCount(InterleavedMD5Store::Instance(),
                                                                                static_cast<uint32_t>(record.offset));
        if (span != 0) files.emplace_back(record.offset, record.offset + span);
    }
    static const bool seamSet = [] {
        StreamedPlanningSeams::SetZeroFillBuilder(RecordZeroFill);
        return true;
    }();
    (void)seamSet;
    g_zeros.clear();
    g_fills = 0;
    CreateMigrateKVRWorkOrders(operation);
    for (const Zeros& zeros : g_zeros) {
        for (const auto& [fileStart, fileEnd] : files) {
            if (zeros.start < fileEnd && fileStart < zeros.end) __builtin_trap();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > (1u << 20)) {
        return 0;
    }
    static const std::string folder = Zentrova::Kevra::Fuzzing::ScratchFolder("duvaz-streamedplanning-fuzz-");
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
    if ((data[0] & 0x10) != 0) {
        RecordsFromBytes(data + 1, size - 1, operation.plan);
        WalkAndCheck(operation);
        return 0;
    }

    const std::string path = folder + "/new.kvr";
    const std::vector<uint8_t> bytes = InstallerFuzzing::ArchiveBytes(data, size);
    if (!Zentrova::Kevra::Fuzzing::WriteScratchFile(path, bytes.data(), bytes.size())) {
        return 0;
    }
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
    WalkAndCheck(operation);
    InterleavedMD5Store::Instance().Clear();
    PlannedBlockMap::Clear();
    InstallLog::Instance().Clear();
    return 0;
}
