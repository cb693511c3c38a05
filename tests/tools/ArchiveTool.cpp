// A command-line tool over our archive library, for test fixtures only:
//   archive_tool create <archive> <list-file>   one line per entry: "<entry name>\t<source file>\t<compression>"
//                                               (compression: stored, zlib, bzip2, lzma, sparse, sparse-zlib,
//                                               sparse-bzip2, or delete: a deletion marker, its source
//                                               unused; blank lines and lines starting with '#' skipped)
//   archive_tool list <archive>                 one line per entry: "<name>\t<size>\t<stored size>"
//   archive_tool extract <archive> <entry> <file>
//   archive_tool encipher <file> <enciphered file> <key>   the whole file under the archive cipher (".kvre")
// Exits 0 on success, 1 on a failure (said on standard error), 2 on a usage error.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "System/Kevra/ArchiveTables.h"
#include "System/Kevra/ArchiveWrite.h"
#include "System/Kevra/SComp.h"
#include "System/Kevra/SFile.h"
#include "System/Kevra/Salsa20Layer.h"
#include "System/Memory/Memory.h"

#include <cryptopp/salsa.h>

namespace {

// Files are copied in pieces of 1 MiB, so their size does not decide how much memory is used.
constexpr uint32_t kChunk = 1u << 20;

// One parsed line of the list. Flags of 0 mean the entry is stored as it is, and method then has
// no meaning; with deletion set, only the name is used.
struct Entry {
    std::string name;
    std::string source;
    uint32_t flags = 0;
    uint8_t method = 0;
    bool deletion = false;  // a marker that the name is gone in this archive's version
};

// The result is false in every case, so callers can write "return Fail(...)" or "condition ||
// Fail(...)". The number is the archive library's last error, which says something only when a
// library call was what failed.
bool Fail(const std::string& what) {
    std::fprintf(stderr, "archive_tool: %s (archive error %u)\n", what.c_str(), SFileGetLastError());
    return false;
}

// Matches the whole word, case included. An unknown word gives false and leaves the entry as it
// was.
bool CompressionOf(const std::string& word, Entry* entry) {
    static const struct {
        const char* word;
        uint8_t method;
    } kMethods[] = {{"zlib", System_SComp::kTypeZlib},           {"bzip2", System_SComp::kTypeBzip2},
                    {"lzma", System_SComp::kTypeLzma},           {"sparse", System_SComp::kTypeSparse},
                    {"sparse-zlib", System_SComp::kTypeSparseZlib}, {"sparse-bzip2", System_SComp::kTypeSparseBzip2}};
    if (word == "stored") {
        entry->flags = 0;
        return true;
    }
    if (word == "delete") {
        entry->deletion = true;
        return true;
    }
    for (const auto& known : kMethods) {
        if (word == known.word) {
            entry->flags = Zentrova::Kevra::kBlockCompressed;
            entry->method = known.method;
            return true;
        }
    }
    return false;
}

// Stops at the first malformed line. Entries read before it stay in the vector, so a caller must
// not use them after false.
bool ReadList(const char* listPath, std::vector<Entry>* entries) {
    std::ifstream list(listPath);
    if (!list) {
        return Fail(std::string("cannot read the list ") + listPath);
    }
    std::string line;
    // Skipped lines are counted too, so the number in the message is the one an editor shows.
    for (int number = 1; std::getline(list, line); ++number) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::vector<std::string> fields;
        std::stringstream split(line);
        // An empty field in the middle is kept, so "a", two tabs and "delete" make three fields
        // with an empty source. A tab at the end adds no field, so a line without its compression
        // word is refused.
        for (std::string field; std::getline(split, field, '\t');) {
            fields.push_back(field);
        }
        Entry entry;
        // The count is checked first, because the later conditions index the fields.
        if (fields.size() != 3 || fields[0].empty() || !CompressionOf(fields[2], &entry)) {
            return Fail("line " + std::to_string(number) + " of " + listPath +
                        " is not \"<entry name>\\t<source file>\\t<compression>\"");
        }
        entry.name = fields[0];
        entry.source = fields[1];
        entries->push_back(entry);
    }
    return true;
}

// Copies one source file into the open archive, or writes only a marker for a deletion, before the
// source is looked at.
bool AddEntry(uint64_t archive, const Entry& entry) {
    if (entry.deletion) {
        return SFileCreateDeletionMarker(archive, entry.name.c_str()) || Fail("cannot mark " + entry.name + " deleted");
    }
    // Opened at its end, so that tellg gives the size; the seek below returns to the start before
    // reading.
    std::ifstream in(entry.source, std::ios::binary | std::ios::ate);
    if (!in) {
        return Fail("cannot read " + entry.source);
    }
    const std::streamoff size = in.tellg();
    // The size is passed on as 32 bits, so 4294967295 bytes is the most accepted. A failed tellg
    // gives -1 and ends here too.
    if (size < 0 || static_cast<uint64_t>(size) > 0xFFFFFFFFull) {
        return Fail(entry.source + " is larger than an entry may be");
    }
    in.seekg(0);
    const System_SComp::Method method{entry.method, 0};
    // The methods are set on the archive, not on the entry, so they are set again before each
    // entry is created; otherwise the previous entry's choice could carry over.
    SFileSetCompressionMethods(archive, entry.flags != 0 ? 1 : 0, &method);
    SFileHandle* file = nullptr;
    if (!SFileCreateFile(archive, entry.name.c_str(), static_cast<uint32_t>(size), entry.flags, &file)) {
        return Fail("cannot create the entry " + entry.name);
    }
    std::vector<char> buffer(kChunk);
    bool written = true;
    // The entry was created with this exact size, so exactly that many bytes must follow: 2.5 MiB
    // goes as 1, 1 and 0.5. A source that has become shorter fails the read and stops the loop; an
    // empty one skips it.
    for (std::streamoff left = size; left > 0 && written;) {
        const uint32_t count = static_cast<uint32_t>(std::min<std::streamoff>(left, kChunk));
        written = static_cast<bool>(in.read(buffer.data(), count)) && SFileWriteFile(file, buffer.data(), count);
        left -= count;
    }
    // Closed in its own statement so that a failed write still releases the handle.
    const bool closed = SFileCloseFile(file);
    return (written && closed) || Fail("cannot write the entry " + entry.name + " from " + entry.source);
}

bool Create(const char* archivePath, const char* listPath) {
    std::vector<Entry> entries;
    // The list is read before the old archive is removed, so a bad list leaves an existing archive
    // in place.
    if (!ReadList(listPath, &entries)) {
        return false;
    }
    std::remove(archivePath);
    uint64_t archive = 0;
    if (!SFileCreateArchiveByPath(archivePath, 0, 0, &archive, nullptr)) {
        return Fail(std::string("cannot create ") + archivePath);
    }
    bool ok = true;
    for (const Entry& entry : entries) {
        // Once an entry fails, the rest are skipped, because ok is tested first.
        ok = ok && AddEntry(archive, entry);
    }
    // The archive's own lists go in zlib.
    const System_SComp::Method zlib{System_SComp::kTypeZlib, 0};
    // Has to come after the entries, which each set a method of their own, and before the close.
    SFileSetCompressionMethods(archive, 1, &zlib);
    const bool closed = SFileCloseArchive(archive);
    if (!ok || !closed) {
        std::remove(archivePath);
        // When an entry failed, its message is already out, so only a failed close is reported
        // here.
        return ok ? Fail(std::string("cannot write ") + archivePath) : false;
    }
    return true;
}

bool Open(const char* archivePath, uint64_t* archive) {
    return SFileOpenArchive(archivePath, 0, 0, archive) || Fail(std::string("cannot open ") + archivePath);
}

// Works from the name list stored inside the archive, so an entry missing from that list is not
// shown.
bool List(const char* archivePath) {
    uint64_t archive = 0;
    if (!Open(archivePath, &archive)) {
        return false;
    }
    void* names = nullptr;
    uint32_t size = 0;
    bool ok = SFileLoadFile(archive, Zentrova::Kevra::kListfileName, &names, &size, 1, 0);
    if (!ok) {
        Fail(std::string("no name list in ") + archivePath);
    } else {
        // Built with the explicit size, so the text needs no terminator. The string is a copy,
        // which is why the loaded block can be released at once.
        std::stringstream lines(std::string(static_cast<const char*>(names), size));
        Zentrova::Memory::Free(names);
        for (std::string name; std::getline(lines, name);) {
            if (!name.empty() && name.back() == '\r') {
                name.pop_back();
            }
            SFileHandle* file = nullptr;
            // A listed name that does not open is passed over silently and does not affect the
            // exit code.
            if (name.empty() || !SFileOpenFile(archive, name.c_str(), 0, &file)) {
                continue;
            }
            std::printf("%s\t%llu\t%llu\n", name.c_str(), static_cast<unsigned long long>(SFileGetFileSize(file)),
                        static_cast<unsigned long long>(SFileGetFileCompressedSize(file)));
            SFileCloseFile(file);
        }
    }
    SFileCloseArchive(archive);
    return ok;
}

bool Extract(const char* archivePath, const char* entry, const char* outPath) {
    uint64_t archive = 0;
    if (!Open(archivePath, &archive)) {
        return false;
    }
    SFileHandle* file = nullptr;
    bool ok = SFileOpenFile(archive, entry, 0, &file) || Fail(std::string("no entry ") + entry + " in " + archivePath);
    if (ok) {
        // Created only once the entry is open, so a wrong entry name leaves an existing output
        // file alone.
        std::ofstream out(outPath, std::ios::binary | std::ios::trunc);
        std::vector<char> buffer(kChunk);
        for (uint64_t left = SFileGetFileSize(file); ok && left > 0;) {
            uint32_t count = 0;
            const uint32_t wanted = static_cast<uint32_t>(std::min<uint64_t>(left, kChunk));
            // A short read counts as a failure, so the loop cannot go round without progress.
            ok = SFileReadFile(file, buffer.data(), wanted, &count) && count == wanted &&
                 static_cast<bool>(out.write(buffer.data(), count));
            left -= count;
        }
        // The flush brings out write errors that were still hidden in the stream's buffer.
        ok = (ok && static_cast<bool>(out.flush())) || Fail(std::string("cannot extract ") + entry + " to " + outPath);
        SFileCloseFile(file);
    }
    SFileCloseArchive(archive);
    return ok;
}

bool Encipher(const char* inPath, const char* outPath, const std::string& key) {
    // Salsa20 takes keys of 128 or 256 bits. The argument's bytes are used directly: 32
    // hexadecimal digits are a 32-byte key, not a 16-byte one.
    if (key.size() != 16 && key.size() != 32) {
        return Fail("the key must be 16 or 32 bytes");
    }
    std::ifstream in(inPath, std::ios::binary);
    // Opening truncates the output before anything is read, so the two paths must name different
    // files.
    std::ofstream out(outPath, std::ios::binary | std::ios::trunc);
    if (!in || !out) {
        return Fail(std::string("cannot read ") + inPath + " or write " + outPath);
    }
    // One cipher object serves the whole file, since its keystream runs on from chunk to chunk. A
    // new one for each chunk would start the stream again and give different output.
    CryptoPP::Salsa20::Encryption cipher;
    cipher.SetKeyWithIV(reinterpret_cast<const CryptoPP::byte*>(key.data()), key.size(),
                        reinterpret_cast<const CryptoPP::byte*>(System_Kevra::kSalsa20InitialVector),
                        System_Kevra::kSalsa20InitialVectorSize);
    std::vector<char> buffer(kChunk);
    // The last, partial read sets the stream's failure state but still delivers bytes, which
    // gcount reports. For 1.5 MiB the second read fails with 524288 bytes to process, and the
    // third gets none and ends the loop.
    while (in.read(buffer.data(), kChunk) || in.gcount() > 0) {
        const size_t count = static_cast<size_t>(in.gcount());
        // Done in place, since a stream cipher keeps the length. It combines data and keystream by
        // exclusive or, so enciphering the result again with the same key restores the input.
        cipher.ProcessData(reinterpret_cast<CryptoPP::byte*>(buffer.data()),
                           reinterpret_cast<const CryptoPP::byte*>(buffer.data()), count);
        out.write(buffer.data(), static_cast<std::streamsize>(count));
    }
    return static_cast<bool>(out.flush()) || Fail(std::string("cannot write ") + outPath);
}

int Usage() {
    std::fprintf(stderr,
                 "usage: archive_tool create <archive> <list-file>\n"
                 "       archive_tool list <archive>\n"
                 "       archive_tool extract <archive> <entry> <file>\n"
                 "       archive_tool encipher <file> <enciphered file> <key>\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // Without arguments the command is empty, matches nothing and ends in the usage text.
    const std::string command = argc > 1 ? argv[1] : "";
    // argc includes the program's name and the command, so 4 means two operands. A wrong number of
    // operands also falls through to the usage text.
    if (command == "create" && argc == 4) {
        return Create(argv[2], argv[3]) ? 0 : 1;
    }
    if (command == "list" && argc == 3) {
        return List(argv[2]) ? 0 : 1;
    }
    if (command == "extract" && argc == 5) {
        return Extract(argv[2], argv[3], argv[4]) ? 0 : 1;
    }
    if (command == "encipher" && argc == 5) {
        return Encipher(argv[2], argv[3], argv[4]) ? 0 : 1;
    }
    return Usage();
}
