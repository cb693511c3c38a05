// How a "repack" element's output is made. A Converter takes the element's work order (three
// records: where the inputs are, where the output goes, and what the jobs carry) and either hands
// it to a job-chain builder, whose jobs read, convert and write on worker threads, or writes a
// delete marker or an empty file into the current target at once. The input search that the
// converters, builders and read jobs share lives here too.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Duvaz/AgentInstaller/Source/InstallerJobs.h"
#include "Duvaz/AgentInstaller/Source/InstallerStatus.h"
#include "System/Kevra/SFile.h"
#include "System/Util/Buffer.h"

class InstallerFile;
class KVRFile;
class RepackTarget;


// The inputs of one work order: up to eight, an empty path being an absent input.
struct RepackInputs {
    static constexpr int kInputs = 8;
    static constexpr uint32_t kNoBlockIndex = 0xFFFFFFFF;

    std::string path[kInputs];
    uint16_t channel[kInputs] = {};
    uint8_t md5[kInputs][16] = {};  // all zero: not checked
    uint32_t blockIndex[kInputs] = {kNoBlockIndex, kNoBlockIndex, kNoBlockIndex, kNoBlockIndex,
                                    kNoBlockIndex, kNoBlockIndex, kNoBlockIndex, kNoBlockIndex};
};

// Where the output goes.
struct RepackOutput {
    uint32_t allocatedSize = 0xFFFFFFFF;
    uint32_t trailingGap = 0;
    RepackTarget* target = nullptr;  // not owned
    std::string name;
    std::string options;
    uint32_t flags = 0;
};

// What travels with the jobs.
struct RepackJobContext {
    uint32_t fileSize = 0xFFFFFFFF;  // all bits: not given
    bool sizeIsOpen = false;
    uint32_t reserved = 0;
    float progressFraction = 0;
    uint64_t destinationOffset = ~uint64_t(0);  // all bits: none
    uint64_t sourceArchive = 0;
    uint32_t line = 0;  // the file-list line, for the jobs' messages
};

// A job-chain builder: opens the inputs (input 0 lies in archive, 0 for a loose file), builds the
// chain of one work order and submits it to the controller; its status is the repack's.
using RepackChainBuilder = InstallerStatus (*)(uint64_t archive, uint32_t compressionFlags,
                                               InstallerJobController& controller, const RepackInputs& inputs,
                                               const RepackOutput& output, const RepackJobContext& context);

// The builders the job-chain converters hand their work orders to. Until the job runner's full
// builders take these slots, the read-and-write chain below serves "raw", "kvrcopy" and "ogg";
// "patch" and "copypatch" are the patch jobs' builders (PatchJobs.h).
namespace RepackChainBuilders {
enum Kind : int { kPassThrough, kFastCopy, kOgg, kPatch, kCopyPatch, kKinds };
RepackChainBuilder Get(Kind kind);
// Null restores the default.
void Set(Kind kind, RepackChainBuilder builder);
// Input 0 read whole (plain bytes), decoded from Ogg Vorbis to WAV when asked, written as one output.
InstallerStatus BuildReadWriteChain(bool decodeOgg, uint64_t archive, InstallerJobController& controller,
                                    const RepackInputs& inputs, const RepackOutput& output,
                                    const RepackJobContext& context);
}  // namespace RepackChainBuilders

// The two ends of the stand-in chains: an input read whole (searched as Converter::Load does), and
// the bytes that reach the last job written as one output.
class LoadInputJob : public InstallerJob {
public:
    LoadInputJob(const std::string& path, const uint8_t* md5, uint32_t channel, uint32_t line);
    bool Run() override;
    uint32_t GetKey() override { return InstallerJobTags::kRead; }

private:
    std::string path_;
    uint32_t channel_;
    uint8_t md5_[16] = {};
};

class StoreOutputJob : public InstallerJob {
public:
    StoreOutputJob(const RepackOutput& output, uint32_t line);
    bool Run() override;
    uint32_t GetKey() override { return InstallerJobTags::kWrite; }

private:
    RepackTarget* target_;
    std::string name_;
    std::string options_;
};

// Test seams of the work-order submission: the controller it submits to and the drain it runs when
// too many jobs wait (null restores the installer state's controller and RunInstallerJobs).
namespace RepackSubmissionSeams {
using DrainFunction = InstallerStatus (*)();
void SetController(InstallerJobController* controller);
void SetDrain(DrainFunction drain);
}  // namespace RepackSubmissionSeams

// Looks input path up in the archives searched for channel (newest first; reuse and patch archives
// only when md5 is not all zero) under the installer state's lock. Found: file takes the archive
// and *name the name inside it. No archive searched: *name is the loose file where the previous pass
// left source, base and path. Archives searched but none holds it: ERROR 108, the open's message for
// the newest archive, so no loose file of that name is read instead.
InstallerStatus FindFileInOpenArchives(const std::string& path, const uint8_t* md5, uint32_t channel, KVRFile& file,
                                       std::string* name);

class Converter {
public:
    Converter() = default;
    virtual ~Converter();
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    virtual InstallerStatus Repack(const RepackInputs& inputs, const RepackOutput& output,
                                   const RepackJobContext& context) = 0;
    virtual uint32_t GetJobWaitFlags() = 0;
    virtual float GetDiskSpaceFactor() { return 1.0f; }
    virtual float GetDurationFactor() { return 1.0f; }
    virtual bool AcceptsInputCount(int32_t count) { return count == 1; }

    // Finds input 0, asks the target how to compress, calls the builder; drains the controller when
    // more jobs wait than its high-water mark.
    static InstallerStatus SubmitWorkOrder(RepackChainBuilder builder, const RepackInputs& inputs,
                                           const RepackOutput& output, const RepackJobContext& context);
    // One whole buffer as one output; discarded unless every step was SUCCESS or MESSAGE.
    static InstallerStatus WriteBufferToTarget(RepackTarget& target, const Zentrova::Util::Buffer<0, unsigned char>& buffer,
                                               const std::string& name, const std::string& options);
    // Opens the input in the channel's archives ahead of its use; inputs only on disk are left alone.
    static InstallerStatus Preload(const std::string& path, const uint8_t* md5, uint32_t channel);
    // A whole input (archive or loose file) into buffer.
    static InstallerStatus Load(const std::string& path, const uint8_t* md5, uint32_t channel,
                                Zentrova::Util::Buffer<0, unsigned char>* buffer);
    static InstallerStatus OpenInput(const std::string& path, const uint8_t* md5, uint32_t channel, KVRFile& file,
                                     InstallerFile& looseFile, SFileHandle** handle, std::string* name);
    static InstallerStatus MakeLoadError(const KVRFile& file, const InstallerFile& looseFile);
};

// The "type" words, in table order.
enum class ConverterKind : int { kRaw, kEmptyFile, kKevraCopy, kDeleteMarker, kOgg, kPatch, kCopyPatch };
std::unique_ptr<Converter> MakeConverter(ConverterKind kind);

// A converter whose Repack submits a work order to one builder slot.
class ChainConverter : public Converter {
public:
    ChainConverter(RepackChainBuilders::Kind builder, float diskSpace, float duration)
        : builder_(builder), diskSpace_(diskSpace), duration_(duration) {}
    InstallerStatus Repack(const RepackInputs& inputs, const RepackOutput& output,
                           const RepackJobContext& context) override {
        return SubmitWorkOrder(RepackChainBuilders::Get(builder_), inputs, output, context);
    }
    uint32_t GetJobWaitFlags() override { return 1; }
    float GetDiskSpaceFactor() override { return diskSpace_; }
    float GetDurationFactor() override { return duration_; }

private:
    RepackChainBuilders::Kind builder_;
    float diskSpace_;
    float duration_;
};

class PassthroughConverter : public ChainConverter {
public:
    PassthroughConverter() : ChainConverter(RepackChainBuilders::kPassThrough, 1.0f, 1.0f) {}
};

class KevraCopyConverter : public ChainConverter {
public:
    KevraCopyConverter() : ChainConverter(RepackChainBuilders::kFastCopy, 1.0f, 0.2f) {}
};

class OggConverter : public ChainConverter {
public:
    OggConverter() : ChainConverter(RepackChainBuilders::kOgg, 1.9f, 18.0f) {}
};

class PatchConverter : public ChainConverter {
public:
    PatchConverter() : ChainConverter(RepackChainBuilders::kPatch, 1.0f, 1.5f) {}
    bool AcceptsInputCount(int32_t count) override { return count > 1; }
};

class CopyPatchConverter : public ChainConverter {
public:
    CopyPatchConverter() : ChainConverter(RepackChainBuilders::kCopyPatch, 1.0f, 1.0f) {}
};

// Converters that write into the target at once: the runner first finishes every pending job.
class DirectConverter : public Converter {
public:
    uint32_t GetJobWaitFlags() override { return 2; }
    bool AcceptsInputCount(int32_t count) override { return count == 0; }
};

class DeleteMarkerConverter : public DirectConverter {
public:
    InstallerStatus Repack(const RepackInputs& inputs, const RepackOutput& output,
                           const RepackJobContext& context) override;
};

class EmptyFileConverter : public DirectConverter {
public:
    InstallerStatus Repack(const RepackInputs& inputs, const RepackOutput& output,
                           const RepackJobContext& context) override;
};
