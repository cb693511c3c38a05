/*
 * Deletes loose files and writes archive files out to disk, telling of failures through the error
 * log, usage events and the jobs' callbacks. Run wraps Execute and calls the finished callback
 * after it, so the error callback, which Execute calls, comes first. An extraction compares the
 * output, reads and checks the source, moves the old output aside, writes the new one, then drops
 * the backup or puts it back. Its steps share errorCode_, set by the step that fails the job, and
 * backupPath_, which is non-empty only while a backup made by this job is pending.
 */
#include "Duvaz/OnDemand/AgentJobs.h"

#include <cstring>
#include <string>

#include "Duvaz/Log/Log.h"
#include "Duvaz/Usage/UsageTracker.h"
#include "Duvaz/Util/Util.h"
#include "System/File/File.h"
#include "System/Hash/Digest.h"
#include "System/Platform/SafeFiles.h"

namespace Duvaz {

namespace {

constexpr const char kErrorCategory[] = "Duvaz Error";
constexpr uint32_t kOutputMode = 0x407;  // create (or truncate), read and write

void SendErrorEvent(const char* action, const std::string& label) {
    UsageTracker::Instance().TrackEvent(kErrorCategory, action, label.c_str());
}

bool IsRegularFile(const std::string& path) {
    return Zentrova::File::GetPathKind(path.c_str()) == Zentrova::File::kKindFile;
}

}  // namespace

AutocloseFile::~AutocloseFile() {
    if (file_ != nullptr) {
        SFileCloseFile(file_);
    }
}

bool AgentJob::Run() {
    const bool succeeded = Execute();
    if (onFinished_) {
        onFinished_();
    }
    return succeeded;
}

void AgentJob::NotifyCompletion(int32_t code) {
    if (onError_) {
        onError_(code);
    }
}

// A null tag is treated like an empty one. Code 2112 with the tag "EXTRACT DISK_WRITE" gives the
// action "Agent_Error_2112_EXTRACT DISK_WRITE".
void ArchiveJob::ReportError(int32_t code, const char* tag) {
    char action[Util::kFormatBufferSize];
    if (tag != nullptr && *tag != '\0') {
        Util::Sprintf1024(action, "Agent_Error_%d_%s", code, tag);
    } else {
        Util::Sprintf1024(action, "Agent_Error_%d", code);
    }
    SendErrorEvent(action, label_);
}

// ---- Delete ----------------------------------------------------------------------------------------

bool DeleteJob::Execute() {
    if (!IsRegularFile(path_)) {
        return true;
    }
    // A failed delete still counts as done when the path is missing afterwards, for instance
    // because something else removed the file in between.
    if (Zentrova::File::Delete(path_.c_str()) ||
        Zentrova::File::GetPathKind(path_.c_str()) == Zentrova::File::kKindMissing) {
        return true;
    }
    LogPrintf(kAgentErrorsLog, 0, "Failed to delete file '%s'\n", path_.c_str());
    char action[Util::kFormatBufferSize];
    // DeleteJob is no ArchiveJob and has no ReportError, so it builds the untagged action itself:
    // "Agent_Error_2117".
    Util::Sprintf1024(action, "Agent_Error_%d", kJobErrorDelete);
    SendErrorEvent(action, label_);
    NotifyCompletion(kJobErrorDelete);
    return false;
}

// ---- Extract ---------------------------------------------------------------------------------------

bool ExtractJob::Execute() {
    if (IsUpToDate()) {
        return true;
    }
    if (Extract()) {
        return true;
    }
    // Extract answers false only after ReadSource or WriteOutput has set errorCode_, so the
    // callback gets 2111 or 2112.
    NotifyCompletion(errorCode_);
    return false;
}

// Goes from cheap to costly: a source and a regular output must exist, then the sizes must agree,
// and only then is the output hashed. An output that cannot be opened or measured counts as out of
// date and is extracted again.
bool ExtractJob::IsUpToDate() {
    SFileHandle* source = GetSource() ? GetSource()->GetHandle() : nullptr;
    const std::string& output = GetOutputName();
    if (source == nullptr || !IsRegularFile(output)) {
        return false;
    }
    Zentrova::File::FileInfo info;
    Zentrova::File::FileHandle* file = nullptr;
    if (!Zentrova::File::Open(output.c_str(), 0x1005, &file)) {
        return false;
    }
    const bool sized = Zentrova::File::GetFileInfo(file, &info);
    Zentrova::File::Close(file);
    if (!sized || info.size != SFileGetFileSize(source)) {
        return false;
    }
    // An all-zero stored digest means no digest: such a file is never up to date.
    const uint8_t* stored = SFileGetFileMD5Ptr(source);
    uint8_t scratch[16];
    return stored != nullptr && !Util::IsZeroDigest(stored) && Util::FileMd5Equals(stored, scratch, output.c_str());
}

// Loads the whole archive file into memory and compares its MD5 with the stored one. A null source
// is handled like a failed read, with an empty name in the log.
bool ExtractJob::ReadSource(std::string* data) {
    SFileHandle* source = GetSource() ? GetSource()->GetHandle() : nullptr;
    const char* name = source != nullptr ? SFileGetFileName(source) : "";
    if (source == nullptr || !SFileReadWholeFile(source, data)) {
        LogPrintf(kAgentErrorsLog, 0, "Failed to read archive file '%s'.\n", name);
        ReportError(kJobErrorSource, "EXTRACT SOURCE");
        errorCode_ = kJobErrorSource;
        return false;
    }
    uint8_t digest[16];
    Zentrova::MD5::Hash(digest, data->data(), data->size());
    const uint8_t* stored = SFileGetFileMD5Ptr(source);
    // No stored digest counts as a mismatch: content that cannot be checked is not written out.
    if (stored == nullptr || std::memcmp(digest, stored, sizeof(digest)) != 0) {
        LogPrintf(kAgentErrorsLog, 0, "MD5 Mismatch while reading archive file '%s'.\n", name);
        ReportError(kJobErrorSource, "EXTRACT MD5_MISMATCH");
        errorCode_ = kJobErrorSource;
        return false;
    }
    return true;
}

// A failed move does not fail the job: the event goes out, errorCode_ stays as it is, and
// WriteOutput then opens the old file in place.
void ExtractJob::MakeBackup() {
    const std::string& output = GetOutputName();
    if (!IsRegularFile(output)) {
        return;
    }
    const std::string backup = output + ".temp";
    // The name is kept only after the move worked, because RemoveBackup and RevertBackup act on
    // whatever backupPath_ names.
    if (Zentrova::File::Move(output.c_str(), backup.c_str())) {
        backupPath_ = backup;
        return;
    }
    // What stands at the backup name is not ours: it is never cleaned up.
    LogPrintf(kAgentErrorsLog, 0, "Failed to back up '%s' as '%s'.\n", output.c_str(), backup.c_str());
    ReportError(kJobErrorDisk, "EXTRACT BACKUP_PATH");
}

bool ExtractJob::WriteOutput(const std::string& data) {
    const std::string& output = GetOutputName();
    if (!Zentrova::File::CreateParentDirectory(output.c_str())) {
        LogPrintf(kAgentErrorsLog, 0, "Failed to create folder for output file '%s'.\n", output.c_str());
        errorCode_ = kJobErrorDisk;
        ReportError(kJobErrorDisk, "EXTRACT DISK_CONTAINING_FOLDER_DOESN'T_EXIST");
        return false;
    }
    Zentrova::File::FileHandle* file = nullptr;
    if (!Zentrova::File::Open(output.c_str(), kOutputMode, &file)) {
        LogPrintf(kAgentErrorsLog, 0, "Failed to create output file '%s'.\n", output.c_str());
        errorCode_ = kJobErrorDisk;
        ReportError(kJobErrorDisk, "EXTRACT DISK_OPEN_FILE_FAILED");
        return false;
    }
    // An empty archive file needs no write; the open above has already made the empty output.
    const bool written =
        data.empty() || Zentrova::File::WriteAtOffset(file, data.data(), 0, static_cast<uint32_t>(data.size()), 0);
    // Closed even after a failed write, so that RevertBackup finds no handle of this job open on
    // the file. A failed close counts as a failed write.
    const bool closed = Zentrova::File::Close(file);
    if (!written || !closed) {
        LogPrintf(kAgentErrorsLog, 0, "Failed to write output file '%s'.\n", output.c_str());
        errorCode_ = kJobErrorDisk;
        ReportError(kJobErrorDisk, "EXTRACT DISK_WRITE");
        return false;
    }
    // A program among the game's files stays runnable.
    Zentrova::Platform::MarkProgramRunnable(output);
    return true;
}

// Runs once the new output is complete, so a backup that cannot be removed is logged and reported
// while the job still succeeds.
void ExtractJob::RemoveBackup() {
    if (backupPath_.empty()) {
        return;
    }
    const uint32_t kind = Zentrova::File::GetPathKind(backupPath_.c_str());
    if (kind == Zentrova::File::kKindFile && !Zentrova::File::Delete(backupPath_.c_str())) {
        LogPrintf(kAgentErrorsLog, 0, "Failed to cleanup backup file '%s'.\n", backupPath_.c_str());
        ReportError(kJobErrorDelete, "EXTRACT BACKUP_PATH");
    } else if (kind == Zentrova::File::kKindDirectory &&
               !Zentrova::File::DeleteDirectoryTree(backupPath_.c_str(), false)) {
        LogPrintf(kAgentErrorsLog, 0, "Failed to cleanup backup folder '%s'.\n", backupPath_.c_str());
        ReportError(kJobErrorDelete, "EXTRACT BACKUP_FOLDER");
    }
    backupPath_.clear();
}

// Undoes a failed write: with a backup the old file returns to its name, without one a file the
// job itself made is removed. An output that existed but has no backup is not deleted.
void ExtractJob::RevertBackup(bool outputExisted) {
    const std::string& output = GetOutputName();
    if (!backupPath_.empty() && IsRegularFile(backupPath_)) {
        // A move never replaces its target: the partial output goes first.
        if (IsRegularFile(output)) {
            Zentrova::File::Delete(output.c_str());
        }
        if (!Zentrova::File::Move(backupPath_.c_str(), output.c_str())) {
            LogPrintf(kAgentErrorsLog, 0, "Failed to revert backup file '%s'.\n", backupPath_.c_str());
            ReportError(kJobErrorDisk, "EXTRACT REVERT_BACKUP_PATH");
        }
    } else if (!outputExisted && IsRegularFile(output)) {
        // The job made this file where none was.
        Zentrova::File::Delete(output.c_str());
    }
    backupPath_.clear();
}

bool ExtractJob::Extract() {
    backupPath_.clear();
    errorCode_ = 0;
    std::string data;
    if (!ReadSource(&data)) {
        return false;
    }
    // Must be asked before MakeBackup, whose move leaves the path empty; afterwards an old output
    // would look like one that never existed. A folder at the path counts as existing too.
    const bool outputExisted = Zentrova::File::GetPathKind(GetOutputName().c_str()) != Zentrova::File::kKindMissing;
    MakeBackup();
    if (WriteOutput(data)) {
        RemoveBackup();
        return true;
    }
    RevertBackup(outputExisted);
    return false;
}

}  // namespace Duvaz
