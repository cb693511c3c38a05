// Single-file patching for the installer's data path: a job holds the old data (the source), a
// patch buffer and an output buffer, and gets the new data and an InstallerStatus back. User texts are
// the installer's braced symbols, expanded first and then filled in by a formatter that knows only
// %s and %d, so neither a symbol's value nor a file name can act as a format. Beside it, a
// process-wide registry of bit arrays by name for the installer's archive loading.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "System/Patch/InstallerServices.h"
#include "System/Patch/Patch.h"
#include "System/Util/Buffers.h"

namespace VTUpdate {

using Zentrova::Memory::ByteArray;

inline constexpr int32_t kPatchErrorId = 108;

// Applies a parsed patch into output, already sized to the target: "BSD0", "BSDP" and "COUP" through
// PTCApply_BSDiff, "CPOG" as Ogg audio, "COPY" by taking the carried data (which must fill the
// output); any other type is an ERROR.
void PTCApply(InstallerStatus* status, const char* fileName, Zentrova::Patch::Patch* patch, ByteArray* output,
              const uint8_t* source, uint32_t sourceSize);
// Verifies the source against the patch, then applies it; ERROR (error id 108) when either fails.
void PTCApply_BSDiff(InstallerStatus* status, const char* fileName, Zentrova::Patch::Patch* patch, ByteArray* output,
                     const uint8_t* source, uint32_t sourceSize);
// Parses patch and sizes output. Bytes that are not a patch are themselves the new data; a patch with
// a target of size 0 gives an empty output; any other patch is applied with PTCApply.
void ApplyPatchBuffer(InstallerStatus* status, const char* fileName, const uint8_t* patch, uint32_t patchSize,
                      ByteArray* output, const uint8_t* source, uint32_t sourceSize);
// ApplyPatchBuffer with its arguments in the order of the installer's patch job; unused is ignored.
void ApplyPatchBufferArgs(InstallerStatus* status, const char* fileName, const uint8_t* source, uint32_t sourceSize,
                          const void* unused, const uint8_t* patch, uint32_t patchSize, ByteArray* output);
// True when patch parses as a patch whose transform is a real difference (neither "CPOG" nor "COPY").
bool IsTransformPatch(const uint8_t* patch, uint32_t patchSize);

// The single steps: the carried data copied into output (it must fill output), and the carried data
// decoded as Ogg Vorbis into output.
void CopyTransformData(InstallerStatus* status, const char* fileName, Zentrova::Patch::Patch* patch,
                       ByteArray* output);
void DecompressTransformData(InstallerStatus* status, Zentrova::Patch::Patch* patch, ByteArray* output);

// One argument of a status text: a text for %s or a number for %d.
struct TextArgument {
    TextArgument(const char* text) : text(text != nullptr ? text : ""), isNumber(false) {}
    TextArgument(int64_t number) : number(number), isNumber(true) {}
    const char* text = "";
    int64_t number = 0;
    bool isNumber;
};

// Fills format: each %s takes the next argument when it is a text, each %d the next when it is a
// number; any other '%', and a directive without its argument, is kept as it stands.
std::string FormatText(const std::string& format, std::initializer_list<TextArgument> arguments);
// The symbols of format expanded through the installer's table, then FormatText.
std::string StatusText(const char* format, std::initializer_list<TextArgument> arguments);

// The registry. Mark creates name's array of bitCount bits when the name is new, then sets bit index;
// indexes outside an array are ignored. Test is false for a name never marked and for an index
// outside its array. Clear frees every array. Thread-safe.
void MarkBit(const std::string& name, int32_t index, int32_t bitCount);
bool TestBit(const std::string& name, int32_t index);
void UnmarkBit(const std::string& name, int32_t index);
void ClearBitArrays();

}  // namespace VTUpdate
