// Work orders of a streamed archive: each planned record becomes one job chain, or a zero fill of
// the bytes up to the next planned file, in the order of the records' source blocks.
#include <atomic>
#include <iterator>

#include "Duvaz/AgentInstaller/Source/Script/InstallerEngine.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/Jobs/InterleavedMD5List.h"
#include "Duvaz/AgentInstaller/Source/Jobs/StreamedPlanning.h"
#include "Duvaz/AgentInstaller/Source/Jobs/ReadJobs.h"
#include "Duvaz/AgentInstaller/Source/Jobs/RepackConverters.h"
#include "Duvaz/AgentInstaller/Source/Script/RepackTarget.h"

namespace {

// The blocks carry 32-bit sizes, and a zero fill's size must read as a positive int32.
constexpr uint64_t kLargestOrderSize = 0xFFFFFFFFull;
// Both the piece length of a split fill and the limit from which an install order no longer
// carries its gap. A fill of 5 GiB + 7 bytes becomes five orders of this size and one of 7 bytes.
constexpr uint64_t kZeroFillPiece = 0x40000000ull;

std::atomic<WorkOrderBuilder> g_zeroFillBuilder{BuildZeroFillWorkOrder};

// Without a current repack target the factor is 1.0, so it leaves the order's progress weight as
// it is.
float CurrentDurationFactor() {
    RepackTarget* target = InstallerState::Instance().GetCurrentRepackTarget();
    return target != nullptr ? target->GetDurationFactor() : 1.0f;
}

// The stretch of the new archive that belongs to a record: its stored data and the MD5 bytes the
// store counts for its offset. Gaps have to start behind both, or zeros would land on those MD5
// bytes.
uint64_t SpanOf(const InstallRecord& record) {
    return record.allocatedSize +
           GetInterleavedMD5ByteCount(InterleavedMD5Store::Instance(), static_cast<uint32_t>(record.offset));
}

// One zero-fill order of less than kZeroFillPiece bytes.
InstallerStatus SubmitZeroFill(StreamedPlanOwner& operation, uint64_t offset, uint32_t size) {
    StreamedPlan& plan = operation.plan;
    RepackOutput output;
    output.expectedSize = static_cast<int32_t>(size);
    output.trailingZeroCount = 0;
    output.target = InstallerState::Instance().GetCurrentRepackTarget();
    output.destName = plan.destName;
    output.options = operation.OptionsText();
    output.flags = 0;
    RepackJobContext context;
    context.size = static_cast<int32_t>(size);
    context.sizeUncertain = operation.SizeIsOpen();
    context.fileListLine = 0;
    context.progressWeight = GetProgressFraction(operation, size, CurrentDurationFactor(), kPlanZeroFill);
    context.writePosition = static_cast<int64_t>(offset);
    context.sourceArchive = 0;
    LogJobLine(" CreateSingleZeroFillWorkOrder - dest(%s, %llu)\n", plan.destName.c_str(),
               static_cast<unsigned long long>(size));
    // The sources are whatever the latest install order left in the plan, since nothing clears
    // them for a fill. The builder is read from the seam at each submit, so a replaced one takes
    // effect at once.
    return SubmitWorkOrder(g_zeroFillBuilder.load(), plan.sources, output, context);
}

}  // namespace

namespace StreamedPlanningSeams {
void SetZeroFillBuilder(WorkOrderBuilder builder) {
    g_zeroFillBuilder.store(builder != nullptr ? builder : BuildZeroFillWorkOrder);
}
}  // namespace StreamedPlanningSeams

InstallerStatus CreateSingleZeroFillWorkOrder(StreamedPlanOwner& operation, uint64_t offset, uint64_t size) {
    // A fill too large for one order's 32-bit size goes out in pieces.
    InstallerStatus result;
    // The body runs before the size is tested, so a size of 0 would still submit one empty order.
    // The callers here only come with a gap that is not zero.
    do {
        const uint64_t piece = size < kZeroFillPiece ? size : kZeroFillPiece;
        MergeStatus(result, SubmitZeroFill(operation, offset, static_cast<uint32_t>(piece)));
        offset += piece;
        size -= piece;
    } while (size != 0 && result.code <= kInstallerWarning);
    return result;
}

InstallerStatus CreateSingleInstallWorkOrder(StreamedPlanOwner& operation, const InstallRecord& record) {
    StreamedPlan& plan = operation.plan;
    // Tested before the plan's tables and name are touched, so a refused record leaves them as the
    // previous order set them.
    if (record.fileSize > kLargestOrderSize || record.allocatedSize > kLargestOrderSize) {
        return MakeInstallerErrorStatus(FormatLocalizedString("{File%sIsOver4GB}",
                                                              ConvertToNativePath(record.destName).c_str()),
                                        {108, ""});
    }
    RepackInputs& sources = plan.sources;
    // Every slot is written, also those past the record's own sources. Otherwise a record with one
    // source would hand on the second source of the order before it. A block of kNoSourceBlock
    // turns into -1 here.
    for (int slot = 0; slot < RepackInputs::kSlots; ++slot) {
        const auto i = static_cast<size_t>(slot);
        sources.names[i] = i < record.sourceNames.size() ? record.sourceNames[i] : std::string();
        sources.channels[i] = i < record.sourceChannels.size() ? record.sourceChannels[i] : 0;
        sources.md5s[i] = i < record.sourceMD5s.size() ? record.sourceMD5s[i] : KVRDigest{};
        sources.blockIndices[i] = static_cast<int32_t>(
            i < record.sourceBlockIndices.size() ? record.sourceBlockIndices[i] : kNoSourceBlock);
    }
    plan.destName = record.destName;
    // A gap the order cannot carry in its 32-bit fields gets fills of its own after it.
    const bool gapFits = record.trailingGap < kZeroFillPiece &&
                         record.allocatedSize + record.trailingGap <= kLargestOrderSize;
    // A gap of 30 bytes goes along as 30 trailing zeros. One of 5 GiB goes along as 0 and is
    // filled by separate orders once this one is submitted.
    const uint64_t gap = gapFits ? record.trailingGap : 0;
    RepackOutput output;
    output.expectedSize = static_cast<int32_t>(static_cast<uint32_t>(record.allocatedSize));
    output.trailingZeroCount = static_cast<int32_t>(gap);
    output.target = InstallerState::Instance().GetCurrentRepackTarget();
    output.destName = plan.destName;
    output.options = operation.OptionsText();
    output.flags = record.flags;
    RepackJobContext context;
    context.size = static_cast<int32_t>(static_cast<uint32_t>(record.fileSize));
    context.sizeUncertain = operation.SizeIsOpen();
    context.fileListLine = 0;
    // The gap weighs in only when this order writes it. Separate fills bring their own progress
    // weight, so the bytes are not counted twice.
    context.progressWeight = GetProgressFraction(operation, static_cast<uint32_t>(record.allocatedSize + gap),
                                                 CurrentDurationFactor(), record.kind);
    context.writePosition = static_cast<int64_t>(record.offset);
    context.sourceArchive = record.sourceArchive;
    LogJobLine(" CreateSingleInstallWorkOrder - source(%s, block index: %d), dest(%s, %llu, %llu, 0x%X)\n",
               sources.names[0].c_str(), sources.blockIndices[0], plan.destName.c_str(),
               static_cast<unsigned long long>(record.allocatedSize), static_cast<unsigned long long>(gap),
               record.flags);
    if (record.builder == nullptr) {
        return MakeInstallerErrorStatus(FormatString("No job chain was planned for %s.", record.destName.c_str()),
                                        {111, ""});
    }
    InstallerStatus result = SubmitWorkOrder(record.builder, sources, output, context);
    if (!gapFits && record.trailingGap != 0 && result.code <= kInstallerWarning) {
        // The fills come after the install order and start behind its MD5 bytes. They carry this
        // record's name, because plan.destName was set above.
        MergeStatus(result, CreateSingleZeroFillWorkOrder(operation, record.offset + SpanOf(record), record.trailingGap));
    }
    return result;
}

// Works in two passes. The first goes by offset and settles each gap while the neighbour is still
// known, the second submits in source block order.
InstallerStatus CreateMigrateKVRWorkOrders(StreamedPlanOwner& operation) {
    StreamedPlan& plan = operation.plan;
    InstallerStatus result;
    // The furthest end of the files so far: in damaged tables a file may reach past the ones after it,
    // and a gap never runs over its bytes.
    uint64_t reach = 0;
    for (auto it = plan.records.begin(); it != plan.records.end(); ++it) {
        InstallRecord record = it->second;
        const uint64_t end = record.offset + SpanOf(record);
        // With a file at 0..100 and another at 10..20, the second one ends at 20 but the gap can
        // only start at 100.
        const uint64_t gapStart = end > reach ? end : reach;
        reach = gapStart;
        const auto next = std::next(it);
        if (next != plan.records.end() && static_cast<int64_t>(gapStart) < next->first) {
            const uint64_t gap = static_cast<uint64_t>(next->first) - gapStart;
            // The gap goes to this file's own order only if the file reaches furthest. Otherwise
            // zeros behind it would hit an earlier, longer file, so the gap becomes a fill record
            // that starts at the reach.
            if (gapStart == end) {
                record.trailingGap = gap;
            } else {
                InstallRecord fill;
                fill.destName = record.destName;
                fill.offset = gapStart;
                fill.allocatedSize = gap;
                fill.kind = kPlanZeroFill;
                fill.sourceBlockIndices.push_back(kNoSourceBlock);
                plan.recordList.push_back(std::move(fill));
            }
        }
        if (record.sourceBlockIndices.empty()) {
            record.sourceBlockIndices.push_back(kNoSourceBlock);
        }
        plan.recordList.push_back(std::move(record));
    }
    // From here on neighbours in the list are no longer neighbours in the archive, so the gaps
    // must be complete by now.
    SortByFirstSourceBlock(plan.recordList);
    for (const InstallRecord& record : plan.recordList) {
        const uint64_t span = SpanOf(record);
        LogJobLine("Processing %s(type: %d)\n", record.destName.c_str(), record.kind);
        // Merged, not assigned: a WARNING of an earlier order is not lost to a later SUCCESS.
        switch (record.kind) {
        case kPlanInvalid:
            break;
        case kPlanZeroFill:
            MergeStatus(result, CreateSingleZeroFillWorkOrder(operation, record.offset, span));
            break;
        case kPlanLocalFile:
        case kPlanSkipFile:
            // The file's own bytes are not written by any order, but the gap behind it still needs
            // its zeros.
            if (record.trailingGap != 0) {
                MergeStatus(result, CreateSingleZeroFillWorkOrder(operation, record.offset + span, record.trailingGap));
            }
            break;
        default:
            MergeStatus(result, CreateSingleInstallWorkOrder(operation, record));
            break;
        }
        // Tested after the order, so a back-out requested before the walk still lets the first
        // record through.
        if (result.code > kInstallerWarning || InstallerEngine::IsBackingOut()) {
            break;
        }
    }
    // A forgiven error comes back as a fresh success status, which also drops the warnings merged
    // before it. A back-out keeps its error.
    const bool forgiven =
        result.code > kInstallerWarning && !InstallerEngine::IsBackingOut() && operation.IsStreamingOptional();
    // Both containers are emptied on success, error and back-out alike, so the plan cannot be
    // walked twice.
    plan.recordList.clear();
    plan.records.clear();
    return forgiven ? InstallerStatus() : result;
}
