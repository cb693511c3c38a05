/*
 * Answers network questions from the platform layer's routes and interfaces, and boils a few facts
 * about the host down to a 16-byte identifier. For the identifier, the facts are read afresh, laid
 * out in a fixed 296-byte record and hashed with SHA-1, the digest then being cut short. A fact
 * that cannot be read gets a fixed substitute, so one failed lookup does not stop the chain,
 * though it does change the result. Nothing is cached between calls.
 */
#include "Shared/Shared/BitTorrent/Network.h"

#include <algorithm>
#include <cstring>

#include "System/Hash/Digest.h"
#include "System/Memory/Memory.h"
#include "System/Platform/File.h"
#include "System/Platform/HostFacts.h"
#include "System/Platform/Network.h"
#include "System/Platform/Socket.h"
#include "System/String/String.h"
#include "System/System/System.h"

namespace Shared::BitTorrent {

namespace P = Zentrova::Platform;

namespace {

constexpr size_t kHostNameSize = 256;
constexpr size_t kMaxAddressText = 127;

bool IsLoopbackBe(uint32_t addressBe) { return (P::NetToHost32(addressBe) >> 24) == 127; }

}  // namespace

bool IsNetworkDown() { return !P::HasNonLoopbackRoute(); }

void GetLocalAddressText(std::string* out) {
    if (out == nullptr) {
        return;
    }
    std::string interfaceName;
    uint32_t address = 0;
    // The interface name is only used once the first call has filled it; an interface without an
    // IPv4 address also falls through to the host name lookup.
    bool found = P::DefaultRouteInterface(&interfaceName) && P::InterfaceIpv4Address(interfaceName.c_str(), &address);
    if (!found) {
        // Debian maps the host name to 127.0.1.1, which no peer can reach: such answers are passed over.
        char hostName[kHostNameSize];
        uint32_t addresses[16];
        const int count = P::GetMachineHostName(hostName, sizeof(hostName))
                              ? P::ResolveIpv4(hostName, addresses, 16)
                              : 0;
        for (int i = 0; i < count && !found; ++i) {
            if (!IsLoopbackBe(addresses[i])) {
                address = addresses[i];
                found = true;
            }
        }
    }
    *out = found ? P::Ipv4ToText(address) : "0.0.0.0";
    if (out->size() > kMaxAddressText) {
        out->resize(kMaxAddressText);
    }
}

void GetHostNameOrUnknown(char buffer[256]) {
    if (!P::GetMachineHostName(buffer, kHostNameSize) || buffer[0] == '\0') {
        Zentrova::String::Copy(buffer, "<unknown>", kHostNameSize);
    }
}

void GetPrimaryMacAddress(uint8_t out[6]) {
    if (P::PrimaryHardwareAddress(out) || P::EtherAddressOfHost("localhost", out)) {
        return;
    }
    std::memset(out, 0, 6);
}

uint64_t GetWorkingVolumeSize() {
    char buffer[4096];
    if (!P::WorkingDirectory(buffer, sizeof(buffer))) {
        return 0;
    }
    std::string path;
    if (!P::RealPath(buffer, &path)) {
        path = buffer;
    }
    for (;;) {
        uint64_t total = 0;
        if (P::VolumeTotalBytes(path.c_str(), &total)) {
            return total;
        }
        const size_t slash = path.find_last_of('/');
        if (slash == std::string::npos || path == "/") {
            return 0;
        }
        // Cuts one folder per turn: "/data/jobs" becomes "/data", then "/". Keeping one character
        // when the slash is at index 0 lets the root itself be tried, and the test for "/" above
        // then ends the loop.
        path.resize(slash == 0 ? 1 : slash);
    }
}

MachineFacts ReadMachineFacts() {
    MachineFacts facts;
    char hostName[kHostNameSize];
    GetHostNameOrUnknown(hostName);
    facts.hostName = hostName;
    GetPrimaryMacAddress(facts.hardwareAddress);
    Zentrova::System::CpuInfo cpu;
    Zentrova::System::GetCpuInfo(&cpu);
    facts.processor[0] = cpu.one;
    facts.processor[1] = cpu.features;
    facts.processor[2] = cpu.physicalCount;
    facts.processor[3] = cpu.logicalCount;
    facts.physicalMemory = static_cast<int64_t>(Zentrova::Memory::GetPhysicalMemoryRounded(1));
    facts.workingVolumeSize = GetWorkingVolumeSize();
    return facts;
}

void BuildMachineRecord(const MachineFacts& facts, uint8_t record[kMachineRecordSize]) {
    // Clearing first matters because the whole record is hashed: the bytes after the host name and
    // the two at 262 would otherwise hold stack leftovers and change the identifier from call to
    // call.
    std::memset(record, 0, kMachineRecordSize);
    // At most 255 bytes are copied, so byte 255 stays the terminator and a long name cannot run
    // into the hardware address at 256.
    std::memcpy(record, facts.hostName.data(), std::min(facts.hostName.size(), kHostNameSize - 1));
    std::memcpy(record + 256, facts.hardwareAddress, 6);
    std::memcpy(record + 264, facts.processor, sizeof(facts.processor));
    std::memcpy(record + 280, &facts.physicalMemory, sizeof(facts.physicalMemory));
    std::memcpy(record + 288, &facts.workingVolumeSize, sizeof(facts.workingVolumeSize));
}

void ComputeMachineId(const MachineFacts& facts, uint8_t id[kMachineIdSize]) {
    uint8_t record[kMachineRecordSize];
    BuildMachineRecord(facts, record);
    Zentrova::SHA1 context;
    Zentrova::SHA1::Init(&context);
    Zentrova::SHA1::Update(&context, record, sizeof(record));
    uint8_t digest[20];
    Zentrova::SHA1::Final(&context, digest);
    std::memcpy(id, digest, kMachineIdSize);
}

bool GetMachineId(uint8_t id[kMachineIdSize]) {
    ComputeMachineId(ReadMachineFacts(), id);
    return true;
}

bool MachineIdEquals(const uint8_t a[kMachineIdSize], const uint8_t b[kMachineIdSize]) {
    return std::memcmp(a, b, kMachineIdSize) == 0;
}

// Subtracting 1 flips the lowest set bit and those below it, so the result is zero when at most
// one bit is set: 6 & 5 is 4, 4096 & 4095 is 0. Zero passes too.
bool IsPowerOfTwo(uint64_t n) { return (n & (n - 1)) == 0; }

}  // namespace Shared::BitTorrent
