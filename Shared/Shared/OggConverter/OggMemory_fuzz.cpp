// Outside bytes as an Ogg Vorbis stream in memory, through both entry points: the on-demand
// patcher's decode_ogg_vorbis and the installer's InstallerDecompressOgg (the "CPOG" transform). A
// decode that succeeds gives a WAV image whose header describes exactly the bytes behind it, and
// both entry points agree, byte for byte or on the failure (then an ERROR with error id 108).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "Shared/Shared/OggConverter/OggConverter.h"
#include "System/Patch/InstallerServices.h"

// Debian's libvorbisfile 1.3.7 itself loses memory on some malformed streams, whatever its caller does:
// 8 bytes on a failed open (plain ov_open and ov_clear do the same), and the headers of a link it
// parsed while indexing a chain that then fails. Only its own stacks are passed over (they stop in
// the library, which has no frame pointers).
extern "C" const char* __lsan_default_suppressions() { return "leak:libvorbisfile.so\nleak:libvorbis.so\n"; }

namespace {

uint32_t Le32(const unsigned char* at) { return at[0] | at[1] << 8 | at[2] << 16 | uint32_t(at[3]) << 24; }

}  // namespace

// The installer's decoder, as its patch jobs give it to single-file patching.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    VTUpdate::PatchServices services;
    services.decodeOgg = &Shared::DecodeOggVorbisDescribed;
    VTUpdate::SetPatchServices(std::move(services));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Zentrova::Util::Buffer<0, unsigned char> wav;
    const bool decoded = Shared::decode_ogg_vorbis(data, size, &wav);
    Zentrova::Memory::ByteArray installer;
    const InstallerStatus status = InstallerDecompressOgg(data, static_cast<uint32_t>(size), &installer);
    if (decoded != (status.code == kInstallerSuccess) ||
        (!decoded && (status.code != kInstallerError || status.errorId != kOggErrorId ||
                      status.message.rfind("Couldn't decompress Ogg data: ", 0) != 0)) ||
        (decoded && (installer.size != wav.size || std::memcmp(installer.bytes, wav.data, wav.size) != 0))) {
        std::abort();
    }
    if (!decoded) {
        return 0;
    }
    const unsigned char* header = wav.data;
    const uint32_t channels = header[22];
    if (wav.size < 44 || std::memcmp(header, "RIFF", 4) != 0 || Le32(header + 40) != wav.size - 44 ||
        Le32(header + 4) != wav.size - 8 || (channels != 1 && channels != 2) ||
        Le32(header + 28) != Le32(header + 24) * channels * 2 || (wav.size - 44) % (channels * 2) != 0) {
        std::abort();
    }
    return 0;
}
