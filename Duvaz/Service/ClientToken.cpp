/*
 * Draws, compares and converts client tokens, keeping no state between calls. In text a byte takes
 * two digits, the high half first: 0xAF is written "AF".
 */
#include "Duvaz/Service/ClientToken.h"

#include "Duvaz/Util/Util.h"
#include "System/Platform/Random.h"

namespace Duvaz {

bool MakeRandomToken(ClientToken* out) {
    // The draw is made in a local, so a failure leaves *out as the caller had it.
    ClientToken token{};
    // A zero token means "none"; a zero draw is astronomically rare but must not admit anyone.
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (!Zentrova::Platform::RandomBytes(token.data(), token.size())) {
            return false;
        }
        if (!IsZeroToken(token)) {
            *out = token;
            return true;
        }
    }
    return false;
}

bool IsZeroToken(const ClientToken& token) {
    uint8_t bits = 0;
    for (uint8_t byte : token) {
        bits |= byte;
    }
    return bits == 0;
}

bool TokensEqual(const ClientToken& a, const ClientToken& b) {
    // Being volatile, it keeps the loop going through all the bytes: the compiler cannot stop at
    // the first difference.
    volatile uint8_t difference = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        difference = difference | static_cast<uint8_t>(a[i] ^ b[i]);
    }
    return difference == 0;
}

std::string TokenToText(const ClientToken& token) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(kTokenTextLength);
    for (uint8_t byte : token) {
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0xF]);
    }
    return text;
}

bool TokenFromText(std::string_view text, ClientToken* out) {
    // Cleared before the length check, so that short text cannot leave an older token in place.
    out->fill(0);
    if (text.size() < kTokenTextLength) {
        return false;
    }
    std::string digits(text.substr(0, kTokenTextLength));
    Util::HexToMd5(out->data(), digits.c_str());
    return true;
}

}  // namespace Duvaz
