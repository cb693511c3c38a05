// Feeds arbitrary bytes to the reader of the preference files as a file on disk would bring them.
// Every record read has a usable key, and the bytes of every string or binary record come back
// unchanged from the escaping a flush writes them with.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Shared/Shared/SRegCompat/SRegCompat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const SRegCompat::PreferenceRecord& record : SRegCompat::ParsePreferences(text)) {
        if (record.key.empty() || record.key.size() > 1023 || record.key.find('\n') != std::string::npos) {
            std::abort();
        }
        if (record.letter == '#') {
            continue;
        }
        std::string escaped;
        SRegCompat::EscapeValue(record.bytes.data(), record.bytes.size(), &escaped);
        std::string back;
        SRegCompat::UnescapeValue(escaped.data(), escaped.size(), &back);
        if (escaped.find('\n') != std::string::npos || back != record.bytes) {
            std::abort();
        }
    }
    return 0;
}
