// Sending one report to the error server: a new stream a send, 1024 bytes a time the socket is found
// writable, and the outcome posted to the observers from the main loop as soon as it is idle. One
// send is under way at a time; a failed one can be followed by another.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "log-reporter/FaultpostCore/PrintStream.h"

namespace Faultpost {

class ReportSender : public PrintStream::Delegate {
public:
    static constexpr size_t kWriteBytes = 1024;

    struct Observer {
        std::function<void(const std::string& text)> info;  // "SENT", or "ERROR_SENDING" after a failed write
        std::function<void(const StreamError& error)> error;  // the connection failed
    };
    // Localised texts by key ("SENT", "ERROR_SENDING").
    using Localize = std::function<std::string(const char* key)>;
    using StreamFactory = std::function<std::unique_ptr<PrintStream>(const std::string& host, uint16_t port)>;

    ReportSender(Localize localize, Observer observer, StreamFactory factory = nullptr);
    ~ReportSender() override;
    ReportSender(const ReportSender&) = delete;
    ReportSender& operator=(const ReportSender&) = delete;

    // Opens a new connection to host and port and sends data over it; false, and nothing done,
    // while a send is under way.
    bool Send(const std::string& host, uint16_t port, std::string data);

    bool Sending() const { return sending_; }
    // Every byte of the last send was taken by the connection.
    bool SendComplete() const { return sendComplete_; }
    // The sizes of the last send's writes, in order.
    const std::vector<size_t>& WriteSizes() const { return writes_; }

    void HandleStreamEvent(PrintStream& stream, int event) override;

private:
    void Finish(PrintStream& stream);
    void Post(std::function<void()> note);
    static gboolean DeliverNotes(gpointer self);

    Localize localize_;
    Observer observer_;
    StreamFactory factory_;
    std::unique_ptr<PrintStream> stream_;
    std::string data_;
    size_t sent_ = 0;
    bool sending_ = false;
    bool sendComplete_ = false;
    std::vector<size_t> writes_;
    std::deque<std::function<void()>> notes_;
    guint noteSource_ = 0;
};

}  // namespace Faultpost
