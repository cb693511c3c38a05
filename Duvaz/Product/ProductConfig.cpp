#include "Duvaz/Product/ProductConfig.h"

#include <cstring>

#include "Duvaz/Util/Util.h"
#include "System/Hash/Digest.h"

namespace Duvaz {

void ProductConfig::CheckText(std::string& text, Digest& digest) {
    Digest actual{};
    Zentrova::MD5::Hash(actual.data(), text.data(), text.size());
    if (actual != digest) {
        text.clear();
        digest.fill(0);
    }
}

bool ProductConfig::Validate(const std::string& product) {
    CheckText(installBlob, installBlobDigest);
    CheckText(gameData, gameDataHash);
    Digest named{};
    if (Util::FindMd5Text(configUrl.c_str(), named.data())) {
        configDigest = named;
        CheckText(configXml, configDigest);
    }
    if (Util::IsZeroDigest(configDigest.data())) {
        configUrl.clear();
    }
    return ParseConfigXml(product);
}

bool ProductConfig::ParseConfigXml(const std::string& /*product*/) {
    // The configuration XML reader lands with the versioning issue; until then nothing is read from
    // the text, which stays as it was.
    return false;
}

}  // namespace Duvaz
