// "repack_into": opens the output that the "repack" elements inside it write into, until its end
// tag. In every phase it runs it makes a fresh target of its type (loose files, forks, an archive, a
// streamed archive) the installer state's current one, and it sizes a streamed archive for the
// disk-space and duration sums. The output ("container" below the current target folder, or a
// full path under "root") must lie where the install may write: otherwise nothing is created.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Duvaz/AgentInstaller/Source/Script/AttributeParser.h"
#include "Duvaz/AgentInstaller/Source/Operations/OperationBase.h"
#include "Duvaz/AgentInstaller/Source/Jobs/StreamedPlanning.h"
#include "Duvaz/AgentInstaller/Source/Script/UninstallInfo.h"

class OpenRepackTarget : public RecordedOperation, public StreamedPlanOwner {
    DUVAZ_OPERATION_CLASS(OpenRepackTarget, RecordedOperation);
    static InstallerStatus Create(const char* const* attributes, std::unique_ptr<FileOperation>* out) {
        return CreateWithTable<OpenRepackTarget>(attributes, out);
    }
    static const AttributeParser<OpenRepackTarget>& Table();

    enum Type : int32_t { kNone = 0, kKVR = 1, kFile = 2, kFork = 3, kStreamKVR = 4, kMigrateKVR = 5 };
    // The archive size before a "size" attribute: the low 32 bits set, not -1.
    static constexpr int64_t kNoSize = 4294967295LL;
    static constexpr float kStreamedSizeFactor = 6.0f;
    static constexpr float kCopiedFactor = 0.2f;
    static constexpr float kBuiltFactor = 1.5f;

    InstallerStatus Validate() override;
    InstallerStatus CalculateDiskSpaceAndInstallDuration() override;
    InstallerStatus ConflictCheck() override;
    // The "repack" elements inside ask the current target in these phases too.
    InstallerStatus Preflight() override { return InternalExecute(); }
    InstallerStatus Postflight() override { return InternalExecute(); }
    // The operation drives the progress itself.
    void AdvanceProgress() override {}
    InstallerStatus Execute() override;
    // The required space the first time a run asks for this output path, 0 after that.
    int64_t GetRequiredDiskSpace() override;

    InstallerStatus SetRepackType(const char* value);
    InstallerStatus SetContainer(const char* value);
    InstallerStatus SetConflict(const char* value);
    InstallerStatus SetUninstall(const char* value);
    InstallerStatus SetOptions(const char* value);
    InstallerStatus SetKVRCopy(const char* value);
    InstallerStatus SetSize(const char* value);
    InstallerStatus SetKVRVersion(const char* value);
    InstallerStatus SetStreamingOptional(const char* value);

    int32_t RepackType() const { return type_; }
    int64_t ArchiveSize() const override { return archiveSize_; }
    bool SizeIsOpen() const override { return sizeIsOpen_; }
    bool HasStreamingInfo() const { return hasStreamingInfo_; }
    bool IsWebInstall() const { return webInstall_; }
    const std::string& KVRCopyText() const override { return kvrCopy_; }
    const std::string& OptionsText() const override { return options_; }
    bool IsStreamingOptional() const override { return streamingOptional_; }
    bool IsMigration() const override { return type_ == kMigrateKVR; }
    float DurationWeight() const override { return durationWeight; }
    // The current target folder joined with the container (the container alone without a folder).
    std::string OutputPath() const;
    int32_t ArchiveVersion() const { return archiveVersion_; }

    // ---- Streamed and migrated archives (StreamedPreparation.cpp, StreamedExecution.cpp,
    // MigratedArchive.cpp). Paths are installer paths; archive handles are the library's.
    // Preallocates the archive, then opens it through its primer; path may become its working path.
    InstallerStatus PrepareStreamedArchive(std::string& path, uint64_t* archive);
    // The storage file of dataSize bytes at its full size, where the operations may write.
    InstallerStatus PreAllocateStreamedKVR(const std::string& path, int64_t dataSize);
    // Extracts the primer, then waits for the archive's tables while they are not local yet.
    InstallerStatus OpenArchiveThroughPrimer(const std::string& path, uint64_t* archive);
    InstallerStatus LoadInterleavedMD5s(uint64_t archive, const std::string& path);
    // Builds the whole streamed archive ("streamkvr").
    InstallerStatus ExecuteStreamKVR(std::string outputPath);
    // Rebuilds the archive of the new version in place of the old one ("migratekvr").
    InstallerStatus ExecuteMigrateKVR(const std::string& outputPath);
    InstallerStatus ReadOldMigrateKVR(const std::string& path);
    InstallerStatus OpenMigrateKVR(const std::string& path, uint64_t* archive);
    InstallerStatus MigrateLocalFiles(const std::string& path);
    InstallerStatus CreateMigrationWorkOrders();

private:
    // Creates the target of the type and makes it current; checkOutput: the output must lie where
    // the install may write.
    InstallerStatus InternalExecute(bool checkOutput = true);
    bool IsStreamed() const { return type_ == kStreamKVR || type_ == kMigrateKVR; }

    int32_t type_ = kNone;
    ConflictResolution resolution_;
    UninstallInfo uninstall_;
    std::string container_;
    std::string options_;
    int64_t archiveSize_ = kNoSize;
    bool sizeIsOpen_ = false;
    std::string kvrCopy_;
    int32_t archiveVersion_ = 0;
    bool webInstall_ = false;
    bool hasStreamingInfo_ = true;
    bool streamingOptional_ = false;
    // The output path of the latest phase, for the disk-space sum that follows it.
    std::string countedPath_;
};
