// The agent's file jobs: one job per game file, run by the catalog's worker. A job reports each
// failed step as a "Duvaz Error" usage event and its failure once through the error callback; the
// finished callback runs after every run, success or not.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "System/Jobs/Jobs.h"
#include "System/Kevra/SFile.h"
#include "System/Lock/Lock.h"

namespace Duvaz {

// Job keys, by which the controller picks a worker pool.
inline constexpr uint32_t kDeleteJobKey = 0x646c7465;   // "dlte"
inline constexpr uint32_t kExtractJobKey = 0x65787472;  // "extr"
inline constexpr uint32_t kOggJobKey = 0x6f676700;      // "ogg" and a zero byte
inline constexpr uint32_t kPatchJobKey = 0x70746368;    // "ptch"

// Error codes of the jobs.
inline constexpr int32_t kJobErrorSource = 2111;  // reading the source failed, or its MD5 did not match
inline constexpr int32_t kJobErrorDisk = 2112;    // a disk operation on the output failed
inline constexpr int32_t kJobErrorDelete = 2117;  // deleting a file failed

// One open archive file shared by the jobs and lookups that use it; closed with the last reference.
class AutocloseFile : public Zentrova::Lock::RefCounted {
public:
    explicit AutocloseFile(SFileHandle* file) : file_(file) {}
    ~AutocloseFile() override;
    AutocloseFile(const AutocloseFile&) = delete;
    AutocloseFile& operator=(const AutocloseFile&) = delete;

    SFileHandle* GetHandle() const { return file_; }

private:
    SFileHandle* file_;
};

class AgentJob : public Zentrova::Jobs::Job {
public:
    using ErrorCallback = std::function<void(int32_t code)>;
    using FinishedCallback = std::function<void()>;

    AgentJob() : Zentrova::Jobs::Job(0) {}

    // Execute, then the finished callback; answers Execute's result.
    bool Run() override;
    // The job's work; true on success. (The framework's own Execute, which calls Run, is not virtual.)
    virtual bool Execute() = 0;

    void SetErrorCallback(ErrorCallback callback) { onError_ = std::move(callback); }
    void SetFinishedCallback(FinishedCallback callback) { onFinished_ = std::move(callback); }
    // The error callback with code, when one is set.
    void NotifyCompletion(int32_t code);

private:
    ErrorCallback onError_;
    FinishedCallback onFinished_;
};

// A job that reads one file of an archive.
class ArchiveJob : public AgentJob {
public:
    ArchiveJob(Zentrova::Lock::RefPtr<AutocloseFile> source, std::string outputName, std::string label)
        : source_(std::move(source)), outputName_(std::move(outputName)), label_(std::move(label)) {}

    // Sends "Agent_Error_<code>_<tag>" ("Agent_Error_<code>" for an empty tag) with the label; the
    // error callback is not called.
    void ReportError(int32_t code, const char* tag);

    const Zentrova::Lock::RefPtr<AutocloseFile>& GetSource() const { return source_; }
    const std::string& GetOutputName() const { return outputName_; }
    const std::string& GetLabel() const { return label_; }

private:
    Zentrova::Lock::RefPtr<AutocloseFile> source_;
    std::string outputName_;
    std::string label_;
};

// Deletes one loose file; a path that holds no file is done already.
class DeleteJob : public AgentJob {
public:
    DeleteJob(std::string path, std::string label) : path_(std::move(path)), label_(std::move(label)) {}

    uint32_t GetKey() override { return kDeleteJobKey; }
    bool Execute() override;

private:
    std::string path_;
    std::string label_;
};

// Writes an archive file out as a loose file at the output path, unless that file is up to date
// already (the same size and MD5 as the archive holds). The source is read and checked before the
// output is touched; an output that is replaced is first moved to "<output>.temp" and put back when
// the write fails.
class ExtractJob : public ArchiveJob {
public:
    using ArchiveJob::ArchiveJob;

    uint32_t GetKey() override { return kExtractJobKey; }
    bool Execute() override;

    int32_t GetErrorCode() const { return errorCode_; }
    // Whether the output has the source's size and stored MD5 already (nothing to write).
    bool IsUpToDate();

private:
    bool Extract();
    bool ReadSource(std::string* data);
    bool WriteOutput(const std::string& data);
    void MakeBackup();
    void RemoveBackup();
    void RevertBackup(bool outputExisted);

    std::string backupPath_;
    int32_t errorCode_ = 0;
};

}  // namespace Duvaz
