/*
 * Opens, authenticates and reads archives, and keeps a per-thread list of the handles that lookups
 * by bare file name search. A PatchArchive joins the list on construction and leaves it when
 * destroyed, while RunArchiveScope lists a handle it does not own. Reads through a PatchArchive go
 * to that one archive; the run functions try the listed handles until one has the file.
 * OpenInstallArchive and ArchiveNames stand apart from the list and work on plain handles.
 * Failures come back as an InstallerStatus or false, with the text built from the library's last
 * error where one is used.
 */
#include "Duvaz/AgentInstaller/Source/PatchPlan/PatchArchive.h"

#include <algorithm>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "System/Kevra/Archive.h"
#include "System/Kevra/Enumerators.h"
#include "System/Kevra/SFile.h"
#include "System/Kevra/Signature.h"
#include "System/String/String.h"

namespace {

// Handles this thread's installer run holds, in the order they joined.
thread_local std::vector<uint64_t> runArchives;

// Duplicates are kept on purpose of the pairing: each join is undone by exactly one LeaveRun, so a
// handle listed twice stays listed until both holders are gone.
void JoinRun(uint64_t handle) { runArchives.push_back(handle); }

void LeaveRun(uint64_t handle) {
    // Searches from the back so that the latest join of a handle goes first. With 5, 7, 5 listed,
    // leaving 5 gives 5, 7.
    auto it = std::find(runArchives.rbegin(), runArchives.rend(), handle);
    if (it != runArchives.rend()) {
        // The base of a reverse iterator points one element past it, so it is advanced once to
        // make the base land on the found element itself.
        runArchives.erase(std::next(it).base());
    }
}

std::string ArchiveName(uint64_t handle) {
    char name[1024];
    return SFileGetArchiveName(handle, name, sizeof name) ? std::string(name) : std::string("<unknown>");
}

// Shared by a failed open, a failed signature check and a failed view, so the user sees one
// message for all three.
InstallerStatus CorruptArchiveStatus(const std::string& nativePath) {
    return InstallerStatus(kInstallerError,
                           FormatLocalizedString("{File%sIsCorrupt} {TryDownloadingAgain}", nativePath.c_str()),
                           {108, ""});
}

bool HasExeExtension(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    const size_t dot = path.find_last_of('.');
    // A dot before the last separator belongs to a folder: "a.exe/patch" has no extension, while
    // "a/patch.EXE" counts as exe.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        return false;
    }
    std::string extension = path.substr(dot + 1);
    return ToLowerCase(extension) == "exe";
}

}  // namespace

// Takes over the handle: from here on only the destructor closes it.
PatchArchive::PatchArchive(uint64_t handle, std::string path) : handle_(handle), path_(std::move(path)) {
    JoinRun(handle_);
}

PatchArchive::~PatchArchive() {
    // Leaves the list before closing, so a lookup never meets a handle that is already closed.
    LeaveRun(handle_);
    SFileCloseArchive(handle_);
}

std::string PatchArchive::ViewFolder() const {
    Zentrova::Kevra::ArchiveRecord* record = GetArchivePtr(handle_, false);
    // A plain archive gives the empty string, and so does a handle without a record.
    if (record == nullptr || !record->IsView()) {
        return "";
    }
    std::string folder = record->secondName;
    // An empty folder stays empty; a backslash alone would no longer read as "no folder".
    if (!folder.empty()) {
        EnsureTrailingChar(folder, '\\');
    }
    return folder;
}

InstallerStatus OpenVerifiedPatchArchive(const std::string& path, std::unique_ptr<PatchArchive>* out) {
    out->reset();
    const std::string nativePath = ConvertToNativePath(path);
    const uint32_t flags = HasExeExtension(nativePath) ? 0x8020u : 0x8000u;
    uint64_t handle = 0;
    if (!SFileOpenArchive(nativePath.c_str(), 1000, flags, &handle)) {
        return CorruptArchiveStatus(nativePath);
    }
    uint32_t result = Zentrova::Kevra::kSignatureNotChecked;
    const bool verified =
        SFileAuthenticateArchiveEx(handle, &result, nullptr, 0, nullptr, 0, kPatchArchiveSignatureText);
    // Both tests are needed: the call may succeed and still report a result other than
    // authenticated. The result starts as not checked, so an untouched value also refuses the
    // archive.
    if (!verified || result != Zentrova::Kevra::kSignatureAuthenticated) {
        // No PatchArchive owns the handle yet, so it must be closed by hand on this path.
        SFileCloseArchive(handle);
        return CorruptArchiveStatus(nativePath);
    }
    out->reset(new PatchArchive(handle, nativePath));
    return InstallerStatus();
}

InstallerStatus OpenPatchArchiveView(const PatchArchive& archive, const std::string& folder,
                                     std::unique_ptr<PatchArchive>* out) {
    out->reset();
    uint64_t view = 0;
    if (!SFileOpenArchiveView(archive.Handle(), folder.c_str(), 1000, &view)) {
        return CorruptArchiveStatus(archive.Path());
    }
    // The view has its own handle, which joins the run's list beside its parent's, but it carries
    // the parent's path, so messages name the real archive file.
    out->reset(new PatchArchive(view, archive.Path()));
    return InstallerStatus();
}

InstallerStatus ReadPatchArchiveFile(const PatchArchive& archive, const std::string& name, std::string* bytes) {
    bytes->clear();
    SFileHandle* file = nullptr;
    // Success needs both the return value 1 and a handle. A handle that comes with any other
    // result is still closed below.
    if (SFileOpenFileEx(archive.Handle(), name.c_str(), nullptr, 0, &file, nullptr, -1) != 1 || file == nullptr) {
        if (file != nullptr) {
            SFileCloseFile(file);
        }
        return InstallerStatus(
            kInstallerError,
            FormatLocalizedString("{Error%dOpening%sInArchive%s} {ContactTechSupport} (KVRFile::OpenFromArchive)",
                                  static_cast<int>(SFileGetLastError()), name.c_str(),
                                  ArchiveName(archive.Handle()).c_str()),
            {108, ""});
    }
    const bool ok = SFileReadWholeFile(file, bytes);
    SFileCloseFile(file);
    if (!ok) {
        return InstallerStatus(kInstallerError,
                               FormatLocalizedString("{Error%dReading%s} {ContactTechSupport} (KVRFile::Read)",
                                                     static_cast<int>(SFileGetLastError()), name.c_str()));
    }
    return InstallerStatus();
}

// Only lists the handle; closing it remains the job of whoever opened it, and the scope should end
// before that.
RunArchiveScope::RunArchiveScope(uint64_t handle) : handle_(handle) { JoinRun(handle_); }
RunArchiveScope::~RunArchiveScope() { LeaveRun(handle_); }

bool OpenRunArchiveFile(const std::string& name, SFileHandle** file, uint64_t* archive) {
    *file = nullptr;
    // Sorts a copy, because the list itself must keep join order for LeaveRun and
    // FindRunArchiveByName. If 9 joined before 4 and both hold the name, 4 is tried first and
    // wins.
    std::vector<uint64_t> handles = runArchives;
    std::sort(handles.begin(), handles.end());
    for (uint64_t handle : handles) {
        SFileHandle* opened = nullptr;
        if (SFileOpenFileEx(handle, name.c_str(), nullptr, 0, &opened, nullptr, -1) == 1 && opened != nullptr) {
            *file = opened;
            if (archive != nullptr) {
                *archive = handle;
            }
            // The caller now owns the open file and must close it.
            return true;
        }
        if (opened != nullptr) {
            SFileCloseFile(opened);
        }
    }
    return false;
}

InstallerStatus ReadRunArchiveFile(const std::string& name, std::string* bytes) {
    bytes->clear();
    SFileHandle* file = nullptr;
    if (!OpenRunArchiveFile(name, &file, nullptr)) {
        return InstallerStatus(
            kInstallerError,
            FormatLocalizedString("{Error%dOpening%sInArchive%s} {ContactTechSupport} (KVRFile::OpenFromArchive)",
                                  static_cast<int>(SFileGetLastError()), name.c_str(), "<any>"),
            {108, ""});
    }
    const bool ok = SFileReadWholeFile(file, bytes);
    SFileCloseFile(file);
    if (!ok) {
        // Drops whatever a failed read may have left, so callers never see partial contents.
        bytes->clear();
        return InstallerStatus(kInstallerError,
                               FormatLocalizedString("{Error%dReading%s} {ContactTechSupport} (KVRFile::Read)",
                                                     static_cast<int>(SFileGetLastError()), name.c_str()));
    }
    return InstallerStatus();
}

uint64_t FindRunArchiveByName(const std::string& name) {
    // Either separator may name the archive.
    const std::string wanted = ConvertToNativePath(name);
    // Goes in join order, not by ascending handle, so among archives of equal name the earliest
    // joined is returned.
    for (uint64_t handle : runArchives) {
        if (Zentrova::String::CompareNoCase(ConvertToNativePath(ArchiveName(handle)).c_str(), wanted.c_str()) == 0) {
            return handle;
        }
    }
    return 0;
}

bool FindRunArchiveFileSize(const std::string& name, uint32_t* size) {
    SFileHandle* file = nullptr;
    if (!OpenRunArchiveFile(name, &file, nullptr)) {
        return false;
    }
    const uint64_t fileSize = SFileGetFileSize(file);
    SFileCloseFile(file);
    // UINT64_MAX is refused as no usable size. The largest size accepted is 4294967295, the most
    // that fits the 32-bit result; on failure the output is left unwritten.
    if (fileSize == UINT64_MAX || fileSize > 0xFFFFFFFFull) {
        return false;
    }
    *size = static_cast<uint32_t>(fileSize);
    return true;
}

InstallerStatus OpenInstallArchive(const std::string& path, uint32_t openParameter, uint32_t flags, uint64_t* handle) {
    *handle = 0;
    const std::string native = ConvertToNativePath(path);
    // The handle is handed out bare: it does not join the run's list, and the caller has to close
    // it.
    if (!SFileOpenArchive(native.c_str(), openParameter, flags | 0x8000u, handle)) {
        *handle = 0;
        return InstallerStatus(kInstallerError,
                               FormatLocalizedString("{Error%dOpening%s} {ContactTechSupport} (KVRArchive::Open)",
                                                     static_cast<int>(SFileGetLastError()), native.c_str()));
    }
    return InstallerStatus();
}

ArchiveNames::~ArchiveNames() {
    if (enumerator_ != nullptr) {
        SFileCloseEnumerator(static_cast<Zentrova::Kevra::Enumerator*>(enumerator_));
    }
}

// One object serves one successful Open, since the enumerator is released only by the destructor;
// a second call is refused even after the names have run out. After a failed open the member is
// still null, so another try is possible.
InstallerStatus ArchiveNames::Open(uint64_t archive, uint32_t options) {
    archiveName_ = ArchiveName(archive);
    Zentrova::Kevra::Enumerator* enumerator = nullptr;
    if (enumerator_ != nullptr) {
        return InstallerStatus(kInstallerError,
                               FormatLocalizedString("{File%sAlreadyOpenedAs%s} {ContactTechSupport} "
                                                     "(KVREnumerator::Open)",
                                                     archiveName_.c_str(), archiveName_.c_str()));
    }
    if (!SFileOpenArchiveEnumerator(archive, "", options, &enumerator) || enumerator == nullptr) {
        return InstallerStatus(kInstallerError,
                               FormatLocalizedString("{ErrorReading%s} {ContactTechSupport} (KVREnumerator::Open)",
                                                     archiveName_.c_str()));
    }
    enumerator_ = enumerator;
    return InstallerStatus();
}

// Needs a successful Open first. Each call returns at the first file or deletion marker, so
// callers loop until the name comes back empty with a success status.
InstallerStatus ArchiveNames::Next(std::string* name, bool* deletionMarker) {
    name->clear();
    *deletionMarker = false;
    char buffer[1025];
    for (;;) {
        const uint32_t kind =
            SFileEnumeratorNext(static_cast<Zentrova::Kevra::Enumerator*>(enumerator_), buffer, sizeof buffer);
        switch (kind) {
        case Zentrova::Kevra::kEnumEnd:
        // Both kinds of end are reported alike, as success with the empty name.
        case Zentrova::Kevra::kEnumEndIncomplete:
            return InstallerStatus();
        case Zentrova::Kevra::kEnumFile:
        case Zentrova::Kevra::kEnumDeletionMarker:
            *name = buffer;
            *deletionMarker = kind == Zentrova::Kevra::kEnumDeletionMarker;
            return InstallerStatus();
        case Zentrova::Kevra::kEnumFolder:
            // Continues the outer loop, as folders are passed over and never returned.
            continue;
        default:
            return InstallerStatus(kInstallerError,
                                   FormatLocalizedString("{Error%dReading%s} {ContactTechSupport} "
                                                         "(KVREnumerator::Enumerate)",
                                                         static_cast<int>(kind), archiveName_.c_str()));
        }
    }
}
