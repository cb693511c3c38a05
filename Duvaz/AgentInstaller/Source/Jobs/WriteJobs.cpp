/*
 * Carries out the last steps of an install chain: bytes from earlier jobs are completed, cut down
 * or made up as zeros, and the two writing jobs put them into a RepackTarget. Both writing jobs
 * open the destination at its full size, write through the handle they got, close it and then
 * advance the progress. What goes behind the data comes from the shared InterleavedMD5Store,
 * looked up by write position. An open that fails is closed if it left a handle and goes through
 * one helper, which decides whether the install carries on. The extractor writes nothing itself
 * but sets its result for the next job.
 */
#include "Duvaz/AgentInstaller/Source/Jobs/WriteJobs.h"

#include <cstring>
#include <memory>

#include "Duvaz/AgentInstaller/Source/Script/InstallLog.h"
#include "Duvaz/AgentInstaller/Source/Jobs/InstallerJobData.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerProgress.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/Jobs/InterleavedMD5List.h"
#include "Duvaz/AgentInstaller/Source/Jobs/ReadJobs.h"
#include "Duvaz/AgentInstaller/Source/Jobs/RedMip.h"
#include "Duvaz/AgentInstaller/Source/Script/RepackTarget.h"
#include "Duvaz/Registration/RunOnceConfig.h"
#include "System/File/Path.h"
#include "System/Kevra/ArchiveWrite.h"
#include "System/Kevra/FileRecord.h"

namespace {

// Tested against what ShouldCompress returns for the destination, to pick out the files whose
// space is accounted again after the write.
constexpr uint32_t kCompressedFileFlag = 0x200;

// Null until a fill of at least one byte needs it, then kept for later fills. No lock guards it,
// so it relies on the write thread being its only user.
std::unique_ptr<uint8_t[]> g_zeroBlock;

// A failed write or open: while a streamed archive is filled the file is left for fetching later
// and the install goes on; elsewhere the runner gets the status.
void ReportWriteFailure(InstallerJob& job, const InstallerStatus& status) {
    if (IsStreamedTargetCurrent()) {
        // Only the message goes along here; the code and error id are dropped, so the runner does
        // not see an error.
        job.AbandonChain(status.message);
    } else {
        job.ReportStatus(status);
    }
}

}  // namespace

// The braces fill WriteJobParams by position, so their order must follow the struct's fields. The
// line number goes to the base class instead, together with 2 for the two inputs that Run reads.
WriteJob::WriteJob(std::string destName, std::string inputName, std::string options, uint32_t line,
                   float progressWeight, int64_t writePosition, int32_t expectedSize, int32_t trailingZeroCount)
    : InstallerJob(2, line),
      params_{std::move(destName), std::move(inputName), std::move(options), progressWeight,
              writePosition,       expectedSize,         trailingZeroCount} {}

bool WriteJob::Run() {
    auto* targetData = dynamic_cast<RepackTargetData*>(GetInput(0));
    auto* buffer = dynamic_cast<ManagedBuffer*>(GetInput(1));
    // The casts give null for a missing input and for one of another type alike. Returning false
    // ends the chain here without a status.
    if (targetData == nullptr || buffer == nullptr) {
        return false;
    }
    const WriteJobParams& p = params_;
    // The key is the low 32 bits of the position: 0x700001000 looks up 0x1000, and a whole-file
    // write at -1 looks up 0xFFFFFFFF.
    const InterleavedMD5Entry digests =
        InterleavedMD5Store::Instance().Find(static_cast<uint32_t>(static_cast<uint64_t>(p.writePosition)));
    // Taken before Resize changes buffer->size, because the offsets of the digests and zeros below
    // count from the end of the original data.
    const uint32_t n = buffer->size;
    const uint32_t trailing = p.trailingZeroCount > 0 ? static_cast<uint32_t>(p.trailingZeroCount) : 0;
    // Summed in 64 bits so that it cannot wrap before the limit check below. 7 data bytes, 3
    // digests and 10 zeros give 7 + 48 + 10 = 65.
    const uint64_t finalSize = uint64_t(n) + 16 * uint64_t(digests.count) + trailing;
    // The expected size is that of the incoming data alone, without digests or trailing zeros, so
    // the check uses n and not finalSize.
    if (p.expectedSize != -1 && static_cast<int64_t>(n) != p.expectedSize) {
        InstallLog::Instance().Append(FormatString(
            "WARNING: Write job cancelled dest=%s input=%s. Expected size to be %d bytes but actual was %d bytes.",
            p.destName.c_str(), p.inputName.c_str(), p.expectedSize, static_cast<int32_t>(n)));
        LogJobLine(" [Cancelled-Writejob] dest=%s input=%s. Expected size to be %d bytes but actual was %d bytes\n",
                   p.destName.c_str(), p.inputName.c_str(), p.expectedSize, static_cast<int32_t>(n));
        if (IsStreamedTargetCurrent()) {
            return true;  // the block is fetched on demand later
        }
        // Nothing else brings the file: the install must not pass without it.
        ReportStatus(InstallerStatus(
            kInstallerError,
            FormatString("Write job cancelled dest=%s input=%s. Expected size to be %d bytes but actual was %d bytes.",
                         p.destName.c_str(), p.inputName.c_str(), p.expectedSize, static_cast<int32_t>(n)),
            {108, ""}));
        return false;
    }
    // Resize, Open and Write get the size as 32 bits; a larger sum would be cut by the casts
    // below.
    if (finalSize > UINT32_MAX) {
        ReportWriteFailure(*this, InstallerStatus(kInstallerError,
                                                  FormatLocalizedString("{ErrorWriting%s} {ContactTechSupport} (WriteJob::Execute)",
                                                                        p.destName.c_str()),
                                                  {108, ""}));
        return false;
    }
    // The first n bytes have to stay in place, as data and tail go out in a single Write from this
    // buffer.
    buffer->Resize(static_cast<uint32_t>(finalSize));
    if (digests.count > 0) {
        std::memcpy(buffer->data + n, digests.digests, 16 * size_t(digests.count));
    }
    if (trailing > 0) {
        std::memset(buffer->data + n + 16 * size_t(digests.count), 0, trailing);
    }

    InstallerStatus status;
    MergeStatus(status, targetData->Open(p.destName, p.inputName, static_cast<uint32_t>(finalSize), p.options));
    RepackTarget* target = targetData->GetTarget();
    const uint32_t handle = targetData->GetHandle();
    if (status.code > kInstallerMessage) {
        if (handle != 0) {
            target->Close(handle);  // an open that fails half way keeps nothing open
        }
        ReportWriteFailure(*this, status);
        return false;
    }
    SFileHandle* file = RepackHandles::Get(handle);
    // Only a whole-file write settles the file's entry or its end; a write at a position leaves
    // both alone. By now buffer->size is the final size, tail included.
    if (p.writePosition < 0 && file != nullptr) {
        if (buffer->GetSourceFile() != nullptr) {
            SFileCopyFileEntryInfo(file, buffer->GetSourceFile());
        } else {
            Zentrova::Kevra::IOSetEndOfFile(file, buffer->size);
        }
    }
    const void* data = buffer->data;
    uint64_t size = buffer->size;
    // Write takes its bytes from these two locals and not from the buffer, so this call has to
    // stand between their setup and the Write.
    Duvaz::RewriteRunOnceConfig(p.destName.c_str(), data, size);
    MergeStatus(status, target->Write(handle, data, static_cast<uint32_t>(size), p.writePosition));
    // A compressed file takes less than the space planned for it: the archive's totals follow what
    // was written.
    if (file != nullptr && (target->ShouldCompress(p.destName, 0) & kCompressedFileFlag) != 0 &&
        SFileHasSpaceAccounting(SFileGetFileArchiveHandle(file)) > 0) {
        SFileAccountFileSpace(file);
    }
    bool succeeded = status.code <= kInstallerMessage;
    if (succeeded) {
        LogJobLine(" [Succeeded-Writejob] dest=%s input=%s\n", p.destName.c_str(), p.inputName.c_str());
    } else {
        LogJobLine(" [Failed-Writejob] dest=%s input=%s, %s\n", p.destName.c_str(), p.inputName.c_str(),
                   status.message.c_str());
        ReportWriteFailure(*this, status);
    }
    // Reached after a failed write too, so the handle is closed on both outcomes.
    target->Close(handle);
    // Counted once written: a large file's share shows when its bytes are on disk, not before.
    if (p.progressWeight > 0) {
        InstallerProgress::AdvanceFraction(p.progressWeight);
    }
    return succeeded;
}

ZeroWriteJob::ZeroWriteJob(std::string destName, int64_t writePosition, uint32_t byteCount, uint32_t line,
                           float progressWeight)
    : InstallerJob(1, line),
      destName_(std::move(destName)),
      writePosition_(writePosition),
      byteCount_(byteCount),
      progressWeight_(progressWeight) {}

bool ZeroWriteJob::Run() {
    auto* targetData = dynamic_cast<RepackTargetData*>(GetInput(0));
    // With no target there is nothing to fill, and the chain goes on; WriteJob returns false in
    // the same case.
    if (targetData == nullptr) {
        return true;
    }
    if (progressWeight_ > 0 && !destName_.empty()) {
        InstallerProgressStatus::SetProgressMessage(
            FormatLocalizedString("{Installing%s}", Zentrova::File::GetFileName(destName_.c_str())));
    }
    const InstallerStatus opened = targetData->Open(destName_, "", byteCount_, "");
    RepackTarget* target = targetData->GetTarget();
    const uint32_t handle = targetData->GetHandle();
    if (opened.code > kInstallerMessage) {
        if (handle != 0) {
            target->Close(handle);
        }
        ReportWriteFailure(*this, opened);
        return false;
    }
    // No piece is larger than kZeroBlockSize, so one block serves a fill of any length. A fill of
    // 0 bytes allocates nothing but still opens and closes its file.
    if (!g_zeroBlock && byteCount_ > 0) {
        g_zeroBlock = std::make_unique<uint8_t[]>(kZeroBlockSize);  // value-initialised: zeros
    }
    int64_t position = writePosition_;
    uint32_t remaining = byteCount_;
    while (remaining > 0) {
        const uint32_t chunk = remaining < kZeroBlockSize ? remaining : kZeroBlockSize;
        const InstallerStatus written = target->Write(handle, g_zeroBlock.get(), chunk, position);
        // Leaves only the loop: the handle is still closed below.
        if (written.code >= kInstallerWarning) {
            ReportStatus(written);
            break;
        }
        position += chunk;
        remaining -= chunk;
    }
    target->Close(handle);
    if (progressWeight_ > 0) {
        InstallerProgress::AdvanceFraction(progressWeight_);
    }
    return true;
}

// Resetting an empty pointer does nothing, so this may be called when no fill has run.
void ReleaseZeroBlock() { g_zeroBlock.reset(); }

bool RedMipExtractorJob::Run() {
    auto* texture = dynamic_cast<ManagedBuffer*>(GetInput(0));
    // The RefPtr owns the output until Run returns, so a failed extraction frees it.
    Zentrova::Jobs::RefPtr<ManagedBuffer> reduced(new ManagedBuffer(outputSize_));
    if (texture != nullptr && ExtractRedMipData(texture->data, texture->size, reduced->data, outputSize_)) {
        SetResult(reduced.Get());
        return true;
    }
    // Only the log learns of the failure. No status is reported, and the false return keeps later
    // jobs in the chain from running.
    InstallLog::Instance().Append("Couldn't extract red mip data.");
    return false;
}
