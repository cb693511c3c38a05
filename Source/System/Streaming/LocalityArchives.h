// What the locality helpers ask of the archive library about a file inside an archive: its entry,
// the archive's facts and its streaming file context, the patch chain, and the logical-to-stored
// mapping of an open file. The default answers come from the archive library (KevraLocality.cpp);
// tests put fakes in its place.
#pragma once

#include <cstdint>
#include <string>

namespace Zentrova::File {
struct FileHandle;
}

namespace Zentrova::Kevra {
struct FileHandle;
}

namespace Zentrova::Streaming {

// The facts of a file entry that locality needs. position is where the stored bytes begin in the
// archive's host file (the archive's start included); any of the flag bits 8-15 means the logical
// offsets must be mapped to stored ones.
struct ArchiveFileEntry {
    uint64_t position = 0;
    uint64_t storedSize = 0;
    uint64_t fileSize = 0;
    uint32_t flags = 0;
    bool patch = false;

    bool Compressed() const { return (flags & 0xFF00) != 0; }
};

struct StreamedFileRecord {
    uint64_t archive = 0;
    File::FileHandle* archiveContext = nullptr;  // the archive's streaming handle, none when not streamed
    ArchiveFileEntry entry;
};

// The digests of a patch: of the version it applies to and of the version it makes.
struct PatchDigests {
    uint8_t base[16] = {};
    uint8_t result[16] = {};
};

class LocalityArchives {
public:
    virtual ~LocalityArchives() = default;

    // The record of name in archive (0: searched through the open archives); with baseVersion, the
    // entry of the version a patch applies to.
    virtual bool GetFileRecord(uint64_t archive, const char* name, bool baseVersion, StreamedFileRecord* out) = 0;
    // False when the patch information cannot be read.
    virtual bool GetPatchDigests(uint64_t archive, const char* name, PatchDigests* out) = 0;
    // The archive's checksum block size (a view's parent's), 0 when it keeps no block checksums.
    virtual uint32_t ChecksumBlockSize(uint64_t archive) = 0;
    virtual uint32_t SectorSize(uint64_t archive) = 0;
    virtual uint32_t AttributeFlags(uint64_t archive) = 0;
    // Where the archive ends in its host file: its start there plus its size.
    virtual uint64_t ArchiveSize(uint64_t archive) = 0;
    // The archive's streaming file context, none when it is not streamed.
    virtual File::FileHandle* ArchiveContext(uint64_t archive) = 0;
    // The file stack's handle of the archive's host file (streamed or not), none for a folder archive.
    virtual File::FileHandle* HostFile(uint64_t archive) = 0;
    // The record of a block, followed to the archive that owns the data.
    virtual bool GetBlockRecord(uint64_t archive, uint32_t block, StreamedFileRecord* out) = 0;
    // The open archive of that name (without regard to case), 0 when none.
    virtual uint64_t FindOpenArchive(const char* name) = 0;

    // ---- Open files ----
    virtual Kevra::FileHandle* OpenFile(uint64_t archive, const char* name) = 0;
    virtual void CloseFile(Kevra::FileHandle* file) = 0;
    virtual bool FillFileRecord(Kevra::FileHandle* file, StreamedFileRecord* out) = 0;
    virtual std::string FileName(Kevra::FileHandle* file) = 0;
    virtual uint64_t FileArchive(Kevra::FileHandle* file) = 0;
    // The file's own streaming context (a loose file served by the streaming layer), else none.
    virtual File::FileHandle* FileContext(Kevra::FileHandle* file) = 0;
    // Turns a logical range of the open file into its stored range; false when the sector table
    // needed for it is not available.
    virtual bool MapToPhysical(Kevra::FileHandle* file, uint64_t* offset, uint64_t* length, bool span) = 0;
};

// The answers in use (the archive library's at start).
LocalityArchives* GetLocalityArchives();
// Null puts the archive library's back; the caller keeps ownership of the given one.
void SetLocalityArchives(LocalityArchives* archives);

}  // namespace Zentrova::Streaming
