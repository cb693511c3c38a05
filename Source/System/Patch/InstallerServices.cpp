#include "System/Patch/InstallerServices.h"

#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// Ogg data in memory, read through vorbisfile's callbacks.
struct MemorySource {
    const uint8_t* data;
    size_t size;
    size_t at;
};

size_t ReadMemory(void* out, size_t size, size_t count, void* context) {
    auto* source = static_cast<MemorySource*>(context);
    size_t wanted = size * count;
    size_t n = std::min(wanted, source->size - source->at);
    std::memcpy(out, source->data + source->at, n);
    source->at += n;
    return size == 0 ? 0 : n / size;
}

int SeekMemory(void* context, ogg_int64_t offset, int whence) {
    auto* source = static_cast<MemorySource*>(context);
    ogg_int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<ogg_int64_t>(source->at)
                                                                   : static_cast<ogg_int64_t>(source->size);
    ogg_int64_t position = base + offset;
    if (position < 0 || position > static_cast<ogg_int64_t>(source->size)) {
        return -1;
    }
    source->at = static_cast<size_t>(position);
    return 0;
}

long TellMemory(void* context) { return static_cast<long>(static_cast<MemorySource*>(context)->at); }

InstallerStatus OggFailure(const char* what) {
    return InstallerStatus(kInstallerError, std::string("Ogg Vorbis data: ") + what + " (InstallerDecompressOgg)",
                           {108, ""});
}

}  // namespace

InstallerStatus InstallerDecompressOgg(const uint8_t* data, uint32_t length, Zentrova::Memory::ByteArray* output) {
    MemorySource source{data, length, 0};
    ov_callbacks callbacks{ReadMemory, SeekMemory, nullptr, TellMemory};
    OggVorbis_File file;
    if (ov_open_callbacks(&source, &file, nullptr, 0, callbacks) != 0) {
        return OggFailure("not a stream");
    }
    uint64_t total = 0;
    for (long link = 0; link < ov_streams(&file); ++link) {
        ogg_int64_t samples = ov_pcm_total(&file, static_cast<int>(link));
        vorbis_info* info = ov_info(&file, static_cast<int>(link));
        if (samples < 0 || info == nullptr || static_cast<uint64_t>(samples) > UINT32_MAX) {
            ov_clear(&file);
            return OggFailure("unknown length");
        }
        total += static_cast<uint64_t>(samples) * static_cast<uint64_t>(info->channels) * 2;
    }
    if (total > UINT32_MAX || !Zentrova::Memory::ResizeByteArray(*output, 0)) {
        ov_clear(&file);
        return OggFailure("too large");
    }
    // The output grows with the samples that arrive, up to the stated length: a stated length is
    // not allocated before the data makes it.
    const auto limit = static_cast<uint32_t>(total);
    uint32_t produced = 0;
    while (produced < limit) {
        if (produced == output->size) {
            const auto grown = static_cast<uint32_t>(
                std::min<uint64_t>(limit, std::max<uint64_t>(uint64_t(1) << 16, uint64_t(output->size) * 2)));
            if (!Zentrova::Memory::ResizeByteArray(*output, grown)) {
                ov_clear(&file);
                return OggFailure("too large");
            }
        }
        int section = 0;
        long got = ov_read(&file, reinterpret_cast<char*>(output->bytes + produced),
                           static_cast<int>(std::min<uint32_t>(output->size - produced, 1u << 20)), 0, 2, 1, &section);
        if (got < 0) {
            ov_clear(&file);
            return OggFailure("corrupt");
        }
        if (got == 0) {
            break;
        }
        produced += static_cast<uint32_t>(got);
    }
    ov_clear(&file);
    if (produced != output->size && !Zentrova::Memory::ResizeByteArray(*output, produced)) {
        return OggFailure("too large");
    }
    return InstallerStatus();
}
