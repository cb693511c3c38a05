// Test use only: a repack target that keeps its one output in memory (its digest and every
// write's length) and counts its opens, closes and discards.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/Jobs/JobTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Script/KVRFile.h"
#include "System/Hash/Digest.h"
#include "System/Patch/PatchTestSupport.h"
#include "System/Patch/ToolTestSupport.h"
#include "System/Streaming/StreamingTestSupport.h"

namespace InstallerTesting {

inline KVRDigest Md5Of(const std::string& bytes) {
    Zentrova::MD5 context;
    Zentrova::MD5::Init(&context);
    Zentrova::MD5::Update(&context, bytes.data(), bytes.size());
    KVRDigest digest{};
    Zentrova::MD5::Final(&context, digest.data());
    return digest;
}

// The patch list's entry that makes the file of these bytes from the base through the copy patch.
inline void AddCopyPatchRecord(const std::string& made, const std::string& baseName, const std::string& base,
                               const std::string& patchName, const std::string& patch) {
    InstallerPatchRecord entry;
    entry.oldMD5 = Md5Of(made);
    entry.newMD5 = Md5Of(base);
    entry.newName = baseName;
    entry.copyPatchMD5 = Md5Of(patch);
    entry.copyPatchName = patchName;
    InstallerState::Instance().patchRecords[entry.oldMD5] = entry;
}

// Debian's bsdiff from one text to the other, in our patch form inside a chunked patch; the
// scratch files are prefix followed by "old", "new", "bsdiff" and "variant".
inline Zentrova::Patch::Testing::Bytes BsdiffPatch(const std::string& prefix, const std::string& from,
                                                   const std::string& to) {
    using Zentrova::Patch::Testing::Bytes;
    Zentrova::Streaming::Testing::WriteWhole(prefix + "old", from);
    Zentrova::Streaming::Testing::WriteWhole(prefix + "new", to);
    EXPECT_EQ(Zentrova::Patch::Testing::RunTool("bsdiff", {prefix + "old", prefix + "new", prefix + "bsdiff"}), 0);
    EXPECT_EQ(Zentrova::Patch::Testing::RunTool("python3", {std::string(PATCH_TEST_SCRIPTS) + "/bsdiff_to_variant.py",
                                                            prefix + "bsdiff", prefix + "variant"}),
              0);
    const std::string variant = Zentrova::Streaming::Testing::ReadWhole(prefix + "variant");
    return Zentrova::Patch::Testing::MakeChunkedPatch(Zentrova::Patch::kTransformBsdp, Bytes(variant.begin(), variant.end()),
                                                      Bytes(from.begin(), from.end()), Bytes(to.begin(), to.end()));
}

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
