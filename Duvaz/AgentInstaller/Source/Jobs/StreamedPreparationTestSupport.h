// Test use only: "repack_into" elements of streamed and migrated archives over a scratch install,
// with the streaming manifest naming the install folder's files, the administrator's preallocation
// answering "failed" (so the local zero fill runs) and every seam and switch put back afterwards.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Script/InstallerEngine.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerProgress.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/Jobs/InterleavedMD5List.h"
#include "Duvaz/AgentInstaller/Source/Operations/OperationsTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Jobs/RepackTargetOperation.h"
#include "Duvaz/AgentInstaller/Source/Jobs/StreamedPreparation.h"
#include "Duvaz/Elevated/AdminClient.h"
#include "Duvaz/Update/Progress/InstallerProgressStatus.h"
#include "System/Streaming/FileLayer.h"
#include "System/Streaming/ManifestInfo.h"

namespace InstallerTesting {

inline std::atomic<int> g_adminPreallocations{0};

inline int32_t AdminPreallocationFails(const std::string&, uint64_t, bool existingOnly) {
    EXPECT_TRUE(existingOnly) << "no elevated agent is started for a preallocation";
    ++g_adminPreallocations;
    return Duvaz::Admin::kResultFailed;
}

class StreamedArchiveTest : public OperationsTest {
protected:
    void SetUp() override {
        OperationsTest::SetUp();
        Zentrova::Streaming::ReleaseManifest();
        // The manifest names its files relative to the install folder, as containers are.
        Zentrova::Streaming::GetManifestInfo()->baseFolder = Path("game");
        InstallerState& state = InstallerState::Instance();
        state.targetPath = Installer("game") + "\\";
        state.passCounter = 1;
        InstallerEngine::ResetBackout();
        InstallerProgress::Reset();
        g_adminPreallocations = 0;
        StreamedPreparationSeams::SetAdminPreallocate(&AdminPreallocationFails);
    }
    void TearDown() override {
        StreamedPreparationSeams::SetAdminPreallocate(nullptr);
        StreamedPreparationSeams::SetOpenArchive(nullptr);
        StreamedPreparationSeams::SetPause(nullptr);
        InstallerProgressStatus::SetImpedimentCallback(nullptr);
        InstallerProgressStatus::ClearImpedimentMessage();
        InstallerProgress::SetReporter(nullptr);
        InstallerState::Instance().ReleaseRepackTarget();
        InterleavedMD5Store::Instance().Clear();
        InstallerEngine::ResetBackout();
        InstallerProgress::Reset();
        Zentrova::Streaming::SetStorageWritesAllowed(false);
        Zentrova::Streaming::SetStreamingEnabled(false);
        Zentrova::Streaming::ReleaseManifest();
        OperationsTest::TearDown();
    }

    // The operation of the attributes (names and values in turn); the factory's status in *status.
    std::unique_ptr<OpenRepackTarget> Make(const std::vector<const char*>& pairs, InstallerStatus* status = nullptr) {
        std::vector<const char*> attributes = pairs;
        attributes.push_back(nullptr);
        std::unique_ptr<FileOperation> made;
        const InstallerStatus created = OpenRepackTarget::Create(attributes.data(), &made);
        if (status != nullptr)
            *status = created;
        return std::unique_ptr<OpenRepackTarget>(static_cast<OpenRepackTarget*>(made.release()));
    }
    // A manifest entry for a name relative to the install folder; handed to the installer when
    // owned (the state the executions put it in).
    void AddEntry(const std::string& native, int64_t size, int32_t version = 1, bool owned = true) {
        Zentrova::Streaming::Manifests::FileItem item(native);
        item.size = size;
        item.fileVersion = version;
        item.streamed = owned;
        ASSERT_GE(Zentrova::Streaming::GetManifestInfo()->AddFile(native.c_str(), item), 0);
    }
    RepackTarget* Current() { return InstallerState::Instance().GetCurrentRepackTarget(); }
    Zentrova::Streaming::Manifests::FileItem* Owned(const std::string& native) {
        return Zentrova::Streaming::GetManifestInfo()->FindFile(native.c_str());
    }
};

}  // namespace InstallerTesting
