// The fuzz targets' archives: outside bytes taken as an archive file as they are, or as entries
// ("name<TAB>data" lines) that our writer packs, so that names and contents reach past the tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "System/Kevra/KevraTestWriter.h"

namespace InstallerFuzzing {

// The first byte chooses: bit 0 clear, the rest is the archive file; set, the rest are entries, with
// a name list when bit 1 is set and compressed data when bit 2 is. Bits 3 up are the target's own.
inline std::vector<uint8_t> ArchiveBytes(const uint8_t* data, size_t size) {
    if (size == 0) {
        return {};
    }
    const uint8_t mode = data[0];
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    if ((mode & 1) == 0) {
        return std::vector<uint8_t>(rest.begin(), rest.end());
    }
    std::vector<Zentrova::Kevra::Testing::TestFile> files;
    size_t at = 0;
    while (at <= rest.size() && files.size() < 64) {
        size_t end = rest.find('\n', at);
        if (end == std::string::npos) {
            end = rest.size();
        }
        const std::string line = rest.substr(at, end - at);
        const size_t tab = line.find('\t');
        if (tab != 0 && !line.empty()) {
            Zentrova::Kevra::Testing::TestFile file;
            file.name = line.substr(0, tab);
            file.data = tab == std::string::npos ? "" : line.substr(tab + 1);
            if ((mode & 4) == 0) {
                file.flags = Zentrova::Kevra::kBlockExists;
            } else {
                file.flags = Zentrova::Kevra::kBlockExists | Zentrova::Kevra::kBlockCompressed;
            }
            files.push_back(file);
        }
        at = end + 1;
    }
    Zentrova::Kevra::Testing::Layout layout;
    layout.listfile = (mode & 2) != 0;
    return Zentrova::Kevra::Testing::BuildArchive(files, layout);
}

}  // namespace InstallerFuzzing
