/*
 * Puts the SFile archive library behind three classes, for single files, for listings and for
 * archives, and turns its return values and last error into InstallerStatus. Archive handles are
 * plain numbers, and 0 in a file call means a loose file on disk. The ways to open a file meet in
 * OpenEx, where names are converted, lookup flags chosen and the size checked. Each class closes
 * what it holds in its destructor, and explicit Close calls may come earlier. Error texts are
 * built from the library's last error, so that value has to survive any cleanup done before the
 * message is made.
 */
#include "Duvaz/AgentInstaller/Source/Script/KVRFile.h"

#include <cstring>

#include "Duvaz/AgentInstaller/Source/Script/FileOperation.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "System/Error/Error.h"
#include "System/File/File.h"
#include "System/Kevra/Enumerators.h"
#include "System/Kevra/FileLookup.h"
#include "System/Streaming/PlainFile.h"

namespace {

// 2 to the power of 32, the first size that a uint32_t cannot hold.
constexpr uint64_t kFourGigabytes = 0x100000000ull;
// Flags the archive opening always adds, and the plain-file mode of an archive read through the
// file stack (an existing file, shared reading).
constexpr uint32_t kArchiveOpenFlag = 0x8000;
constexpr uint32_t kPlainArchiveMode = 0x1005;
// Marks "no hint" in the unsigned parameter; OpenEx passes a null pointer to the library for it.
constexpr uint32_t kNoEntryHint = 0xFFFFFFFFu;

int LibraryError() { return static_cast<int>(SFileGetLastError()); }

// For failures to find, open or close something: an error with the id 108. Other failures go
// through MadeError, which sets no id here.
InstallerStatus Failure108(const std::string& message) { return InstallerStatus(kInstallerError, message, {108, ""}); }

InstallerStatus MadeError(const std::string& message) {
    InstallerStatus status;
    InstallerStatus::MakeError(&status, message);
    return status;
}

// A null name becomes an empty string, since building a std::string from null is undefined.
std::string Native(const char* name) { return ConvertToNativePath(name != nullptr ? name : ""); }

// A loose file is only the disk path: never a same-named file of some open archive, unless the
// caller asks for the library's whole search (the disk path first, then the open archives).
uint32_t LookupFlags(uint64_t archive, uint32_t flags, bool searchOpenArchives = false) {
    // Inside a given archive the caller's flags pass unchanged; the loose-file flags are for
    // archive 0 alone.
    if (archive != 0) {
        return flags;
    }
    flags |= Zentrova::Kevra::kFileLooseAtPath;
    return searchOpenArchives ? flags : flags | Zentrova::Kevra::kFileLooseOnly;
}

// Shared by the open calls of KVRFile. On success *file is an open handle that the caller must
// close; on failure it is null, so no caller can go on with a stale handle. The name is made
// native only for a loose file, because names inside an archive are looked up as given.
InstallerStatus OpenEx(const std::string& name, const uint8_t* md5, uint64_t archive, uint32_t openFlags,
                       SFileHandle** file, int64_t expectedSize, uint32_t entryHint, bool searchOpenArchives = false) {
    *file = nullptr;
    // The library reads an all-zero digest as none.
    const std::string lookup = archive == 0 ? ConvertToNativePath(name) : name;
    // Widened because the library takes the hint by pointer to a 64-bit value.
    const int64_t hint = entryHint;
    // The size asked for is the file's own size; the library's check is of the stored size.
    bool opened = SFileOpenFileEx(archive, lookup.c_str(), md5, LookupFlags(archive, openFlags, searchOpenArchives), file,
                                  entryHint == kNoEntryHint ? nullptr : &hint, -1) != 0 &&
                  *file != nullptr;
    // A negative expectedSize means no check. With 600 expected and a file of 500 bytes, the
    // handle is closed again and the open counts as failed.
    if (opened && expectedSize >= 0 && static_cast<int64_t>(SFileGetFileSize(*file)) != expectedSize) {
        SFileCloseFile(*file);
        *file = nullptr;
        // Set after the close, which might change the last error, so that the message below
        // reports 2 for a wrong size.
        SFileSetLastError(2);
        opened = false;
    }
    if (!opened) {
        *file = nullptr;
        return Failure108(FormatLocalizedString(
            "{Error%dOpening%sInArchive%s} {ContactTechSupport} (KVRFile::OpenFromArchive)", LibraryError(),
            ConvertToNativePath(name).c_str(), ConvertToNativePath(GetArchiveDisplayName(archive)).c_str()));
    }
    return InstallerStatus();
}

// Narrows a 64-bit size to 32 bits. *size is written only on success, and place names the calling
// method in the message.
InstallerStatus CheckedSize(uint64_t value, SFileHandle* file, const char* place, uint32_t* size) {
    // The library's failure value shows as a negative number when read as signed: all bits set is
    // -1. This test must come first, because the same value read as unsigned would also pass for a
    // file over 4 GB.
    if (static_cast<int64_t>(value) < 0) {
        return MadeError(FormatLocalizedString("{Error%dGettingSizeOf%s} (%s)", LibraryError(),
                                               Native(SFileGetFileName(file)).c_str(), place));
    }
    // 0xFFFFFFFF is the largest size let through; 0x100000000 is refused instead of being cut to
    // 0.
    if (value >= kFourGigabytes) {
        return MadeError(FormatLocalizedString("{File%sIsOver4GB} (%s)", Native(SFileGetFileName(file)).c_str(), place));
    }
    *size = static_cast<uint32_t>(value);
    return InstallerStatus();
}

}  // namespace

// ---- KVRFile ------------------------------------------------------------------------------------

KVRFile::~KVRFile() { Close(); }

InstallerStatus KVRFile::Open(const std::string& name, const uint8_t* md5, uint64_t archive, int64_t expectedSize) {
    // A failed open leaves handle_ null, because OpenEx clears it.
    InstallerStatus status = OpenFromArchive(name, md5, archive, 0, &handle_, expectedSize);
    if (status.code < kInstallerError) {
        // Kept for GetArchiveName and so for the texts of read errors; a loose file stores 0 here.
        archive_ = archive;
        return InstallerStatus();
    }
    return status;
}

// The must-exist checks name files that a reuse archive or the disk may hold: the library's search.
InstallerStatus KVRFile::OpenWithMD5(const std::string& name, KVRDigest md5) {
    // With archive 0 and the last argument true, LookupFlags leaves out the loose-only flag, so
    // the search may go on into the open archives.
    InstallerStatus status = OpenEx(name, md5.data(), 0, 0, &handle_, -1, kNoEntryHint, true);
    if (status.code < kInstallerError) {
        // Stays 0 even when the file came out of an open archive, so GetArchiveName answers
        // "<unknown>" for it.
        archive_ = 0;
        return InstallerStatus();
    }
    return status;
}

InstallerStatus KVRFile::OpenWithFlags(const std::string& name, uint64_t archive, uint32_t openFlags) {
    // Neither a digest nor a size is checked on this path: null and -1 switch both off.
    InstallerStatus status = OpenFromArchive(name, nullptr, archive, openFlags, &handle_, -1);
    if (status.code < kInstallerError) {
        archive_ = archive;
    }
    return status;
}

InstallerStatus KVRFile::OpenFromArchive(const std::string& name, const uint8_t* md5, uint64_t archive,
                                         uint32_t openFlags, SFileHandle** file, int64_t expectedSize) {
    return OpenEx(name, md5, archive, openFlags, file, expectedSize, kNoEntryHint);
}

InstallerStatus KVRFile::OpenFromArchiveWithEntry(const std::string& name, const uint8_t* md5, uint64_t archive,
                                                  uint32_t openFlags, SFileHandle** file, int64_t expectedSize,
                                                  uint32_t entryHint) {
    return OpenEx(name, md5, archive, openFlags, file, expectedSize, entryHint);
}

// The handle goes to the caller and not into a KVRFile, so the caller has to close it.
InstallerStatus KVRFile::OpenDetached(const std::string& name, const uint8_t* md5, uint64_t archive,
                                      uint32_t openFlags, SFileHandle** file) {
    InstallerStatus status = OpenFromArchive(name, md5, archive, openFlags, file, -1);
    // Only a successful open leaves a handle to release archives from; after a failure *file is
    // null.
    if (status.code < kInstallerError) {
        SFileReleaseFileArchives(*file);
    }
    return status;
}

// Tells whether the file can be found without opening it: handle_ is not touched, and archive_
// takes the archive the library reports, so GetArchiveName can name it afterwards.
InstallerStatus KVRFile::LookupInArchive(const std::string& name, const uint8_t* md5, uint64_t archive) {
    uint64_t found = 0;
    int64_t block = -1;
    const std::string lookup = archive == 0 ? ConvertToNativePath(name) : name;
    if (SFileLookupFileEx(archive, lookup.c_str(), md5, LookupFlags(archive, 0), &found,
                          &block, -1) == 0) {
        // The message is empty; the status code and the id 108 carry the answer.
        return Failure108("");
    }
    archive_ = found;
    return InstallerStatus();
}

// Clearing both fields makes a second call do nothing, which the destructor relies on after an
// explicit Close.
void KVRFile::Close() {
    if (handle_ != nullptr) {
        SFileCloseFile(handle_);
    }
    handle_ = nullptr;
    archive_ = 0;
}

InstallerStatus KVRFile::CloseWithStatus() {
    Close();
    return InstallerStatus();
}

std::string KVRFile::GetFileName() const {
    const char* name = handle_ != nullptr ? SFileGetFileName(handle_) : nullptr;
    return name != nullptr ? name : "";
}

std::string KVRFile::GetArchiveName() const {
    if (archive_ == 0) {
        // Stands for a loose file as well as for an object with nothing open.
        return "<unknown>";
    }
    char name[1024] = {};
    SFileGetArchiveName(archive_, name, sizeof name);
    return name;
}

InstallerStatus KVRFile::GetFileSize(uint32_t* size, SFileHandle* file) {
    return CheckedSize(SFileGetFileSize(file), file, "KVRFile::GetFileSize", size);
}

// The size as stored in the archive, under the same limits as GetFileSize.
InstallerStatus KVRFile::GetCompressedFileSize(uint32_t* size, SFileHandle* file) {
    return CheckedSize(SFileGetFileCompressedSizeEntry(file), file, "KVRFile::GetCompressedFileSize", size);
}

// With no open file the position is 0 and the status is still success.
InstallerStatus KVRFile::GetArchivePosition(uint64_t* position) const {
    *position = handle_ != nullptr ? SFileGetFileDataOffsetEntry(handle_) : 0;
    return InstallerStatus();
}

bool KVRFile::GetStoredMD5(uint8_t md5[16]) const { return handle_ != nullptr && SFileGetFileMD5(handle_, md5); }

// All or nothing: a request for 100 bytes that yields 60 is an error, so callers need not look at
// a count. The buffer must have room for length bytes.
InstallerStatus KVRFile::Read(uint32_t length, void* buffer) {
    uint32_t count = 0;
    // The null test stands first, so the library is not called without a handle.
    if (handle_ == nullptr || !SFileReadFile(handle_, buffer, length, &count) || count != length) {
        const std::string archive = GetArchiveName();
        return MadeError(FormatLocalizedString("{MediaError%dReading%sin%sonDisk%s} {ContactTechSupport} (KVRFile::Read)",
                                               static_cast<int>(Zentrova::Error::GetLastError()),
                                               Native(GetFileName().c_str()).c_str(), Native(archive.c_str()).c_str(),
                                               GetMediaNameForPath(archive).c_str()));
    }
    return InstallerStatus();
}

// The buffer holds the whole file on success and is empty after every failure, so a caller cannot
// mistake part of a file for all of it.
InstallerStatus KVRFile::ReadEntireFile(const std::string& name, uint64_t archive,
                                        Zentrova::Util::Buffer<0, unsigned char>* buffer) {
    // A local object, so its destructor closes the file on each return path.
    KVRFile file;
    InstallerStatus status = file.Open(name, nullptr, archive, -1);
    if (status.code >= kInstallerError) {
        buffer->Resize(0);
        return status;
    }
    uint32_t size = 0;
    MergeStatus(status, GetFileSize(&size, file.GetHandle()));
    if (status.code < kInstallerError) {
        // Must come before the read, which writes size bytes to buffer->data.
        buffer->Resize(size);
        MergeStatus(status, file.Read(size, buffer->data));
    }
    if (status.code >= kInstallerError) {
        // Drops what a failed read may have left in the buffer.
        buffer->Resize(0);
    }
    return status;
}

InstallerStatus KVRFile::ReadEntireLooseFile(const std::string& name, Zentrova::Util::Buffer<0, unsigned char>* buffer) {
    // Archive 0 limits the lookup to the disk path, so a file of the same name in an open archive
    // is not taken.
    return ReadEntireFile(name, 0, buffer);
}

// ---- KVREnumerator --------------------------------------------------------------------------------

KVREnumerator::~KVREnumerator() { Close(); }

InstallerStatus KVREnumerator::Open(uint64_t archive, const std::string& prefix, uint32_t flags) {
    // One listing at a time: a second Open without a Close is refused, and the running listing is
    // left as it was.
    if (IsOpen()) {
        return MadeError(FormatLocalizedString("{File%sAlreadyOpenedAs%s} {ContactTechSupport} (KVREnumerator::Open)",
                                               GetArchiveDisplayName(archive).c_str(),
                                               GetArchiveDisplayName(archive_).c_str()));
    }
    Zentrova::Kevra::Enumerator* enumerator = nullptr;
    if (!SFileOpenArchiveEnumerator(archive, prefix.c_str(), flags, &enumerator) || enumerator == nullptr) {
        return MadeError(FormatLocalizedString("{ErrorReading%s} {ContactTechSupport} (KVREnumerator::Open)",
                                               GetArchiveDisplayName(archive).c_str()));
    }
    // The fields are set only after the library has succeeded, so a failed Open leaves the object
    // closed and ready for another try.
    enumerator_ = enumerator;
    archive_ = archive;
    return InstallerStatus();
}

// Gives one name per call. The end of the listing is a success with an empty name, so a loop has
// to stop on the empty name as well as on an error.
InstallerStatus KVREnumerator::Enumerate(std::string* name, bool* deleteMarker) {
    char buffer[1024] = {};
    // A listing that is not open answers 0 and so looks like one that has ended.
    const uint32_t code = enumerator_ != nullptr ? SFileEnumeratorNext(enumerator_, buffer, sizeof buffer) : 0;
    switch (code) {
    // At the end *deleteMarker is not written; it has a meaning only together with a name.
    case 0:
        name->clear();
        return InstallerStatus();
    // Both codes bring a name: 2 sets the marker to false and 4 sets it to true.
    case 2:
    case 4:
        *name = buffer;
        if (deleteMarker != nullptr) {
            *deleteMarker = code == 4;
        }
        return InstallerStatus();
    default:
        // The number in the message is the code just returned, not the library's last error.
        return MadeError(FormatLocalizedString("{Error%dReading%s} {ContactTechSupport} (KVREnumerator::Enumerate)",
                                               static_cast<int>(code), GetArchiveDisplayName(archive_).c_str()));
    }
}

InstallerStatus KVREnumerator::EnumerateName(std::string* name) { return Enumerate(name, nullptr); }

void KVREnumerator::Close() {
    if (enumerator_ != nullptr) {
        SFileCloseEnumerator(enumerator_);
        // Cleared so that a later Close, or the destructor, does not close the same enumerator
        // again.
        enumerator_ = nullptr;
    }
}

InstallerStatus KVREnumerator::CloseWithStatus() {
    Close();
    return InstallerStatus();
}

// ---- KVRArchive -----------------------------------------------------------------------------------

KVRArchive::~KVRArchive() { Close(); }

std::string KVRArchive::GetDisplayName() const { return GetArchiveDisplayName(handle_); }

// Names both the file asked for and the archive that is already open; place is the method that
// refused.
InstallerStatus KVRArchive::AlreadyOpen(const std::string& name, const char* place) const {
    return MadeError(FormatLocalizedString("{File%sAlreadyOpenedAs%s} {ContactTechSupport} (%s)", name.c_str(),
                                           GetDisplayName().c_str(), place));
}

InstallerStatus KVRArchive::Open(const std::string& path, uint32_t openParameter, uint32_t openFlags) {
    return OpenPath(path, nullptr, 0, openParameter, openFlags, false);
}

InstallerStatus KVRArchive::OpenThroughFileStack(const std::string& path, const void* key, uint32_t keyLength,
                                                 uint32_t openParameter, uint32_t openFlags) {
    return OpenPath(path, key, keyLength, openParameter, openFlags, true);
}

// Opens either by path or, with throughFileStack, on a plain file opened first with the given key.
// handle_ is set only on success, so a failed call leaves the object closed and it can be tried
// again.
InstallerStatus KVRArchive::OpenPath(const std::string& path, const void* key, uint32_t keyLength,
                                     uint32_t openParameter, uint32_t openFlags, bool throughFileStack) {
    if (IsOpen()) {
        return AlreadyOpen(path, "KVRArchive::Open");
    }
    const std::string native = ConvertToNativePath(path);
    uint64_t handle = 0;
    bool opened = false;
    if (!throughFileStack) {
        opened = SFileOpenArchive(native.c_str(), openParameter, openFlags | kArchiveOpenFlag, &handle);
    } else {
        SFileHandle* file = nullptr;
        // The key and its length matter on this route only; Open passes null and 0.
        if (Zentrova::Kevra::OpenPlainFile(native.c_str(), kPlainArchiveMode, key, keyLength, &file) && file != nullptr) {
            opened = SFileOpenArchiveOnFile(file, native.c_str(), openParameter, openFlags, &handle);
            // The close that follows may overwrite the last error, so it is saved and put back;
            // the message then gives the reason the archive did not open.
            const uint32_t error = SFileGetLastError();
            SFileCloseFile(file);  // the archive keeps its own reference
            SFileSetLastError(error);
        }
    }
    if (!opened || handle == 0) {
        // Tells an absent archive from one that is there but cannot be opened: a missing path
        // gives false, an existing file that is no archive gives true.
        presentButUnopenable_ = Zentrova::File::GetPathKind(native.c_str()) != 0;
        return Failure108(FormatLocalizedString("{Error%dOpening%s} {ContactTechSupport} (KVRArchive::Open)",
                                                LibraryError(), native.c_str()));
    }
    handle_ = handle;
    return InstallerStatus();
}

// Opens an archive stored as a file inside another one: the inner file is opened first, then an
// archive on top of its handle.
InstallerStatus KVRArchive::OpenKVRInKVR(const std::string& innerName, uint64_t outerArchive, uint32_t openParameter) {
    if (IsOpen()) {
        return AlreadyOpen(innerName, "KVRArchive::OpenKVRInKVR");
    }
    // Both names go into the messages, as "outer : inner", because the inner name alone does not
    // tell which archive held it.
    const std::string both = FormatString("%s : %s", GetArchiveDisplayName(outerArchive).c_str(), innerName.c_str());
    SFileHandle* file = nullptr;
    if (!SFileOpenFile(outerArchive, innerName.c_str(), 0, &file) || file == nullptr) {
        return Failure108(FormatLocalizedString(
            "{Error%dOpening%s} {ContactTechSupport} (KVRArchive::OpenKVRInKVR/SFileOpenFileEx)", LibraryError(),
            both.c_str()));
    }
    uint64_t handle = 0;
    const bool opened = SFileOpenArchiveOnFile(file, innerName.c_str(), openParameter, 0, &handle) && handle != 0;
    // Saved before the close for the same reason as in OpenPath.
    const uint32_t error = SFileGetLastError();
    // Closed on success as well, since the opened archive keeps its own reference to the file.
    SFileCloseFile(file);
    if (!opened) {
        // No test of the path is needed: the inner file has just been opened, so it is present.
        presentButUnopenable_ = true;
        SFileSetLastError(error);
        return Failure108(FormatLocalizedString(
            "{Error%dOpening%s} {ContactTechSupport} (KVRArchive::OpenKVRInKVR/SFileOpenArchive)", LibraryError(),
            both.c_str()));
    }
    handle_ = handle;
    return InstallerStatus();
}

InstallerStatus KVRArchive::Close() {
    // Closing an object that is not open is a success, so the destructor can call this in any
    // state.
    if (handle_ == 0) {
        return InstallerStatus();
    }
    // Taken before the close, because the display name is looked up through handle_, which is gone
    // by the time the message is made.
    const std::string name = GetDisplayName();
    const bool closed = SFileCloseArchive(handle_);
    // Cleared even when the close failed, so the same handle is not closed a second time by the
    // destructor.
    handle_ = 0;
    if (!closed) {
        return Failure108(FormatLocalizedString(
            "{Error%dClosing%s} {ContactTechSupport} (KVRArchive::Close/SFileCloseArchive)", LibraryError(), name.c_str()));
    }
    return InstallerStatus();
}
