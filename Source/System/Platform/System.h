// Platform services: system. See Platform.h.
//
// Processor, machine and operating-system values from cpuid, sysconf, /proc, /sys, uname and
// os-release, the running program's path, and reads of a process's memory. Every call is
// thread-safe, keeps no state and never raises; what failure returns is given per call.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Zentrova::Platform {

// Processors online (sysconf); 0 when the system gives no value.
uint32_t OnlineCpuCount();

// Topology of the processors as /proc/cpuinfo lists them: distinct ("physical id", "core id") pairs
// and distinct "physical id" values. 0 for a count the text does not show.
struct CpuTopology {
    uint32_t cores = 0;
    uint32_t packages = 0;
};
CpuTopology ParseCpuTopology(const char* cpuinfoText);
// The topology of this machine: /proc/cpuinfo, else the sysfs topology files; zeros when unknown.
CpuTopology ReadCpuTopology();

// cpuid of leaf and subleaf into regs (eax, ebx, ecx, edx); false (regs zeroed) when the processor
// does not offer the leaf.
bool Cpuid(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]);

// The processor's nominal clock in Hz: sysfs cpufreq's base or maximum, else /proc/cpuinfo's
// "cpu MHz"; 0 when unknown.
uint64_t CpuFrequencyHz();

// The machine's model and maker from the firmware tables (DMI product_name, sys_vendor), copied
// bounded and terminated; false (out empty) when the system gives none.
bool MachineModel(char* out, size_t size);
bool MachineVendor(char* out, size_t size);

// Values of an os-release file. Texts are terminated and cut to their buffers.
struct OsRelease {
    char name[128] = {};        // PRETTY_NAME, else NAME
    char plainName[128] = {};   // NAME
    char versionId[32] = {};    // VERSION_ID
    char buildId[32] = {};      // BUILD_ID
};
// Parses os-release text (KEY=value lines, values bare or quoted, '#' comments).
void ParseOsRelease(const char* text, OsRelease* out);
// Reads path, or /etc/os-release then /usr/lib/os-release when path is null; false (out empty)
// when none can be read.
bool ReadOsRelease(const char* path, OsRelease* out);

// The kernel's release text (uname), bounded and terminated; false (out empty) on failure.
bool KernelRelease(char* out, size_t size);

// True when path names a regular file that its owner may run. (The running program's own path and
// id are in Process.h.)
bool IsExecutableFile(const char* path);

// Reads size bytes at address of process pid (process_vm_readv); answers the bytes read, -1 when the
// read failed as a whole (errno set). The caller needs the rights to trace pid.
int64_t ReadProcessMemory(int pid, uint64_t address, void* out, size_t size);

}  // namespace Zentrova::Platform
