#include "Duvaz/AgentInstaller/Source/Jobs/ReadJobs.h"

#include <atomic>
#include <cstdarg>
#include <string>

#include "Duvaz/AgentInstaller/Source/Script/Conditions.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallLog.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerEngine.h"
#include "Duvaz/AgentInstaller/Source/Jobs/InstallerJobData.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerProduct.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerPlatform.h"
#include "Duvaz/AgentInstaller/Source/Script/RepackTarget.h"
#include "Duvaz/Log/Log.h"
#include "System/Error/Error.h"
#include "System/Time/Time.h"

namespace {

constexpr uint32_t kRetryWindowSeconds = 60;
constexpr uint32_t kVolumeFailure = 49;

// A short read is a failure: a raw read ends at the file's own size, so the stored bytes of a file
// stored larger than it come short, and the rest of the buffer holds none of the file's bytes.
bool ReadWholeBuffer(SFileHandle* file, void* buffer, uint32_t size) {
    uint32_t count = 0;
    return SFileReadFile(file, buffer, size, &count) && count == size;
}

uint32_t SystemSeconds() { return static_cast<uint32_t>(Zentrova::Time::MonotonicSeconds()); }

std::atomic<ReadJobSeams::ReadFunction> g_read{nullptr};
std::atomic<ReadJobSeams::ClockFunction> g_clock{nullptr};

bool ReadBuffer(SFileHandle* file, void* buffer, uint32_t size) {
    const ReadJobSeams::ReadFunction read = g_read.load();
    return read != nullptr ? read(file, buffer, size) : ReadWholeBuffer(file, buffer, size);
}

uint32_t NowSeconds() {
    const ReadJobSeams::ClockFunction clock = g_clock.load();
    return clock != nullptr ? clock() : SystemSeconds();
}

// The product's own answer: the process-wide switch may be on for another install.
bool ProductUsesStreaming() { return GetProductSpecific().UsesStreaming(); }

std::string NativeFileName(SFileHandle* file) {
    const char* name = file != nullptr ? SFileGetFileName(file) : nullptr;
    return ConvertToNativePath(name != nullptr ? name : "");
}

// A whole buffer from a file; a size of 0 needs no read.
bool FillBuffer(SFileHandle* file, ManagedBuffer& buffer, bool (*read)(SFileHandle*, void*, uint32_t)) {
    if (file == nullptr) {
        return false;
    }
    return buffer.size == 0 || read(file, buffer.data, buffer.size);
}

}  // namespace

void ReadJobSeams::SetReadFunction(ReadFunction read) { g_read.store(read); }
void ReadJobSeams::SetClock(ClockFunction clock) { g_clock.store(clock); }

bool IsStreamedTargetCurrent() {
    RepackTarget* target = InstallerState::Instance().GetCurrentRepackTarget();
    return target != nullptr && target->IsStreamingKVRTarget();
}

void LogJobLine(const char* format, ...) {
    va_list args;
    va_start(args, format);
    LogPrintfV(Duvaz::kRuzedOvizoveVoduzLog, Duvaz::GetLogCategory(), format, args);
    va_end(args);
}

void AbandonOrReportMediaError(InstallerJob& job, const std::string& streamedLine, const std::string& warning,
                               const std::string& errorMessage) {
    if (!IsStreamedTargetCurrent()) {
        job.ReportStatus(InstallerStatus(kInstallerError, errorMessage, {108, ""}));
        return;
    }
    if (!streamedLine.empty()) {
        LogJobLine("%s", streamedLine.c_str());
    }
    job.AbandonChain(warning);
}

bool IsVolumePromptAllowed() {
    const InstallerProductData& data = InstallerProductData::Instance();
    return !Conditions::IsTrue("UpgradeInstall") && !data.Has("Web_Install") && !data.Has("Discless_Install");
}

ReadRetryDecision DecideReadRetry(ReadRetryState& state, const InstallerStatus& status, bool promptAllowed,
                                  bool* flushCache) {
    const uint32_t failure = state.failures++;
    if (failure == 0) {
        return kReadRetryNow;
    }
    if (failure != kVolumeFailure) {
        if (failure == 1) {
            if (InstallerEngine::IsBackingOut() || ProductUsesStreaming()) {
                return kReadRetryStop;
            }
            InstallLog::Instance().Append(FormatString("Error encountered. Retrying: %s", status.message.c_str()));
            state.windowStart = NowSeconds();
            return kReadRetryNow;
        }
        if (InstallerEngine::IsBackingOut()) {
            return kReadRetryStop;
        }
        if (NowSeconds() - state.windowStart > kRetryWindowSeconds) {
            return kReadRetryWindowOver;
        }
    }
    return WaitForInstallerDataVolume(promptAllowed, flushCache) ? kReadRetryNow : kReadRetryStop;
}

bool WaitForInstallerDataVolume(bool promptAllowed, bool* flushCache) {
    InstallerProductData& data = InstallerProductData::Instance();
    if (!promptAllowed || !data.Has("MacOS_InstallerData")) {
        return false;
    }
    // "<text shown while waiting>:<volume name>:<check file>"
    const std::string value = data.Expand("{MacOS_InstallerData}");
    const std::string waitingText = GetDelimitedField(value.c_str(), ':', 0);
    const std::string volume = GetDelimitedField(value.c_str(), ':', 1);
    const std::string checkFile = GetDelimitedField(value.c_str(), ':', 2);
    if (!InstallerPlatform::FindInstallVolume(volume, checkFile).empty()) {
        return false;  // the volume is there: waiting for it cannot help
    }
    if (InstallerPlatform::WaitForInstallVolume(volume, checkFile, waitingText).empty()) {
        return false;
    }
    *flushCache = true;
    return true;
}

bool ReadJob::Run() {
    auto* source = dynamic_cast<HSFileJobData*>(GetInput(0));
    SFileHandle* file = source != nullptr ? source->fileHandle : nullptr;
    Zentrova::Jobs::RefPtr<ManagedBuffer> buffer(new ManagedBuffer(file != nullptr ? SFileGetStoredSizeLowEntry(file) : 0));
    // Still SUCCESS with an empty message when the retry line is written.
    const InstallerStatus status;
    ReadRetryState state;
    bool flushCache = false;
    ReadRetryDecision decision = kReadRetryNow;
    bool read = false;
    while (decision == kReadRetryNow && !read) {
        if (flushCache) {
            SFileFlushArchiveCache(SFileGetFileArchiveHandle(file));
            flushCache = false;
        }
        read = FillBuffer(file, *buffer, ReadBuffer);
        if (!read) {
            decision = DecideReadRetry(state, status, IsVolumePromptAllowed(), &flushCache);
        }
    }
    const std::string name = NativeFileName(file);
    if (read) {
        SetResult(buffer.Get());
        LogJobLine(" [Succeeded-Readjob] reading %s from data\n", name.c_str());
        return true;
    }
    const int error = Zentrova::Error::GetLastError();
    char archiveName[1024] = {};
    if (file != nullptr) {
        SFileGetArchiveName(SFileGetFileArchiveHandle(file), archiveName, sizeof(archiveName));
    }
    LogJobLine(" [Failed-Readjob] error %d reading %s from disk\n", error, name.c_str());
    const std::string medium = GetMediaNameForPath(archiveName[0] != '\0' ? archiveName : name);
    AbandonOrReportMediaError(
        *this, "", FormatString("WARNING: error %d reading %s from data\n", error, name.c_str()),
        FormatLocalizedString("{MediaError%dReading%sonDisk%s} {ContactTechSupport} (ReadJob::Execute)", error,
                              name.c_str(), medium.c_str()));
    return false;
}

bool DecompressJob::Run() {
    auto* source = dynamic_cast<HSFileJobData*>(GetInput(0));
    auto* stored = dynamic_cast<ManagedBuffer*>(GetInput(1));
    SFileHandle* file = source != nullptr ? source->fileHandle : nullptr;
    bool done = false;
    if (file != nullptr && stored != nullptr) {
        // The stored bytes go back to their buffer when the loan ends, after the read.
        BufferLoan loan(*stored);
        if (loan.BackFile(file)) {
            const uint64_t size = SFileGetFileSize(file);
            if (size <= UINT32_MAX) {
                Zentrova::Jobs::RefPtr<ManagedBuffer> plain(new ManagedBuffer(static_cast<uint32_t>(size)));
                if (FillBuffer(file, *plain, ReadWholeBuffer)) {
                    SetResult(plain.Get());
                    done = true;
                }
            }
        }
    }
    const std::string name = NativeFileName(file);
    if (done) {
        LogJobLine(" [Succeeded-Decompressjob] reading %s from data\n", name.c_str());
        return true;
    }
    const int error = Zentrova::Error::GetLastError();
    AbandonOrReportMediaError(
        *this, FormatString(" [Failed-DecompressJob] error %d decompressing %s from data\n", error, name.c_str()),
        FormatString("WARNING: error %d decompressing %s from disk ", error, name.c_str()),
        FormatLocalizedString("{MediaError%dReading%sonDisk%s} : DecompressJob::Execute()", error, name.c_str(),
                              GetMediaNameForPath(name).c_str()));
    return false;
}

bool BlockEntryJob::Run() {
    auto* source = dynamic_cast<HSFileJobData*>(GetInput(0));
    auto* buffer = dynamic_cast<ManagedBuffer*>(GetInput(1));
    if (buffer == nullptr) {
        return false;
    }
    buffer->SetSourceFile(source != nullptr ? source->fileHandle : nullptr);
    SetResult(buffer);
    return true;
}
