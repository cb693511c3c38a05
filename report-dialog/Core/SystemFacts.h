// What the report application says about the machine: the operating system's name, version and
// kernel, the physical memory, the processor's identification, counts and clock, and the bands that
// group memory sizes and clock rates for the tracker. The files are read below a root folder ("" is
// the machine's own "/"), so tests hand in a folder of faked /proc, /sys and /etc files.
#pragma once

#include <cstdint>
#include <string>

// The processor identification instruction: (leaf, subleaf, eax ebx ecx edx out); false when the
// processor does not offer the leaf.
using CpuidFunction = bool (*)(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]);

struct CpuFacts {
    std::string vendorId;            // the 12 characters of leaf 0
    std::string vendorName;          // "Intel", "AMD", else the identification
    std::string brand;               // up to 48 characters; "" when the processor gives none
    uint32_t signature = 0;          // leaf 1 EAX (Intel and AMD only)
    uint32_t logicalPerPackage = 0;  // 0 when the identification does not tell
};
// The facts as the identification gives them; null cpuid: this processor's.
CpuFacts ReadCpuFacts(CpuidFunction cpuid = nullptr);

struct SystemFacts {
    std::string productName;  // os-release NAME; "Linux" when there is none
    uint32_t major = 0;       // of os-release VERSION_ID
    uint32_t minor = 0;
    uint32_t bugFix = 0;
    std::string build;        // the kernel's release (uname)
    uint64_t physicalMemory = 0;  // bytes; 0 when unknown
    CpuFacts cpu;
    uint32_t packages = 0;        // processor packages; 0 when unknown
    uint32_t logicalCpus = 0;     // processors the system runs
    uint64_t clockRateHz = 0;     // the processor's maximum clock, else its nominal one; 0 when unknown
};
SystemFacts ReadSystemFacts(const std::string& root = "", CpuidFunction cpuid = nullptr);

// The readers one by one, below root.
// The present memory blocks (/sys/devices/system/memory), else MemTotal of /proc/meminfo.
uint64_t ReadPhysicalMemory(const std::string& root);
// cpufreq's cpuinfo_max_freq, else its base_frequency, else the first "cpu MHz" of /proc/cpuinfo.
uint64_t ReadClockRateHz(const std::string& root);
// The distinct "physical id" values of /proc/cpuinfo, else the sysfs package ids.
uint32_t ReadPackageCount(const std::string& root);
// The "processor" entries of /proc/cpuinfo, else the processors online.
uint32_t ReadLogicalCpuCount(const std::string& root);

// The logical processors of the machine: the per-package number (else the logical processors shared
// out over the packages) times the packages (1 when unknown).
uint32_t LogicalProcessorCount(const SystemFacts& facts);

// "  6.0 GB -   7.99 GB" for 6 GiB: the band's lower bound ("%3u.%-2u%s"), " - " and its upper one
// ("%3u.%-3u%s"); "  1.0 TB +" from 1 TiB on.
std::string MemoryBand(uint64_t bytes);
// "2.30GHz - 2.69GHz" for 2660 MHz: bounds 1400, 1500, 1700, 2000, 2300, 2700, 3000, 3300, 3700 and
// 10000 MHz, each printed "%u.%02uGHz"; "10.00GHz +" from 10000 MHz on.
std::string ClockBand(uint64_t hertz);
