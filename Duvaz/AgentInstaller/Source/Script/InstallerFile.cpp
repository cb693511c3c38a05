#include "Duvaz/AgentInstaller/Source/Script/InstallerFile.h"

#include <atomic>
#include <cstring>

#include "Duvaz/AgentInstaller/Source/Script/InstallLog.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerBackout.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/Elevated/AdminClient.h"
#include "Duvaz/Usage/UsageTracker.h"
#include "System/Error/Error.h"
#include "System/File/File.h"
#include "System/Kevra/ArchiveWrite.h"
#include "System/Platform/FinderInfo.h"
#include "System/Platform/SafeFiles.h"

namespace {

// Loose-file options of the archive library: the name as a disk path, no archive searched; 0x4
// opens it for writing too.
constexpr uint32_t kOpenReadWrite = 13;
constexpr uint32_t kOpenReadOnly = 9;
constexpr uint32_t kCreateOrTruncate = 1;
constexpr uint64_t kFourGigabytes = 0x100000000ull;

std::atomic<InstallerFileRepairScope> g_repairScope{nullptr};

bool MayRepair(const std::string& native, std::string* resolved) {
    const InstallerFileRepairScope scope = g_repairScope.load();
    return scope != nullptr && scope(native, resolved);
}

int LastError() { return static_cast<int>(Zentrova::Error::GetLastError()); }

InstallerStatus Failure(const std::string& message, int32_t errorId, std::string extra = std::string()) {
    return InstallerStatus(kInstallerError, message, {errorId, std::move(extra)});
}

InstallerStatus MadeError(const std::string& message) {
    InstallerStatus status;
    InstallerStatus::MakeError(&status, message);
    return status;
}

InstallerStatus NotOpen(const char* place, int32_t errorId = 108) {
    return Failure(FormatLocalizedString("{CouldntOpenFile} {ContactTechSupport} (%s)", place), errorId);
}

SFileHandle* CreateLoose(const std::string& native) {
    SFileHandle* handle = nullptr;
    if (!SFileCreateLooseFile(native.c_str(), kCreateOrTruncate, 0, 0, &handle)) {
        return nullptr;
    }
    return handle;
}

// What a repair request answered: go on (with the path to try again when it was repaired), or the
// status that ends the create.
enum class Repair { kGoOn, kRepaired, kEnded };

Repair HandleRepairResult(int32_t result, const char* secondLogonText, InstallerStatus* ended) {
    switch (result) {
    case 3:
        return Repair::kRepaired;
    case 1:
        InstallerEngine::RequestBackout();
        InstallerProgressStatus::SetErrorMessage(2160, "");
        *ended = InstallerStatus(kInstallerCancel, "Elevation canceled");
        return Repair::kEnded;
    case 2:
        InstallerEngine::RequestBackout();
        InstallerProgressStatus::SetErrorMessage(2601, "");
        *ended = MakeInstallerErrorStatus(secondLogonText, InstallerStatusDetail());
        return Repair::kEnded;
    default:
        return Repair::kGoOn;
    }
}

// Finder information through the platform: the result number of a failure is the negated errno,
// as a signed 16-bit value like the catalogue results it stands for.
int FinderResult() { return static_cast<int16_t>(-errno); }

void PutBigEndian(uint8_t* at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value >> 24);
    at[1] = static_cast<uint8_t>(value >> 16);
    at[2] = static_cast<uint8_t>(value >> 8);
    at[3] = static_cast<uint8_t>(value);
}

uint32_t GetBigEndian(const uint8_t* at) {
    return (uint32_t(at[0]) << 24) | (uint32_t(at[1]) << 16) | (uint32_t(at[2]) << 8) | at[3];
}

std::string ForkName(const std::string& path) {
    char name[4096];
    std::snprintf(name, sizeof name, "%s/..namedfork/rsrc", path.c_str());
    return name;
}

}  // namespace

InstallerFile::~InstallerFile() { Close(); }

InstallerStatus InstallerFile::Open(const std::string& path) {
    const std::string native = ConvertToNativePath(path);
    if (IsOpen()) {
        return MadeError(FormatLocalizedString("{File%sAlreadyOpenedAs%s} {ContactTechSupport} (InstallerFile::Open)",
                                               native.c_str(), path_.c_str()));
    }
    SFileHandle* handle = nullptr;
    if (!SFileOpenFile(0, native.c_str(), kOpenReadWrite, &handle) &&
        !SFileOpenFile(0, native.c_str(), kOpenReadOnly, &handle)) {
        return Failure(FormatLocalizedString("{CouldntOpenFile%s} {ContactTechSupport} (InstallerFile::Open)", native.c_str()),
                       108);
    }
    handle_ = handle;
    path_ = native;
    return InstallerStatus();
}

InstallerStatus InstallerFile::OpenRF(const std::string& path) {
    if (IsOpen()) {
        return MadeError(FormatLocalizedString("{File%sAlreadyOpenedAs%s} {ContactTechSupport} (InstallerFile::OpenRF)",
                                               path.c_str(), path_.c_str()));
    }
    // Every file has a resource fork, empty until written: an existing file's missing one is made.
    const std::string fork = ForkName(ConvertToNativePath(path));
    if (Zentrova::File::IsFile(ConvertToNativePath(path).c_str()) &&
        !Zentrova::File::IsFile(Zentrova::Platform::MapResourceForkPath(fork).c_str())) {
        SFileHandle* made = nullptr;
        if (SFileCreateLooseFile(fork.c_str(), 0, 0, 0, &made)) {
            SFileCloseFile(made);
        }
    }
    return Open(fork);
}

InstallerStatus InstallerFile::CreateRF(const std::string& path) {
    if (IsOpen()) {
        return MadeError(FormatLocalizedString("{File%sAlreadyOpenedAs%s} {ContactTechSupport} (InstallerFile::CreateRF)",
                                               path.c_str(), path_.c_str()));
    }
    return Create(ForkName(path));
}

void SetInstallerFileRepairScope(InstallerFileRepairScope scope) { g_repairScope.store(scope); }

InstallerStatus InstallerFile::Create(const std::string& path, uint32_t flags) {
    const std::string native = ConvertToNativePath(path);
    SFileHandle* handle = CreateLoose(native);
    // Nearly every file goes into a folder that stands: its missing folders are made only when the
    // create fails. The fork of a file lies beside it: its folder is the file's folder.
    if (handle == nullptr &&
        Zentrova::File::CreateParentDirectory(Zentrova::Platform::MapResourceForkPath(native).c_str())) {
        handle = CreateLoose(native);
    }
    // A refusing file or folder is repaired only where this install may change things; elsewhere
    // nobody is asked for rights.
    std::string resolved;
    const bool repairable = handle == nullptr && MayRepair(native, &resolved);
    const std::string installFolder = ConvertToNativePath(InstallerState::Instance().userPath);
    // At most three tries: plainly, after the file's repair, after its folder's repair.
    const auto repairThenRetry = [&](int32_t result, const char* secondLogonText, InstallerStatus* ended) {
        switch (HandleRepairResult(result, secondLogonText, ended)) {
        case Repair::kRepaired:
            handle = CreateLoose(native);
            return true;
        case Repair::kEnded:
            return false;
        case Repair::kGoOn:
            return true;
        }
        return true;
    };
    InstallerStatus ended;
    if (repairable && Zentrova::File::IsFile(native.c_str()) &&
        !repairThenRetry(Duvaz::Admin::FixFilePermissions(resolved, installFolder), "SecondLogon disabled", &ended)) {
        return ended;
    }
    char folder[2048] = {};
    Zentrova::File::SplitPath(native.c_str(), folder, sizeof folder, nullptr, 0);
    if (handle == nullptr && repairable && Zentrova::File::IsDirectory(folder) &&
        !repairThenRetry(Duvaz::Admin::FixFolderPermissions(resolved, installFolder), "SecondLogon Disabled", &ended)) {
        return ended;
    }
    if (handle == nullptr) {
        return Failure(FormatLocalizedString("{CouldntCreateFile%s} {ContactTechSupport} (InstallerFile::Create)", native.c_str()),
                       108);
    }
    handle_ = handle;
    path_ = native;
    // A placeholder stays empty under this object: there is nothing to mark when it closes.
    created_ = (flags & kCreatePlaceholder) == 0;
    return InstallerStatus();
}

InstallerStatus InstallerFile::Close() {
    if (!IsOpen()) {
        return InstallerStatus();
    }
    SFileHandle* handle = handle_;
    const std::string path = path_;
    const bool created = created_;
    handle_ = nullptr;
    path_.clear();
    created_ = false;
    if (handle != nullptr && !SFileCloseFile(handle)) {
        return MadeError(FormatLocalizedString("{Error%dClosing%s} {ContactTechSupport} (InstallerFile::Close)", LastError(),
                                               path.c_str()));
    }
    // Its first bytes are written now: a program among them is marked runnable.
    if (created) {
        Zentrova::Platform::MarkProgramRunnable(path);
    }
    return InstallerStatus();
}

void InstallerFile::FlushAndCloseHandle() {
    if (IsOpen() && handle_ != nullptr) {
        SFileFlushAndCloseFile(handle_);
        handle_ = nullptr;
    }
}

InstallerStatus InstallerFile::Resize(uint32_t size) {
    if (!IsOpen() || handle_ == nullptr) {
        return NotOpen("InstallerFile::Resize");
    }
    if (!SFileSetEndOfFile(handle_, size)) {
        const int error = LastError();
        int64_t shortfall = static_cast<int64_t>(size) - Zentrova::File::GetFreeSpace(path_.c_str());
        if (shortfall < 0) {
            shortfall = 0;
        }
        char extra[1024];
        std::snprintf(extra, sizeof extra, "%lld", static_cast<long long>(shortfall));
        return Failure(FormatLocalizedString("{Error%dCreating%sWith%dBytes} {ContactTechSupport} (InstallerFile::Resize)",
                                             error, path_.c_str(), static_cast<int>(size)),
                       105, extra);
    }
    if ((SFileGetFileSize(handle_) >> 32) != 0) {
        return Failure(FormatLocalizedString("{Error%dCreating%sWith%dBytes} {ContactTechSupport} (InstallerFile::Resize)",
                                             LastError(), path_.c_str(), static_cast<int>(size)),
                       108);
    }
    return InstallerStatus();
}

InstallerStatus InstallerFile::GetFileSize(uint32_t* size) {
    if (!IsOpen() || handle_ == nullptr) {
        return NotOpen("InstallerFile::GetFileSize");
    }
    const auto bytes = static_cast<int64_t>(SFileGetFileSize(handle_));
    if (bytes < 0) {
        return Failure(FormatLocalizedString("{Error%dGettingSizeOf%s} {ContactTechSupport} (InstallerFile::GetFileSize)",
                                             LastError(), path_.c_str()),
                       108);
    }
    if (static_cast<uint64_t>(bytes) >= kFourGigabytes) {
        *size = 0xFFFFFFFFu;
        return InstallerStatus(kInstallerWarning,
                               FormatLocalizedString("{File%sIsOver4GB} {ContactTechSupport} (InstallerFile::GetFileSize)",
                                                     path_.c_str()));
    }
    *size = static_cast<uint32_t>(bytes);
    return InstallerStatus();
}

InstallerStatus InstallerFile::Read(uint32_t length, void* buffer) {
    if (!IsOpen() || handle_ == nullptr) {
        return NotOpen("InstallerFile::Read");
    }
    uint32_t count = 0;
    if (!SFileReadFile(handle_, buffer, length, &count) || count != length) {
        return Failure(FormatLocalizedString("{MediaError%dReading%sonDisk%s} {ContactTechSupport} (InstallerFile::Read)",
                                             LastError(), path_.c_str(), GetMediaNameForPath(path_).c_str()),
                       102, path_);
    }
    return InstallerStatus();
}

InstallerStatus InstallerFile::Overwrite(uint32_t length, const void* data) {
    if (!IsOpen() || handle_ == nullptr) {
        return NotOpen("InstallerFile::Overwrite");
    }
    return Overwrite(handle_, length, data);
}

InstallerStatus InstallerFile::Overwrite(SFileHandle* handle, uint32_t length, const void* data) {
    if (!SFileWriteFile(handle, data, length)) {
        return Failure(FormatLocalizedString("{ErrorWriting%s} {ContactTechSupport} (InstallerFile::Overwrite)",
                                             ConvertToNativePath(SFileGetFileName(handle)).c_str()),
                       104);
    }
    return InstallerStatus();
}

InstallerStatus InstallerFile::SeekToEnd() {
    if (!IsOpen() || handle_ == nullptr) {
        return NotOpen("InstallerFile::SeekToEnd");
    }
    SFileSetFilePosition(handle_, SFileGetFileSize(handle_));
    return InstallerStatus();
}

InstallerStatus InstallerFile::Flush() {
    if (!IsOpen() || handle_ == nullptr) {
        return NotOpen("InstallerFile::Flush");
    }
    if (!SFileFlushFile(handle_)) {
        return Failure(FormatLocalizedString("{ErrorWriting%s} {ContactTechSupport} (InstallerFile::Flush)", path_.c_str()), 104);
    }
    return InstallerStatus();
}

InstallerStatus InstallerFile::GetTypeAndCreator(uint32_t* type, uint32_t* creator) {
    if (!IsOpen()) {
        return NotOpen("InstallerFile::GetTypeAndCreator");
    }
    uint8_t info[Zentrova::Platform::kFinderInfoSize];
    if (!Zentrova::Platform::ReadFinderInfo(path_.c_str(), info)) {
        return InstallerStatus(kInstallerWarning,
                               FormatLocalizedString("{Error%dReading%s} {ContactTechSupport} (InstallerFile::GetTypeAndCreator)",
                                                     FinderResult(), path_.c_str()));
    }
    *type = GetBigEndian(info);
    *creator = GetBigEndian(info + 4);
    return InstallerStatus();
}

InstallerStatus InstallerFile::SetTypeAndCreator(uint32_t type, uint32_t creator) {
    if (!IsOpen()) {
        return NotOpen("InstallerFile::SetTypeAndCreator", 104);
    }
    uint8_t info[Zentrova::Platform::kFinderInfoSize];
    if (!Zentrova::Platform::ReadFinderInfo(path_.c_str(), info)) {
        return InstallerStatus(kInstallerWarning,
                               FormatLocalizedString("{Error%dReading%s} {ContactTechSupport} (InstallerFile::SetTypeAndCreator)",
                                                     FinderResult(), path_.c_str()));
    }
    PutBigEndian(info, type);
    PutBigEndian(info + 4, creator);
    if (!Zentrova::Platform::WriteFinderInfo(path_.c_str(), info)) {
        return InstallerStatus(kInstallerWarning,
                               FormatLocalizedString("{Error%dWriting%s} {ContactTechSupport} (InstallerFile::SetTypeAndCreator)",
                                                     FinderResult(), path_.c_str()));
    }
    return InstallerStatus();
}

InstallerStatus InstallerFile::SetFinderFlags(uint16_t flags) {
    if (!IsOpen()) {
        return NotOpen("InstallerFile::SetFinderFlags");
    }
    uint8_t info[Zentrova::Platform::kFinderInfoSize];
    if (!Zentrova::Platform::ReadFinderInfo(path_.c_str(), info)) {
        return Failure(FormatLocalizedString("{Error%dReading%s} {ContactTechSupport} (InstallerFile::SetFinderFlags)",
                                             FinderResult(), path_.c_str()),
                       108);
    }
    info[8] = static_cast<uint8_t>(flags >> 8);
    info[9] = static_cast<uint8_t>(flags);
    if (!Zentrova::Platform::WriteFinderInfo(path_.c_str(), info)) {
        return Failure(FormatLocalizedString("{Error%dWriting%s} {ContactTechSupport} (InstallerFile::SetFinderFlags)",
                                             FinderResult(), path_.c_str()),
                       104);
    }
    return InstallerStatus();
}

InstallerStatus InstallerFile::ReadEntireFile(const std::string& path, Zentrova::Util::Buffer<0, unsigned char>* buffer) {
    InstallerFile file;
    InstallerStatus status = file.Open(path);
    if (status.code >= kInstallerError) {
        return status;
    }
    uint32_t size = 0;
    MergeStatus(status, file.GetFileSize(&size));
    if (status.code == kInstallerWarning && size == 0xFFFFFFFFu) {
        // A file of 4 GB or more cannot be held: the buffer's size is 32 bits wide.
        buffer->Resize(0);
        return Failure(FormatLocalizedString("{File%sIsOver4GB} {ContactTechSupport} (InstallerFile::ReadEntireFile)",
                                             file.Path().c_str()),
                       108);
    }
    if (status.code > kInstallerWarning) {
        buffer->Resize(0);
        return status;
    }
    buffer->Resize(size);
    MergeStatus(status, file.Read(size, buffer->data));
    if (status.code >= kInstallerError) {
        buffer->Resize(0);
    }
    return status;
}

InstallerStatus InstallerFile::ReadEntireFile(const std::string& path, std::vector<uint8_t>* bytes) {
    Zentrova::Util::Buffer<0, unsigned char> buffer;
    InstallerStatus status = ReadEntireFile(path, &buffer);
    if (status.code < kInstallerError) {
        bytes->assign(buffer.data, buffer.data + buffer.size);
    } else if (status.message.find("(InstallerFile::Open)") == std::string::npos) {
        bytes->clear();  // as the buffer form: a file that opened but did not read leaves nothing
    }
    return status;
}

void ReportInstallerAnalyticsPage(const char* page) { Duvaz::UsageTracker::Instance().TrackPage(page); }
