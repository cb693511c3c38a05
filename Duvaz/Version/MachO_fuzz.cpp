// Feeds arbitrary bytes to the Mach-O section search, as an executable on disk would bring them (thin
// or universal, either width and byte order): the component section and the embedded property list.
// A section found lies inside the bytes; what it holds then goes to the readers of its text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Duvaz/Version/ComponentXml.h"
#include "Duvaz/Version/InfoPlist.h"
#include "Duvaz/Version/MachO.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Version::MemoryByteSource source(data, size);
    uint64_t offset = 0;
    uint32_t length = 0;
    if (Version::ReadFatMachO(source, "__TEXT", "ZENTROVACOMPONENT", &offset, &length, nullptr)) {
        std::string text;
        const bool read = Version::ReadMachOSection(&text, source, "__TEXT", "ZENTROVACOMPONENT", nullptr);
        if (read != (offset <= size && length <= size - offset) || text.size() > length) {
            std::abort();
        }
        Version::ComponentRecords records;
        Version::ParseComponentXml(&records, "fuzz", text);
    }
    std::string plist;
    if (Version::ReadMachOSection(&plist, source, "__TEXT", "__info_plist", nullptr)) {
        Version::InfoDictionary dictionary;
        Version::ParseInfoPlist(plist.data(), plist.size(), &dictionary);
    }
    return 0;
}
