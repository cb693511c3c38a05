#include "System/LzmaMemory/LzmaMemory.h"

#include <gtest/gtest.h>
#include <lzma/LzmaDec.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "System/LzmaMemory/XzTestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The hook table is process-wide and filled once: every test of this program passes these hooks,
// which count what the encoder and the streams do through them.
std::atomic<int> allocations{0};
std::atomic<int> frees{0};
std::atomic<int> copies{0};

void* CountingAllocate(size_t size) {
    ++allocations;
    return std::malloc(size == 0 ? 1 : size);
}
void CountingFree(void* block) {
    if (block != nullptr) {
        ++frees;
    }
    std::free(block);
}
void CountingCopy(void* destination, const void* source, size_t size) {
    ++copies;
    std::memmove(destination, source, size);
}

// Other hooks, which must never be called once the table is filled.
std::atomic<int> strayCalls{0};
void* StrayAllocate(size_t) {
    ++strayCalls;
    return nullptr;
}
void StrayFree(void*) { ++strayCalls; }
void StrayCopy(void*, const void*, size_t) { ++strayCalls; }

// Words, numbers, runs of one byte and random stretches.
Bytes MixedBytes(size_t size, uint32_t seed) {
    static const char* const kWords[] = {"sector", "archive", "patch", "level", "texture", "sound", "build"};
    std::mt19937 random(seed);
    Bytes bytes;
    while (bytes.size() < size) {
        switch (random() % 4) {
            case 0:
            case 1: {
                const char* word = kWords[random() % 7];
                bytes.insert(bytes.end(), word, word + std::strlen(word));
                bytes.push_back(' ');
                break;
            }
            case 2:
                bytes.insert(bytes.end(), 1 + random() % 40, static_cast<uint8_t>(random()));
                break;
            default:
                for (int i = random() % 24; i > 0; --i) {
                    bytes.push_back(static_cast<uint8_t>(random()));
                }
        }
    }
    bytes.resize(size);
    return bytes;
}

struct Result {
    int status;
    uint32_t written;
    Bytes out;  // the capacity's bytes
};

// Compresses into an output of capacity bytes followed by guard bytes that must stay untouched.
Result Compress(const Bytes& input, uint64_t capacity) {
    constexpr size_t kGuard = 64;
    Bytes buffer(capacity + kGuard, 0xA5);
    Result result{0, 0xDEADBEEF, {}};
    result.status = CompressBufferLzma(input.data(), input.size(), buffer.data(), capacity, &result.written,
                                       CountingAllocate, CountingFree, CountingCopy);
    for (size_t i = capacity; i < buffer.size(); ++i) {
        EXPECT_EQ(buffer[i], 0xA5) << "written past the capacity at " << i;
    }
    buffer.resize(capacity);
    result.out = std::move(buffer);
    return result;
}

uint64_t HeadSize(const Bytes& out) {
    uint64_t size = 0;
    for (uint32_t i = 0; i < 8; ++i) {
        size |= static_cast<uint64_t>(out[kLzmaSizeOffset + i]) << (8 * i);
    }
    return size;
}

// Decodes a result with the SDK's decoder, the stream having no end mark.
bool Decode(const Bytes& out, uint32_t written, Bytes* restored) {
    ISzAlloc heap{[](void*, size_t size) { return std::malloc(size); }, [](void*, void* block) { std::free(block); }};
    restored->assign(HeadSize(out), 0);
    SizeT produced = restored->size();
    SizeT consumed = written - kLzmaHeadBytes;
    ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
    SRes result = LzmaDecode(restored->data(), &produced, out.data() + kLzmaHeadBytes, &consumed,
                             out.data() + kLzmaPropertyOffset, kLzmaPropertyBytes, LZMA_FINISH_END, &status, &heap);
    return result == SZ_OK && produced == restored->size() && consumed == written - kLzmaHeadBytes;
}

TEST(LzmaMemory, ThousandBytesGiveTheHeadAndAStreamXzReads) {
    Bytes input = MixedBytes(1000, 1);
    Result result = Compress(input, 2000);
    ASSERT_EQ(result.status, 0);
    ASSERT_GT(result.written, kLzmaHeadBytes);
    // The dictionary of 1024 bytes goes out as the SDK's smallest, 4096.
    const Bytes head{0x00, 0x5D, 0x00, 0x10, 0x00, 0x00, 0xE8, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(Bytes(result.out.begin(), result.out.begin() + kLzmaHeadBytes), head);

    Bytes alone(result.out.begin() + 1, result.out.begin() + result.written);
    Bytes restored;
    ASSERT_TRUE(LzmaTesting::RunXz({"--format=lzma", "-d"}, alone, &restored));
    EXPECT_EQ(restored, input);
}

TEST(LzmaMemory, XzReadsEverySizeAndKindOfInput) {
    struct Case {
        const char* name;
        Bytes input;
    };
    std::mt19937 random(7);
    Bytes noise(70000);
    for (auto& b : noise) {
        b = static_cast<uint8_t>(random());
    }
    const Case cases[] = {
        {"empty", {}},
        {"one byte", {0x42}},
        {"4096 zeros", Bytes(4096, 0)},
        {"mixed 65536", MixedBytes(65536, 2)},
        {"random 70000", noise},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result result = Compress(c.input, c.input.size() + c.input.size() / 8 + 64);
        ASSERT_EQ(result.status, 0);
        EXPECT_EQ(HeadSize(result.out), c.input.size());
        Bytes alone(result.out.begin() + 1, result.out.begin() + result.written);
        Bytes restored;
        ASSERT_TRUE(LzmaTesting::RunXz({"--format=lzma", "-d"}, alone, &restored));
        EXPECT_EQ(restored, c.input);
    }
}

TEST(LzmaMemory, DictionaryIsThePowerOfTwoAboveTheInputUpTo64MiB) {
    struct Case {
        uint64_t input;
        uint32_t dictionary;
    };
    const Case cases[] = {
        {0, 1},
        {1, 2},
        {1000, 1024},
        {1023, 1024},
        {1024, 2048},
        {4096, 8192},
        {0x1FFFFFF, 0x2000000},
        {0x2000000, 0x4000000},
        {100ull << 20, 0x4000000},
        {1ull << 40, 0x4000000},
        {~0ull, 0x4000000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LzmaDictionarySize(c.input), c.dictionary) << c.input;
    }
}

TEST(LzmaMemory, HeadCarriesTheDictionaryAsTheSdkRoundsIt) {
    struct Case {
        size_t input;
        uint32_t written;  // the dictionary in the property block
    };
    // Below 4096 the SDK writes 4096; above it, the next of 2 << n and 3 << n.
    const Case cases[] = {{0, 4096}, {1000, 4096}, {4096, 8192}, {5000, 8192}, {20000, 32768}};
    for (const Case& c : cases) {
        Bytes input = MixedBytes(c.input, 3);
        Result result = Compress(input, c.input + 1000);
        ASSERT_EQ(result.status, 0) << c.input;
        uint32_t dictionary = 0;
        for (uint32_t i = 0; i < 4; ++i) {
            dictionary |= static_cast<uint32_t>(result.out[2 + i]) << (8 * i);
        }
        EXPECT_EQ(dictionary, c.written) << c.input;
        EXPECT_EQ(result.out[0], 0);
        EXPECT_EQ(result.out[1], 0x5D);  // lc 3, lp 0, pb 2
    }
}

TEST(LzmaMemory, OutputsTooSmallAnswerOne) {
    Bytes input = MixedBytes(5000, 4);
    Result full = Compress(input, 10000);
    ASSERT_EQ(full.status, 0);
    struct Case {
        uint64_t capacity;
        bool headFits;
    };
    // Below 14 the head itself does not fit: nothing counts as written.
    const Case cases[] = {{0, false}, {1, false}, {5, false}, {6, false}, {13, false},
                          {14, true}, {20, true}, {full.written - 1ull, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.capacity);
        Result result = Compress(input, c.capacity);
        EXPECT_EQ(result.status, 1);
        if (!c.headFits) {
            EXPECT_EQ(result.written, 0u);
            continue;
        }
        // What was written before the stream ran out is the start of the full result.
        EXPECT_GE(result.written, kLzmaHeadBytes);
        EXPECT_LE(result.written, c.capacity);
        EXPECT_TRUE(std::equal(result.out.begin(), result.out.begin() + result.written, full.out.begin()));
    }
    // An exact fit succeeds.
    Result exact = Compress(input, full.written);
    EXPECT_EQ(exact.status, 0);
    EXPECT_EQ(exact.written, full.written);
}

TEST(LzmaMemory, FirstHooksStayAndServeEveryCall) {
    Bytes input = MixedBytes(30000, 5);
    // The first call of this program may have been another test's; these hooks fill the table at
    // the latest here.
    Compress(input, 40000);
    int allocatedBefore = allocations;
    int freedBefore = frees;
    int copiedBefore = copies;
    Bytes out(40000);
    uint32_t written = 0;
    ASSERT_EQ(CompressBufferLzma(input.data(), input.size(), out.data(), out.size(), &written, StrayAllocate,
                                 StrayFree, StrayCopy),
              0);
    EXPECT_EQ(strayCalls, 0);
    EXPECT_GT(allocations - allocatedBefore, 0);
    EXPECT_EQ(allocations - allocatedBefore, frees - freedBefore);
    EXPECT_GT(copies - copiedBefore, 0);
    Bytes restored;
    ASSERT_TRUE(Decode(out, written, &restored));
    EXPECT_EQ(restored, input);
}

TEST(LzmaMemory, StreamsAnswerOnlyTheZeroInterface) {
    Bytes data(10);
    auto* in = new CInStreamMemory(data.data(), data.size());
    auto* out = new COutStreamMemory(data.data(), data.size());
    LzmaInterfaceId zero{};
    LzmaInterfaceId other{};
    other.bytes[15] = 1;
    void* object = nullptr;
    EXPECT_EQ(in->QueryInterface(other, &object), kLzmaNoSuchInterface);
    EXPECT_EQ(out->QueryInterface(other, &object), kLzmaNoSuchInterface);
    EXPECT_EQ(object, nullptr);
    ASSERT_EQ(in->QueryInterface(zero, &object), kLzmaStreamOk);
    EXPECT_EQ(object, in);
    ASSERT_EQ(out->QueryInterface(zero, &object), kLzmaStreamOk);
    EXPECT_EQ(object, out);
    // Each query added a reference: count 2, then AddRef 3, down to 0 (the stream deletes itself).
    for (ISequentialInStream* stream : {static_cast<ISequentialInStream*>(in)}) {
        EXPECT_EQ(stream->AddRef(), 3u);
        EXPECT_EQ(stream->Release(), 2u);
        EXPECT_EQ(stream->Release(), 1u);
        EXPECT_EQ(stream->Release(), 0u);
    }
    EXPECT_EQ(out->AddRef(), 3u);
    EXPECT_EQ(out->Release(), 2u);
    EXPECT_EQ(out->Release(), 1u);
    EXPECT_EQ(out->Release(), 0u);
}

TEST(LzmaMemory, ReadStopsAtTheEndAndWritesFitOrFailWhole) {
    const Bytes data{1, 2, 3, 4, 5};
    auto* in = new CInStreamMemory(data.data(), data.size());
    uint8_t got[8] = {};
    uint32_t processed = 99;
    EXPECT_EQ(in->Read(got, 3, &processed), kLzmaStreamOk);
    EXPECT_EQ(processed, 3u);
    EXPECT_EQ(in->Read(got + 3, 8, nullptr), kLzmaStreamOk);
    EXPECT_EQ(in->Read(got, 8, &processed), kLzmaStreamOk);
    EXPECT_EQ(processed, 0u);
    EXPECT_EQ(Bytes(got, got + 5), data);
    in->Release();

    Bytes buffer(6, 0xEE);
    auto* out = new COutStreamMemory(buffer.data(), 4);
    EXPECT_EQ(out->Write(data.data(), 3, &processed), kLzmaStreamOk);
    EXPECT_EQ(processed, 3u);
    EXPECT_FALSE(out->Overflowed());
    EXPECT_EQ(out->Write(data.data(), 2, &processed), kLzmaStreamFailed);
    EXPECT_TRUE(out->Overflowed());
    EXPECT_EQ(out->WriteRepeated(9, 2), kLzmaStreamFailed);
    EXPECT_EQ(out->WriteRepeated(9, 1), kLzmaStreamOk);
    EXPECT_EQ(out->WriteRepeated(9, ~0ull), kLzmaStreamFailed);
    EXPECT_EQ(out->Position(), 4u);
    EXPECT_EQ(buffer, (Bytes{1, 2, 3, 9, 0xEE, 0xEE}));
    out->Release();
}

TEST(LzmaMemory, ThreadsCompressAtOnce) {
    constexpr int kThreads = 4;
    std::vector<Bytes> inputs;
    for (int i = 0; i < kThreads; ++i) {
        inputs.push_back(MixedBytes(20000 + 3000 * i, 10 + i));
    }
    std::vector<Result> results(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            for (int round = 0; round < 3; ++round) {
                results[i] = Compress(inputs[i], inputs[i].size() + 1000);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (int i = 0; i < kThreads; ++i) {
        ASSERT_EQ(results[i].status, 0);
        Bytes restored;
        ASSERT_TRUE(Decode(results[i].out, results[i].written, &restored));
        EXPECT_EQ(restored, inputs[i]);
    }
}

}  // namespace
