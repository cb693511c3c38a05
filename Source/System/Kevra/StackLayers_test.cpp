// The IO stack layers over real files and memory: memory files, unit checksums, aligned units, the
// mutex layer and the Salsa20 layer.
#include <gtest/gtest.h>

#include <cryptopp/salsa.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "System/Error/Error.h"
#include "System/File/Posix.h"
#include "System/Kevra/FileRecord.h"
#include "System/Kevra/IOLayers.h"
#include "System/Kevra/IOStack.h"
#include "System/Kevra/KevraTestSupport.h"
#include "System/Kevra/Salsa20Layer.h"
#include "System/Util/Buffers.h"

namespace {

using namespace System_Kevra;
using Zentrova::Kevra::FileHandle;
using Zentrova::Kevra::RecordOf;
using Zentrova::Kevra::Testing::LastErrorText;

constexpr uint32_t kUnit = 0x100000;

// A layer under test's layers that counts what reaches it and can spoil what it reads.
struct Probe {
    int reads = 0;
    int writes = 0;
    std::vector<uint32_t> readSizes;
    bool spoilReads = false;
    bool mutexFreeDuringSpan = false;
    bool mutexFreeDuringRead = false;
};
Probe* g_probe = nullptr;

// Whether another thread could take the record's mutex right now.
bool MutexIsFree(FileRecord* record) {
    bool free = false;
    std::thread other([&] {
        if (record->mutex != nullptr && Zentrova::Lock::TryLock(record->mutex) != nullptr) {
            free = true;
            Zentrova::Lock::UnlockMutex(record->mutex);
        }
    });
    other.join();
    return free;
}

bool ProbeRead(IOLayer* layer, IORequest* request) {
    ++g_probe->reads;
    g_probe->readSizes.push_back(request->count);
    g_probe->mutexFreeDuringRead = MutexIsFree(request->file);
    const bool ok = PassIODown(layer, request);
    if (ok && g_probe->spoilReads && request->count > 0) {
        static_cast<uint8_t*>(request->buffer)[0] ^= 1;
    }
    return ok;
}
bool ProbeWrite(IOLayer* layer, IORequest* request) {
    ++g_probe->writes;
    return PassIODown(layer, request);
}
bool ProbeSpan(IOLayer* layer, IORequest* request) {
    g_probe->mutexFreeDuringSpan = MutexIsFree(request->file);
    return PassIODown(layer, request);
}

const IOLayer kProbeLayer = {
    0, nullptr, {{nullptr, nullptr, &ProbeRead, &ProbeWrite, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                  &ProbeSpan}}};

// A stack of the library's layers for mask (with the probe in the delta layer's place, below the
// cipher, unit-checksum, aligned-unit and mutex layers), and records on it.
class LayerTest : public Zentrova::Kevra::Testing::ScratchFolder {
protected:
    void SetUp() override {
        ScratchFolder::SetUp();
        g_probe = &probe_;
    }
    void TearDown() override {
        for (FileHandle* handle : handles_) {
            Zentrova::Kevra::FreeFileHandle(handle);
        }
        FreeIOLayerChain(&head_);
        g_probe = nullptr;
        ScratchFolder::TearDown();
    }

    // mask without 0x400; withAlign false leaves the aligned-unit layer out of a 0x100 stack.
    void Build(uint32_t mask, bool withAlign = true) {
        IOLayerSet layers = LibraryLayers();
        layers.delta = &kProbeLayer;
        layers.cipher = &CipherLayer;
        if (!withAlign) {
            layers.alignUnit = nullptr;
        }
        head_ = DefaultIOLayer;
        ASSERT_TRUE(BuildIOStack(mask | kStackDelta, layers, &head_));
    }
    FileHandle* Open(const std::string& name, const uint8_t* key = nullptr, uint32_t keyLength = 0,
                     Zentrova::Memory::ByteArray* buffer = nullptr) {
        const std::string path = Path(name);
        FileRecord* record = Zentrova::Kevra::AllocFileHandle(path.c_str(), nullptr, nullptr, 0);
        record->stack = &head_;
        IORequest open = MakeIORequest(kIOOpen, record);
        open.name = record->name;
        open.mode = Zentrova::File::kModeRead | Zentrova::File::kModeWrite | Zentrova::File::kModeShareRead;
        open.key = key;
        open.keyLength = keyLength;
        open.memoryBuffer = buffer;
        FileHandle* handle = Zentrova::Kevra::OpenFileRecord(record, &open);
        if (handle != nullptr) {
            handles_.push_back(handle);
        }
        return handle;
    }
    void Close(FileHandle* handle) {
        handles_.erase(std::find(handles_.begin(), handles_.end(), handle));
        Zentrova::Kevra::FreeFileHandle(handle);
    }
    static bool Write(FileHandle* handle, uint64_t position, const std::string& data) {
        uint32_t count = static_cast<uint32_t>(data.size());
        return Zentrova::Kevra::IOWriteRecordAt(RecordOf(handle), data.data(), position, &count) &&
               count == data.size();
    }
    static bool Read(FileHandle* handle, uint64_t position, uint32_t amount, std::string* out) {
        out->assign(amount, '\0');
        uint32_t count = amount;
        const bool ok = Zentrova::Kevra::IOReadRecordAt(RecordOf(handle), out->data(), position, &count);
        out->resize(ok ? count : 0);
        return ok;
    }
    static bool Send(FileHandle* handle, uint32_t code, uint64_t value = 0) {
        IORequest request = MakeIORequest(code, RecordOf(handle));
        request.value = value;
        return Zentrova::Kevra::SendIORequest(RecordOf(handle), &request);
    }
    static uint64_t Size(FileHandle* handle) {
        uint64_t size = ~uint64_t(0);
        Zentrova::Kevra::IOGetSize(RecordOf(handle), &size);
        return size;
    }
    std::string OnDisk(const std::string& name) const {
        std::ifstream in(Path(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    IOLayer head_{};
    Probe probe_;
    std::vector<FileHandle*> handles_;
};

std::string Pattern(size_t size, char seed) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        data[i] = static_cast<char>(seed + i * 31 + i / 4093);
    }
    return data;
}

TEST_F(LayerTest, MemoryFilesReadAndGrowTheirBuffer) {
    head_ = DefaultIOLayer;
    ASSERT_TRUE(BuildIOStack(kStackMemoryFile, LibraryLayers(), &head_));
    Zentrova::Memory::ByteArray bytes;
    ASSERT_TRUE(Zentrova::Memory::ResizeByteArray(bytes, 5));
    std::memcpy(bytes.bytes, "hello", 5);
    FileHandle* file = Open("unused", nullptr, 0, &bytes);
    ASSERT_NE(file, nullptr);
    std::string out;
    ASSERT_TRUE(Read(file, 1, 100, &out));
    EXPECT_EQ(out, "ello");
    ASSERT_TRUE(Read(file, 5, 10, &out));  // at the end: nothing
    EXPECT_EQ(out, "");
    EXPECT_FALSE(Read(file, 6, 10, &out));  // past it: a failure
    ASSERT_TRUE(Write(file, 8, "xyz"));      // grows, the gap as zeros
    EXPECT_EQ(Size(file), 11u);
    ASSERT_TRUE(Read(file, 0, 11, &out));
    EXPECT_EQ(out, std::string("hello\0\0\0xyz", 11));
    EXPECT_TRUE(Send(file, kIOSetEndOfFile, 2));
    EXPECT_EQ(bytes.size, 2u);
    EXPECT_FALSE(Send(file, kIOSetEndOfFile, uint64_t(1) << 32));
    EXPECT_FALSE(Write(file, UINT32_MAX, "ab"));  // its end would not fit 32 bits
    EXPECT_TRUE(Send(file, kIOFlush));
    Close(file);
    EXPECT_EQ(bytes.size, 2u);  // the caller's buffer stays the caller's

    FileHandle* own = Open("unused");
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(Size(own), 32768u);
}

TEST_F(LayerTest, UnitChecksumsAcceptWholeUnitsAndCheckWhatTheyWrote) {
    Build(kStackPlainFile | kStackUnitChecksum, false);
    FileHandle* file = Open("units.bin");
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(Write(file, 0, "abc"));  // a short write that moves the end
    EXPECT_EQ(Size(file), 3u);
    EXPECT_FALSE(Write(file, kUnit + 1, "x"));  // not at a unit boundary
    const std::string units = Pattern(2 * kUnit + 100, 'a');
    ASSERT_TRUE(Write(file, 0, units));
    EXPECT_EQ(Size(file), units.size());
    const int writes = probe_.writes;
    EXPECT_FALSE(Write(file, 0, Pattern(kUnit / 2, 'b')));  // inside the data, not whole units
    EXPECT_EQ(probe_.writes, writes);                          // refused before anything was written
    EXPECT_TRUE(Write(file, kUnit, Pattern(kUnit, 'c')));
    EXPECT_EQ(OnDisk("units.bin").substr(kUnit, kUnit), Pattern(kUnit, 'c'));

    // A unit that does not read back as written fails the write.
    probe_.spoilReads = true;
    const int reads = probe_.reads;
    EXPECT_FALSE(Write(file, 0, Pattern(kUnit, 'd')));
    EXPECT_GT(probe_.reads, reads);
    probe_.spoilReads = false;
    EXPECT_TRUE(Send(file, kIOSetEndOfFile, 10));
    EXPECT_EQ(Size(file), 10u);
    EXPECT_TRUE(Send(file, kIOSetEndOfFile, 10));  // the same end: nothing to do
}

TEST_F(LayerTest, AlignedUnitsCacheSmallRequestsAndPassLongOnes) {
    Build(kStackPlainFile | kStackUnitChecksum);
    const std::string base = Pattern(3 * kUnit + 500, 'a');
    Zentrova::Kevra::Testing::WriteText(Path("align.bin"), base);
    FileHandle* file = Open("align.bin");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(Size(file), base.size());

    std::string out;
    probe_.reads = 0;
    for (uint64_t at = 100; at < 100 + 50 * 1000; at += 1000) {
        ASSERT_TRUE(Read(file, at, 1000, &out));
        ASSERT_EQ(out, base.substr(at, 1000));
    }
    EXPECT_EQ(probe_.reads, 1);  // fifty small reads, one unit fetched
    probe_.readSizes.clear();
    ASSERT_TRUE(Read(file, kUnit, 2 * kUnit, &out));  // whole units straight through, in one request
    EXPECT_EQ(out, base.substr(kUnit, 2 * kUnit));
    EXPECT_EQ(probe_.readSizes, std::vector<uint32_t>{2 * kUnit});
    ASSERT_TRUE(Read(file, base.size(), 10, &out));  // at the end: nothing
    EXPECT_EQ(out, "");
    Zentrova::Error::SetCurrentRecord(nullptr);
    EXPECT_FALSE(Read(file, base.size() + 1, 10, &out));
    EXPECT_EQ(Zentrova::Error::GetLastError(), 10);
    EXPECT_EQ(LastErrorText(), "IOAlignUnit::Read - Range Error");

    // A cached dirty unit and then a direct write over the same unit: the direct data wins.
    ASSERT_TRUE(Write(file, 10, "cached"));
    const std::string direct = Pattern(kUnit, 'z');
    ASSERT_TRUE(Write(file, 0, direct));
    EXPECT_TRUE(Send(file, kIOFlush));
    EXPECT_EQ(OnDisk("align.bin").substr(0, kUnit), direct);
    // Small writes land once flushed; reads see them before that.
    ASSERT_TRUE(Write(file, kUnit + 7, "small"));
    ASSERT_TRUE(Read(file, kUnit + 5, 9, &out));
    EXPECT_EQ(out, base.substr(kUnit + 5, 2) + "small" + base.substr(kUnit + 12, 2));
    EXPECT_NE(OnDisk("align.bin").substr(kUnit + 7, 5), "small");
    EXPECT_TRUE(Send(file, kIOFlush));
    EXPECT_EQ(OnDisk("align.bin").substr(kUnit + 7, 5), "small");
    // Writing past the end grows the file; the valid part of the last unit alone is written.
    ASSERT_TRUE(Write(file, base.size() + 10, "tail"));
    EXPECT_EQ(Size(file), base.size() + 14);
    Close(file);
    EXPECT_EQ(OnDisk("align.bin").size(), base.size() + 14);
    EXPECT_EQ(OnDisk("align.bin").substr(base.size(), 14), std::string(10, '\0') + "tail");
}

TEST_F(LayerTest, ReleasedCachedUnitsAreNeverWritten) {
    Build(kStackPlainFile | kStackUnitChecksum);
    const std::string base = Pattern(kUnit, 'a');
    Zentrova::Kevra::Testing::WriteText(Path("release.bin"), base);
    FileHandle* file = Open("release.bin");
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(Write(file, 20, "never"));
    Send(file, kIOReleaseCache);  // the layers below have no cache: the stack's default answers false
    Close(file);
    EXPECT_EQ(OnDisk("release.bin"), base);
}

TEST_F(LayerTest, TheMutexLayerLetsOnlyTheSpanPassWithoutIt) {
    Build(kStackPlainFile | kStackMutex);
    Zentrova::Kevra::Testing::WriteText(Path("locked.bin"), "locked data");
    FileHandle* file = Open("locked.bin");
    ASSERT_NE(file, nullptr);
    ASSERT_NE(RecordOf(file)->mutex, nullptr);
    std::string out;
    ASSERT_TRUE(Read(file, 0, 6, &out));
    EXPECT_EQ(out, "locked");
    EXPECT_FALSE(probe_.mutexFreeDuringRead);
    uint64_t offset = 0;
    uint32_t amount = 3;
    EXPECT_TRUE(Zentrova::Kevra::IOGetPhysicalAddressSpan(file, &offset, &amount, 0));
    EXPECT_TRUE(probe_.mutexFreeDuringSpan);
    Close(file);
}

// The streaming storage's read, write and close of the Salsa20 layer, as the tests' stand-in: a read
// deciphers from the request's position, a write enciphers where the writing keystream stands.
bool FakeSalsaRead(IOLayer* layer, IORequest* request) {
    CipherPair* pair = request->file->cipherState;
    if (pair == nullptr) {
        return PassIODown(layer, request);
    }
    std::vector<uint8_t> raw(request->count);
    void* caller = request->buffer;
    request->buffer = raw.data();
    const bool ok = PassIODown(layer, request);
    request->buffer = caller;
    if (ok) {
        pair->read.Seek(request->position);
        pair->read.ProcessData(static_cast<CryptoPP::byte*>(caller), raw.data(), request->count);
    }
    return ok;
}
bool FakeSalsaWrite(IOLayer* layer, IORequest* request) {
    CipherPair* pair = request->file->cipherState;
    if (pair == nullptr) {
        return PassIODown(layer, request);
    }
    std::vector<uint8_t> enciphered(request->count);
    pair->write.ProcessData(enciphered.data(), static_cast<const CryptoPP::byte*>(request->buffer), request->count);
    void* caller = request->buffer;
    request->buffer = enciphered.data();
    const bool ok = PassIODown(layer, request);
    request->buffer = caller;
    return ok;
}
bool FakeSalsaClose(IOLayer* layer, IORequest* request) {
    const bool ok = PassIODown(layer, request);
    DestroyCipherPair(request->file);
    return ok;
}

TEST_F(LayerTest, Salsa20FilesNeedTheStoragesTransfer) {
    Build(kStackPlainFile | kStackCipher);
    const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    FileHandle* file = Open("cipher.bin", key, sizeof(key));
    ASSERT_NE(file, nullptr);
    ASSERT_NE(RecordOf(file)->cipherState, nullptr);
    EXPECT_FALSE(Write(file, 0, "secret"));  // no transfer installed: the bytes cannot pass
    EXPECT_NE(LastErrorText().find("no Salsa20 transfer"), std::string::npos);

    const Salsa20Transfer previous = InstallSalsa20Transfer({&FakeSalsaClose, &FakeSalsaRead, &FakeSalsaWrite});
    ASSERT_TRUE(Write(file, 0, "secret text"));
    std::string out;
    ASSERT_TRUE(Read(file, 7, 4, &out));  // any position reads on its own
    EXPECT_EQ(out, "text");
    Close(file);
    const std::string stored = OnDisk("cipher.bin");
    EXPECT_EQ(stored.size(), 11u);
    EXPECT_NE(stored, "secret text");
    // The fixed initialisation vector: the same key and vector give the same keystream.
    CryptoPP::Salsa20::Encryption reference;
    reference.SetKeyWithIV(key, sizeof(key), reinterpret_cast<const CryptoPP::byte*>(kSalsa20InitialVector), 8);
    std::string expected(11, '\0');
    reference.ProcessData(reinterpret_cast<CryptoPP::byte*>(expected.data()),
                          reinterpret_cast<const CryptoPP::byte*>("secret text"), 11);
    EXPECT_EQ(stored, expected);

    // Without key bytes the data passes unchanged.
    FileHandle* plain = Open("plain.bin");
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(RecordOf(plain)->cipherState, nullptr);
    ASSERT_TRUE(Write(plain, 0, "as it is"));
    Close(plain);
    EXPECT_EQ(OnDisk("plain.bin"), "as it is");

    // A key the cipher refuses fails the open.
    Zentrova::Error::SetCurrentRecord(nullptr);
    EXPECT_EQ(Open("refused.bin", key, 5), nullptr);
    EXPECT_EQ(Zentrova::Error::GetLastError(), 4);
    EXPECT_EQ(LastErrorText(), "Salsa20 SetKeyWithIV exception");
    InstallSalsa20Transfer(previous);
}

}  // namespace
