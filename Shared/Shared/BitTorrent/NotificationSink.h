// The downloader's session-wide sink, through which the BitTorrent layer meets its owner. The
// storage asks only whether the downloader still runs (long scans stop when it does not); the
// downloader adds the rest of its notifications here.
#pragma once

namespace Shared::BitTorrent {

class NotificationSink {
public:
    virtual ~NotificationSink() = default;
    // False once the owner shuts the downloader down.
    virtual bool IsRunning() = 0;
};

}  // namespace Shared::BitTorrent
