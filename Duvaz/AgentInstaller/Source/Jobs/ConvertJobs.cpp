/*
 * Turns the bytes of one job into another form for the next: plain bytes into an archive's stored
 * form, and Ogg Vorbis into WAV. Both jobs take their inputs by position, treat a missing or
 * wrongly typed one as a failure, and set a result only once the conversion has fully succeeded.
 * On failure they report an error and return false.
 */
#include "Duvaz/AgentInstaller/Source/Jobs/ConvertJobs.h"

#include <string>

#include "Duvaz/AgentInstaller/Source/Jobs/InstallerJobData.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/Jobs/ReadJobs.h"
#include "Shared/Shared/OggConverter/OggConverter.h"
#include "System/Error/Error.h"
#include "System/Kevra/ArchiveWrite.h"

bool CompressJob::Run() {
    auto* compressorData = dynamic_cast<HSFileJobData*>(GetInput(0));
    auto* plain = dynamic_cast<ManagedBuffer*>(GetInput(1));
    SFileHandle* compressor = compressorData != nullptr ? compressorData->fileHandle : nullptr;
    bool done = false;
    uint64_t storedSize = 0;
    // The plain size is set on the compressor first, because the result buffer is then sized from
    // the compressor's file size and the write comes last.
    if (compressor != nullptr && plain != nullptr && SFileSetEndOfFile(compressor, plain->size)) {
        const uint64_t size = SFileGetFileSize(compressor);
        // The buffer's size is 32-bit; a larger value would be cut by the cast and give too small
        // a buffer.
        if (size <= UINT32_MAX) {
            Zentrova::Jobs::RefPtr<ManagedBuffer> stored(new ManagedBuffer(static_cast<uint32_t>(size), compressor));
            // The compressor writes the stored form straight into the result's bytes.
            BufferLoan loan(*stored);
            // The buffer has to back the file before the write, or the stored bytes would not land
            // in it. The loan is returned before the buffer is resized and published.
            if (loan.BackFile(compressor) && SFileWriteFile(compressor, plain->data, plain->size)) {
                loan.Return();
                storedSize = SFileGetFileCompressedSize(compressor);
                // The stored size is known only after the write. The buffer is trimmed to it, and
                // a size beyond the buffer counts as a failure, since those bytes could not be in
                // it.
                if (storedSize <= stored->size) {
                    stored->Resize(static_cast<uint32_t>(storedSize));
                    SetResult(stored.Get());
                    done = true;
                }
            }
        }
    }
    // The compressor may be null here when the input was missing, and the failure report then
    // carries an empty name.
    const char* rawName = compressor != nullptr ? SFileGetFileName(compressor) : nullptr;
    const std::string name = ConvertToNativePath(rawName != nullptr ? rawName : "");
    if (done) {
        LogJobLine(" [Succeeded-CompressJob] compressing %s, size %llu\n", name.c_str(),
                   static_cast<unsigned long long>(storedSize));
        return true;
    }
    const int error = Zentrova::Error::GetLastError();
    AbandonOrReportMediaError(*this, FormatString(" [Failed-CompressJob] error %d compressing %s\n", error, name.c_str()),
                              FormatString("WARNING: error %d compressing %s ", error, name.c_str()),
                              FormatLocalizedString("{MediaError%dReading%sonDisk%s} : CompressJob::Execute", error,
                                                    name.c_str(), GetMediaNameForPath(name).c_str()));
    return false;
}

bool OggVorbisToWavJob::Run() {
    auto* input = dynamic_cast<ManagedBuffer*>(GetInput(0));
    Zentrova::Jobs::RefPtr<ManagedBuffer> wav(new ManagedBuffer(input != nullptr ? input->size : 0));
    // A missing input skips the decoder and ends in the same error report as data that cannot be
    // decoded.
    if (input != nullptr && Shared::decode_ogg_vorbis(input->data, input->size, wav.Get())) {
        SetResult(wav.Get());
        return true;
    }
    ReportStatus(InstallerStatus(
        kInstallerError, FormatLocalizedString("Couldn't decompress Ogg data. {ContactTechSupport} (InstallerDecompressOgg)"),
        {108, ""}));
    return false;
}
