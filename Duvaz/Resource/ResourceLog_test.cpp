// What the resource module writes of request and reply bodies: at most a few kilobytes of each, with
// the total length, never half a character and never a client token.
#include <gtest/gtest.h>

#include <string>

#include "Duvaz/Resource/ResourceDetail.h"
#include "Duvaz/Resource/TestSupport.h"

namespace Duvaz {
namespace {

using ResourceDetail::kLoggedBodyBytes;
using ResourceDetail::LoggedBody;

class BodyLogTest : public Testing::ResourceTest {};

TEST_F(BodyLogTest, ALargeBodyIsLoggedByItsFirstBytesAndItsLength) {
    ASSERT_TRUE(database_->Insert(UriKey("/big", true), NodePtr(new Testing::LeafResource("/big"))));
    const std::string body(1 << 20, 'b');
    OwnedReply reply;
    Dispatch(reply, kVerbPost, "/big", body);
    const std::string log = LogText();
    const std::string expected =
        "Request Issued: POST /big\n" + std::string(kLoggedBodyBytes, 'b') + "... [1048576 bytes in all]\n";
    EXPECT_NE(log.find(expected), std::string::npos);
    EXPECT_LT(log.size(), 3 * kLoggedBodyBytes);
}

TEST_F(BodyLogTest, TheCutKeepsWholeCharactersAndLeavesNoTokenBehind) {
    // Two-byte characters from the second byte on: the cut falls inside one and moves before it.
    std::string accents = "a";
    for (int i = 0; i < 3000; ++i) {
        accents += "\xC3\xA9";
    }
    const std::string logged = LoggedBody(accents);
    EXPECT_EQ(logged, accents.substr(0, kLoggedBodyBytes - 1) + "... [6001 bytes in all]");

    // A token that the cut goes through: what is left of it is emptied.
    const std::string token = "0123456789ABCDEF0123456789ABCDEF";
    const std::string padded = std::string(4070, ' ') + "{\"authorization\":\"" + token + "\", \"x\": 1}";
    const std::string cut = LoggedBody(padded);
    EXPECT_EQ(cut.find("01234567"), std::string::npos) << cut.substr(4060);
    EXPECT_NE(cut.find("\"authorization\":\"... [" + std::to_string(padded.size()) + " bytes in all]"),
              std::string::npos)
        << cut.substr(4060);

    // Short bodies are logged whole, tokens left out as before.
    EXPECT_EQ(LoggedBody("{\"a\": 1}"), "{\"a\": 1}");
    EXPECT_EQ(LoggedBody("{\"authorization\": \"" + token + "\"}").find(token), std::string::npos);
}

}  // namespace
}  // namespace Duvaz
