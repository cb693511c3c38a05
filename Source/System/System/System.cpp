/*
 * Answers questions about the processor, the machine, the system version and executable paths by
 * asking the Platform layer and shaping its answers. Counts and the clock sit in atomics that are
 * filled on the first non-zero answer, while the processor texts, feature bits and the CpuInfo
 * record are function-local statics built once on first use. GetCpuInfo draws on the count and
 * feature queries, so its record freezes what they answered at that first call. Version and path
 * queries are worked out anew on each call.
 */
#include "System/System/System.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "System/Platform/Process.h"
#include "System/Platform/System.h"
#include "System/String/String.h"

namespace Zentrova::System {

namespace {

// A count cached after its first non-zero answer.
template <typename Query>
uint32_t CachedCount(std::atomic<uint32_t>& cache, Query query) {
    // Relaxed order is enough because the number stands alone and guards no other data. Threads
    // that arrive together may each run the query, and either result may be the one kept.
    uint32_t value = cache.load(std::memory_order_relaxed);
    if (value == 0) {
        value = query();
        if (value != 0)
            cache.store(value, std::memory_order_relaxed);
    }
    return value;
}

std::atomic<uint32_t> g_logicalCount{0};
std::atomic<uint32_t> g_physicalCount{0};
std::atomic<uint32_t> g_packageCount{0};
std::atomic<uint64_t> g_frequency{0};

bool CopyOrZero(char* out, size_t size, const char* text, bool ok) {
    if (!out || size == 0)
        return false;
    // An empty text counts as no answer, so a processor that gives no brand yields false.
    if (!ok || !text || !*text) {
        std::memset(out, 0, size);
        return false;
    }
    String::Copy(out, text, size);
    return true;
}

struct CpuStrings {
    char vendor[16] = {};
    char brand[64] = {};
};

const CpuStrings& Strings() {
    static const CpuStrings strings = [] {
        CpuStrings s;
        uint32_t r[4];
        if (Platform::Cpuid(0, 0, r)) {
            // Leaf 0 spells the vendor in ebx, edx, ecx order, so r[1], r[3], r[2] are joined:
            // "Genu", "ineI", "ntel". The zeroed array of 16 leaves a terminator after the 12
            // letters.
            std::memcpy(s.vendor, &r[1], 4);
            std::memcpy(s.vendor + 4, &r[3], 4);
            std::memcpy(s.vendor + 8, &r[2], 4);
        }
        char brand[49] = {};
        // Leaf 0x80000000 reports the highest extended leaf. The brand needs 0x80000002 to
        // 0x80000004, 16 bytes each, which makes 48 and leaves the last byte of brand as
        // terminator.
        bool ok = Platform::Cpuid(0x80000000u, 0, r) && r[0] >= 0x80000004u;
        for (uint32_t leaf = 0; ok && leaf < 3; ++leaf) {
            ok = Platform::Cpuid(0x80000002u + leaf, 0, r);
            std::memcpy(brand + leaf * 16, r, 16);
        }
        if (ok) {
            const char* start = brand;
            // Some processors pad the brand with leading spaces.
            while (*start == ' ')
                ++start;
            String::Copy(s.brand, start, sizeof s.brand);
        }
        return s;
    }();
    return strings;
}

// "12", "22.04", "6.1.0-18-amd64": up to three leading dotted numbers.
int ParseVersionNumbers(const char* text, int32_t numbers[3]) {
    numbers[0] = numbers[1] = numbers[2] = 0;
    int count = 0;
    const char* p = text;
    while (count < 3 && *p >= '0' && *p <= '9') {
        char* end = nullptr;
        const long value = std::strtol(p, &end, 10);
        numbers[count++] = int32_t(value);
        // For "6.1.0-18-amd64" the numbers are 6, 1, 0 and the count 3. "22.04" gives 22 and 4
        // with count 2, and a text that does not start with a digit gives count 0.
        if (*end != '.')
            break;
        p = end + 1;
    }
    return count;
}

}  // namespace

uint32_t GetLogicalCpuCount() { return CachedCount(g_logicalCount, [] { return Platform::OnlineCpuCount(); }); }

uint32_t GetProcessorCount() {
    // A core count of 0 is not stored, so the topology is read again on each call until it names
    // some.
    const uint32_t physical = CachedCount(g_physicalCount, [] { return Platform::ReadCpuTopology().cores; });
    return physical != 0 ? physical : GetLogicalCpuCount();
}

uint32_t GetPackageCount() {
    const uint32_t packages = CachedCount(g_packageCount, [] { return Platform::ReadCpuTopology().packages; });
    return packages != 0 ? packages : 1;
}

uint32_t GetCpuFeatures() {
    static const uint32_t features = [] {
        uint32_t r[4];
        if (!Platform::Cpuid(1, 0, r))
            return 0u;
        uint32_t bits = 0;
        if (r[3] & (1u << 23))
            bits |= kFeatureMmx;
        if (r[3] & (1u << 25))
            bits |= kFeatureSse;
        if (r[3] & (1u << 26))
            bits |= kFeatureSse2;
        if (r[2] & (1u << 0))
            bits |= kFeatureSse3;
        if (r[2] & (1u << 19))
            bits |= kFeatureSse4;
        return bits;
    }();
    return features;
}

bool GetCpuInfo(CpuInfo* info) {
    static const CpuInfo cached = [] {
        CpuInfo c;
        uint32_t r[4];
        if (Platform::Cpuid(1, 0, r)) {
            c.signature = r[0];
            c.stepping = r[0] & 0xF;
            c.family = (r[0] >> 8) & 0xF;
            c.extendedModel = (r[0] >> 16) & 0xF;
            c.extendedFamily = (r[0] >> 20) & 0xFF;
            c.model = (r[0] >> 4) & 0xF;
            // Signature 0x906EA has family 6, model 0xE and extended model 9, so the display model
            // is 0xE + 0x90 = 0x9E.
            if (c.family == 6 || c.family == 15)
                c.model += c.extendedModel << 4;
        }
        c.features = GetCpuFeatures();
        c.physicalCount = GetProcessorCount();
        c.logicalCount = GetLogicalCpuCount();
        c.packageCount = GetPackageCount();
        return c;
    }();
    *info = cached;
    return true;
}

bool GetCpuVendor(char* out, size_t size) { return CopyOrZero(out, size, Strings().vendor, true); }
bool GetCpuBrand(char* out, size_t size) { return CopyOrZero(out, size, Strings().brand, true); }

bool GetModel(char* out, size_t size) {
    char model[256];
    const bool ok = Platform::MachineModel(model, sizeof model);
    return CopyOrZero(out, size, model, ok);
}

bool GetManufacturer(char* out, size_t size) {
    char vendor[256];
    const bool ok = Platform::MachineVendor(vendor, sizeof vendor);
    return CopyOrZero(out, size, vendor, ok);
}

uint64_t GetCpuFrequency() {
    uint64_t value = g_frequency.load(std::memory_order_relaxed);
    if (value == 0) {
        value = Platform::CpuFrequencyHz();
        if (value != 0)
            g_frequency.store(value, std::memory_order_relaxed);
    }
    return value;
}

uint32_t GetReservedMachineValue() { return 1; }

bool GetOsVersion(OsVersion* version) { return GetOsVersionFrom(nullptr, version); }

bool GetOsVersionFrom(const char* osReleasePath, OsVersion* version) {
    *version = OsVersion{};
    Platform::OsRelease release;
    const bool haveRelease = Platform::ReadOsRelease(osReleasePath, &release);
    char kernel[128];
    const bool haveKernel = Platform::KernelRelease(kernel, sizeof kernel);
    int32_t numbers[3];
    int count = haveRelease ? ParseVersionNumbers(release.versionId, numbers) : 0;
    // The kernel release stands in when os-release is missing or its VERSION_ID has no leading
    // number.
    if (count == 0 && haveKernel)
        count = ParseVersionNumbers(kernel, numbers);
    if (count > 0) {
        version->major = numbers[0];
        version->minor = numbers[1];
        version->third = numbers[2];
    }
    if (haveRelease) {
        String::Copy(version->productName, release.name, sizeof version->productName);
        String::Copy(version->buildVersion, release.buildId[0] ? release.buildId : (haveKernel ? kernel : ""),
                     sizeof version->buildVersion);
    }
    return count > 0;
}

bool GetExecutablePath(const char* bundle, char* out) {
    if (!out)
        return false;
    out[0] = 0;
    if (!bundle) {
        std::string own;
        // A path of 1024 bytes or more has no room for its terminator and is refused, not cut,
        // since a shortened path would name another file.
        if (!Platform::OwnExecutablePath(&own) || own.size() >= kMaxExecutablePath)
            return false;
        String::Copy(out, own.c_str(), kMaxExecutablePath);
        return true;
    }
    std::string path;
    if (!Platform::BundleExecutablePath(bundle, &path))
        return false;
    if (path.size() >= kMaxExecutablePath || !Platform::IsExecutableFile(path.c_str()))
        return false;
    String::Copy(out, path.c_str(), kMaxExecutablePath);
    return true;
}

}  // namespace Zentrova::System
