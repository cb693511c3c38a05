/*
 * Finds function symbols in a 64-bit little-endian ELF image held in memory and maps between
 * addresses and names. LocateElfSymbolTable comes first: it checks the headers and fills an
 * ElfSymbolTable, which the address lookup, the name lookup and the visitor then scan linearly.
 * Table and results point into the caller's image bytes, so those must outlive both. Offsets and
 * sizes taken from the image are checked against its bounds before use, and nothing is allocated.
 */
#include "System/Debug/ElfSymbols.h"

#include <elf.h>

#include <cstring>

namespace Zentrova::Debug {

namespace {

constexpr size_t kMaxSections = 65535;

template <class T>
bool ReadAt(const uint8_t* data, size_t size, uint64_t offset, T* out) {
    // Subtracting only after the first test keeps the check from wrapping. With size 100 and
    // offset 90, 10 bytes remain, so a 64-byte section header is refused.
    if (offset > size || size - offset < sizeof(T)) {
        return false;
    }
    // Copied rather than cast, since an offset from the image need not be aligned for T.
    memcpy(out, data + offset, sizeof(T));
    return true;
}

bool SectionAt(const uint8_t* data, size_t size, const Elf64_Ehdr& header, uint64_t index, Elf64_Shdr* out) {
    if (index >= header.e_shnum) {
        return false;
    }
    return ReadAt(data, size, header.e_shoff + index * sizeof(Elf64_Shdr), out);
}

// Compares length with what remains, because offset + length could wrap for huge values. An empty
// range that starts exactly at size passes.
bool Holds(size_t size, uint64_t offset, uint64_t length) {
    return offset <= size && length <= size - offset;
}

// Writes out only once every check has passed, so the caller can try another section after a
// failure. The symbol section's sh_link gives the index of its string table.
bool TableFrom(const uint8_t* data, size_t size, const Elf64_Ehdr& header, const Elf64_Shdr& symbols,
               ElfSymbolTable* out) {
    Elf64_Shdr strings;
    if (symbols.sh_entsize != sizeof(Elf64_Sym) || !SectionAt(data, size, header, symbols.sh_link, &strings) ||
        strings.sh_type != SHT_STRTAB || !Holds(size, symbols.sh_offset, symbols.sh_size) ||
        !Holds(size, strings.sh_offset, strings.sh_size) || strings.sh_size == 0) {
        return false;
    }
    out->symbols = data + symbols.sh_offset;
    out->count = symbols.sh_size / sizeof(Elf64_Sym);
    out->strings = reinterpret_cast<const char*>(data + strings.sh_offset);
    out->stringsSize = strings.sh_size;
    return true;
}

bool IsDefinedFunction(const Elf64_Sym& symbol) {
    const unsigned type = ELF64_ST_TYPE(symbol.st_info);
    return (type == STT_FUNC || type == STT_GNU_IFUNC) && symbol.st_shndx != SHN_UNDEF;
}

}  // namespace

// Prefers the full symbol table and falls back to the first dynamic one. An unusable SHT_SYMTAB
// does not end the search, but an unreadable section header does, even when a dynamic table was
// already seen.
bool LocateElfSymbolTable(const uint8_t* data, size_t size, ElfSymbolTable* out) {
    *out = ElfSymbolTable();
    Elf64_Ehdr header;
    if (data == nullptr || !ReadAt(data, size, 0, &header) || memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB ||
        header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shnum > kMaxSections) {
        return false;
    }
    bool haveDynamic = false;
    Elf64_Shdr dynamic{};
    for (uint64_t i = 0; i < header.e_shnum; ++i) {
        Elf64_Shdr section;
        if (!SectionAt(data, size, header, i, &section)) {
            return false;
        }
        if (section.sh_type == SHT_SYMTAB && TableFrom(data, size, header, section, out)) {
            return true;
        }
        if (section.sh_type == SHT_DYNSYM && !haveDynamic) {
            dynamic = section;
            haveDynamic = true;
        }
    }
    return haveDynamic && TableFrom(data, size, header, dynamic, out);
}

// A sized symbol that covers the address beats any unsized one; within each sort the highest start
// wins, and the earlier entry on a tie. Given 0x1000 with size 0x20 and an unsized 0x1010, address
// 0x1018 yields 0x1000, while 0x1030 yields 0x1010.
bool LookupElfSymbol(const ElfSymbolTable& table, uint64_t address, ElfSymbolMatch* out) {
    *out = ElfSymbolMatch();
    bool found = false;
    bool foundSized = false;
    Elf64_Sym best{};
    for (size_t i = 0; i < table.count; ++i) {
        Elf64_Sym symbol;
        memcpy(&symbol, table.symbols + i * sizeof(Elf64_Sym), sizeof(symbol));
        if (!IsDefinedFunction(symbol) || symbol.st_value > address || symbol.st_name >= table.stringsSize) {
            continue;
        }
        const bool inside = symbol.st_size != 0 && address - symbol.st_value < symbol.st_size;
        if (inside) {
            if (!foundSized || symbol.st_value > best.st_value) {
                best = symbol;
                found = foundSized = true;
            }
        } else if (symbol.st_size == 0 && !foundSized && (!found || symbol.st_value > best.st_value)) {
            best = symbol;
            found = true;
        }
    }
    if (!found) {
        return false;
    }
    // The name must end inside the string table.
    const char* name = table.strings + best.st_name;
    if (memchr(name, '\0', table.stringsSize - best.st_name) == nullptr) {
        return false;
    }
    out->start = best.st_value;
    out->size = best.st_size;
    out->name = name;
    return true;
}

bool FindElfSymbolByName(const ElfSymbolTable& table, const char* name, ElfSymbolMatch* out) {
    *out = ElfSymbolMatch();
    if (name == nullptr) {
        return false;
    }
    const size_t length = strlen(name);
    for (size_t i = 0; i < table.count; ++i) {
        Elf64_Sym symbol;
        memcpy(&symbol, table.symbols + i * sizeof(Elf64_Sym), sizeof(symbol));
        const unsigned type = ELF64_ST_TYPE(symbol.st_info);
        // Data objects are accepted here too, unlike in the address lookup. The last test leaves
        // room for the name and its terminator: with 4 bytes left, "main" is skipped.
        if ((type != STT_FUNC && type != STT_GNU_IFUNC && type != STT_OBJECT) || symbol.st_shndx == SHN_UNDEF ||
            symbol.st_name >= table.stringsSize || table.stringsSize - symbol.st_name <= length) {
            continue;
        }
        const char* candidate = table.strings + symbol.st_name;
        // Including the terminator makes this an exact match, so "main" does not find "main2".
        if (memcmp(candidate, name, length + 1) == 0) {
            out->start = symbol.st_value;
            out->size = symbol.st_size;
            out->name = candidate;
            return true;
        }
    }
    return false;
}

// Visits in table order, passing over unnamed or unterminated entries, until visit returns false.
void ForEachElfFunctionSymbol(const ElfSymbolTable& table, ElfSymbolVisitor visit, void* context) {
    for (size_t i = 0; i < table.count; ++i) {
        Elf64_Sym symbol;
        memcpy(&symbol, table.symbols + i * sizeof(Elf64_Sym), sizeof(symbol));
        if (!IsDefinedFunction(symbol) || symbol.st_name == 0 || symbol.st_name >= table.stringsSize) {
            continue;
        }
        const char* name = table.strings + symbol.st_name;
        if (name[0] == '\0' || memchr(name, '\0', table.stringsSize - symbol.st_name) == nullptr) {
            continue;
        }
        ElfSymbolMatch match;
        match.start = symbol.st_value;
        match.size = symbol.st_size;
        match.name = name;
        if (!visit(match, context)) {
            return;
        }
    }
}

}  // namespace Zentrova::Debug
