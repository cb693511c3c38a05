/*
 * Checks the compression front, its sparse, zlib, bzip2 and LZMA coders, the thread arena and the
 * PKWARE decoder. Pack compresses through the front with a list of methods, and Unpack and
 * RunExplode decode through Guarded, which watches the bytes behind the stated capacity. Most
 * inputs are built from fixed sizes and seeds, so a failing case comes back on the next run.
 * Formats are also pinned from outside: by bytes written out by hand, by streams made with zlib
 * and bzip2 directly, and by the xz tool.
 */
#include "System/Kevra/SComp.h"

#include <bzlib.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <barrier>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "System/Error/Error.h"
#include "System/Kevra/SCompArena.h"
#include "System/Kevra/SCompCoders.h"
#include "System/Kevra/SCompImplode.h"
#include "System/Kevra/SCompTestSupport.h"
#include "System/LzmaMemory/XzTestSupport.h"

namespace {

using namespace System_SComp;
using Bytes = std::vector<uint8_t>;
using namespace System_SComp::Testing;

// Text with runs of zeros between its lines: every method shrinks it, the sparse coder too.
Bytes RepetitiveBytes(size_t size) {
    static const char kLine[] = "the quick brown fox jumps over the lazy dog; ";
    Bytes bytes;
    while (bytes.size() < size) {
        // The - 1 leaves out the literal's terminating zero, so 45 bytes go in.
        bytes.insert(bytes.end(), kLine, kLine + sizeof(kLine) - 1);
        // The run is 40 to 62 zeros long and changes with the current size: after the first line
        // the size is 45, 45 % 23 is 22, and 62 zeros follow.
        bytes.insert(bytes.end(), 40 + bytes.size() % 23, 0);
    }
    bytes.resize(size);
    return bytes;
}

// What one Compress call gave; bytes is empty when ok is false.
struct Packed {
    bool ok;
    Bytes bytes;
    bool needsChecksum;
};

Packed Pack(const Bytes& data, std::vector<Method> methods) {
    // The destination starts 16 bytes larger than the source, since Compress refuses one that is
    // smaller. The 0xEE filling makes bytes that were counted but not written stand out in a
    // comparison.
    Packed packed{false, Bytes(data.size() + 16, 0xEE), false};
    uint32_t size = static_cast<uint32_t>(packed.bytes.size());
    packed.ok = Compress(packed.bytes.data(), &size, &packed.needsChecksum, data.data(),
                         static_cast<uint32_t>(data.size()), static_cast<uint32_t>(methods.size()), methods.data());
    // On success size holds the stored length, and the spare room is cut off; on failure nothing
    // is kept that a test could take for a result.
    packed.bytes.resize(packed.ok ? size : 0);
    return packed;
}

// Runs a decoder call(buffer, &size) with size = capacity into a buffer with guard bytes behind the
// capacity, which must stay untouched; *out gets the produced bytes.
template <class Call>
bool Guarded(uint32_t capacity, Call call, Bytes* out) {
    constexpr size_t kGuard = 64;
    Bytes buffer(capacity + kGuard, 0xA5);
    // The decoder is told the capacity alone, not the 64 bytes behind it, so a write that runs
    // over lands in memory the test owns and shows up as a changed 0xA5.
    uint32_t size = capacity;
    bool ok = call(buffer.data(), &size);
    for (size_t i = capacity; i < buffer.size(); ++i) {
        EXPECT_EQ(buffer[i], 0xA5) << "written past the capacity at " << i;
    }
    // After a failure *out is empty, even if the decoder had already written part of its output.
    buffer.resize(ok ? size : 0);
    *out = std::move(buffer);
    return ok;
}

// The expected size is both the room given and part of the format: a source of just that size is
// taken as plain, a shorter one is read by its type byte, and a longer one is an error.
bool Unpack(const Bytes& packed, uint32_t expected, Bytes* out) {
    return Guarded(
        expected,
        [&packed](uint8_t* buffer, uint32_t* size) {
            return Decompress(buffer, size, packed.data(), static_cast<uint32_t>(packed.size()));
        },
        out);
}

TEST(SComp, EveryMethodRoundTripsRepetitiveAndRandomData) {
    struct Case {
        Method method;
        bool needsChecksum;
    };
    // The second value is the needsChecksum flag Compress must report. It is true where the sparse
    // coder has a part, and also for data left plain, as the random half of the test checks.
    const Case cases[] = {
        {{kTypeZlib, 0}, false},        {{kTypeZlib, 1}, false},      {{kTypeZlib, 2}, false},
        {{kTypeBzip2, 0}, false},       {{kTypeLzma, 0}, false},      {{kTypeSparse, 0}, true},
        {{kTypeSparseZlib, 0}, true},   {{kTypeSparseBzip2, 0}, true},
    };
    for (const Case& c : cases) {
        for (size_t size : {1000u, 4096u, 70000u}) {
            SCOPED_TRACE(testing::Message() << "type 0x" << std::hex << int(c.method.type) << " param "
                                            << int(c.method.parameter) << std::dec << " size " << size);
            Bytes repetitive = RepetitiveBytes(size);
            // One method per call, so the leading type byte must be that method's own.
            Packed packed = Pack(repetitive, {c.method});
            ASSERT_TRUE(packed.ok);
            EXPECT_LT(packed.bytes.size(), repetitive.size());
            EXPECT_EQ(packed.bytes[0], c.method.type);
            EXPECT_EQ(packed.needsChecksum, c.needsChecksum);
            Bytes restored;
            ASSERT_TRUE(Unpack(packed.bytes, static_cast<uint32_t>(size), &restored));
            EXPECT_EQ(restored, repetitive);

            // Random data does not shrink: it comes back plain, its size unchanged.
            Bytes random = RandomBytes(size, static_cast<uint32_t>(size));
            packed = Pack(random, {c.method});
            ASSERT_TRUE(packed.ok);
            EXPECT_EQ(packed.bytes, random);
            EXPECT_TRUE(packed.needsChecksum);
            // Unpacking works without a type byte here because the stored size equals the expected
            // size.
            ASSERT_TRUE(Unpack(packed.bytes, static_cast<uint32_t>(size), &restored));
            EXPECT_EQ(restored, random);
        }
    }
}

// 4096 is 31 * 130 + 66. A zero token holds its run length minus 3, so 130 becomes 0x7F and 66
// becomes 0x3F. With the type byte, the four size bytes (0x00001000, high byte first) and 32
// tokens this makes 37 bytes.
TEST(SComp, FourKilobytesOfZerosMakeThirtySevenSparseBytes) {
    Packed packed = Pack(Bytes(4096, 0), {{kTypeSparse, 0}});
    ASSERT_TRUE(packed.ok);
    Bytes expected = {kTypeSparse, 0x00, 0x00, 0x10, 0x00};
    expected.insert(expected.end(), 31, 0x7F);  // 31 runs of 130 zeros
    expected.push_back(66 - 3);
    EXPECT_EQ(packed.bytes, expected);
    EXPECT_TRUE(packed.needsChecksum);
}

TEST(SComp, SparseTokensFollowTheirRules) {
    // One or two zeros stay inside a literal run; three open a zero token; 129 literals take two tokens.
    Bytes data = {1, 0, 2, 0, 0, 3, 0, 0, 0, 4};
    Bytes tail = RandomBytes(129, 7);
    for (auto& b : tail) {
        // Setting the lowest bit keeps zeros out of the tail, so that it stays one literal run.
        b |= 1;
    }
    data.insert(data.end(), tail.begin(), tail.end());
    Bytes out(data.size() + 16, 0);
    uint32_t size = static_cast<uint32_t>(out.size());
    ASSERT_TRUE(SparseCompress(out.data(), &size, data.data(), static_cast<uint32_t>(data.size()), 0));
    out.resize(size);
    // The size is 10 + 129 = 139. A literal token is 0x80 plus the count minus 1: 0x85 brings the
    // six bytes 1 0 2 0 0 3, then 0x00 stands for three zeros. The 4 opens the last run and makes
    // it 130 literals, split into 128 (0xFF) and 2 (0x81).
    Bytes expected = {0, 0, 0, static_cast<uint8_t>(data.size()), 0x80 | 5, 1, 0, 2, 0, 0, 3, 0x00,
                      0x80 | 127};
    expected.insert(expected.end(), 4);
    expected.insert(expected.end(), tail.begin(), tail.begin() + 127);
    expected.push_back(0x80 | 1);
    expected.insert(expected.end(), tail.end() - 2, tail.end());
    EXPECT_EQ(out, expected);
}

TEST(SComp, SparseDecoderStaysWithinItsCapacityAndInput) {
    struct Case {
        const char* what;
        Bytes input;
        uint32_t capacity;
        bool ok;
        Bytes output;
    };
    // The inputs go straight to the sparse decoder and so have no type byte: four size bytes, high
    // byte first, then tokens. For example 0x7F means 130 zeros, of which a stored size of 5 keeps
    // 5, while 0x83 asks for four literals and finds only two.
    const Case cases[] = {
        {"a zero token is cut to the stored size", {0, 0, 0, 5, 0x7F}, 8, true, Bytes(5, 0)},
        {"a literal token is cut to the stored size", {0, 0, 0, 2, 0x82, 7, 8, 9}, 8, true, {7, 8}},
        {"tokens after the stored size add nothing", {0, 0, 0, 1, 0x80, 6, 0x00, 0x80, 5}, 8, true, {6}},
        {"a stored size above the capacity", {0, 0, 0, 9, 0x7F}, 8, false, {}},
        {"a literal token past the input", {0, 0, 0, 4, 0x83, 1, 2}, 8, false, {}},
        {"tokens that fall short of the stored size", {0, 0, 0, 6, 0x00}, 8, false, {}},
        {"nothing but the size", {0, 0, 0, 0}, 8, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes out(c.capacity + 16, 0xA5);
        uint32_t size = c.capacity;
        bool ok = SparseDecompress(out.data(), &size, c.input.data(), static_cast<uint32_t>(c.input.size()), 0);
        EXPECT_EQ(ok, c.ok);
        for (size_t i = c.capacity; i < out.size(); ++i) {
            ASSERT_EQ(out[i], 0xA5);
        }
        // After a failure the output is not compared; only the guard bytes must still hold.
        if (ok) {
            EXPECT_EQ(Bytes(out.begin(), out.begin() + size), c.output);
        }
    }
}

TEST(SComp, TheSmallestResultWinsAndOfTwoEqualTheLater) {
    Bytes zeros(4096, 0);
    // Both orders are tried, so zlib must win by its size and not by its place; the sparse form of
    // these zeros takes 37 bytes.
    for (auto list : {std::vector<Method>{{kTypeSparse, 0}, {kTypeZlib, 0}},
                      std::vector<Method>{{kTypeZlib, 0}, {kTypeSparse, 0}}}) {
        Packed packed = Pack(zeros, list);
        ASSERT_TRUE(packed.ok);
        EXPECT_EQ(packed.bytes[0], kTypeZlib);
        EXPECT_LT(packed.bytes.size(), 37u);
        EXPECT_FALSE(packed.needsChecksum);
    }

    // Two methods that give different results of one size: the later entry is kept.
    const std::vector<Method> methods = {{kTypeZlib, 0},  {kTypeZlib, 1},       {kTypeZlib, 2},
                                         {kTypeBzip2, 0}, {kTypeLzma, 0},       {kTypeSparseZlib, 0},
                                         {kTypeSparse, 0}, {kTypeSparseBzip2, 0}};
    int found = 0;
    // Ties cannot be built by hand, so inputs of growing length with a random tail of 0 to 49
    // bytes are searched for them. The limit of 3 is checked between seeds, so one seed may take
    // the count past it.
    for (uint32_t seed = 0; seed < 200 && found < 3; ++seed) {
        Bytes data = RepetitiveBytes(300 + 7 * seed);
        Bytes tail = RandomBytes(seed % 50, seed);
        data.insert(data.end(), tail.begin(), tail.end());
        std::vector<Packed> results;
        for (const Method& m : methods) {
            results.push_back(Pack(data, {m}));
        }
        for (size_t a = 0; a < methods.size(); ++a) {
            for (size_t b = 0; b < methods.size(); ++b) {
                // Results as long as the data are skipped, since they may be the plain copy and
                // then say nothing about which method won. As a and b both run over the whole
                // list, a tie is met in both orders, and b must win each time.
                if (a == b || results[a].bytes.size() != results[b].bytes.size() ||
                    results[a].bytes == results[b].bytes || results[a].bytes.size() == data.size()) {
                    continue;
                }
                ++found;
                EXPECT_EQ(Pack(data, {methods[a], methods[b]}).bytes, results[b].bytes);
            }
        }
    }
    // Without a single tie the loop above would have checked nothing.
    EXPECT_GT(found, 0);
}

TEST(SComp, PlainFormsAndSizeErrors) {
    // A 0-byte source stays plain.
    Bytes empty;
    Packed packed = Pack(empty, {{kTypeZlib, 0}});
    ASSERT_TRUE(packed.ok);
    EXPECT_TRUE(packed.bytes.empty());
    EXPECT_TRUE(packed.needsChecksum);

    // Decompressing it fails with the size error.
    uint8_t out[4];
    uint32_t size = 0;
    EXPECT_FALSE(Decompress(out, &size, out, 0));
    // The three numbers are the expected size, the source size and the first source byte, which is
    // given as 0 for an empty source; the second message below shows them apart as 9, 10 and 2.
    EXPECT_STREQ(LastErrorText(), "Decompress - size error 0 0 0");
    EXPECT_EQ(Zentrova::Error::GetLastErrorRecord()->code, kErrorInvalidParameter);

    Bytes big(10, 0x02);
    size = 9;
    // out has only 4 bytes although size says 9, so this call relies on the refusal coming before
    // anything is written.
    EXPECT_FALSE(Decompress(out, &size, big.data(), 10));
    EXPECT_STREQ(LastErrorText(), "Decompress - size error 9 10 2");

    // A source of the expected size is plain, whatever its first byte.
    Bytes plain = {kTypeZlib, 1, 2, 3};
    Bytes restored;
    // The first byte is a valid type, but 4 bytes for an expected 4 are copied without looking at
    // it.
    ASSERT_TRUE(Unpack(plain, 4, &restored));
    EXPECT_EQ(restored, plain);

    // No method, or only the decode-only one: the data is copied.
    Bytes data = RepetitiveBytes(1000);
    EXPECT_EQ(Pack(data, {}).bytes, data);
    EXPECT_EQ(Pack(data, {{kTypeImplode, 0}}).bytes, data);
    EXPECT_TRUE(Pack(data, {{kTypeImplode, 0}}).needsChecksum);

    // A destination smaller than the source is refused.
    uint32_t small = 10;
    bool flag = false;
    Method zlib{kTypeZlib, 0};
    // The source is given as 11 bytes against room for 10, one byte short.
    EXPECT_FALSE(Compress(out, &small, &flag, data.data(), 11, 1, &zlib));
}

TEST(SComp, UnknownTypesFailCleanly) {
    Bytes data = RepetitiveBytes(1000);
    // The known zlib entry comes first, yet one unknown type in the list fails the whole call.
    Packed packed = Pack(data, {{kTypeZlib, 0}, {0x04, 0}});
    EXPECT_FALSE(packed.ok);
    EXPECT_STREQ(LastErrorText(), "System_SComp::Compress - Unrecognized Compression Type");

    Bytes unknown = {0x04, 1, 2, 3};
    Bytes restored;
    // The expected size must be larger than the 4 source bytes; with 4 the data would count as
    // plain and its type would not be read.
    EXPECT_FALSE(Unpack(unknown, 100, &restored));
    EXPECT_STREQ(LastErrorText(), "System_SComp::Decompress - Unrecognized Compression Type");
}

TEST(SComp, TwoPassTypesInflateBeforeTheSparseDecoder) {
    Bytes data = RepetitiveBytes(5000);
    Bytes sparse(data.size());
    uint32_t sparseSize = static_cast<uint32_t>(sparse.size());
    ASSERT_TRUE(SparseCompress(sparse.data(), &sparseSize, data.data(), static_cast<uint32_t>(data.size()), 0));
    // zlib over the sparse form, made with zlib directly.
    uLongf deflated = compressBound(sparseSize);
    // Byte 0 is kept free for the type byte, and zlib writes behind it. compress takes deflated as
    // the room and sets it to the real length, hence the resize that follows.
    Bytes packed(1 + deflated);
    ASSERT_EQ(compress(packed.data() + 1, &deflated, sparse.data(), sparseSize), Z_OK);
    packed.resize(1 + deflated);
    packed[0] = kTypeSparseZlib;
    Bytes restored;
    ASSERT_TRUE(Unpack(packed, static_cast<uint32_t>(data.size()), &restored));
    EXPECT_EQ(restored, data);

    // bzip2 over the sparse form.
    unsigned int bzSize = sparseSize + 1000;
    Bytes bz(1 + bzSize);
    ASSERT_EQ(BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(bz.data() + 1), &bzSize,
                                       reinterpret_cast<char*>(sparse.data()), sparseSize, 9, 0, 0),
              BZ_OK);
    bz.resize(1 + bzSize);
    bz[0] = kTypeSparseBzip2;
    ASSERT_TRUE(Unpack(bz, static_cast<uint32_t>(data.size()), &restored));
    EXPECT_EQ(restored, data);

    // The same stream labelled plain zlib decodes to the sparse form, not the data.
    packed[0] = kTypeZlib;
    // This also shows that Decompress may succeed with fewer bytes than expected: the size it
    // gives back is the length of the sparse form.
    ASSERT_TRUE(Unpack(packed, static_cast<uint32_t>(data.size()), &restored));
    EXPECT_EQ(restored, Bytes(sparse.begin(), sparse.begin() + sparseSize));
}

TEST(SComp, LzmaStreamsCarryTheFourteenByteHead) {
    Bytes data = RepetitiveBytes(20000);
    Packed packed = Pack(data, {{kTypeLzma, 0}});
    ASSERT_TRUE(packed.ok);
    ASSERT_EQ(packed.bytes[0], kTypeLzma);
    // The type byte, then 0, the property block (dictionary 32768 for 20000 bytes), the 64-bit size.
    const Bytes head{kTypeLzma, 0x00, 0x5D, 0x00, 0x80, 0x00, 0x00, 0x20, 0x4E, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(Bytes(packed.bytes.begin(), packed.bytes.begin() + head.size()), head);
    // A stated size above the expected size is refused before decoding.
    Bytes restored;
    // 20000 is stated in the head against an expected 19999.
    EXPECT_FALSE(Unpack(packed.bytes, static_cast<uint32_t>(data.size() - 1), &restored));
    // So is a head whose first byte is not 0.
    Bytes marked = packed.bytes;
    marked[1] = 1;
    EXPECT_FALSE(Unpack(marked, static_cast<uint32_t>(data.size()), &restored));
    ASSERT_TRUE(Unpack(packed.bytes, static_cast<uint32_t>(data.size()), &restored));
    EXPECT_EQ(restored, data);
}

// xz's .lzma files behind the type byte and a 0 byte decode; ours, without those two bytes, are .lzma
// files xz reads. xz writes an unknown size and an end mark, ours the size and no mark.
TEST(SComp, LzmaDataCrossesWithXz) {
    struct Case {
        const char* name;
        Bytes data;
    };
    Bytes letters = RandomBytes(3000, 9);
    for (auto& b : letters) {
        // Sixteen different letters carry 4 bits each, so the 3000 bytes can shrink to about half
        // although they have no pattern.
        b = static_cast<uint8_t>('a' + b % 16);
    }
    // Each must shrink: the front takes no compressed form larger than the data.
    const Case cases[] = {
        {"text with zero runs", RepetitiveBytes(50000)},
        {"random letters", letters},
        {"zeros", Bytes(4096, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes alone;
        ASSERT_TRUE(LzmaTesting::RunXz({"--format=lzma", "-z", "-6"}, c.data, &alone));
        Bytes framed{kTypeLzma, 0};
        framed.insert(framed.end(), alone.begin(), alone.end());
        Bytes restored;
        ASSERT_TRUE(Unpack(framed, static_cast<uint32_t>(c.data.size()), &restored));
        EXPECT_EQ(restored, c.data);
        // Cut short, it fails.
        framed.pop_back();
        // Success with other bytes is let through here; only getting the full data back from a cut
        // stream would be wrong.
        EXPECT_FALSE(Unpack(framed, static_cast<uint32_t>(c.data.size()), &restored) && restored == c.data);

        Packed packed = Pack(c.data, {{kTypeLzma, 0}});
        ASSERT_TRUE(packed.ok);
        ASSERT_EQ(packed.bytes[0], kTypeLzma);
        // Without the type byte and the 0 byte the rest starts at the property block, which is
        // where a .lzma file starts.
        Bytes ours(packed.bytes.begin() + 2, packed.bytes.end());
        ASSERT_TRUE(LzmaTesting::RunXz({"--format=lzma", "-d"}, ours, &restored));
        EXPECT_EQ(restored, c.data);
    }
}

TEST(SComp, CorruptedInputFailsWithoutHarm) {
    Bytes data = RepetitiveBytes(30000);
    for (uint8_t type : {kTypeZlib, kTypeBzip2, kTypeLzma, kTypeSparse, kTypeSparseZlib, kTypeSparseBzip2}) {
        SCOPED_TRACE(testing::Message() << "type 0x" << std::hex << int(type));
        Packed packed = Pack(data, {{type, 0}});
        ASSERT_TRUE(packed.ok);
        Bytes restored;
        // Cut short.
        for (size_t keep : {size_t{1}, size_t{2}, size_t{6}, packed.bytes.size() / 2, packed.bytes.size() - 1}) {
            Bytes cut(packed.bytes.begin(), packed.bytes.begin() + keep);
            EXPECT_FALSE(Unpack(cut, static_cast<uint32_t>(data.size()), &restored) && restored == data);
        }
        // Bytes changed here and there: a failure or, rarely for the unchecked sparse form, other data.
        std::mt19937 random(type);
        for (int round = 0; round < 40; ++round) {
            Bytes broken = packed.bytes;
            for (int flips = 0; flips < 3; ++flips) {
                // The index starts at 1, so the type byte stays and the intended decoder is the
                // one that runs. The mask is 1 to 255, as 0 would change nothing.
                broken[1 + random() % (broken.size() - 1)] ^= static_cast<uint8_t>(1 + random() % 255);
            }
            if (Unpack(broken, static_cast<uint32_t>(data.size()), &restored)) {
                // Damaged input may still decode; what must hold is that the output keeps to its
                // capacity, which Guarded checks as well.
                EXPECT_LE(restored.size(), data.size());
            }
        }
        // Too little room for the data.
        EXPECT_FALSE(Unpack(packed.bytes, static_cast<uint32_t>(data.size() / 2), &restored));
    }
}

TEST(SComp, SourceAndDestinationMayOverlap) {
    Bytes data = RepetitiveBytes(10000);
    for (uint8_t type : {kTypeZlib, kTypeSparseZlib}) {
        Bytes buffer = data;
        uint32_t size = static_cast<uint32_t>(buffer.size());
        bool flag = false;
        Method method{type, 0};
        // Source and destination are the same memory. The last size is passed by value, so the
        // source length stays 10000 when Compress stores the packed size through &size.
        ASSERT_TRUE(Compress(buffer.data(), &size, &flag, buffer.data(), size, 1, &method));
        // Needed for the next step: a packed size equal to the data size would be taken as plain.
        ASSERT_LT(size, data.size());
        // The packed bytes at the start of the buffer that receives the data.
        uint32_t expected = static_cast<uint32_t>(data.size());
        // The output grows over the packed bytes it is made from, so decoding right here depends
        // on Decompress allowing for the overlap.
        ASSERT_TRUE(Decompress(buffer.data(), &expected, buffer.data(), size));
        EXPECT_EQ(buffer, data);
    }
}

TEST(SComp, CodersUseTheThreadArena) {
    ThreadArena* arena = GetThreadArena();
    ASSERT_NE(arena, nullptr);
    EXPECT_EQ(GetThreadArena(), arena);
    // The arena is shared by whatever ran earlier on this thread, so the checks for 0 used bytes
    // also need those calls to have returned their blocks.
    EXPECT_EQ(arena->Used(), 0u);
    Bytes data = RepetitiveBytes(3000);
    Packed packed = Pack(data, {{kTypeZlib, 0}, {kTypeLzma, 0}});
    ASSERT_TRUE(packed.ok);
    EXPECT_EQ(arena->Used(), 0u);  // every block back

    void* a = arena->Allocate(100);
    // With 100 bytes already taken, a request for the full kSize cannot fit. Free must then tell
    // the two kinds of block apart, as both go back through the same call.
    void* b = arena->Allocate(ThreadArena::kSize);  // does not fit: the heap
    EXPECT_TRUE(arena->Owns(a));
    EXPECT_FALSE(arena->Owns(b));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 16, 0u);
    arena->Free(b);
    arena->Free(a);
    EXPECT_EQ(arena->Used(), 0u);
}

TEST(SComp, ThreadsCompressAtOnceEachWithItsArena) {
    std::vector<std::thread> threads;
    std::vector<int> failures(4, 0);
    std::vector<ThreadArena*> arenas(4, nullptr);
    std::barrier allHaveTheirs(4);  // every arena alive at once, so none reuses another's memory
    for (int t = 0; t < 4; ++t) {
        // Each thread writes only the elements at its own index t, so the two vectors need no
        // lock; they are read after the joins.
        threads.emplace_back([t, &failures, &arenas, &allHaveTheirs] {
            arenas[t] = GetThreadArena();
            allHaveTheirs.arrive_and_wait();
            for (int round = 0; round < 20; ++round) {
                // The thread adds 100 * t and the round at most 19, so no two threads ever work on
                // the same size.
                Bytes data = RepetitiveBytes(2000 + 100 * t + round);
                Packed packed = Pack(data, {{kTypeZlib, 0}, {kTypeLzma, 0}, {kTypeSparseZlib, 0}});
                Bytes restored;
                if (!packed.ok || !Unpack(packed.bytes, static_cast<uint32_t>(data.size()), &restored) ||
                    restored != data) {
                    ++failures[t];
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < 4; ++t) {
        EXPECT_EQ(failures[t], 0);
        for (int u = t + 1; u < 4; ++u) {
            EXPECT_NE(arenas[t], arenas[u]);
        }
    }
}

// ---- implode ---------------------------------------------------------------------------------

bool RunExplode(const Bytes& imploded, uint32_t capacity, Bytes* out) {
    return Guarded(
        capacity,
        [&imploded](uint8_t* buffer, uint32_t* size) {
            return Explode(buffer, size, imploded.data(), static_cast<uint32_t>(imploded.size()));
        },
        out);
}

TEST(Implode, CodeTablesAreCompletePrefixCodes) {
    // Sums 1 / 2^length over the codes. A sum of exactly 1 means that no bit pattern is left
    // unused and none is given twice. Sums of such small powers of two are exact in a double, so
    // comparing with 1.0 is sound.
    auto kraft = [](const uint8_t* lengths, int count) {
        double sum = 0;
        for (int i = 0; i < count; ++i) {
            sum += 1.0 / (1u << lengths[i]);
        }
        return sum;
    };
    uint8_t lengthCodeLengths[16];
    for (int i = 0; i < 16; ++i) {
        lengthCodeLengths[i] = kImplodeLengthSymbols[i].codeLength;
        // The table in symbol order and the description's table agree.
        bool listed = false;
        for (const LengthCode& c : kLengthCodes) {
            if (c.base == kImplodeLengthSymbols[i].base) {
                listed = std::strlen(c.code) == kImplodeLengthSymbols[i].codeLength &&
                         c.extraBits == kImplodeLengthSymbols[i].extraBits;
            }
        }
        EXPECT_TRUE(listed) << "length " << kImplodeLengthSymbols[i].base;
    }
    EXPECT_EQ(kraft(lengthCodeLengths, 16), 1.0);
    EXPECT_EQ(kraft(kImplodeDistanceCodeLengths, 64), 1.0);
    EXPECT_EQ(kraft(kImplodeLiteralCodeLengths, 256), 1.0);
    // The canonical codes inverted are the description's length codes.
    std::vector<std::string> codes = StreamCodes(lengthCodeLengths, 16);
    for (int i = 0; i < 16; ++i) {
        for (const LengthCode& c : kLengthCodes) {
            if (c.base == kImplodeLengthSymbols[i].base) {
                EXPECT_EQ(codes[i], c.code) << "length " << c.base;
            }
        }
    }
}

TEST(Implode, AHandAssembledStreamDecodes) {
    // Plain literals, 1 KB dictionary. Bits in stream order:
    //   0 01000001            literal 'A' (0x41, least significant bit first)
    //   0 10010010            literal 'I' (0x49)
    //   1 00100 1 11 1000     copy: length code 10-11 with extra bit 1 = 11; distance high bits 0
    //                         ("11"), low four bits 1: distance 2
    //   1 0000000 11111111    length code 264 with extra 255 = 519: the end
    const Bytes stream = {0x00, 0x04, 0x82, 0x24, 0x25, 0x8F, 0x80, 0x7F};
    Bytes out;
    ASSERT_TRUE(RunExplode(stream, 100, &out));
    EXPECT_EQ(std::string(out.begin(), out.end()), "AIAIAIAIAIAIA");
    // Exactly enough room, then one byte less.
    ASSERT_TRUE(RunExplode(stream, 13, &out));
    EXPECT_FALSE(RunExplode(stream, 12, &out));
    // The same through the type byte of the compression front.
    Bytes typed = {kTypeImplode};
    typed.insert(typed.end(), stream.begin(), stream.end());
    // The typed form has 9 bytes, fewer than the expected 13, so it is read as compressed.
    ASSERT_TRUE(Unpack(typed, 13, &out));
    EXPECT_EQ(std::string(out.begin(), out.end()), "AIAIAIAIAIAIA");
}

TEST(Implode, EncodedVectorsDecodeInEveryMode) {
    // The 2000 equal bytes are more than one copy can give, as 519 marks the end and 518 is the
    // longest. One byte and no bytes are the smallest cases.
    const Bytes inputs[] = {RepetitiveBytes(3000), RandomBytes(700, 3), Bytes(2000, 'x'), Bytes{'q'}, Bytes{}};
    for (const Bytes& input : inputs) {
        for (bool coded : {false, true}) {
            for (int dictionaryBits : {4, 5, 6}) {
                SCOPED_TRACE(testing::Message() << "size " << input.size() << " coded " << coded << " dictionary "
                                                << dictionaryBits);
                Bytes imploded = Implode(input, coded, dictionaryBits);
                Bytes out;
                ASSERT_TRUE(RunExplode(imploded, static_cast<uint32_t>(input.size()), &out));
                EXPECT_EQ(out, input);
                // For an empty input size() - 1 would wrap round to a huge capacity instead of
                // being one byte short.
                if (!input.empty()) {
                    EXPECT_FALSE(RunExplode(imploded, static_cast<uint32_t>(input.size() - 1), &out));
                }
            }
        }
    }
}

TEST(Implode, MalformedStreamsFail) {
    Bytes good = Implode(RepetitiveBytes(500), true, 6);
    Bytes out;
    struct Case {
        const char* what;
        Bytes stream;
    };
    BitWriter far;  // a copy from before the first byte
    // The header is written directly: plain literals and the smallest dictionary. One literal
    // follows, so a copy from distance 2 would start before the output. The stream then ends with
    // a proper end code, which leaves the distance as its only error.
    far.bytes_ = {0, 4};
    far.PutBit(0);
    far.Put('a', 8);
    far.PutBit(1);
    far.PutCode("11");    // length 3
    far.PutCode("11");    // distance high bits 0
    far.Put(1, 4);        // distance 2, one byte too far back
    far.PutBit(1);
    far.PutCode("0000000");
    far.Put(255, 8);
    const Case cases[] = {
        {"no header", {}},
        {"a literal mode of 2", {2, 4, 0xFF}},
        {"a dictionary of 7 bits", {0, 7, 0xFF}},
        {"a dictionary of 3 bits", {1, 3, 0xFF}},
        {"no end code", Bytes(good.begin(), good.end() - 2)},
        {"only the header", {0, 4}},
        {"a distance before the start", far.bytes_},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Room for 1000 bytes is more than these streams could fill with their 500 bytes or less,
        // so a failure comes from the stream and not from the capacity.
        EXPECT_FALSE(RunExplode(c.stream, 1000, &out));
    }
}

}  // namespace
