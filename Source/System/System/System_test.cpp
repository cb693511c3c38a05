/*
 * Checks the machine queries against the real machine where the answer can vary, and against fixed
 * texts where it can be known. Counts, processor texts and the clock are held to ranges and to
 * each other, since their values differ from host to host. Topology and os-release parsing get
 * written input, and the version and bundle tests keep theirs in a temporary folder that lives for
 * one test.
 */
#include "System/System/System.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "System/Platform/System.h"

namespace Zentrova::System {
namespace {

TEST(SystemCounts, ReadSensiblyOnThisMachine) {
    const uint32_t logical = GetLogicalCpuCount();
    EXPECT_GT(logical, 0u);
    EXPECT_EQ(logical, uint32_t(sysconf(_SC_NPROCESSORS_ONLN)));
    const uint32_t processors = GetProcessorCount();
    EXPECT_GT(processors, 0u);
    // Packages <= cores <= logical processors holds with hyper-threading too, where one core shows
    // as two logical processors.
    EXPECT_LE(processors, logical);
    const uint32_t packages = GetPackageCount();
    EXPECT_GE(packages, 1u);
    EXPECT_LE(packages, processors);
    // Cached answers stay the same.
    EXPECT_EQ(GetLogicalCpuCount(), logical);
    EXPECT_EQ(GetProcessorCount(), processors);
}

TEST(SystemCpu, IdentificationAndFeatures) {
    char vendor[16];
    ASSERT_TRUE(GetCpuVendor(vendor, sizeof vendor));
    EXPECT_TRUE(std::strcmp(vendor, "GenuineIntel") == 0 || std::strcmp(vendor, "AuthenticAMD") == 0 ||
                std::strlen(vendor) == 12)
        << vendor;
    char brand[64];
    if (GetCpuBrand(brand, sizeof brand)) {
        EXPECT_GT(std::strlen(brand), 0u);
        EXPECT_NE(brand[0], ' ');
    }
    // Four bytes hold three letters and the terminator, so a short buffer cuts the text and still
    // counts as success.
    char tiny[4];
    ASSERT_TRUE(GetCpuVendor(tiny, sizeof tiny));
    EXPECT_EQ(std::strlen(tiny), 3u);

    // Every x86_64 processor has MMX, SSE and SSE2.
    const uint32_t features = GetCpuFeatures();
    EXPECT_EQ(features & (kFeatureMmx | kFeatureSse | kFeatureSse2), kFeatureMmx | kFeatureSse | kFeatureSse2);
    EXPECT_EQ(features & kFeatureAltivec, 0u);

    CpuInfo info;
    ASSERT_TRUE(GetCpuInfo(&info));
    EXPECT_EQ(info.one, 1u);
    EXPECT_NE(info.signature, 0u);
    EXPECT_EQ(info.stepping, info.signature & 0xF);
    EXPECT_GT(info.family, 0u);
    EXPECT_EQ(info.features, features);
    EXPECT_EQ(info.logicalCount, GetLogicalCpuCount());
    EXPECT_EQ(info.physicalCount, GetProcessorCount());
    EXPECT_EQ(info.packageCount, GetPackageCount());

    const uint64_t hz = GetCpuFrequency();
    // An unknown clock is 0 and passes; a known one only has to be plausible, which catches a
    // value left in MHz or kHz.
    if (hz != 0) {
        EXPECT_GT(hz, 100000000u);       // above 100 MHz
        EXPECT_LT(hz, 20000000000ull);   // below 20 GHz
    }
}

TEST(SystemCpu, TopologyFromCpuinfoText) {
    // Cores are told apart by physical id and core id together: the pairs are (0,0), (0,0), (0,1),
    // (1,0), (1,0), so 5 processors make 3 cores in 2 packages. Counting core ids alone would give
    // 2.
    const char* twoPackagesHyperThreaded =
        "processor\t: 0\nphysical id\t: 0\ncore id\t\t: 0\n\n"
        "processor\t: 1\nphysical id\t: 0\ncore id\t\t: 0\n\n"
        "processor\t: 2\nphysical id\t: 0\ncore id\t\t: 1\n\n"
        "processor\t: 3\nphysical id\t: 1\ncore id\t\t: 0\n\n"
        "processor\t: 4\nphysical id\t: 1\ncore id\t\t: 0\n";
    Platform::CpuTopology t = Platform::ParseCpuTopology(twoPackagesHyperThreaded);
    EXPECT_EQ(t.cores, 3u);
    EXPECT_EQ(t.packages, 2u);

    // Virtual machines often list no ids at all.
    t = Platform::ParseCpuTopology("processor\t: 0\nmodel name\t: Some CPU\n\nprocessor\t: 1\n");
    // Zeros here are what make GetProcessorCount fall back to the logical count and
    // GetPackageCount to 1.
    EXPECT_EQ(t.cores, 0u);
    EXPECT_EQ(t.packages, 0u);
    t = Platform::ParseCpuTopology(nullptr);
    EXPECT_EQ(t.cores, 0u);
}

// Gives each test its own folder and removes it afterwards. dir_ has no trailing slash, so Write
// adds the separator.
class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/zentrova-system-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
    std::string Write(const std::string& name, const std::string& text) {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path) << text;
        return path;
    }
    std::string dir_;
};

using SystemOsVersion = TempDir;

TEST_F(SystemOsVersion, ReadsOsReleaseNumbersAndNames) {
    const std::string path = Write("os-release",
                                   "# comment\n"
                                   "NAME=\"Debian GNU/Linux\"\n"
                                   "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
                                   "VERSION_ID=\"12.5\"\n"
                                   "ID=debian\n");
    OsVersion version;
    ASSERT_TRUE(GetOsVersionFrom(path.c_str(), &version));
    EXPECT_EQ(version.major, 12);
    EXPECT_EQ(version.minor, 5);
    EXPECT_EQ(version.third, 0);
    EXPECT_EQ(version.reserved[0], 0);
    EXPECT_STREQ(version.productName, "Debian GNU/Linux 12 (bookworm)");
    char kernel[128];
    ASSERT_TRUE(Platform::KernelRelease(kernel, sizeof kernel));
    // There is no BUILD_ID, so the kernel release is used, cut to the 31 characters that fit in
    // buildVersion with its terminator.
    EXPECT_EQ(std::string(version.buildVersion), std::string(kernel).substr(0, 31));

    // This file covers the other forms: single quotes, no quotes, NAME in place of PRETTY_NAME,
    // three numbers, and a BUILD_ID that wins over the kernel release.
    const std::string withBuild = Write("os-release2", "NAME='Other'\nVERSION_ID=2024.1.7\nBUILD_ID=rolling\n");
    ASSERT_TRUE(GetOsVersionFrom(withBuild.c_str(), &version));
    EXPECT_EQ(version.major, 2024);
    EXPECT_EQ(version.minor, 1);
    EXPECT_EQ(version.third, 7);
    EXPECT_STREQ(version.productName, "Other");
    EXPECT_STREQ(version.buildVersion, "rolling");
}

TEST_F(SystemOsVersion, MissingFileLeavesBothTextsEmptyAndLongNamesAreCut) {
    OsVersion version;
    EXPECT_TRUE(GetOsVersionFrom((dir_ + "/missing").c_str(), &version));  // numbers from the kernel
    EXPECT_STREQ(version.productName, "");
    // The kernel release supplies the numbers but not the build text, which is filled only when
    // os-release was read.
    EXPECT_STREQ(version.buildVersion, "");
    EXPECT_GT(version.major, 0);

    const std::string path = Write("long", "PRETTY_NAME=\"" + std::string(300, 'x') + "\"\nBUILD_ID=" +
                                               std::string(50, 'b') + "\n");
    // No VERSION_ID is given, so success here comes from the kernel's numbers.
    ASSERT_TRUE(GetOsVersionFrom(path.c_str(), &version));
    // The fields hold 128 and 32 bytes, terminator included.
    EXPECT_EQ(std::strlen(version.productName), 127u);
    EXPECT_EQ(std::strlen(version.buildVersion), 31u);

    Platform::OsRelease release;
    Platform::ParseOsRelease("NAME=\"A \\\"quoted\\\" name\"\nVERSION_ID=3\n", &release);
    EXPECT_STREQ(release.name, "A \"quoted\" name");
    EXPECT_STREQ(release.versionId, "3");
}

TEST(SystemOsVersionOfThisMachine, ReadsSensibly) {
    OsVersion version;
    ASSERT_TRUE(GetOsVersion(&version));
    EXPECT_GT(version.major, 0);
    // Without an os-release file an empty product name is correct, so it is checked only where one
    // can be read.
    if (access("/etc/os-release", R_OK) == 0 || access("/usr/lib/os-release", R_OK) == 0) {
        EXPECT_GT(std::strlen(version.productName), 0u);
    }
}

using SystemExecutable = TempDir;

TEST_F(SystemExecutable, RunningProgramAndBundles) {
    char path[kMaxExecutablePath];
    ASSERT_TRUE(GetExecutablePath(nullptr, path));
    EXPECT_NE(std::strstr(path, "zentrova_system_test"), nullptr) << path;

    const std::string bundle = dir_ + "/Game.app";
    ASSERT_EQ(mkdir(bundle.c_str(), 0755), 0);
    // Each step adds one missing piece: the folder alone fails, then a file without the execute
    // bit, and only chmod makes the bundle valid. A failure empties path, which still held the
    // running program's.
    EXPECT_FALSE(GetExecutablePath(bundle.c_str(), path));
    EXPECT_STREQ(path, "");
    ASSERT_EQ(mkdir((bundle + "/Contents").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((bundle + "/Contents/MacOS").c_str(), 0755), 0);
    const std::string exe = Write("Game.app/Contents/MacOS/Game", "#!/bin/sh\n");
    EXPECT_FALSE(GetExecutablePath(bundle.c_str(), path)) << "not executable yet";
    ASSERT_EQ(chmod(exe.c_str(), 0755), 0);
    ASSERT_TRUE(GetExecutablePath((bundle + "/").c_str(), path));
    EXPECT_EQ(std::string(path), exe);
    EXPECT_FALSE(GetExecutablePath("/", path));
    EXPECT_STREQ(path, "");
}

TEST(SystemMachine, ModelAndManufacturerAreTerminatedOrZero) {
    char model[64];
    // Filled with x first, so that an untouched buffer cannot pass for a zeroed one.
    std::memset(model, 'x', sizeof model);
    if (GetModel(model, sizeof model)) {
        EXPECT_GT(std::strlen(model), 0u);
    } else {
        for (char c : model)
            EXPECT_EQ(c, 0);
    }
    char maker[8];
    std::memset(maker, 'x', sizeof maker);
    GetManufacturer(maker, sizeof maker);
    EXPECT_LT(std::strlen(maker), sizeof maker);
    EXPECT_EQ(GetReservedMachineValue(), 1u);
}

}  // namespace
}  // namespace Zentrova::System
