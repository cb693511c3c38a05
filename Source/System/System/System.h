// What the core library knows about the machine and the operating system: processor counts,
// features, identification and clock, the hardware model, the system version, and the path of a
// program's executable. Values that cannot change while the process runs are read once and cached; a
// query that fails leaves 0 (or an empty text) and is asked again on the next call. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Zentrova::System {

// Feature bits of GetCpuFeatures.
inline constexpr uint32_t kFeatureMmx = 0x2;
inline constexpr uint32_t kFeatureSse = 0x4;
inline constexpr uint32_t kFeatureSse2 = 0x10;
inline constexpr uint32_t kFeatureAltivec = 0x20;  // never set on this processor family
inline constexpr uint32_t kFeatureSse3 = 0x80;
inline constexpr uint32_t kFeatureSse4 = 0x100;    // SSE4.1

struct CpuInfo {
    uint32_t model = 0;           // display model (extended model folded in for families 6 and 15)
    uint32_t extendedModel = 0;
    uint32_t family = 0;
    uint32_t extendedFamily = 0;
    uint32_t stepping = 0;
    uint32_t signature = 0;       // cpuid leaf 1 eax
    uint32_t one = 1;
    uint32_t features = 0;
    uint32_t physicalCount = 0;
    uint32_t logicalCount = 0;
    uint32_t packageCount = 0;
};

struct OsVersion {
    int32_t major = 0;
    int32_t minor = 0;
    int32_t third = 0;
    int32_t reserved[2] = {0, 0};
    char buildVersion[32] = {};   // BUILD_ID of os-release, else the kernel release
    char productName[128] = {};   // PRETTY_NAME of os-release, else NAME
};

inline constexpr size_t kMaxExecutablePath = 1024;

// Processors online.
uint32_t GetLogicalCpuCount();
// Physical cores, else the logical count.
uint32_t GetProcessorCount();
// Processor packages; 1 when the system does not say.
uint32_t GetPackageCount();
// The feature bits above (computed once).
uint32_t GetCpuFeatures();
// Fills the record (computed once); true.
bool GetCpuInfo(CpuInfo* info);
// Texts copied bounded and terminated; out zero-filled (false) when the system gives none.
bool GetCpuVendor(char* out, size_t size);
bool GetCpuBrand(char* out, size_t size);
bool GetModel(char* out, size_t size);
bool GetManufacturer(char* out, size_t size);
// The processor's nominal clock in Hz; 0 when unknown.
uint64_t GetCpuFrequency();
// The one entry of the machine queries without a meaning here; it answers 1 on this platform.
uint32_t GetReservedMachineValue();

// Fills the record from os-release and the kernel: the version numbers from VERSION_ID (the kernel
// release when there is none); a missing os-release leaves both texts empty. False when no numbers
// could be read. The path form reads the given os-release file (null: the system's).
bool GetOsVersion(OsVersion* version);
bool GetOsVersionFrom(const char* osReleasePath, OsVersion* version);

// The path of a bundle's executable into out (kMaxExecutablePath bytes): for a null bundle the
// running program; for a bundle folder "Name.app" its "Contents/MacOS/Name". False (out empty) when
// there is no such executable file.
bool GetExecutablePath(const char* bundle, char* out);

}  // namespace Zentrova::System
