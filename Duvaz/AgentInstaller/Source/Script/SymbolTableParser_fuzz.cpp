// Bytes as a symbol-table XML document from memory (a tome's product tables), read twice into one
// table: the second load runs on a parser whose running status may already hold an error.
#include <cstddef>
#include <cstdint>

#include "Duvaz/AgentInstaller/Source/Script/SymbolTableParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SymbolTable table;
    SymbolTableParser parser(table, "product_data", SymbolTableParser::kClearTable);
    parser.LoadXMLFromMemory(data, size);
    parser.LoadXMLFromMemory(data, size);
    table.Expand("{DisplayProductName} {LogFileName}");
    return 0;
}
