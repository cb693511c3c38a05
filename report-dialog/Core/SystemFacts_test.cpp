/*
 * Checks the band texts, the file readers and the CPUID decoding against made-up machines. File
 * tests write fake /proc, /sys and /etc files below a FakeRoot and hand its path to the readers.
 * Processor tests fill the shared table g_leaves and pass FakeCpuid, which answers from it. As
 * that table outlives a test, each test that uses it clears it first.
 */
#include "report-dialog/Core/SystemFacts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <utility>

namespace {

constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr uint64_t kMiB = uint64_t{1} << 20;

// A folder that stands for "/" with the files a test writes below it.
class FakeRoot {
public:
    // mkdtemp replaces the X's in place, so the pattern has to be a writable array and not a
    // literal.
    FakeRoot() {
        char pattern[] = "/tmp/duvaz-root-XXXXXX";
        path_ = mkdtemp(pattern);
    }
    // Each object owns its folder and removes it at the end of its scope, which keeps the roots of
    // one test apart.
    ~FakeRoot() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    // The name must start with "/", as it is appended straight to the root. Writing a name again
    // replaces the old content, which tests use to change a machine halfway.
    void Write(const std::string& name, const std::string& text) const {
        const std::string path = path_ + name;
        std::system(("mkdir -p '" + path.substr(0, path.rfind('/')) + "'").c_str());
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before a reader opens the file.
        std::ofstream(path) << text;
    }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// Whole kB are written, so only sizes that are multiples of 1024 come back unchanged. The second
// line checks that the reader picks its key.
std::string MemInfo(uint64_t bytes) {
    return "MemTotal:       " + std::to_string(bytes / 1024) + " kB\nMemFree:         1000 kB\n";
}

TEST(MemoryBands, TheTableOfSizes) {
    // Sizes on both sides of a bound show that starts are inclusive: 8 GiB less one byte is still
    // in the 6 GB band, 8 GiB is in the next.
    const std::pair<uint64_t, const char*> cases[] = {
        {0, "  0.0    -   0.49 GB"},
        {511 * kMiB, "  0.0    -   0.49 GB"},
        {512 * kMiB, "  0.5 GB -   0.99 GB"},
        {kGiB, "  1.0 GB -   1.49 GB"},
        {kGiB * 3 / 2, "  1.5 GB -   1.99 GB"},
        {2 * kGiB, "  2.0 GB -   2.99 GB"},
        {3 * kGiB, "  3.0 GB -   3.99 GB"},
        {5 * kGiB, "  4.0 GB -   5.99 GB"},
        {6 * kGiB, "  6.0 GB -   7.99 GB"},
        {8 * kGiB - 1, "  6.0 GB -   7.99 GB"},
        {8 * kGiB, "  8.0 GB -  11.99 GB"},
        {24 * kGiB, " 24.0 GB -  31.99 GB"},
        {100 * kGiB, " 96.0 GB - 127.99 GB"},
        {700 * kGiB, "512.0 GB - 767.99 GB"},
        {800 * kGiB, "768.0 GB -   0.99 TB"},
        {1024 * kGiB, "  1.0 TB +"},
        {2048 * kGiB, "  1.0 TB +"},
    };
    for (const auto& [bytes, band] : cases) {
        // MemoryBand returns a std::string, so this compares the characters and not the pointers.
        EXPECT_EQ(MemoryBand(bytes), band) << bytes;
    }
}

TEST(ClockBands, BoundsAndTheirTexts) {
    // 1399999999 Hz is cut to 1399 MHz and so stays below the 1400 bound; rounding would move it
    // up a band.
    const std::pair<uint64_t, const char*> cases[] = {
        {0, "0.00GHz - 1.39GHz"},
        {1399999999, "0.00GHz - 1.39GHz"},
        {1400000000, "1.40GHz - 1.49GHz"},
        {2660000000, "2.30GHz - 2.69GHz"},
        {2596118000, "2.30GHz - 2.69GHz"},
        {3700000000, "3.70GHz - 9.99GHz"},
        {10000000000, "10.00GHz +"},
    };
    for (const auto& [hertz, band] : cases) {
        EXPECT_EQ(ClockBand(hertz), band) << hertz;
    }
}

TEST(SystemFacts, MemoryFromFakedFilesOfTheRoot) {
    const std::pair<uint64_t, const char*> sizes[] = {
        {6 * kGiB, "  6.0 GB -   7.99 GB"},
        {5 * kGiB, "  4.0 GB -   5.99 GB"},
        {8 * kGiB, "  8.0 GB -  11.99 GB"},
        {2048 * kGiB, "  1.0 TB +"},
    };
    for (const auto& [size, band] : sizes) {
        FakeRoot root;
        // No memory blocks exist below this root, so the size has to come from MemTotal.
        root.Write("/proc/meminfo", MemInfo(size));
        EXPECT_EQ(ReadPhysicalMemory(root.Path()), size);
        EXPECT_EQ(MemoryBand(ReadPhysicalMemory(root.Path())), band);
    }
    FakeRoot root;
    // The memory blocks, when the system lists them, count what the kernel keeps for itself too.
    root.Write("/proc/meminfo", MemInfo(5 * kGiB + 900 * kMiB));
    // The file is hexadecimal without a prefix: 0x8000000 is 134217728 bytes.
    root.Write("/sys/devices/system/memory/block_size_bytes", "8000000\n");  // 128 MiB
    for (int i = 0; i < 48; ++i) {
        // Blocks 0 to 46 are online and block 47 is offline, so 47 should count.
        root.Write("/sys/devices/system/memory/memory" + std::to_string(i) + "/online", i < 47 ? "1\n" : "0\n");
    }
    root.Write("/sys/devices/system/memory/auto_online_blocks", "online\n");
    // 47 blocks make 6016 MiB, while MemTotal says 6020 MiB, so the result tells which source was
    // used.
    EXPECT_EQ(ReadPhysicalMemory(root.Path()), 47 * 128 * kMiB);
    FakeRoot none;
    EXPECT_EQ(ReadPhysicalMemory(none.Path()), 0u);
}

TEST(SystemFacts, ClockPackagesAndProcessorsFromFakedFiles) {
    FakeRoot root;
    const std::string cpuinfo =
        "processor\t: 0\nphysical id\t: 0\ncore id\t\t: 0\ncpu MHz\t\t: 2660.004\n\n"
        "processor\t: 1\nphysical id\t: 0\ncore id\t\t: 1\ncpu MHz\t\t: 1200.000\n\n"
        "processor\t: 2\nphysical id\t: 1\ncore id\t\t: 0\ncpu MHz\t\t: 1200.000\n\n";
    root.Write("/proc/cpuinfo", cpuinfo);
    // The first processor's clock counts; the 1200 MHz of the others is ignored.
    EXPECT_EQ(ReadClockRateHz(root.Path()), 2660004000u);
    EXPECT_EQ(ClockBand(ReadClockRateHz(root.Path())), "2.30GHz - 2.69GHz");
    // The ids 0, 0 and 1 make two packages for three processors.
    EXPECT_EQ(ReadPackageCount(root.Path()), 2u);
    EXPECT_EQ(ReadLogicalCpuCount(root.Path()), 3u);
    // cpufreq's maximum comes first, then its base frequency (kHz).
    root.Write("/sys/devices/system/cpu/cpu0/cpufreq/base_frequency", "2100000\n");
    EXPECT_EQ(ReadClockRateHz(root.Path()), 2100000000u);
    root.Write("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "3500000\n");
    EXPECT_EQ(ClockBand(ReadClockRateHz(root.Path())), "3.30GHz - 3.69GHz");

    // Without ids in /proc/cpuinfo the sysfs topology counts the packages.
    FakeRoot sysfs;
    sysfs.Write("/proc/cpuinfo", "processor\t: 0\n\nprocessor\t: 1\n\n");
    for (int cpu = 0; cpu < 4; ++cpu) {
        // The ids 0 and 3 leave a gap, so taking the highest id plus one would give 4 instead of
        // 2.
        sysfs.Write("/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/physical_package_id",
                    cpu < 2 ? "0\n" : "3\n");
    }
    // Creates a cpufreq folder beside cpu0 to cpu3, which must not be taken for a processor.
    sysfs.Write("/sys/devices/system/cpu/cpufreq/policy0", "");
    EXPECT_EQ(ReadPackageCount(sysfs.Path()), 2u);
}

TEST(SystemFacts, OsReleaseAndTheKernel) {
    FakeRoot root;
    root.Write("/etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n");
    // No cpuid is passed, so the processor facts come from the machine running the test and are
    // not checked here.
    SystemFacts facts = ReadSystemFacts(root.Path());
    EXPECT_EQ(facts.productName, "Debian GNU/Linux");
    EXPECT_EQ(facts.major, 12u);
    EXPECT_EQ(facts.minor, 0u);
    EXPECT_FALSE(facts.build.empty());  // the running kernel's release

    root.Write("/etc/os-release", "NAME=Ubuntu\nVERSION_ID=22.04.3\n");
    facts = ReadSystemFacts(root.Path());
    EXPECT_EQ(facts.productName, "Ubuntu");
    EXPECT_EQ(facts.major, 22u);
    // "04" is read as decimal 4.
    EXPECT_EQ(facts.minor, 4u);
    EXPECT_EQ(facts.bugFix, 3u);

    FakeRoot none;
    facts = ReadSystemFacts(none.Path());
    // With neither os-release file below the root, the name falls back and the version stays at
    // zero.
    EXPECT_EQ(facts.productName, "Linux");
    EXPECT_EQ(facts.major, 0u);
}

// A processor made of a table of leaves.
std::map<std::pair<uint32_t, uint32_t>, std::array<uint32_t, 4>> g_leaves;

// CpuidFunction is a plain function pointer and can't carry data, which is why the leaves sit in a
// global. A leaf missing from the table is refused, with the registers zeroed.
bool FakeCpuid(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]) {
    const auto found = g_leaves.find({leaf, subleaf});
    if (found == g_leaves.end()) {
        regs[0] = regs[1] = regs[2] = regs[3] = 0;
        return false;
    }
    memcpy(regs, found->second.data(), 16);
    return true;
}

// Builds leaf 0 in the register order that ReadCpuFacts undoes: EBX, EDX, ECX. The id must have at
// least 12 characters.
std::array<uint32_t, 4> Vendor(uint32_t highest, const char* id) {
    std::array<uint32_t, 4> regs{highest, 0, 0, 0};
    memcpy(&regs[1], id, 4);
    memcpy(&regs[3], id + 4, 4);
    memcpy(&regs[2], id + 8, 4);
    return regs;
}

// Takes at most 48 characters and spreads them over the three brand leaves, padded with zeros. It
// also announces the extended leaves, without which the brand would not be read.
void SetBrand(const char* brand) {
    char bytes[48] = {};
    memcpy(bytes, brand, strlen(brand));
    g_leaves[{0x80000000u, 0}] = {0x80000008u, 0, 0, 0};
    for (uint32_t i = 0; i < 3; ++i) {
        std::array<uint32_t, 4> part;
        memcpy(part.data(), bytes + 16 * i, 16);
        g_leaves[{0x80000002u + i, 0}] = part;
    }
}

TEST(CpuFacts, IntelCountsFromTheTopologyLeafOrTheCacheLeaf) {
    g_leaves.clear();
    g_leaves[{0, 0}] = Vendor(11, "GenuineIntel");
    // EBX bits 16 to 23 hold 0x10, or 16. The topology leaf below says 12, so the two sources can
    // be told apart.
    g_leaves[{1, 0}] = {0x000906EA, 0x00100800, 0, 0};
    // Only the low five bits matter here; they are 1, and a nonzero value lets leaf 1's count be
    // used.
    g_leaves[{4, 0}] = {0x1C004121, 0, 0, 0};
    g_leaves[{11, 0}] = {1, 2, 0x100, 0};
    g_leaves[{11, 1}] = {4, 12, 0x201, 0};
    SetBrand("Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz");
    CpuFacts facts = ReadCpuFacts(&FakeCpuid);
    EXPECT_EQ(facts.vendorId, "GenuineIntel");
    EXPECT_EQ(facts.vendorName, "Intel");
    EXPECT_EQ(facts.signature, 0x000906EAu);
    EXPECT_EQ(facts.logicalPerPackage, 12u);
    EXPECT_EQ(facts.brand, "Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz");

    // Leaf 11 is still in the table, but a highest leaf of 4 must keep it from being asked.
    g_leaves[{0, 0}] = Vendor(4, "GenuineIntel");  // no topology leaf: leaf 1's count
    facts = ReadCpuFacts(&FakeCpuid);
    EXPECT_EQ(facts.logicalPerPackage, 16u);
}

TEST(CpuFacts, AmdAndOthers) {
    g_leaves.clear();
    g_leaves[{0, 0}] = Vendor(13, "AuthenticAMD");
    g_leaves[{1, 0}] = {0x00830F10, 0x00080800, 0, 0};  // no HTT bit
    g_leaves[{0x80000000u, 0}] = {0x80000008u, 0, 0, 0};
    // ECX ends in 0x0F, so 15 + 1 = 16 processors, against the 8 in leaf 1.
    g_leaves[{0x80000008u, 0}] = {0, 0, 0x0000700F, 0};
    CpuFacts facts = ReadCpuFacts(&FakeCpuid);
    EXPECT_EQ(facts.vendorName, "AMD");
    EXPECT_EQ(facts.logicalPerPackage, 16u);
    EXPECT_EQ(facts.brand, "");  // no brand leaves
    // With EDX bit 28 set, leaf 1's count of 8 takes precedence over the extended leaf.
    g_leaves[{1, 0}] = {0x00830F10, 0x00080800, 0, 1u << 28};
    EXPECT_EQ(ReadCpuFacts(&FakeCpuid).logicalPerPackage, 8u);

    g_leaves.clear();
    g_leaves[{0, 0}] = Vendor(1, "CentaurHauls");
    // The leaf does offer a signature, so the 0 expected below comes from the vendor check.
    g_leaves[{1, 0}] = {0x6F9, 0, 0, 0};
    facts = ReadCpuFacts(&FakeCpuid);
    EXPECT_EQ(facts.vendorName, "CentaurHauls");
    EXPECT_EQ(facts.signature, 0u);  // only for Intel and AMD

    SystemFacts system;
    system.cpu.logicalPerPackage = 0;
    system.logicalCpus = 12;
    system.packages = 2;
    // 12 processors over 2 packages are 6 each, and 6 * 2 = 12.
    EXPECT_EQ(LogicalProcessorCount(system), 12u);
    system.cpu.logicalPerPackage = 8;
    // A known per-package count wins over logicalCpus: 8 * 2 = 16, not 12.
    EXPECT_EQ(LogicalProcessorCount(system), 16u);
    system.packages = 0;  // unknown: one
    EXPECT_EQ(LogicalProcessorCount(system), 8u);
}

}  // namespace
