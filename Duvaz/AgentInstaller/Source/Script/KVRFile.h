// The installer's archive readers over the archive library's flat calls: KVRFile (one file of an
// archive, or a loose file read through the library), KVREnumerator (the names of an archive or a
// folder) and KVRArchive (one open archive). Their statuses carry localized texts that end in the
// failing place, so callers pass a failure on unchanged. Each object belongs to one thread at a
// time and closes what it holds when it goes.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "System/Status/InstallerStatus.h"
#include "System/Kevra/SFile.h"
#include "System/Util/Buffer.h"

namespace Zentrova::Kevra {
class Enumerator;
}  // namespace Zentrova::Kevra

using KVRDigest = std::array<uint8_t, 16>;

class KVRFile {
public:
    KVRFile() = default;
    ~KVRFile();
    KVRFile(const KVRFile&) = delete;
    KVRFile& operator=(const KVRFile&) = delete;

    // Opens name in archive (0: a loose file at that path). md5 all zero or null: no digest check;
    // expectedSize negative: any size, else the file's size must be exactly that. On success the
    // object takes the archive handle. An open object's earlier handle is not closed: open a closed one.
    InstallerStatus Open(const std::string& name, const uint8_t* md5, uint64_t archive, int64_t expectedSize);
    InstallerStatus OpenWithMD5(const std::string& name, KVRDigest md5);
    InstallerStatus OpenWithFlags(const std::string& name, uint64_t archive, uint32_t openFlags = 0);
    // The worker of the opens, also used by the job builders: the handle goes to *file.
    static InstallerStatus OpenFromArchive(const std::string& name, const uint8_t* md5, uint64_t archive,
                                           uint32_t openFlags, SFileHandle** file, int64_t expectedSize);
    // The same with a block index where the lookup starts.
    static InstallerStatus OpenFromArchiveWithEntry(const std::string& name, const uint8_t* md5, uint64_t archive,
                                                    uint32_t openFlags, SFileHandle** file, int64_t expectedSize,
                                                    uint32_t entryHint);
    // Any size; the open file then no longer holds its archive, so it stays readable after the
    // archive is closed.
    static InstallerStatus OpenDetached(const std::string& name, const uint8_t* md5, uint64_t archive,
                                        uint32_t openFlags, SFileHandle** file);
    // Finds name without opening it: the object takes the archive it lies in. ERROR 108 (no text)
    // when it is not there.
    InstallerStatus LookupInArchive(const std::string& name, const uint8_t* md5, uint64_t archive);

    void Close();
    InstallerStatus CloseWithStatus();
    bool IsOpen() const { return handle_ != nullptr; }
    SFileHandle* GetHandle() const { return handle_; }
    uint64_t GetArchive() const { return archive_; }
    std::string GetFileName() const;
    // The archive's path name, "<unknown>" for archive 0.
    std::string GetArchiveName() const;

    // Sizes of 4 GB or more are refused: the out values are 32 bits wide.
    static InstallerStatus GetFileSize(uint32_t* size, SFileHandle* file);
    static InstallerStatus GetCompressedFileSize(uint32_t* size, SFileHandle* file);
    InstallerStatus GetOpenFileSize(uint32_t* size) const { return GetFileSize(size, handle_); }
    InstallerStatus GetArchivePosition(uint64_t* position) const;
    bool GetStoredMD5(uint8_t md5[16]) const;
    InstallerStatus Read(uint32_t length, void* buffer);

    // The whole file, or an ERROR with an empty buffer.
    static InstallerStatus ReadEntireFile(const std::string& name, uint64_t archive,
                                          Zentrova::Util::Buffer<0, unsigned char>* buffer);
    static InstallerStatus ReadEntireLooseFile(const std::string& name, Zentrova::Util::Buffer<0, unsigned char>* buffer);

private:
    uint64_t archive_ = 0;
    SFileHandle* handle_ = nullptr;
};

class KVREnumerator {
public:
    KVREnumerator() = default;
    ~KVREnumerator();
    KVREnumerator(const KVREnumerator&) = delete;
    KVREnumerator& operator=(const KVREnumerator&) = delete;

    InstallerStatus Open(uint64_t archive, const std::string& prefix, uint32_t flags);
    // The next name; an empty name after the last one.
    InstallerStatus Enumerate(std::string* name, bool* deleteMarker);
    InstallerStatus EnumerateName(std::string* name);
    void Close();
    InstallerStatus CloseWithStatus();
    bool IsOpen() const { return enumerator_ != nullptr; }

private:
    Zentrova::Kevra::Enumerator* enumerator_ = nullptr;
    uint64_t archive_ = 0;
};

class KVRArchive {
public:
    KVRArchive() = default;
    ~KVRArchive();
    KVRArchive(const KVRArchive&) = delete;
    KVRArchive& operator=(const KVRArchive&) = delete;

    // openParameter is the number the library keeps with the archive (its priority).
    InstallerStatus Open(const std::string& path, uint32_t openParameter, uint32_t openFlags);
    // Opens the path as a plain file through a new archive IO stack with the key (length 0: none).
    InstallerStatus OpenThroughFileStack(const std::string& path, const void* key, uint32_t keyLength,
                                         uint32_t openParameter, uint32_t openFlags);
    // An archive stored as a file of an open archive.
    InstallerStatus OpenKVRInKVR(const std::string& innerName, uint64_t outerArchive, uint32_t openParameter);
    InstallerStatus Close();
    bool IsOpen() const { return handle_ != 0; }
    std::string GetDisplayName() const;
    uint64_t GetHandle() const { return handle_; }
    // After a failed open: whether something exists at the path (a damaged archive, not a missing one).
    bool IsPresentButUnopenable() const { return presentButUnopenable_; }

private:
    InstallerStatus AlreadyOpen(const std::string& name, const char* place) const;
    InstallerStatus OpenPath(const std::string& path, const void* key, uint32_t keyLength, uint32_t openParameter,
                             uint32_t openFlags, bool throughFileStack);

    bool presentButUnopenable_ = false;
    uint64_t handle_ = 0;
};
