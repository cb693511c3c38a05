// Test use only: chains of installer jobs built by hand. The controller's pools, a target that only
// says whether it is a streamed archive, a last job that keeps what reached it, and raw and detached
// opens of archive files into job data.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Jobs/InstallerJobData.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerJobs.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/Script/KVRFile.h"
#include "Duvaz/AgentInstaller/Source/Script/RepackTarget.h"

namespace InstallerTesting {

// Text that compresses well, the same for each size.
inline std::string Compressible(size_t size) {
    std::string text;
    while (text.size() < size) {
        text += "installer data " + std::to_string(text.size() % 1013) + "; ";
    }
    text.resize(size);
    return text;
}

// The controller with its pools taking work. Each use stands for the start of a run, which resumes
// pools that a failure of an earlier run stopped.
inline InstallerJobController& JobController() {
    InstallerJobController& controller = InstallerState::Instance().jobController;
    if (!controller.PoolsCreated() || controller.IsStopped()) {
        controller.CreatePools();
    }
    return controller;
}

inline std::vector<InstallerStatus> TakeJobStatuses() {
    std::vector<InstallerStatus> statuses;
    InstallerStatus status;
    while (JobController().Results().TryPop(status)) {
        statuses.push_back(status);
        status = InstallerStatus();
    }
    return statuses;
}

// A target that holds nothing; it answers only what kind it is.
class KindOnlyTarget : public RepackTarget {
public:
    explicit KindOnlyTarget(bool streamed) : RepackTarget(ConflictResolution(), Uninstall()), streamed_(streamed) {}
    bool IsWholeFileTarget() override { return true; }
    bool IsKVRTarget() override { return streamed_; }
    bool IsStreamingKVRTarget() override { return streamed_; }
    InstallerStatus ConflictCheckFile(const std::string&) override { return {}; }
    InstallerStatus ConflictCheck() override { return {}; }
    InstallerStatus Open(const std::string&, const std::string&, uint32_t, const std::string&, uint32_t,
                         uint32_t* handle) override {
        *handle = 0;
        return {};
    }
    InstallerStatus Write(uint32_t, const void*, uint32_t, int64_t) override { return {}; }
    InstallerStatus Close(uint32_t) override { return {}; }
    InstallerStatus Discard(uint32_t) override { return {}; }
    InstallerStatus WaitForFilesInUse(const std::string&) override { return {}; }
    InstallerStatus PostflightFile(const std::string&) override { return {}; }
    InstallerStatus ReleaseTarget() override { return {}; }
    float GetDurationFactor() override { return 1; }
    float GetDiskSpaceFactor() override { return 1; }

private:
    static const UninstallInfo& Uninstall() {
        static const UninstallInfo info;
        return info;
    }
    bool streamed_;
};

// The current repack target for the scope of a test.
class CurrentTarget {
public:
    explicit CurrentTarget(std::shared_ptr<RepackTarget> target) {
        InstallerState::Instance().SetCurrentRepackTarget(std::move(target));
    }
    ~CurrentTarget() { InstallerState::Instance().SetCurrentRepackTarget(nullptr); }
    CurrentTarget(const CurrentTarget&) = delete;
    CurrentTarget& operator=(const CurrentTarget&) = delete;
};

// The end of a chain: keeps the buffer that reached it (tag of the write pool).
class KeepJob : public InstallerJob {
public:
    KeepJob() : InstallerJob(1, 0) {}
    bool Run() override {
        kept = dynamic_cast<ManagedBuffer*>(GetInput(0));
        return true;
    }
    uint32_t GetKey() override { return InstallerJobTags::kWrite; }
    std::string Bytes() const {
        return kept ? std::string(reinterpret_cast<const char*>(kept->data), kept->size) : std::string("<nothing>");
    }

    Zentrova::Jobs::RefPtr<ManagedBuffer> kept;
};

// A file of an archive in job data: raw (stored bytes, flag 0x400) or opened normally and detached.
inline Zentrova::Jobs::RefPtr<HSFileJobData> OpenJobFile(uint64_t archive, const std::string& name, bool raw) {
    Zentrova::Jobs::RefPtr<HSFileJobData> data(new HSFileJobData);
    const InstallerStatus status =
        raw ? KVRFile::OpenFromArchive(name, nullptr, archive, 0x400, &data->fileHandle, -1)
            : KVRFile::OpenDetached(name, nullptr, archive, 0, &data->fileHandle);
    EXPECT_EQ(status.code, kInstallerSuccess) << status.message;
    return data;
}

// Builds a chain of the jobs in order (each feeding the next one's given slot), with the first
// job's inputs filled, submits it and runs the jobs to the end.
struct ChainLink {
    Zentrova::Jobs::Job* job;
    int32_t slot;  // where the previous job's result goes
};
inline InstallerStatus RunChain(const std::vector<ChainLink>& links) {
    Zentrova::Jobs::JobGraph* graph = Zentrova::Jobs::JobGraph::Create();
    for (size_t i = 0; i < links.size(); ++i) {
        graph->AddJob(links[i].job);
        if (i > 0) {
            EXPECT_TRUE(graph->Connect(static_cast<int32_t>(i - 1), static_cast<int32_t>(i), links[i].slot));
        }
    }
    EXPECT_TRUE(graph->AssignWorkOrder(&JobController()));
    Zentrova::Jobs::JobGraph::Destroy(graph);
    return RunInstallerJobs(0);
}

}  // namespace InstallerTesting
