// Signature trailers from outside: the bytes checked as a buffer whose tail is the trailer (with the
// default key, and with a key and exponent the input gives), fed in pieces to a running check, and
// opened as an archive whose trailer is authenticated. Input: a selector byte, then the bytes.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "System/Kevra/KevraFuzzSupport.h"
#include "System/Kevra/Signature.h"
#include "System/Kevra/SFile.h"

namespace {

using namespace Zentrova::Kevra;

const std::string& HostPath() {
    static const std::string path = [] {
        const std::string& folder = Fuzzing::ScratchFolder("zkevra-signature-fuzz-");
        SFileSetRepairDisabled(true);
        return folder + "/signed.kvr";
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const uint8_t selector = data[0];
    const uint8_t* bytes = data + 1;
    const size_t length = size - 1;

    std::vector<uint8_t> key;
    std::vector<uint8_t> exponent;
    CopyDefaultSignatureKey(&key, &exponent);
    VerifyBufferSignature(bytes, length, key.data(), static_cast<uint32_t>(key.size()), exponent.data(),
                          static_cast<uint32_t>(exponent.size()));

    // A key of the input's own: its length from the selector, the key and a short exponent in front.
    const size_t keyLength = 22 + (selector & 0x3F);
    if (length > keyLength + 3) {
        VerifyBufferSignature(bytes + keyLength + 3, length - keyLength - 3, bytes, static_cast<uint32_t>(keyLength),
                              bytes + keyLength, 3);
    }

    SignatureContext* context = SignatureBegin(static_cast<uint32_t>(key.size()), static_cast<uint32_t>(exponent.size()));
    if (context != nullptr) {
        const size_t piece = 1 + (selector >> 2);
        for (size_t at = 0; at < length; at += piece) {
            SignatureUpdate(context, bytes + at, std::min(piece, length - at));
        }
        SignatureVerify(context, key.data(), exponent.data());
    }

    const std::string& path = HostPath();
    if (!Fuzzing::WriteScratchFile(path, bytes, length)) {
        return 0;
    }
    uint64_t archive = 0;
    if (SFileOpenArchive(path.c_str(), 0, 0, &archive)) {
        uint32_t result = 0;
        SFileAuthenticateArchive(archive, &result);
        SFileAuthenticateArchiveEx(archive, &result, nullptr, 0, nullptr, 0, (selector & 0x40) != 0 ? "extra" : nullptr);
        SFileCloseArchive(archive);
    }
    return 0;
}
