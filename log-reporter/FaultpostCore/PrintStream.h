// A minimal output stream over a TCP connection, driven by a timer on the main loop (GLib's default
// context): connecting never blocks, and every 50 ms the socket is polled for writability and the
// delegate told what it found. Everything happens on the thread that runs the main loop.
#pragma once

#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace Faultpost {

// An error of the stream: a system error number.
struct StreamError {
    int code = 0;
    static constexpr const char* kDomain = "com.zentrova.PosixError";
    // The system's description of the code ("Connection refused").
    std::string Description() const;
};

class PrintStream {
public:
    // The events a delegate hears; LastEvent keeps the latest.
    static constexpr int kEventNone = 0;
    static constexpr int kEventOpened = 1;
    static constexpr int kEventSpaceAvailable = 4;
    static constexpr int kEventError = 8;
    static constexpr guint kTimerMilliseconds = 50;

    class Delegate {
    public:
        virtual ~Delegate() = default;
        // The delegate may write and close the stream here, but must not destroy it.
        virtual void HandleStreamEvent(PrintStream& stream, int event) = 0;
    };

    // Resolves host with the system's IPv4 look-up and keeps its first address; an unknown name
    // leaves the address 0, so that Open fails with EBADF.
    PrintStream(const std::string& host, uint16_t port);
    virtual ~PrintStream();
    PrintStream(const PrintStream&) = delete;
    PrintStream& operator=(const PrintStream&) = delete;

    void SetDelegate(Delegate* delegate) { delegate_ = delegate; }
    // Starts a non-blocking connection. On success the stream is open, the delegate hears
    // kEventOpened and the timer starts; on failure (no address, no socket, a refusal the system
    // gives at once) the stream stays closed and the delegate hears kEventError.
    void Open();
    // Sends up to length bytes: the count taken, 0 when the socket takes nothing now, -1 on failure
    // (the last event becomes kEventError and Error() holds the system's error).
    virtual long Write(const void* data, size_t length);
    // Closes the connection and stops the timer.
    void Close();

    bool IsOpen() const { return open_; }
    int LastEvent() const { return event_; }
    StreamError Error() const { return StreamError{errorCode_}; }

protected:
    void Fail(int errorCode);

private:
    static gboolean TimerFired(gpointer self);
    bool OnTimer();  // false when the timer is to stop
    void Tell(int event);
    void StopTimer();

    uint32_t addressBe_ = 0;
    uint16_t port_ = 0;
    int socket_ = -1;
    int event_ = kEventNone;
    int errorCode_ = 0;
    bool open_ = false;
    Delegate* delegate_ = nullptr;
    guint timer_ = 0;
};

}  // namespace Faultpost
