// Feeds arbitrary text to the component XML parser, as a bundle file, an archive member or an
// executable's section would bring it. Every record carries the location it was given and codes of
// at most four characters; a program named GV2 never survives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Duvaz/Version/ComponentXml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string document(reinterpret_cast<const char*>(data), size);
    Version::ComponentRecords records;
    Version::ParseComponentXml(&records, "fuzz", document);
    const Version::FourCharCode alias = Version::FourCharCode::FromString("GV2");
    for (const Version::ComponentRecord& record : records) {
        if (record.location != "fuzz" || record.program.ToString().size() > 4 ||
            record.component.ToString().size() > 4 || Version::FourCharCode::Equals(record.program, alias)) {
            std::abort();
        }
    }
    return 0;
}
