/*
 * Finds a named section in a Mach-O file, thin or universal, and copies out its bytes.
 * ReadMachOSection asks ReadFatMachO for the place; that picks a slice, reads its magic and builds
 * the HeaderParser for its width and byte order. The header parser walks the load commands and
 * passes the segment commands to a segment parser, which searches their section headers. Section
 * offsets count from the slice, so ReadFatMachO adds the slice's own offset at the end. A null
 * messages pointer silences the error lines.
 */
#include "Duvaz/Version/MachO.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace Version {

namespace {

void Tell(std::FILE* messages, const char* message) {
    if (messages != nullptr) {
        std::fprintf(messages, "%s\n", message);
    }
}

uint32_t BigEndian32(const uint8_t* bytes) {
    // Widened first, because a byte of 128 or more shifted left by 24 would overflow int.
    return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | uint32_t{bytes[3]};
}

uint32_t LittleEndian32(const uint8_t* bytes) {
    return uint32_t{bytes[3]} << 24 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[1]} << 8 | uint32_t{bytes[0]};
}

// A name field against a wanted name, over the width of the field.
bool SameName(const uint8_t* field, const char* name) {
    // strncmp stops at the field's width, so a field without a closing zero is not overrun and a
    // longer wanted name matches by its first part.
    return std::strncmp(reinterpret_cast<const char*>(field), name, MachO::kNameSize) == 0;
}

}  // namespace

uint32_t MachOByteOrder::U32(const uint8_t* bytes) const {
    return bigEndian ? BigEndian32(bytes) : LittleEndian32(bytes);
}

uint64_t MachOByteOrder::U64(const uint8_t* bytes) const {
    const uint64_t first = U32(bytes);
    const uint64_t second = U32(bytes + 4);
    // The four bytes that come first are the high half in a big-endian file and the low half in a
    // little-endian one.
    return bigEndian ? (first << 32 | second) : (second << 32 | first);
}

// False means a failed read and ends the whole search. A segment of another name, or one without
// the section, is true with found false, so the caller goes on to the next command.
template <class Layout>
bool SegmentParserTemplate<Layout>::Parse(ByteSource& source, uint64_t commandOffset, const char* segment,
                                          const char* section, bool* found, uint64_t* offset, uint32_t* size) {
    *found = false;
    uint8_t rest[Layout::kRestSize];
    // HeaderParserTemplate has already read the command's head; what follows begins with the
    // segment's name.
    uint64_t position = commandOffset + MachO::kCommandHeadSize;
    if (!source.ReadAt(position, rest, sizeof(rest))) {
        Tell(messages_, "Unable to read segment header");
        return false;
    }
    if (!SameName(rest, segment)) {
        return true;
    }
    position += sizeof(rest);
    const uint32_t count = order_.U32(rest + Layout::kSectionCountAt);
    // count comes from the file, but a value too large ends with the read that fails past the end.
    for (uint32_t i = 0; i < count; ++i, position += Layout::kSectionSize) {
        uint8_t entry[Layout::kSectionSize];
        if (!source.ReadAt(position, entry, sizeof(entry))) {
            Tell(messages_, "Unable to read section header");
            return false;
        }
        if (SameName(entry, section) && SameName(entry + MachO::kNameSize, segment)) {
            // Of a 64-bit size only the low half counts.
            *size = Layout::kSize64 ? static_cast<uint32_t>(order_.U64(entry + Layout::kSizeAt))
                                    : order_.U32(entry + Layout::kSizeAt);
            *offset = order_.U32(entry + Layout::kOffsetAt);
            *found = true;
            return true;
        }
    }
    return true;
}

template <class Layout>
bool HeaderParserTemplate<Layout>::Parse(ByteSource& source, uint64_t sliceOffset, const char* segment,
                                         const char* section, uint64_t* offset, uint32_t* size) {
    uint8_t header[Layout::kSize];
    if (!source.ReadAt(sliceOffset, header, sizeof(header))) {
        Tell(messages_, "Unable to read Mach header");
        return false;
    }
    // The count of load commands sits at byte 16 in the 32-bit and the 64-bit header alike.
    const uint32_t commands = order_.U32(header + 16);
    uint64_t position = sliceOffset + sizeof(header);
    // Both are at hand because the command's type, not the header's width, chooses between them.
    SegmentParserTemplate<Segment32> segments32(order_, messages_);
    SegmentParserTemplate<Segment64> segments64(order_, messages_);
    for (uint32_t i = 0; i < commands; ++i) {
        uint8_t head[MachO::kCommandHeadSize];
        const uint64_t commandOffset = position;
        if (!source.ReadAt(commandOffset, head, sizeof(head))) {
            Tell(messages_, "Unable to read command header");
            return false;
        }
        const uint32_t command = order_.U32(head) & ~MachO::kCommandRequiredByLoader;
        const uint32_t commandSize = order_.U32(head + 4);
        // A command is never smaller than its head; a smaller size would walk the same bytes forever.
        if (commandSize < MachO::kCommandHeadSize) {
            Tell(messages_, "Unable to read command header");
            return false;
        }
        // The next command is found by this one's stated size, so unknown commands can be passed
        // over. commandOffset keeps the start for the segment parser.
        position += commandSize;
        SegmentParser* parser = command == MachO::kCommandSegment32   ? static_cast<SegmentParser*>(&segments32)
                                : command == MachO::kCommandSegment64 ? static_cast<SegmentParser*>(&segments64)
                                                                      : nullptr;
        if (parser == nullptr) {
            continue;
        }
        bool found = false;
        if (!parser->Parse(source, commandOffset, segment, section, &found, offset, size)) {
            return false;
        }
        if (found) {
            return true;
        }
    }
    if (messages_ != nullptr) {
        std::fprintf(messages_, "Couldn't find requested segment/section %s/%s\n", segment, section);
    }
    return false;
}

// The templates are defined in this source, so other sources can link to just these
// instantiations.
template class SegmentParserTemplate<Segment32>;
template class SegmentParserTemplate<Segment64>;
template class HeaderParserTemplate<MachHeader32>;
template class HeaderParserTemplate<MachHeader64>;

bool ReadFatMachO(ByteSource& source, const char* segment, const char* section, uint64_t* offset, uint32_t* size,
                  std::FILE* messages) {
    uint8_t magic[4];
    if (!source.ReadAt(0, magic, sizeof(magic))) {
        Tell(messages, "Unable to read Mach magic value");
        return false;
    }
    uint64_t sliceOffset = 0;
    if (std::memcmp(magic, MachO::kUniversalMagic, sizeof(magic)) == 0) {
        uint8_t header[MachO::kUniversalHeaderSize];
        if (!source.ReadAt(0, header, sizeof(header))) {
            Tell(messages, "Unable to read universal binary header");
            return false;
        }
        // The universal header is big-endian whatever the order of its slices.
        const uint32_t count = BigEndian32(header + 4);
        if (count == 0) {
            Tell(messages, "Universal binary has no architectures");
            return false;
        }
        bool haveX86 = false;
        uint64_t firstOffset = 0;
        for (uint32_t i = 0; i < count; ++i) {
            uint8_t entry[MachO::kArchitectureSize];
            if (!source.ReadAt(MachO::kUniversalHeaderSize + uint64_t{i} * MachO::kArchitectureSize, entry,
                               sizeof(entry))) {
                Tell(messages, "Unable to read fat architecture headers");
                return false;
            }
            const uint64_t entryOffset = BigEndian32(entry + 8);
            if (i == 0) {
                firstOffset = entryOffset;
            }
            // The loop does not stop at a match: the last x86 entry wins, and an unreadable later
            // entry fails the file. Without a match the first slice serves.
            if (BigEndian32(entry) == MachO::kCpuTypeX86) {
                sliceOffset = entryOffset;
                haveX86 = true;
            }
        }
        if (!haveX86) {
            sliceOffset = firstOffset;
        }
    }
    if (!source.ReadAt(sliceOffset, magic, sizeof(magic))) {
        Tell(messages, "Unable to read Mach magic");
        return false;
    }
    std::unique_ptr<HeaderParser> parser;
    // The magic is read as little-endian whatever the file's order, so a big-endian file shows it
    // byte-swapped; the kCigam cases therefore pass true for bigEndian.
    switch (LittleEndian32(magic)) {
        case MachO::kMagic32:
            parser = std::make_unique<HeaderParserTemplate<MachHeader32>>(MachOByteOrder{false}, messages);
            break;
        case MachO::kMagic64:
            parser = std::make_unique<HeaderParserTemplate<MachHeader64>>(MachOByteOrder{false}, messages);
            break;
        case MachO::kCigam32:
            parser = std::make_unique<HeaderParserTemplate<MachHeader32>>(MachOByteOrder{true}, messages);
            break;
        case MachO::kCigam64:
            parser = std::make_unique<HeaderParserTemplate<MachHeader64>>(MachOByteOrder{true}, messages);
            break;
        default:
            return false;
    }
    // Locals keep the caller's values unchanged on failure. A section at 4096 in a slice at 16384
    // is reported at 20480.
    uint64_t found = 0;
    uint32_t foundSize = 0;
    if (!parser->Parse(source, sliceOffset, segment, section, &found, &foundSize)) {
        return false;
    }
    *offset = found + sliceOffset;
    *size = foundSize;
    return true;
}

bool ReadMachOSection(std::string* out, ByteSource& source, const char* segment, const char* section,
                      std::FILE* messages) {
    uint64_t offset = 0;
    uint32_t size = 0;
    if (!ReadFatMachO(source, segment, section, &offset, &size, messages)) {
        return false;
    }
    // A size past the end of the file is a short read: refused before anything is allocated.
    if (offset > source.Size() || size > source.Size() - offset) {
        return false;
    }
    std::string bytes;
    try {
        bytes.resize(size);
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (!source.ReadAt(offset, bytes.data(), size)) {
        return false;
    }
    // Zeros at the end are dropped, so "abc" with two zeros gives three bytes; an empty section
    // gives nothing and still succeeds.
    while (!bytes.empty() && bytes.back() == '\0') {
        bytes.pop_back();
    }
    // Appended, so text already in out stays; on failure out is untouched.
    out->append(bytes);
    return true;
}

}  // namespace Version
