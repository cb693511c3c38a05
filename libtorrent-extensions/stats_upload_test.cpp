// The report's encryption, the signed PUT's texts, and the upload against our fake object store
// (tests/object_store.py), which checks the signature and the body's MD5 the way the store does.
#include "libtorrent-extensions/stats_upload.hpp"

#include <gtest/gtest.h>

#include "libtorrent-extensions/test_report_keys.hpp"
#include "libtorrent-extensions/test_servers.hpp"

namespace lt_ext {
namespace {

using testing::test_keys;

std::string decrypt(std::vector<std::uint8_t> const& ciphertext) { return testing::decrypt_report(ciphertext); }

TEST(StatsUpload, ReportsEncryptIn342ByteBlocksOf384Bytes) {
    report_encryptor encryptor(test_keys().public_der);
    std::vector<std::uint8_t> out;
    // The lengths sit on both sides of each block boundary: 342 still fits one block, 343 needs a
    // second, and 685 = 2 * 342 + 1 needs a third.
    const std::pair<size_t, size_t> cases[] = {{0, 0}, {1, 384}, {342, 384}, {343, 768}, {684, 768}, {685, 1152}};
    for (auto const& [length, expected] : cases) {
        std::string text(length, 'r');
        for (size_t i = 0; i < length; ++i) {
            // The alphabet repeats every 26 characters and 342 is no multiple of that, so blocks
            // begin with different letters ("a", "e", "i") and swapped ones would show.
            text[i] = static_cast<char>('a' + i % 26);
        }
        EXPECT_EQ(encryptor.encrypt(text.data(), text.size(), out), expected) << length;
        // out is reused from case to case, so this also shows that encrypt replaces the earlier
        // content instead of adding to it.
        EXPECT_EQ(out.size(), expected);
        EXPECT_EQ(decrypt(out), text);
    }
    // Three bytes that aren't a DER key: the library's own exception must arrive as
    // invalid_argument.
    EXPECT_THROW(report_encryptor(std::vector<std::uint8_t>{1, 2, 3}), std::invalid_argument);
}

TEST(StatsUpload, TheSignedRequestsTexts) {
    EXPECT_EQ(md5_base64({}), "1B2M2Y8AsgTpgAmY7PhCfg==");
    EXPECT_EQ(put_string_to_sign("MD5", "application/x-binary", "Sun, 06 Nov 1994 08:49:37 GMT", "/bucket/key"),
              "PUT\nMD5\napplication/x-binary\nSun, 06 Nov 1994 08:49:37 GMT\n/bucket/key");
    // RFC 2202's first HMAC-SHA1 case, in base64.
    EXPECT_EQ(sign_request(std::string(20, '\x0b'), "Hi There"), "thcxhlUFcmTii8C2+zeMjvFGvgA=");
    EXPECT_EQ(http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(report_time_stamp(784111777), "19941106T084937");
    lt::sha1_hash hash;
    for (int i = 0; i < 20; ++i) {
        // The bytes 0 to 19 give the hex digits 00 to 13, so a dropped leading zero or swapped
        // digits would be seen.
        hash[i] = static_cast<char>(i);
    }
    std::string key = report_object_key(784111777, hash, "1.2.3.4", "10.0.0.1", "agent");
    // 15 characters of time stamp, a dash, 40 hex digits and a dash make 57.
    EXPECT_EQ(key.substr(0, 57), "19941106T084937-000102030405060708090a0b0c0d0e0f10111213-");
    EXPECT_EQ(key.size(), 57u + 32u);
    // A 16-byte MD5 fills 26 base32 characters, which leaves six for padding.
    EXPECT_EQ(key.substr(key.size() - 6), "======");
}

// Sends four uploads over one encryptor and one buffer: a report of two blocks, an empty one, one
// signed with the wrong secret, and one with no server left. The last two keep a refusal by the
// store apart from a failed connection.
TEST(StatsUpload, TheFakeStoreTakesASignedPutAndRefusesAWrongSignature) {
    std::string root = testing::make_temp_folder();
    int port = 0;
    auto store = testing::start_script({OBJECT_STORE_SERVER, "--key-id", "AKIDEXAMPLE0000000000", "--secret", "s3cr3t"},
                                       root + "/store.out", &port);
    ASSERT_NE(store, nullptr);
    report_encryptor encryptor(test_keys().public_der);
    std::vector<std::uint8_t> ciphertext;
    report_upload request;
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/key-1";
    // The bucket appears only here and in resource; the URL holds just the address to connect to
    // and the key.
    request.host_header = "reports.127.0.0.1";
    request.resource = "/reports/key-1";
    object_store_credentials good{"AKIDEXAMPLE0000000000", "s3cr3t"};

    upload_outcome outcome = put_report(encryptor, good, request, std::string(400, 'x'), ciphertext, std::time(nullptr));
    EXPECT_TRUE(outcome.succeeded) << outcome.status << " " << outcome.status_text;
    // 400 characters need two blocks, hence 768 bytes.
    EXPECT_EQ(testing::http_get("http://127.0.0.1:" + std::to_string(port) + "/_last"), "200 768 768 /key-1");

    outcome = put_report(encryptor, good, request, std::string(), ciphertext, std::time(nullptr));
    EXPECT_TRUE(outcome.succeeded);
    EXPECT_EQ(testing::http_get("http://127.0.0.1:" + std::to_string(port) + "/_last"), "200 0 0 /key-1");

    // The key id is the one the store knows, so only the signature can be the reason for the 403.
    object_store_credentials wrong{"AKIDEXAMPLE0000000000", "other"};
    outcome = put_report(encryptor, wrong, request, "report", ciphertext, std::time(nullptr));
    EXPECT_FALSE(outcome.succeeded);
    EXPECT_EQ(outcome.status, 403);
    EXPECT_EQ(outcome.status_text, "Forbidden");

    store.reset();
    outcome = put_report(encryptor, good, request, "report", ciphertext, std::time(nullptr));
    EXPECT_FALSE(outcome.succeeded);
    // No answer came, so this text is libcurl's description of the error.
    EXPECT_FALSE(outcome.status_text.empty());
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

}  // namespace
}  // namespace lt_ext
