#include "System/Diagnostics/Stack.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "System/Debug/ElfSymbols.h"

// Not static: the capture test finds these by their symbols.
__attribute__((noinline)) uint32_t StackTestCapture(Zentrova::Diagnostics::FrameRecord* frames, uint32_t capacity) {
    const uint32_t n = Zentrova::Diagnostics::CaptureBacktrace(Zentrova::Diagnostics::CaptureStart(), frames, capacity,
                                                               nullptr, 0, nullptr);
    asm volatile("" ::: "memory");
    return n;
}

namespace Zentrova::Diagnostics {
namespace {

// A local function: only the ELF symbol table (not the dynamic one) names it.
__attribute__((noinline)) uint32_t LocalCaller(FrameRecord* frames) {
    const uint32_t n = StackTestCapture(frames, kTraceFrames);
    asm volatile("" ::: "memory");
    return n;
}

std::string SymbolOf(const FrameRecord& frame) {
    FrameSymbol symbol;
    SymbolizeAddress(frame.pc, (frame.flags & kFrameExact) != 0, &symbol);
    return symbol.symbol;
}

TEST(FrameSelector, KeepsTheInnerQuarterAndTheOuterThreeQuarters) {
    struct Case {
        uint32_t capacity;
        uint32_t depth;
        uint32_t head;  // frames 0 .. head-1 stay
        uint32_t tailFrom;
    } cases[] = {{50, 120, 13, 83}, {100, 120, 25, 45}, {50, 50, 50, 50}, {50, 51, 13, 14}, {50, 10, 10, 10}, {4, 9, 1, 6}};
    for (const Case& c : cases) {
        std::vector<FrameRecord> frames(c.capacity);
        FrameSelector selector(frames.data(), c.capacity);
        for (uint32_t i = 0; i < c.depth; ++i) {
            selector.Add(0x1000 + i, 0, 0, 0);
        }
        const uint32_t expected = std::min(c.capacity, c.depth);
        ASSERT_EQ(selector.Count(), expected) << c.capacity << "/" << c.depth;
        std::vector<uint32_t> want;
        for (uint32_t i = 0; i < c.depth; ++i) {
            if (i < c.head || i >= c.tailFrom) {
                want.push_back(i);
            }
        }
        for (uint32_t i = 0; i < expected; ++i) {
            EXPECT_EQ(frames[i].index, want[i]) << c.capacity << "/" << c.depth << " place " << i;
            EXPECT_EQ(frames[i].pc, 0x1000 + want[i]);
        }
    }
}

TEST(CaptureBacktrace, StartsAtItsCallerAndNamesLocalFunctions) {
    CaptureImages();
    FrameRecord frames[kTraceFrames];
    const uint32_t n = LocalCaller(frames);
    ASSERT_GE(n, 3u);
    EXPECT_EQ(SymbolOf(frames[0]), "StackTestCapture(Zentrova::Diagnostics::FrameRecord*, unsigned int)");
    EXPECT_EQ(SymbolOf(frames[1]),
              "Zentrova::Diagnostics::(anonymous namespace)::LocalCaller(Zentrova::Diagnostics::FrameRecord*)");
    for (uint32_t i = 0; i < n; ++i) {
        EXPECT_EQ(frames[i].index, i);
    }
}

TEST(Symbols, DemanglesWithoutTheHeapAndKeepsPlainNames) {
    struct Case {
        const char* name;
        bool demangled;
        const char* text;
    } cases[] = {
        {"_Z3fooi", true, "foo(int)"},
        {"__Z3fooi", true, "foo(int)"},  // the extra underscore of another platform's names
        {"_ZN8Zentrova3BarC2Ev", true, "Zentrova::Bar::Bar()"},
        {"main", false, "main"},
        {"__libc_start_main", false, "__libc_start_main"},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        char buffer[512];
        EXPECT_EQ(DemangleSymbol(c.name, buffer, sizeof(buffer)), c.demangled) << c.name;
        EXPECT_STREQ(buffer, c.text);
    }
    char small[8];
    DemangleSymbol("_Z3fooi", small, sizeof(small));
    EXPECT_STREQ(small, "foo(int");  // cut, still terminated
    char type[64];
    EXPECT_TRUE(DemangleTypeName("St13runtime_error", type, sizeof(type)));
    EXPECT_STREQ(type, "std::runtime_error");
}

TEST(Images, TheListHoldsThisProgramWithItsBuildIdAndVersions) {
    char self[1024];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    SetImageVersion(self, "7.8.9");
    ASSERT_GT(CaptureImages(), 2u);
    const int index = FindImage(reinterpret_cast<uint64_t>(&StackTestCapture));
    ASSERT_GE(index, 0);
    const ImageRecord* image = ImageAt(static_cast<size_t>(index));
    EXPECT_STREQ(image->path, self);
    EXPECT_STREQ(image->identifier, strrchr(self, '/') + 1);
    EXPECT_STREQ(image->version, "7.8.9");
    EXPECT_NE(std::string(reinterpret_cast<const char*>(image->uuid), 16), std::string(16, '\0'));
    for (size_t i = 1; i < ImageCount(); ++i) {
        EXPECT_LT(ImageAt(i - 1)->loadAddress, ImageAt(i)->loadAddress);
    }
    struct Version {
        const char* path;
        const char* text;
    } versions[] = {{"/lib/libc.so.6", "6.0.0"}, {"/lib/libstdc++.so.6.0.30", "6.0.30"}, {"/x/libfoo.so.1.2", "1.2.0"},
                    {"/x/libbar.so", "0.0.0"},   {"plain", "0.0.0"}};
    for (const Version& v : versions) {
        char text[32];
        GetImageVersion(v.path, text, sizeof(text));
        EXPECT_STREQ(text, v.text) << v.path;
    }
    char identifier[64];
    GetImageIdentifier("/a/b/", identifier, sizeof(identifier));
    EXPECT_STREQ(identifier, "/a/b/");
    GetImageIdentifier("name", identifier, sizeof(identifier));
    EXPECT_STREQ(identifier, "name");
}

TEST(ElfSymbols, FindsTheFunctionHoldingAnAddressAndRefusesBrokenFiles) {
    std::ifstream file("/proc/self/exe", std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    const std::string data = bytes.str();
    const auto* begin = reinterpret_cast<const uint8_t*>(data.data());
    Debug::ElfSymbolTable table;
    ASSERT_TRUE(Debug::LocateElfSymbolTable(begin, data.size(), &table));
    CaptureImages();
    const uint64_t address = reinterpret_cast<uint64_t>(&StackTestCapture);
    const ImageRecord* image = ImageAt(static_cast<size_t>(FindImage(address)));
    Debug::ElfSymbolMatch match;
    ASSERT_TRUE(Debug::LookupElfSymbol(table, address + 3 - image->bias, &match));
    EXPECT_STREQ(match.name, "_Z16StackTestCapturePN8Zentrova11Diagnostics11FrameRecordEj");
    EXPECT_EQ(match.start + image->bias, address);
    // Cut files, a wrong class and a section table past the end are refused.
    for (size_t size : {size_t{0}, size_t{16}, size_t{63}, size_t{64}, size_t{4096}}) {
        EXPECT_FALSE(Debug::LocateElfSymbolTable(begin, size, &table)) << size;
    }
    std::string wrongClass = data.substr(0, 64);
    wrongClass[4] = 1;  // 32-bit
    EXPECT_FALSE(Debug::LocateElfSymbolTable(reinterpret_cast<const uint8_t*>(wrongClass.data()), wrongClass.size(), &table));
}

TEST(Texts, ThreadTraceShowsGapsAndImageLinesTheirColumns) {
    CaptureImages();
    FrameRecord frames[3];
    frames[0] = {reinterpret_cast<uint64_t>(&StackTestCapture) + 4, 0, 0, 0, kFrameExact};
    frames[1] = {0x10, 0, 0, 1, 0};
    frames[2] = {0x20, 0, 0, 71, 0};
    char buffer[4096];
    TextSink out(buffer, sizeof(buffer));
    AppendThreadTrace(0x1234, "worker", frames, 3, &out);
    std::vector<std::string> lines;
    std::stringstream in(out.Text());
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 5u) << out.Text();
    EXPECT_EQ(lines[0], "Thread 0x00001234 \"worker\"");
    EXPECT_EQ(lines[1].find("  0 0x"), 0u);
    EXPECT_NE(lines[1].find(" StackTestCapture(Zentrova::Diagnostics::FrameRecord*, unsigned int) + 4 [+0x"),
              std::string::npos);
    EXPECT_EQ(lines[2], "  1 0x0000000000000010" + std::string(36, ' '));
    EXPECT_EQ(lines[3], "...<skipped 69 frames>...");
    EXPECT_EQ(lines[4], " 71 0x0000000000000020" + std::string(36, ' '));

    ImageRecord image;
    image.loadAddress = 0x400000;
    image.textSize = 0x1000;
    strcpy(image.identifier, "Duvaz");
    strcpy(image.version, "1.2.3");
    strcpy(image.path, "/opt/Duvaz.app/Contents/MacOS/Duvaz");
    for (int i = 0; i < 16; ++i) {
        image.uuid[i] = static_cast<uint8_t>(0xA0 + i);
    }
    out.Clear();
    AppendImageLine(image, &out);
    EXPECT_STREQ(out.Text(), ("0x0000000000400000 - 0x0000000000400FFF \"Duvaz\"" + std::string(31, ' ') + " (1.2.3)" +
                              std::string(6, ' ') +
                              " <A0A1A2A3-A4A5-A6A7-A8A9-AAABACADAEAF> \"/opt/Duvaz.app/Contents/MacOS/Duvaz\"\n")
                                 .c_str());
}

TEST(Symbols, NamesOffsetsSignaturesAndLookupsByName) {
    CaptureImages();
    const uint64_t address = reinterpret_cast<uint64_t>(&StackTestCapture);
    char name[512];
    ASSERT_TRUE(GetSymbolName(address + 2, name, sizeof(name), false));
    EXPECT_STREQ(name, "_Z16StackTestCapturePN8Zentrova11Diagnostics11FrameRecordEj");
    ASSERT_TRUE(GetSymbolName(address + 2, name, sizeof(name), true));
    EXPECT_STREQ(name, "StackTestCapture(Zentrova::Diagnostics::FrameRecord*, unsigned int)");
    EXPECT_FALSE(GetSymbolName(8, name, sizeof(name), true));
    EXPECT_EQ(AddressOffsetInSymbol(address + 5), 5u);
    EXPECT_EQ(AddressOffsetInSymbol(8), 0u);
    const ImageRecord* image = ImageAt(static_cast<size_t>(FindImage(address)));
    EXPECT_EQ(FindSymbolInImage(image->path, "_Z16StackTestCapturePN8Zentrova11Diagnostics11FrameRecordEj"), address);
    EXPECT_EQ(FindSymbolInImage(image->path, "no_such_symbol"), 0u);
    EXPECT_EQ(FindSymbolInImage("/not/loaded.so", "main"), 0u);

    FrameRecord a[2] = {{address + 1, 0, 0, 0, 0}, {8, 0, 0, 1, 0}};
    FrameRecord b[2] = {{address + 1, 0, 0, 0, 0}, {16, 0, 0, 1, 0}};  // outside every image: 0 too
    FrameRecord c[2] = {{address + 2, 0, 0, 0, 0}, {8, 0, 0, 1, 0}};
    uint8_t first[16], second[16], third[16];
    StackSignature(a, 2, first);
    StackSignature(b, 2, second);
    StackSignature(c, 2, third);
    EXPECT_EQ(memcmp(first, second, 16), 0);
    EXPECT_NE(memcmp(first, third, 16), 0);
}

TEST(Texts, SinkCutsWhatDoesNotFit) {
    char buffer[8];
    TextSink out(buffer, sizeof(buffer));
    out.Add("abc");
    out.AddHex(0xBEEF, 8);
    EXPECT_STREQ(out.Text(), "abc0000");
    EXPECT_TRUE(out.Full());
    out.Clear();
    out.AddUnsigned(7, 3);
    out.AddDecimal(-12);
    EXPECT_STREQ(out.Text(), "  7-12");
}

TEST(Texts, RegisterDumpHasTheGeneralThenTheSseGroup) {
    Platform::MachineRegisters registers{};
    registers.rax = 0x1122334455667788;
    registers.hasFloatingPoint = false;
    char buffer[4096];
    TextSink out(buffer, sizeof(buffer));
    AppendRegisters(registers, false, &out);
    EXPECT_STREQ(out.Text(), "");
    AppendRegisters(registers, true, &out);
    const std::string general = out.Text();
    EXPECT_EQ(general.find("       rax : 0x1122334455667788       rbx : 0x0000000000000000"), 0u);
    EXPECT_EQ(general.substr(general.size() - 2), "\n\n");
    EXPECT_EQ(general.find("mxcsr"), std::string::npos);
    registers.hasFloatingPoint = true;
    registers.mxcsr = 0x1F80;
    out.Clear();
    AppendRegisters(registers, true, &out);
    EXPECT_NE(std::string(out.Text()).find("     mxcsr : 0x00001F80 mxcsrmask : 0x00000000\n\n      xmm0 : 0x00000000"),
              std::string::npos);
}

}  // namespace
}  // namespace Zentrova::Diagnostics
