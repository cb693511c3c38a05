// The statistics report's way out: encrypted block by block with the report public key
// (RSAES-OAEP with SHA-1, 342 bytes of text to each 384-byte block of a 3072-bit key) and stored by an
// HTTP PUT in an object store that takes Amazon S3-style requests signed with HMAC-SHA1. The key, the
// store's host and bucket and its credentials are settings; none is built in.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <libtorrent/sha1_hash.hpp>

namespace lt_ext {

// Plain-text bytes per block and the block's ciphertext size.
constexpr std::size_t report_block_text = 342;
constexpr std::size_t report_block_size = 384;

class report_encryptor {
public:
    // der: a DER SubjectPublicKeyInfo of an RSA key. Throws std::invalid_argument for anything else.
    explicit report_encryptor(std::vector<std::uint8_t> const& der);
    ~report_encryptor();
    report_encryptor(report_encryptor const&) = delete;
    report_encryptor& operator=(report_encryptor const&) = delete;

    // Replaces out with the ciphertext of the text; returns its length (0 for an empty text).
    std::size_t encrypt(char const* text, std::size_t length, std::vector<std::uint8_t>& out);

private:
    struct state;
    std::unique_ptr<state> state_;
};

struct object_store_credentials {
    std::string access_key_id;
    std::string secret_access_key;
};

// "Sun, 06 Nov 1994 08:49:37 GMT" of a UTC time.
std::string http_date(std::time_t time);
// "19941106T084937" of a UTC time.
std::string report_time_stamp(std::time_t time);
// The object's name: time stamp, info-hash (40 lower-case hex digits) and the base32 of the MD5 of
// external address, internal address and process, joined by "-".
std::string report_object_key(std::time_t time, lt::sha1_hash const& info_hash, std::string const& external_address,
                              std::string const& internal_address, std::string const& process);
// The canonical string of a signed PUT (no line end after the resource) and its signature.
std::string put_string_to_sign(std::string const& content_md5, std::string const& content_type,
                               std::string const& date, std::string const& resource);
std::string sign_request(std::string const& secret, std::string const& string_to_sign);
std::string base64_of(std::uint8_t const* data, std::size_t length);
std::string md5_base64(std::vector<std::uint8_t> const& data);

struct report_upload {
    std::string url;          // "http(s)://host[:port]/key"
    std::string host_header;  // "bucket.host"
    std::string resource;     // "/bucket/key"
    long timeout_seconds = 30;
};

struct upload_outcome {
    bool succeeded = false;
    long status = 0;
    std::string status_text;  // the server's reason phrase, or the transport error
};

// Encrypts the report into ciphertext (kept for reuse) and PUTs it; returns when the answer came.
// No proxy, no redirects.
upload_outcome put_report(report_encryptor& encryptor, object_store_credentials const& credentials,
                          report_upload const& request, std::string const& report, std::vector<std::uint8_t>& ciphertext,
                          std::time_t now);

}  // namespace lt_ext
