// Feeds arbitrary bytes to the Info.plist reader, as a bundle's Contents/Info.plist or an executable's
// embedded list would bring them: XML or binary ("bplist00") by the first bytes. What it keeps must be
// the texts of a dictionary, and a version read from them must be one the scan could produce.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "Duvaz/Version/InfoPlist.h"
#include "Duvaz/Version/VersionNumber.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Version::InfoDictionary dictionary;
    const bool parsed = Version::ParseInfoPlist(data, size, &dictionary);
    if (!parsed && !dictionary.strings.empty()) {
        std::abort();  // a refused list keeps nothing
    }
    for (const auto& [key, value] : dictionary.strings) {
        int32_t parts[4] = {0, 0, 0, 0};
        const int count = Version::ScanVersionParts(value.c_str(), parts);
        if (count < 0 || count > 4) {
            std::abort();
        }
        const Version::VersionNumber parsedValue = Version::VersionNumber::Parse(value);
        if (parsedValue.IsValid() != (parsedValue != Version::VersionNumber::Unset)) {
            std::abort();
        }
        (void)key;
    }
    return 0;
}
