#include "Shared/Shared/OggConverter/OggConverter.h"

#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "System/Kevra/ArchiveWrite.h"

namespace Shared {

namespace {

constexpr uint32_t kWavHeaderSize = 44;
// The WAV sizes are 32-bit, and so is the size the target file is created with.
constexpr uint64_t kMaxDataSize = UINT32_MAX - kWavHeaderSize;
constexpr size_t kMemoryPieceSize = 8192;

struct Format {
    int channels = 0;
    long rate = 0;
    bool operator==(const Format&) const = default;
};

void Put16(uint8_t* at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
}

void Put32(uint8_t* at, uint32_t value) {
    Put16(at, value);
    Put16(at + 2, value >> 16);
}

void WriteWavHeader(uint8_t* at, const Format& format, uint32_t dataSize) {
    const uint32_t channels = static_cast<uint32_t>(format.channels);
    const uint32_t rate = static_cast<uint32_t>(format.rate);
    std::memcpy(at, "RIFF", 4);
    Put32(at + 4, dataSize + 36);
    std::memcpy(at + 8, "WAVEfmt ", 8);
    Put32(at + 16, 16);
    Put16(at + 20, 1);
    Put16(at + 22, channels);
    Put32(at + 24, rate);
    Put32(at + 28, rate * channels * 2);
    Put16(at + 32, channels * 2);
    Put16(at + 34, 16);
    std::memcpy(at + 36, "data", 4);
    Put32(at + 40, dataSize);
}

// The format of one link (-1: the current one); false when it has none or one we cannot write.
bool LinkFormat(OggVorbis_File* stream, int link, Format* format) {
    const vorbis_info* info = ov_info(stream, link);
    if (info == nullptr || (info->channels != 1 && info->channels != 2) || info->rate <= 0 ||
        info->rate > INT32_MAX / 4) {
        return false;
    }
    *format = Format{info->channels, info->rate};
    return true;
}

// Decodes the next piece of 16-bit signed little-endian PCM: its size in bytes, 0 at the end, negative
// for a decode error.
long DecodePiece(OggVorbis_File* stream, uint8_t* buffer, size_t capacity) {
    const int length = static_cast<int>(capacity < size_t(INT_MAX) ? capacity : size_t(INT_MAX));
    int link = 0;
    return ov_read(stream, reinterpret_cast<char*>(buffer), length, 0, 2, 1, &link);
}

// ---- An open file of an archive as vorbisfile's source (the caller keeps it open) ---------------

size_t ArchiveRead(void* buffer, size_t size, size_t count, void* source) {
    if (size == 0 || count == 0) {
        return 0;
    }
    const size_t wanted = count > UINT32_MAX / size ? UINT32_MAX / size * size : size * count;
    uint32_t done = 0;
    if (!SFileReadFile(static_cast<SFileHandle*>(source), buffer, static_cast<uint32_t>(wanted), &done)) {
        // vorbisfile tells a failed read from the end by errno.
        errno = EIO;
    }
    return done / size;
}

// Answers 0 on success, as fseek does: vorbisfile takes -1 for a failure, and a position in an int
// could read as -1.
int ArchiveSeek(void* source, ogg_int64_t offset, int whence) {
    const uint32_t method = whence == SEEK_CUR ? 1 : whence == SEEK_END ? 2 : 0;
    SFileSetFilePointer(static_cast<SFileHandle*>(source), offset, method);
    return 0;
}

long ArchiveTell(void* source) {
    return static_cast<long>(SFileSetFilePointer(static_cast<SFileHandle*>(source), 0, 1));
}

constexpr ov_callbacks kArchiveReader = {ArchiveRead, ArchiveSeek, nullptr, ArchiveTell};

// ---- Bytes in memory as vorbisfile's source -----------------------------------------------------

struct MemorySource {
    const uint8_t* data;
    size_t size;
    size_t position;
};

size_t MemoryRead(void* buffer, size_t size, size_t count, void* source) {
    auto* memory = static_cast<MemorySource*>(source);
    if (size == 0) {
        return 0;
    }
    const size_t left = memory->size - memory->position;
    const size_t items = count < left / size ? count : left / size;
    if (items == 0) {
        return 0;  // also the empty source, whose data may be null
    }
    std::memcpy(buffer, memory->data + memory->position, items * size);
    memory->position += items * size;
    return items;
}

int MemorySeek(void* source, ogg_int64_t offset, int whence) {
    auto* memory = static_cast<MemorySource*>(source);
    ogg_int64_t base = 0;
    if (whence == SEEK_CUR) {
        base = static_cast<ogg_int64_t>(memory->position);
    } else if (whence == SEEK_END) {
        base = static_cast<ogg_int64_t>(memory->size);
    } else if (whence != SEEK_SET) {
        return 0;
    }
    if (offset > static_cast<ogg_int64_t>(memory->size) || offset < -static_cast<ogg_int64_t>(memory->size)) {
        return -1;
    }
    const ogg_int64_t target = base + offset;
    if (target < 0 || target > static_cast<ogg_int64_t>(memory->size)) {
        return -1;
    }
    memory->position = static_cast<size_t>(target);
    return 0;
}

int MemoryClose(void*) { return 0; }

long MemoryTell(void* source) { return static_cast<long>(static_cast<MemorySource*>(source)->position); }

constexpr ov_callbacks kMemoryReader = {MemoryRead, MemorySeek, MemoryClose, MemoryTell};

// An opened stream, cleared on every way out.
class VorbisStream {
public:
    VorbisStream(void* source, const ov_callbacks& reader)
        : result_(ov_open_callbacks(source, &file_, nullptr, 0, reader)), open_(result_ == 0) {}
    VorbisStream(const VorbisStream&) = delete;
    VorbisStream& operator=(const VorbisStream&) = delete;
    // A failed open clears the stream itself; clearing it again is harmless.
    ~VorbisStream() { ov_clear(&file_); }
    bool IsOpen() const { return open_; }
    int OpenResult() const { return result_; }
    OggVorbis_File* Get() { return &file_; }

private:
    OggVorbis_File file_{};
    int result_;
    bool open_;
};

// The format every link of the stream shares; false when a link differs or cannot be written. Both
// readers seek, so vorbisfile has read every link's headers when the stream opens.
bool CommonFormat(OggVorbis_File* stream, Format* format) {
    if (!LinkFormat(stream, -1, format)) {
        return false;
    }
    for (long link = 0; link < ov_streams(stream); ++link) {
        Format other;
        if (!LinkFormat(stream, static_cast<int>(link), &other) || !(other == *format)) {
            return false;
        }
    }
    return true;
}

// The data size of the whole stream; false when the samples would not fit a WAV.
bool DataSize(OggVorbis_File* stream, const Format& format, uint32_t* dataSize) {
    const ogg_int64_t samples = ov_pcm_total(stream, -1);
    if (samples < 0 || static_cast<uint64_t>(samples) > kMaxDataSize / (2 * uint64_t(format.channels))) {
        return false;
    }
    *dataSize = static_cast<uint32_t>(samples * format.channels * 2);
    return true;
}

// Writes the WAV of an opened stream into a file of the target archive made for it.
bool WriteWav(OggVorbis_File* stream, SFileHandle* wav, const Format& format, uint32_t dataSize,
              const std::function<bool()>& keepGoing, size_t bufferSize) {
    uint8_t header[kWavHeaderSize];
    WriteWavHeader(header, format, dataSize);
    if (!SFileWriteFile(wav, header, kWavHeaderSize)) {
        return false;
    }
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[bufferSize]);
    uint64_t written = 0;
    for (;;) {
        const long got = DecodePiece(stream, buffer.get(), bufferSize);
        if (got < 0) {
            return false;
        }
        if (got == 0) {
            return written == dataSize;
        }
        written += static_cast<uint64_t>(got);
        if (written > dataSize ||
            !SFileWriteFile(wav, buffer.get(), static_cast<uint32_t>(got))) {
            return false;
        }
        if (keepGoing && !keepGoing()) {
            return false;
        }
    }
}

}  // namespace

bool DecodeVorbisToWav(SFileHandle* source, uint64_t targetArchive, const char* wavName,
                       const std::function<bool()>& keepGoing, size_t bufferSize) {
    if (source == nullptr || wavName == nullptr || bufferSize == 0) {
        return false;
    }
    VorbisStream stream(source, kArchiveReader);
    Format format;
    uint32_t dataSize = 0;
    if (!stream.IsOpen() || !CommonFormat(stream.Get(), &format) || !DataSize(stream.Get(), format, &dataSize)) {
        return false;
    }
    SFileHandle* wav = nullptr;
    if (!SFileCreateFile(targetArchive, wavName, dataSize + kWavHeaderSize, 0, &wav)) {
        return false;
    }
    const bool ok = WriteWav(stream.Get(), wav, format, dataSize, keepGoing, bufferSize);
    SFileCloseFile(wav);
    if (!ok) {
        // A WAV that is short, padded or mixes formats would play as garbage from the cache.
        SFileDeleteFile(targetArchive, wavName, 0);
    }
    return ok;
}

bool DecodeVorbisToWav(SFileHandle* source, uint64_t targetArchive, const char* wavName, size_t bufferSize) {
    return DecodeVorbisToWav(source, targetArchive, wavName, std::function<bool()>(), bufferSize);
}

bool DecodeOggVorbis(const uint8_t* data, size_t size, const std::function<uint8_t*(uint32_t)>& allocate,
                     OggDecodeFailure* failure) {
    OggDecodeFailure ignored;
    OggDecodeFailure& why = failure != nullptr ? *failure : ignored;
    why = OggDecodeFailure();
    if (data == nullptr && size > 0) {
        why.check = OggDecodeFailure::kOpen;
        why.value = OV_EFAULT;
        return false;
    }
    MemorySource memory{data, size, 0};
    VorbisStream stream(&memory, kMemoryReader);
    if (!stream.IsOpen()) {
        why.check = OggDecodeFailure::kOpen;
        why.value = stream.OpenResult();
        return false;
    }
    // The header needs the total first, so the pieces wait in a list until the end, each with the
    // format of the link it came from.
    struct Piece {
        Format format;
        std::vector<uint8_t> bytes;
    };
    std::vector<Piece> pieces;
    uint64_t total = 0;
    Format largest;
    auto refuse = [&why](OggDecodeFailure::Check check, long value, long limit) {
        why.check = check;
        why.value = value;
        why.limit = limit;
        return false;
    };
    // Checks a link's format and raises the largest ones (rates compared unsigned).
    auto admit = [&](const vorbis_info* info) {
        if (info == nullptr) return refuse(OggDecodeFailure::kNoInfo, 0, 0);
        if (info->channels != 1 && info->channels != 2) return refuse(OggDecodeFailure::kChannels, info->channels, 0);
        largest.channels = std::max(largest.channels, info->channels);
        largest.rate = static_cast<long>(std::max(static_cast<unsigned long>(largest.rate), static_cast<unsigned long>(info->rate)));
        return true;
    };
    for (;;) {
        if (!admit(ov_info(stream.Get(), -1))) return false;
        uint8_t piece[kMemoryPieceSize];
        int link = 0;
        const long got = ov_read(stream.Get(), reinterpret_cast<char*>(piece), sizeof(piece), 0, 2, 1, &link);
        if (got < 0) return refuse(OggDecodeFailure::kRead, got, 0);
        if (got == 0) break;
        // A read may cross into the next link: its bytes carry that link's format.
        const vorbis_info* source = ov_info(stream.Get(), link);
        if (!admit(source)) return false;
        total += static_cast<uint64_t>(got);
        // The sizes of a WAV are 32-bit: stop before they would wrap.
        if (total > kMaxDataSize) return refuse(OggDecodeFailure::kTooLarge, 0, 0);
        pieces.push_back({Format{source->channels, source->rate}, std::vector<uint8_t>(piece, piece + got)});
    }
    for (const Piece& piece : pieces) {
        if (piece.format.rate != largest.rate)
            return refuse(OggDecodeFailure::kRateNotConstant, piece.format.rate, largest.rate);
        if (piece.format.channels != largest.channels)
            return refuse(OggDecodeFailure::kChannelsNotConstant, piece.format.channels, largest.channels);
    }
    if (largest.rate <= 0 || largest.rate > INT32_MAX / 4) return refuse(OggDecodeFailure::kRate, largest.rate, 0);
    uint8_t* at = allocate(static_cast<uint32_t>(total + kWavHeaderSize));
    if (at == nullptr) return refuse(OggDecodeFailure::kTooLarge, 0, 0);
    WriteWavHeader(at, largest, static_cast<uint32_t>(total));
    at += kWavHeaderSize;
    for (const Piece& piece : pieces) {
        std::memcpy(at, piece.bytes.data(), piece.bytes.size());
        at += piece.bytes.size();
    }
    return true;
}

bool decode_ogg_vorbis(const uint8_t* data, size_t size, Zentrova::Util::Buffer<0, unsigned char>* out) {
    if (out == nullptr) {
        return false;
    }
    return DecodeOggVorbis(
        data, size,
        [out](uint32_t bytes) {
            out->Resize(bytes);
            return out->data;
        },
        nullptr);
}

std::string DescribeOggFailure(const OggDecodeFailure& failure) {
    // By check, in the order of its enumeration; each takes the value, then the limit.
    static const char* const kChecks[] = {
        "",          "ov_open_callbacks=%ld", "ov_info=NULL", "channels=%ld", "ov_read=%ld",
        "sample rate not constant, %ld:%ld", "channel count not constant, %ld:%ld", "sample rate=%ld", "too large",
    };
    static_assert(sizeof(kChecks) / sizeof(kChecks[0]) == OggDecodeFailure::kTooLarge + 1);
    if (failure.check == OggDecodeFailure::kNone) {
        return std::string();
    }
    char text[256];
    std::snprintf(text, sizeof text, kChecks[failure.check], failure.value, failure.limit);
    return std::string("Couldn't decompress Ogg data: ") + text;
}

bool DecodeOggVorbisDescribed(const uint8_t* data, uint32_t length, const std::function<uint8_t*(uint32_t)>& allocate,
                              std::string* failure) {
    OggDecodeFailure failed;
    bool allocated = true;
    const bool decoded = DecodeOggVorbis(
        data, length,
        [&allocate, &allocated](uint32_t size) -> uint8_t* {
            uint8_t* block = allocate(size);
            allocated = block != nullptr;
            return block;
        },
        &failed);
    if (decoded) {
        return true;
    }
    if (!allocated) {
        failed.check = OggDecodeFailure::kTooLarge;
    }
    if (failure != nullptr) {
        *failure = DescribeOggFailure(failed);
    }
    return false;
}

}  // namespace Shared
