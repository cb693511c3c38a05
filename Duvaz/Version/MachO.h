// A section of a Mach-O executable: thin files of 32 or 64 bits in either byte order, and universal
// ("fat") files, of which the last 32-bit x86 slice is read, else the first slice. Only the fields
// the search needs are read; the layouts are those of the published file format. Failures are told
// on the standard error stream (or the stream the caller names), one line each, and give false.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "Duvaz/Version/FileBytes.h"

namespace Version {

// The fields of the format that the search reads.
namespace MachO {

inline constexpr uint8_t kUniversalMagic[4] = {0xCA, 0xFE, 0xBA, 0xBE};  // big-endian at offset 0
// Thin magics as read little-endian at the slice start.
inline constexpr uint32_t kMagic32 = 0xFEEDFACE;    // 32-bit, little-endian file
inline constexpr uint32_t kMagic64 = 0xFEEDFACF;    // 64-bit, little-endian file
inline constexpr uint32_t kCigam32 = 0xCEFAEDFE;    // 32-bit, big-endian file
inline constexpr uint32_t kCigam64 = 0xCFFAEDFE;    // 64-bit, big-endian file
inline constexpr uint32_t kCpuTypeX86 = 7;
inline constexpr uint32_t kCommandSegment32 = 1;
inline constexpr uint32_t kCommandSegment64 = 25;
inline constexpr uint32_t kCommandRequiredByLoader = 0x80000000;  // a flag bit of the command word

inline constexpr size_t kUniversalHeaderSize = 8;     // magic, number of architectures
inline constexpr size_t kArchitectureSize = 20;       // CPU type, subtype, offset, size, alignment
inline constexpr size_t kHeaderSize32 = 28;           // mach_header
inline constexpr size_t kHeaderSize64 = 32;           // mach_header_64
inline constexpr size_t kCommandHeadSize = 8;         // command, command size
inline constexpr size_t kSegmentRest32 = 48;          // segment_command after its head
inline constexpr size_t kSegmentRest64 = 64;          // segment_command_64 after its head
inline constexpr size_t kSection32 = 68;              // section
inline constexpr size_t kSection64 = 80;              // section_64
inline constexpr size_t kNameSize = 16;               // segment and section name fields

}  // namespace MachO

// Reads fields of one slice in its byte order.
struct MachOByteOrder {
    bool bigEndian = false;
    uint32_t U32(const uint8_t* bytes) const;
    uint64_t U64(const uint8_t* bytes) const;
};

// Walks the load commands of one slice.
class HeaderParser {
public:
    virtual ~HeaderParser() = default;
    // True with *offset (from the slice start) and *size when the section was found.
    virtual bool Parse(ByteSource& source, uint64_t sliceOffset, const char* segment, const char* section,
                       uint64_t* offset, uint32_t* size) = 0;
};

// Reads one segment command and its sections.
class SegmentParser {
public:
    virtual ~SegmentParser() = default;
    // *found tells whether the section is in this segment; false only when a read failed.
    virtual bool Parse(ByteSource& source, uint64_t commandOffset, const char* segment, const char* section,
                       bool* found, uint64_t* offset, uint32_t* size) = 0;
};

// Header layouts: the 32-bit and the 64-bit header.
struct MachHeader32 {
    static constexpr size_t kSize = MachO::kHeaderSize32;
};
struct MachHeader64 {
    static constexpr size_t kSize = MachO::kHeaderSize64;
};
// Segment layouts with their sections: where the count, the size and the offset are.
struct Segment32 {
    static constexpr size_t kRestSize = MachO::kSegmentRest32;
    static constexpr size_t kSectionCountAt = 40;
    static constexpr size_t kSectionSize = MachO::kSection32;
    static constexpr size_t kSizeAt = 36;
    static constexpr size_t kOffsetAt = 40;
    static constexpr bool kSize64 = false;
};
struct Segment64 {
    static constexpr size_t kRestSize = MachO::kSegmentRest64;
    static constexpr size_t kSectionCountAt = 56;
    static constexpr size_t kSectionSize = MachO::kSection64;
    static constexpr size_t kSizeAt = 40;
    static constexpr size_t kOffsetAt = 48;
    static constexpr bool kSize64 = true;
};

template <class Layout>
class SegmentParserTemplate : public SegmentParser {
public:
    SegmentParserTemplate(MachOByteOrder order, std::FILE* messages) : order_(order), messages_(messages) {}
    bool Parse(ByteSource& source, uint64_t commandOffset, const char* segment, const char* section, bool* found,
               uint64_t* offset, uint32_t* size) override;

private:
    MachOByteOrder order_;
    std::FILE* messages_;
};

template <class Layout>
class HeaderParserTemplate : public HeaderParser {
public:
    HeaderParserTemplate(MachOByteOrder order, std::FILE* messages) : order_(order), messages_(messages) {}
    bool Parse(ByteSource& source, uint64_t sliceOffset, const char* segment, const char* section, uint64_t* offset,
               uint32_t* size) override;

private:
    MachOByteOrder order_;
    std::FILE* messages_;
};

// Finds the section named section of the segment named segment (each name compared over its first
// 16 bytes, the width of the name fields): *offset from the file's start and *size. Failures are told
// on messages (null: not told).
bool ReadFatMachO(ByteSource& source, const char* segment, const char* section, uint64_t* offset, uint32_t* size,
                  std::FILE* messages = stderr);
// The section's bytes whole, trailing zero bytes dropped, appended to out.
bool ReadMachOSection(std::string* out, ByteSource& source, const char* segment, const char* section,
                      std::FILE* messages = stderr);

}  // namespace Version
