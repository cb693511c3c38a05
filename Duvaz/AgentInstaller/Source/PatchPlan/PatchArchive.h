// A patch archive that this installer run opened and whose signature verified: the only kind of
// archive the patch readers take. Also the run's own set of open archives ("the open archives" of
// the patch readers): what this thread's run holds open, never archives of other threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "System/Status/InstallerStatus.h"
#include "System/Kevra/SFile.h"

class PatchArchive {
public:
    ~PatchArchive();
    PatchArchive(const PatchArchive&) = delete;
    PatchArchive& operator=(const PatchArchive&) = delete;

    uint64_t Handle() const { return handle_; }
    // The path it was opened with.
    const std::string& Path() const { return path_; }
    // The sub-folder a view shows, installer form with a trailing backslash; empty for a plain archive.
    std::string ViewFolder() const;

private:
    PatchArchive(uint64_t handle, std::string path);
    friend InstallerStatus OpenVerifiedPatchArchive(const std::string& path, std::unique_ptr<PatchArchive>* out);
    friend InstallerStatus OpenPatchArchiveView(const PatchArchive& archive, const std::string& folder,
                                                std::unique_ptr<PatchArchive>* out);

    uint64_t handle_;
    std::string path_;
};

// The extra text the signature of a patch archive covers.
inline constexpr const char* kPatchArchiveSignatureText = "ARCHIVE";

// Opens the archive at path (native or installer form) with priority 1000 and flags 0x8000 (0x8020
// for the extension "exe" in any case) and verifies its signature with the library's key setting over
// the archive and "ARCHIVE". Any failure closes it: ERROR id 108 "{File%sIsCorrupt}
// {TryDownloadingAgain}" with the native path, *out null. The archive joins the run's set.
InstallerStatus OpenVerifiedPatchArchive(const std::string& path, std::unique_ptr<PatchArchive>* out);

// A view of the names below folder (installer form) of a verified archive, with the archive's
// priority. ERROR id 108 "{File%sIsCorrupt} {TryDownloadingAgain}" when it cannot be opened.
InstallerStatus OpenPatchArchiveView(const PatchArchive& archive, const std::string& folder,
                                     std::unique_ptr<PatchArchive>* out);

// Reads the named file of the archive whole. A file that cannot be opened: ERROR id 108
// "{Error%dOpening%sInArchive%s} {ContactTechSupport} (KVRFile::OpenFromArchive)"; a failed read:
// ERROR with bytes emptied.
InstallerStatus ReadPatchArchiveFile(const PatchArchive& archive, const std::string& name, std::string* bytes);

// The run's set of open archives on this thread: the patch archives join while they are open; the
// engine's tome and the scan's archives join through RunArchiveScope.
class RunArchiveScope {
public:
    explicit RunArchiveScope(uint64_t handle);
    ~RunArchiveScope();
    RunArchiveScope(const RunArchiveScope&) = delete;
    RunArchiveScope& operator=(const RunArchiveScope&) = delete;

private:
    uint64_t handle_;
};

// Opens the named file in the first of the run's archives (in the library's lookup order, ascending
// handles) that holds it; *archive (may be null) gets that archive. False, *file null, when none does.
bool OpenRunArchiveFile(const std::string& name, SFileHandle** file, uint64_t* archive);
// Reads the named file whole from the run's archives. A file none of them holds: ERROR id 108
// "{Error%dOpening%sInArchive%s} {ContactTechSupport} (KVRFile::OpenFromArchive)" naming "<any>";
// a failed read: ERROR with bytes emptied.
InstallerStatus ReadRunArchiveFile(const std::string& name, std::string* bytes);
// The run's archive whose name equals name without regard to case; 0 when none.
uint64_t FindRunArchiveByName(const std::string& name);

// ---- Archives of the install (the installer's archive holder and enumerator, as the plan uses them) ----
// Opens the archive at path with the open parameter and flags (0x8000 added). ERROR "{Error%dOpening%s}
// {ContactTechSupport} (KVRArchive::Open)" when it does not open.
InstallerStatus OpenInstallArchive(const std::string& path, uint32_t openParameter, uint32_t flags, uint64_t* handle);
// One name after another of an archive (all names from the root, with options of the enumerator).
class ArchiveNames {
public:
    ArchiveNames() = default;
    ~ArchiveNames();
    ArchiveNames(const ArchiveNames&) = delete;
    ArchiveNames& operator=(const ArchiveNames&) = delete;
    // ERROR "{ErrorReading%s} {ContactTechSupport} (KVREnumerator::Open)" when it cannot be opened.
    InstallerStatus Open(uint64_t archive, uint32_t options);
    // The next name (installer form) and whether it is a deletion marker; the empty name at the end.
    // ERROR "{Error%dReading%s} {ContactTechSupport} (KVREnumerator::Enumerate)" for a name too long.
    InstallerStatus Next(std::string* name, bool* deletionMarker);

private:
    void* enumerator_ = nullptr;
    std::string archiveName_;
};

// The size of the named file in the first of the run's archives (in the library's lookup order,
// ascending handles) that holds it; false when none does or its size is above 4 GB.
bool FindRunArchiveFileSize(const std::string& name, uint32_t* size);
