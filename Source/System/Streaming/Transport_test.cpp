/*
 * Exercises the transport in two layers. The TransportPlan tests work on memory alone: range
 * planning is compared with hand-computed plans, and encoded bodies are decoded intact and with
 * single bytes changed. The TransportFetch tests put the same pattern data, plain and encoded,
 * behind a local range server, run whole fetches against it and compare three things: the caller's
 * buffer, the exact list of requests the server saw, and the text left in the streaming log.
 * Server faults are set per path, so a test decides which piece fails and how often.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "System/Log/Log.h"
#include "System/Streaming/StreamingTestSupport.h"
#include "System/Streaming/Transport.h"

namespace Zentrova::Streaming {
namespace {

using Transport::SubRequest;
using Transport::TransportRequest;

using Testing::EncodePieces;

// Enough of a request for planning: no server list is set, so it suits PlanSplitRequests but not a
// fetch.
TransportRequest Encoded(int32_t m, int32_t split, const std::string& path) {
    TransportRequest request;
    request.encoded = true;
    request.transport.md5Size = m;
    request.transport.splitSize = split;
    request.remotePath = path;
    request.url = "http://server/" + path;
    return request;
}

// Flattens all six fields of each sub-request into one string, so a single comparison covers the
// order, the number and the content of the plan, and a mismatch prints both plans in full.
std::string Describe(const std::vector<SubRequest>& plan) {
    std::string out;
    for (const SubRequest& sub : plan) {
        out += sub.path + " " + std::to_string(sub.first) + "-" + std::to_string(sub.last) + " skip " +
               std::to_string(sub.skip) + " count " + std::to_string(sub.count) + " at " + std::to_string(sub.target) +
               ";";
    }
    return out;
}

// With blocks of 1024 an encoded block takes 1024 + 32 = 1056 bytes. Offset 1048570 lies in block
// 1023 of piece 0, which starts at data byte 1047552: skip is 1018, the encoded range starts at
// 1023 * 1056 = 1080288, and 6 bytes are left before the piece ends. The other 14 come from the
// start of piece 1. In the 3000-byte file the last block holds only 952 data bytes, so its range
// ends at 2112 + 32 + 952 - 1 = 3095.
TEST(TransportPlan, RangesBecomeWholeEncodedBlocksOfTheRightPieces) {
    const struct {
        const char* name;
        TransportRequest request;
        uint64_t fileSize, offset;
        uint32_t count;
        const char* plan;
    } cases[] = {
        {"first bytes", Encoded(1024, 1048576, "f"), 5000000, 0, 100, "f.0 0-1055 skip 0 count 100 at 0;"},
        {"across a piece boundary", Encoded(1024, 1048576, "f"), 5000000, 1048570, 20,
         "f.0 1080288-1081343 skip 1018 count 6 at 0;f.1 0-1055 skip 0 count 14 at 6;"},
        {"the end of a file of partial blocks", Encoded(1024, 1048576, "f"), 3000, 2990, 10,
         "f.0 2112-3095 skip 942 count 10 at 0;"},
        {"several pieces", Encoded(256, 1024, "c/x"), 10000, 1000, 2100,
         "c/x.0 864-1151 skip 232 count 24 at 0;c/x.1 0-1151 skip 0 count 1024 at 24;"
         "c/x.2 0-1151 skip 0 count 1024 at 1048;c/x.3 0-287 skip 0 count 28 at 2072;"},
    };
    for (const auto& c : cases) {
        std::vector<SubRequest> plan;
        ASSERT_TRUE(Transport::PlanSplitRequests(c.request, c.fileSize, c.offset, c.count, &plan)) << c.name;
        EXPECT_EQ(Describe(plan), c.plan) << c.name;
    }

    // Without an encoding the range passes through unchanged as one sub-request, with an inclusive
    // end: 10 + 20 - 1 = 29.
    TransportRequest plain;
    plain.remotePath = "p.bin";
    std::vector<SubRequest> plan;
    ASSERT_TRUE(Transport::PlanSplitRequests(plain, 100, 10, 20, &plan));
    EXPECT_EQ(Describe(plan), "p.bin 10-29 skip 0 count 20 at 0;");
    EXPECT_FALSE(Transport::PlanSplitRequests(plain, 100, 90, 20, &plan));  // past the end
    // Encodings that cannot be planned: a split size of 0, a block size of 0, and 1024, which is
    // no multiple of 1000.
    EXPECT_FALSE(Transport::PlanSplitRequests(Encoded(1024, 0, "f"), 100, 0, 10, &plan));
    EXPECT_FALSE(Transport::PlanSplitRequests(Encoded(0, 1024, "f"), 100, 0, 10, &plan));
    EXPECT_FALSE(Transport::PlanSplitRequests(Encoded(1000, 1024, "f"), 100, 0, 10, &plan));
    // The vector still held the plain plan from above, so a refused plan must also empty it.
    EXPECT_TRUE(plan.empty());
}

TEST(TransportPlan, BlocksAreVerifiedAndCompacted) {
    const std::string data = Testing::PatternBytes(700, 3);
    std::string encoded = EncodePieces(data, 256, 1024)[0];
    // 700 bytes make blocks of 256, 256 and 188, each with a digest of its own, and all fit into
    // piece 0.
    ASSERT_EQ(encoded.size(), 700u + 3 * 32);
    EXPECT_TRUE(Transport::VerifyTransportBlocks(&encoded, 256));
    EXPECT_EQ(encoded, data);

    std::string damaged = EncodePieces(data, 256, 1024)[0];
    // A record is 288 bytes long, so byte 300 is character 12 of the second block's digest: a
    // damaged digest must fail just as damaged data does.
    damaged[300] ^= 1;
    EXPECT_FALSE(Transport::VerifyTransportBlocks(&damaged, 256));
    // 20 characters are less than one digest, so there is no complete record to check.
    std::string cut = EncodePieces(data, 256, 1024)[0].substr(0, 20);
    EXPECT_FALSE(Transport::VerifyTransportBlocks(&cut, 256));
    std::string empty;
    EXPECT_FALSE(Transport::VerifyTransportBlocks(&empty, 256));
}

// Bodies of several blocks are checked eight blocks at a time as they arrive, the rest at the end:
// every block still counts, and two fetching threads at once each get their own answer.
TEST(TransportPlan, LargeBodiesAreCheckedBlockByBlock) {
    // 1048576 + 1000 bytes give 16 full blocks and one of 1000 bytes: two sets of eight and a
    // remainder. The piece size of 4 MiB keeps them in one body.
    const std::string data = Testing::PatternBytes((1u << 20) + 1000, 7);  // the last block is short
    const std::string whole = EncodePieces(data, 65536, 4u << 20)[0];
    const size_t record = 65536 + 32;
    const struct {
        const char* name;
        size_t flipped;  // byte changed, npos for none
    } cases[] = {
        {"intact", std::string::npos},
        {"the first block's digest", 3},
        {"a middle block's data", 7 * record + 100},
        {"the short last block's data", whole.size() - 1},
    };
    for (const auto& c : cases) {
        std::string body = whole;
        if (c.flipped != std::string::npos) {
            body[c.flipped] ^= 1;
        }
        const bool intact = c.flipped == std::string::npos;
        // As a transfer gives it: in small writes, the text growing (and moving) meanwhile.
        std::string received;
        Transport::BlockCheck check(65536);
        Transport::TransportBuffer buffer(&received, &check);
        // Leftovers of an abandoned attempt. Reset has to drop them from the text and restart the
        // check; otherwise every later record would be shifted by 5 bytes and fail.
        buffer.Write(reinterpret_cast<const uint8_t*>("stale"), 5);
        buffer.Reset();
        // A record of 65568 bytes is slightly more than four writes of 16384, so block ends fall
        // inside writes and the check must wait for the fifth before the first block is complete.
        for (size_t at = 0; at < body.size(); at += 16384) {
            const size_t length = std::min<size_t>(16384, body.size() - at);
            buffer.Write(reinterpret_cast<const uint8_t*>(body.data() + at), static_cast<uint32_t>(length));
        }
        // Straight into a caller's buffer: a range that starts inside a block and ends in the short one.
        std::string into(data.size() - 70000, '\0');
        // A fresh check that never saw Arrived, so FinishInto has to check every block itself.
        // Data byte 70000 is byte 4464 of the second block. This runs before VerifyTransportBlocks
        // below, which strips the digests from body in place.
        const int copied = Transport::BlockCheck(65536).FinishInto(
            body, reinterpret_cast<uint8_t*>(into.data()), 70000, into.size());
        EXPECT_EQ(copied, intact ? Transport::BlockCheck::kChecked : Transport::BlockCheck::kBadBlocks) << c.name;
        if (intact) {
            EXPECT_EQ(into, data.substr(70000)) << c.name;
            // One byte more than the data holds: the digests all match, yet the answer must be
            // kTooShort and not kChecked.
            EXPECT_EQ(Transport::BlockCheck(65536).FinishInto(body, reinterpret_cast<uint8_t*>(into.data()), 70000,
                                                              into.size() + 1),
                      Transport::BlockCheck::kTooShort);
        }
        EXPECT_EQ(check.Finish(&received), intact) << c.name;
        EXPECT_EQ(Transport::VerifyTransportBlocks(&body, 65536), intact) << c.name;
        if (intact) {
            EXPECT_EQ(body, data) << c.name;
            EXPECT_EQ(received, data) << c.name;
        }
    }
    std::string first = whole;
    std::string second = whole;
    // The middle byte falls into the data of the ninth block, the first one after a full set of
    // eight.
    second[whole.size() / 2] ^= 1;
    // Both flags start at the opposite of the expected result, so a check that never ran cannot
    // pass. secondGood belongs to the other thread until join, and is read only after it.
    bool firstGood = false;
    bool secondGood = true;
    std::thread other([&] { secondGood = Transport::VerifyTransportBlocks(&second, 65536); });
    for (int i = 0; i < 4; ++i) {
        std::string again = whole;
        firstGood = Transport::VerifyTransportBlocks(&again, 65536) && again == data;
        if (!firstGood) {
            break;
        }
    }
    other.join();
    EXPECT_TRUE(firstGood);
    EXPECT_FALSE(secondGood);
    EXPECT_TRUE(Transport::VerifyTransportBlocks(&first, 65536));
}

// Block sizes below, at and above the lanes' set of eight, with and without a short last block: every
// body decodes to its data, and one changed byte anywhere is caught.
TEST(TransportPlan, EveryBlockSizeAndLengthDecodes) {
    // The lengths straddle the set of eight: 1/17 is two sets and one block, 7/56 exactly one set,
    // 7/60 a set and a short block of 4 bytes, 64/577 nine blocks and a single byte, 4096/40000
    // nine blocks and 3136 bytes.
    const struct {
        size_t block, length;
    } cases[] = {{1, 1}, {1, 17}, {7, 56}, {7, 60}, {64, 64 * 8}, {64, 64 * 9 + 1}, {100, 100 * 16}, {4096, 40000}};
    for (const auto& c : cases) {
        const std::string data = Testing::PatternBytes(c.length, static_cast<uint32_t>(c.block));
        const std::string whole = EncodePieces(data, c.block, 1u << 30)[0];
        std::string body = whole;
        ASSERT_TRUE(Transport::VerifyTransportBlocks(&body, static_cast<uint32_t>(c.block))) << c.block << " " << c.length;
        EXPECT_EQ(body, data) << c.block << " " << c.length;
        // The first byte is always in a digest and the last always in data; the one at a third may
        // be either. For 7/60 the body has 60 + 9 * 32 = 348 bytes and records of 39, so byte 116
        // is at 38 in its record: data.
        for (size_t at : {size_t{0}, whole.size() / 3, whole.size() - 1}) {
            // A digit of a digest becomes another digit; a data byte changes one bit.
            std::string damaged = whole;
            const size_t record = c.block + 32;
            const bool digit = at % record < 32;
            // A digest character is replaced by '0' or '1', whichever differs from it, so the
            // digest stays valid hex and only its value is wrong.
            damaged[at] = digit ? (damaged[at] == '0' ? '1' : '0') : static_cast<char>(damaged[at] ^ 0x21);
            EXPECT_FALSE(Transport::VerifyTransportBlocks(&damaged, static_cast<uint32_t>(c.block)))
                << c.block << " " << c.length << " at " << at;
        }
    }
}

// Serves data_ from a scratch directory in both forms. With blocks of 256 and pieces of 1024, the
// 10000 bytes become pieces 0 to 9; the last holds 784 data bytes in blocks of 256, 256, 256 and
// 16, or 912 encoded bytes.
class TransportFetch : public Testing::ScratchTest {
protected:
    static constexpr size_t kSize = 10000;

    void SetUp() override {
        ScratchTest::SetUp();
        data_ = Testing::PatternBytes(kSize, 7);
        const auto pieces = EncodePieces(data_, 256, 1024);
        for (size_t n = 0; n < pieces.size(); ++n) {
            Testing::WriteWhole(Path("www/content/file.bin." + std::to_string(n)), pieces[n]);
        }
        Testing::WriteWhole(Path("www/content/plain.bin"), data_);
        server_ = std::make_unique<Testing::RangeServer>(Path("www"));
        servers_ = new URL::ServerList();
        URL::ParseServerList(servers_.Get(), server_->Base());
        // The log directory is global to the process: it points into this test's scratch directory
        // here, and TearDown closes the log files and resets it before the base class cleans up.
        Log::SetLogDirectory(root_.c_str());
    }
    void TearDown() override {
        Log::CloseAllFiles(0);
        Log::SetLogDirectory(nullptr);
        ScratchTest::TearDown();
    }

    // The encoding values must match those used in SetUp to write the pieces. The request counts
    // expected by the tests follow from the 3 attempts.
    TransportRequest Request(bool encoded) const {
        TransportRequest request;
        request.encoded = encoded;
        request.transport.md5Size = 256;
        request.transport.splitSize = 1024;
        request.remotePath = encoded ? "content/file.bin" : "content/plain.bin";
        request.url = server_->Base() + request.remotePath;
        request.attempts = 3;
        request.servers = servers_;
        return request;
    }
    // Closes the log files first so that what was written can be read back. The name does not
    // clash with the Log namespace, because a name before :: is looked up among namespaces and
    // types only.
    std::string Log() {
        Log::CloseAllFiles(0);
        return Testing::ReadWhole(Path("Logs/Streaming.log"));
    }

    std::string data_;
    std::unique_ptr<Testing::RangeServer> server_;
    URL::ServerListPtr servers_;
};

TEST_F(TransportFetch, EncodedReadsAcrossPiecesAskForTheRightRanges) {
    std::string buffer(2100, '\0');
    ASSERT_TRUE(Transport::Fetch(Request(true), buffer.data(), kSize, 1000, 2100));
    EXPECT_EQ(buffer, data_.substr(1000, 2100));
    EXPECT_EQ(server_->Requests(),
              (std::vector<std::string>{"/content/file.bin.0 bytes=864-1151", "/content/file.bin.1 bytes=0-1151",
                                        "/content/file.bin.2 bytes=0-1151", "/content/file.bin.3 bytes=0-287"}));

    // The last bytes of the file, whose last block is short.
    server_->Clear();
    std::string tail(16, '\0');
    // Byte 9984 is the start of block 3 of piece 9, at encoded offset 3 * 288 = 864; the digest
    // and 16 data bytes end at 864 + 48 - 1 = 911.
    ASSERT_TRUE(Transport::Fetch(Request(true), tail.data(), kSize, kSize - 16, 16));
    EXPECT_EQ(tail, data_.substr(kSize - 16));
    EXPECT_EQ(server_->Requests(), std::vector<std::string>{"/content/file.bin.9 bytes=864-911"});
    // The statistics are shared by the whole process, so exact values would depend on the tests
    // run before.
    EXPECT_GT(Transport::GetReceivedBytes(), 0u);
    EXPECT_GT(Transport::GetAverageRate(), 0u);
}

TEST_F(TransportFetch, PlainReadsAskForTheRangeItself) {
    std::string buffer(1000, '\0');
    ASSERT_TRUE(Transport::Fetch(Request(false), buffer.data(), kSize, 5000, 1000));
    EXPECT_EQ(buffer, data_.substr(5000, 1000));
    EXPECT_EQ(server_->Requests(), std::vector<std::string>{"/content/plain.bin bytes=5000-5999"});
}

TEST_F(TransportFetch, AFailedAttemptIsRetried) {
    server_->Fault("/content/file.bin.1", "500", 1);
    server_->Fault("/content/file.bin.2", "corrupt", 1);
    server_->Fault("/content/file.bin.3", "close", 1);
    std::string buffer(2100, '\0');
    ASSERT_TRUE(Transport::Fetch(Request(true), buffer.data(), kSize, 1000, 2100)) << Log();
    EXPECT_EQ(buffer, data_.substr(1000, 2100));
    // Four sub-requests and one repeat for each of the three faults. Attempts count per
    // sub-request, and a fault cured by a retry leaves no log line.
    EXPECT_EQ(server_->Requests().size(), 7u);
    EXPECT_EQ(Log(), "");
}

TEST_F(TransportFetch, AFailureInTheMiddleFailsTheReadWithoutLaterPieces) {
    server_->Fault("/content/file.bin.1", "500", -1);
    // The fill byte shows which parts of the buffer were written. Piece 0 supplies data bytes 1000
    // to 1023, hence 24 bytes before the failure; piece 1 then uses up its 3 attempts and pieces 2
    // and 3 are never requested.
    std::string buffer(2100, '\x55');
    const TransportRequest request = Request(true);
    EXPECT_FALSE(Transport::Fetch(request, buffer.data(), kSize, 1000, 2100));
    EXPECT_EQ(buffer.substr(0, 24), data_.substr(1000, 24));   // the first piece's part
    EXPECT_EQ(buffer.substr(24), std::string(2100 - 24, '\x55'));  // nothing of later pieces anywhere
    EXPECT_EQ(server_->Requests(),
              (std::vector<std::string>{"/content/file.bin.0 bytes=864-1151", "/content/file.bin.1 bytes=0-1151",
                                        "/content/file.bin.1 bytes=0-1151", "/content/file.bin.1 bytes=0-1151"}));
    const std::string line = "    ERROR: 1 (500) - DownloadURL failed - " + request.url + "\n";
    EXPECT_NE(Log().find(line), std::string::npos) << Log();
    EXPECT_TRUE(Testing::HasErrorText("DownloadURL failed - " + request.url + " (500)"));
}

TEST_F(TransportFetch, ShortBodiesBadDigestsAndIgnoredRangesFail) {
    const struct {
        const char* path;
        const char* kind;
        bool encoded;
        const char* text;
    } cases[] = {
        {"/content/file.bin.0", "short", true, "Downloaded smaller than expected"},
        {"/content/file.bin.0", "corrupt", true, "MD5 check failed"},
        {"/content/plain.bin", "full", false, "DownloadURL failed"},
        {"/content/plain.bin", "close", false, "DownloadURL failed"},
    };
    for (const auto& c : cases) {
        server_->Clear();
        server_->Fault(c.path, c.kind, -1);
        Testing::ClearErrors();
        const TransportRequest request = Request(c.encoded);
        std::string buffer(100, '\0');
        EXPECT_FALSE(Transport::Fetch(request, buffer.data(), kSize, 1000, 100)) << c.kind;
        // The range 1000 to 1099 would need pieces 0 and 1 when encoded, but piece 0 fails all 3
        // attempts, so piece 1 is not asked for.
        EXPECT_EQ(server_->Requests().size(), 3u) << c.kind;
        EXPECT_NE(Log().find(std::string(" - ") + c.text + " - " + request.url + "\n"), std::string::npos)
            << c.kind << "\n"
            << Log();
    }
}

TEST_F(TransportFetch, SchemesFilesAndTheTransferSwitch) {
    TransportRequest file;
    // The upper-case scheme must be accepted as well. A local file needs neither a server list nor
    // a remote path.
    file.url = "FILE://" + Path("www/content/plain.bin");
    std::string buffer(100, '\0');
    ASSERT_TRUE(Transport::Fetch(file, buffer.data(), kSize, 9900, 100));
    EXPECT_EQ(buffer, data_.substr(9900));
    EXPECT_FALSE(Transport::Fetch(file, buffer.data(), kSize, 9950, 100));  // the file is shorter

    TransportRequest other = Request(false);
    other.url = "ftp://127.0.0.1/x";
    EXPECT_FALSE(Transport::Fetch(other, buffer.data(), kSize, 0, 100));
    // The switch affects the whole process. The check after it is an EXPECT, which does not leave
    // the test on failure, so UnblockTransfers is always reached.
    BlockTransfers();
    EXPECT_FALSE(Transport::Fetch(Request(false), buffer.data(), kSize, 0, 100));
    UnblockTransfers();
    // Neither the file reads, the unknown scheme nor the blocked fetch may have reached the
    // server.
    EXPECT_TRUE(server_->Requests().empty());
    EXPECT_TRUE(Transport::Fetch(Request(false), buffer.data(), kSize, 0, 100));

    TransportRequest unusable = Request(true);
    // Planning refuses this encoding before any request is made, so the log line carries zeros for
    // both the error and the status, but the failure is still logged.
    unusable.transport.splitSize = 0;
    EXPECT_FALSE(Transport::Fetch(unusable, buffer.data(), kSize, 0, 100));
    EXPECT_NE(Log().find("    ERROR: 0 (0) - Unknown error - " + unusable.url), std::string::npos);
}

}  // namespace
}  // namespace Zentrova::Streaming
