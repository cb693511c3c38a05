#include "Duvaz/OnDemand/PatchJob.h"

#include <cstring>
#include <memory>

#include "System/Kevra/ArchiveWrite.h"
#include "System/Kevra/SFile.h"

namespace Duvaz {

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
    std::unique_ptr<char[]> heapBuffer;
    char* buffer = stackBuffer;
    if (size > sizeof(stackBuffer)) {
        heapBuffer.reset(new char[size]);
        buffer = heapBuffer.get();
    }
    SFileSetFilePointer(source, 0, 0);
    uint32_t count = 0;
    if (size > 0 && (!SFileReadFile(source, buffer, static_cast<uint32_t>(size), &count) || count != size)) {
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
