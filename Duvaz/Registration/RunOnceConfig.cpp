#include "Duvaz/Registration/RunOnceConfig.h"

#include <atomic>
#include <cstring>
#include <string>

#include "System/File/Path.h"
#include "System/Hash/Digest.h"
#include "System/String/String.h"

namespace Duvaz {

namespace {

constexpr uint64_t kKnownSize = 237;

constexpr char kReplacement[] =
    "SET readTOS \"-1\"\r\n"
    "SET readEULA \"-1\"\r\n"
    "SET readScanning \"-1\"\r\n"
    "SET readContest \"-1\"\r\n"
    "SET checkAddonVersion \"1\"\r\n"
    "SET locale \"itIT\"\r\n"
    "SET playIntroMovie \"4\"\r\n"
    "SET showToolsUI \"1\"\r\n"
    "SET accounttype \"MP\"\r\n";
static_assert(sizeof(kReplacement) - 1 == 195);

uint8_t g_digest[Zentrova::MD5::kDigestSize];
std::atomic<bool> g_digestSet{false};

}  // namespace

std::string_view RunOnceConfigText() { return std::string_view(kReplacement, sizeof(kReplacement) - 1); }

void SetKnownRunOnceDigest(const uint8_t* digest) {
    g_digestSet = false;
    if (digest != nullptr) {
        std::memcpy(g_digest, digest, sizeof(g_digest));
        g_digestSet = true;
    }
}

bool RewriteRunOnceConfig(const char* destination, const void*& data, uint64_t& size) {
    if (size != kKnownSize || destination == nullptr || data == nullptr || !g_digestSet) {
        return false;
    }
    const std::string name = Zentrova::File::MakePosixPath(destination);
    if (Zentrova::String::CompareNoCase(name.c_str(), "Conf/RunOnce-Installer.conf") != 0) {
        return false;
    }
    uint8_t digest[Zentrova::MD5::kDigestSize];
    Zentrova::MD5::Hash(digest, data, static_cast<size_t>(size));
    if (std::memcmp(digest, g_digest, sizeof(digest)) != 0) {
        return false;
    }
    data = kReplacement;
    size = sizeof(kReplacement) - 1;
    return true;
}

}  // namespace Duvaz
