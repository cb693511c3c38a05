// Source planning of a streamed or migrated archive: for every file of the new archive, whether its
// bytes are already there, kept from the old archive, made by an installer patch, copied from
// another open archive, cut out of a full texture, or left for on-demand fetching.
#include "Duvaz/AgentInstaller/Source/Jobs/StreamedPlanning.h"

#include <algorithm>

#include "Duvaz/AgentInstaller/Source/Script/InstallLog.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerEngine.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerProgress.h"
#include "Duvaz/AgentInstaller/Source/Script/ProductTables.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/Jobs/InterleavedMD5List.h"
#include "Duvaz/AgentInstaller/Source/Jobs/ReadJobs.h"
#include "Duvaz/Util/Util.h"
#include "System/Kevra/Archive.h"
#include "System/Kevra/ArchiveOpen.h"
#include "System/Kevra/FileLookup.h"
#include "System/Kevra/PlannedBlockMap.h"
#include "System/Kevra/SFile.h"
#include "System/Streaming/Locality.h"
#include "System/String/String.h"

namespace {

// Shared limit for archive names and for the texture names RedMipExtraction builds; it counts the
// terminator, so the longest usable name has 1023 characters.
constexpr size_t kArchiveNameSize = 1024;
constexpr uint32_t kPlanningEnumeratorFlags = 0x13;  // file names, any depth, ascending block index
// Compared with the priority an archive was opened with: a copy source at 5999 gets the migration
// builder, one at 6000 keeps the ordinary choice.
constexpr uint32_t kLowestElementPriority = 6000;
// Marks the base file in a patch record that has two sources; the patch data itself goes on
// channel 0.
constexpr uint16_t kPatchBaseChannel = 1;

// Gives an empty string when the name can't be read, so callers need no error path of their own.
std::string ArchiveName(uint64_t archive) {
    char name[kArchiveNameSize] = {};
    if (!SFileGetArchiveName(archive, name, sizeof(name))) {
        name[0] = '\0';
    }
    return name;
}

std::string Hex(const KVRDigest& md5) {
    return HexEncode(std::string_view(reinterpret_cast<const char*>(md5.data()), md5.size()));
}

// A file without a readable stored digest yields sixteen zero bytes, never a half-written result.
KVRDigest StoredMD5(const KVRFile& file) {
    KVRDigest md5{};
    if (!file.GetStoredMD5(md5.data())) {
        md5.fill(0);
    }
    return md5;
}

bool EqualsTrueNoCase(const std::string& text) { return Zentrova::String::EqualNoCase(text.c_str(), "true"); }

// Where a file's bytes lie in the new archive.
struct FilePlace {
    // Also the key under which the file's record and plan item are stored.
    uint64_t offset = 0;
    uint64_t fileSize = 0;
    uint64_t allocatedSize = 0;
    uint32_t flags = 0;
    uint64_t span = 0;  // allocated size plus the interleaved digests behind the data
};

// The file must be open, since every value is read through its handle. The span is what the file
// really occupies: 1000 allocated bytes followed by 16 bytes of digests give a span of 1016.
FilePlace PlaceOf(const KVRFile& file) {
    FilePlace place;
    SFileHandle* handle = file.GetHandle();
    place.offset = SFileGetFileDataOffset(handle);
    place.fileSize = SFileGetFileSize(handle);
    place.allocatedSize = SFileGetFileCompressedSize(handle);
    place.flags = SFileGetFileFlags(handle);
    place.span = place.allocatedSize + GetInterleavedMD5ByteCount(InterleavedMD5Store::Instance(),
                                                                   static_cast<uint32_t>(place.offset));
    return place;
}

// Fills in the destination side only. A record that reads from another file still needs AddSource
// before it is inserted; local and skipped files pass a null builder and source archive 0.
InstallRecord RecordAt(const FilePlace& place, const std::string& name, const KVRDigest& md5, int32_t kind,
                       WorkOrderBuilder builder, uint64_t sourceArchive) {
    InstallRecord record;
    record.md5 = md5;
    record.destName = name;
    record.offset = place.offset;
    record.fileSize = place.fileSize;
    record.allocatedSize = place.allocatedSize;
    record.flags = place.flags;
    record.kind = kind;
    record.builder = builder;
    record.sourceArchive = sourceArchive;
    return record;
}

// Records are keyed by destination offset, as the plan items are, so the two maps can be matched
// by offset.
void InsertRecord(InstallRecordMap& records, InstallRecord record) {
    const auto key = static_cast<int64_t>(record.offset);
    records.emplace(key, std::move(record));
}

// A file whose bytes are in place: a "localfile" record with no source.
void InsertLocalRecord(InstallRecordMap& records, const FilePlace& place, const std::string& name) {
    InsertRecord(records, RecordAt(place, name, KVRDigest{}, kPlanLocalFile, nullptr, 0));
}

// Looks name up in one archive (0: every open archive); the archive that holds it and the block.
bool LookupIn(uint64_t archive, const std::string& name, const KVRDigest& md5, uint32_t flags, int64_t storedSize,
              uint64_t* found, uint32_t* block) {
    int64_t index = -1;
    *found = 0;
    // A block index is passed on only when the lookup reports a hit inside an archive. For every
    // other result the block becomes kNoSourceBlock, so a stale index can't reach a record.
    const uint32_t result =
        SFileLookupFileEx(archive, name.c_str(), md5.data(), flags, found, &index, storedSize);
    *block = result == Zentrova::Kevra::kFoundInArchive ? static_cast<uint32_t>(index) : kNoSourceBlock;
    return result == Zentrova::Kevra::kFoundInArchive && *found != 0;
}

// Every open archive but the new one, in ascending handle order: the new archive, opened with
// priority 0, comes first and holds every name, so the search goes on past it.
bool LookupInOtherArchives(uint64_t newArchive, const std::string& name, const KVRDigest& md5, int64_t storedSize,
                           uint64_t* found, uint32_t* block) {
    // This first search may stop at the new archive itself, which is no use as a source for its
    // own file. Only then is the second, narrower search made.
    if (!LookupIn(0, name, md5, 0, storedSize, found, block)) {
        return false;
    }
    if (*found != newArchive) {
        return true;
    }
    // The handle is compared once more, so a lookup that still ends at the new archive counts as
    // not found.
    return LookupIn(newArchive, name, md5, Zentrova::Kevra::kFileOtherArchives, storedSize, found, block) &&
           *found != newArchive;
}

// kFound means a record has already been inserted. kBecameLocal means the file's bytes are present
// but nothing was inserted, so the caller must add the local record itself. kNone leaves the file
// without a record.
enum class SourceAnswer { kNone, kBecameLocal, kFound };

void LogPatchPlan(const char* builderName, const std::string& name, const FilePlace& place) {
    LogJobLine(" %s will be used for %s\n\t(offset: %llu, sizefile: %llu, sizealloc: %llu, flags: 0x%X)\n",
               builderName, name.c_str(), static_cast<unsigned long long>(place.offset),
               static_cast<unsigned long long>(place.fileSize), static_cast<unsigned long long>(place.allocatedSize),
               place.flags);
}

// The installer patch that makes a file of digest md5: a copy-patch whose data is the whole file, or
// a patch over a base file. The state's lock is held by the caller.
bool FindPatchSource(const std::string& name, const KVRDigest& md5, const FilePlace& place,
                     const InstallerPatchRecord& patch, InstallRecordMap& records) {
    // The lock must stay held throughout, because the patch argument and the archive list both
    // refer to data owned by the shared state.
    InstallerState& state = InstallerState::Instance();
    const std::vector<const InstallerArchiveEntry*>& archives = state.GetSearchArchives(0);
    // Field names of the list: the base is its "new data", the patch its "copy-patch data".
    const KVRDigest& baseMD5 = patch.newMD5;
    const std::string& baseName = patch.newName;
    const KVRDigest& patchMD5 = patch.copyPatchMD5;
    const std::string& patchName = patch.copyPatchName;
    // A zero base digest means there is no base file to patch, so the copy-patch data alone makes
    // the whole file.
    if (Duvaz::Util::IsZeroDigest(baseMD5.data())) {
        LogJobLine(" Found file from the patch as the CopyPatch data - %s\n", name.c_str());
        // The base path is added for the lookup only; the record keeps the source name without it.
        const std::string lookupName = state.basePath + patchName;
        // The list is walked from its end, so when several archives hold the data the last one
        // listed is used.
        for (auto it = archives.rbegin(); it != archives.rend(); ++it) {
            // Only open archives with the patch stamp can supply copy-patch data. The loop for
            // base files further down applies the opposite test.
            if ((*it)->handle == 0 || (*it)->stamp != InstallerState::kPatchStamp) {
                continue;
            }
            uint64_t found = 0;
            uint32_t block = kNoSourceBlock;
            // The patch data must be here already: the copy-patch job reads it at once.
            if (!LookupIn((*it)->handle, lookupName, patchMD5, 0, -1, &found, &block) ||
                Zentrova::Streaming::IsBlockLocal(found, block) != 1) {
                continue;
            }
            InstallRecord record = RecordAt(place, name, md5, kPlanCopyPatch, BuildCopyPatchWorkOrder, found);
            record.AddSource(patchName, patchMD5, 0, kNoSourceBlock);
            InsertRecord(records, std::move(record));
            LogPatchPlan("CreateCopyPatchWorkOrder", name, place);
            return true;
        }
    }
    const std::string lookupName = state.basePath + baseName;
    // The base file is sought outside the patch archives, again from the end of the list. The
    // first archive that has it under the right digest becomes the record's source archive.
    for (auto it = archives.rbegin(); it != archives.rend(); ++it) {
        if ((*it)->handle == 0 || (*it)->stamp == InstallerState::kPatchStamp) {
            continue;
        }
        uint64_t found = 0;
        uint32_t block = kNoSourceBlock;
        if (!LookupIn((*it)->handle, lookupName, baseMD5, 0, -1, &found, &block)) {
            continue;
        }
        // The record has the pass-through kind although its builder makes a patch order, so
        // GetProgressFraction weighs it like a plain copy, with factor 1.5.
        InstallRecord record = RecordAt(place, name, md5, kPlanPassThrough, BuildPatchWorkOrder, found);
        // The base goes in first and the patch second; the channel numbers, 1 and 0, tell them
        // apart.
        record.AddSource(baseName, baseMD5, kPatchBaseChannel, kNoSourceBlock);
        record.AddSource(patchName, patchMD5, 0, kNoSourceBlock);
        InsertRecord(records, std::move(record));
        LogPatchPlan("CreatePatchWorkOrder", name, place);
        return true;
    }
    return false;
}

// A copy of the same file in another open archive. False (with its line) for a block that holds a
// patch or whose bytes are not local; *tried tells whether a copy was found at all.
bool FindCopySource(const StreamedPlanOwner& operation, uint64_t newArchive, const std::string& lookupName,
                    const std::string& name, const KVRDigest& md5, const FilePlace& place, InstallRecordMap& records,
                    bool* tried) {
    uint64_t found = 0;
    uint32_t block = kNoSourceBlock;
    *tried = false;
    // The lookup is first made with the allocated size of the wanted file. Only if that finds
    // nothing is it repeated with -1, the value the other lookups here pass when they have no size
    // to give.
    if (!LookupInOtherArchives(newArchive, lookupName, md5, static_cast<int64_t>(place.allocatedSize), &found,
                               &block) &&
        !LookupInOtherArchives(newArchive, lookupName, md5, -1, &found, &block)) {
        return false;
    }
    *tried = true;
    const std::string sourceName = ArchiveName(found);
    // Each return below this point has to release this record, including the failure paths.
    Zentrova::Kevra::ArchiveRecord* source = GetArchivePtr(found, true);
    Zentrova::Kevra::FileEntry entry{};
    // Three cases end here with the same log line: no archive record, a block entry that can't be
    // loaded, and an entry whose delta flag is set. A delta entry holds a patch, not the finished
    // file, so a raw copy of it would be wrong.
    if (source == nullptr || !Zentrova::Kevra::LoadBlockEntry(&entry, source, block) || entry.deltaFlag != 0) {
        LogJobLine(" [Failed] %s(md5: %s, blockindex: %u) was found as the patched file from %s\n", lookupName.c_str(),
                   Hex(md5).c_str(), block, sourceName.c_str());
        Zentrova::Kevra::ReleaseArchiveHandle(source);
        return false;
    }
    // Only the answer 1 counts as local; any other value rejects the copy, since the work order
    // would read bytes that may not have arrived.
    if (Zentrova::Streaming::IsBlockLocal(found, block) != 1) {
        LogJobLine(" [Failed] %s is not local from %s\n\t(offset: %llu, md5: %s, sizefile: %llu)\n", lookupName.c_str(),
                   sourceName.c_str(), static_cast<unsigned long long>(place.offset), Hex(md5).c_str(),
                   static_cast<unsigned long long>(place.fileSize));
        Zentrova::Kevra::ReleaseArchiveHandle(source);
        return false;
    }
    // The builder is chosen in three steps, each overriding the one before: raw copy by default,
    // fast copy if the option text is "true", and migration copy for a low-priority source.
    WorkOrderBuilder builder = BuildRawWorkOrder;
    const char* builderName = "CreatePassThroughWorkOrder";
    int32_t kind = kPlanPassThrough;
    if (EqualsTrueNoCase(operation.KVRCopyText())) {
        builder = BuildKVRCopyWorkOrder;
        builderName = "CreateFastCopyWorkOrder";
        kind = kPlanFastCopy;
    }
    uint32_t priority = 0;
    // An unreadable priority is treated like a low one. With the option set to "true" and a source
    // at priority 5999, the fast copy chosen above is replaced by the migration builder and the
    // kind goes back to pass-through; at 6000 the fast copy stays.
    if (!SFileGetArchiveOpenParam(found, &priority) || priority < kLowestElementPriority) {
        builder = BuildMigrationKVRCopyWorkOrder;
        builderName = "CreateMigrationFastCopyWorkOrder";
        kind = kPlanPassThrough;
    }
    InstallRecord record = RecordAt(place, name, md5, kind, builder, found);
    // Unlike the patch records, this one stores the name with the base path in front and the block
    // index just found.
    record.AddSource(lookupName, md5, 0, block);
    InsertRecord(records, std::move(record));
    LogJobLine(" %s will be used for %s(found from %s)\n\t(offset: %llu, sizefile: %llu, sizealloc: %llu, flags: "
               "0x%X)\n",
               builderName, name.c_str(), sourceName.c_str(), static_cast<unsigned long long>(place.offset),
               static_cast<unsigned long long>(place.fileSize), static_cast<unsigned long long>(place.allocatedSize),
               place.flags);
    Zentrova::Kevra::ReleaseArchiveHandle(source);
    return true;
}

// Tries the sources in a fixed order and stops at the first that works: bytes already local,
// installer patch, copy from another archive, then extraction from a texture. The order matters,
// because each success inserts a record for the same offset.
SourceAnswer FindSource(const StreamedPlanOwner& operation, uint64_t newArchive, const KVRFile& file,
                        const std::string& name, InstallRecordMap& records) {
    const FilePlace place = PlaceOf(file);
    // LoadArchiveInfo has asked this already, but bytes can arrive in between. Asking again avoids
    // planning work for a file that is now complete.
    if (SFileIsFileLocal(file.GetHandle(), false)) {
        return SourceAnswer::kBecameLocal;
    }
    const KVRDigest md5 = StoredMD5(file);
    // During a backout no search is made, and the caller treats the file as having no source.
    if (InstallerEngine::IsBackingOut()) {
        return SourceAnswer::kNone;
    }
    InstallerState& state = InstallerState::Instance();
    {
        // Held across both the search and FindPatchSource, which gets a reference into the patch
        // records. The scope ends before the later steps because RedMipExtraction takes the same
        // lock itself.
        Zentrova::Lock::ScopedLock lock(&state.mutex);
        // Patch records are found by the digest of the file they produce, not by its name.
        const auto patch = state.GetPatchRecords().find(md5);
        if (patch != state.GetPatchRecords().end()) {
            LogJobLine(" Found file from the patch - %s\n", name.c_str());
            if (FindPatchSource(name, md5, place, patch->second, records)) {
                return SourceAnswer::kFound;
            }
        }
    }
    const std::string lookupName = state.basePath + name;
    bool tried = false;
    if (FindCopySource(operation, newArchive, lookupName, name, md5, place, records, &tried)) {
        return SourceAnswer::kFound;
    }
    if (tried) {
        return SourceAnswer::kNone;  // a patch block or bytes not local: no red-mip attempt
    }
    LogJobLine(" [Failed] Can't find source of %s\n\t(md5: %s, sizealloc: %llu)\n", lookupName.c_str(),
               Hex(md5).c_str(), static_cast<unsigned long long>(place.allocatedSize));
    if (!IsRedMipExtractionEnabled()) {
        return SourceAnswer::kNone;
    }
    uint32_t block = kNoSourceBlock;
    return RedMipExtraction(lookupName, &block, newArchive, file, md5, name, records) ? SourceAnswer::kFound
                                                                                      : SourceAnswer::kNone;
}

// A size of 0 is allowed and marks a position instead of a range.
void InsertItem(PlanItemMap& items, uint64_t offset, uint64_t size, int32_t kind) {
    items.emplace(static_cast<int64_t>(offset), PlanItem{static_cast<int64_t>(size), kind});
}

// Walks the new archive in block order and fills the plan.
InstallerStatus LoadArchiveInfo(StreamedPlanOwner& operation, uint64_t archive) {
    InstallerStatus result;
    StreamedPlan& plan = operation.plan;
    // A migration goes on through the whole archive even during a backout, so its remaining files
    // are still recorded as local, kept or skipped. Other operations stop at once.
    const bool migrating = operation.IsMigration();
    const std::string archiveName = ArchiveName(archive);
    // May be null; the block count and header size then fall back to 0 and the walk is still
    // tried.
    Zentrova::Kevra::ArchiveRecord* record = GetArchivePtr(archive, true);
    const uint32_t blockCount = record != nullptr ? record->header.blockTableCount : 0;
    const uint32_t headerSize = record != nullptr ? record->header.headerSize : 0;

    LogJobLine("LoadArchiveInfo - %s\n", archiveName.c_str());
    uint64_t handles[Zentrova::Kevra::kHandleSlots] = {};
    const size_t openCount = Zentrova::Kevra::ListOpenArchiveHandles(handles);
    for (size_t i = 0; i < openCount; ++i) {
        LogJobLine("\tOpened Archive %d: %s\n", static_cast<int>(i), ArchiveName(handles[i]).c_str());
    }

    KVREnumerator enumerator;
    MergeStatus(result, enumerator.Open(archive, "", kPlanningEnumeratorFlags));
    if (result.code <= kInstallerWarning) {
        // The block index is a running count, not a value read from the file. It is right only
        // because names arrive in ascending block order, so it must advance once for every name,
        // even one that fails to open.
        int64_t index = -1;
        // End of the last file that was kept, produced or skipped. Files found already local leave
        // it unchanged.
        uint64_t lastEnd = 0;
        // Cleared only when a backout cuts the walk short, so that a partial plan gets no end
        // markers.
        bool markEnds = true;
        for (;;) {
            if (!migrating && InstallerEngine::IsBackingOut()) {
                markEnds = false;
                break;
            }
            std::string name;
            MergeStatus(result, enumerator.EnumerateName(&name));
            // An empty name is the normal end of the enumeration, not an error.
            if (result.code > kInstallerWarning || name.empty()) {
                break;
            }
            KVRFile file;
            MergeStatus(result, file.OpenWithFlags(name, archive));
            ++index;
            const auto block = static_cast<uint32_t>(index);
            // A planned block counts only once its bytes are local: until its order has run, a later
            // planning sees it as missing and plans it again, so a migration never keeps unwritten bytes.
            const bool opened = file.IsOpen();
            if (opened && SFileIsFileLocal(file.GetHandle(), false)) {
                const FilePlace place = PlaceOf(file);
                InsertLocalRecord(plan.records, place, name);
                InsertItem(plan.items, place.offset, place.span, kPlanLocalFile);
                LogJobLine(" Local file - %s\n", name.c_str());
            } else if (result.code > kInstallerMessage || !opened) {
                LogJobLine(" [Failed] Failed to open file - %s\n", name.c_str());
            } else {
                const FilePlace place = PlaceOf(file);
                const auto old = plan.oldArchive.find(static_cast<int64_t>(place.offset));
                // Offset and digest must both match for the old bytes to stay. A file with the
                // same digest at another offset has moved, so it goes through FindSource like a
                // new one.
                if (old != plan.oldArchive.end() && old->second.md5 == StoredMD5(file)) {
                    // Tells later users of the old-archive table that this entry's bytes are still
                    // wanted where they are.
                    old->second.keptInPlace = true;
                    InsertItem(plan.items, place.offset, place.span, kPlanLocalFile);
                    InsertLocalRecord(plan.records, place, name);
                    // The total takes in kept and produced files only; already local and skipped
                    // files add nothing. GetProgressFraction divides by it.
                    plan.totalInstalledSize += place.span;
                    lastEnd = place.offset + place.span;
                    LogJobLine(" Found file from our local set - %s\n", name.c_str());
                } else {
                    const SourceAnswer answer = FindSource(operation, archive, file, name, plan.records);
                    if (answer == SourceAnswer::kBecameLocal) {
                        // Recorded as in place, so no neighbour's gap fill runs over its bytes.
                        InsertLocalRecord(plan.records, place, name);
                        InsertItem(plan.items, place.offset, place.span, kPlanLocalFile);
                        LogJobLine(" Local file - %s\n", name.c_str());
                    } else if (answer == SourceAnswer::kFound) {
                        PlannedBlockMap::MarkPlanned(archiveName, block, blockCount);
                        InsertItem(plan.items, place.offset, place.span, kPlanProduced);
                        plan.totalInstalledSize += place.span;
                        lastEnd = place.offset + place.span;
                    } else {
                        // During a backout the missing source only means that no search was made,
                        // so nothing is logged.
                        if (!InstallerEngine::IsBackingOut()) {
                            LogJobLine(" [Failed] Couldn't find the source for %s\n", name.c_str());
                        }
                        // The skip record holds the file's place but no digest, builder or source.
                        InsertRecord(plan.records, RecordAt(place, name, KVRDigest{}, kPlanSkipFile, nullptr, 0));
                        InsertItem(plan.items, place.offset, place.span, kPlanSkipFile);
                        lastEnd = place.offset + place.span;
                    }
                }
            }
            file.Close();
            // Leaves the loop only; the end markers are still inserted after it.
            if (result.code >= kInstallerError) {
                break;
            }
        }
        if (markEnds) {
            // Two zero-length items mark the bounds of the file data. With a header of 208 bytes
            // and a last file at 5000 with span 300, they lie at 5300 and 208.
            InsertItem(plan.items, lastEnd, 0, kPlanZeroFill);
            InsertItem(plan.items, headerSize, 0, kPlanZeroFill);
        }
    }
    Zentrova::Kevra::ReleaseArchiveHandle(record);
    enumerator.Close();
    return result;
}

}  // namespace

// The four lists run in parallel: position i in each describes the same source, so they must only
// grow together.
void InstallRecord::AddSource(const std::string& name, const KVRDigest& digest, uint16_t channel,
                              uint32_t blockIndex) {
    sourceNames.push_back(name);
    sourceChannels.push_back(channel);
    sourceMD5s.push_back(digest);
    sourceBlockIndices.push_back(blockIndex);
}

void SortByFirstSourceBlock(InstallRecordList& list) {
    // Records with no source are ordered as if their block were kNoSourceBlock. Records with equal
    // first blocks may end up in any order, as std::sort is not stable.
    std::sort(list.begin(), list.end(), [](const InstallRecord& a, const InstallRecord& b) {
        const uint32_t first = a.sourceBlockIndices.empty() ? kNoSourceBlock : a.sourceBlockIndices.front();
        const uint32_t second = b.sourceBlockIndices.empty() ? kNoSourceBlock : b.sourceBlockIndices.front();
        return first < second;
    });
}

// The flag makes repeated calls harmless: the range is popped once and later calls return early.
void FinishProgressStage(bool* stageOpen, bool success) {
    if (!*stageOpen) {
        return;
    }
    // The fraction is set while the stage's range is still in place, so it has to come before the
    // pop. A failed stage keeps the progress it had reached.
    if (success) {
        InstallerProgress::SetFraction(1.0f);
    }
    InstallerProgress::PopRange();
    *stageOpen = false;
}

// The archive size cancels out when a total is known. With weight, share and duration factor 1, a
// pass-through of 1,000,000 bytes out of a total of 10,000,000 gives 1.5 * 1,000,000 / (1.5 * 6 *
// 10,000,000), about 0.0167. With the copy option on, a fast copy of that size gives the same,
// since both factors are then 0.2.
float GetProgressFraction(const StreamedPlanOwner& operation, uint32_t bytes, float durationFactor, int32_t kind) {
    const auto archiveSize = static_cast<double>(operation.ArchiveSize());
    // Returns before the division below, which has the archive size in its divisor.
    if (operation.ArchiveSize() == 0) {
        return 0.0f;
    }
    // The single-locale setting overrides the copy option and keeps the larger divisor.
    const bool copied = EqualsTrueNoCase(operation.KVRCopyText()) && !InstallerState::Instance().singleLocale;
    const double archiveFactor = copied ? 0.2 : 1.5;
    double kindFactor = 1.0;
    if (kind == kPlanFastCopy) {
        kindFactor = 0.2;
    } else if (kind == kPlanPassThrough) {
        kindFactor = 1.5;
    } else if (kind == kPlanZeroFill) {
        kindFactor = 0.001;
    }
    const uint64_t total = operation.plan.totalInstalledSize;
    // Without an installed total the ratio is 1, and the archive size alone sets the scale.
    const double ratio = total != 0 ? archiveSize / static_cast<double>(total) : 1.0;
    const float weightShare = operation.DurationWeight() * operation.plan.workOrderShare;
    const double fraction = static_cast<double>(weightShare) *
                            (static_cast<double>(durationFactor) * static_cast<double>(bytes) * kindFactor) /
                            (archiveFactor * archiveSize * 6.0) * ratio;
    return static_cast<float>(fraction);
}

// Runs the same search for one file outside the full walk. Only the record map is filled; plan
// items and the installed total are left to the caller. True also covers a file whose bytes turned
// out to be local.
bool FindSourceForFile(const StreamedPlanOwner& operation, uint64_t archive, const KVRFile& file,
                       const std::string& name, InstallRecordMap& records) {
    const SourceAnswer answer = FindSource(operation, archive, file, name, records);
    if (answer == SourceAnswer::kBecameLocal) {
        InsertLocalRecord(records, PlaceOf(file), name);
    }
    return answer != SourceAnswer::kNone;
}

InstallerStatus FindSourcesAndCloseArchive(StreamedPlanOwner& operation, uint64_t archive) {
    const InstallerStatus result = LoadArchiveInfo(operation, archive);
    // The archive is closed whatever the planning result, so the caller must not use the handle
    // afterwards.
    SFileCloseArchive(archive);
    if (result.code < kInstallerError) {
        if (!InstallerEngine::IsBackingOut()) {
            InstallLog& log = InstallLog::Instance();
            log.Append(FormatString("Total compressed size of installed files = %lld",
                                    static_cast<long long>(operation.plan.totalInstalledSize)));
            log.Append(" ");
        }
        return result;
    }
    // With optional streaming a planning error is replaced by a fresh status, so the install isn't
    // stopped by it; otherwise the error is passed on.
    return operation.IsStreamingOptional() ? InstallerStatus() : result;
}

bool RedMipExtraction(const std::string& lookupName, uint32_t* blockIndex, uint64_t newArchive, const KVRFile& file,
                      const KVRDigest& storedMD5, const std::string& name, InstallRecordMap& records) {
    const size_t slash = lookupName.find_last_of("\\/");
    const size_t dot = lookupName.find_last_of('.');
    // The dot must come after the last slash, otherwise it belongs to a folder name. The extension
    // is compared without regard to case.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
        !Zentrova::String::EqualNoCase(lookupName.c_str() + dot + 1, "lvl0")) {
        return false;
    }
    LogJobLine(" RedMipExtraction Started - %s\n", lookupName.c_str());
    // The dot is kept and only the extension changes: "art\wall.lvl0" becomes "art\wall.dds".
    std::string textureName = lookupName.substr(0, dot + 1) + "dds";
    if (textureName.size() >= kArchiveNameSize) {
        textureName.resize(kArchiveNameSize - 1);
    }
    KVRFile texture;
    // The texture is opened in the new archive only to learn its stored digest; its bytes are then
    // sought in the other installed archives. Even a warning on opening ends the attempt.
    if (texture.OpenWithFlags(textureName, newArchive).code > kInstallerMessage) {
        LogJobLine(" [Failed] RedMipExtraction - Could't find DDS file - %s\n", textureName.c_str());
        return false;
    }
    LogJobLine(" RedMipExtraction Found DDS file - %s\n", textureName.c_str());
    const KVRDigest textureMD5 = StoredMD5(texture);
    // The place is that of the lvl0 file to be written, not of the texture it is cut from.
    const FilePlace place = PlaceOf(file);
    bool made = false;
    InstallerState& state = InstallerState::Instance();
    {
        Zentrova::Lock::ScopedLock lock(&state.mutex);
        const std::vector<const InstallerArchiveEntry*>& archives = state.GetSearchArchives(0);
        // As in the base file search, patch archives are passed over and the last listed match
        // wins.
        for (auto it = archives.rbegin(); it != archives.rend(); ++it) {
            if ((*it)->handle == 0 || (*it)->stamp == InstallerState::kPatchStamp) {
                continue;
            }
            uint64_t found = 0;
            if (!LookupIn((*it)->handle, textureName, textureMD5, 0, -1, &found, blockIndex)) {
                continue;
            }
            // Two digests are involved: the record carries that of the finished lvl0 file, while
            // the source entry carries that of the texture to read.
            InstallRecord record = RecordAt(place, name, storedMD5, kPlanRedMip, BuildRedMipWorkOrder, found);
            record.AddSource(textureName, textureMD5, 0, *blockIndex);
            InsertRecord(records, std::move(record));
            LogJobLine(" RedMipExtraction - Generated the item successfully - %s\n\t(sizefile: %llu, sizealloc: %llu, "
                       "flags: %X)\n",
                       name.c_str(), static_cast<unsigned long long>(place.fileSize),
                       static_cast<unsigned long long>(place.allocatedSize), place.flags);
            made = true;
            break;
        }
    }
    texture.Close();
    return made;
}
