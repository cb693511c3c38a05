// Walking the names of an archive (from its listfile name list, in name or block order) or the disk
// entries under a folder archive's folder. Names come back relative to the enumerator's path, with
// '\\' separators. An enumerator is used by one thread at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "System/Kevra/Archive.h"

namespace Zentrova::Kevra {

// Enumerator flags.
inline constexpr uint32_t kEnumRecursive = 0x1;
inline constexpr uint32_t kEnumFiles = 0x2;
inline constexpr uint32_t kEnumFolders = 0x4;
inline constexpr uint32_t kEnumDeletionMarkers = 0x8;
inline constexpr uint32_t kEnumBlockOrder = 0x10;

// Next's results.
enum EnumResult : uint32_t {
    kEnumEnd = 0,
    kEnumEndIncomplete = 1,  // the listfile does not name every file
    kEnumFile = 2,
    kEnumFolder = 3,
    kEnumDeletionMarker = 4,
    kEnumTooLong = 6,        // the name does not fit the buffer; the enumeration has ended
};

class Enumerator {
public:
    // Takes over one reference to archive.
    Enumerator(ArchiveRecord* archive, uint32_t flags);
    virtual ~Enumerator();
    Enumerator(const Enumerator&) = delete;
    Enumerator& operator=(const Enumerator&) = delete;

    virtual bool Reset() = 0;
    virtual uint32_t Next(char* buffer, uint32_t size) = 0;
    virtual bool SetFilter(const char* path);
    // '/' becomes '\\' and a non-empty path gets a trailing '\\'.
    virtual void SetPath(const char* path);

    const std::string& Prefix() const { return prefix_; }

protected:
    ArchiveRecord* archive_;
    uint32_t flags_;
    std::string prefix_;
};

class OnDiskEnumerator : public Enumerator {
public:
    using Enumerator::Enumerator;

    bool Reset() override;
    uint32_t Next(char* buffer, uint32_t size) override;

private:
    // Adds the entries of a disk folder to the queues; true when a folder was added.
    bool Walk(const std::string& folder);
    // The part of a full disk path beyond the prefix, with '\\' separators.
    std::string Relative(const std::string& path) const;
    uint32_t Overflow();

    std::deque<std::string> files_;
    std::deque<std::string> folders_;
};

class KVREnumerator : public Enumerator {
public:
    KVREnumerator(ArchiveRecord* archive, uint32_t flags);
    ~KVREnumerator() override;

    bool Reset() override;
    uint32_t Next(char* buffer, uint32_t size) override;
    bool SetFilter(const char* path) override;

protected:
    // The walked list: the archive's name list here. The caller holds the archive's mutex.
    virtual size_t PairCount() const;
    virtual bool PairAt(size_t at, std::string* name, uint32_t* blockIndex) const;
    // Takes one use of the archive's name list (once per enumerator); its complete flag.
    bool AcquireNames();
    void StartReportedFolders(const std::string& root);
    // The folder to report for name, or an empty text.
    std::string FolderCandidate(const std::string& name);

    bool listfileComplete_ = false;
    size_t cursor_ = 0;
    std::set<std::string> reported_;  // lower-cased
    bool acquired_ = false;
};

class KVREnumeratorBlockOrder : public KVREnumerator {
public:
    using KVREnumerator::KVREnumerator;

    bool Reset() override;

protected:
    size_t PairCount() const override { return byBlock_.size(); }
    bool PairAt(size_t at, std::string* name, uint32_t* blockIndex) const override;

private:
    std::vector<std::pair<uint32_t, const char*>> byBlock_;
};

}  // namespace Zentrova::Kevra

bool SFileOpenArchiveEnumerator(uint64_t archive, const char* path, uint32_t flags,
                                Zentrova::Kevra::Enumerator** enumerator);
uint32_t SFileEnumeratorNext(Zentrova::Kevra::Enumerator* enumerator, char* buffer, uint32_t size);
bool SFileEnumeratorSetPath(Zentrova::Kevra::Enumerator* enumerator, const char* path);
bool SFileCloseEnumerator(Zentrova::Kevra::Enumerator* enumerator);
bool SFileIsDeletionMarker(uint64_t archive, const char* name, uint32_t openFlags);
bool SFileIsArchivePopulated(uint64_t archive);
