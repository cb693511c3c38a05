#include "Duvaz/AgentInstaller/Source/Jobs/InstallerJobData.h"

#include <exception>

#include "Duvaz/AgentInstaller/Source/Script/RepackTarget.h"
#include "System/Kevra/ArchiveWrite.h"

ManagedBuffer::ManagedBuffer(uint32_t size) { Resize(size); }

ManagedBuffer::ManagedBuffer(uint32_t size, SFileHandle* file) : ManagedBuffer(size) { SetSourceFile(file); }

ManagedBuffer::~ManagedBuffer() { SetSourceFile(nullptr); }

void ManagedBuffer::SetSourceFile(SFileHandle* file) {
    SFileHandle* copy = nullptr;
    if (file != nullptr) {
        SFileDuplicateFileHandle(&copy, file);
    }
    if (sourceFile_ != nullptr) {
        SFileCloseFile(sourceFile_);
    }
    sourceFile_ = copy;
}

BufferLoan::BufferLoan(Zentrova::Util::Buffer<0, unsigned char>& buffer) : buffer_(&buffer) {
    // Both types are the core's exact-size heap blocks, freed and resized by the same calls.
    lent_.size = buffer.size;
    lent_.bytes = buffer.data;
    buffer.size = 0;
    buffer.data = nullptr;
}

BufferLoan::~BufferLoan() { Return(); }

namespace {

// Points file's stored data at a new memory file over bytes (null: one with a buffer of its own).
bool SetMemoryBacking(SFileHandle* file, Zentrova::Memory::ByteArray* bytes) {
    SFileHandle* memory = nullptr;
    if (!SFileOpenMemoryFile(&memory, bytes) || memory == nullptr) {
        return false;
    }
    // The file keeps its own reference to the memory file.
    const bool backed = Zentrova::Kevra::SetFileBacking(file, Zentrova::Kevra::RecordOf(memory), 0);
    SFileCloseFile(memory);
    return backed;
}

}  // namespace

bool BufferLoan::BackFile(SFileHandle* file) {
    if (buffer_ == nullptr || backed_ != nullptr || !SetMemoryBacking(file, &lent_)) {
        return false;
    }
    backed_ = file;
    return true;
}

void BufferLoan::Return() {
    if (buffer_ == nullptr) {
        return;
    }
    if (backed_ != nullptr && !SetMemoryBacking(backed_, nullptr)) {
        // No memory for an empty stand-in: the file would keep pointing at bytes about to go.
        std::terminate();
    }
    backed_ = nullptr;
    buffer_->Resize(0);
    buffer_->size = lent_.size;
    buffer_->data = lent_.bytes;
    lent_.size = 0;
    lent_.bytes = nullptr;
    buffer_ = nullptr;
}

HSFileJobData::~HSFileJobData() {
    if (fileHandle != nullptr) {
        SFileCloseFile(fileHandle);
    }
}

InstallerStatus RepackTargetData::Open(const std::string& name, const std::string& inputName, uint32_t size,
                                       const std::string& options) {
    return target_->Open(name, inputName, size, options, 0x400, &handle_);
}
