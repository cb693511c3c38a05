// The MD5 block layer's bounds: a digest list is read only when it lies inside the archive.
#include "System/Error/Error.h"
#include "System/Kevra/Archive.h"
#include "System/Kevra/KevraTestSupport.h"

namespace Zentrova::Kevra::Testing {
namespace {

using Md5BlockBoundsTest = ArchiveFixture;

// A chunk size of 1 and a stored size the archive cannot hold would ask for a list of 16 bytes a
// stored byte: the read fails with the layer's error before anything of that size is allocated.
TEST_F(Md5BlockBoundsTest, AListBeyondTheArchiveFailsTheReadUnallocated) {
    struct Case {
        uint32_t chunk;
        int64_t claimed;
        uint32_t flags;
    };
    int read = 0;
    for (const Case& test : {Case{1, 5000, 0}, Case{1, int64_t(1) << 31, 0}, Case{512, int64_t(1) << 40, 0}}) {
        Layout layout{3};
        layout.md5ChunkSize = test.chunk;
        TestFile file{"big.bin", std::string(4000, 'b')};
        file.flags |= kBlockCompressed | test.flags;
        file.storedSize = test.claimed;
        WriteBytes(Path("chunks.kvr"), BuildArchive({file, {"small.txt", "small"}}, layout));
        const uint64_t archive = OpenPath(Path("chunks.kvr"));
        SFileHandle* opened = File(archive, "big.bin");
        if (opened != nullptr) {
            ++read;
            char buffer[100];
            uint32_t count = sizeof(buffer);
            EXPECT_FALSE(IOReadRecordAt(RecordOf(opened), buffer, 10, &count)) << test.claimed;
            const std::string history = Zentrova::Error::GetRecordText(Zentrova::Error::GetLastErrorRecord());
            EXPECT_NE(history.find("ValidateRead - InitializeMD5Buffer fail"), std::string::npos) << history;
        }
        for (SFileHandle* handle : files_) {
            SFileCloseFile(handle);
        }
        files_.clear();
        SFileCloseArchive(archive);
        archives_.clear();
    }
    EXPECT_EQ(read, 3);
}

}  // namespace
}  // namespace Zentrova::Kevra::Testing
