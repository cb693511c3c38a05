// Small network services of the download engine: a passive test whether the machine has a network
// at all, the machine's own IPv4 address as text, and a machine identifier that stays the same from
// run to run. They keep no state and may be called from any thread. (The system proxy of a URL is in
// SystemProxy.h.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Shared::BitTorrent {

// True unless an interface other than loopback has a route. Nothing is sent.
bool IsNetworkDown();

// The IPv4 address of the interface that carries the default route, as dotted decimal text (at most
// 127 characters); when there is no such route, the first address this machine's host name resolves
// to outside 127.0.0.0/8; "0.0.0.0" when there is none.
void GetLocalAddressText(std::string* out);

// The facts the machine identifier is made of.
struct MachineFacts {
    std::string hostName;             // "<unknown>" when it cannot be read; cut to 255 bytes
    uint8_t hardwareAddress[6] = {};  // of the primary interface
    uint32_t processor[4] = {};       // 1, feature bits, physical and logical processor counts
    int64_t physicalMemory = 0;       // bytes
    uint64_t workingVolumeSize = 0;   // total bytes of the working folder's volume, 0 when unknown
};

inline constexpr size_t kMachineRecordSize = 296;
inline constexpr size_t kMachineIdSize = 16;

// The facts of this machine.
MachineFacts ReadMachineFacts();
// The 296-byte record, zero-filled first, in the machine's byte order: the host name (NUL-terminated)
// in bytes 0-255, the hardware address and two zero bytes in 256-263, the four processor words in
// 264-279, the memory size in 280-287 and the volume size in 288-295.
void BuildMachineRecord(const MachineFacts& facts, uint8_t record[kMachineRecordSize]);
// The identifier of the facts: the first 16 bytes of the SHA-1 digest of their record.
void ComputeMachineId(const MachineFacts& facts, uint8_t id[kMachineIdSize]);
// The identifier of this machine; always true (every fact has a fallback).
bool GetMachineId(uint8_t id[kMachineIdSize]);

// The hardware address of the primary interface (Platform::PrimaryHardwareAddress); else the address
// /etc/ethers gives "localhost"; else six zero bytes, so the identifier stays stable.
void GetPrimaryMacAddress(uint8_t out[6]);
// The total size of the volume of the working folder; a folder on the way that no longer exists is
// dropped until an existing one is found. 0 when none can be read.
uint64_t GetWorkingVolumeSize();
// The host name into a 256-byte buffer, "<unknown>" when it cannot be read.
void GetHostNameOrUnknown(char buffer[256]);
bool MachineIdEquals(const uint8_t a[kMachineIdSize], const uint8_t b[kMachineIdSize]);
bool IsPowerOfTwo(uint64_t n);

}  // namespace Shared::BitTorrent
