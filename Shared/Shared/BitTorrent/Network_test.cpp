/*
 * Checks the machine record and its identifier first on made-up facts, where every byte is known,
 * and then on the machine running the tests. The made-up facts pin the offsets, the zero padding
 * and the effect of a changed fact on the digest. The live tests compare results with a second
 * reading or with the platform calls beneath, so they rely on the host's facts and routes not
 * changing meanwhile.
 */
#include "Shared/Shared/BitTorrent/Network.h"

#include <gtest/gtest.h>

#include <cstring>

#include "System/Platform/Network.h"
#include "System/Platform/Socket.h"

namespace Shared::BitTorrent {
namespace {

// Both sizes need more than 32 bits (17179869184 is 2 to the 34th, whose low 32 bits are all
// zero), so a field narrowed to 32 bits would fail the comparisons.
MachineFacts SampleFacts() {
    MachineFacts facts;
    facts.hostName = "build-host";
    const uint8_t mac[6] = {0x02, 0x42, 0xAC, 0x11, 0x00, 0x02};
    std::memcpy(facts.hardwareAddress, mac, 6);
    facts.processor[0] = 1;
    facts.processor[1] = 0x1B6;
    facts.processor[2] = 8;
    facts.processor[3] = 16;
    facts.physicalMemory = int64_t{17179869184};
    facts.workingVolumeSize = uint64_t{512110190592};
    return facts;
}

TEST(MachineId, TheRecordKeepsEachFactAtItsOffset) {
    const MachineFacts facts = SampleFacts();
    uint8_t record[kMachineRecordSize];
    // A non-zero fill makes the later checks for zero prove that the builder cleared the record
    // itself.
    std::memset(record, 0xEE, sizeof(record));
    BuildMachineRecord(facts, record);
    EXPECT_STREQ(reinterpret_cast<const char*>(record), "build-host");
    // Starts at byte 10, just after "build-host", and stops at the first bad byte instead of
    // reporting up to 246 of them.
    for (size_t i = facts.hostName.size(); i < 256; ++i) {
        ASSERT_EQ(record[i], 0) << i;
    }
    EXPECT_EQ(std::memcmp(record + 256, facts.hardwareAddress, 6), 0);
    EXPECT_EQ(record[262], 0);
    EXPECT_EQ(record[263], 0);
    uint32_t words[4];
    std::memcpy(words, record + 264, sizeof(words));
    EXPECT_EQ(words[0], 1u);
    EXPECT_EQ(words[1], 0x1B6u);
    EXPECT_EQ(words[2], 8u);
    EXPECT_EQ(words[3], 16u);
    int64_t memory = 0;
    std::memcpy(&memory, record + 280, 8);
    EXPECT_EQ(memory, facts.physicalMemory);
    uint64_t volume = 0;
    std::memcpy(&volume, record + 288, 8);
    EXPECT_EQ(volume, facts.workingVolumeSize);

    // A host name too long for its field keeps its terminator.
    MachineFacts longName = facts;
    longName.hostName.assign(400, 'h');
    BuildMachineRecord(longName, record);
    EXPECT_EQ(record[254], 'h');
    EXPECT_EQ(record[255], 0);
}

TEST(MachineId, EveryFactChangesTheIdentifier) {
    const MachineFacts facts = SampleFacts();
    uint8_t base[kMachineIdSize];
    uint8_t again[kMachineIdSize];
    ComputeMachineId(facts, base);
    // Hashing the same facts twice shows that the differences expected below come from the facts
    // and not from stray bytes in the record.
    ComputeMachineId(facts, again);
    EXPECT_TRUE(MachineIdEquals(base, again));

    MachineFacts renamed = facts;
    renamed.hostName = "build-host2";
    MachineFacts otherCard = facts;
    otherCard.hardwareAddress[5] ^= 1;
    MachineFacts moreMemory = facts;
    moreMemory.physicalMemory += 4096;
    MachineFacts otherVolume = facts;
    // Zero is also what an unreadable volume gives, so losing that reading yields a different
    // identifier.
    otherVolume.workingVolumeSize = 0;
    for (const MachineFacts* changed : {&renamed, &otherCard, &moreMemory, &otherVolume}) {
        uint8_t id[kMachineIdSize];
        ComputeMachineId(*changed, id);
        EXPECT_FALSE(MachineIdEquals(base, id)) << changed->hostName;
    }
}

TEST(MachineId, ThisMachinesIdentifierIsStableAndMadeOfItsFacts) {
    uint8_t first[kMachineIdSize];
    uint8_t second[kMachineIdSize];
    ASSERT_TRUE(GetMachineId(first));
    ASSERT_TRUE(GetMachineId(second));
    EXPECT_TRUE(MachineIdEquals(first, second));

    // These facts are read separately from the two readings above, so equality shows that the
    // identifier depends on nothing but them.
    const MachineFacts facts = ReadMachineFacts();
    uint8_t computed[kMachineIdSize];
    ComputeMachineId(facts, computed);
    EXPECT_TRUE(MachineIdEquals(first, computed));
    EXPECT_FALSE(facts.hostName.empty());
    EXPECT_EQ(facts.processor[0], 1u);
    EXPECT_GT(facts.processor[3], 0u);
    EXPECT_GT(facts.physicalMemory, 0);
    EXPECT_GT(facts.workingVolumeSize, 0u);

    char hostName[256];
    GetHostNameOrUnknown(hostName);
    EXPECT_EQ(facts.hostName, hostName);
}

TEST(MachineId, SmallHelpers) {
    EXPECT_TRUE(IsPowerOfTwo(1));
    EXPECT_TRUE(IsPowerOfTwo(4096));
    EXPECT_FALSE(IsPowerOfTwo(6));
    EXPECT_TRUE(IsPowerOfTwo(0)) << "0 & (0 - 1) is 0";
}

TEST(LocalAddress, IsTheDefaultRoutesAddressAndNeverLoopback) {
    std::string text;
    GetLocalAddressText(&text);
    uint32_t parsed[4] = {};
    ASSERT_EQ(std::sscanf(text.c_str(), "%u.%u.%u.%u", &parsed[0], &parsed[1], &parsed[2], &parsed[3]), 4) << text;
    EXPECT_NE(parsed[0], 127u) << text;
    std::string interfaceName;
    uint32_t address = 0;
    // Only a default route whose interface has an IPv4 address fixes the expected text; otherwise
    // the answer depends on how the host name resolves and is not compared.
    if (Zentrova::Platform::DefaultRouteInterface(&interfaceName) &&
        Zentrova::Platform::InterfaceIpv4Address(interfaceName.c_str(), &address)) {
        EXPECT_EQ(text, Zentrova::Platform::Ipv4ToText(address));
    }
    EXPECT_EQ(IsNetworkDown(), !Zentrova::Platform::HasNonLoopbackRoute());
}

}  // namespace
}  // namespace Shared::BitTorrent
