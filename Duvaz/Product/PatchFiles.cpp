// The product's patch files: its ".mfil" server list and its torrent and priority files, made from its
// patch configuration record.
#include "Duvaz/Product/Product.h"

namespace Duvaz {

bool Product::WriteMfil() {
    // Without a name there is no file to keep (the install folder itself is never written).
    if (fields.manifestFilePath.empty()) {
        return true;
    }
    const std::string path = GetManifestFilePath();
    // Data like every file the game's folder holds: 0644, which the permission check accepts.
    return config.WriteMfil(path, fields.productCode);
}

bool Product::FetchTorrentAndPriorityFile() {
    const std::string torrent = fields.torrentFilePath.empty() ? std::string() : GetTorrentFilePath();
    const std::string priority = fields.priorityFilePath.empty() ? std::string() : GetPriorityFilePath();
    return config.FetchTorrentAndPriorityFile(torrent, priority, fields.productCode, fields.priorityFileLayout,
                                              fields.selectedLocale);
}

}  // namespace Duvaz
