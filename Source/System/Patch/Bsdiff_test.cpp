// The BSDIFF40 applier against differences made by Debian's bsdiff, turned into this system's variant
// by testdata/bsdiff_to_variant.py: an outside tool confirms how the format is read.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "System/Patch/Appliers.h"
#include "System/Patch/Patch.h"
#include "System/Patch/PatchTestSupport.h"
#include "System/Patch/ToolTestSupport.h"

namespace {

using namespace Zentrova::Patch;
using namespace Zentrova::Patch::Testing;
namespace fs = std::filesystem;

// Owns one fresh directory for the test's files and removes it with its whole content at the end
// of the scope, also when a failed ASSERT leaves the test early.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "bsdiff-test-XXXXXX").string();
        // mkdtemp replaces the six X characters in place, so pattern holds the real name only
        // after success. On failure path_ stays empty: the test asserts on that, and the
        // destructor then removes nothing.
        if (mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    ~TempFolder() {
        if (!path_.empty()) {
            // The overload with an error code reports a failed removal instead of throwing, and a
            // throw out of a destructor would end the program.
            std::error_code ignored;
            fs::remove_all(path_, ignored);
        }
    }
    const fs::path& Path() const { return path_; }

private:
    fs::path path_;
};

void WriteFile(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened gives an empty vector, which the test's check against
// kBsdiffHeaderSize then catches.
Bytes ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A file of text-like records and a later version with changed, inserted and dropped stretches, so that
// bsdiff writes add runs, extra runs and seeks both ways.
struct Versions {
    Bytes source;
    Bytes target;
};

// The same seed gives the same pair on every run, because the number sequence of mt19937 is fixed
// by the C++ standard and no library distribution is used.
Versions MakeVersions(uint32_t seed, size_t records) {
    std::mt19937 random(seed);
    Versions v;
    for (size_t i = 0; i < records; ++i) {
        std::string record = "record " + std::to_string(i) + " value " + std::to_string(random() % 100000) + "\n";
        v.source.insert(v.source.end(), record.begin(), record.end());
    }
    v.target = v.source;
    for (int edit = 0; edit < 40; ++edit) {
        // The size is taken anew for each edit because inserts and erasures change it. It cannot
        // reach 0 here: 2000 records are at least 34000 bytes, and the ten erasures drop at most
        // 3000.
        size_t at = random() % v.target.size();
        switch (edit % 4) {
        case 0:
            // The byte grows by 1 to 9 modulo 256, so it differs from the old one whatever it
            // held.
            v.target[at] = static_cast<uint8_t>(v.target[at] + 1 + random() % 9);  // small changes: add runs
            break;
        case 1: {
            // 20 to 219 random bytes, which have no counterpart in the source and so have to
            // travel in the extra block.
            Bytes noise(20 + random() % 200);
            for (auto& b : noise) {
                b = static_cast<uint8_t>(random());
            }
            v.target.insert(v.target.begin() + static_cast<long>(at), noise.begin(), noise.end());
            break;
        }
        case 2:
            // The stretch is clipped at the end: with 1000 bytes and at = 900 only 100 are
            // dropped.
            v.target.erase(v.target.begin() + static_cast<long>(at),
                           v.target.begin() + static_cast<long>(std::min(v.target.size(), at + 300)));
            break;
        default: {
            // A stretch moved from later in the file: a seek backwards in the source.
            size_t from = random() % v.source.size();
            size_t length = std::min<size_t>(500, v.source.size() - from);
            v.target.insert(v.target.begin() + static_cast<long>(at), v.source.begin() + static_cast<long>(from),
                            v.source.begin() + static_cast<long>(from + length));
            break;
        }
        }
    }
    return v;
}

TEST(BsdiffCrossCheck, DifferencesOfDebiansBsdiffApplyByteForByte) {
    TempFolder folder;
    ASSERT_FALSE(folder.Path().empty());
    for (uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        Versions v = MakeVersions(seed, 2000 * seed);
        const fs::path old = folder.Path() / "old";
        const fs::path next = folder.Path() / "new";
        const fs::path patch = folder.Path() / "patch";
        const fs::path variant = folder.Path() / "variant";
        WriteFile(old, v.source);
        WriteFile(next, v.target);
        ASSERT_EQ(RunTool("bsdiff", {old.string(), next.string(), patch.string()}), 0);
        // bsdiff compresses its blocks, while the applier reads them as they stand, so the patch
        // is converted first.
        ASSERT_EQ(RunTool("python3", {std::string(PATCH_TEST_SCRIPTS) + "/bsdiff_to_variant.py", patch.string(),
                                      variant.string()}),
                  0);
        Bytes difference = ReadFile(variant);
        ASSERT_GE(difference.size(), kBsdiffHeaderSize);
        // bsdiff seeks both ways here, so the control block has several triples.
        EXPECT_GT(ReadSignMagnitude32(difference.data() + 8), 12);

        // The filler makes a target byte that the applier skipped show up in the comparison.
        Bytes target(v.target.size(), 0xEE);
        ASSERT_TRUE(ApplyBsdiff40(difference.data(), static_cast<uint32_t>(difference.size()), target.data(),
                                  static_cast<uint32_t>(target.size()), v.source.data(),
                                  static_cast<uint32_t>(v.source.size())));
        EXPECT_EQ(target, v.target);

        // The same difference in every container and packing.
        Bytes packed = PackRle(difference);
        // The legacy container counts its header in the unpacked size field, so the same runs need
        // a size word larger by kLegacyHeaderSize.
        Bytes legacyPacked = PackRle(difference, kLegacyHeaderSize);
        uint32_t targetSize = static_cast<uint32_t>(v.target.size());
        for (const Bytes& bytes : {MakeChunkedPatch(kTransformBsdp, difference, v.source, v.target),
                                   MakeChunkedPatch(kTransformBsd0, packed, v.source, v.target),
                                   MakeLegacyPatch(2, difference, v.source, targetSize),
                                   MakeLegacyPatch(4, legacyPacked, v.source, targetSize)}) {
            // A new buffer for each container, so that a match cannot be left over from the one
            // before.
            Bytes out(v.target.size(), 0xEE);
            EXPECT_TRUE(ApplyPatchData(bytes.data(), static_cast<uint32_t>(bytes.size()), v.source.data(),
                                       static_cast<uint32_t>(v.source.size()), out.data(), targetSize));
            EXPECT_EQ(out, v.target);
        }
    }
}

}  // namespace
