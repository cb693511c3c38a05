/*
 * Checks the alert types and their queue without a running session: alerts are built with an empty
 * torrent handle, so their texts come from the name passed in. The first test pins texts, type
 * numbers, categories and discardable flags, then copies an alert through its base class. The
 * second compares the long log text with the cut text of another alert. The third fills a queue
 * with a limit of two and follows what is accepted, announced and popped.
 */
#include "libtorrent-extensions/extra_alerts.hpp"

#include <gtest/gtest.h>

#include <string>

namespace lt_ext {
namespace {

// A SHA-1 hash is 20 bytes, so the literal has exactly 20 characters.
const lt::sha1_hash kHash("0123456789abcdefghij");

TEST(ExtraAlerts, TextsAndTypes) {
    piece_invalid_alert invalid(lt::torrent_handle(), kHash, "Data", lt::piece_index_t(17));
    EXPECT_EQ(invalid.message(), "Data piece invalid: 17");
    EXPECT_EQ(invalid.type(), 1456);
    EXPECT_STREQ(invalid.what(), "piece_invalid_alert");
    EXPECT_FALSE(invalid.discardable());
    EXPECT_EQ(invalid.category(), status_category);

    download_inactivity_alert inactive(lt::torrent_handle(), kHash, "Data");
    EXPECT_EQ(inactive.message(), "Data download inactivity.");
    EXPECT_EQ(inactive.type(), 1386);
    EXPECT_TRUE(inactive.discardable());
    EXPECT_EQ(inactive.category(), progress_category);

    piece_priorities_changed_alert changed(lt::torrent_handle(), kHash, "Data");
    EXPECT_EQ(changed.message(), "Data piece priorities changed.");
    EXPECT_EQ(changed.type(), 1403);

    // The boundary is unsigned: the last bucket of an unset threshold is 2147483648.
    priority_bucket_complete_alert bucket(lt::torrent_handle(), kHash, "Data", 0x80000000u);
    EXPECT_EQ(bucket.message(), "Data priority bucket complete: 2147483648");
    EXPECT_EQ(bucket.type(), 1419);
    EXPECT_EQ(bucket.category(), progress_category);

    // The copy is made through the base pointer and must still be the derived type, with its own
    // piece index and the timestamp of the original.
    std::unique_ptr<extra_alert> copy = invalid.clone();
    ASSERT_NE(extra_alert_cast<piece_invalid_alert>(copy.get()), nullptr);
    EXPECT_EQ(extra_alert_cast<piece_invalid_alert>(copy.get())->piece_index, 17);
    EXPECT_EQ(copy->info_hash, kHash);
    EXPECT_EQ(copy->timestamp, invalid.timestamp);
    // A cast to a different alert type gives null instead of a wrongly typed pointer.
    EXPECT_EQ(extra_alert_cast<log_alert>(copy.get()), nullptr);
}

TEST(ExtraAlerts, OnlyTheLogTextIsNotCut) {
    std::string longName(400, 'n');
    log_alert line(lt::torrent_handle(), kHash, longName, std::string(5000, 'x'));
    EXPECT_EQ(line.message().size(), 5000u);
    EXPECT_FALSE(line.discardable());
    piece_invalid_alert invalid(lt::torrent_handle(), kHash, longName, lt::piece_index_t(1));
    // The 400 characters of the name alone pass the limit, so the first 299 remain and the words
    // after the name and the piece number are lost.
    EXPECT_EQ(invalid.message().size(), 299u);
    EXPECT_EQ(invalid.message(), longName.substr(0, 299));
}

TEST(ExtraAlerts, AFullQueueDropsOnlyDiscardableAlerts) {
    extra_alert_queue queue(2);
    int notified = 0;
    queue.set_notify([&] { ++notified; });
    EXPECT_TRUE(queue.should_post(progress_category));
    EXPECT_TRUE(queue.post(std::make_unique<download_inactivity_alert>(lt::torrent_handle(), kHash, "a")));
    EXPECT_TRUE(queue.post(std::make_unique<download_inactivity_alert>(lt::torrent_handle(), kHash, "b")));
    // Two alerts fill the queue, so a caller that asks first can spare itself building a third.
    EXPECT_FALSE(queue.should_post(progress_category));
    EXPECT_FALSE(queue.post(std::make_unique<download_inactivity_alert>(lt::torrent_handle(), kHash, "c")));
    // This type is not discardable, so it goes in as the third alert of a queue made for two.
    EXPECT_TRUE(queue.post(std::make_unique<piece_invalid_alert>(lt::torrent_handle(), kHash, "d", lt::piece_index_t(3))));
    // Four posts but three notifications: the refused "c" gives none.
    EXPECT_EQ(notified, 3);

    std::vector<std::unique_ptr<extra_alert>> alerts;
    queue.pop_alerts(alerts);
    ASSERT_EQ(alerts.size(), 3u);
    EXPECT_EQ(alerts[0]->torrent_name, "a");
    // Index 2 holds the invalid piece, which shows that "c" left no gap and that the order of
    // posting is kept.
    EXPECT_EQ(alerts[2]->type(), piece_invalid_alert::alert_type);
    EXPECT_EQ(queue.size(), 0u);
    EXPECT_TRUE(queue.should_post(progress_category));

    // A mask without progress takes no progress alerts through should_post; post itself still queues.
    queue.set_alert_mask(status_category);
    EXPECT_FALSE(queue.should_post(progress_category));
    EXPECT_TRUE(queue.should_post(status_category));
}

}  // namespace
}  // namespace lt_ext
