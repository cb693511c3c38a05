/*
 * Fills a streamed archive that already exists on disk, at offsets the callers supply.
 * GetKVRArchive opens the archive on first need and registers its base file once; Open hands that
 * one handle to every output, and Write and MarkWritten turn it back into the file. SetKVRVersion
 * and AddManifestEntry only prepare state that ReleaseTarget uses up. The release has a fixed
 * order: finish the jobs, close the archive, record the version, drop the manifest entry. The
 * recorded version is what IsArchiveCurrent later reads from the file's trailer, so it must not
 * get there before the content is complete.
 */
#include "Duvaz/AgentInstaller/Source/Targets/StreamingKVRTarget.h"

#include <memory>

#include "Duvaz/AgentInstaller/Source/Script/Conditions.h"
#include "Duvaz/AgentInstaller/Source/Script/ConflictManager.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerEngine.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerJobs.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/Targets/KVRTarget.h"
#include "System/Error/Error.h"
#include "System/File/File.h"
#include "System/Kevra/ArchiveWrite.h"
#include "System/Kevra/FileRecord.h"
#include "System/Streaming/FileLayer.h"
#include "System/Streaming/ManifestInfo.h"
#include "System/Streaming/PartialFile.h"
#include "System/String/String.h"

namespace {

constexpr uint32_t kCompressed = 0x200;
constexpr uint32_t kOpenStreamed = 0x14;
constexpr uint32_t kModeAsOnDisk = 0x1005;    // existing, read, shared read
constexpr uint32_t kModeRewriteTrailer = 0x1003;  // existing, read and write
// Write looks for this code in the last error record to report id 105 in place of the general 108.
constexpr int32_t kDiskFullCode = 11;

// Sounds that are compressed although they are Ogg streams.
const char* const kCompressedSounds[] = {
    "Emitter_ICR_Glimmerfen_OneShot.10.ogg", "Emitter_ICR_Glimmerfen_OneShot.8.ogg",
    "Emitter_ICR_Glimmerfen_OneShot.7.ogg",  "Emitter_ICR_Glimmerfen_OneShot.6.ogg",
    "Emitter_ICR_Glimmerfen_OneShot.5.ogg",  "Emitter_ICR_Glimmerfen_OneShot.4.ogg",
    "Emitter_ICR_Glimmerfen_OneShot.3.ogg",  "Emitter_ICR_Glimmerfen_OneShot.2.ogg",
    "Emitter_ICR_Glimmerfen_OneShot.1.ogg",  "VazaruRivEdevaDozar.1.ogg"};

// Matches the part anywhere in the text, so a sound is found whatever folder path stands in front
// of its name.
bool ContainsNoCase(const std::string& text, const char* part) {
    return Zentrova::String::FindNoCase(text.c_str(), part, static_cast<int>(text.size())) != nullptr;
}

InstallerStatus Failure(const std::string& message, int32_t errorId = 108) {
    return InstallerStatus(kInstallerError, message, {errorId, ""});
}

// The zero-fill buffer of the zero-write jobs; it lands with those jobs.
void ReleaseZeroBlock() {}

}  // namespace

StreamingKVRTarget::StreamingKVRTarget(const std::string& archivePath, const ConflictResolution& resolution,
                                       const UninstallInfo& uninstall)
    : RepackTarget(resolution, uninstall), archivePath_(archivePath) {}

std::string StreamingKVRTarget::NativeArchivePath() const { return ConvertToNativePath(archivePath_); }

// The flag is only ever added, and a flag the caller has already set stays. Names outside the
// stored kinds get it at once; of the stored ones only an "ogg" from the list above does, so a
// path ending in "VazaruRivEdevaDozar.1.ogg" is compressed while other stored sounds keep their
// flags as passed.
uint32_t StreamingKVRTarget::ShouldCompress(const std::string& name, uint32_t flags) {
    if (!IsStoredArchiveOutput(name, true)) {
        return flags | kCompressed;
    }
    if (Zentrova::String::EqualNoCase(Zentrova::String::GetExtension(name.c_str()), "ogg")) {
        for (const char* sound : kCompressedSounds) {
            if (ContainsNoCase(name, sound)) {
                return flags | kCompressed;
            }
        }
    }
    return flags;
}

// The archive and its base file are remembered separately. If the open works but fetching the base
// file fails, archive_ stays set and the next call retries only the second half. On any failure
// the caller's archive value is 0.
InstallerStatus StreamingKVRTarget::GetKVRArchive(uint64_t* archive) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    *archive = 0;
    if (archive_ == 0) {
        // The path to open is asked of the ConflictManager for the current pass and may differ
        // from archivePath_; the error messages name archivePath_ in native form.
        const std::string working = ConvertToNativePath(ConflictManager::Instance().GetWorkingPath(
            static_cast<uint32_t>(InstallerState::Instance().passCounter), archivePath_));
        uint64_t handle = 0;
        // A zero handle counts as a failure even when the call reports success, because zero in
        // archive_ means "not open".
        if (!SFileOpenArchive(working.c_str(), 0, kOpenStreamed, &handle) || handle == 0) {
            return Failure(FormatLocalizedString("{Error%dOpening%s} {ContactTechSupport} (StreamingKVRTarget::GetKVRArchive)",
                                                 static_cast<int>(SFileGetLastError()), NativeArchivePath().c_str()));
        }
        const uint16_t prefixes[] = {2};
        // The checksum and patch prefix settings are made before archive_ is set, so they are
        // applied once per open and no caller gets the archive without them.
        SFileSetChecksumFlags(handle, 5);
        SFileSetPatchPrefixes(handle, 1, prefixes);
        archive_ = handle;
    }
    if (baseFile_ == nullptr) {
        SFileHandle* file = nullptr;
        if (!SFileGetArchiveFileHandle(archive_, &file) || file == nullptr) {
            return Failure(FormatLocalizedString("{Error%dOpening%s} {ContactTechSupport} (StreamingKVRTarget::GetKVRArchive 2)",
                                                 static_cast<int>(SFileGetLastError()), NativeArchivePath().c_str()));
        }
        baseFile_ = file;
        // Registered once per opened archive; ReleaseTarget removes this handle again.
        baseHandle_ = RepackHandles::Add(file);
    }
    *archive = archive_;
    return InstallerStatus();
}

InstallerStatus StreamingKVRTarget::Open(const std::string&, const std::string&, uint32_t, const std::string&, uint32_t,
                                         uint32_t* handle) {
    uint64_t archive = 0;
    InstallerStatus status = GetKVRArchive(&archive);
    std::lock_guard<std::recursive_mutex> guard(lock_);
    *handle = baseHandle_;
    return status;
}

// The name in the message comes from the file itself. An unknown handle gives a null file, and the
// message then carries an empty name.
InstallerStatus StreamingKVRTarget::WriteFailure(SFileHandle* file, int32_t errorId) const {
    const char* stored = file != nullptr ? SFileGetFileNameEntry(file) : nullptr;
    const std::string name = ConvertToNativePath(stored != nullptr ? stored : "");
    const std::string media = GetMediaNameForPath(ConvertToInstallerPath(name));
    // The localized text may name the medium too, as the second argument.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-extra-args"
    std::string message = FormatLocalizedString("{ErrorWriting%s} {ContactTechSupport} (StreamingKVRTarget::Write)",
                                                name.c_str(), media.c_str());
#pragma GCC diagnostic pop
    return Failure(message, errorId);
}

// The target keeps no write position, so the order of writes does not matter, but every write
// needs an offset. A negative offset, which other targets accept as "append", fails here.
InstallerStatus StreamingKVRTarget::Write(uint32_t handle, const void* data, uint32_t size, int64_t offset) {
    SFileHandle* file = RepackHandles::Get(handle);
    if (file != nullptr && offset >= 0 && FileHandleWriteAt(file, data, static_cast<uint64_t>(offset), size)) {
        return InstallerStatus();
    }
    const bool diskFull = Zentrova::Error::HasRecordWithCode(Zentrova::Error::GetLastErrorRecord(), kDiskFullCode);
    return WriteFailure(file, diskFull ? 105 : 108);
}

InstallerStatus StreamingKVRTarget::MarkWritten(uint32_t handle, uint32_t size, int64_t offset) {
    SFileHandle* file = RepackHandles::Get(handle);
    // Walks from the library's file to its record, then to the file on disk and its storage
    // record. A missing link at any step leaves storage empty and ends in the failure below.
    Zentrova::Kevra::FileRecord* record = Zentrova::Kevra::RecordOf(file);
    Zentrova::File::FileHandle* onDisk = record != nullptr ? record->baseFile : nullptr;
    Zentrova::Storage::StorageRef storage =
        onDisk != nullptr ? Zentrova::Streaming::GetHandleStorageRecord(onDisk) : Zentrova::Storage::StorageRef();
    if (storage && offset >= 0 && storage->MarkLocal(static_cast<uint64_t>(offset), size)) {
        return InstallerStatus();
    }
    // The id is fixed at 108, since no data is written here that could fill the disk.
    return WriteFailure(file, 108);
}

InstallerStatus StreamingKVRTarget::OpenCompressor(const std::string&, uint32_t flags, SFileHandle** compressor) {
    *compressor = nullptr;
    uint64_t archive = 0;
    InstallerStatus status = GetKVRArchive(&archive);
    // Only errors stop here. A warning from the open is kept and returned at the end, together
    // with a working compressor.
    if (status.code >= kInstallerError) {
        return status;
    }
    // The library's compressor takes the planned size where the name stood; a name asks for none.
    if (!SFileOpenKevraCompressor(archive, 0, flags | 4, compressor) || *compressor == nullptr) {
        *compressor = nullptr;
        return Failure(FormatLocalizedString("{Error%dOpening%s} {ContactTechSupport} (StreamingKVRTarget::OpenCompressor)",
                                             static_cast<int>(SFileGetLastError()), NativeArchivePath().c_str()));
    }
    return status;
}

InstallerStatus StreamingKVRTarget::SetKVRVersion(int32_t version) {
    // The version is only remembered. It reaches the manifest and the file in ReleaseTarget, and
    // there only if it is above 0.
    version_ = version;
    return InstallerStatus();
}

InstallerStatus StreamingKVRTarget::ConflictCheck() {
    if (!Conditions::IsTrue("UpgradeInstall") && Zentrova::File::GetPathKind(NativeArchivePath().c_str()) != 0) {
        return InstallerStatus();  // a plain install leaves an archive that is there alone
    }
    // An upgrade gets here with an archive already on disk and skips it only when size and version
    // match. On a plain install the file is absent at this point, so the check fails to open it
    // and the archive is registered.
    if (IsArchiveCurrent(archivePath_)) {
        return InstallerStatus();
    }
    return ConflictManager::Instance().AddFileOptional(static_cast<uint32_t>(InstallerState::Instance().passCounter),
                                                       archivePath_, Uninstall(), Resolution(), false);
}

// The streamed entries are searched first, then the unstreamed ones. On false neither output is
// touched, so callers must not read them.
bool FindStreamingEntry(const std::string& path, int64_t* size, int32_t* version) {
    const std::string native = ConvertToNativePath(path);
    const Zentrova::Streaming::ManifestPtr manifest = Zentrova::Streaming::GetManifestInfo();
    if (!manifest) {
        return false;
    }
    const Zentrova::Streaming::Manifests::FileItem* entry = manifest->FindFile(native.c_str());
    if (entry == nullptr) {
        entry = manifest->GetUnstreamedFile(native.c_str());
    }
    if (entry == nullptr) {
        return false;
    }
    *size = entry->size;
    *version = entry->GetFileVersion();
    return true;
}

bool StreamingKVRTarget::IsArchiveCurrent(const std::string& path) {
    const std::string native = ConvertToNativePath(path);
    int64_t size = 0;
    int32_t version = 0;
    if (!FindStreamingEntry(path, &size, &version)) {
        return false;
    }
    Zentrova::File::FileHandle* file = nullptr;
    // Opened on the local stack, so the streaming layer does not stand between this check and the
    // bytes on disk. A file that cannot be opened counts as not current.
    if (!Zentrova::File::OpenOnStack(Zentrova::File::LocalStackRef(), native.c_str(), kModeAsOnDisk, &file)) {
        return false;
    }
    const std::unique_ptr<Zentrova::Storage::PartialFile> storage(Zentrova::Storage::PartialFile::Open(file, false, false));
    // The result is kept in a variable so that the file is closed whichever way the comparison
    // goes.
    const bool current = Zentrova::Storage::CheckStorageFileTrailer(file, static_cast<uint64_t>(size), version);
    Zentrova::File::Close(file);
    return current;
}

void StreamingKVRTarget::AddManifestEntry(const std::string& name, const Zentrova::Streaming::Manifests::FileItem& item) {
    const std::string native = ConvertToNativePath(name);
    const Zentrova::Streaming::ManifestPtr manifest = Zentrova::Streaming::GetManifestInfo();
    // An entry that is already there wins and entryName_ stays empty, so the later removal leaves
    // that entry alone.
    if (!manifest || manifest->FindFile(native.c_str()) != nullptr) {
        return;
    }
    char full[1024];
    if (!Zentrova::File::GetFullPath(native.c_str(), full, sizeof(full), false)) {
        return;
    }
    // The caller's item serves as a template: size, version and the rest are kept, while
    // identifier and full path are replaced by those of this archive.
    Zentrova::Streaming::Manifests::FileItem entry = item;
    entry.identifier = native;
    entry.fullPath = Zentrova::File::MakePosixPath(full);
    // A negative result means nothing was added, and so nothing is remembered for removal.
    if (manifest->AddFile(native.c_str(), entry) >= 0) {
        entryName_ = native;
    }
}

void StreamingKVRTarget::RemoveManifestEntry() {
    if (entryName_.empty()) {
        return;
    }
    const Zentrova::Streaming::ManifestPtr manifest = Zentrova::Streaming::GetManifestInfo();
    if (manifest) {
        manifest->RemoveFile(entryName_.c_str());
    }
    // Clearing the name makes a second call do nothing, which matters because the method is public
    // and ReleaseTarget calls it too.
    entryName_.clear();
}

void StreamingKVRTarget::RecordVersion() {
    const std::string native = NativeArchivePath();
    const Zentrova::Streaming::ManifestPtr manifest = Zentrova::Streaming::GetManifestInfo();
    Zentrova::Streaming::Manifests::FileItem* entry = manifest ? manifest->FindFile(native.c_str()) : nullptr;
    if (entry == nullptr) {
        return;
    }
    const int32_t id = manifest->LookupFile(native.c_str());
    // The entry in memory is updated first and keeps the new version even if the file below cannot
    // be opened.
    entry->SetFileVersion(version_);
    // While the trailer is rewritten the streaming layer passes the file through as it lies on disk.
    manifest->SetFileSkip(id, false);
    Zentrova::File::FileHandle* file = nullptr;
    if (Zentrova::File::Open(native.c_str(), kModeRewriteTrailer, &file)) {
        const std::unique_ptr<Zentrova::Storage::PartialFile> storage(Zentrova::Storage::PartialFile::Open(file, false, true));
        if (storage) {
            storage->SetFileVersion(version_);
            storage->WriteTrailer(true);
        }
        Zentrova::File::Close(file);
    }
    // Reached whether or not the file opened, so the pass-through ends with this method. The flag
    // always ends up true; its earlier value is not kept.
    manifest->SetFileSkip(id, true);
}

InstallerStatus StreamingKVRTarget::ReleaseTarget() {
    InstallerStatus status;
    // Read before the jobs run and asked again afterwards; a back-out seen at either moment keeps
    // the version from being recorded.
    const bool backingOut = InstallerEngine::IsBackingOut();
    if (archive_ != 0) {
        // Queued writes still use the base handle and the open archive, so they must finish before
        // either is taken away.
        MergeStatus(status, RunInstallerJobs(0));
        const uint64_t archive = archive_;
        // Cleared before the close, so a second release skips this block even if the close fails.
        archive_ = 0;
        if (InstallerEngine::IsBackingOut()) {
            // While backing out the result of the close is ignored and adds no error of its own.
            SFileFlushAndCloseArchive(archive);
        } else if (!SFileCloseArchive(archive) && status.code <= kInstallerWarning) {
            status = Failure(FormatLocalizedString("{Error%dClosing%s} {ContactTechSupport}",
                                                   static_cast<int>(SFileGetLastError()), NativeArchivePath().c_str()));
        }
        ReleaseZeroBlock();
        // The handle leaves the table before the file is closed, so a lookup cannot return a
        // closed file.
        RepackHandles::Remove(baseHandle_);
        baseHandle_ = 0;
        if (baseFile_ != nullptr) {
            SFileCloseFile(baseFile_);
            baseFile_ = nullptr;
        }
    }
    // A damaged archive must never look current to a later run: the version goes in only after the
    // jobs and the close went well.
    if (version_ > 0 && !backingOut && !InstallerEngine::IsBackingOut() && status.code <= kInstallerWarning) {
        RecordVersion();
    }
    // Must come after RecordVersion, which looks up this very entry. It runs on failure and
    // back-out too, so the added entry does not outlive the target's work.
    RemoveManifestEntry();
    return status;
}
