/*
 * Wraps one file handle of the file layer and turns its failures into installer statuses with
 * localized text. Create and Open set the handle and the path together, Close clears both, and the
 * non-empty path is what marks the object as open. The calls in between check that mark first, so
 * using a closed file gives an error status and never passes a null handle down. ReadEntireFile
 * runs the whole sequence on a local object.
 */
#include "Duvaz/AgentInstaller/Source/InstallerFile.h"

#include "Duvaz/AgentInstaller/Source/InstallerText.h"
#include "System/Error/Error.h"
#include "System/File/File.h"

namespace {

using namespace Zentrova::File;

// Differs from kOpenMode only in the first flag: Create truncates what is there, while Open needs
// an existing file and keeps its content.
constexpr uint32_t kCreateMode = kModeCreateTruncate | kModeShareRead | kModeWrite | kModeRead;
constexpr uint32_t kOpenMode = kModeExisting | kModeShareRead | kModeWrite | kModeRead;

// Shared by the calls whose text takes an error number and a path, in that order; a format passed
// here must have its %d before its %s.
InstallerStatus FileError(const char* format, const std::string& path) {
    return InstallerStatus(kInstallerError,
                           FormatLocalizedString(format, Zentrova::Error::GetLastError(), ConvertToNativePath(path).c_str()),
                           {108, ""});
}

}  // namespace

// The status of this Close is dropped. A caller that must know whether closing worked has to call
// Close itself before the object goes.
InstallerFile::~InstallerFile() { Close(); }

InstallerStatus InstallerFile::Create(const std::string& path, uint32_t) {
    // An object that is already open is refused before the disk is touched, so its handle and path
    // stay as they were.
    if (IsOpen()) {
        return FileError("{Error%dCreating%s} {ContactTechSupport} (InstallerFile::Create)", path);
    }
    std::string native = ConvertToNativePath(path);
    FileHandle* handle = nullptr;
    // The parent folder comes first, since the open cannot make a file in a folder that does not
    // exist. The handle goes to a local, so a failure leaves the object closed.
    if (!CreateParentDirectory(native.c_str()) || !Zentrova::File::Open(native.c_str(), kCreateMode, &handle)) {
        return FileError("{Error%dCreating%s} {ContactTechSupport} (InstallerFile::Create)", path);
    }
    handle_ = handle;
    path_ = path;
    return InstallerStatus();
}

InstallerStatus InstallerFile::Open(const std::string& path) {
    std::string native = ConvertToNativePath(path);
    FileHandle* handle = nullptr;
    // The check for an open file stands first, so a second Open stops there and does not replace,
    // and so leak, the handle in use.
    if (IsOpen() || !Zentrova::File::Open(native.c_str(), kOpenMode, &handle)) {
        return FileError("{Error%dOpening%s} {ContactTechSupport} (InstallerFile::Open)", path);
    }
    handle_ = handle;
    path_ = path;
    return InstallerStatus();
}

InstallerStatus InstallerFile::Close() {
    if (!IsOpen()) {
        return InstallerStatus();
    }
    // Both members are cleared before the handle is closed, so the object counts as closed even
    // when closing fails, and the destructor does not close the same handle again. The path is
    // copied because the error text still needs it.
    FileHandle* handle = handle_;
    std::string path = path_;
    handle_ = nullptr;
    path_.clear();
    if (!Zentrova::File::Close(handle)) {
        return FileError("{Error%dClosing%s} {ContactTechSupport} (InstallerFile::Close)", path);
    }
    return InstallerStatus();
}

InstallerStatus InstallerFile::GetFileSize(uint32_t* size) {
    FileInfo info{};
    if (!IsOpen() || !GetFileInfo(handle_, &info)) {
        return FileError("{Error%dOpening%s} {ContactTechSupport} (InstallerFile::GetFileSize)", path_);
    }
    // The result is 32 bits wide: 4294967295 bytes still fit, while 4294967296 would be cut to 0
    // and is refused. On each error path *size is left unset.
    if (info.size > UINT32_MAX) {
        return InstallerStatus(kInstallerError,
                               FormatLocalizedString("{File%sIsOver4GB} {ContactTechSupport} (InstallerFile::GetFileSize)",
                                                     ConvertToNativePath(path_).c_str()),
                               {108, ""});
    }
    *size = static_cast<uint32_t>(info.size);
    return InstallerStatus();
}

InstallerStatus InstallerFile::Read(uint32_t length, void* buffer) {
    if (!IsOpen() || !ReadExact(handle_, buffer, length)) {
        return InstallerStatus(kInstallerError,
                               FormatLocalizedString("{MediaError%dReading%sonDisk%s} {ContactTechSupport} (InstallerFile::Read)",
                                                     Zentrova::Error::GetLastError(), ConvertToNativePath(path_).c_str(),
                                                     GetMediaNameForPath(path_).c_str()),
                               {102, ""});
    }
    return InstallerStatus();
}

InstallerStatus InstallerFile::Overwrite(uint32_t length, const void* data) {
    if (!IsOpen()) {
        return InstallerStatus(kInstallerError, FormatLocalizedString("{CouldntOpenFile}"), {108, ""});
    }
    // Write gets the count by pointer, so it is compared with the wanted length afterwards; a call
    // that reports success with a different count is an error too.
    uint32_t count = length;
    if (!Write(handle_, data, &count) || count != length) {
        return FileError("{Error%dWriting%s} {ContactTechSupport} (InstallerFile::Overwrite)", path_);
    }
    return InstallerStatus();
}

InstallerStatus InstallerFile::Resize(uint64_t size) {
    if (!IsOpen() || !SetEndOfFile(handle_, static_cast<int64_t>(size), 0)) {
        return FileError("{Error%dWriting%s} {ContactTechSupport} (InstallerFile::Resize)", path_);
    }
    return InstallerStatus();
}

InstallerStatus InstallerFile::SeekToEnd() {
    if (!IsOpen() || !SetPosition(handle_, 0, 2)) {
        return FileError("{Error%dOpening%s} {ContactTechSupport} (InstallerFile::SeekToEnd)", path_);
    }
    return InstallerStatus();
}

InstallerStatus InstallerFile::Flush() {
    if (!IsOpen() || !Zentrova::File::Flush(handle_)) {
        return FileError("{Error%dWriting%s} {ContactTechSupport} (InstallerFile::Flush)", path_);
    }
    return InstallerStatus();
}

// Each step runs only while the merged status is below an error, so a warning does not stop the
// read. When opening or sizing fails, *bytes keeps its old content; when the read itself fails, it
// already has the new size and its content must not be used.
InstallerStatus InstallerFile::ReadEntireFile(const std::string& path, std::vector<uint8_t>* bytes) {
    InstallerFile file;
    InstallerStatus status = file.Open(path);
    uint32_t size = 0;
    if (status.code < kInstallerError) {
        MergeStatus(status, file.GetFileSize(&size));
    }
    if (status.code < kInstallerError) {
        bytes->resize(size);
        MergeStatus(status, file.Read(size, bytes->data()));
    }
    // Closed here and not left to the destructor, so that a failed close still reaches the
    // caller's status.
    if (file.IsOpen()) {
        MergeStatus(status, file.Close());
    }
    return status;
}
