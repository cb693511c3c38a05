// "streamkvr" end to end over a version-3 archive our writer made with a digest behind every 16384
// stored bytes: its primer and "-md5.lst" built from its real layout, served by tests/range_server.py,
// and filled from an old archive, a bsdiff patch over a base and a texture's red mips.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Jobs/ArchivePrimerTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Targets/ArchiveTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerProduct.h"
#include "Duvaz/AgentInstaller/Source/Targets/RepackTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Jobs/StreamedEndToEndTestSupport.h"
#include "System/Kevra/ArchiveWrite.h"
#include "System/Kevra/SFile.h"

namespace {

namespace fs = std::filesystem;
namespace Testing = Zentrova::Streaming::Testing;
using InstallerTesting::Md5Of;

constexpr uint64_t kChunk = 16384;

struct StoredFile {
    std::string name;
    std::string data;
    uint32_t flags;
};

// Our writer's version-3 archive with a digest of every 16384 stored bytes behind each file.
void WriteVersion3Archive(const std::string& path, const std::vector<StoredFile>& files) {
    fs::remove(path);
    Zentrova::Kevra::CreateParameters parameters;
    SFileInitCreateParams(&parameters);
    parameters.version3 = 1;
    parameters.md5ChunkSize = static_cast<uint32_t>(kChunk);
    uint64_t archive = 0;
    ASSERT_TRUE(SFileCreateArchiveByPath(path.c_str(), 0, 0, &archive, &parameters));
    for (const StoredFile& stored : files) {
        SFileHandle* file = nullptr;
        EXPECT_TRUE(SFileCreateFile(archive, stored.name.c_str(), static_cast<uint32_t>(stored.data.size()),
                                    stored.flags, &file));
        EXPECT_TRUE(SFileWriteFile(file, stored.data.data(), static_cast<uint32_t>(stored.data.size())));
        EXPECT_TRUE(SFileCloseFile(file));
    }
    EXPECT_TRUE(SFileCloseArchive(archive));
}

// Where a file's stored bytes lie in the archive, and the digests the writer put behind them.
struct Place {
    uint64_t offset = 0;
    uint64_t stored = 0;
    std::string digests;
    uint64_t End() const { return offset + stored + digests.size(); }
};

std::map<std::string, Place> LayoutOf(const std::string& path, const std::vector<StoredFile>& files) {
    std::map<std::string, Place> places;
    const std::string bytes = Testing::ReadWhole(path);
    uint64_t archive = 0;
    EXPECT_TRUE(SFileOpenArchive(path.c_str(), 1, 0, &archive)) << path;
    for (const StoredFile& stored : files) {
        SFileHandle* file = nullptr;
        if (!SFileOpenFile(archive, stored.name.c_str(), 0, &file)) {
            ADD_FAILURE() << stored.name;
            continue;
        }
        Place& place = places[stored.name];
        place.offset = SFileGetFileDataOffset(file);
        place.stored = SFileGetFileCompressedSize(file);
        SFileCloseFile(file);
        const uint64_t count = (place.stored + kChunk - 1) / kChunk;
        place.digests = bytes.substr(place.offset + place.stored, 16 * count);
        // The digests are those of the stored bytes, block by block.
        for (uint64_t i = 0; i < count; ++i) {
            const std::string block = bytes.substr(place.offset + i * kChunk, std::min(kChunk, place.stored - i * kChunk));
            EXPECT_EQ(place.digests.substr(16 * i, 16), PrimerTesting::Md5(block)) << stored.name << " block " << i;
        }
    }
    SFileCloseArchive(archive);
    return places;
}

// The "-md5.lst" of the files: {reserved, records, digests}, then per file {key: its offset,
// reserved, count, digests}.
std::string MD5List(const std::map<std::string, Place>& places, const std::vector<std::string>& names) {
    std::string records;
    uint32_t digests = 0;
    for (const std::string& name : names) {
        const Place& place = places.at(name);
        PrimerTesting::Put32(&records, static_cast<uint32_t>(place.offset));
        PrimerTesting::Put32(&records, 0);
        PrimerTesting::Put32(&records, static_cast<uint32_t>(place.digests.size() / 16));
        records += place.digests;
        digests += static_cast<uint32_t>(place.digests.size() / 16);
    }
    std::string list;
    PrimerTesting::Put32(&list, 0);
    PrimerTesting::Put32(&list, static_cast<uint32_t>(names.size()));
    PrimerTesting::Put32(&list, digests);
    return list + records;
}

// A DXT1 texture of 64×64 with its 7 levels, and its red mips: the 3 smallest levels (8 bytes
// each) under the header rewritten for 4×4.
void Texture(std::string* dds, std::string* redMips) {
    std::string header(128, '\0');
    const auto put = [&](size_t at, uint32_t value) { std::memcpy(&header[at], &value, 4); };
    std::memcpy(&header[0], "DDS ", 4);
    put(4, 124);
    put(8, 0x1007 | 0x80000);
    put(12, 64);
    put(16, 64);
    put(20, 2048);
    put(28, 7);
    put(76, 32);
    put(80, 4);
    std::memcpy(&header[84], "DXT1", 4);
    put(108, 0x401008);
    const std::string chain = Testing::PatternBytes(2048 + 512 + 128 + 32 + 8 + 8 + 8, 7);
    *dds = header + chain;
    put(12, 4);
    put(16, 4);
    put(20, 16);
    put(28, 3);
    *redMips = header + chain.substr(chain.size() - 24);
}

// Bytes that compress to about half (every other 16 bytes the number of their 4096-byte block),
// so that the stored form is smaller than the file: a raw read of a stored form larger than its
// file comes short.
std::string Compressible(size_t size, uint32_t seed) {
    std::string bytes = Testing::PatternBytes(size, seed);
    for (size_t i = 0; i < size; ++i) {
        if ((i / 16) % 2 == 1)
            bytes[i] = static_cast<char>(i / 4096);
    }
    return bytes;
}

class StreamedVersion3Test : public InstallerTesting::StreamedEndToEndTest {
protected:
    void SetUp() override {
        StreamedEndToEndTest::SetUp();
        char base[4096] = {};
        SFileGetBasePath(base, sizeof base);
        basePath_ = base;
        fs::create_directories(Path("base/primers"));
        ASSERT_TRUE(SFileSetBasePath(Path("base").c_str()));
        StreamedPreparationSeams::SetPause(&NoteTheWait);
        waited_ = false;
    }
    void TearDown() override {
        InstallerProductData::Instance().Clear();
        SFileSetBasePath(basePath_.c_str());
        StreamedEndToEndTest::TearDown();
    }
    // The tables should be local from the primer: a wait for them is noted, then served.
    static void NoteTheWait(uint32_t milliseconds) {
        waited_ = true;
        InstallerTesting::FetchTablesWhileWaiting(milliseconds);
    }

    // The new archive "new.kvr" of files_ on the server with its primer and list (the digests of
    // wrongDigest spoilt in the list).
    void ServeNewArchive(const std::string& wrongDigest = "") {
        std::vector<std::string> names;
        for (const StoredFile& file : files_)
            names.push_back(file.name);
        // The list's size does not depend on its digests: the files alone give their digest count,
        // then an archive with a list of that size gives the layout, and the last holds the list of
        // that layout.
        WriteVersion3Archive(Path("made.kvr"), files_);
        uint64_t digests = 0;
        for (const auto& [name, place] : LayoutOf(Path("made.kvr"), files_))
            digests += place.digests.size() / 16;
        std::vector<StoredFile> withList = files_;
        withList.push_back({"new-md5.lst", std::string(12 + 12 * names.size() + 16 * digests, '\0'), 0});
        WriteVersion3Archive(Path("made.kvr"), withList);
        places_ = LayoutOf(Path("made.kvr"), withList);
        ASSERT_EQ(places_.size(), withList.size());
        std::map<std::string, Place> listed = places_;
        if (!wrongDigest.empty())
            listed[wrongDigest].digests[0] ^= 0x55;
        withList.back().data = MD5List(listed, names);
        ASSERT_EQ(withList.back().data.size(), 12 + 12 * names.size() + 16 * digests);
        WriteVersion3Archive(Path("made.kvr"), withList);
        const std::map<std::string, Place> again = LayoutOf(Path("made.kvr"), withList);
        for (const auto& [name, place] : places_) {
            ASSERT_EQ(again.at(name).offset, place.offset) << name;
            ASSERT_EQ(again.at(name).stored, place.stored) << name;
        }
        made_ = Testing::ReadWhole(Path("made.kvr"));
        ASSERT_TRUE(Start(Serve("new.kvr", made_)));
        InstallerTesting::g_tablesPath = Local("new.kvr");
        InstallerTesting::g_tablesSize = made_.size();

        // The primer: the first chunk (the header) and the chunks from the list's end on (the tables).
        const uint64_t tail = places_.at("new-md5.lst").End() / kChunk * kChunk;
        Testing::WriteWhole(Path("base/primers/new.kvr.primer"),
                            PrimerTesting::MakePrimer(1, {{0, made_.substr(0, kChunk)}, {tail, made_.substr(tail)}}));
    }

    // The new archive of every source kind served, the source archives open.
    void Build(const std::string& wrongDigest = "") {
        const std::string kept = Compressible(70000, 1);
        const std::string base = Compressible(70000, 3);
        std::string patched = base;
        patched.replace(1000, 20, "changed by the patch");
        std::string texture;
        std::string redMips;
        Texture(&texture, &redMips);
        const std::string missing = Compressible(70000, 6);
        // Compressed in sectors: a plainly stored file would be recompressed by its work order.
        files_ = {{"Data\\kept.bin", kept, 0x200},
                  {"Data\\patched.bin", patched, 0x200},
                  {"Data\\tex.dds", texture, 0x200},
                  {"Data\\tex.lvl0", redMips, 0x200},
                  {"Data\\missing.bin", missing, 0x200}};
        ServeNewArchive(wrongDigest);
        if (HasFatalFailure())
            return;

        // An old archive of the install, a patch archive turning its base into the new file, and a
        // texture archive whose ".dds" gives the ".lvl0" its red mips.
        WriteVersion3Archive(Path("old.kvr"), {{"Data\\kept.bin", kept, 0x200}, {"Data\\patched.base", base, 0x200}});
        const Zentrova::Patch::Testing::Bytes difference = InstallerTesting::BsdiffPatch(Path(""), base, patched);
        const std::string patch(difference.begin(), difference.end());
        WriteVersion3Archive(Path("patch.kvr"), {{"Data\\patched.patch", patch, 0x200}});
        WriteVersion3Archive(Path("tex.kvr"), {{"Data\\tex.dds", texture, 0x200}});
        InstallerState& state = InstallerState::Instance();
        state.AddPatchArchive(Open("patch.kvr", 5001));
        InstallerTesting::AddCopyPatchRecord(patched, "Data\\patched.base", base, "Data\\patched.patch", patch);
        state.PushArchive(0, Open("tex.kvr", 6001));
        state.PushArchive(0, Open("old.kvr", 6002));
        InstallerProductData::Instance().SetBaseValue("EnableRedMipExtraction", "1");
    }
    uint64_t Open(const char* name, uint32_t priority) {
        uint64_t archive = 0;
        EXPECT_TRUE(SFileOpenArchive(Path(name).c_str(), priority, 0, &archive)) << name;
        opened_.push_back(archive);
        return archive;
    }
    // The bytes of the new archive's storage file at the range.
    std::string OnDisk(uint64_t offset, uint64_t size) {
        return Testing::ReadWhole(Local("new.kvr")).substr(offset, size);
    }

    static inline bool waited_ = false;
    std::string basePath_;
    std::vector<StoredFile> files_;
    std::map<std::string, Place> places_;
    std::string made_;
};

TEST_F(StreamedVersion3Test, EverySourceKindFillsItsFilesWithTheListsDigests) {
    Build();
    std::string log;
    const InstallerStatus built = RunElement(&log);
    EXPECT_LE(built.code, kInstallerWarning) << built.message << log;
    EXPECT_EQ(log.find(" -- Error"), std::string::npos) << log;
    EXPECT_FALSE(waited_) << "the primer brought the tables";
    // Each source is planned, and each order's span counts the list's digests: no gap behind it.
    for (const auto& [source, file] : std::vector<std::pair<std::string, std::string>>{
             {"Data\\kept.bin", "Data\\kept.bin"},
             {"Data\\patched.base", "Data\\patched.bin"},
             {"Data\\tex.dds", "Data\\tex.lvl0"}}) {
        const size_t at = log.find("), dest(" + file + ", ");
        ASSERT_NE(at, std::string::npos) << file << log;
        const size_t start = log.rfind('\n', at) + 1;
        const std::string line = log.substr(start, log.find('\n', at) - start);
        EXPECT_NE(line.find("CreateSingleInstallWorkOrder - source(" + source + ", "), std::string::npos) << line;
        EXPECT_NE(line.find("dest(" + file + ", " + std::to_string(places_.at(file).stored) + ", 0, "), std::string::npos)
            << line;
    }
    EXPECT_NE(log.find("CreatePassThroughWorkOrder will be used for Data\\kept.bin(found from " + Path("old.kvr") + ")"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Found file from the patch - Data\\patched.bin"), std::string::npos) << log;
    EXPECT_NE(log.find("RedMipExtraction - Generated the item successfully - Data\\tex.lvl0"), std::string::npos) << log;
    EXPECT_NE(log.find("Couldn't find the source for Data\\missing.bin"), std::string::npos) << log;
    // Nothing sets a version for a streamed archive, so its target records none: the trailer keeps
    // the manifest's, written by the preallocation.
    EXPECT_TRUE(InstallerTesting::StorageTrailerShows(Local("new.kvr"), made_.size(), 1));
    const Zentrova::Streaming::Manifests::FileItem* entry =
        Zentrova::Streaming::GetManifestInfo()->FindFile(Local("new.kvr").c_str());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->GetFileVersion(), 1);

    // The written files are local with the list's digests behind them, from the header on (the
    // primer's) up to the chunk the file without a source shares; no chunk is local over other bytes
    // than the archive's.
    const std::vector<bool> local = InstallerTesting::ExpectNoChunkLocalOverWrongBytes(Local("new.kvr"), made_);
    for (uint64_t chunk = 0; (chunk + 1) * kChunk <= places_.at("Data\\tex.lvl0").End(); ++chunk) {
        ASSERT_LT(chunk, local.size());
        EXPECT_TRUE(local[chunk]) << "chunk " << chunk;
    }
    for (const char* name : {"Data\\kept.bin", "Data\\patched.bin", "Data\\tex.dds", "Data\\tex.lvl0"}) {
        const Place& place = places_.at(name);
        EXPECT_EQ(OnDisk(place.offset + place.stored, place.digests.size()), place.digests) << name;
    }

    // Every file reads back with its digest: a planned one without the server unless it shares a
    // chunk with the file without a source, which is fetched then.
    for (const StoredFile& file : files_) {
        if (file.name == "Data\\missing.bin")
            continue;
        const Place& place = places_.at(file.name);
        const bool inLocalChunks = place.End() <= places_.at("Data\\missing.bin").offset / kChunk * kChunk;
        const size_t requests = ContentRequests(*server_).size();
        EXPECT_EQ(Md5Of(InstallerTesting::ReadFromArchive(Local("new.kvr"), file.name)), Md5Of(file.data)) << file.name;
        if (inLocalChunks) {
            EXPECT_EQ(ContentRequests(*server_).size(), requests) << file.name << " is local";
        }
    }
    const size_t requests = ContentRequests(*server_).size();
    EXPECT_EQ(Md5Of(InstallerTesting::ReadFromArchive(Local("new.kvr"), "Data\\missing.bin")), Md5Of(files_.back().data));
    EXPECT_GT(ContentRequests(*server_).size(), requests) << "the file without a source streams";

    // A second run finds every file in place.
    const InstallerStatus again = RunElement(&log);
    EXPECT_LE(again.code, kInstallerWarning) << again.message << log;
    EXPECT_EQ(log.find("CreateSingleInstallWorkOrder"), std::string::npos) << log;
}

TEST_F(StreamedVersion3Test, AWrongDigestOfTheListIsWrittenAndTheFirstReadRepairsItFromTheServer) {
    Build("Data\\kept.bin");
    std::string log;
    const InstallerStatus built = RunElement(&log);
    EXPECT_LE(built.code, kInstallerWarning) << built.message << log;
    EXPECT_NE(log.find("dest(Data\\kept.bin, "), std::string::npos) << log;
    // The write takes the list's digests as they are: behind kept.bin lies the spoilt one, in a
    // chunk marked local; every other local chunk holds the archive's bytes.
    const Place& kept = places_.at("Data\\kept.bin");
    std::string listed = made_;
    listed[kept.offset + kept.stored] ^= 0x55;
    EXPECT_EQ(OnDisk(kept.offset + kept.stored, kept.digests.size()), listed.substr(kept.offset + kept.stored, kept.digests.size()));
    const std::vector<bool> local = InstallerTesting::ExpectNoChunkLocalOverWrongBytes(Local("new.kvr"), listed);
    ASSERT_GT(local.size(), (kept.offset + kept.stored) / kChunk);
    EXPECT_TRUE(local[(kept.offset + kept.stored) / kChunk]);

    // Reading the file meets the bad block, which the server's bytes replace.
    const size_t requests = ContentRequests(*server_).size();
    EXPECT_EQ(Md5Of(InstallerTesting::ReadFromArchive(Local("new.kvr"), "Data\\kept.bin")), Md5Of(files_.front().data));
    EXPECT_GT(ContentRequests(*server_).size(), requests) << "the bad block is fetched";
    EXPECT_EQ(OnDisk(kept.offset + kept.stored, kept.digests.size()), kept.digests);
    InstallerTesting::ExpectNoChunkLocalOverWrongBytes(Local("new.kvr"), made_);
}

TEST_F(StreamedVersion3Test, AStoredFormLargerThanItsFileIsCopiedWhole) {
    // Bytes that do not compress take more room stored in sectors (the sector table and checksums)
    // than the file's size: the raw read of the source must bring every stored byte.
    const std::string dense = Testing::PatternBytes(70000, 9);
    files_ = {{"Data\\dense.bin", dense, 0x200}, {"Data\\after.bin", Compressible(70000, 10), 0x200}};
    ServeNewArchive();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_GT(places_.at("Data\\dense.bin").stored, dense.size());
    // The old archive holds both, so the chunk the two share is written whole.
    WriteVersion3Archive(Path("old.kvr"), files_);
    InstallerState::Instance().PushArchive(0, Open("old.kvr", 6002));

    std::string log;
    const InstallerStatus built = RunElement(&log);
    EXPECT_LE(built.code, kInstallerWarning) << built.message << log;
    EXPECT_NE(log.find("[Succeeded-Writejob] dest=Data\\dense.bin"), std::string::npos) << log;
    EXPECT_NE(log.find("[Succeeded-Writejob] dest=Data\\after.bin"), std::string::npos) << log;
    InstallerTesting::ExpectNoChunkLocalOverWrongBytes(Local("new.kvr"), made_);
    const size_t requests = ContentRequests(*server_).size();
    EXPECT_EQ(Md5Of(InstallerTesting::ReadFromArchive(Local("new.kvr"), "Data\\dense.bin")), Md5Of(dense));
    EXPECT_EQ(Md5Of(InstallerTesting::ReadFromArchive(Local("new.kvr"), "Data\\after.bin")),
              Md5Of(files_[1].data));
    EXPECT_EQ(ContentRequests(*server_).size(), requests) << "both files were local";
}

}  // namespace
