/*
 * Rebuilds a streamed archive in its own file, from recognising a finished result to queueing the
 * jobs that fill in the rest. ExecuteMigrateKVR drives the steps in a fixed order: the old
 * archive's local files are recorded in the plan, the file is then resized or remade under the
 * negated version, sources are planned, kept files are marked local, and the plan is walked into
 * work orders. The shared plan carries results between steps, keyed by file offset. Steps that
 * open the file themselves release the manifest entry first and retake it once their handles are
 * closed.
 */
#include "Duvaz/AgentInstaller/Source/Jobs/MigratedArchive.h"

#include <memory>

#include "Duvaz/AgentInstaller/Source/Script/Conditions.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallLog.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerEngine.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/Script/KVRFile.h"
#include "Duvaz/AgentInstaller/Source/Jobs/RepackTargetOperation.h"
#include "Duvaz/AgentInstaller/Source/Jobs/StreamedPreparation.h"
#include "Duvaz/AgentInstaller/Source/Jobs/ReadJobs.h"
#include "Duvaz/AgentInstaller/Source/Script/RepackTarget.h"
#include "Duvaz/Update/Progress/InstallerProgressStatus.h"
#include "System/Error/Error.h"
#include "System/File/File.h"
#include "System/Kevra/SFile.h"
#include "System/Streaming/FileLayer.h"
#include "System/Streaming/ManifestInfo.h"
#include "System/Streaming/PartialFile.h"

namespace {

namespace File = Zentrova::File;
using Zentrova::Storage::PartialFile;

constexpr uint32_t kModeReadShared = 0x1005;  // existing, read, shared read
constexpr uint32_t kModeReadWrite = 0x1003;   // existing, read and write
constexpr uint32_t kOpenOldArchive = 0x800;
constexpr uint32_t kEnumerateWholeArchive = 0x13;

// The manifest entry of the archive while the installer owns it. The migration's routines hand the
// file back to plain file access only around their own opens of it.
class OwnedEntry {
public:
    // The key stays -1 when there is no manifest or the path is not in it; Find then answers null
    // and Release and Retake do nothing, so callers need no check of their own. Construction and
    // destruction leave the skip flag alone: whoever calls Release must call Retake on each way
    // out.
    explicit OwnedEntry(const std::string& path) : manifest_(Zentrova::Streaming::GetManifestInfo()) {
        if (manifest_) {
            key_ = manifest_->LookupFile(ConvertToNativePath(path).c_str());
        }
    }
    Zentrova::Streaming::Manifests::FileItem* Find() const {
        return key_ >= 0 ? manifest_->FindFileByKey(key_) : nullptr;
    }
    void Release() const {
        if (key_ >= 0) {
            manifest_->SetFileSkip(key_, false);
        }
    }
    void Retake() const {
        if (key_ >= 0) {
            manifest_->SetFileSkip(key_, true);
        }
    }

private:
    Zentrova::Streaming::ManifestPtr manifest_;
    int32_t key_ = -1;
};

InstallerStatus Failure(const std::string& message, int32_t errorId) {
    return InstallerStatus(kInstallerError, message, {errorId, ""});
}

// Clears the caller's pointer, so a later call on the same handle does nothing.
void CloseFile(File::FileHandle** file) {
    if (*file != nullptr) {
        File::Close(*file);
        *file = nullptr;
    }
}

}  // namespace

// Answers by comparing the file's trailer with the entry's size and version. An entry at version 3
// over a trailer of -3 is not done, which is how an interrupted run gets another pass. A missing
// file, or an entry the installer does not own, is also not done.
bool IsMigrationDone(const std::string& path) {
    const std::string native = ConvertToNativePath(path);
    const OwnedEntry owned(path);
    const Zentrova::Streaming::Manifests::FileItem* entry = owned.Find();
    if (!File::IsFile(native.c_str()) || entry == nullptr) {
        return false;
    }
    // Size and version are copied while the entry is still owned, before Release gives it up.
    const auto size = static_cast<uint64_t>(entry->size);
    const int32_t version = entry->GetFileVersion();
    owned.Release();
    bool done = false;
    File::FileHandle* file = nullptr;
    if (File::Open(native.c_str(), kModeReadShared, &file)) {
        done = Zentrova::Storage::CheckStorageFileTrailer(file, size, version);
        CloseFile(&file);
    }
    owned.Retake();
    return done;
}

// Fills plan.oldArchive with the files whose stored bytes are wholly local. This is a search for
// reusable data, so a missing file, one without a storage view or one that is no archive gives
// success with nothing recorded.
InstallerStatus OpenRepackTarget::ReadOldMigrateKVR(const std::string& path) {
    const std::string native = ConvertToNativePath(path);
    const OwnedEntry owned(path);
    owned.Release();
    File::FileHandle* file = nullptr;
    if (!File::Open(native.c_str(), kModeReadShared, &file)) {
        owned.Retake();
        return InstallerStatus();
    }
    // The view reads its bitfield through the handle: both stay until the walk ends.
    std::unique_ptr<PartialFile> storage(PartialFile::Open(file, false, false));
    uint64_t archive = 0;
    if (!storage || !SFileOpenArchive(native.c_str(), 0, kOpenOldArchive, &archive) || archive == 0) {
        storage.reset();
        CloseFile(&file);
        owned.Retake();
        return InstallerStatus();
    }
    KVREnumerator names;
    InstallerStatus status = names.Open(archive, "", kEnumerateWholeArchive);
    // Stays a success unless a backout breaks the walk. Errors met while enumerating or opening
    // names therefore reduce what can be reused but do not fail the migration.
    InstallerStatus stopped;
    while (status.code <= kInstallerWarning) {
        if (InstallerEngine::IsBackingOut()) {
            stopped = status;
            break;
        }
        std::string name;
        const InstallerStatus next = names.EnumerateName(&name);
        // An empty name marks the end of the enumeration.
        if (name.empty() || next.code > kInstallerWarning) {
            break;
        }
        KVRFile old;
        MergeStatus(status, old.OpenWithFlags(name, archive));
        if (status.code >= kInstallerWarning || !old.IsOpen()) {
            continue;  // a file that does not open is never counted present
        }
        const uint64_t offset = SFileGetFileDataOffsetEntry(old.GetHandle());
        const uint64_t length = SFileGetFileCompressedSizeEntry(old.GetHandle());
        KVRDigest md5{};
        // UINT64_MAX stands for a length that could not be read and must not reach the range
        // check. A file with even one remote chunk under it is left out, as is one without a
        // stored MD5, because the later comparison needs offset and digest together.
        if (length != UINT64_MAX && storage->IsLocal(offset, length) && old.GetStoredMD5(md5.data())) {
            OldArchiveFile kept;
            kept.md5 = md5;
            kept.length = length;
            // Keyed by offset; emplace keeps the first file if two names share the same data.
            plan.oldArchive.emplace(static_cast<int64_t>(offset), kept);
        }
    }
    names.Close();
    // The archive and the view go before the handle the view reads through, and the entry is
    // retaken once nothing here holds the file open.
    SFileCloseArchive(archive);
    storage.reset();
    CloseFile(&file);
    owned.Retake();
    return stopped;
}

// Prepares the file to receive the new version and opens it as an archive. A trailer with the new
// size and negated version means an interrupted run, whose bitfield is kept; another non-empty
// file is resized and given a new bitfield; a missing or unusable one is preallocated. The archive
// can still be 0 without an error status, so callers must check it.
InstallerStatus OpenRepackTarget::OpenMigrateKVR(const std::string& path, uint64_t* archive) {
    *archive = 0;
    const std::string native = ConvertToNativePath(path);
    const OwnedEntry owned(path);
    Zentrova::Streaming::Manifests::FileItem* entry = owned.Find();
    if (entry == nullptr) {
        return Failure(FormatLocalizedString("{CouldntOpenFile%s} (OpenRepackTarget::OpenMigrateKVR)", native.c_str()), 108);
    }
    InstallerStatus result;
    const int64_t size = entry->size;
    archiveVersion_ = entry->GetFileVersion();
    if (RepackTarget* target = InstallerState::Instance().GetCurrentRepackTarget()) {
        // The target gets the positive version. An error here returns before the entry's version
        // or skip flag is touched, so there is nothing to undo.
        MergeStatus(result, target->SetKVRVersion(archiveVersion_));
        if (result.code >= kInstallerError) {
            return result;
        }
    }
    const int32_t migrating = -archiveVersion_;
    // For a new version of 3 the entry now carries -3, the value the trailer is compared with
    // below and stamped with afterwards.
    entry->SetFileVersion(migrating);
    owned.Release();

    File::FileHandle* file = nullptr;
    bool matched = false;
    uint64_t sizeBefore = 0;
    if (File::IsFile(native.c_str()) && File::Open(native.c_str(), kModeReadWrite, &file)) {
        File::FileInfo info{};
        if (File::GetFileInfo(file, &info) && info.size > 0) {
            // This is the whole file's length, including any storage trailer, whereas the entry's
            // size counts data alone.
            sizeBefore = info.size;
            matched = Zentrova::Storage::CheckStorageFileTrailer(file, static_cast<uint64_t>(size), migrating);
        } else {
            CloseFile(&file);  // an empty file is a missing one
        }
    }
    owned.Retake();

    bool reused = false;
    if (file != nullptr) {
        // A matched file already has the right length. Any other is cut or extended to the new
        // data size before a fresh bitfield is made for it.
        if (!matched && !File::SetEndOfFile(file, size, 0)) {
            // The failure reason is read before CloseFile, which could replace the last error.
            const bool full = LastFailureWasDiskFull();
            CloseFile(&file);
            if (full) {
                return Failure(FormatLocalizedString("{DiskIsTooFullFor%s}", native.c_str()), 105);
            }
            return Failure(FormatLocalizedString("{ErrorWriting%s} {ContactTechSupport} (OpenRepackTarget::OpenMigrateKVR)",
                                                 native.c_str()),
                           108);
        }
        // The second argument asks for a new bitfield. Passing true for a matched file would throw
        // away the record of what the interrupted run had already finished.
        std::unique_ptr<PartialFile> storage(PartialFile::Open(file, !matched, true));
        if (storage) {
            storage->SetFileVersion(migrating);
            reused = storage->RebuildHeader();
            storage.reset();
            // Reuse costs only the growth: a 250000-byte file taken to 300000 bytes of data adds
            // 50000. The comparison also keeps the unsigned subtraction from wrapping when the
            // file shrinks.
            if (static_cast<uint64_t>(size) > sizeBefore && Conditions::IsTrue("UpgradeInstall")) {
                InstallerState::Instance().consumedDiskSpace += static_cast<uint64_t>(size) - sizeBefore;
            }
        }
        CloseFile(&file);
    }
    // Reached with no usable file: missing, empty, without a storage view, or with a header that
    // could not be rebuilt.
    if (!reused) {
        MergeStatus(result, PreAllocateStreamedKVR(path, size));
        if (result.code >= kInstallerError) {
            return result;
        }
    }
    if (InstallerEngine::IsBackingOut()) {
        return InstallerStatus(kInstallerCancel, "");
    }
    MergeStatus(result, OpenArchiveThroughPrimer(path, archive));
    if (!reused && Conditions::IsTrue("UpgradeInstall")) {
        InstallerState::Instance().consumedDiskSpace += static_cast<uint64_t>(size);
    }
    return result;
}

// Records in the new bitfield which planned files already have their bytes in place. Their data is
// not read or written. An empty plan, an unowned entry or a file without a storage view ends the
// step with success.
InstallerStatus OpenRepackTarget::MigrateLocalFiles(const std::string& path) {
    if (plan.items.empty()) {
        return InstallerStatus();
    }
    const OwnedEntry owned(path);
    if (owned.Find() == nullptr) {
        return InstallerStatus();
    }
    owned.Release();
    File::FileHandle* file = nullptr;
    std::unique_ptr<PartialFile> storage;
    if (File::Open(ConvertToNativePath(path).c_str(), kModeReadWrite, &file)) {
        storage.reset(PartialFile::Open(file, false, true));
    }
    if (!storage) {
        CloseFile(&file);
        owned.Retake();
        return InstallerStatus();
    }
    RepackTarget* target = InstallerState::Instance().GetCurrentRepackTarget();
    const float factor = target != nullptr ? target->GetDurationFactor() : 1.0f;
    uint64_t total = 0;
    for (const auto& [offset, item] : plan.items) {
        if (item.kind != kPlanLocalFile) {
            continue;
        }
        total += static_cast<uint64_t>(item.size);
        // Neighbouring files can complete a chunk together. With files at 0 to 20000 and 20000 to
        // 36384, the 16384-byte chunks 0 and 1 become local, while chunk 2, covered only up to
        // 36384, stays remote.
        storage->MarkLocal(static_cast<uint64_t>(offset), static_cast<uint32_t>(item.size));
        InstallerProgress::SetFraction(GetProgressFraction(*this, static_cast<uint32_t>(total), factor, kPlanLocalFile));
    }
    // The bitfield is written out and the view dropped before its handle is closed.
    storage->Flush();
    storage.reset();
    CloseFile(&file);
    owned.Retake();
    return InstallerStatus();
}

// Walks the plan in offset order and creates an order for each stretch that must be written. An
// item needs its successor to know the gap behind it, so the last one serves as end marker and
// gets no order.
InstallerStatus OpenRepackTarget::CreateMigrationWorkOrders() {
    InstallerStatus result;
    for (auto item = plan.items.begin(); item != plan.items.end(); ++item) {
        const auto next = std::next(item);
        if (next == plan.items.end()) {
            break;  // the end marker closes the walk
        }
        const int64_t offset = item->first;
        const int64_t end = offset + item->second.size;
        // An item at 20000 with 16384 bytes ends at 36384; if the next starts at 36484 the gap is
        // 100. Touching or overlapping items give 0 instead of a negative length.
        const int64_t gap = next->first > end ? next->first - end : 0;
        switch (item->second.kind) {
            case kPlanInvalid: break;
            case kPlanZeroFill:
                if (offset == 0 && item->second.size == 0) {
                    // The end marker of a plan whose files are all in place: the gap behind it is
                    // the archive's header, which a fill would wipe.
                    break;
                }
                // The item and the gap behind it are adjacent, so one order covers both.
                MergeStatus(result, CreateSingleZeroFillWorkOrder(*this, static_cast<uint64_t>(offset),
                                                                  static_cast<uint64_t>(item->second.size + gap)));
                break;
            case kPlanLocalFile:
            case kPlanSkipFile:
                // The bytes of these files are left alone: a local file is already in place and a
                // skipped one has no source. Just the space behind them is filled.
                if (gap > 0) {
                    MergeStatus(result, CreateSingleZeroFillWorkOrder(*this, static_cast<uint64_t>(end),
                                                                      static_cast<uint64_t>(gap)));
                }
                break;
            default: {
                const auto record = plan.records.find(offset);
                if (record != plan.records.end()) {
                    if (gap > 0) {
                        // The gap travels with the install record instead of becoming an order of
                        // its own.
                        record->second.trailingGap = static_cast<uint64_t>(gap);
                    }
                    MergeStatus(result, CreateSingleInstallWorkOrder(*this, record->second));
                }
                break;
            }
        }
        // Warnings let the walk go on; an error or a backout ends it, leaving the orders already
        // created.
        if (result.code > kInstallerWarning || InstallerEngine::IsBackingOut()) {
            break;
        }
    }
    return result;
}

// Runs the whole migration up to the queued work orders; the data itself is written later, when
// the jobs run.
InstallerStatus OpenRepackTarget::ExecuteMigrateKVR(const std::string& outputPath) {
    InstallerStatus result;
    Zentrova::Streaming::SetStorageWritesAllowed(true);
    InstallerState::Instance().CloseReuseArchive(outputPath);
    // Must come before IsMigrationDone, which finds the entry only while it is marked as the
    // installer's. Without it a finished archive would be migrated again.
    MarkManifestEntrySkipped(outputPath);
    if (IsMigrationDone(outputPath)) {
        return result;
    }
    InstallerProgressStatus::SetProgressMessageArgs(outputPath, "{Installing%s}");
    LogJobLine("ExecuteMigrateKVR - %s\n", outputPath.c_str());
    InstallLog::Instance().Append(" ");
    InstallLog::Instance().Append("Installing streamkvr " + outputPath);

    const char* path = outputPath.c_str();
    uint64_t archive = 0;
    // Every stop pops the step's range and leaves no archive handle open.
    const auto stop = [&archive]() {
        InstallerProgress::PopRange();
        if (archive != 0) {
            SFileCloseArchive(archive);
            archive = 0;
        }
    };
    // Merges a step's outcome and logs it; false (the migration stopped) at a WARNING or worse.
    const auto step = [&](const char* label, const InstallerStatus& outcome) {
        // The outcome argument is evaluated before this body runs, so when OpenMigrateKVR fails,
        // stop already sees the handle it opened. A warning ends the run here even though the
        // steps themselves carry on past one.
        MergeStatus(result, outcome);
        LogJobLine("ExecuteMigrateKVR - %s %s -- %s\n", label, path, StepOutcomeWord(result));
        if (result.code >= kInstallerWarning) {
            stop();
            return false;
        }
        return true;
    };
    // Ends the step's range and starts the next one.
    const auto next = [](float start, float size) {
        InstallerProgress::SetFraction(1.0f);
        InstallerProgress::PopRange();
        InstallerProgress::PushRange(start, size);
    };
    // The ranges join up to cover 0 to 1: 0.05, 0.01, 0.05, 0.05 and 0.84. Changing one means
    // shifting the starts of those after it, and workOrderShare has to match the last.
    InstallerProgress::PushRange(0.0f, 0.05f);
    // Has to precede OpenMigrateKVR, which may replace the bitfield and rebuilds the header this
    // step reads.
    if (!step("ReadOldMigrateKVR", ReadOldMigrateKVR(outputPath))) {
        return result;
    }
    next(0.05f, 0.01f);
    if (!step("OpenMigrateKVR", OpenMigrateKVR(outputPath, &archive))) {
        return result;
    }
    // Opening gave no archive yet no warning either, so nothing can be planned; the range is still
    // popped.
    if (archive == 0) {
        stop();
        return result;
    }
    next(0.06f, 0.05f);
    if (!step("LoadInterleavedMD5s", LoadInterleavedMD5s(archive, outputPath))) {
        return result;
    }
    next(0.11f, 0.05f);
    const uint64_t planned = archive;
    archive = 0;  // closed by the planning whatever its outcome
    if (!step("FindSourcesAndCloseArchive", FindSourcesAndCloseArchive(*this, planned))) {
        return result;
    }
    plan.workOrderShare = 0.84f;
    next(0.16f, 0.84f);
    // Marking closes its own handle on the file before any order is created, and a stop there
    // creates none.
    if (!step("MigrateLocalFiles", MigrateLocalFiles(outputPath)) ||
        !step("CreateMigrateKVRWorkOrders", CreateMigrationWorkOrders())) {
        return result;
    }
    InstallerProgress::SetFraction(1.0f);
    InstallerProgress::PopRange();
    return result;
}
