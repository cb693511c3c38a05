/*
 * Feeds one report to a stream piece by piece and passes the outcome to the observers through an
 * idle callback. Send opens the stream, HandleStreamEvent writes from sent_ onwards until all is
 * taken or something fails, and Finish then closes up. Because the outcome is queued, an observer
 * may call Send, which destroys the old stream, without being inside that stream's callback.
 */
#include "log-reporter/FaultpostCore/ReportSender.h"

#include <algorithm>

namespace Faultpost {

ReportSender::ReportSender(Localize localize, Observer observer, StreamFactory factory)
    : localize_(std::move(localize)), observer_(std::move(observer)), factory_(std::move(factory)) {
    if (!factory_) {
        factory_ = [](const std::string& host, uint16_t port) { return std::make_unique<PrintStream>(host, port); };
    }
}

ReportSender::~ReportSender() {
    // The idle source holds a bare pointer to this sender and must not outlive it; undelivered
    // notes are dropped.
    if (noteSource_ != 0) {
        g_source_remove(noteSource_);
    }
    stream_.reset();
}

bool ReportSender::Send(const std::string& host, uint16_t port, std::string data) {
    if (sending_) {
        return false;
    }
    // The stream of an earlier send is closed by now; it is replaced here, outside its callbacks.
    stream_ = factory_(host, port);
    data_ = std::move(data);
    sent_ = 0;
    writes_.clear();
    stream_->SetDelegate(this);
    sendComplete_ = false;
    sending_ = true;
    // Open can report a failure before it returns, and Finish then clears sending_. Were the flag
    // set after this call, it would stay true and block later sends.
    stream_->Open();
    return true;
}

void ReportSender::HandleStreamEvent(PrintStream& stream, int event) {
    if (event == PrintStream::kEventSpaceAvailable) {
        // 3000 bytes go as 1024, 1024 and 952 when each write is taken whole. Empty data gives
        // length 0: nothing is written and the send counts as complete.
        const size_t length = std::min(kWriteBytes, data_.size() - sent_);
        const long written = length > 0 ? stream.Write(data_.data() + sent_, length) : 0;
        if (written > 0) {
            sent_ += static_cast<size_t>(written);
            writes_.push_back(static_cast<size_t>(written));
        }
        // A write the socket could not take now (0) waits for the next event; only bytes really
        // taken count as sent, so a failed write never reads as a complete send.
        sendComplete_ = sent_ == data_.size();
        if (sendComplete_ || written < 0) {
            Finish(stream);
            const std::string text = localize_(sendComplete_ ? "SENT" : "ERROR_SENDING");
            Post([this, text] {
                if (observer_.info) {
                    observer_.info(text);
                }
            });
        }
    } else if (event == PrintStream::kEventError) {
        const StreamError error = stream.Error();
        Post([this, error] {
            if (observer_.error) {
                observer_.error(error);
            }
        });
        Finish(stream);
    }
}

void ReportSender::Finish(PrintStream& stream) {
    stream.Close();
    sending_ = false;
    data_.clear();
    data_.shrink_to_fit();
}

void ReportSender::Post(std::function<void()> note) {
    notes_.push_back(std::move(note));
    if (noteSource_ == 0) {
        noteSource_ = g_idle_add(&ReportSender::DeliverNotes, this);
    }
}

gboolean ReportSender::DeliverNotes(gpointer self) {
    auto* sender = static_cast<ReportSender*>(self);
    // Cleared, and the list swapped out, before the notes run: a note that sends again and fails
    // at once then queues a new source instead of changing the list being walked.
    sender->noteSource_ = 0;
    std::deque<std::function<void()>> notes;
    notes.swap(sender->notes_);
    for (auto& note : notes) {
        note();
    }
    return G_SOURCE_REMOVE;
}

}  // namespace Faultpost
