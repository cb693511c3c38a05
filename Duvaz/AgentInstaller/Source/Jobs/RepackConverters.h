// How a "repack" element's output is made. A Converter takes the element's work order (three
// records: where the inputs are, where the output goes, and what the jobs carry) and either hands
// it to a job-chain builder, whose jobs read, convert and write on worker threads, or writes a
// delete marker or an empty file into the current target at once. The input search that the
// converters, builders and patch jobs share lives here too.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Duvaz/AgentInstaller/Source/Script/InstallerJobs.h"
#include "System/Status/InstallerStatus.h"
#include "Duvaz/AgentInstaller/Source/Jobs/WorkOrders.h"
#include "System/Kevra/SFile.h"
#include "System/Util/Buffer.h"

class InstallerFile;
class KVRFile;
class RepackTarget;

// The job-chain builders the converters hand their work orders to: the work orders' own builders
// by default, a test's in their place.
namespace RepackChainBuilders {
enum Kind : int { kPassThrough, kFastCopy, kOgg, kPatch, kCopyPatch, kKinds };
WorkOrderBuilder Get(Kind kind);
// Null restores the default.
void Set(Kind kind, WorkOrderBuilder builder);
}  // namespace RepackChainBuilders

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

// The block flag that goes on to the target's compression query.
inline constexpr uint32_t kPlannerFlagQueryBit = 0x1000000;

// Hands one work order to its builder with the target's compression flags for the destination
// (1, plus the output's kPlannerFlagQueryBit) and the source archive of the context; runs the
// pending jobs when the controller holds more than its high-water mark.
InstallerStatus SubmitWorkOrder(WorkOrderBuilder builder, const RepackInputs& inputs, const RepackOutput& output,
                                const RepackJobContext& context);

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

    // Finds input 0, then submits through the free SubmitWorkOrder.
    // resolveInput0: the builder is handed input 0 by the name found (inside its archive or the
    // loose file); the patch builder finds every input itself.
    static InstallerStatus SubmitWorkOrder(WorkOrderBuilder builder, bool resolveInput0, const RepackInputs& inputs,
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
        return SubmitWorkOrder(RepackChainBuilders::Get(builder_), builder_ != RepackChainBuilders::kPatch, inputs,
                               output, context);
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
