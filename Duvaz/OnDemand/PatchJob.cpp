#include "Duvaz/OnDemand/PatchJob.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "System/Kevra/ArchiveWrite.h"
#include "System/Kevra/SFile.h"

namespace Duvaz {
namespace {

constexpr uint32_t kReadPiece = 1u << 20;

// The whole source in pieces, so that what is held grows with the bytes that arrive and never with a
// size a record claims (a patched file's size is the patch's word). False on a failed or short read,
// and when memory runs out.
bool ReadGrowing(SFileHandle* source, uint64_t size, std::vector<char>* out) {
    try {
        out->clear();
        while (out->size() < size) {
            const size_t at = out->size();
            const auto piece = static_cast<uint32_t>(std::min<uint64_t>(kReadPiece, size - at));
            out->resize(at + piece);
            uint32_t count = 0;
            if (!SFileReadFile(source, out->data() + at, piece, &count) || count != piece) {
                return false;
            }
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

}  // namespace

bool PatchJob::Execute() {
    const int32_t code = Write();
    if (code != 0) {
        // A job that failed is never counted a success: its owner learns of it.
        NotifyCompletion(code);
        return false;
    }
    return true;
}

int32_t PatchJob::Write() {
    SFileHandle* source = GetSource() ? GetSource()->GetHandle() : nullptr;
    const uint64_t size = source != nullptr ? SFileGetFileSize(source) : UINT64_MAX;
    if (size == UINT64_MAX || size > UINT32_MAX) {
        ReportError(kJobErrorSource, "PATCH SOURCE_READ");
        return kJobErrorSource;
    }
    char stackBuffer[kStackBufferSize];
    std::vector<char> heapBuffer;
    char* buffer = stackBuffer;
    SFileSetFilePointer(source, 0, 0);
    bool read = true;
    if (size > sizeof(stackBuffer)) {
        read = ReadGrowing(source, size, &heapBuffer);
        buffer = heapBuffer.data();
    } else if (size > 0) {
        uint32_t count = 0;
        read = SFileReadFile(source, buffer, static_cast<uint32_t>(size), &count) && count == size;
    }
    if (!read) {
        ReportError(kJobErrorSource, "PATCH SOURCE_READ");
        return kJobErrorSource;
    }
    uint8_t expected[16] = {};
    SFileGetFileMD5(source, expected);

    const char* name = GetOutputName().c_str();
    SFileHandle* target = nullptr;
    if (!SFileCreateFile(targetArchive_, name, static_cast<uint32_t>(size), kCreateFlags, &target)) {
        ReportError(kJobErrorDisk, "PATCH DEST_CREATE");
        return kJobErrorDisk;
    }
    int32_t code = 0;
    uint8_t written[16] = {};
    if (size > 0 && !SFileWriteFile(target, buffer, static_cast<uint32_t>(size))) {
        ReportError(kJobErrorDisk, "PATCH DEST_WRITE");
        code = kJobErrorDisk;
    } else if (!SFileGetFileMD5(target, written)) {
        ReportError(kJobErrorSource, "PATCH SOURCE_READ_MD5");
        code = kJobErrorSource;
    }
    SFileCloseFile(target);
    if (code == 0 && std::memcmp(expected, written, sizeof(written)) != 0) {
        ReportError(kJobErrorDisk, "PATCH DEST_MD5_MISMATCH");
        SFileDeleteFile(targetArchive_, name, 0);
        code = kJobErrorDisk;
    }
    return code;
}

}  // namespace Duvaz
