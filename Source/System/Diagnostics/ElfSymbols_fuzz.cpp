// Symbol tables of arbitrary bytes: locating the table and looking addresses up never reads outside
// the input.
#include <cstddef>
#include <cstdint>

#include "System/Diagnostics/ElfSymbols.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Zentrova::Diagnostics::ElfSymbolTable table;
    if (!Zentrova::Diagnostics::LocateElfSymbolTable(data, size, &table)) {
        return 0;
    }
    Zentrova::Diagnostics::ElfSymbolMatch match;
    for (uint64_t address : {uint64_t{0}, uint64_t{0x1000}, uint64_t{0x401000}, ~uint64_t{0}}) {
        Zentrova::Diagnostics::LookupElfSymbol(table, address, &match);
    }
    return 0;
}
