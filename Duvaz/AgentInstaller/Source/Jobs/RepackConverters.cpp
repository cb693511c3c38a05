#include "Duvaz/AgentInstaller/Source/Jobs/RepackConverters.h"

#include <atomic>

#include "Duvaz/AgentInstaller/Source/Script/ConflictManager.h"
#include "Duvaz/AgentInstaller/Source/Jobs/ConvertJobs.h"
#include "Duvaz/AgentInstaller/Source/Script/FileOperation.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerFile.h"
#include "Duvaz/AgentInstaller/Source/Jobs/InstallerJobData.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerJobs.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/Script/KVRFile.h"
#include "Duvaz/AgentInstaller/Source/Jobs/PatchJobs.h"
#include "Duvaz/AgentInstaller/Source/Script/RepackTarget.h"
#include "Duvaz/Util/Util.h"
#include "System/Error/Error.h"
#include "System/Kevra/ArchiveWrite.h"
#include "System/Lock/Lock.h"
#include "System/Streaming/Locality.h"

namespace {

bool IsZeroDigest(const uint8_t* md5) { return md5 == nullptr || Duvaz::Util::IsZeroDigest(md5); }

const uint8_t* DigestOrNull(const uint8_t* md5) { return IsZeroDigest(md5) ? nullptr : md5; }

// The records a search may look in: reuse and patch archives need a digest, an empty record is skipped.
bool IsSearchable(const InstallerArchiveEntry& entry, bool hasDigest) {
    if (entry.handle == 0) {
        return false;
    }
    return hasDigest || (entry.stamp != InstallerState::kReuseStamp && entry.stamp != InstallerState::kPatchStamp);
}

InstallerStatus Error108(const std::string& message) { return InstallerStatus(kInstallerError, message, {108, ""}); }

// Opens the name in the newest searchable archive that holds it; the last open's status, and
// whether one opened. Caller holds the state's lock.
bool OpenInSearchArchives(const std::vector<const InstallerArchiveEntry*>& list, const std::string& name,
                          const uint8_t* md5, KVRFile& file, InstallerStatus* status) {
    const bool hasDigest = !IsZeroDigest(md5);
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        if (!IsSearchable(**it, hasDigest)) {
            continue;
        }
        file.Close();
        *status = file.Open(name, DigestOrNull(md5), (*it)->handle, -1);
        if (status->code <= kInstallerWarning) {
            return true;
        }
    }
    return false;
}

std::string LooseInputPath(const std::string& path) {
    const InstallerState& state = InstallerState::Instance();
    return ConflictManager::Instance().GetWorkingPathForReading(static_cast<uint32_t>(state.passCounter),
                                                                state.sourcePath + state.basePath + path);
}

InstallerJobController* g_controller = nullptr;
RepackSubmissionSeams::DrainFunction g_drain = nullptr;

InstallerJobController& SubmissionController() {
    return g_controller != nullptr ? *g_controller : InstallerState::Instance().jobController;
}

InstallerStatus DrainJobs() { return g_drain != nullptr ? g_drain() : RunInstallerJobs(1); }

WorkOrderBuilder DefaultBuilder(RepackChainBuilders::Kind kind) {
    switch (kind) {
    case RepackChainBuilders::kPassThrough:
        return BuildRawWorkOrder;
    case RepackChainBuilders::kFastCopy:
        return BuildKVRCopyWorkOrder;
    case RepackChainBuilders::kOgg:
        return BuildOggWorkOrder;
    case RepackChainBuilders::kPatch:
        return BuildPatchWorkOrder;
    default:
        return BuildCopyPatchWorkOrder;
    }
}

std::atomic<WorkOrderBuilder> g_builders[RepackChainBuilders::kKinds] = {};

}  // namespace

// ---- builders and seams ----

namespace RepackChainBuilders {

WorkOrderBuilder Get(Kind kind) {
    const WorkOrderBuilder set = g_builders[kind].load();
    return set != nullptr ? set : DefaultBuilder(kind);
}

void Set(Kind kind, WorkOrderBuilder builder) { g_builders[kind].store(builder); }

}  // namespace RepackChainBuilders

namespace RepackSubmissionSeams {
void SetController(InstallerJobController* controller) { g_controller = controller; }
void SetDrain(DrainFunction drain) { g_drain = drain; }
}  // namespace RepackSubmissionSeams

// ---- the input search ----

InstallerStatus FindFileInOpenArchives(const std::string& path, const uint8_t* md5, uint32_t channel, KVRFile& file,
                                       std::string* name) {
    InstallerState& state = InstallerState::Instance();
    Zentrova::Lock::ScopedLock lock(&state.mutex);
    const std::vector<const InstallerArchiveEntry*>& list = state.GetSearchArchives(static_cast<int>(channel));
    if (list.empty()) {
        *name = LooseInputPath(path);
        return InstallerStatus();
    }
    *name = state.basePath + path;
    const bool hasDigest = !IsZeroDigest(md5);
    uint64_t newest = 0;
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        if (!IsSearchable(**it, hasDigest)) {
            continue;
        }
        if (newest == 0) {
            newest = (*it)->handle;
        }
        // Only the archive goes out: the caller opens the name there.
        if (file.LookupInArchive(*name, DigestOrNull(md5), (*it)->handle).code == kInstallerSuccess) {
            return InstallerStatus();
        }
    }
    if (newest == 0) {
        return InstallerStatus();  // nothing could be searched: the later open decides
    }
    // The error the open of the name would give, so that a loose file of that name is never read.
    return Error108(FormatLocalizedString("{Error%dOpening%sInArchive%s} {ContactTechSupport} (KVRFile::OpenFromArchive)",
                                          static_cast<int>(SFileGetLastError()), ConvertToNativePath(*name).c_str(),
                                          ConvertToNativePath(GetArchiveDisplayName(newest)).c_str()));
}

// ---- Converter ----

Converter::~Converter() = default;

InstallerStatus Converter::SubmitWorkOrder(WorkOrderBuilder builder, bool resolveInput0, const RepackInputs& inputs,
                                           const RepackOutput& output, const RepackJobContext& context) {
    KVRFile file;
    std::string name;
    InstallerStatus result = FindFileInOpenArchives(inputs.names[0], DigestOrNull(inputs.md5s[0].data()),
                                                    static_cast<uint32_t>(inputs.channels[0]), file, &name);
    if (result.code >= kInstallerError) {
        return result;
    }
    // The builder opens input 0 by the name the search found: inside its archive, or the loose file.
    RepackInputs located = inputs;
    if (resolveInput0) {
        located.names[0] = name;
    }
    RepackJobContext carried = context;
    carried.sourceArchive = file.GetArchive();
    result = ::SubmitWorkOrder(builder, located, output, carried);
    file.Close();
    return result;
}

InstallerStatus SubmitWorkOrder(WorkOrderBuilder builder, const RepackInputs& inputs, const RepackOutput& output,
                                const RepackJobContext& context) {
    const uint32_t query = 1 | (output.flags & kPlannerFlagQueryBit);
    const uint32_t flags = output.target != nullptr ? output.target->ShouldCompress(output.destName, query) : query;
    InstallerJobController& controller = SubmissionController();
    if (!controller.PoolsCreated()) {
        controller.CreatePools();
    }
    InstallerStatus result;
    builder(result, context.sourceArchive, flags, controller, inputs, output, context);
    if (result.code <= kInstallerWarning && controller.IsAboveHighMark()) {
        MergeStatus(result, DrainJobs());
    }
    return result;
}

InstallerStatus Converter::WriteBufferToTarget(RepackTarget& target, const Zentrova::Util::Buffer<0, unsigned char>& buffer,
                                               const std::string& name, const std::string& options) {
    uint32_t handle = 0;
    InstallerStatus result = target.Open(name, "", buffer.size, options, 0, &handle);
    if (result.code >= kInstallerError) {
        return result;
    }
    if (buffer.size != 0) {
        MergeStatus(result, target.Write(handle, buffer.data, buffer.size, -1));
    }
    if (result.code <= kInstallerMessage) {
        MergeStatus(result, target.Close(handle));
    } else {
        MergeStatus(result, target.Discard(handle));
    }
    return result;
}

InstallerStatus Converter::Preload(const std::string& path, const uint8_t* md5, uint32_t channel) {
    InstallerStatus result;
    if (path.empty()) {
        return result;
    }
    InstallerState& state = InstallerState::Instance();
    Zentrova::Lock::ScopedLock lock(&state.mutex);
    const std::vector<const InstallerArchiveEntry*>& list = state.GetSearchArchives(static_cast<int>(channel));
    if (list.empty()) {
        return result;
    }
    KVRFile file;
    const std::string name = state.basePath + path;
    if (OpenInSearchArchives(list, name, md5, file, &result) &&
        !Zentrova::Streaming::RequestFileData(file.GetHandle())) {
        // A refused prefetch only means the data comes when it is read.
        const std::string where = FormatString("%s : %s", file.GetArchiveName().c_str(), name.c_str());
        MergeStatus(result, InstallerStatus(kInstallerMessage,
                                            FormatLocalizedString("{ErrorReading%s} (Converter::Preload)",
                                                                  where.c_str())));
    }
    file.Close();
    return result;
}

InstallerStatus Converter::OpenInput(const std::string& path, const uint8_t* md5, uint32_t channel, KVRFile& file,
                                     InstallerFile& looseFile, SFileHandle** handle, std::string* name) {
    InstallerStatus result;
    InstallerState& state = InstallerState::Instance();
    Zentrova::Lock::ScopedLock lock(&state.mutex);
    const std::vector<const InstallerArchiveEntry*>& list = state.GetSearchArchives(static_cast<int>(channel));
    if (!list.empty()) {
        *name = state.basePath + path;
        if (OpenInSearchArchives(list, *name, md5, file, &result)) {
            *handle = file.GetHandle();
            return result;
        }
    }
    *name = LooseInputPath(path);
    result = looseFile.Open(*name);
    if (looseFile.IsOpen()) {
        *handle = looseFile.GetHandle();
    }
    return result;
}

InstallerStatus Converter::Load(const std::string& path, const uint8_t* md5, uint32_t channel,
                                Zentrova::Util::Buffer<0, unsigned char>* buffer) {
    KVRFile file;
    InstallerFile looseFile;
    SFileHandle* handle = nullptr;
    std::string name;
    InstallerStatus result = OpenInput(path, md5, channel, file, looseFile, &handle, &name);
    if (result.code >= kInstallerError || handle == nullptr) {
        return result.code >= kInstallerError ? result : MakeLoadError(file, looseFile);
    }
    const uint64_t size = SFileGetFileSize(handle);
    if (static_cast<int64_t>(size) < 0) {
        return Error108(FormatLocalizedString("{Error%dGettingSizeOf%s} {ContactTechSupport} (Converter::Load)", 0,
                                              ConvertToNativePath(name).c_str()));
    }
    // A whole buffer holds at most 32 bits of length: a larger input is refused, never cut short.
    if (size >> 32 != 0) {
        return Error108(FormatLocalizedString("{File%sIsOver4GB} {ContactTechSupport} (Converter::Load)",
                                              ConvertToNativePath(name).c_str()));
    }
    buffer->Resize(0);
    buffer->Resize(static_cast<uint32_t>(size));
    uint32_t count = 0;
    if (size != 0 && (!SFileReadFile(handle, buffer->data, buffer->size, &count) || count != buffer->size)) {
        return MakeLoadError(file, looseFile);
    }
    return result;
}

InstallerStatus Converter::MakeLoadError(const KVRFile& file, const InstallerFile& looseFile) {
    const int error = static_cast<int>(Zentrova::Error::GetLastError());
    if (looseFile.IsOpen()) {
        return Error108(FormatLocalizedString("{MediaError%dReading%sonDisk%s} {ContactTechSupport} (Converter::Load)",
                                              error, looseFile.GetPath().c_str(),
                                              GetMediaNameForPath(looseFile.GetPath()).c_str()));
    }
    if (file.IsOpen()) {
        const std::string archive = file.GetArchiveName();
        return Error108(FormatLocalizedString("{MediaError%dReading%sin%sonDisk%s} {ContactTechSupport} (Converter::Load)",
                                              error, ConvertToNativePath(file.GetFileName()).c_str(),
                                              ConvertToNativePath(archive).c_str(), GetMediaNameForPath(archive).c_str()));
    }
    return Error108(FormatLocalizedString("{MediaError%dReading%sonDisk%s} {ContactTechSupport} (Converter::Load)", error,
                                          "<unknown>", "<unknown>"));
}

// ---- the converters that write at once ----

InstallerStatus DeleteMarkerConverter::Repack(const RepackInputs&, const RepackOutput& output, const RepackJobContext&) {
    uint64_t archive = 0;
    RepackTarget* target = output.target != nullptr ? output.target : InstallerState::Instance().GetCurrentRepackTarget();
    if (target == nullptr) {
        InstallerStatus status;
        InstallerStatus::MakeError(&status, "Repack target was unspecified. (DeleteMarkerConverter::Repack)");
        return status;
    }
    InstallerStatus result = target->GetKVRArchive(&archive);
    if (result.code >= kInstallerError) {
        return result;
    }
    if (SFileCreateDeletionMarker(archive, output.destName.c_str())) {
        return result;
    }
    // The archive still holds the name: the file goes, the marker takes its place.
    SFileDeleteFile(archive, output.destName.c_str(), 0);
    if (!SFileCreateDeletionMarker(archive, output.destName.c_str())) {
        MergeStatus(result, Error108(FormatLocalizedString(
                                "{ErrorWriting%s} {ContactTechSupport} (DeleteMarkerConverter::Repack)",
                                ConvertToNativePath(GetArchiveDisplayName(archive)).c_str())));
    }
    return result;
}

InstallerStatus EmptyFileConverter::Repack(const RepackInputs&, const RepackOutput& output, const RepackJobContext&) {
    static const Zentrova::Util::Buffer<0, unsigned char> empty;
    RepackTarget* target = output.target != nullptr ? output.target : InstallerState::Instance().GetCurrentRepackTarget();
    if (target == nullptr) {
        InstallerStatus status;
        InstallerStatus::MakeError(&status, "Repack target was unspecified. (EmptyFileConverter::Repack)");
        return status;
    }
    return WriteBufferToTarget(*target, empty, output.destName, output.options);
}

std::unique_ptr<Converter> MakeConverter(ConverterKind kind) {
    switch (kind) {
    case ConverterKind::kRaw:
        return std::make_unique<PassthroughConverter>();
    case ConverterKind::kEmptyFile:
        return std::make_unique<EmptyFileConverter>();
    case ConverterKind::kKevraCopy:
        return std::make_unique<KevraCopyConverter>();
    case ConverterKind::kDeleteMarker:
        return std::make_unique<DeleteMarkerConverter>();
    case ConverterKind::kOgg:
        return std::make_unique<OggConverter>();
    case ConverterKind::kPatch:
        return std::make_unique<PatchConverter>();
    case ConverterKind::kCopyPatch:
        return std::make_unique<CopyPatchConverter>();
    }
    return nullptr;
}
