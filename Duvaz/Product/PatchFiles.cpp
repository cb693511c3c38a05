// The product's patch files: its ".mfil" server list and its torrent and priority files, made from its
// patch configuration record.
#include "Duvaz/Product/Product.h"
#include "System/Platform/File.h"

namespace Duvaz {

namespace Platform = Zentrova::Platform;

namespace {

// A refresh that does not repair the install folder checks that every file there may be read, written
// and run, and makes a game that fails unplayable. The files the product writes into the folder itself
// get the run right beside each read right, so that they never fail that check.
void KeepCheckable(const std::string& path) {
    Platform::FileStatus status;
    if (!path.empty() && Platform::StatusOf(path.c_str(), &status) && status.isRegular &&
        (status.permissions & 0111) == 0) {
        Platform::SetPermissions(path.c_str(), (status.permissions & 07777) | ((status.permissions & 0444) >> 2));
    }
}

}  // namespace

bool Product::WriteMfil() {
    // Without a name there is no file to keep (the install folder itself is never written).
    if (fields.manifestFilePath.empty()) {
        return true;
    }
    const std::string path = GetManifestFilePath();
    if (!config.WriteMfil(path, fields.productCode)) {
        return false;
    }
    KeepCheckable(path);
    return true;
}

bool Product::FetchTorrentAndPriorityFile() {
    const std::string torrent = fields.torrentFilePath.empty() ? std::string() : GetTorrentFilePath();
    const std::string priority = fields.priorityFilePath.empty() ? std::string() : GetPriorityFilePath();
    if (!config.FetchTorrentAndPriorityFile(torrent, priority, fields.productCode, fields.priorityFileLayout,
                                            fields.selectedLocale)) {
        return false;
    }
    KeepCheckable(torrent);
    KeepCheckable(priority);
    return true;
}

}  // namespace Duvaz
