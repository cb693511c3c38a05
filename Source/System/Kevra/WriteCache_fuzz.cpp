// A write-cache journal from outside bytes beside a small archive: the journal is checked and, when
// it passes, copied back; the archive is then opened and its files read. An odd first byte makes the
// harness put the right MD5 behind the rest, so that the restore itself is reached.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "System/Hash/Digest.h"
#include "System/Kevra/ArchiveWrite.h"
#include "System/Kevra/Enumerators.h"
#include "System/Kevra/SFile.h"
#include "System/Kevra/WriteCache.h"
#include "System/Memory/Memory.h"
#include "System/Platform/Folders.h"

namespace {

using namespace Zentrova::Kevra;

// Set once by ArchivePath and read by RemoveFolder at exit. The exit handler is registered after
// this string is constructed, so it runs before the string is destroyed.
std::string g_folder;
// The archive's bytes as first written; every non-empty input starts from them again.
std::vector<char> g_archive;

// Runs at process exit, so the error_code overload is used: a folder that cannot be removed must
// not throw there.
void RemoveFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(g_folder, ignored);
}

// Truncation matters: without it a shorter journal would keep the tail of the previous input's.
void WriteFile(const std::string& path, const void* bytes, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(size));
}

// A small archive made once by the library's own writer.
const std::string& ArchivePath() {
    static const std::string path = [] {
        Zentrova::Platform::MakeTemporaryFolder("zkevra-journal-fuzz-", &g_folder);
        std::atexit(&RemoveFolder);
        const std::string archive = g_folder + "/archive.kvr";
        uint64_t handle = 0;
        if (SFileCreateArchiveByPath(archive.c_str(), 0, 0, &handle, nullptr)) {
            for (const char* name : {"one.txt", "dir\\two.txt"}) {
                SFileHandle* file = nullptr;
                // 3000 copies of the name's first letter: 'o' for one.txt, 'd' for the other.
                const std::string data(3000, name[0]);
                if (SFileCreateFile(handle, name, static_cast<uint32_t>(data.size()), 0x200, &file)) {
                    SFileWriteFile(file, data.data(), static_cast<uint32_t>(data.size()));
                    SFileCloseFile(file);
                }
            }
            SFileCloseArchive(handle);
        }
        // Read back only after the close above, so that the copy is of the finished archive.
        std::ifstream in(archive, std::ios::binary);
        g_archive.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return archive;
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& archive = ArchivePath();
    // The first byte is the switch for the MD5, so an empty input has nothing to run.
    if (size == 0) {
        return 0;
    }
    // An earlier input's journal may have changed the file, so it is written afresh; otherwise a
    // result would depend on the inputs before it.
    WriteFile(archive, g_archive.data(), g_archive.size());
    std::vector<uint8_t> journal(data + 1, data + size);
    if ((data[0] & 1) != 0 && journal.size() >= kJournalTrailerSize) {
        // The digest overwrites the last 16 bytes and covers those before them. An input of 41
        // bytes gives a journal of 40: bytes 0 to 23 are hashed and the MD5 lands in 24 to 39.
        Zentrova::MD5::Hash(journal.data() + journal.size() - kJournalTrailerSize, journal.data(),
                            journal.size() - kJournalTrailerSize);
    }
    WriteFile(JournalPath(archive.c_str()), journal.data(), journal.size());
    uint64_t handle = 0;
    // The open is what finds and consumes the journal; it may fail, and then there is nothing to
    // read or close.
    if (SFileOpenArchive(archive.c_str(), 0, 0, &handle)) {
        Enumerator* enumerator = nullptr;
        if (SFileOpenArchiveEnumerator(handle, "", 0x17, &enumerator)) {
            char name[260];
            while (SFileEnumeratorNext(enumerator, name, sizeof(name)) >= kEnumFile) {
                void* bytes = nullptr;
                uint32_t length = 0;
                // A successful load hands over a buffer that the caller must free.
                if (SFileLoadFile(handle, name, &bytes, &length, 0, 0)) {
                    Zentrova::Memory::Free(bytes);
                }
            }
            SFileCloseEnumerator(enumerator);
        }
        SFileCloseArchive(handle);
    }
    return 0;
}
