// The data that travels between installer jobs. Each object is reference counted and freed with its
// last reference; a job touches only the data in its own slots, so none of them locks.
#pragma once

#include <cstdint>
#include <string>

#include "System/Status/InstallerStatus.h"
#include "System/Jobs/Jobs.h"
#include "System/Jobs/ThreadSafeQueue.h"
#include "System/Kevra/SFile.h"
#include "System/Util/Buffer.h"
#include "System/Util/Buffers.h"

class RepackTarget;

// A byte buffer that may carry a reference to an archive-library file (the source whose stored entry
// a write keeps, or the compressor whose entry describes the stored bytes).
class ManagedBuffer : public Zentrova::Jobs::JobData, public Zentrova::Util::Buffer<0, unsigned char> {
public:
    // size bytes, left unset (no array for 0).
    explicit ManagedBuffer(uint32_t size);
    // The same with a new reference to the open file.
    ManagedBuffer(uint32_t size, SFileHandle* file);
    ~ManagedBuffer() override;

    SFileHandle* GetSourceFile() const { return sourceFile_; }
    // Replaces any reference held by a new one to file (null: none).
    void SetSourceFile(SFileHandle* file);

private:
    SFileHandle* sourceFile_ = nullptr;
};

// Lends a buffer's bytes to the archive library as the stored data of a file (a compressor that
// writes its stored form there, or a file that decodes its sectors from there) and takes them back,
// with whatever size the writes left, when it goes. Before the bytes go back the file is pointed at
// an empty memory file of its own, so nothing the file does later reaches the buffer.
class BufferLoan {
public:
    explicit BufferLoan(Zentrova::Util::Buffer<0, unsigned char>& buffer);
    ~BufferLoan();
    BufferLoan(const BufferLoan&) = delete;
    BufferLoan& operator=(const BufferLoan&) = delete;

    // The lent bytes become file's stored data from offset 0; false when the memory file could not
    // be made or the file has no handler to take it.
    bool BackFile(SFileHandle* file);
    // Detaches the file and gives the bytes back now.
    void Return();

private:
    Zentrova::Util::Buffer<0, unsigned char>* buffer_;
    Zentrova::Memory::ByteArray lent_;
    SFileHandle* backed_ = nullptr;
};

// Job data that carries the controller's status queue (not owned).
class InstallerJobData : public Zentrova::Jobs::JobData {
public:
    explicit InstallerJobData(Zentrova::Util::ThreadSafeQueue<InstallerStatus>* queue) : statusQueue(queue) {}

    Zentrova::Util::ThreadSafeQueue<InstallerStatus>* statusQueue;
};

// One open archive-library file, closed with the data.
class HSFileJobData : public Zentrova::Jobs::JobData {
public:
    HSFileJobData() = default;
    ~HSFileJobData() override;

    SFileHandle* fileHandle = nullptr;
};

// The name of the file being patched and a word the patch application does not read.
class PatchJobParams : public Zentrova::Jobs::JobData {
public:
    PatchJobParams(std::string name, int32_t value) : fileName(std::move(name)), optionWord(value) {}

    std::string fileName;
    int32_t optionWord = 0;
};

// The plan of one patch work order: up to eight inputs (0 the base, 1 to 7 the patches in the order
// they apply; an empty name is an absent input), the input whose bytes arrive first, and what goes
// unchanged to the write.
class PatchSetupData : public Zentrova::Jobs::JobData {
public:
    static constexpr int kInputs = 8;

    uint32_t channel[kInputs] = {};
    std::string name[kInputs];
    uint8_t md5[kInputs][16] = {};  // all zero: no check
    uint32_t patchIndex = 0;
    RepackTarget* target = nullptr;  // not owned
    std::string destinationName;
    const std::string* options = nullptr;  // not owned
    float fraction = 0;
    uint64_t destinationOffset = ~uint64_t(0);  // all bits: none
    uint32_t allocatedSize = 0;
    uint64_t sourceArchive = 0;  // 0: the base is searched in the open archives
};

// Where a write job puts its bytes: the target (not owned) and the output handle it gave.
class RepackTargetData : public Zentrova::Jobs::JobData {
public:
    explicit RepackTargetData(RepackTarget* target) : target_(target) {}

    // Opens the output in the target with the raw-write flag 0x400 and keeps its handle.
    InstallerStatus Open(const std::string& name, const std::string& inputName, uint32_t size,
                         const std::string& options);
    RepackTarget* GetTarget() const { return target_; }
    uint32_t GetHandle() const { return handle_; }

private:
    RepackTarget* target_;
    uint32_t handle_ = 0;
};
