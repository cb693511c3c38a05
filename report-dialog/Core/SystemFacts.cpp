/*
 * Collects facts about the machine from files below a root folder and from the CPUID instruction,
 * then words memory sizes and clock rates as bands. ReadSystemFacts calls the readers one after
 * another. None of them needs another's result, so each can also be called alone, and nothing is
 * cached between calls. Most facts have a preferred source and fallbacks, and a missing source
 * shows up as zero or an empty text instead of an error. LogicalProcessorCount then combines the
 * counts, while MemoryBand and ClockBand look a number up in ascending tables.
 */
#include "report-dialog/Core/SystemFacts.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "System/Platform/File.h"
#include "System/Platform/System.h"

namespace {

namespace Platform = Zentrova::Platform;

// Reads to the end of the stream without asking for the size first, because /proc files report a
// size of zero. An empty file counts as read and gives ""; when the file can't be opened, *out
// keeps its old value.
bool ReadText(const std::string& path, std::string* out) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return false;
    }
    std::stringstream text;
    text << file.rdbuf();
    *out = text.str();
    return true;
}

// The first number of a file (decimal, or hexadecimal with base 16); 0 when none.
uint64_t ReadNumber(const std::string& path, int base = 10) {
    std::string text;
    if (!ReadText(path, &text)) {
        return 0;
    }
    // Parsing stops at the first character that is no digit of the base, so the newline that ends
    // sysfs values does no harm.
    return std::strtoull(text.c_str(), nullptr, base);
}

// The value of the first "key<blanks>: value" line of a /proc text whose key is key.
bool ProcValue(const std::string& text, const char* key, std::string* value) {
    std::istringstream lines(text);
    std::string line;
    const size_t keyLength = strlen(key);
    while (std::getline(lines, line)) {
        // A match at the start is not enough: after the key only blanks may come before the colon,
        // so a longer key that begins with the same letters is passed over. The value keeps its
        // leading blank, which the strto... functions of the callers skip.
        if (line.compare(0, keyLength, key) != 0) {
            continue;
        }
        size_t p = keyLength;
        while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) {
            ++p;
        }
        if (p < line.size() && line[p] == ':') {
            *value = line.substr(p + 1);
            return true;
        }
    }
    return false;
}

// Every entry name of a folder (without "." and "..").
std::set<std::string> FolderNames(const std::string& path) {
    std::set<std::string> names;
    Platform::Folder* folder = Platform::OpenFolder(path.c_str());
    if (folder == nullptr) {
        return names;
    }
    // One entry is reused for the whole walk, so the name has to be copied into the set before the
    // next read.
    Platform::FolderEntry entry;
    while (Platform::ReadFolder(folder, &entry)) {
        if (strcmp(entry.name, ".") != 0 && strcmp(entry.name, "..") != 0) {
            names.insert(entry.name);
        }
    }
    Platform::CloseFolder(folder);
    return names;
}

// "12", "22.04", "11.7.3": up to three numbers.
void ParseVersion(const char* text, uint32_t* major, uint32_t* minor, uint32_t* bugFix) {
    uint32_t* parts[] = {major, minor, bugFix};
    const char* p = text;
    for (uint32_t* part : parts) {
        char* end = nullptr;
        const unsigned long value = std::strtoul(p, &end, 10);
        // No digits were consumed, as with an empty text or after a trailing dot.
        if (end == p) {
            return;
        }
        *part = static_cast<uint32_t>(value);
        if (*end != '.') {
            return;
        }
        p = end + 1;
    }
}

// Stands in for the CpuidFunction when the caller of ReadCpuFacts passes null.
bool DefaultCpuid(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]) {
    return Platform::Cpuid(leaf, subleaf, regs);
}

// One band: its inclusive start in bytes, and the two bounds as they are printed. The printed
// numbers are not computed from lowest, so both must be changed together.
struct MemoryRow {
    uint64_t lowest;  // bytes
    uint32_t lowInteger, lowFraction;
    const char* lowUnit;
    uint32_t highInteger, highFraction;
    const char* highUnit;  // null: the highest band, "+"
};

constexpr uint64_t kGiB = uint64_t{1} << 30;
// The rows must stay in ascending order of lowest, since MemoryBand keeps the last one that fits.
// The first starts at 0 so that every size has a band, and its blank unit keeps the column width.
const MemoryRow kMemoryRows[] = {
    {0, 0, 0, "  ", 0, 49, "GB"},
    {kGiB / 2, 0, 5, "GB", 0, 99, "GB"},
    {kGiB, 1, 0, "GB", 1, 49, "GB"},
    {kGiB * 3 / 2, 1, 5, "GB", 1, 99, "GB"},
    {2 * kGiB, 2, 0, "GB", 2, 99, "GB"},
    {3 * kGiB, 3, 0, "GB", 3, 99, "GB"},
    {4 * kGiB, 4, 0, "GB", 5, 99, "GB"},
    {6 * kGiB, 6, 0, "GB", 7, 99, "GB"},
    {8 * kGiB, 8, 0, "GB", 11, 99, "GB"},
    {12 * kGiB, 12, 0, "GB", 15, 99, "GB"},
    {16 * kGiB, 16, 0, "GB", 23, 99, "GB"},
    {24 * kGiB, 24, 0, "GB", 31, 99, "GB"},
    {32 * kGiB, 32, 0, "GB", 47, 99, "GB"},
    {48 * kGiB, 48, 0, "GB", 63, 99, "GB"},
    {64 * kGiB, 64, 0, "GB", 95, 99, "GB"},
    {96 * kGiB, 96, 0, "GB", 127, 99, "GB"},
    {128 * kGiB, 128, 0, "GB", 191, 99, "GB"},
    {192 * kGiB, 192, 0, "GB", 255, 99, "GB"},
    {256 * kGiB, 256, 0, "GB", 383, 99, "GB"},
    {384 * kGiB, 384, 0, "GB", 511, 99, "GB"},
    {512 * kGiB, 512, 0, "GB", 767, 99, "GB"},
    {768 * kGiB, 768, 0, "GB", 0, 99, "TB"},
    {1024 * kGiB, 1, 0, "TB", 0, 0, nullptr},
};

// Ascending starts of the bands in MHz; below the first lies a band from 0. The last entry closes
// the band before it and opens the "+" band.
const uint32_t kClockBounds[] = {1400, 1500, 1700, 2000, 2300, 2700, 3000, 3300, 3700, 10000};

// Cuts to hundredths instead of rounding, so an upper bound of 2699 MHz prints as 2.69GHz and not
// as 2.70GHz, the start of the next band.
std::string ClockText(uint32_t mhz) {
    char text[32];
    snprintf(text, sizeof(text), "%u.%02uGHz", mhz / 1000, (mhz % 1000) / 10);
    return text;
}

}  // namespace

CpuFacts ReadCpuFacts(CpuidFunction cpuid) {
    if (cpuid == nullptr) {
        cpuid = &DefaultCpuid;
    }
    CpuFacts facts;
    uint32_t r[4];
    if (!cpuid(0, 0, r)) {
        return facts;
    }
    // Leaf 0 returns the highest basic leaf in EAX. Later leaves are asked for only up to it.
    const uint32_t highest = r[0];
    char vendor[13];
    // The vendor text lies in EBX, EDX, ECX, in that order, hence r[1], r[3], r[2]. It carries no
    // terminator of its own.
    memcpy(vendor, &r[1], 4);
    memcpy(vendor + 4, &r[3], 4);
    memcpy(vendor + 8, &r[2], 4);
    vendor[12] = '\0';
    facts.vendorId = vendor;
    const bool intel = facts.vendorId == "GenuineIntel";
    const bool amd = facts.vendorId == "AuthenticAMD";
    facts.vendorName = intel ? "Intel" : amd ? "AMD" : facts.vendorId;

    uint32_t leaf1[4] = {};
    const bool haveLeaf1 = highest >= 1 && cpuid(1, 0, leaf1);
    if ((intel || amd) && haveLeaf1) {
        facts.signature = leaf1[0];
    }
    if (intel) {
        uint32_t topology[4] = {};
        uint32_t cache[4] = {};
        // Subleaf 0 must show a nonzero EBX before leaf 11 is believed. The second call overwrites
        // topology with subleaf 1, whose low 16 bits of EBX are taken as the count, so the check
        // has to come first. If either step fails, leaf 4 serves only as a test and the number
        // comes from EBX bits 16 to 23 of leaf 1.
        if (highest >= 11 && cpuid(11, 0, topology) && topology[1] != 0 && cpuid(11, 1, topology)) {
            facts.logicalPerPackage = topology[1] & 0xFFFF;
        } else if (highest >= 4 && cpuid(4, 0, cache) && (cache[0] & 0x1F) != 0 && haveLeaf1) {
            facts.logicalPerPackage = (leaf1[1] >> 16) & 0xFF;
        }
    }
    uint32_t extended[4] = {};
    // A refused call gives 0, which switches off both uses of the extended leaves below.
    const uint32_t highestExtended = cpuid(0x80000000u, 0, extended) ? extended[0] : 0;
    if (amd) {
        // EDX bit 28 tells whether the count in leaf 1 is valid. Without it the count stays 0 and
        // the extended leaf is tried.
        if (haveLeaf1 && (leaf1[3] & (1u << 28)) != 0) {
            facts.logicalPerPackage = (leaf1[1] >> 16) & 0xFF;
        }
        uint32_t size[4] = {};
        if (facts.logicalPerPackage == 0 && highestExtended >= 0x80000008u && cpuid(0x80000008u, 0, size)) {
            // The field holds the count less one: 0x0F means 16.
            facts.logicalPerPackage = (size[2] & 0x7F) + 1;
        }
    }
    if (highestExtended >= 0x80000004u) {
        // Three leaves of 16 bytes each, plus one byte that stays zero and ends a brand that fills
        // all 48.
        char brand[49] = {};
        for (uint32_t i = 0; i < 3; ++i) {
            uint32_t part[4] = {};
            cpuid(0x80000002u + i, 0, part);
            memcpy(brand + 16 * i, part, 16);
        }
        facts.brand = brand;  // up to its first NUL
    }
    return facts;
}

uint64_t ReadPhysicalMemory(const std::string& root) {
    // The memory blocks the machine has, which MemTotal undercounts by what the kernel keeps.
    const std::string memory = root + "/sys/devices/system/memory";
    const uint64_t blockBytes = ReadNumber(memory + "/block_size_bytes", 16);
    if (blockBytes != 0) {
        uint64_t blocks = 0;
        for (const std::string& name : FolderNames(memory)) {
            // Blocks are folders named "memory" and a suffix; the size check drops a bare
            // "memory", and other entries such as auto_online_blocks fail the prefix. A block
            // without an online file is counted, one whose file starts with anything but '1' is
            // not.
            if (name.compare(0, 6, "memory") == 0 && name.size() > 6) {
                std::string online;
                if (!ReadText(memory + "/" + name + "/online", &online) || online[0] == '1') {
                    ++blocks;
                }
            }
        }
        if (blocks != 0) {
            return blocks * blockBytes;
        }
    }
    std::string text;
    std::string value;
    if (ReadText(root + "/proc/meminfo", &text) && ProcValue(text, "MemTotal", &value)) {
        return std::strtoull(value.c_str(), nullptr, 10) * 1024;  // kB
    }
    return 0;
}

uint64_t ReadClockRateHz(const std::string& root) {
    const std::string cpufreq = root + "/sys/devices/system/cpu/cpu0/cpufreq/";
    for (const char* name : {"cpuinfo_max_freq", "base_frequency"}) {
        // A missing file and a value of 0 look the same here, and both lead on to the next source.
        // The files hold kHz.
        if (const uint64_t khz = ReadNumber(cpufreq + name)) {
            return khz * 1000;
        }
    }
    std::string text;
    std::string value;
    if (ReadText(root + "/proc/cpuinfo", &text) && ProcValue(text, "cpu MHz", &value)) {
        const double mhz = std::strtod(value.c_str(), nullptr);
        // Adding 0.5 rounds to the nearest hertz, since a decimal such as 2660.004 has no exact
        // double.
        return mhz > 0 ? static_cast<uint64_t>(mhz * 1e6 + 0.5) : 0;
    }
    return 0;
}

uint32_t ReadPackageCount(const std::string& root) {
    std::string text;
    if (ReadText(root + "/proc/cpuinfo", &text)) {
        const uint32_t packages = Platform::ParseCpuTopology(text.c_str()).packages;
        if (packages != 0) {
            return packages;
        }
    }
    // A set, because the processors of one package all report the same id, and ids may have gaps:
    // 0, 0, 3, 3 are two packages.
    std::set<uint64_t> packages;
    const std::string cpus = root + "/sys/devices/system/cpu";
    for (const std::string& name : FolderNames(cpus)) {
        // The digit after "cpu" keeps out neighbours such as cpufreq.
        if (name.size() > 3 && name.compare(0, 3, "cpu") == 0 && name[3] >= '0' && name[3] <= '9') {
            std::string id;
            if (ReadText(cpus + "/" + name + "/topology/physical_package_id", &id)) {
                packages.insert(std::strtoull(id.c_str(), nullptr, 10));
            }
        }
    }
    return static_cast<uint32_t>(packages.size());
}

uint32_t ReadLogicalCpuCount(const std::string& root) {
    std::string text;
    uint32_t count = 0;
    if (ReadText(root + "/proc/cpuinfo", &text)) {
        std::istringstream lines(text);
        std::string line;
        std::string value;
        while (std::getline(lines, line)) {
            // ProcValue finds only the first match in a text, so it is given one line at a time to
            // count them all.
            if (ProcValue(line, "processor", &value)) {
                ++count;
            }
        }
    }
    return count != 0 ? count : Platform::OnlineCpuCount();
}

SystemFacts ReadSystemFacts(const std::string& root, CpuidFunction cpuid) {
    SystemFacts facts;
    Platform::OsRelease release;
    // The second path is tried only when the first can't be read. If both fail, the version stays
    // 0.0.0.
    if (Platform::ReadOsRelease((root + "/etc/os-release").c_str(), &release) ||
        Platform::ReadOsRelease((root + "/usr/lib/os-release").c_str(), &release)) {
        facts.productName = release.plainName;
        ParseVersion(release.versionId, &facts.major, &facts.minor, &facts.bugFix);
    }
    if (facts.productName.empty()) {
        facts.productName = "Linux";
    }
    char kernel[128];
    // This comes from the running kernel even when root names another folder.
    if (Platform::KernelRelease(kernel, sizeof(kernel))) {
        facts.build = kernel;
    }
    facts.physicalMemory = ReadPhysicalMemory(root);
    facts.cpu = ReadCpuFacts(cpuid);
    facts.packages = ReadPackageCount(root);
    facts.logicalCpus = ReadLogicalCpuCount(root);
    facts.clockRateHz = ReadClockRateHz(root);
    return facts;
}

uint32_t LogicalProcessorCount(const SystemFacts& facts) {
    // Taking an unknown package count as 1 also keeps the division below from dividing by zero.
    const uint32_t packages = facts.packages != 0 ? facts.packages : 1;
    uint32_t perPackage = facts.cpu.logicalPerPackage;
    if (perPackage == 0) {
        perPackage = facts.logicalCpus / packages;
    }
    return perPackage * packages;
}

std::string MemoryBand(uint64_t bytes) {
    const MemoryRow* row = &kMemoryRows[0];
    // Runs through the whole table and keeps the last row whose start is reached: 5 GiB passes the
    // 4 GiB row but not the 6 GiB one, so it prints as 4.0 to 5.99 GB.
    for (const MemoryRow& candidate : kMemoryRows) {
        if (bytes >= candidate.lowest) {
            row = &candidate;
        }
    }
    char text[64];
    // n is the length written so far, and the second half of the text is appended from there.
    int n = snprintf(text, sizeof(text), "%3u.%-2u%s", row->lowInteger, row->lowFraction, row->lowUnit);
    if (row->highUnit == nullptr) {
        snprintf(text + n, sizeof(text) - static_cast<size_t>(n), " +");
    } else {
        snprintf(text + n, sizeof(text) - static_cast<size_t>(n), " - %3u.%-3u%s", row->highInteger, row->highFraction,
                 row->highUnit);
    }
    return text;
}

std::string ClockBand(uint64_t hertz) {
    const uint64_t mhz64 = hertz / 1000000;
    // Capped before narrowing, as a huge rate would otherwise wrap round to a small number and
    // land in a low band.
    const uint32_t mhz = mhz64 > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(mhz64);
    const size_t count = sizeof(kClockBounds) / sizeof(kClockBounds[0]);
    if (mhz >= kClockBounds[count - 1]) {
        return ClockText(kClockBounds[count - 1]) + " +";
    }
    uint32_t lower = 0;
    uint32_t upper = kClockBounds[0] - 1;
    // Stops one short of the end because bounds[i + 1] is read. For 2660 MHz the last bound
    // reached is 2300, so upper becomes 2700 - 1 = 2699.
    for (size_t i = 0; i + 1 < count; ++i) {
        if (mhz >= kClockBounds[i]) {
            lower = kClockBounds[i];
            upper = kClockBounds[i + 1] - 1;
        }
    }
    return ClockText(lower) + " - " + ClockText(upper);
}
