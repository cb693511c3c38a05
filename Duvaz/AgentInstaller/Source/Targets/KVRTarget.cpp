/*
 * Writes installer outputs into one archive file through 32-bit handles that RepackHandles maps to
 * open archive files. GetKVRArchive is the way in: Open, OpenCompressor and DoKVRCopy call it
 * first, and it opens the archive once under the lock and keeps it in archive_. An output then
 * runs from Open through Write to Close, or to Discard, which takes its name out again.
 * ReleaseTarget comes last: it runs the jobs, clears archive_, flushes and closes, and adds the
 * size change since opening to the installer's disk space count.
 */
#include "Duvaz/AgentInstaller/Source/Targets/KVRTarget.h"

#include "Duvaz/AgentInstaller/Source/Script/ConflictManager.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerArgs.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerEngine.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerJobs.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/Script/KVRFile.h"
#include "System/Error/Error.h"
#include "System/Kevra/ArchiveWrite.h"
#include "System/Kevra/FileRecord.h"
#include "System/String/String.h"
#include "System/String/Text.h"

namespace {

constexpr uint32_t kCompressed = 0x200;
constexpr uint32_t kArchivePriority = 2000;
constexpr uint32_t kOpenWritable = 16;
constexpr uint32_t kModeNormal = 196;
constexpr uint32_t kModeNonDestructive = 4;
// Given to a new archive as its MD5 chunk size when version_ is 3; other versions pass 0.
constexpr uint32_t kVersion3ChunkSize = 16384;

// Any non-empty value of argument 7 turns this on, even "0", since only the first character is
// tested.
bool NonDestructive() { return InstallerArgs::Get(7)[0] != '\0'; }

// Gives the errors built here the same error id, 108, so callers can tell them apart by message
// only.
InstallerStatus Failure(const std::string& message) { return InstallerStatus(kInstallerError, message, {108, ""}); }

}  // namespace

// Nothing is opened or looked up here, so a target that is never used leaves the disk untouched.
// The last parameter is ignored.
KVRTarget::KVRTarget(const std::string& archivePath, int32_t version, const ConflictResolution& resolution,
                     const UninstallInfo& uninstall, const std::string&)
    : RepackTarget(resolution, uninstall), archivePath_(archivePath), version_(version) {}

std::string KVRTarget::NativeArchivePath() const { return ConvertToNativePath(archivePath_); }

std::string KVRTarget::Joined(const std::string& name) const {
    return NativeArchivePath() + " : " + ConvertToNativePath(name);
}

// Registers the archive under the same pass number and path that GetKVRArchive later uses to ask
// for the working path.
InstallerStatus KVRTarget::ConflictCheck() {
    return ConflictManager::Instance().AddFileOptional(static_cast<uint32_t>(InstallerState::Instance().passCounter),
                                                       archivePath_, Uninstall(), Resolution(), false);
}

bool IsStoredArchiveOutput(const std::string& name, bool swfStored) {
    // Formats that compress no further.
    static const char* const kStoredExtensions[] = {"kvr", "wav", "smk", "bik", "avi", "gif", "jpg", "mp3",
                                                    "ogg", "ogv", "dcc", "tqm", "png", "wav_", "zls"};
    const char* extension = Zentrova::String::GetExtension(name.c_str());
    // The whole extension is compared, without regard to case: "Music.OGG" is stored, while
    // "a.wav2" matches neither "wav" nor "wav_" and is compressed.
    for (const char* stored : kStoredExtensions) {
        if (Zentrova::String::EqualNoCase(extension, stored)) {
            return true;
        }
    }
    if (swfStored && Zentrova::String::EqualNoCase(extension, "swf")) {
        return true;
    }
    // The text may stand anywhere in the name, so "Data\OpenGLShaders\a.glsl" is stored although
    // "glsl" is not in the list.
    return Zentrova::String::FindNoCase(name.c_str(), "OpenGLShaders", static_cast<int>(name.size())) != nullptr;
}

// Only adds a bit and keeps the caller's others: flags 1 become 0x201 for "a.txt" and stay 1 for
// "b.zls".
uint32_t KVRTarget::ShouldCompress(const std::string& name, uint32_t flags) {
    return IsStoredArchiveOutput(name, false) ? flags : flags | kCompressed;
}

InstallerStatus KVRTarget::GetKVRArchive(uint64_t* archive) {
    // Operations may arrive from several job workers at once; without the lock two of them could
    // each open the archive and one handle would be lost.
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (archive_ != 0) {
        *archive = archive_;
        return InstallerStatus();
    }
    *archive = 0;
    const std::string working = ConvertToNativePath(ConflictManager::Instance().GetWorkingPath(
        static_cast<uint32_t>(InstallerState::Instance().passCounter), archivePath_));
    // Argument 8 affects only the open mode. The checksum settings further down follow argument 7
    // alone.
    const bool reduced = NonDestructive() || InstallerArgs::Get(8)[0] != '\0';
    SFileHandle* file = nullptr;
    if (!SFileOpenLooseFileWithMode(working.c_str(), reduced ? kModeNonDestructive : kModeNormal, 0, 0, &file) ||
        file == nullptr) {
        return Failure(FormatLocalizedString("{CouldntOpenFile%s} {ContactTechSupport} (KVRTarget::Open/IOUnit)",
                                             NativeArchivePath().c_str()));
    }
    const auto size = static_cast<int64_t>(SFileGetFileSizeEntry(file));
    // The size is read as signed so that an all-ones failure value shows up as negative and is not
    // taken for a huge file.
    if (size < 0) {
        SFileCloseFile(file);
        return Failure(FormatLocalizedString("{Error%dGettingSizeOf%s} {ContactTechSupport} (KVRTarget::Open)",
                                             static_cast<int>(Zentrova::Error::GetLastError()),
                                             NativeArchivePath().c_str()));
    }
    // Remembered before the archive is opened or created, as the baseline for
    // ReportConsumedDiskSpace. A new archive starts from 0, so its full final size is counted.
    archiveFileSize_ = size;
    uint64_t handle = 0;
    bool opened;
    // An existing but empty file means a new archive; a file with content must already be an
    // archive or the open fails.
    if (size > 0) {
        opened = SFileOpenArchiveOnFile(file, working.c_str(), kArchivePriority, kOpenWritable, &handle);
    } else {
        Zentrova::Kevra::CreateParameters parameters;
        SFileInitCreateParams(&parameters);
        // The version acts only through this parameter and only on creation; an archive that
        // already has content keeps the settings it was made with.
        parameters.md5ChunkSize = version_ == 3 ? kVersion3ChunkSize : 0;
        opened = SFileCreateArchive(file, working.c_str(), kArchivePriority, 0, &handle, &parameters);
    }
    // This handle is given back on success and failure alike; later work goes through the archive
    // handle, and ReleaseTarget asks the archive for its file again.
    SFileCloseFile(file);
    if (!opened || handle == 0) {
        return Failure(FormatLocalizedString("{CouldntOpenFile%s} {ContactTechSupport} (KVRTarget::Open/SFile)",
                                             NativeArchivePath().c_str()));
    }
    // Set on each open, before any caller gets the handle, so that no output is written under
    // other settings.
    if (NonDestructive()) {
        SFileSetChecksumFlags(handle, 1);
        SFileSetPatchPrefixes(handle, 0, nullptr);
    } else {
        const uint16_t prefixes[] = {2};
        SFileSetChecksumFlags(handle, 5);
        SFileSetPatchPrefixes(handle, 1, prefixes);
    }
    // Stored only after every step has succeeded. An earlier return leaves archive_ at 0, which is
    // what makes the next call try again.
    archive_ = handle;
    *archive = handle;
    return InstallerStatus();
}

InstallerStatus KVRTarget::Open(const std::string& name, const std::string&, uint32_t size, const std::string& options,
                                uint32_t flags, uint32_t* handle) {
    *handle = 0;
    uint64_t archive = 0;
    InstallerStatus status = GetKVRArchive(&archive);
    uint32_t createFlags = flags | 1;
    if (status.code <= kInstallerMessage) {
        createFlags = ShouldCompress(name, flags | 1);
        // Only the key is looked at here. The marker has to come before SFileCreateFile, so that
        // the new file replaces the marker and not the reverse.
        for (const auto& [key, value] : OptionPairs(options)) {
            if (key == "delete_marker") {
                SFileCreateDeletionMarker(archive, name.c_str());
            }
        }
    }
    // Tested after GetKVRArchive, so even a refused empty name leaves the archive open and in need
    // of a release. The handle stays 0.
    if (name.empty()) {
        status = Failure(FormatLocalizedString("{CouldntOpenFile%s} {ContactTechSupport} (KVRTarget::Open/path)", "<unknown>"));
        return status;
    }
    SFileHandle* file = nullptr;
    if (!SFileCreateFile(archive, name.c_str(), size, createFlags, &file) || file == nullptr) {
        status = Failure(FormatLocalizedString("{Error%dOpening%s} {ContactTechSupport} (KVRTarget::Write/SFileCreateFile)",
                                               static_cast<int>(SFileGetLastError()), Joined(name).c_str()));
        return status;
    }
    *handle = RepackHandles::Add(file);
    return status;
}

// The offset is ignored: data goes to the file in the order of the calls, so the caller must write
// an output from start to end.
InstallerStatus KVRTarget::Write(uint32_t handle, const void* data, uint32_t size, int64_t) {
    SFileHandle* file = RepackHandles::Get(handle);
    if (!SFileWriteFile(file, data, size)) {
        return Failure(FormatLocalizedString("{ErrorWriting%s} {ContactTechSupport} (KVRTarget::Write/SFileWriteFile)",
                                             Joined(file != nullptr ? SFileGetFileName(file) : "").c_str()));
    }
    return InstallerStatus();
}

InstallerStatus KVRTarget::Close(uint32_t handle) {
    SFileHandle* file = RepackHandles::Get(handle);
    // A handle with no file, such as the 0 a failed Open leaves, closes successfully, so callers
    // can close without checking first.
    if (file == nullptr) {
        return InstallerStatus();
    }
    // Removed before the close, so the number no longer leads to the file even when closing fails.
    // The name is copied first because the error message needs it afterwards.
    RepackHandles::Remove(handle);
    const std::string name = SFileGetFileName(file);
    if (!SFileCloseFile(file)) {
        return Failure(FormatLocalizedString("{Error%dClosing%s} {ContactTechSupport} (KVRTarget::Close)",
                                             static_cast<int>(SFileGetLastError()), Joined(name).c_str()));
    }
    return InstallerStatus();
}

InstallerStatus KVRTarget::Discard(uint32_t handle) {
    SFileHandle* file = RepackHandles::Get(handle);
    if (file != nullptr) {
        RepackHandles::Remove(handle);
        const std::string name = SFileGetFileName(file);
        SFileCloseFile(file);
        // The output must be closed before its name can be deleted. archive_ is used directly
        // because an open output implies an open archive, and both results are dropped.
        SFileDeleteFile(archive_, name.c_str(), 0);
    }
    return InstallerStatus();
}

InstallerStatus KVRTarget::OpenCompressor(const std::string& name, uint32_t flags, SFileHandle** compressor) {
    *compressor = nullptr;
    uint64_t archive = 0;
    InstallerStatus status = GetKVRArchive(&archive);
    if (status.code >= kInstallerError) {
        return status;
    }
    // The library's compressor takes the planned size where the name stood; a name asks for none.
    (void)name;
    if (!SFileOpenKevraCompressor(archive, 0, flags | 4, compressor) || *compressor == nullptr) {
        *compressor = nullptr;
        status = Failure(FormatLocalizedString("{Error%dOpening%s} {ContactTechSupport} (KVRTarget::OpenCompressor)",
                                               static_cast<int>(SFileGetLastError()), NativeArchivePath().c_str()));
    }
    return status;
}

InstallerStatus KVRTarget::DoKVRCopy(KVRFile& source, const std::string& name) {
    uint64_t archive = 0;
    InstallerStatus status = GetKVRArchive(&archive);
    if (status.code >= kInstallerError) {
        return status;
    }
    uint32_t size = 0;
    // Only the status matters: a source whose size cannot be read stops the copy before the
    // archive is touched.
    MergeStatus(status, source.GetOpenFileSize(&size));
    if (status.code >= kInstallerError) {
        return status;
    }
    if (SFileCopyFile(source.GetHandle(), archive, name.c_str(), kCompressed, 0)) {
        return status;
    }
    // Read at once, before other library calls can replace it. Code 2002 is reported against the
    // source archive and its disk, 2003 against this archive, and others with their number.
    const auto error = static_cast<int>(SFileGetLastError());
    if (error == 2002) {
        const std::string sourceArchive = source.GetArchiveName();
        return Failure(FormatLocalizedString("{MediaError%dReading%sin%sonDisk%s} {ContactTechSupport} (KVRTarget::DoKVRCopy)",
                                             error, source.GetFileName().c_str(), sourceArchive.c_str(),
                                             GetMediaNameForPath(sourceArchive).c_str()));
    }
    if (error == 2003) {
        return Failure(FormatLocalizedString("{ErrorWriting%s} {ContactTechSupport} (KVRTarget::DoKVRCopy)",
                                             Joined(name).c_str()));
    }
    return Failure(FormatLocalizedString("{Error%dWriting%s} {ContactTechSupport} (KVRTarget::DoKVRCopy)", error,
                                         Joined(name).c_str()));
}

InstallerStatus KVRTarget::ReportConsumedDiskSpace(SFileHandle* baseFile) {
    const auto size = static_cast<int64_t>(SFileGetFileSizeEntry(baseFile));
    if (size < 0) {
        return Failure(FormatLocalizedString("{Error%dGettingSizeOf%s} {ContactTechSupport} (KVRTarget::ReportConsumedDiskSpace)",
                                             static_cast<int>(Zentrova::Error::GetLastError()),
                                             NativeArchivePath().c_str()));
    }
    // A shrink gives a negative difference, which wraps as unsigned and still subtracts: from
    // 1000000, a drop of 300000 leaves 700000.
    InstallerState::Instance().consumedDiskSpace += static_cast<uint64_t>(size - archiveFileSize_);
    // Moves the baseline, so a second report counts only what changed since this one.
    archiveFileSize_ = size;
    return InstallerStatus();
}

InstallerStatus KVRTarget::ReleaseTarget() {
    InstallerStatus status;
    if (archive_ == 0) {
        return status;
    }
    // Runs before archive_ is cleared, because jobs may still be writing; a job that came later
    // would open the archive anew.
    MergeStatus(status, RunInstallerJobs(0));
    const uint64_t archive = archive_;
    archive_ = 0;
    // Backing out skips verification and disk space counting and does not report a failed close.
    if (InstallerEngine::IsBackingOut()) {
        SFileFlushAndCloseArchive(archive);
        return status;
    }
    SFileHandle* baseFile = nullptr;
    if (!SFileGetArchiveFileHandle(archive, &baseFile) || baseFile == nullptr) {
        // Without the base file nothing can be verified or counted; the archive is still closed.
        SFileCloseArchive(archive);
        return MakeInstallerErrorStatus(
            FormatLocalizedString("Unable to retrieve the IOUnit for \"%s\". {ContactTechSupport} (KVRTarget::ReleaseTarget)",
                                  NativeArchivePath().c_str()),
            {108, ""});
    }
    // The call stands before the status test, so flushing happens even after an earlier error, but
    // that first error is the one kept. The close below works the same way.
    if (!Zentrova::Kevra::IOFlush(baseFile) && status.code <= kInstallerWarning) {
        status = Failure(FormatLocalizedString("{ErrorVerifying%sonDisk%s} {ContactTechSupport}", NativeArchivePath().c_str(),
                                               GetMediaNameForPath(archivePath_).c_str()));
    }
    if (!SFileCloseArchive(archive) && status.code <= kInstallerWarning) {
        status = Failure(FormatLocalizedString("{Error%dClosing%s} {ContactTechSupport}",
                                               static_cast<int>(SFileGetLastError()), NativeArchivePath().c_str()));
    }
    if (status.code <= kInstallerWarning) {
        // Measured after the close, so anything the close writes is included. This is why baseFile
        // is held beyond the archive and closed last.
        MergeStatus(status, ReportConsumedDiskSpace(baseFile));
    }
    SFileCloseFile(baseFile);
    return status;
}
