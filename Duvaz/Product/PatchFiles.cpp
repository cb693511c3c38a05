// The product's patch files: its ".mfil" server list and its torrent and priority files, made from its
// patch configuration record.
#include "Duvaz/Product/Product.h"

namespace Duvaz {

bool Product::WriteMfil() {
    // Without a name there is no file to keep (the install folder itself is never written).
    return fields.manifestFilePath.empty() || config.WriteMfil(GetManifestFilePath(), fields.productCode);
}

bool Product::FetchTorrentAndPriorityFile() {
    return config.FetchTorrentAndPriorityFile(fields.torrentFilePath.empty() ? std::string() : GetTorrentFilePath(),
                                              fields.priorityFilePath.empty() ? std::string() : GetPriorityFilePath(),
                                              fields.productCode, fields.priorityFileLayout, fields.selectedLocale);
}

}  // namespace Duvaz
