// Symbol tables of arbitrary bytes: locating the table and looking addresses up never reads outside
// the input.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "System/Debug/ElfSymbols.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Zentrova::Debug::ElfSymbolTable table;
    if (!Zentrova::Debug::LocateElfSymbolTable(data, size, &table)) {
        return 0;
    }
    Zentrova::Debug::ElfSymbolMatch match;
    uint64_t fromInput = 0;
    memcpy(&fromInput, data + size - sizeof(fromInput), sizeof(fromInput));  // a located table needs 64 bytes
    const uint64_t addresses[] = {0, 0x10, 0x1000, 0x401000, ~uint64_t{0}, fromInput};
    for (uint64_t address : addresses) {
        if (Zentrova::Debug::LookupElfSymbol(table, address, &match) && match.name != nullptr) {
            volatile size_t length = strlen(match.name);  // the name ends inside the input
            (void)length;
        }
    }
    return 0;
}
