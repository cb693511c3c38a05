// Outside bytes as an Ogg Vorbis file read through the archive library, decoded into a file of a
// scratch archive. A decode that succeeds leaves exactly the WAV the in-memory decoder makes of the
// same bytes; one that fails leaves no file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Shared/Shared/OggConverter/OggConverter.h"
#include "System/Kevra/ArchiveWrite.h"
#include "System/Kevra/KevraFuzzSupport.h"

// Debian's libvorbisfile 1.3.7 itself loses memory on some malformed streams, whatever its caller does:
// 8 bytes on a failed open (plain ov_open and ov_clear do the same), and the headers of a link it
// parsed while indexing a chain that then fails. Only its own stacks are passed over (they stop in
// the library, which has no frame pointers).
extern "C" const char* __lsan_default_suppressions() { return "leak:libvorbisfile.so\nleak:libvorbis.so\n"; }

namespace {

constexpr const char* kWavName = "Sound\\fuzz.wav";

// A new empty archive for each input. None stays open between inputs: the library closes what is
// left open at exit after the thread's own records are gone.
uint64_t NewTargetArchive() {
    static const std::string path = Zentrova::Kevra::Fuzzing::ScratchFolder("ogg-fuzz-") + "/cache.kvr";
    std::remove(path.c_str());
    uint64_t archive = 0;
    if (!SFileCreateArchiveByPath(path.c_str(), 0, 0, &archive, nullptr)) {
        std::abort();
    }
    return archive;
}

// Whether the archive decode's result shows in the archive: no file after a failure, else the WAV the
// in-memory decoder makes of the same bytes.
void CheckTarget(uint64_t archive, bool decoded, const uint8_t* data, size_t size) {
    SFileHandle* wav = nullptr;
    if (SFileOpenFile(archive, kWavName, 0, &wav) != decoded) {
        std::abort();
    }
    if (!decoded) {
        return;
    }
    Zentrova::Util::Buffer<0, unsigned char> expected;
    if (!Shared::decode_ogg_vorbis(data, size, &expected) || SFileGetFileSize(wav) != expected.size) {
        std::abort();
    }
    Zentrova::Util::Buffer<0, unsigned char> stored;
    stored.Resize(expected.size);
    uint32_t count = 0;
    if (!SFileReadFile(wav, stored.data, stored.size, &count) || count != expected.size ||
        std::memcmp(stored.data, expected.data, count) != 0) {
        std::abort();
    }
    SFileCloseFile(wav);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Zentrova::Memory::ByteArray bytes;
    if (size > UINT32_MAX || (size > 0 && !Zentrova::Memory::ResizeByteArray(bytes, static_cast<uint32_t>(size)))) {
        return 0;
    }
    if (size > 0) {
        std::memcpy(bytes.bytes, data, size);
    }
    SFileHandle* source = nullptr;
    if (!SFileOpenMemoryFile(&source, &bytes)) {
        std::abort();
    }
    const uint64_t archive = NewTargetArchive();
    const bool decoded = Shared::DecodeVorbisToWav(source, archive, kWavName, 16384);
    SFileCloseFile(source);
    CheckTarget(archive, decoded, data, size);
    SFileCloseArchive(archive);
    return 0;
}
