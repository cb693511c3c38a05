// The symbol table of an ELF file held in memory: where its function symbols lie and which one holds
// an address. The bytes are outside input (an image's file on disk): every offset and count is checked
// against the size, and nothing is allocated, so the lookups also serve inside a crash handler.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Zentrova::Debug {

// The located table: symbols (24-byte records) and the string table their names index.
struct ElfSymbolTable {
    const uint8_t* symbols = nullptr;
    size_t count = 0;
    const char* strings = nullptr;
    size_t stringsSize = 0;
};

// Finds the full symbol table (".symtab") of a 64-bit little-endian ELF file, or its dynamic one when
// the file was stripped. False when the bytes are not such a file or hold neither table.
bool LocateElfSymbolTable(const uint8_t* data, size_t size, ElfSymbolTable* out);

struct ElfSymbolMatch {
    uint64_t start = 0;          // the symbol's value (an address of the file, before the load bias)
    uint64_t size = 0;
    const char* name = nullptr;  // inside the string table, terminated there
};

// The defined function symbol whose range holds address (a file address), else the nearest defined
// function symbol at or below it that has no size. False when none.
bool LookupElfSymbol(const ElfSymbolTable& table, uint64_t address, ElfSymbolMatch* out);

// The defined function (or object) symbol of that name; false when none.
bool FindElfSymbolByName(const ElfSymbolTable& table, const char* name, ElfSymbolMatch* out);

// Calls visit with every defined function symbol that has a name (in table order) until it answers
// false. The name ends inside the string table.
using ElfSymbolVisitor = bool (*)(const ElfSymbolMatch& symbol, void* context);
void ForEachElfFunctionSymbol(const ElfSymbolTable& table, ElfSymbolVisitor visit, void* context);

}  // namespace Zentrova::Debug
