// Reads arbitrary bytes as a string table, and expands every text of a table that parsed, so the
// reader, the UTF-8 repair and the key-reference expansion all see outside input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "report-dialog/Localization/Localizer.h"
#include "report-dialog/Localization/StringsFile.h"
#include "report-dialog/Localization/Utf8.h"

namespace {

using namespace Zentrova::Localization;

bool IsValidUtf8(const std::string& text) { return RepairUtf8(text) == text; }

// A bundle with one localisation whose table is the input, removed when the run ends.
struct TemporaryBundle {
    TemporaryBundle() {
        folder = (std::filesystem::temp_directory_path() / "strings-fuzz-XXXXXX").string();
        if (mkdtemp(folder.data()) == nullptr) {
            std::abort();
        }
        std::filesystem::create_directories(folder + "/xx.lproj");
    }
    ~TemporaryBundle() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    std::string folder;
};

const std::string& BundleFolder() {
    static const TemporaryBundle bundle;
    return bundle.folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    StringTable table;
    std::string error;
    const bool ok = ParseStringsFile(bytes, &table, &error);
    if (!ok && (!table.empty() || error.empty())) {
        std::abort();  // a failure leaves nothing behind and says why
    }
    for (const auto& [key, value] : table) {
        if (!IsValidUtf8(key) || !IsValidUtf8(value)) {
            std::abort();
        }
    }
    if (!ok || table.empty()) {
        return 0;
    }
    {
        std::ofstream out(BundleFolder() + "/xx.lproj/T.strings", std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    Localizer localizer(BundleFolder(), {"xx"});
    for (const auto& [key, value] : table) {
        const std::string expanded = localizer.Expand(value, "T");
        if (expanded.size() > Localizer::kMaxExpandedBytes || !IsValidUtf8(expanded)) {
            std::abort();
        }
    }
    return 0;
}
