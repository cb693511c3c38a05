/*
 * Connects and writes without blocking, and reports progress by calling the delegate from Open and
 * from a repeating GLib timer. Each tick polls the socket once, turns the result into event_ and
 * tells it. The delegate may call Close inside a callback, so open_ or timer_ is looked at again
 * after it returns.
 */
#include "log-reporter/FaultpostCore/PrintStream.h"

#include <cerrno>
#include <system_error>

#include "System/Platform/Socket.h"

namespace Faultpost {

namespace Platform = Zentrova::Platform;

std::string StreamError::Description() const { return std::generic_category().message(code); }

PrintStream::PrintStream(const std::string& host, uint16_t port) {
    uint32_t addresses[1] = {};
    if (!host.empty() && Platform::ResolveIpv4(host.c_str(), addresses, 1) > 0) {
        addressBe_ = addresses[0];
        port_ = port;
    }
}

PrintStream::~PrintStream() { Close(); }

void PrintStream::Tell(int event) {
    if (delegate_ != nullptr) {
        delegate_->HandleStreamEvent(*this, event);
    }
}

void PrintStream::Fail(int errorCode) {
    event_ = kEventError;
    errorCode_ = errorCode;
}

void PrintStream::Open() {
    Close();
    event_ = kEventNone;
    errorCode_ = 0;
    if (addressBe_ == 0 || port_ == 0) {
        Fail(EBADF);
        Tell(kEventError);
        return;
    }
    const int fd = Platform::CreateTcpSocket();
    if (fd < 0) {
        Fail(Platform::SocketErrno());
        Tell(kEventError);
        return;
    }
    // A non-blocking connect usually fails with "in progress", which counts as started here; a
    // later tick finds out how it ended.
    if (!Platform::SetSocketBlocking(fd, false) ||
        (!Platform::ConnectIpv4(fd, Platform::MakeIpv4Address(addressBe_, port_)) &&
         !Platform::IsInProgressError(Platform::SocketErrno()))) {
        // The error is read before the descriptor is closed, since closing could overwrite it.
        Fail(Platform::SocketErrno());
        Platform::CloseDescriptor(fd);
        Tell(kEventError);
        return;
    }
    socket_ = fd;
    open_ = true;
    event_ = kEventOpened;
    Tell(kEventOpened);
    // False when the delegate closed the stream on hearing kEventOpened; no timer may start then.
    if (open_) {
        timer_ = g_timeout_add(kTimerMilliseconds, &PrintStream::TimerFired, this);
    }
}

gboolean PrintStream::TimerFired(gpointer self) {
    auto* stream = static_cast<PrintStream*>(self);
    if (!stream->OnTimer()) {
        stream->timer_ = 0;
        return G_SOURCE_REMOVE;
    }
    // The delegate may have closed the stream, which removed this timer already.
    return stream->timer_ != 0 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

bool PrintStream::OnTimer() {
    if (!open_) {
        return false;
    }
    if (event_ == kEventError) {
        // Cleared before telling, so that a Close in the callback does not remove the running
        // source, which the false result removes anyway.
        timer_ = 0;
        Tell(kEventError);
        return false;
    }
    const int want = 2;  // writable
    int ready = 0;
    const int count = Platform::PollSockets(&socket_, &want, &ready, 1, 0);
    if (count < 0) {
        Fail(Platform::SocketErrno());
        timer_ = 0;
        Tell(kEventError);
        return false;
    }
    if (count > 0 && (ready & want) != 0) {
        // Errors show as writable: a refused or broken connection leaves its error on the socket.
        int pending = 0;
        if (!Platform::TakeSocketError(socket_, &pending)) {
            pending = Platform::SocketErrno();
        }
        if (pending != 0) {
            Fail(pending);
            timer_ = 0;
            Tell(kEventError);
            return false;
        }
        event_ = kEventSpaceAvailable;
    }
    // When the socket is not writable event_ keeps its old value, so kEventOpened is told again at
    // each tick until the first writable one.
    Tell(event_);
    return true;
}

long PrintStream::Write(const void* data, size_t length) {
    if (!open_) {
        Fail(EBADF);
        return -1;
    }
    const long sent = Platform::SendSocket(socket_, data, length);
    if (sent < 0) {
        const int error = Platform::SocketErrno();
        if (Platform::IsWouldBlockError(error) || Platform::IsInterruptedError(error)) {
            // A full send buffer or an interrupted call is no failure: the error state stays
            // untouched and the caller can offer the same bytes again.
            return 0;
        }
        Fail(error);
        return -1;
    }
    return sent;
}

void PrintStream::StopTimer() {
    if (timer_ != 0) {
        g_source_remove(timer_);
        timer_ = 0;
    }
}

// May be called repeatedly, or before Open. event_ and errorCode_ stay, so Error() still answers
// afterwards.
void PrintStream::Close() {
    open_ = false;
    StopTimer();
    if (socket_ >= 0) {
        Platform::CloseDescriptor(socket_);
        socket_ = -1;
    }
}

}  // namespace Faultpost
