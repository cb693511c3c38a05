#include "Duvaz/Agent/Transport.h"

#include <gtest/gtest.h>

#include <string>

#include "Duvaz/Agent/CrashHandler.h"
#include "Duvaz/Json/Json.h"

namespace {

TEST(TransportTest, RegistrationBodyLayout) {
    const std::string body = Duvaz::FormatRegistrationBody(42, "1.2.3.4", true, 6881,
                                                           "0123456789ABCDEF0123456789ABCDEF", "retail");
    EXPECT_EQ(body,
              "{\r\n\t\"pid\": 42,\r\n\t\"version\": \"1.2.3.4\",\r\n\t\"admin\": true,\r\n\t\"port\": 6881,\r\n"
              "\t\"authorization\": \"0123456789ABCDEF0123456789ABCDEF\",\r\n\t\"type\": \"retail\"\r\n}\r\n");
    EXPECT_TRUE(Duvaz::JsonDocument(body).IsValid());
    EXPECT_EQ(Duvaz::FormatForcedShutdownBody(), "{\r\n\t\"forced_shutdown\": true\r\n}\r\n");
}

TEST(TransportTest, PipeMessageFields) {
    Transport::Request request;
    request.method = "POST";
    request.path = "/spawned";
    request.headers["pid"] = "7";
    request.headers["Authorization"] = "AB";
    const char body[] = "{}";
    request.body = body;
    request.bodyLength = 2;
    const std::string message = Transport::Request::BuildPipeMessage(request);
    EXPECT_EQ(message, std::string("POST\0/spawned\0Authorization:AB\npid:7\n\0{}\0", 41));
}

TEST(TransportTest, PeerRecordTakesTypedMembersOnly) {
    Duvaz::PeerAgent record;
    Duvaz::JsonDocument document(
        R"({"PID": 12.7, "Authorization": "TOKEN", "type": "Retail", "version": 3, "port": "x"})");
    ASSERT_TRUE(document.IsValid());
    Duvaz::FillPeerRecord(record, document.GetObject());
    EXPECT_EQ(record.pid, 12);
    EXPECT_EQ(record.authorization, "TOKEN");
    EXPECT_EQ(record.type, "Retail");
    EXPECT_EQ(record.version, "");  // a number is no version text
    EXPECT_EQ(record.port, -1);
}

TEST(TransportTest, UnreachablePeerIsNotDelivered) {
    // A port nobody listens on: the exchange never runs, which is 404, and out stays as it was.
    std::string out = "untouched";
    EXPECT_EQ(TransportRequest("http://127.0.0.1:1/agent", 1, false, "GET", nullptr, nullptr, out), 404);
    EXPECT_EQ(out, "untouched");
    Duvaz::PeerAgent record;
    record.port = 1;
    EXPECT_FALSE(Duvaz::FetchPeerInfo(record));
}

TEST(TransportTest, PackVersionCode) { EXPECT_EQ(Duvaz::CrashHandler::PackVersionCode(13, 0), 19130011u); }

}  // namespace
