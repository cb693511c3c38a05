// Test use only: "streamkvr" and "migratekvr" elements run end to end over tests/range_server.py: the
// streaming session with a scratch install, the conflict manager's run, the source archives the test
// opens closed afterwards, and the storage file's trailer and chunks checked.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Script/ConflictManagerTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerJobs.h"
#include "Duvaz/AgentInstaller/Source/Jobs/StreamedPreparationTestSupport.h"
#include "System/Kevra/PlannedBlockMap.h"
#include "System/Kevra/SFile.h"
#include "System/Streaming/PartialFile.h"
#include "System/Streaming/StreamingSessionSupport.h"

namespace InstallerTesting {

inline std::string g_tablesPath;
inline uint64_t g_tablesSize = 0;

// While the installer waits for the tables, a reader of the streamed archive brings its first and
// last chunks local, as the game would.
inline void FetchTablesWhileWaiting(uint32_t) {
    Zentrova::File::FileHandle* file = nullptr;
    if (!Zentrova::File::Open(g_tablesPath.c_str(), Zentrova::File::kModeRead | Zentrova::File::kModeShareRead, &file))
        return;
    std::string bytes(16384, '\0');
    uint32_t count = 16384;
    Zentrova::File::ReadAt(file, bytes.data(), 0, &count, 0);
    const uint64_t tail = g_tablesSize > 16384 ? (g_tablesSize - 1) / 16384 * 16384 : 0;
    count = static_cast<uint32_t>(g_tablesSize - tail);
    Zentrova::File::ReadAt(file, bytes.data(), static_cast<int64_t>(tail), &count, 0);
    Zentrova::File::Close(file);
}

class StreamedEndToEndTest : public Zentrova::Streaming::Testing::StreamingSession {
protected:
    void SetUp() override {
        StreamingSession::SetUp();
        InstallerState::Instance().Reset();
        InterleavedMD5Store::Instance().Clear();
        PlannedBlockMap::Clear();
        InstallerTesting::BeginConflictManagerRun(ConvertToInstallerPath(install_) + "\\", Path("journals"));
        InstallerState& state = InstallerState::Instance();
        state.passCounter = 1;
        state.targetPath = ConvertToInstallerPath(install_) + "\\";
        StreamedPreparationSeams::SetAdminPreallocate(&InstallerTesting::AdminPreallocationFails);
        StreamedPreparationSeams::SetPause(&FetchTablesWhileWaiting);
    }
    void TearDown() override {
        StreamedPreparationSeams::SetAdminPreallocate(nullptr);
        StreamedPreparationSeams::SetPause(nullptr);
        InstallerState::Instance().ReleaseRepackTarget();
        for (uint64_t archive : opened_)
            SFileCloseArchive(archive);
        InstallerTesting::EndConflictManagerRun();
        InstallerState::Instance().Reset();
        InterleavedMD5Store::Instance().Clear();
        PlannedBlockMap::Clear();
        InstallerProgressStatus::ClearImpedimentMessage();
        StreamingSession::TearDown();
    }
    // The element's run, its output kept in log; without a log (a child that is killed or ends
    // with _exit, whose capture file would stay behind) the output is not captured.
    InstallerStatus RunElement(std::string* log, const char* type = "streamkvr") {
        std::vector<const char*> attributes = {"type", type, "container", "new.kvr", "size", "1", nullptr};
        std::unique_ptr<FileOperation> made;
        EXPECT_EQ(OpenRepackTarget::Create(attributes.data(), &made).code, kInstallerSuccess);
        made->durationWeight = 1.0f;
        if (log != nullptr) {
            testing::internal::CaptureStdout();
        }
        InstallerStatus status = made->Execute();
        MergeStatus(status, RunInstallerJobs(0));
        MergeStatus(status, InstallerState::Instance().ReleaseRepackTarget());
        if (log != nullptr) {
            *log = testing::internal::GetCapturedStdout();
        }
        return status;
    }
    InstallerStatus RunMigration(std::string* log) { return RunElement(log, "migratekvr"); }
    std::vector<uint64_t> opened_;
};

// Whether the storage file at path ends in a trailer of the data size and version.
inline bool StorageTrailerShows(const std::string& path, uint64_t size, int32_t version) {
    Zentrova::File::FileHandle* file = nullptr;
    if (!Zentrova::File::OpenOnStack(Zentrova::File::LocalStackRef(), path.c_str(),
                                     Zentrova::File::kModeRead | Zentrova::File::kModeExisting, &file))
        return false;
    const bool shows = Zentrova::Storage::CheckStorageFileTrailer(file, size, version);
    Zentrova::File::Close(file);
    return shows;
}

// No chunk of the storage file at path counts as local over bytes other than made's. Answers which
// chunks of its bitfield are local.
inline std::vector<bool> ExpectNoChunkLocalOverWrongBytes(const std::string& path, const std::string& made) {
    std::vector<bool> local;
    const std::string onDisk = Zentrova::Streaming::Testing::ReadWhole(path);
    Zentrova::File::FileHandle* file = nullptr;
    if (!Zentrova::File::OpenOnStack(Zentrova::File::LocalStackRef(), path.c_str(),
                                     Zentrova::File::kModeRead | Zentrova::File::kModeExisting, &file)) {
        ADD_FAILURE() << "open " << path;
        return local;
    }
    std::unique_ptr<Zentrova::Storage::PartialFile> storage(Zentrova::Storage::PartialFile::Open(file, false, false));
    EXPECT_NE(storage, nullptr);
    for (uint64_t chunk = 0; storage && chunk * 16384 < made.size(); ++chunk) {
        const uint64_t at = chunk * 16384;
        const uint64_t length = std::min<uint64_t>(16384, made.size() - at);
        local.push_back(storage->IsLocal(at, length));
        if (local.back()) {
            EXPECT_EQ(onDisk.substr(at, length), made.substr(at, length)) << "chunk " << chunk;
        }
    }
    storage.reset();
    Zentrova::File::Close(file);
    return local;
}

}  // namespace InstallerTesting
