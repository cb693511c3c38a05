// The error handler every file record carries: the IO handlers and layers ask it when they meet
// damage, and go on or fail by its answer. The base kind refuses everything; the repair-on-demand
// kind serves archives with MD5 blocks; the standalone kind collects the damaged items of a
// standalone repair.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "System/Kevra/FileRecord.h"

namespace Zentrova::Kevra {

class KvrErrorHandler {
public:
    KvrErrorHandler() = default;
    virtual ~KvrErrorHandler() = default;
    KvrErrorHandler(const KvrErrorHandler&) = delete;
    KvrErrorHandler& operator=(const KvrErrorHandler&) = delete;

    // Each refusing operation records code 104 with "'<operation>' error handler disabled for
    // '<file label>'." and answers false.
    virtual bool HandleInitSectorTableError(FileRecord* file, void* buffer, uint64_t offset, uint32_t length);
    virtual bool HandleReadChecksumError(FileRecord* file);
    // False, nothing recorded.
    virtual bool HandleBadData(uint32_t item);
    virtual bool HandleReadKVRFileError(FileRecord* file, void* buffer, uint64_t position, uint32_t* amount);
    virtual bool HandleWriteFileError(FileRecord* file, const void* buffer, uint64_t position);
    virtual bool HandleMD5BlockError(FileRecord* file, void* data, uint64_t md5ListPosition, uint32_t blockIndex,
                                     uint32_t blockSize, uint32_t amount, uint8_t* md5);
    virtual bool HandleNonStreamableFileError(FileRecord* file, void* buffer, uint64_t offset, uint32_t amount);
    // False.
    virtual bool HandleRepairItem(std::vector<uint32_t>* items);

protected:
    static bool Refuse(const char* operation, const FileRecord* file);
};

// The handler of files in archives with MD5 blocks while repair is enabled (RepairOnDemand.cpp):
// damaged ranges are marked remote and read again; unreadable cached files are reloaded from the
// next archive that holds them.
class KvrRepairOnDemandErrorHandler : public KvrErrorHandler {
public:
    bool HandleInitSectorTableError(FileRecord* file, void* buffer, uint64_t offset, uint32_t length) override;
    bool HandleMD5BlockError(FileRecord* file, void* data, uint64_t md5ListPosition, uint32_t blockIndex,
                             uint32_t blockSize, uint32_t amount, uint8_t* md5) override;
    bool HandleNonStreamableFileError(FileRecord* file, void* buffer, uint64_t offset, uint32_t amount) override;
};

// Collects every item HandleBadData is told of and hands the list out through HandleRepairItem.
class KvrStandaloneRepairErrorHandler : public KvrErrorHandler {
public:
    bool HandleBadData(uint32_t item) override;
    bool HandleRepairItem(std::vector<uint32_t>* items) override;

private:
    std::vector<uint32_t> items_;
};

inline constexpr size_t kErrorHandlerRoomSize =
    std::max({sizeof(KvrErrorHandler), sizeof(KvrRepairOnDemandErrorHandler), sizeof(KvrStandaloneRepairErrorHandler)});
inline constexpr size_t kErrorHandlerAlignment = alignof(KvrStandaloneRepairErrorHandler);

// The label of a file in log lines and error texts: "<archive name> # <file name>" for a file of an
// archive, the file name otherwise, "<invalid handle>" for none.
void FormatFileLabel(const FileRecord* file, char* out, size_t size);

}  // namespace Zentrova::Kevra
