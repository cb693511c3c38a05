// The plan of a streamed or migrated archive: before any data moves, every file of the new archive
// is described (where its data comes from, which job chain produces it, where it lands), then the
// plan is turned into work orders, one job chain per produced file and zero fills for the bytes
// between files that nothing else writes. All of it runs on the installer engine's thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "System/Status/InstallerStatus.h"
#include "Duvaz/AgentInstaller/Source/Script/KVRFile.h"
#include "Duvaz/AgentInstaller/Source/Jobs/WorkOrders.h"

// What a work order of a record does, and what its bytes weigh in the progress.
enum PlanKind : int32_t {
    kPlanInvalid = -1,
    kPlanFastCopy = 1,     // a copy in stored form
    kPlanPassThrough = 2,  // pass-through, patch or migration copy
    kPlanZeroFill = 3,
    kPlanCopyPatch = 4,
    kPlanLocalFile = 5,  // stays in place
    kPlanSkipFile = 6,   // no source: fetched on demand
    kPlanRedMip = 7,
    // Item kind of a file that a work order produces from its record, whatever the record's kind.
    kPlanProduced = 1,
};

inline constexpr uint32_t kNoSourceBlock = 0xFFFFFFFFu;

// One file of the new archive. A value: copies are deep.
struct InstallRecord {
    KVRDigest md5{};  // all zero: none
    std::string destName;
    uint64_t offset = 0;  // of the stored data in the new archive; the key in the map
    uint64_t fileSize = 0;
    uint64_t allocatedSize = 0;
    uint64_t trailingGap = 0;  // written by the same work order
    uint32_t flags = 0;
    WorkOrderBuilder builder = nullptr;  // none for files that stay in place
    uint64_t sourceArchive = 0;
    int32_t kind = kPlanInvalid;
    // Parallel, at most RepackInputs::kSlots long.
    std::vector<std::string> sourceNames;
    std::vector<uint16_t> sourceChannels;
    std::vector<KVRDigest> sourceMD5s;
    std::vector<uint32_t> sourceBlockIndices;

    // Appends one source; blockIndex kNoSourceBlock when none is known.
    void AddSource(const std::string& name, const KVRDigest& md5, uint16_t channel, uint32_t blockIndex);
};

// A file of the old archive of a migration, by its offset there.
struct OldArchiveFile {
    KVRDigest md5{};
    uint64_t length = 0;
    bool keptInPlace = false;  // the new archive has the same MD5 at the same offset
};

// Size and kind of a range of the new archive: kPlanProduced, kPlanZeroFill (size 0: an end marker),
// kPlanLocalFile, kPlanSkipFile or kPlanInvalid.
struct PlanItem {
    int64_t size = 0;
    int32_t kind = kPlanInvalid;
};

// Ordered, unique keys; inserting a key already present keeps the first value.
using OldArchiveMap = std::map<int64_t, OldArchiveFile>;
using PlanItemMap = std::map<int64_t, PlanItem>;
using InstallRecordMap = std::map<int64_t, InstallRecord>;
using InstallRecordList = std::vector<InstallRecord>;

// The whole plan of one "repack_into" of a streamed or migrated archive, held by the operation.
struct StreamedPlan {
    OldArchiveMap oldArchive;
    PlanItemMap items;
    InstallRecordMap records;  // emptied by the streamed work-order creation
    InstallRecordList recordList;
    // Source tables of the current work order, refilled before each install order.
    RepackInputs sources;
    // The destination of the latest install order; zero fills carry it.
    std::string destName;
    // Summed stored bytes of everything the plan writes or keeps.
    uint64_t totalInstalledSize = 0;
    // The share of the operation's progress that the work orders take (set by the execution).
    float workOrderShare = 1.0f;
};

// What the planning asks of the "repack_into" element it plans for, which fills it
// (OpenRepackTarget): the planning needs nothing of the operation's own header.
class StreamedPlanOwner {
public:
    virtual ~StreamedPlanOwner() = default;
    // The "size" attribute's value (its default when none was given).
    virtual int64_t ArchiveSize() const = 0;
    virtual bool SizeIsOpen() const = 0;
    virtual bool IsStreamingOptional() const = 0;
    virtual const std::string& KVRCopyText() const = 0;
    virtual const std::string& OptionsText() const = 0;
    // An old archive is rebuilt ("migratekvr"), not a new one streamed.
    virtual bool IsMigration() const = 0;
    // The element's share of the install duration.
    virtual float DurationWeight() const = 0;

    // The plan of a streamed or migrated archive.
    StreamedPlan plan;
};

// Sorts ascending by first source block index (unsigned; records without one last).
void SortByFirstSourceBlock(InstallRecordList& list);

// Ends a progress range pushed by a planning step: when *stageOpen, sets its fraction to 1.0 on
// success, pops it and clears *stageOpen.
void FinishProgressStage(bool* stageOpen, bool success);

// The fraction of the current progress range that a work order of bytes bytes represents.
float GetProgressFraction(const StreamedPlanOwner& operation, uint32_t bytes, float durationFactor, int32_t kind);

// Plans every file of the new archive into operation.plan, then closes the archive handle.
InstallerStatus FindSourcesAndCloseArchive(StreamedPlanOwner& operation, uint64_t archive);

// The search for one file that is not present: true when its bytes became local meanwhile (a
// "localfile" record is made) or a source was found and its record made.
bool FindSourceForFile(const StreamedPlanOwner& operation, uint64_t archive, const KVRFile& file,
                       const std::string& name, InstallRecordMap& records);

// Plans a ".lvl0" file as cut out of the ".dds" of the same name held by another open archive.
// True when it inserted the record; *blockIndex takes the texture's block index in its archive.
bool RedMipExtraction(const std::string& lookupName, uint32_t* blockIndex, uint64_t newArchive, const KVRFile& file,
                      const KVRDigest& storedMD5, const std::string& name, InstallRecordMap& records);

// The streamed walk: every record of operation.plan.records becomes its work orders; both record
// containers are empty afterwards.
InstallerStatus CreateMigrateKVRWorkOrders(StreamedPlanOwner& operation);
InstallerStatus CreateSingleZeroFillWorkOrder(StreamedPlanOwner& operation, uint64_t offset, uint64_t size);
InstallerStatus CreateSingleInstallWorkOrder(StreamedPlanOwner& operation, const InstallRecord& record);

// Test seam: the builder of the zero fills (null restores BuildZeroFillWorkOrder).
namespace StreamedPlanningSeams {
void SetZeroFillBuilder(WorkOrderBuilder builder);
}  // namespace StreamedPlanningSeams
