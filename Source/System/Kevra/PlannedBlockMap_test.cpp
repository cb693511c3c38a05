/*
 * Checks that planned bits are kept per archive name, that unknown names and out-of-range blocks
 * read as false, and that a clear forgets them.
 */
#include "System/Kevra/PlannedBlockMap.h"

#include <gtest/gtest.h>

namespace {

TEST(PlannedBlockMapTest, BitsArePerArchiveNameAndClearedTogether) {
    // The map is process-wide, so bits left by earlier code are dropped first.
    PlannedBlockMap::Clear();
    EXPECT_FALSE(PlannedBlockMap::IsPlanned("a.kvr", 0));
    PlannedBlockMap::MarkPlanned("a.kvr", 3, 10);
    EXPECT_TRUE(PlannedBlockMap::IsPlanned("a.kvr", 3));
    EXPECT_FALSE(PlannedBlockMap::IsPlanned("a.kvr", 2));
    EXPECT_FALSE(PlannedBlockMap::IsPlanned("a.kvr", 9));
    EXPECT_FALSE(PlannedBlockMap::IsPlanned("b.kvr", 3));
    EXPECT_FALSE(PlannedBlockMap::IsPlanned("a.kvr", 0xFFFFFFFFu));
    // A block past the array's first size still counts.
    PlannedBlockMap::MarkPlanned("a.kvr", 12, 10);
    // Block 12 made the 10-bit array grow to 13 bits; block 3 must survive that.
    EXPECT_TRUE(PlannedBlockMap::IsPlanned("a.kvr", 12));
    EXPECT_TRUE(PlannedBlockMap::IsPlanned("a.kvr", 3));
    PlannedBlockMap::Clear();
    EXPECT_FALSE(PlannedBlockMap::IsPlanned("a.kvr", 3));
}

}  // namespace
