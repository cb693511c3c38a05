// Platform services: system, over cpuid, sysconf, /proc, /sys, uname and process_vm_readv.
#include "System/Platform/System.h"

#include <cpuid.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>

namespace Zentrova::Platform {

namespace {

// Reads a small text file whole; false when it cannot be opened.
bool ReadTextFile(const char* path, std::string* out) {
    FILE* file = std::fopen(path, "re");
    if (!file)
        return false;
    out->clear();
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        out->append(buffer, n);
    std::fclose(file);
    return true;
}

void CopyBounded(char* out, size_t size, const char* text, size_t length) {
    if (!out || size == 0)
        return;
    const size_t n = length < size - 1 ? length : size - 1;
    std::memcpy(out, text, n);
    out[n] = 0;
}

// The first line of a file, without its line end and surrounding blanks.
bool ReadFirstLine(const char* path, std::string* out) {
    if (!ReadTextFile(path, out))
        return false;
    const size_t end = out->find('\n');
    if (end != std::string::npos)
        out->resize(end);
    while (!out->empty() && (out->back() == ' ' || out->back() == '\t' || out->back() == '\r'))
        out->pop_back();
    size_t start = 0;
    while (start < out->size() && ((*out)[start] == ' ' || (*out)[start] == '\t'))
        ++start;
    out->erase(0, start);
    return !out->empty();
}

bool CopyFirstLine(const char* path, char* out, size_t size) {
    CopyBounded(out, size, "", 0);
    std::string line;
    if (!ReadFirstLine(path, &line))
        return false;
    CopyBounded(out, size, line.data(), line.size());
    return true;
}

// "key<blanks>: value" lines of /proc/cpuinfo: the value when the line's key is key.
bool CpuinfoValue(const std::string& line, const char* key, std::string* value) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos)
        return false;
    size_t keyEnd = colon;
    while (keyEnd > 0 && (line[keyEnd - 1] == ' ' || line[keyEnd - 1] == '\t'))
        --keyEnd;
    if (line.compare(0, keyEnd, key) != 0 || std::strlen(key) != keyEnd)
        return false;
    size_t start = colon + 1;
    while (start < line.size() && line[start] == ' ')
        ++start;
    *value = line.substr(start);
    return true;
}

uint64_t ReadNumberFile(const char* path) {
    std::string line;
    if (!ReadFirstLine(path, &line))
        return 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(line.c_str(), &end, 10);
    return end != line.c_str() ? value : 0;
}

// An os-release value: bare, or in double quotes with backslash escapes, or in single quotes.
std::string OsReleaseValue(const std::string& raw) {
    std::string value;
    if (!raw.empty() && (raw[0] == '"' || raw[0] == '\'')) {
        const char quote = raw[0];
        for (size_t i = 1; i < raw.size() && raw[i] != quote; ++i) {
            if (quote == '"' && raw[i] == '\\' && i + 1 < raw.size())
                ++i;
            value += raw[i];
        }
        return value;
    }
    value = raw;
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
        value.pop_back();
    return value;
}

}  // namespace

uint32_t OnlineCpuCount() {
    const long count = sysconf(_SC_NPROCESSORS_ONLN);
    return count > 0 ? uint32_t(count) : 0;
}

CpuTopology ParseCpuTopology(const char* cpuinfoText) {
    CpuTopology topology;
    if (!cpuinfoText)
        return topology;
    std::set<std::pair<long, long>> cores;
    std::set<long> packages;
    long physical = -1, core = -1;
    auto flush = [&] {
        if (physical >= 0)
            packages.insert(physical);
        if (physical >= 0 && core >= 0)
            cores.emplace(physical, core);
        physical = core = -1;
    };
    const char* p = cpuinfoText;
    while (*p) {
        const char* end = std::strchr(p, '\n');
        const std::string line(p, end ? size_t(end - p) : std::strlen(p));
        p = end ? end + 1 : p + line.size();
        std::string value;
        if (CpuinfoValue(line, "processor", &value))
            flush();
        else if (CpuinfoValue(line, "physical id", &value))
            physical = std::strtol(value.c_str(), nullptr, 10);
        else if (CpuinfoValue(line, "core id", &value))
            core = std::strtol(value.c_str(), nullptr, 10);
    }
    flush();
    topology.cores = uint32_t(cores.size());
    topology.packages = uint32_t(packages.size());
    return topology;
}

CpuTopology ReadCpuTopology() {
    std::string text;
    CpuTopology topology;
    if (ReadTextFile("/proc/cpuinfo", &text))
        topology = ParseCpuTopology(text.c_str());
    if (topology.cores != 0)
        return topology;
    // Some kernels list no ids in /proc/cpuinfo; the sysfs topology has them per processor.
    std::set<std::pair<uint64_t, uint64_t>> cores;
    std::set<uint64_t> packages;
    for (uint32_t cpu = 0; cpu < 4096; ++cpu) {
        char base[96];
        std::snprintf(base, sizeof base, "/sys/devices/system/cpu/cpu%u/topology/", cpu);
        const std::string packagePath = std::string(base) + "physical_package_id";
        std::string line;
        if (!ReadFirstLine(packagePath.c_str(), &line))
            break;
        const uint64_t package = std::strtoull(line.c_str(), nullptr, 10);
        const uint64_t core = ReadNumberFile((std::string(base) + "core_id").c_str());
        packages.insert(package);
        cores.emplace(package, core);
    }
    topology.cores = uint32_t(cores.size());
    topology.packages = uint32_t(packages.size());
    return topology;
}

bool Cpuid(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]) {
    regs[0] = regs[1] = regs[2] = regs[3] = 0;
    unsigned a, b, c, d;
    if (!__get_cpuid_count(leaf, subleaf, &a, &b, &c, &d))
        return false;
    regs[0] = a;
    regs[1] = b;
    regs[2] = c;
    regs[3] = d;
    return true;
}

uint64_t CpuFrequencyHz() {
    // cpufreq gives kHz.
    for (const char* path : {"/sys/devices/system/cpu/cpu0/cpufreq/base_frequency",
                             "/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq"}) {
        if (const uint64_t khz = ReadNumberFile(path))
            return khz * 1000;
    }
    std::string text;
    if (!ReadTextFile("/proc/cpuinfo", &text))
        return 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string value;
        if (CpuinfoValue(text.substr(start, end - start), "cpu MHz", &value)) {
            const double mhz = std::strtod(value.c_str(), nullptr);
            return mhz > 0 ? uint64_t(mhz * 1e6 + 0.5) : 0;
        }
        start = end + 1;
    }
    return 0;
}

bool MachineModel(char* out, size_t size) {
    return CopyFirstLine("/sys/devices/virtual/dmi/id/product_name", out, size);
}

bool MachineVendor(char* out, size_t size) {
    return CopyFirstLine("/sys/devices/virtual/dmi/id/sys_vendor", out, size);
}

void ParseOsRelease(const char* text, OsRelease* out) {
    *out = OsRelease{};
    if (!text)
        return;
    std::string name, prettyName;
    const char* p = text;
    while (*p) {
        const char* end = std::strchr(p, '\n');
        std::string line(p, end ? size_t(end - p) : std::strlen(p));
        p = end ? end + 1 : p + line.size();
        size_t start = 0;
        while (start < line.size() && (line[start] == ' ' || line[start] == '\t'))
            ++start;
        if (start == line.size() || line[start] == '#')
            continue;
        const size_t equals = line.find('=', start);
        if (equals == std::string::npos)
            continue;
        const std::string key = line.substr(start, equals - start);
        const std::string value = OsReleaseValue(line.substr(equals + 1));
        if (key == "NAME")
            name = value;
        else if (key == "PRETTY_NAME")
            prettyName = value;
        else if (key == "VERSION_ID")
            CopyBounded(out->versionId, sizeof out->versionId, value.data(), value.size());
        else if (key == "BUILD_ID")
            CopyBounded(out->buildId, sizeof out->buildId, value.data(), value.size());
    }
    const std::string& chosen = prettyName.empty() ? name : prettyName;
    CopyBounded(out->name, sizeof out->name, chosen.data(), chosen.size());
    CopyBounded(out->plainName, sizeof out->plainName, name.data(), name.size());
}

bool ReadOsRelease(const char* path, OsRelease* out) {
    *out = OsRelease{};
    std::string text;
    if (path) {
        if (!ReadTextFile(path, &text))
            return false;
    } else if (!ReadTextFile("/etc/os-release", &text) && !ReadTextFile("/usr/lib/os-release", &text)) {
        return false;
    }
    ParseOsRelease(text.c_str(), out);
    return true;
}

bool KernelRelease(char* out, size_t size) {
    CopyBounded(out, size, "", 0);
    struct utsname names {};
    if (uname(&names) != 0)
        return false;
    CopyBounded(out, size, names.release, std::strlen(names.release));
    return true;
}

bool IsExecutableFile(const char* path) {
    struct stat info {};
    return path && stat(path, &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & S_IXUSR) != 0;
}

int64_t ReadProcessMemory(int pid, uint64_t address, void* out, size_t size) {
    if (size == 0)
        return 0;
    struct iovec local {out, size};
    struct iovec remote {reinterpret_cast<void*>(uintptr_t(address)), size};
    const ssize_t n = process_vm_readv(pid_t(pid), &local, 1, &remote, 1, 0);
    return n < 0 ? -1 : int64_t(n);
}

}  // namespace Zentrova::Platform
