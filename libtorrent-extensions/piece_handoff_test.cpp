/*
 * Checks that a block pointer leads to its whole buffer while the loan lives and no longer, and
 * that a taker's share keeps the bytes alive afterwards.
 */
#include "libtorrent-extensions/piece_handoff.hpp"

#include <gtest/gtest.h>

namespace {

TEST(PieceHandoff, ABlockOfALentPieceFindsTheWholeBufferOnlyWhileLent) {
    // Four blocks of 16 KiB, so valid offsets run from 0 to 65535 and the case at 4 * 16384 is the
    // first one past the end.
    lt_ext::piece_bytes bytes = lt_ext::allocate_piece_bytes(4 * 16384);
    char const* data = bytes.data.get();
    {
        lt_ext::piece_loan loan(lt::piece_index_t{7}, bytes);
        struct Case {
            int piece;
            char const* block;
            int start;
            bool found;
        } const cases[] = {
            {7, data, 0, true},
            {7, data + 3 * 16384, 3 * 16384, true},
            {8, data, 0, false},                      // another piece at the same place
            {7, data + 16384, 0, false},              // the block is not at the offset it claims
            {7, data + 4 * 16384, 4 * 16384, false},  // past the piece's end
            {7, data, -1, false},
        };
        for (Case const& c : cases) {
            lt_ext::piece_bytes found = lt_ext::find_lent_piece(lt::piece_index_t{c.piece}, c.block, c.start);
            EXPECT_EQ(found.data != nullptr, c.found) << "piece " << c.piece << " start " << c.start;
            if (c.found) {
                EXPECT_EQ(found.data.get(), data);
                EXPECT_EQ(found.size, bytes.size);
            }
        }
    }
    // The loan ended with the block above; the buffer itself still exists, so the missing table
    // entry alone makes this fail.
    EXPECT_EQ(lt_ext::find_lent_piece(lt::piece_index_t{7}, data, 0).data, nullptr);
    // What a taker holds stays when the lender lets go.
    lt_ext::piece_bytes taken;
    {
        lt_ext::piece_loan loan(lt::piece_index_t{1}, bytes);
        taken = lt_ext::find_lent_piece(lt::piece_index_t{1}, data, 0);
    }
    // Gives up the test's own share, which leaves the taker as the sole owner when the last byte,
    // index 65535, is written and read.
    bytes = {};
    ASSERT_NE(taken.data, nullptr);
    taken.data[taken.size - 1] = 'x';
    EXPECT_EQ(taken.data[taken.size - 1], 'x');
}

}  // namespace
