#include "Duvaz/Resource/UriKey.h"

#include "System/Hash/Hash.h"

namespace Duvaz {

UriKey::UriKey(std::string keyText, bool persistent)
    : hash(Hash(keyText)), text(std::move(keyText)), persist(persistent) {}

int64_t UriKey::Hash(const std::string& text) {
    return static_cast<int64_t>(Zentrova::Hash::FNV1a64(text.c_str()));
}

UriKey UriKey::Parent(const UriKey& key) {
    size_t slash = key.text.rfind('/');
    if (slash == std::string::npos) {
        return UriKey(std::string(), false);
    }
    return UriKey(key.text.substr(0, slash), key.persist);
}

UriKey UriKey::Join(const UriKey& parent, const UriKey& name) {
    std::string text = parent.text;
    if (text.empty() || text.back() != '/') {
        text += '/';
    }
    text += name.text;
    return UriKey(std::move(text), parent.persist && name.persist);
}

UriKey UriKey::NameOf(const UriKey& key) {
    size_t slash = key.text.rfind('/');
    if (slash == std::string::npos) {
        return key;
    }
    return UriKey(key.text.substr(slash + 1), key.persist);
}

}  // namespace Duvaz
