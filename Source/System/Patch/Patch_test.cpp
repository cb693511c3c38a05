/*
 * Checks patch parsing, reading on demand, unpacking and applying by building patches in memory
 * and comparing results byte for byte. MakeVersions supplies source and target pairs, the writers
 * in PatchTestSupport.h wrap a transform in either container, and kContainers lets one test body
 * run over both. Parsing failures are told apart by their error text, while failures of the
 * chunked applier are read from the global last error. Targets are often filled with 0xEE
 * beforehand, so that bytes left unwritten show up in a comparison.
 */
#include "System/Patch/Patch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "System/Error/Error.h"
#include "System/Kevra/SCompTestSupport.h"
#include "System/Patch/Appliers.h"
#include "System/Patch/PatchTestSupport.h"

namespace {

using namespace Zentrova::Patch;
using namespace Zentrova::Patch::Testing;
using namespace System_SComp::Testing;

// A source and a target that shares most of it: changed bytes, a longer tail.
struct Versions {
    Bytes source;
    Bytes target;
};

// The same size and seed give the same pair on each run, since edits and tail draw on seeds
// derived from the first. The target is longer than the source by size / 10 + 3 bytes, so a size
// of 5000 gives 5503. Size 0 gives an empty source and a target of 3 bytes, which leaves the whole
// target to the extra block.
Versions MakeVersions(size_t size, uint32_t seed) {
    Versions v{RandomBytes(size, seed), {}};
    v.target = v.source;
    std::mt19937 random(seed + 1);
    for (int i = 0; i < 50 && !v.target.empty(); ++i) {
        // The XOR value lies between 1 and 255, never 0, so each step really changes the byte it
        // picks. The loop's test for an empty target keeps the modulo from dividing by zero.
        v.target[random() % v.target.size()] ^= static_cast<uint8_t>(1 + random() % 255);
    }
    Bytes tail = RandomBytes(size / 10 + 3, seed + 2);
    v.target.insert(v.target.end(), tail.begin(), tail.end());
    return v;
}

// Hands back the reason for the refusal, and records a test failure if the bytes parse after all.
// The reader only points into bytes, which is enough here because the patch object is gone before
// the caller's buffer can be.
std::string ParseError(const Bytes& bytes) {
    std::string error;
    std::unique_ptr<Patch> patch =
        ParsePatch(std::make_unique<PatchReader>(bytes.data(), static_cast<uint32_t>(bytes.size())), &error);
    EXPECT_EQ(patch, nullptr);
    return error;
}

TEST(ParsePatch, NamesWhyBytesAreNotAPatch) {
    // A well-formed legacy patch from which single header bytes are then spoiled: byte 0 holds the
    // header size, byte 2 the version and byte 3 the transform flag. Each copy has one fault, so
    // the expected text can come from one check only.
    Bytes legacy = MakeLegacyPatch(2, Bytes(40, 1), Bytes(10, 2), 10);
    Bytes flag8 = legacy;
    flag8[3] = 8;
    Bytes headerSize = legacy;
    headerSize[0] = 25;
    Bytes version = legacy;
    version[2] = 3;
    Bytes chunked = MakeChunkedPatch(kTransformBsdp, Bytes(40, 1), Bytes(10, 2), Bytes(10, 3));
    // The first 56 bytes are "PTCH" (16 bytes) and "MD5_" (8 of header and two digests of 16).
    // "XFRM" therefore begins at 56, with its size at 60, its type at 64 and its data at 68.
    Bytes noTransform(chunked.begin(), chunked.begin() + 56);
    // "PTCH" then "XFRM". Copied into a sized buffer: GCC 12 at -O2 sees a false bound in a
    // vector insert here.
    Bytes noMd5(16 + (chunked.size() - 56));
    std::memcpy(noMd5.data(), chunked.data(), 16);
    std::memcpy(noMd5.data() + 16, chunked.data() + 56, chunked.size() - 56);
    Bytes shortXfrm = chunked;
    // The size field held 52, the 12 header bytes and 40 of data. Setting its low byte to 11 puts
    // it just under the smallest size that can hold the header.
    shortXfrm[60] = 11;  // a transform chunk smaller than its own header
    shortXfrm[61] = 0;
    Bytes zeroSized = noTransform;
    Put32(zeroSized, MakeChunkId("JUNK"));
    // A chunk's size counts its own header and is the step to the next chunk, so a step of 0 would
    // stay on the same chunk for good. The valid "XFRM" appended behind it must stay unfound.
    Put32(zeroSized, 0);  // ends the search before the transform
    zeroSized.insert(zeroSized.end(), chunked.begin() + 56, chunked.end());

    struct Case {
        const char* what;
        Bytes bytes;
        const char* error;
    };
    const Case cases[] = {
        {"20 bytes that are not a chunked patch", Bytes(20, 0x41), "Failed to read old-style header - too short?"},
        {"23 bytes", Bytes(legacy.begin(), legacy.begin() + 23), "Failed to read old-style header - too short?"},
        {"nothing", {}, "Failed to read old-style header - too short?"},
        {"legacy flag 8", flag8, "Old style patch - Invalid flag for transform type"},
        {"legacy header size 25", headerSize, "Old style patch - header size mismatch"},
        {"legacy version 3", version, "Old style patch - version mismatch"},
        {"PTCH and MD5_ without XFRM", noTransform, "New style patch - couldn't find transform chunk"},
        {"PTCH without MD5_", noMd5, "New style patch - couldn't find MD5 chunk"},
        {"an XFRM of 11 bytes", shortXfrm, "New style patch - couldn't find transform chunk"},
        {"a chunk of size 0 before XFRM", zeroSized, "New style patch - couldn't find transform chunk"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ParseError(c.bytes), c.error);
        // Create has no way to report a reason, so the same bytes are only expected to give null
        // there.
        EXPECT_EQ(Patch::Create(c.bytes.data(), static_cast<uint32_t>(c.bytes.size())), nullptr);
    }
}

// Source and target have different sizes, 10 and 12, so that a parser mixing up the two fields
// would be caught. The data is arbitrary because nothing is applied here.
TEST(ParsePatch, ReadsBothContainers) {
    Bytes source(10, 2);
    Bytes target(12, 3);
    Bytes data = {1, 2, 3, 4, 5};
    Bytes chunked = MakeChunkedPatch(kTransformCpog, data, source, target);
    // A foreign chunk between "MD5_" and "XFRM" is stepped over by its size.
    Bytes spaced(chunked.begin(), chunked.begin() + 56);
    Put32(spaced, MakeChunkId("NOTE"));
    // The 13 counts the 8 bytes of id and size as well as the 5 bytes of content. "XFRM" moves
    // from 56 to 69, and its data starts at 69 + 12 = 81, the header size expected below.
    Put32(spaced, 13);
    spaced.insert(spaced.end(), 5, 0xCC);
    spaced.insert(spaced.end(), chunked.begin() + 56, chunked.end());

    struct Case {
        Bytes bytes;
        const char* format;
        uint32_t headerSize;
    };
    const Case cases[] = {
        {chunked, "v2patch", 68},
        {spaced, "v2patch", 81},
        {MakeLegacyPatch(16, data, source, 12), "legacy", 24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        std::unique_ptr<Patch> patch = Patch::Create(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()));
        ASSERT_NE(patch, nullptr);
        EXPECT_STREQ(patch->GetFormatName(), c.format);
        EXPECT_EQ(patch->GetTransformType(), kTransformCpog);
        EXPECT_EQ(patch->GetSourceSize(), 10u);
        EXPECT_EQ(patch->GetTargetSize(), 12u);
        EXPECT_EQ(patch->GetHeaderSize(), c.headerSize);
        uint32_t length = 0;
        const uint8_t* transform = patch->GetTransformData(&length);
        ASSERT_NE(transform, nullptr);
        EXPECT_EQ(Bytes(transform, transform + length), data);
    }
}

// The patches carry no transform data and state sizes of 0, so parsing must settle the type from
// the flag byte alone, without looking at the data.
TEST(ParsePatch, LegacyFlagsNameTheirTransforms) {
    const std::pair<uint8_t, uint32_t> flags[] = {{1, kTransformCopy}, {2, kTransformBsdp}, {4, kTransformBsd0},
                                                  {16, kTransformCpog}, {32, kTransformCoup}};
    for (auto [flag, type] : flags) {
        Bytes bytes = MakeLegacyPatch(flag, {}, {}, 0);
        std::unique_ptr<Patch> patch = Patch::Create(bytes.data(), static_cast<uint32_t>(bytes.size()));
        ASSERT_NE(patch, nullptr);
        EXPECT_EQ(patch->GetTransformType(), type);
    }
}

// A stream that counts how far it has been read.
class CountingStream final : public IStream {
public:
    explicit CountingStream(Bytes bytes) : bytes_(std::move(bytes)) {}
    uint32_t Size() override { return static_cast<uint32_t>(bytes_.size()); }
    bool Read(uint32_t offset, void* destination, uint32_t count) override {
        // Insisting that offset equals reach turns a skipped or repeated range into a failed read,
        // and with it a failed test. The sum is taken in 64 bits so that a large offset cannot
        // wrap past the bound.
        if (offset != reach || uint64_t{offset} + count > bytes_.size()) {
            return false;  // the reader reads front to back, each byte once
        }
        std::memcpy(destination, bytes_.data() + offset, count);
        reach = offset + count;
        return true;
    }
    uint32_t reach = 0;

private:
    Bytes bytes_;
};

// Parsing has to stop at byte 68, where the transform data starts, and Apply then has to pull in
// the rest. The stream is a local that is declared before the patch, so it outlives the reader
// that the patch owns.
TEST(PatchReader, AStreamIsReadOnlyAsFarAsAsked) {
    Versions v = MakeVersions(3000, 1);
    Bytes bytes = MakeChunkedPatch(kTransformBsdp, MakeSimpleDifference(v.source, v.target), v.source, v.target);
    CountingStream stream(bytes);
    std::string error;
    std::unique_ptr<Patch> patch = ParsePatch(std::make_unique<PatchReader>(&stream), &error);
    ASSERT_NE(patch, nullptr) << error;
    EXPECT_EQ(stream.reach, 68u);  // the three chunk headers
    Bytes target(v.target.size());
    ASSERT_TRUE(patch->Apply(v.source.data(), static_cast<uint32_t>(v.source.size()), target.data(),
                             static_cast<uint32_t>(target.size())));
    EXPECT_EQ(target, v.target);
    EXPECT_EQ(stream.reach, bytes.size());

    PatchReader memory(bytes.data(), static_cast<uint32_t>(bytes.size()));
    EXPECT_EQ(memory.Available(), bytes.size());
    // Equal addresses show that a reader over memory hands out the caller's own bytes and makes no
    // copy. Asking for 5 bytes from the same place passes the end by one and gives null.
    EXPECT_EQ(memory.Span(bytes.size() - 4, 4), bytes.data() + bytes.size() - 4);
    EXPECT_EQ(memory.Span(bytes.size() - 4, 5), nullptr);
}

// Packed data is a 4-byte little-endian size followed by runs. A control byte with its top bit set
// is followed by (low seven bits + 1) literal bytes, and one without it stands for (value + 1)
// zeros. In the clipped case the size is 3: 0x01 gives two zeros, and of the four literals
// promised by 0x83 only the 5 still fits.
TEST(Appliers, RunLengthRunsUnpackAsWritten) {
    struct Case {
        const char* what;
        Bytes packed;
        uint32_t headerBytes;
        bool ok;
        Bytes unpacked;
    };
    const Case cases[] = {
        {"0x83 copies the four bytes after it", {8, 0, 0, 0, 0x83, 9, 8, 7, 6, 0x03}, 0, true, {9, 8, 7, 6, 0, 0, 0, 0}},
        {"0x03 gives four zeros", {4, 0, 0, 0, 0x03}, 0, true, {0, 0, 0, 0}},
        {"a run is clipped to the room left", {3, 0, 0, 0, 0x01, 0x83, 5, 6, 7, 8}, 0, true, {0, 0, 5}},
        {"the legacy size counts its header", {26, 0, 0, 0, 0x81, 1, 2}, 24, true, {1, 2}},
        {"a size below the header bytes", {20, 0, 0, 0, 0x00}, 24, false, {}},
        {"a literal run past the end", {4, 0, 0, 0, 0x83, 1, 2}, 0, false, {}},
        {"runs that fall short of the size", {9, 0, 0, 0, 0x03}, 0, false, {}},
        {"a size no run could fill", {0xFF, 0xFF, 0xFF, 0x7F, 0x7F}, 0, false, {}},
        {"no size", {1, 0, 0}, 0, false, {}},
        {"an empty difference", {0, 0, 0, 0}, 0, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // length goes in as the packed size and comes back as the unpacked size, so it has to be
        // set anew for each case. It is read afterwards only when a buffer was returned.
        uint32_t length = static_cast<uint32_t>(c.packed.size());
        std::unique_ptr<uint8_t[]> out = UnpackRle(c.packed.data(), &length, c.headerBytes);
        EXPECT_EQ(out != nullptr, c.ok);
        if (out) {
            EXPECT_EQ(Bytes(out.get(), out.get() + length), c.unpacked);
        }
    }
}

// Applies difference into a target of targetSize filled with 0xEE, which is handed back.
bool Apply(const Bytes& difference, const Bytes& source, uint32_t targetSize, Bytes* target) {
    *target = Bytes(targetSize, 0xEE);
    // The applier takes the target before the source, the reverse of Patch::Apply. Both are plain
    // pointers with a length, so swapping them here would still compile.
    return ApplyBsdiff40(difference.data(), static_cast<uint32_t>(difference.size()), target->data(), targetSize,
                         source.data(), static_cast<uint32_t>(source.size()));
}

TEST(Appliers, BsdiffBlocksAreCheckedBeforeUse) {
    Bytes source = {10, 20, 30, 40};
    Bytes target;

    // Add 2 at old 0, copy 2 extra, seek -5 (so old is -3): add 5 with only old bytes 0 and 1 inside.
    Bytes difference = MakeDifference({{2, 2, -5}, {5, 0, 0}}, {1, 1, 2, 2, 2, 2, 2}, {7, 7}, 9);
    // Traced through: old bytes 0 and 1 give 10 + 1 and 20 + 1, then the two 7s are copied. The
    // old position goes from 2 to -3, so three diff bytes of 2 stand alone before 10 + 2 and 20 +
    // 2 finish the nine bytes.
    ASSERT_TRUE(Apply(difference, source, 9, &target));
    EXPECT_EQ(target, (Bytes{11, 21, 7, 7, 2, 2, 2, 12, 22}));

    // An add run that reaches past the end of the source adds source bytes only up to its end.
    ASSERT_TRUE(Apply(MakeDifference({{3, 0, 0}, {3, 0, 0}}, {0, 0, 0, 1, 1, 1}, {}, 6), source, 6, &target));
    EXPECT_EQ(target, (Bytes{10, 20, 30, 41, 1, 1}));

    // 0x80000005 is -5: a negative seek into nowhere adds nothing and is no error.
    ASSERT_TRUE(Apply(MakeDifference({{0, 0, -5}, {2, 0, 0}}, {4, 4}, {}, 2), source, 2, &target));
    EXPECT_EQ(target, (Bytes{4, 4}));
    EXPECT_EQ(ReadSignMagnitude32(Bytes{5, 0, 0, 0x80}.data()), -5);

    struct Case {
        const char* what;
        Bytes difference;
        uint32_t targetSize;
    };
    // This difference is 47 bytes long: 32 of header, 12 of control, 2 of diff and 1 of extra. The
    // control length starts at byte 8 and the diff length at byte 16, so bytes 11 and 19 hold
    // their sign bits. The cuts at 40 and 31 bytes end inside the triple and one byte short of the
    // header.
    Bytes good = MakeDifference({{2, 1, 0}}, {0, 0}, {9}, 3);
    Bytes negativeControl = good;
    negativeControl[11] = 0x80;
    Bytes negativeDiff = good;
    negativeDiff[19] = 0x80;
    Bytes notMagic = good;
    notMagic[7] = '1';
    Bytes longControl = good;
    longControl[8] = 200;  // past the end of the difference
    // The blocks must be used up exactly, so spare bytes fail just as missing ones do. In the add
    // run past the diff block, three bytes are wanted and two are there. The extra byte right
    // behind them keeps the read inside the buffer, so only a check against the block's own end
    // can refuse it.
    const Case cases[] = {
        {"one spare extra byte", MakeDifference({{2, 1, 0}}, {0, 0}, {9, 9}, 3), 3},
        {"one spare diff byte", MakeDifference({{2, 1, 0}}, {0, 0, 0}, {9}, 3), 3},
        {"a spare control triple", MakeDifference({{2, 1, 0}, {0, 0, 0}}, {0, 0}, {9}, 3), 3},
        {"a new size other than the target's", good, 4},
        {"a negative control length", negativeControl, 3},
        {"a negative diff length", negativeDiff, 3},
        {"no magic", notMagic, 3},
        {"a control block past the end", longControl, 3},
        {"a negative add length", MakeDifference({{-1, 1, 0}}, {}, {9}, 1), 1},
        {"an add run past the new size", MakeDifference({{4, 0, 0}}, {0, 0, 0, 0}, {}, 3), 3},
        {"an add run past the diff block", MakeDifference({{3, 0, 0}}, {0, 0}, {0}, 3), 3},
        {"a copy run past the new size", MakeDifference({{0, 4, 0}}, {}, {1, 2, 3, 4}, 3), 3},
        {"a copy run past the extra block", MakeDifference({{0, 3, 0}}, {}, {1, 2}, 3), 3},
        {"a triple cut short", Bytes(good.begin(), good.begin() + 40), 3},
        {"no header", Bytes(good.begin(), good.begin() + 31), 3},
        {"the target not reached", MakeDifference({{1, 0, 0}}, {0}, {}, 2), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(Apply(c.difference, source, c.targetSize, &target));
    }
    // A wrong new size fails before anything is written.
    EXPECT_FALSE(Apply(good, source, 4, &target));
    // Untouched filler shows that the new size is compared with the target's before the first byte
    // goes out.
    EXPECT_EQ(target, Bytes(4, 0xEE));
    // An empty target from an empty difference.
    EXPECT_TRUE(Apply(MakeDifference({}, {}, {}, 0), source, 0, &target));
}

struct Container {
    const char* name;
    // Wraps transform data in one container. It is a plain function pointer, so only lambdas
    // without captures can be stored here.
    Bytes (*make)(uint32_t type, const Bytes& data, const Versions& v);
};

// Maps a transform type to the flag byte of the legacy header, the reverse of what parsing does.
// Any type not listed becomes 32, the flag of "COUP", so a new type needs its own case.
uint8_t LegacyFlag(uint32_t type) {
    switch (type) {
    case kTransformCopy:
        return 1;
    case kTransformBsdp:
        return 2;
    case kTransformBsd0:
        return 4;
    case kTransformCpog:
        return 16;
    default:
        return 32;
    }
}

const Container kContainers[] = {
    {"chunked",
     [](uint32_t type, const Bytes& data, const Versions& v) { return MakeChunkedPatch(type, data, v.source, v.target); }},
    {"legacy",
     [](uint32_t type, const Bytes& data, const Versions& v) {
         // The legacy size field of a packed difference counts the 24 header bytes.
         Bytes carried = data;
         if (type == kTransformBsd0) {
             // If PackRle wrote 100, for example, the legacy patch must carry 124. The change is
             // made in a copy, so the caller's data can go into the other container unaltered.
             uint32_t size = ReadLe32(carried.data()) + kLegacyHeaderSize;
             std::memcpy(carried.data(), &size, 4);
         }
         return MakeLegacyPatch(LegacyFlag(type), carried, v.source, static_cast<uint32_t>(v.target.size()));
     }},
};

// Size 0 covers an empty source and size 1 a one-byte overlap. The larger sizes give differences
// that are mostly zeros, which PackRle must split into many runs because one run holds at most 128
// bytes.
TEST(Patches, EveryTransformYieldsTheTargetInBothContainers) {
    for (size_t size : {0u, 1u, 5000u, 100000u}) {
        Versions v = MakeVersions(size, static_cast<uint32_t>(size));
        Bytes difference = MakeSimpleDifference(v.source, v.target);
        Bytes copy = v.source;  // a copy needs a target of the source's size
        Versions same{v.source, v.source};
        struct Transform {
            uint32_t type;
            Bytes data;
            const Versions* versions;
        };
        const Transform transforms[] = {
            {kTransformBsdp, difference, &v},
            {kTransformBsd0, PackRle(difference), &v},
            {kTransformCopy, copy, &same},
        };
        for (const Container& container : kContainers) {
            for (const Transform& t : transforms) {
                // The id is not a terminated string, so the length of 4 is passed along with its
                // bytes.
                SCOPED_TRACE(testing::Message() << container.name << " " << std::string(reinterpret_cast<const char*>(&t.type), 4)
                                                << " size " << size);
                // The versions that travel with the transform are used, not v directly. The
                // container records the size and checksum of that source, and a copy is paired
                // with a target equal to its source.
                Bytes bytes = container.make(t.type, t.data, *t.versions);
                std::unique_ptr<Patch> patch = Patch::Create(bytes.data(), static_cast<uint32_t>(bytes.size()));
                ASSERT_NE(patch, nullptr);
                std::string text;
                EXPECT_TRUE(patch->Verify(t.versions->source.data(), static_cast<uint32_t>(t.versions->source.size()), &text));
                Bytes target(t.versions->target.size(), 0xEE);
                ASSERT_TRUE(patch->Apply(t.versions->source.data(), static_cast<uint32_t>(t.versions->source.size()),
                                         target.data(), static_cast<uint32_t>(target.size())));
                EXPECT_EQ(target, t.versions->target);
                // The one-step applier of archive delta chains gives the same.
                if (container.make == kContainers[0].make) {
                    // The chunked container is recognised by its function pointer. This second
                    // target starts as zeros, not 0xEE, so a match cannot come from what the first
                    // apply left behind.
                    Bytes again(target.size(), 0);
                    EXPECT_TRUE(ApplyPatchData(bytes.data(), static_cast<uint32_t>(bytes.size()),
                                               t.versions->source.data(),
                                               static_cast<uint32_t>(t.versions->source.size()), again.data(),
                                               static_cast<uint32_t>(again.size())));
                    EXPECT_EQ(again, t.versions->target);
                }
            }
        }
    }
}

TEST(Patches, CoupNeverApplies) {
    Versions v = MakeVersions(100, 3);
    for (const Container& container : kContainers) {
        SCOPED_TRACE(container.name);
        // The data is a valid difference and the sizes match, so the refusal can only come from
        // the transform type.
        Bytes bytes = container.make(kTransformCoup, MakeSimpleDifference(v.source, v.target), v);
        std::unique_ptr<Patch> patch = Patch::Create(bytes.data(), static_cast<uint32_t>(bytes.size()));
        ASSERT_NE(patch, nullptr);
        Bytes target(v.target.size());
        EXPECT_FALSE(patch->Apply(v.source.data(), static_cast<uint32_t>(v.source.size()), target.data(),
                                  static_cast<uint32_t>(target.size())));
    }
}

TEST(Patches, CpogIsCarriedByLegacyPatchesAndRefusedByChunkedOnes) {
    Versions v{Bytes(10, 1), Bytes(64, 0)};
    Bytes ogg = {'O', 'g', 'g', 'S', 1, 2, 3};
    // The legacy applier copies the carried data as it is.
    Bytes legacy = kContainers[1].make(kTransformCpog, ogg, v);
    std::unique_ptr<Patch> patch = Patch::Create(legacy.data(), static_cast<uint32_t>(legacy.size()));
    ASSERT_NE(patch, nullptr);
    Bytes target(64, 0xEE);
    // Seven bytes are carried for a stated target of 64, and the legacy applier still succeeds. A
    // "COPY" that falls short of its target is refused, as the next test shows.
    ASSERT_TRUE(patch->Apply(v.source.data(), 10, target.data(), 64));
    EXPECT_EQ(Bytes(target.begin(), target.begin() + 7), ogg);
    EXPECT_FALSE(patch->Apply(v.source.data(), 10, target.data(), 6)) << "data longer than the target";

    // The chunked applier knows no "CPOG": error 1006 with the numbers.
    Bytes chunked = kContainers[0].make(kTransformCpog, ogg, v);
    patch = Patch::Create(chunked.data(), static_cast<uint32_t>(chunked.size()));
    ASSERT_NE(patch, nullptr);
    // Clears the global last error so that the code read below must have been set by this Apply.
    // The numbers in the text are the type, the data length 7, the target size 64 and the source
    // size 10.
    Zentrova::Error::SetLastError(0);
    EXPECT_FALSE(patch->Apply(v.source.data(), 10, target.data(), 64));
    EXPECT_EQ(Zentrova::Error::GetLastError(), kErrorDataInvalid);
    EXPECT_EQ(std::string(LastErrorText()), "ApplyTransform - apply patch error " + std::to_string(kTransformCpog) +
                                                " 7 64 10");
}

TEST(Patches, CopyAndLegacyChecks) {
    Versions v = MakeVersions(200, 4);
    // A chunked copy into a target of another size: error 1006.
    Bytes copy = kContainers[0].make(kTransformCopy, {}, v);
    std::unique_ptr<Patch> patch = Patch::Create(copy.data(), static_cast<uint32_t>(copy.size()));
    Bytes target(v.source.size() + 1);
    EXPECT_FALSE(patch->Apply(v.source.data(), 200, target.data(), 201));
    EXPECT_EQ(std::string(LastErrorText()), "ApplyTransform - apply patch error " + std::to_string(kTransformCopy) +
                                                " 0 201 200");

    // A legacy copy must fill the target it states and fit the one it is given.
    Bytes shortCopy = MakeLegacyPatch(1, Bytes(150, 7), v.source, 200);
    patch = Patch::Create(shortCopy.data(), static_cast<uint32_t>(shortCopy.size()));
    EXPECT_FALSE(patch->Apply(v.source.data(), 200, target.data(), 201));

    // Legacy patches check the source size and CRC and the target size first.
    Bytes bytes = kContainers[1].make(kTransformBsdp, MakeSimpleDifference(v.source, v.target), v);
    patch = Patch::Create(bytes.data(), static_cast<uint32_t>(bytes.size()));
    ASSERT_NE(patch, nullptr);
    Bytes big(v.target.size() + 10, 0xEE);
    // The stated target is 200 + 23 = 223 bytes and this one has 233. A larger target is accepted
    // and its first 223 bytes are compared, while 222 bytes are refused below.
    ASSERT_TRUE(patch->Apply(v.source.data(), 200, big.data(), static_cast<uint32_t>(big.size())));
    EXPECT_EQ(Bytes(big.begin(), big.begin() + static_cast<long>(v.target.size())), v.target);
    EXPECT_FALSE(patch->Apply(v.source.data(), 200, big.data(), static_cast<uint32_t>(v.target.size() - 1)));
    EXPECT_FALSE(patch->Apply(v.source.data(), 199, big.data(), static_cast<uint32_t>(big.size())));
    Bytes changed = v.source;
    // One flipped bit leaves the size at 200, so only the CRC can tell this source from the right
    // one.
    changed[0] ^= 1;
    EXPECT_FALSE(patch->Apply(changed.data(), 200, big.data(), static_cast<uint32_t>(big.size())));
}

TEST(Patches, VerifyNamesBothDigests) {
    Versions v{Bytes{'a', 'b', 'c'}, Bytes{'d'}};
    Bytes chunked = kContainers[0].make(kTransformBsdp, {}, v);
    std::unique_ptr<Patch> patch = Patch::Create(chunked.data(), static_cast<uint32_t>(chunked.size()));
    std::string text;
    // The input has the length of the real source, so the digest alone decides. The count of 3
    // leaves out the literal's terminating zero, which would otherwise change the digest.
    EXPECT_FALSE(patch->Verify("abd", 3, &text));
    // MD5("abc") and MD5("abd"), upper-case.
    EXPECT_EQ(text, "(MD5 mismatch: expected 0x900150983CD24FB0D6963F7D28E17F72, actual "
                    "0x4911E516E5AA21D327512E0C8B197616.)");

    Bytes legacy = kContainers[1].make(kTransformBsdp, {}, v);
    patch = Patch::Create(legacy.data(), static_cast<uint32_t>(legacy.size()));
    EXPECT_FALSE(patch->Verify("abd", 3, &text));
    // The legacy text gives the CRCs in lower-case hex, unlike the MD5 text above. The strings are
    // compared whole, so a change of case or punctuation fails here.
    EXPECT_EQ(text, "(CRC mismatch: expected 0x352441c2, actual 0xab40d461.)");
}

}  // namespace
