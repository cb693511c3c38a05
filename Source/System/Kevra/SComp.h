// Buffer compression with a leading type byte. Compress tries every method of a caller's list on the
// data and keeps the smallest result, each coder's output with its type byte in front; data that no
// method shrinks stays plain, without a type byte, so a buffer whose size equals the expected size is
// always plain. Decompress reads the type byte and runs the decoders back. Both are re-entrant: their
// scratch space is local and the zlib and LZMA coders take their working memory from the calling
// thread's arena. Failures leave a code and a text in the calling thread's error record.
#pragma once

#include <cstdint>

namespace System_SComp {

class ThreadArena;

// The first byte of a compressed buffer.
enum CompressionType : uint8_t {
    kTypeZlib = 0x02,          // deflate stream with zlib header
    kTypeImplode = 0x08,       // PKWARE DCL imploded data; decoded only, never produced
    kTypeBzip2 = 0x10,
    kTypeLzma = 0x12,
    kTypeSparse = 0x20,        // zero-run coding
    kTypeSparseZlib = 0x22,    // sparse, then zlib on its output
    kTypeSparseBzip2 = 0x30,   // sparse, then bzip2 on its output
};

// One entry of a method list. Only zlib reads the parameter: 1 selects level 9, 2 level 1, anything
// else the default level.
struct Method {
    uint8_t type;
    uint8_t parameter;
};
static_assert(sizeof(Method) == 2);

// Error codes left in the thread's error record.
inline constexpr int32_t kErrorInvalidParameter = 87;
inline constexpr int32_t kErrorDataInvalid = 1006;

// Compresses source into destination, which must hold at least sourceSize bytes (*destinationSize
// gives its capacity). On success *destinationSize is the size of the chosen form: the compressed size
// plus 1 for the type byte, or sourceSize when the data stays plain. *needsChecksum is false when zlib,
// bzip2 or LZMA alone produced the form (they check their own data) and true for plain and sparse
// forms. Entries are tried in order, each from the source; of two equal results the later wins. A
// method count of 0 copies the source. An unknown type fails the call. Source and destination may
// overlap.
bool Compress(void* destination, uint32_t* destinationSize, bool* needsChecksum, const void* source,
              uint32_t sourceSize, uint32_t methodCount, const Method* methods);

// Restores data of *size bytes (the expected size) from source; *size becomes the produced size. A
// source of the expected size is plain and is copied; an empty source, or one larger than the expected
// size, fails with the size error. Never writes more than the expected size. Source and destination
// may overlap.
bool Decompress(void* destination, uint32_t* size, const void* source, uint32_t sourceSize);

// The PKWARE DCL decoder alone, on imploded data without a type byte: appends at most *size bytes (the
// capacity) to destination and sets *size to the bytes produced. Fails, without writing past the
// capacity, on malformed data, on data that ends before its end code and on output that would not fit.
bool Explode(void* destination, uint32_t* size, const void* source, uint32_t sourceSize);

// The calling thread's arena of the zlib and LZMA coders, made on first use; null when it cannot be
// made (the coders then use the heap).
ThreadArena* GetThreadArena();
// Deletes the arena's thread-local key when it was made, with the calling thread's arena; arenas of
// other threads that still run are then no longer freed when they end. Meant for the process's end.
void FreeThreadArenaKey();

}  // namespace System_SComp
