#include "libtorrent-extensions/priority_buckets.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libtorrent-extensions/test_torrents.hpp"

namespace lt_ext {
namespace {

using testing::bencoded;
using testing::make_torrent_entry;

constexpr int kPiece = 16384;

// What the controller hands to the torrent.
class recording_target final : public piece_priority_target {
public:
    void prioritize_pieces(std::vector<lt::download_priority_t> const& priorities) override {
        values.clear();
        for (lt::download_priority_t priority : priorities) {
            values.push_back(static_cast<std::uint8_t>(priority));
        }
        ++calls;
    }
    void set_sequential(bool on) override { sequential = on; }

    std::vector<int> values;
    int calls = 0;
    bool sequential = false;
};

struct fixture {
    explicit fixture(std::vector<testing::test_file> const& files, int piece_length = kPiece,
                     std::function<void(lt::entry&)> const& edit = nullptr) {
        lt::entry entry = make_torrent_entry(files, piece_length);
        if (edit) {
            edit(entry);
        }
        std::vector<char> buffer = bencoded(entry);
        std::string error;
        EXPECT_TRUE(read_torrent_keys(buffer, keys, error)) << error;
        info = std::make_shared<lt::torrent_info>(buffer, lt::from_span);
        auto recorder = std::make_unique<recording_target>();
        target = recorder.get();
        buckets = std::make_unique<priority_buckets>(info, keys, std::move(recorder), &alerts, lt::torrent_handle());
    }

    std::vector<std::uint32_t> completed() {
        std::vector<std::unique_ptr<extra_alert>> popped;
        alerts.pop_alerts(popped);
        std::vector<std::uint32_t> result;
        for (auto const& alert : popped) {
            if (auto const* done = extra_alert_cast<priority_bucket_complete_alert>(alert.get())) {
                result.push_back(done->bucket);
            }
        }
        return result;
    }

    lt_ext::torrent_keys keys;
    std::shared_ptr<lt::torrent_info> info;
    extra_alert_queue alerts;
    recording_target* target = nullptr;
    std::unique_ptr<priority_buckets> buckets;
};

TEST(PriorityBuckets, PiecesBeyondTheCurrentBucketWaitUntilItIsComplete) {
    fixture f({{"t/a.bin", 4 * kPiece}});
    f.buckets->set_piece_priorities({1, 3, 4, 6}, 0);
    f.completed();
    f.buckets->set_priority_buckets({3, 5});
    // Only the pieces of priority 1 and 3 are free; while no peer says what it holds, only the
    // lowest level is open.
    EXPECT_EQ(f.target->values, (std::vector<int>{7, 0, 0, 0}));
    EXPECT_TRUE(f.buckets->is_piece_free(lt::piece_index_t(1)));
    EXPECT_FALSE(f.buckets->is_piece_free(lt::piece_index_t(2)));
    EXPECT_EQ(f.buckets->pieces_left(), 2);

    f.buckets->piece_finished(lt::piece_index_t(0));
    EXPECT_TRUE(f.completed().empty());
    EXPECT_EQ(f.target->values, (std::vector<int>{1, 7, 0, 0}));
    f.buckets->piece_finished(lt::piece_index_t(1));
    EXPECT_EQ(f.completed(), (std::vector<std::uint32_t>{3}));
    EXPECT_EQ(f.buckets->current_bucket(), 1);
    EXPECT_EQ(f.target->values, (std::vector<int>{1, 1, 7, 0}));

    f.buckets->piece_finished(lt::piece_index_t(2));
    EXPECT_EQ(f.completed(), (std::vector<std::uint32_t>{5}));
    EXPECT_EQ(f.buckets->current_bucket(), priority_buckets::no_bucket);
    EXPECT_TRUE(f.buckets->is_piece_free(lt::piece_index_t(3)));
    EXPECT_EQ(f.target->values, (std::vector<int>{1, 1, 1, 7}));
    EXPECT_FALSE(f.buckets->wanted_complete());
    f.buckets->piece_finished(lt::piece_index_t(3));
    EXPECT_TRUE(f.buckets->wanted_complete());
}

TEST(PriorityBuckets, ABucketEmptyWhenSetCompletesAtTheNextCheckNotAtTheCall) {
    fixture f({{"t/a.bin", 3 * kPiece}});
    f.buckets->set_piece_priorities({1, 2, 5}, 0);
    lt::typed_bitfield<lt::piece_index_t> have(3, false);
    have.set_bit(lt::piece_index_t(0));
    have.set_bit(lt::piece_index_t(1));
    f.buckets->set_have(have);
    f.completed();
    f.buckets->set_priority_buckets({2, 4});
    EXPECT_TRUE(f.completed().empty());
    EXPECT_EQ(f.buckets->current_bucket(), 0);
    // The next pass: bucket 0 is done, and so is bucket 1 (nothing of priority 3 or 4).
    f.buckets->run_due_check();
    EXPECT_EQ(f.completed(), (std::vector<std::uint32_t>{2, 4}));
    EXPECT_EQ(f.target->values, (std::vector<int>{1, 1, 7}));
    f.buckets->run_due_check();
    EXPECT_TRUE(f.completed().empty());
}

TEST(PriorityBuckets, AStatusAheadOfThePieceAlertsCompletesTheBucketOnlyAfterThem) {
    fixture f({{"t/a.bin", 3 * kPiece}});
    f.buckets->set_piece_priorities({1, 1, 5}, 0);
    f.buckets->set_priority_buckets({2});
    f.buckets->run_due_check();
    f.completed();
    // A status shows pieces 0 and 1 whose alerts are still queued: no bucket event yet.
    lt::typed_bitfield<lt::piece_index_t> have(3, false);
    have.set_bit(lt::piece_index_t(0));
    have.set_bit(lt::piece_index_t(1));
    f.buckets->set_status_have(have);
    f.buckets->run_due_check();
    EXPECT_TRUE(f.completed().empty());
    f.buckets->piece_finished(lt::piece_index_t(0));
    EXPECT_TRUE(f.completed().empty());
    f.buckets->piece_finished(lt::piece_index_t(1));
    EXPECT_EQ(f.completed(), (std::vector<std::uint32_t>{2}));

    // A piece whose alert never comes counts at the end of the next pass.
    have.set_bit(lt::piece_index_t(2));
    f.buckets->set_status_have(have);
    EXPECT_TRUE(f.buckets->wanted_complete());
    EXPECT_FALSE(f.buckets->has_piece(lt::piece_index_t(2)));
    f.buckets->run_due_check();
    EXPECT_FALSE(f.buckets->has_piece(lt::piece_index_t(2)));
    f.buckets->run_due_check();
    EXPECT_TRUE(f.buckets->has_piece(lt::piece_index_t(2)));
    EXPECT_TRUE(f.buckets->wanted_complete());
}

TEST(PriorityBuckets, TheTopBoundaryCompletesOnlyWhenNothingWantedIsLeft) {
    fixture f({{"t/a.bin", 3 * kPiece}});
    // Thresholds of 2147483647: the boundaries' bit pattern is 0x80000000, above every priority.
    f.buckets->set_piece_priorities({0, 2147483647, 1}, 0);
    f.buckets->set_priority_buckets({0x80000000u, 0x80000000u});
    EXPECT_EQ(f.target->values, (std::vector<int>{0, 0, 7}));
    EXPECT_FALSE(f.buckets->is_piece_free(lt::piece_index_t(0)));  // priority 0: never
    f.buckets->piece_finished(lt::piece_index_t(2));
    EXPECT_TRUE(f.completed().empty());
    f.buckets->piece_finished(lt::piece_index_t(1));
    EXPECT_EQ(f.completed(), (std::vector<std::uint32_t>{0x80000000u, 0x80000000u}));
    EXPECT_FALSE(f.buckets->is_piece_free(lt::piece_index_t(0)));
}

TEST(PriorityBuckets, APieceIsOpenOnlyWhileNoPeerThatHoldsItHoldsAFreePieceOfALowerLevel) {
    // Pieces of one block; levels 1 (pieces 0 and 5), 2 (1 and 2) and 3 (3 and 4).
    fixture f({{"t/a.bin", 6 * kPiece}});
    f.buckets->set_piece_priorities({1, 2, 2, 3, 3, 1}, 0);
    EXPECT_EQ(f.target->values, (std::vector<int>{7, 0, 0, 0, 0, 7}));
    auto holding = [](std::vector<int> const& pieces) {
        lt::bitfield bits(6, false);
        for (int piece : pieces) {
            bits.set_bit(piece);
        }
        return bits;
    };
    // What the gate learns is applied at the owner's next pass, not in libtorrent's callback.
    int woken = 0;
    f.buckets->set_wake([&] { ++woken; });
    f.buckets->peer_holds(1, holding({1, 3}));
    EXPECT_EQ(f.target->values, (std::vector<int>{7, 0, 0, 0, 0, 7}));
    EXPECT_EQ(woken, 1);
    // A holds nothing of level 1: it may have its lowest level, 2, not its level 3.
    f.buckets->run_due_check();
    EXPECT_EQ(f.target->values, (std::vector<int>{7, 6, 0, 0, 0, 7}));
    // B holds a free piece of level 1: its piece of level 2 waits, and so does A's once B has it too.
    f.buckets->peer_holds(2, holding({0, 2}));
    f.buckets->run_due_check();
    EXPECT_EQ(f.target->values, (std::vector<int>{7, 6, 0, 0, 0, 7}));
    f.buckets->peer_has(2, lt::piece_index_t(1));
    f.buckets->run_due_check();
    EXPECT_EQ(f.target->values, (std::vector<int>{7, 0, 0, 0, 0, 7}));
    // Every block of piece 0 asked for: B's lowest level is 2.
    f.buckets->block_requested(lt::piece_index_t(0), 0);
    f.buckets->run_due_check();
    EXPECT_EQ(f.target->values, (std::vector<int>{7, 6, 6, 0, 0, 7}));
    // Piece 1 asked for: A holds nothing free below level 3. Piece 4 is held by no peer.
    f.buckets->block_requested(lt::piece_index_t(1), 0);
    f.buckets->run_due_check();
    EXPECT_EQ(f.target->values, (std::vector<int>{7, 6, 6, 5, 0, 7}));
    f.buckets->peer_gone(1);
    f.buckets->run_due_check();
    EXPECT_EQ(f.target->values, (std::vector<int>{7, 6, 6, 0, 0, 7}));
    // A failed piece is free again; a piece whose every block is asked for stays open.
    f.buckets->piece_failed(lt::piece_index_t(0));
    f.buckets->run_due_check();
    EXPECT_EQ(f.target->values, (std::vector<int>{7, 6, 0, 0, 0, 7}));
    f.buckets->piece_passed(lt::piece_index_t(0));
    f.buckets->run_due_check();
    EXPECT_EQ(f.target->values, (std::vector<int>{7, 6, 6, 0, 0, 7}));
    // A peer with every piece holds piece 5, free, of level 1.
    f.buckets->peer_holds(3, lt::bitfield(), true);
    f.buckets->run_due_check();
    EXPECT_EQ(f.target->values, (std::vector<int>{7, 6, 0, 0, 0, 7}));
    // Present pieces leave the counts: with levels 1 and 2 done, level 3 is the lowest.
    for (int piece : {0, 1, 2, 5}) {
        f.buckets->piece_finished(lt::piece_index_t(piece));
    }
    EXPECT_EQ(f.target->values, (std::vector<int>{1, 1, 1, 7, 7, 1}));
}

TEST(PriorityBuckets, FreePiecesGoToTheWebSeedsByTheirPriority) {
    fixture f({{"t/a.bin", 4 * kPiece}});
    f.buckets->set_piece_priorities({3, 1, 0, 2}, 0);
    f.buckets->set_priority_buckets({2});
    EXPECT_EQ(f.buckets->free_priority(lt::piece_index_t(0)), 0u);  // beyond the bucket
    EXPECT_EQ(f.buckets->free_priority(lt::piece_index_t(1)), 1u);
    EXPECT_EQ(f.buckets->free_priority(lt::piece_index_t(2)), 0u);  // not wanted
    EXPECT_EQ(f.buckets->free_priority(lt::piece_index_t(3)), 2u);
    f.buckets->piece_finished(lt::piece_index_t(1));
    EXPECT_EQ(f.buckets->free_priority(lt::piece_index_t(1)), 0u);
}

TEST(PriorityBuckets, PickBehaviourOneOpensOneLevelInIndexOrder) {
    fixture f({{"t/a.bin", 4 * kPiece}});
    f.buckets->set_piece_priorities({2, 1, 2, 1}, 1);
    EXPECT_TRUE(f.target->sequential);
    EXPECT_EQ(f.target->values, (std::vector<int>{0, 1, 0, 1}));
    f.buckets->piece_finished(lt::piece_index_t(1));
    f.buckets->piece_finished(lt::piece_index_t(3));
    EXPECT_EQ(f.target->values, (std::vector<int>{1, 1, 1, 1}));
    f.buckets->set_piece_priorities({2, 1, 2, 1}, 0);
    EXPECT_FALSE(f.target->sequential);
}

TEST(PriorityBuckets, ResetHaveStartsTheBucketsAgain) {
    fixture f({{"t/a.bin", 2 * kPiece}});
    f.buckets->set_piece_priorities({1, 2}, 0);
    f.buckets->set_priority_buckets({1, 2});
    f.buckets->piece_finished(lt::piece_index_t(0));
    f.buckets->piece_finished(lt::piece_index_t(1));
    EXPECT_EQ(f.completed(), (std::vector<std::uint32_t>{1, 2}));
    f.buckets->reset_have();
    EXPECT_EQ(f.buckets->current_bucket(), 0);
    EXPECT_EQ(f.target->values, (std::vector<int>{7, 0}));
    f.buckets->piece_finished(lt::piece_index_t(0));
    EXPECT_EQ(f.completed(), (std::vector<std::uint32_t>{1}));
}

TEST(PriorityBuckets, PrioritiesChangedIsNotPostedForASeed) {
    fixture f({{"t/a.bin", 2 * kPiece}});
    f.buckets->set_piece_priorities({1, 1}, 0);
    std::vector<std::unique_ptr<extra_alert>> alerts;
    f.alerts.pop_alerts(alerts);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0]->type(), piece_priorities_changed_alert::alert_type);
    lt::typed_bitfield<lt::piece_index_t> all(2, true);
    f.buckets->set_have(all);
    alerts.clear();
    f.alerts.pop_alerts(alerts);
    f.buckets->set_piece_priorities({2, 1}, 0);
    alerts.clear();
    f.alerts.pop_alerts(alerts);
    EXPECT_TRUE(alerts.empty());
    // Without the progress category no bucket alert is posted, but the bucket still advances.
    f.buckets->reset_have();
    f.alerts.set_alert_mask(status_category);
    f.buckets->set_priority_buckets({1});
    f.buckets->piece_finished(lt::piece_index_t(1));
    EXPECT_EQ(f.buckets->current_bucket(), priority_buckets::no_bucket);
    EXPECT_TRUE(f.completed().empty());
}

TEST(PriorityBuckets, WantedBytesCountOnlyWantedPieces) {
    fixture f({{"t/a.bin", 2 * kPiece + 100}});
    f.buckets->set_piece_priorities({1, 0, 3}, 0);
    f.buckets->piece_finished(lt::piece_index_t(2));
    std::int64_t total = 0;
    std::int64_t done = 0;
    f.buckets->wanted_bytes(&total, &done);
    EXPECT_EQ(total, kPiece + 100);
    EXPECT_EQ(done, 100);
}

TEST(PriorityBuckets, AlignmentPiecesAndBlocks) {
    // Pieces of 32 KiB: the alignment file covers bytes 49152 .. 59152 (piece 1, its second block).
    fixture f({{"t/a.bin", 49152}, {"t/pad", 10000}, {"t/b.bin", 50000}}, 2 * kPiece, [](lt::entry& torrent) {
        testing::file_entry(torrent, 1)["type"] = "alignment";
    });
    EXPECT_FALSE(f.buckets->is_alignment_piece(lt::piece_index_t(0)));
    EXPECT_TRUE(f.buckets->is_alignment_piece(lt::piece_index_t(1)));
    EXPECT_FALSE(f.buckets->is_alignment_piece(lt::piece_index_t(2)));
    EXPECT_FALSE(f.buckets->is_alignment_block(lt::piece_index_t(1), 0));  // bytes 32768 .. 49151: a.bin alone
    EXPECT_TRUE(f.buckets->is_alignment_block(lt::piece_index_t(1), 1));
    // A block of a piece outside the alignment pieces never is one.
    EXPECT_FALSE(f.buckets->is_alignment_block(lt::piece_index_t(0), 1));
    EXPECT_FALSE(f.buckets->is_alignment_block(lt::piece_index_t(1), 9));
}

}  // namespace
}  // namespace lt_ext
