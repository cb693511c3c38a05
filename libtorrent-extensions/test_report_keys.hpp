// One 3072-bit report key pair for a whole test program (making one takes a moment), and the
// decryption the report's receiver does.
#pragma once

#include <string>
#include <vector>

#include <cryptopp/osrng.h>
#include <cryptopp/queue.h>
#include <cryptopp/rsa.h>

#include "libtorrent-extensions/stats_upload.hpp"

namespace lt_ext::testing {

// Both halves of one key: public_der is in the form report_encryptor takes, and private_key stays
// with the test to read the result.
struct key_pair {
    CryptoPP::RSA::PrivateKey private_key;
    std::vector<std::uint8_t> public_der;
};

// The static is filled by the first call, once even with several threads, and every test then
// shares the same pair. That is what lets decrypt_report find the key matching a report encrypted
// elsewhere in the program.
inline key_pair const& test_keys() {
    static key_pair const keys = [] {
        key_pair made;
        CryptoPP::AutoSeededRandomPool random;
        made.private_key.GenerateRandomWithKeySize(random, 3072);
        CryptoPP::RSA::PublicKey public_key(made.private_key);
        CryptoPP::ByteQueue queue;
        public_key.Save(queue);
        made.public_der.resize(queue.CurrentSize());
        queue.Get(made.public_der.data(), made.public_der.size());
        return made;
    }();
    return keys;
}

// Accepts a byte vector as well as a string holding an HTTP body. Bytes after the last full block
// are left out, so a body shorter than 384 bytes gives an empty text.
template <class Bytes>
std::string decrypt_report(Bytes const& ciphertext) {
    CryptoPP::AutoSeededRandomPool random;
    CryptoPP::RSAES_OAEP_SHA_Decryptor decryptor(test_keys().private_key);
    std::string text;
    for (size_t at = 0; at + report_block_size <= ciphertext.size(); at += report_block_size) {
        std::vector<CryptoPP::byte> block(decryptor.FixedMaxPlaintextLength());
        CryptoPP::DecodingResult result = decryptor.Decrypt(
            random, reinterpret_cast<CryptoPP::byte const*>(ciphertext.data()) + at, report_block_size, block.data());
        // messageLength is the block's real text length: for a 400-byte report 342 and then 58.
        text.append(reinterpret_cast<char const*>(block.data()), result.messageLength);
    }
    return text;
}

}  // namespace lt_ext::testing
