/*
 * Runs ReportSender over real loopback connections, with the GLib main loop on the test's thread
 * and the receiving end on a thread of its own. A typical test serves a Listener, calls Send, lets
 * Outcome run the loop until an observer is called, and then compares the outcome, the write sizes
 * and the bytes that arrived. ScriptedStream supplies write failures and stalls that a real socket
 * does not give on demand. A served Listener needs a connection that also ends, since joining its
 * thread waits for both.
 */
#include "log-reporter/FaultpostCore/ReportSender.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include "System/Platform/Socket.h"

namespace {

using namespace Faultpost;
namespace Platform = Zentrova::Platform;

// A loopback listener on a free port. Serve accepts one connection and keeps what arrives; with
// resetAfter it answers that many bytes by resetting the connection.
class Listener {
public:
    explicit Listener(bool listen = true) {
        fd_ = Platform::CreateTcpSocket();
        EXPECT_GE(fd_, 0);
        // Port 0 lets the system choose a free port, which is read back below.
        EXPECT_TRUE(Platform::BindIpv4(fd_, Platform::MakeIpv4Address(Platform::LoopbackAddressBe(), 0)));
        if (listen) {
            EXPECT_TRUE(Platform::ListenSocket(fd_, 4));
        }
        Platform::Ipv4Address local;
        EXPECT_TRUE(Platform::GetLocalIpv4(fd_, &local));
        port_ = Platform::NetToHost16(local.portBe);
    }
    ~Listener() {
        // The thread works on fd_, so it has to end before the descriptor is closed.
        if (thread_.joinable()) {
            thread_.join();
        }
        Platform::CloseDescriptor(fd_);
    }
    uint16_t Port() const { return port_; }

    void Serve(std::optional<size_t> resetAfter = std::nullopt) {
        thread_ = std::thread([this, resetAfter] {
            const int connection = Platform::AcceptIpv4(fd_, nullptr);
            if (connection < 0) {
                return;
            }
            char buffer[65536];
            for (;;) {
                const long got = Platform::ReceiveSocket(connection, buffer, sizeof(buffer));
                if (got <= 0) {
                    break;
                }
                std::lock_guard<std::mutex> lock(mutex_);
                received_.append(buffer, static_cast<size_t>(got));
                if (resetAfter && received_.size() >= *resetAfter) {
                    linger abort{1, 0};  // close with a reset
                    setsockopt(connection, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
                    break;
                }
            }
            Platform::CloseDescriptor(connection);
        });
    }
    // Joins the serving thread first, so it returns only when the connection has ended and the
    // text is complete. Called while the sender still holds the connection open, it would block
    // the thread that has to run the main loop.
    std::string Received() {
        if (thread_.joinable()) {
            thread_.join();
        }
        return received_;
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::string received_;
};

// Runs the main loop until the sender posts an outcome (or a guard of 20 s passes, which fails).
class Outcome {
public:
    ReportSender::Observer Observer() {
        return {[this](const std::string& text) { Record(text); },
                [this](const StreamError& error) { Record("error " + std::to_string(error.code) + " " + error.Description()); }};
    }
    std::vector<std::string> WaitForOne() {
        loop_ = g_main_loop_new(nullptr, FALSE);
        const guint guard = g_timeout_add_seconds(20, [](gpointer loop) {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        }, loop_);
        // With an outcome already recorded, nothing but the guard might be left to quit the loop.
        if (outcomes_.empty()) {
            g_main_loop_run(loop_);
        }
        // An empty list means that the guard ended the loop and removed itself through its return
        // value; otherwise its source is still there and must go before the loop it points to is
        // released.
        if (outcomes_.empty()) {
            ADD_FAILURE() << "no outcome was posted";
        } else {
            g_source_remove(guard);
        }
        g_main_loop_unref(loop_);
        loop_ = nullptr;
        // Moving leaves the member empty, so the next wait on the same object sees only new
        // outcomes.
        return std::move(outcomes_);
    }

private:
    void Record(std::string text) {
        outcomes_.push_back(std::move(text));
        if (loop_ != nullptr) {
            g_main_loop_quit(loop_);
        }
    }
    GMainLoop* loop_ = nullptr;
    std::vector<std::string> outcomes_;
};

std::string Localize(const char* key) { return std::string("<") + key + ">"; }

std::string Text(size_t size) {
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        // The alphabet repeats every 26 bytes and 1024 is 39 * 26 + 10, so the second full write
        // starts with 'k', not 'a'. A lost or swapped piece therefore changes the text.
        text.push_back(static_cast<char>('a' + i % 26));
    }
    return text;
}

TEST(FaultpostSender, SendsInWritesOfAtMost1024BytesOnSuccessiveTimerEvents) {
    Listener listener;
    listener.Serve();
    Outcome outcome;
    ReportSender sender(Localize, outcome.Observer());
    const std::string text = Text(3000);
    ASSERT_TRUE(sender.Send("127.0.0.1", listener.Port(), text));
    // Writes happen on timer events, and the main loop has not run yet, so the send is still under
    // way.
    EXPECT_TRUE(sender.Sending());
    EXPECT_FALSE(sender.Send("127.0.0.1", listener.Port(), "again")) << "one send at a time";
    EXPECT_EQ(outcome.WaitForOne(), std::vector<std::string>{"<SENT>"});
    EXPECT_EQ(sender.WriteSizes(), (std::vector<size_t>{1024, 1024, 952}));
    EXPECT_TRUE(sender.SendComplete());
    EXPECT_FALSE(sender.Sending());
    EXPECT_EQ(listener.Received(), text) << "the sender closes the connection when done";
}

TEST(FaultpostSender, ARefusedConnectionIsAnErrorAndSendingAgainStartsANewAttempt) {
    // Staying bound keeps another program from listening on this port during the test.
    Listener closed(false);  // bound, not listening: connections are refused
    Outcome outcome;
    ReportSender sender(Localize, outcome.Observer());
    for (int attempt = 0; attempt < 2; ++attempt) {
        ASSERT_TRUE(sender.Send("127.0.0.1", closed.Port(), "report")) << attempt;
        // The refusal may come from the connect call itself or from a later poll; either way it
        // gives the same code and a single outcome.
        EXPECT_EQ(outcome.WaitForOne(), std::vector<std::string>{"error " + std::to_string(ECONNREFUSED) +
                                                                 " Connection refused"});
        EXPECT_FALSE(sender.Sending());
        EXPECT_FALSE(sender.SendComplete());
    }
}

TEST(FaultpostSender, AnUnknownServerIsABadDescriptorError) {
    Outcome outcome;
    ReportSender sender(Localize, outcome.Observer());
    // Open fails inside Send here, yet Send returns true: the failure arrives only through the
    // observer, once the loop runs.
    ASSERT_TRUE(sender.Send("", 8086, "report"));
    EXPECT_EQ(outcome.WaitForOne(), std::vector<std::string>{"error " + std::to_string(EBADF) + " Bad file descriptor"});
    // Port 0 fails in the same check as a missing address, before a socket is created.
    ASSERT_TRUE(sender.Send("127.0.0.1", 0, "report"));
    EXPECT_EQ(outcome.WaitForOne().size(), 1u);
}

TEST(FaultpostSender, AConnectionResetPartWayIsAFailureNotASend) {
    Listener listener;
    listener.Serve(1024);
    Outcome outcome;
    ReportSender sender(Localize, outcome.Observer());
    ASSERT_TRUE(sender.Send("127.0.0.1", listener.Port(), Text(20000)));
    const std::vector<std::string> outcomes = outcome.WaitForOne();
    ASSERT_EQ(outcomes.size(), 1u);
    // The reset may be met by a write or by the poll before it, and these give different outcomes,
    // so only success is ruled out.
    EXPECT_NE(outcomes[0], "<SENT>");
    EXPECT_FALSE(sender.SendComplete());
    // All 20000 bytes would need at least 20 writes (19 full ones and 544 bytes), so a smaller
    // count shows that sending stopped early.
    EXPECT_LT(sender.WriteSizes().size(), 20u);
    EXPECT_EQ(listener.Received().substr(0, 1024), Text(1024));
}

// A stream whose writes fail (or take nothing) at chosen calls, over a real connection.
class ScriptedStream : public PrintStream {
public:
    ScriptedStream(const std::string& host, uint16_t port, std::vector<long> answers)
        : PrintStream(host, port), answers_(std::move(answers)) {}
    // Uses one answer a call: 0 or less is returned without touching the socket, while a positive
    // answer, or a call past the end of the list, goes to the real write.
    long Write(const void* data, size_t length) override {
        const size_t call = calls_++;
        if (call < answers_.size() && answers_[call] <= 0) {
            if (answers_[call] < 0) {
                // Sets the error state as a real failed write does, so the stream and the -1
                // agree.
                Fail(EPIPE);
            }
            return answers_[call];
        }
        return PrintStream::Write(data, length);
    }

private:
    std::vector<long> answers_;
    size_t calls_ = 0;
};

ReportSender::StreamFactory Scripted(std::vector<long> answers) {
    // Each stream gets its own copy of the list, so a further send would start again from the
    // first answer.
    return [answers](const std::string& host, uint16_t port) {
        return std::make_unique<ScriptedStream>(host, port, answers);
    };
}

TEST(FaultpostSender, AFailedWriteShowsTheFailureAndReleasesNothingAsSent) {
    Listener listener;
    listener.Serve();
    Outcome outcome;
    ReportSender sender(Localize, outcome.Observer(), Scripted({1, -1}));  // the second write fails
    ASSERT_TRUE(sender.Send("127.0.0.1", listener.Port(), Text(3000)));
    // A failed write reaches the info observer as a text, not the error observer, and the stream
    // is closed at once, so no second outcome follows.
    EXPECT_EQ(outcome.WaitForOne(), std::vector<std::string>{"<ERROR_SENDING>"});
    EXPECT_FALSE(sender.SendComplete());
    EXPECT_FALSE(sender.Sending());
    EXPECT_EQ(sender.WriteSizes(), std::vector<size_t>{1024});
    EXPECT_EQ(listener.Received(), Text(1024)) << "what was sent is not sent again";
}

TEST(FaultpostSender, AWriteTheSocketCannotTakeWaitsForTheNextEvent) {
    Listener listener;
    listener.Serve();
    Outcome outcome;
    // The first and third calls take nothing, the second takes 1024 bytes, and the fourth, past
    // the list, the other 976. Calls that take nothing leave no entry in WriteSizes.
    ReportSender sender(Localize, outcome.Observer(), Scripted({0, 1, 0}));
    ASSERT_TRUE(sender.Send("127.0.0.1", listener.Port(), Text(2000)));
    EXPECT_EQ(outcome.WaitForOne(), std::vector<std::string>{"<SENT>"});
    EXPECT_EQ(sender.WriteSizes(), (std::vector<size_t>{1024, 976}));
    EXPECT_EQ(listener.Received(), Text(2000));
}

}  // namespace
