/*
 * Gets the storage file of a streamed archive ready and opens the archive. PrepareStreamedArchive
 * drives the order: it settles the path, copies the container's manifest entry, preallocates a
 * missing or short file and then calls OpenArchiveThroughPrimer. That writes the primer and
 * repeats RetrieveNewBlockHashTable until the tables are local, and LoadInterleavedMD5s then reads
 * from an open archive handle. Failures come back as InstallerStatus values, and the error id
 * decides what follows: 109 means try again, while others end the step. The three function
 * pointers are shared by the whole process and read at each call.
 */
#include "Duvaz/AgentInstaller/Source/Jobs/StreamedPreparation.h"

#include <atomic>
#include <cstdarg>
#include <memory>

#include "Duvaz/AgentInstaller/Source/Jobs/ArchivePrimer.h"
#include "Duvaz/AgentInstaller/Source/Script/Conditions.h"
#include "Duvaz/AgentInstaller/Source/Script/ConflictManager.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerEngine.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/Jobs/InterleavedMD5List.h"
#include "Duvaz/AgentInstaller/Source/Operations/InstallPathCheck.h"
#include "Duvaz/AgentInstaller/Source/Jobs/RepackTargetOperation.h"
#include "Duvaz/AgentInstaller/Source/Jobs/ReadJobs.h"
#include "Duvaz/AgentInstaller/Source/Script/RepackTarget.h"
#include "Duvaz/Elevated/AdminClient.h"
#include "Duvaz/Log/Log.h"
#include "Duvaz/Update/Progress/InstallerProgressStatus.h"
#include "System/Error/Error.h"
#include "System/File/File.h"
#include "System/Kevra/ArchiveTables.h"
#include "System/Kevra/Library.h"
#include "System/Kevra/SFile.h"
#include "System/Platform/File.h"
#include "System/Streaming/ManifestInfo.h"
#include "System/Thread/Thread.h"

namespace {

constexpr int64_t kTrailerBytes = 24;
// Applied both before and after the suffix is added in InterleavedMD5ListName.
constexpr size_t kListNameLimit = 1023;
constexpr uint32_t kOpenForTables = 0x1FC0 | Zentrova::Kevra::kOpenMayBeRemote;
// Create, read and write, shared, filled with zero blocks up to the size.
constexpr uint32_t kPreallocateMode = 0x440F;
// The tries of one round follow each other without a pause; the impediment and the pause come only
// after the tenth has failed.
constexpr int kAttemptsPerRound = 10;
constexpr uint32_t kRoundPauseMs = 100;

// Null in any of these three selects the real function, so normal runs need no setup.
std::atomic<StreamedPreparationSeams::OpenArchiveFunction> g_openArchive{nullptr};
std::atomic<StreamedPreparationSeams::PauseFunction> g_pause{nullptr};
std::atomic<StreamedPreparationSeams::AdminPreallocateFunction> g_adminPreallocate{nullptr};

bool OpenArchive(const char* path, uint32_t priority, uint32_t flags, uint64_t* handle) {
    const auto open = g_openArchive.load();
    return open != nullptr ? open(path, priority, flags, handle) : SFileOpenArchive(path, priority, flags, handle);
}

void Pause(uint32_t milliseconds) {
    const auto pause = g_pause.load();
    if (pause != nullptr) {
        pause(milliseconds);
    } else {
        Zentrova::Thread::SleepMs(milliseconds);
    }
}

// The last argument is existingOnly: an elevated agent already running may do the work, but none
// is started for it.
int32_t AdminPreallocate(const std::string& path, uint64_t size) {
    const auto preallocate = g_adminPreallocate.load();
    return preallocate != nullptr ? preallocate(path, size, true) : Duvaz::Admin::PreallocateFile(path, size, true);
}

InstallerStatus Failure(const std::string& message, int32_t errorId) {
    return InstallerStatus(kInstallerError, message, {errorId, ""});
}

}  // namespace

void StreamedPreparationSeams::SetOpenArchive(OpenArchiveFunction open) { g_openArchive.store(open); }
void StreamedPreparationSeams::SetPause(PauseFunction pause) { g_pause.store(pause); }
void StreamedPreparationSeams::SetAdminPreallocate(AdminPreallocateFunction preallocate) {
    g_adminPreallocate.store(preallocate);
}

// Asks three places, because a full disk may be the last error itself, a record beneath a more
// general error, or only the system's error number. It reads the state left by the failed call, so
// ask before other file work replaces it.
bool LastFailureWasDiskFull() {
    return Zentrova::Error::GetLastError() == Zentrova::Error::kDiskFull ||
           Zentrova::Error::HasRecordWithCode(Zentrova::Error::GetLastErrorRecord(), Zentrova::Error::kDiskFull) ||
           Zentrova::Platform::IsNoSpaceError(Zentrova::Error::GetLastSystemError());
}

int64_t StreamedStorageFileSize(int64_t dataSize) {
    if (dataSize <= 0) {
        return 0;
    }
    // Rounds up to whole chunks, then to whole bitfield bytes. For 16385 bytes that is 2 chunks
    // and (2 + 7) / 8 = 1 byte, so 16385 + 1 + 24 = 16410. The count is held in 32 bits, enough
    // for data just short of 64 TiB, and is widened again before the 7 is added so that the sum
    // cannot wrap.
    const auto chunks = static_cast<uint32_t>((dataSize + kStreamedChunkBytes - 1) / kStreamedChunkBytes);
    const int64_t bitfieldBytes = (static_cast<int64_t>(chunks) + 7) / 8;
    return dataSize + bitfieldBytes + kTrailerBytes;
}

std::string InterleavedMD5ListName(const std::string& archivePath) {
    // The folders go first, so that a dot in a folder name is not taken for an extension:
    // "dir.d/noext" gives "noext-md5.lst".
    const size_t separator = archivePath.find_last_of("/\\");
    std::string name = separator == std::string::npos ? archivePath : archivePath.substr(separator + 1);
    if (name.size() > kListNameLimit) {
        name.resize(kListNameLimit);
    }
    // Only the last extension is dropped, so "a.b.kvr" keeps "a.b".
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos) {
        name.resize(dot);
    }
    name += "-md5.lst";
    // The suffix adds 8 characters, so a name of 1023 reaches 1031 and is cut to the limit again.
    if (name.size() > kListNameLimit) {
        name.resize(kListNameLimit);
    }
    return name;
}

// Takes the entry's key first; a negative one means the manifest does not list the file. An entry
// that FindFileByKey already returns has been handed over, which makes a second call do nothing.
void MarkManifestEntrySkipped(const std::string& path) {
    const Zentrova::Streaming::ManifestPtr manifest = Zentrova::Streaming::GetManifestInfo();
    if (!manifest) {
        return;
    }
    const int32_t key = manifest->LookupFile(ConvertToNativePath(path).c_str());
    if (key < 0 || manifest->FindFileByKey(key) != nullptr) {
        return;
    }
    if (manifest->GetActiveFile(key) != nullptr) {
        manifest->SetFileSkip(key, true);
    }
}

// The handle is set to 0 before the attempt, so a caller never sees an old value after a failure.
// On success the caller owns the open archive.
InstallerStatus RetrieveNewBlockHashTable(const std::string& path, uint64_t* archive) {
    *archive = 0;
    const std::string native = ConvertToNativePath(path);
    uint64_t handle = 0;
    // A reported success with a zero handle still counts as a failure.
    if (OpenArchive(native.c_str(), 0, kOpenForTables, &handle) && handle != 0) {
        *archive = handle;
        return InstallerStatus();
    }
    // Looked up straight after the failed open, while the error record still describes it. The
    // answer picks the id that OpenArchiveThroughPrimer uses to choose between waiting and giving
    // up.
    const bool notLocal =
        Zentrova::Error::HasRecordWithCode(Zentrova::Error::GetLastErrorRecord(), Zentrova::Kevra::kErrorNotLocal);
    return Failure(FormatLocalizedString("{CouldntOpenFile%s} (OpenRepackTarget::RetrieveNewBlockHashTable)", native.c_str()),
                   notLocal ? kTablesNotLocalErrorId : 108);
}

void LogPrimerMessage(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    // A va_list may not be read twice, and the first log call uses up args, so the copy for the
    // second log is made beforehand.
    va_copy(again, args);
    LogPrintfV(Duvaz::kDuvazLog, 0, format, args);
    LogPrintfV(Duvaz::kRuzedOvizoveVoduzLog, Duvaz::GetLogCategory(), format, again);
    va_end(again);
    va_end(args);
}

void ExtractPrimer(const std::string& container, const std::string& path) {
    // A back-out must not write any more into the archive.
    if (InstallerEngine::IsBackingOut()) {
        return;
    }
    const auto primer = std::make_unique<Zentrova::Kevra::ArchivePrimer>();
    primer->SetLogCallback(&LogPrimerMessage);
    const std::string primerPath = "primers/" + ConvertToNativePath(container) + ".primer";
    primer->Extract(primerPath.c_str(), ConvertToNativePath(path).c_str());
}

bool PreallocationProgress(uint64_t written, void* context) {
    const auto* progress = static_cast<const PreallocationContext*>(context);
    // The check of the total also keeps the division below from dividing by zero. With a total of
    // 1000, 250 written bytes set the fraction to 0.25.
    if (progress != nullptr && progress->report && progress->total > 0) {
        InstallerProgress::SetFraction(static_cast<float>(written) / static_cast<float>(progress->total));
    }
    return true;
}

// ---- the operation's steps ----

InstallerStatus OpenRepackTarget::PreAllocateStreamedKVR(const std::string& path, int64_t dataSize) {
    // An empty archive is a success and leaves no file behind.
    if (dataSize <= 0) {
        return InstallerStatus();
    }
    // Nothing is made at a place the install may not write, whoever would make it.
    std::string native;
    InstallerStatus allowed = CheckInstallPath(path, "OpenRepackTarget", &native);
    if (allowed.code >= kInstallerError) {
        return allowed;
    }
    const auto total = static_cast<uint64_t>(StreamedStorageFileSize(dataSize));
    // Any result but success falls through to the local zero fill, so a failed or unavailable
    // administrator is not an error in itself.
    if (AdminPreallocate(native, total) == Duvaz::Admin::kResultSucceeded) {
        return InstallerStatus();
    }
    // The record below holds only a raw pointer to this, so it has to live until Preallocate
    // returns.
    const auto context = std::make_unique<PreallocationContext>();
    context->total = total;
    context->report = IsWebInstall();
    Zentrova::File::PreallocateInfo record;
    record.size = total;
    record.progress = &PreallocationProgress;
    record.progressContext = context.get();
    if (Zentrova::File::Preallocate(native.c_str(), kPreallocateMode, &record)) {
        return InstallerStatus();
    }
    const std::string shown = ConvertToNativePath(path);
    // A full disk gets its own id, 105, and a message naming the file; other write failures become
    // 108.
    if (LastFailureWasDiskFull()) {
        return Failure(FormatLocalizedString("{DiskIsTooFullFor%s}", shown.c_str()), 105);
    }
    return Failure(FormatLocalizedString("{ErrorWriting%s} {ContactTechSupport} (OpenRepackTarget::PreAllocateStreamedKVR)",
                                         shown.c_str()),
                   108);
}

InstallerStatus OpenRepackTarget::OpenArchiveThroughPrimer(const std::string& path, uint64_t* archive) {
    *archive = 0;
    LogJobLine("Trying to use the Primer file for %s\n", path.c_str());
    // Written before the first attempt, since the header and tables that the open needs may come
    // from it.
    ExtractPrimer(container_, path);
    int attempts = kAttemptsPerRound;
    bool shown = false;
    // There is no limit on the rounds. The loop ends when the archive opens, when the error is
    // anything but 109, or when the installer backs out.
    for (;;) {
        // Checked ahead of each try, so a back-out requested during the pause stops the loop
        // before another open. A shown impediment is left up in that case.
        if (InstallerEngine::IsBackingOut()) {
            return InstallerStatus(kInstallerCancel, "");
        }
        InstallerStatus opened = RetrieveNewBlockHashTable(path, archive);
        if (opened.code < kInstallerError) {
            if (shown) {
                InstallerProgressStatus::ClearImpedimentMessage();
            }
            return opened;
        }
        // Only tables still on their way are waited for; a damaged or foreign file never opens.
        if (opened.errorId != kTablesNotLocalErrorId) {
            if (shown) {
                InstallerProgressStatus::ClearImpedimentMessage();
            }
            return opened;
        }
        // Starting from 10, nine failures go straight to the next try and the tenth falls through
        // to the pause. With 25 failures the tries run 10, pause, 10, pause, then 6, the last of
        // which opens.
        if (--attempts > 0) {
            continue;
        }
        InstallerProgressStatus::SetImpedimentMessage(kTablesNotLocalImpediment, "");
        shown = true;
        Pause(kRoundPauseMs);
        attempts = kAttemptsPerRound;
    }
}

// The path goes in and out: it may be replaced by a working path, and the caller has to go on with
// the new one.
InstallerStatus OpenRepackTarget::PrepareStreamedArchive(std::string& path, uint64_t* archive) {
    *archive = 0;
    InstallerStatus result;
    InstallerState& state = InstallerState::Instance();
    // An upgrade, or a target that is not a local file, is built at the working path for the
    // current pass instead of at the target itself.
    if (Conditions::IsTrue("UpgradeInstall") || !Zentrova::File::IsLocalFile(ConvertToNativePath(path).c_str())) {
        path = ConflictManager::Instance().GetWorkingPath(static_cast<uint32_t>(state.passCounter), path);
    }
    const Zentrova::Streaming::ManifestPtr manifest = Zentrova::Streaming::GetManifestInfo();
    const Zentrova::Streaming::Manifests::FileItem* found =
        manifest ? manifest->FindFile(ConvertToNativePath(container_).c_str()) : nullptr;
    if (found == nullptr) {
        // The execution hands the entry over just before; without one there is no size to make.
        return Failure(FormatLocalizedString("{UnableToFindStreamingInfoFor%s} (OpenRepackTarget::PrepareStreamedArchive)",
                                             ConvertToNativePath(container_).c_str()),
                       108);
    }
    // A copy, so the size and the entry given to the target stay the same whatever happens to the
    // manifest's own item during the steps below.
    const Zentrova::Streaming::Manifests::FileItem entry = *found;
    const std::string native = ConvertToNativePath(path);

    // Preallocation takes the first 0.8 of the progress and the opening the remaining 0.2. Each
    // way out of this part has to pop the range.
    InstallerProgress::PushRange(0.0f, 0.8f);
    Zentrova::File::FileInfo info{};
    const bool present = Zentrova::File::GetFileInfoOnStack(Zentrova::File::LocalStackRef(), native.c_str(), &info) &&
                         info.kind != 0;
    // Compared with the data size alone, not with the larger storage size, so a complete plain
    // archive without bitfield and trailer is kept as it is.
    if (!present || static_cast<int64_t>(info.size) < entry.size) {
        LogJobLine("PreAllocateStreamedKVR - %s\n", path.c_str());
        MergeStatus(result, PreAllocateStreamedKVR(path, entry.size));
        if (result.code >= kInstallerError) {
            InstallerProgress::PopRange();
            return result;
        }
    }
    InstallerProgress::SetFraction(1.0f);
    InstallerProgress::PopRange();
    // The zero fill can take long, so a back-out is honoured before the target learns of the
    // entry.
    if (InstallerEngine::IsBackingOut()) {
        return InstallerStatus(kInstallerCancel, "");
    }
    if (RepackTarget* target = state.GetCurrentRepackTarget()) {
        target->AddManifestEntry(path, entry);
    }
    InstallerProgress::PushRange(0.8f, 0.2f);
    bool stage = true;
    MergeStatus(result, OpenArchiveThroughPrimer(path, archive));
    FinishProgressStage(&stage, result.code < kInstallerError);
    return result;
}

InstallerStatus OpenRepackTarget::LoadInterleavedMD5s(uint64_t archive, const std::string& path) {
    const std::string listName = InterleavedMD5ListName(path);
    InstallerStatus result;
    // Emptied first: a list the next archive lacks must not leave this one's digests behind.
    LoadInterleavedMD5List(result, InterleavedMD5Store::Instance(), archive, listName.c_str());
    // Where streaming is optional a missing or unreadable list is no obstacle, and the error is
    // dropped. Otherwise it reaches the caller, as do warnings in both cases.
    if (result.code >= kInstallerError && IsStreamingOptional()) {
        return InstallerStatus();
    }
    return result;
}
