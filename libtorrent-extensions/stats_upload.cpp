/*
 * Turns a finished report into a signed HTTP PUT. put_report drives the work: it encrypts the text
 * into the caller's buffer, takes the MD5 of that ciphertext, signs it together with the date,
 * content type and resource, and hands everything to libcurl. The same date, type and MD5 strings
 * go into both the signature and the headers, since the receiver recomputes the signature from
 * what it is sent. The remaining functions only format or encode their arguments and keep no
 * state. An encryptor holds its key and a random generator between calls, so it can serve many
 * reports, but one call at a time.
 */
#include "libtorrent-extensions/stats_upload.hpp"

#include <curl/curl.h>

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/hmac.h>
#include <cryptopp/osrng.h>
#include <cryptopp/queue.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>
// Must stand before md5.h, which keeps MD5 in a namespace for weak algorithms and warns unless
// this is defined.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/md5.h>

#include <cstdio>
#include <stdexcept>

namespace lt_ext {

// Defined here so that the header needs no Crypto++ includes. encrypt draws from random without a
// lock, so two threads must not share one encryptor at the same time.
struct report_encryptor::state {
    CryptoPP::AutoSeededRandomPool random;
    CryptoPP::RSAES_OAEP_SHA_Encryptor encryptor;
};

report_encryptor::report_encryptor(std::vector<std::uint8_t> const& der) : state_(std::make_unique<state>()) {
    try {
        CryptoPP::ByteQueue queue;
        queue.Put(der.data(), der.size());
        queue.MessageEnd();
        // Parses the DER structure; malformed input raises a Crypto++ exception, which is turned
        // into invalid_argument so that callers needn't know the library.
        state_->encryptor.AccessKey().Load(queue);
    } catch (CryptoPP::Exception const& error) {
        throw std::invalid_argument(std::string("report public key: ") + error.what());
    }
    // A 3072-bit key gives 384-byte blocks, of which OAEP with SHA-1 takes 2 * 20 + 2 = 42,
    // leaving 342 for text. A 2048-bit key, with 214 and 256, is refused. encrypt relies on this
    // check, because its block array has a fixed size.
    if (state_->encryptor.FixedMaxPlaintextLength() < report_block_text ||
        state_->encryptor.FixedCiphertextLength() != report_block_size) {
        throw std::invalid_argument("report public key: not a 3072-bit RSA key");
    }
}

// Has to be defined where state is complete, as unique_ptr deletes it here.
report_encryptor::~report_encryptor() = default;

// Each piece of up to 342 bytes is encrypted on its own and always yields 384, so 400 bytes become
// 342 + 58 and give 768. OAEP is randomized, so the same text encrypts differently each time, and
// the MD5 and signature must be made from this very output.
std::size_t report_encryptor::encrypt(char const* text, std::size_t length, std::vector<std::uint8_t>& out) {
    out.clear();
    std::uint8_t block[report_block_size] = {};
    for (std::size_t at = 0; at < length; at += report_block_text) {
        std::size_t take = std::min(report_block_text, length - at);
        state_->encryptor.Encrypt(state_->random, reinterpret_cast<CryptoPP::byte const*>(text + at), take, block);
        out.insert(out.end(), block, block + report_block_size);
    }
    return out.size();
}

namespace {

// gmtime_r writes to the caller's structure, unlike gmtime, whose shared buffer another thread
// could overwrite.
std::tm utc(std::time_t time) {
    std::tm parts{};
    gmtime_r(&time, &parts);
    return parts;
}

// Takes five bits at a time from the top of the unread ones. A 16-byte digest has 128 bits: 25
// full groups and 3 bits left, which are moved up by 2 for a 26th character, and six "=" fill the
// length to 32. At most 12 unread bits are held at once, so older bits shifted out of buffer don't
// matter.
std::string base32_of(std::uint8_t const* data, std::size_t length) {
    static char const alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string out;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (std::size_t i = 0; i < length; ++i) {
        buffer = (buffer << 8) | data[i];
        bits += 8;
        while (bits >= 5) {
            out += alphabet[(buffer >> (bits - 5)) & 31];
            bits -= 5;
        }
    }
    if (bits > 0) {
        out += alphabet[(buffer << (5 - bits)) & 31];
    }
    while (out.size() % 8 != 0) {
        out += '=';
    }
    return out;
}

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// libcurl passes one header line per call. From "HTTP/1.1 403 Forbidden" the text after the second
// space is kept; a status line without one gives an empty reason. A later status line replaces an
// earlier one, so an interim answer doesn't stick. Returning less than the full size would abort
// the transfer.
size_t status_line(char* data, size_t size, size_t count, void* user) {
    std::string line(data, size * count);
    if (line.rfind("HTTP/", 0) == 0) {
        size_t first = line.find(' ');
        size_t second = first == std::string::npos ? std::string::npos : line.find(' ', first + 1);
        std::string reason = second == std::string::npos ? std::string() : line.substr(second + 1);
        while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n')) {
            reason.pop_back();
        }
        *static_cast<std::string*>(user) = reason.substr(0, 2000);
    }
    return size * count;
}

}  // namespace

std::string http_date(std::time_t time) {
    // Fixed English names, as strftime's would follow the program's locale. tm_wday counts from
    // Sunday as 0 and tm_mon from January as 0.
    static char const* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static char const* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm parts = utc(time);
    char text[64];
    std::snprintf(text, sizeof text, "%s, %.2d %s %.4d %.2d:%.2d:%.2d GMT", days[parts.tm_wday], parts.tm_mday,
                  months[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}

std::string report_time_stamp(std::time_t time) {
    std::tm parts = utc(time);
    char text[32];
    std::snprintf(text, sizeof text, "%.4d%.2d%.2dT%.2d%.2d%.2d", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}

// The length is fixed for four-digit years: 15 characters of time stamp, 40 of hash and 32 of
// base32 with two dashes make 89. The time stamp comes first, so names sort by time.
std::string report_object_key(std::time_t time, lt::sha1_hash const& info_hash, std::string const& external_address,
                              std::string const& internal_address, std::string const& process) {
    static char const digits[] = "0123456789abcdef";
    std::string hex;
    for (char c : info_hash) {
        hex += digits[(static_cast<unsigned char>(c) >> 4) & 15];
        hex += digits[static_cast<unsigned char>(c) & 15];
    }
    std::string identity = external_address + internal_address + process;
    CryptoPP::byte digest[CryptoPP::Weak::MD5::DIGESTSIZE];
    CryptoPP::Weak::MD5().CalculateDigest(digest, reinterpret_cast<CryptoPP::byte const*>(identity.data()),
                                          identity.size());
    return report_time_stamp(time) + "-" + hex + "-" + base32_of(digest, sizeof digest);
}

std::string put_string_to_sign(std::string const& content_md5, std::string const& content_type,
                               std::string const& date, std::string const& resource) {
    return "PUT\n" + content_md5 + "\n" + content_type + "\n" + date + "\n" + resource;
}

std::string base64_of(std::uint8_t const* data, std::size_t length) {
    std::string out;
    // The true makes the constructor push all the data through at once, so out is complete on the
    // next line. The source owns and deletes the attached filters. The false turns off line
    // breaks, which would corrupt a header value.
    CryptoPP::StringSource source(data, length, true,
                                  new CryptoPP::Base64Encoder(new CryptoPP::StringSink(out), false));
    return out;
}

// Signs with the secret's raw bytes. The 20-byte digest becomes 28 base64 characters.
std::string sign_request(std::string const& secret, std::string const& string_to_sign) {
    CryptoPP::HMAC<CryptoPP::SHA1> hmac(reinterpret_cast<CryptoPP::byte const*>(secret.data()), secret.size());
    CryptoPP::byte digest[CryptoPP::SHA1::DIGESTSIZE];
    hmac.CalculateDigest(digest, reinterpret_cast<CryptoPP::byte const*>(string_to_sign.data()), string_to_sign.size());
    return base64_of(digest, sizeof digest);
}

std::string md5_base64(std::vector<std::uint8_t> const& data) {
    CryptoPP::byte digest[CryptoPP::Weak::MD5::DIGESTSIZE];
    CryptoPP::Weak::MD5().CalculateDigest(digest, data.data(), data.size());
    return base64_of(digest, sizeof digest);
}

upload_outcome put_report(report_encryptor& encryptor, object_store_credentials const& credentials,
                          report_upload const& request, std::string const& report, std::vector<std::uint8_t>& ciphertext,
                          std::time_t now) {
    upload_outcome outcome;
    encryptor.encrypt(report.data(), report.size(), ciphertext);
    std::string const date = http_date(now);
    std::string const type = "application/x-binary";
    std::string const md5 = md5_base64(ciphertext);
    std::string const signature = sign_request(credentials.secret_access_key, put_string_to_sign(md5, type, date, request.resource));

    curl_slist* headers = nullptr;
    // Host names the bucket while the URL decides where to connect. The empty "Expect:" stops
    // libcurl from announcing a larger body and waiting for the server's go-ahead.
    for (std::string const& header :
         {"Host: " + request.host_header, "Date: " + date,
          "Authorization: AWS " + credentials.access_key_id + ":" + signature, "Content-Type: " + type,
          "Content-MD5: " + md5, std::string("Expect:")}) {
        headers = curl_slist_append(headers, header.c_str());
    }
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // An empty string also overrides proxies set in the environment; leaving the option out would
    // not.
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // The body goes out through libcurl's POST handling, but the request line says PUT, the method
    // that was signed.
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "PUT");
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    // libcurl doesn't copy the data, so ciphertext must stay unchanged until the transfer ends. An
    // empty vector's data() may be null, which would make libcurl ask a read callback for the
    // body, hence the "".
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, ciphertext.empty() ? "" : reinterpret_cast<char const*>(ciphertext.data()));
    // The size is given because ciphertext may contain zero bytes, where a length found by strlen
    // would stop.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(ciphertext.size()));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, request.timeout_seconds);
    // Without a write function libcurl would print the answer's body to standard output.
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &status_line);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &outcome.status_text);
    CURLcode result = curl_easy_perform(easy);
    if (result != CURLE_OK) {
        // Replaces any reason phrase already received; status stays 0, which tells a transport
        // error from a refusal by the server.
        outcome.status_text = curl_easy_strerror(result);
    } else {
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &outcome.status);
        // Only 200 counts; another 2xx answer or a redirect is reported as a failure with its
        // status.
        outcome.succeeded = outcome.status == 200;
    }
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
    return outcome;
}

}  // namespace lt_ext
