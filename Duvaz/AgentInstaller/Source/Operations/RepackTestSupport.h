// Test use only: a repack target that keeps its one output in memory (its digest and every
// write's length) and counts its opens, closes and discards.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/JobTestSupport.h"
#include "System/Hash/Digest.h"

namespace InstallerTesting {

class MemoryTarget : public InstallerTesting::KindOnlyTarget {
public:
    MemoryTarget() : KindOnlyTarget(false) {}
    InstallerStatus Open(const std::string&, const std::string&, uint32_t, const std::string&, uint32_t,
                         uint32_t* handle) override {
        ++opens;
        *handle = 1;
        return {};
    }
    InstallerStatus Write(uint32_t, const void* data, uint32_t size, int64_t offset) override {
        EXPECT_EQ(offset, -1);
        writes.push_back(size);
        Zentrova::MD5::Update(&md5, data, size);
        written += size;
        return {};
    }
    InstallerStatus Close(uint32_t) override {
        ++closes;
        return {};
    }
    InstallerStatus Discard(uint32_t) override {
        ++discards;
        return {};
    }
    std::string Digest() {
        uint8_t digest[16];
        Zentrova::MD5::Final(&md5, digest);
        return std::string(reinterpret_cast<char*>(digest), 16);
    }
    Zentrova::MD5 md5 = [] {
        Zentrova::MD5 context;
        Zentrova::MD5::Init(&context);
        return context;
    }();
    std::vector<uint32_t> writes;
    uint64_t written = 0;
    int opens = 0;
    int closes = 0;
    int discards = 0;
};

}  // namespace InstallerTesting
