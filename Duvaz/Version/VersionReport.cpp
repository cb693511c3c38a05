/*
 * Asks a patch service about component versions: the records become one XML document, it is posted
 * until an attempt gives a usable answer, and that answer is read into a map keyed by the sent
 * records. PostVersionDocument drives the exchange and hands the response to ReadComponentAnswers.
 * There the XML parser calls OnStart, OnText and OnEnd, which share program_, current_ and text_
 * to carry one record element from its attributes to its end tag.
 */
#include "Duvaz/Version/VersionReport.h"

#include <cstring>
#include <memory>

#include "Duvaz/Util/Util.h"
#include "Duvaz/Version/ComponentCatalog.h"
#include "Duvaz/Version/XmlText.h"
#include "System/URL/URL.h"

namespace Version {

namespace {

constexpr uint32_t kPostTimeoutMs = 60000;
constexpr int kPostAttempts = 10;
// The longest element the document takes: what the bounded 1024-byte print leaves.
constexpr size_t kElementLimit = Duvaz::Util::kFormatBufferSize - 1;

bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }

}  // namespace

// Goes through the input once and never rescans its own output, so an entity it wrote is not
// escaped again, while a "&lt;" in the input becomes "&amp;lt;". An apostrophe stays, because the
// elements here put attributes in double quotes.
std::string EscapeXmlAttribute(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c; break;
        }
    }
    return out;
}

// ---- Writing -------------------------------------------------------------------------------------

VersionDocumentWriter::VersionDocumentWriter(const std::string& program) {
    AppendElement("<version program=\"" + EscapeXmlAttribute(program) + "\">");
}

void VersionDocumentWriter::AddRecord(const std::string& program, const std::string& component,
                                      const std::string& version) {
    AppendElement("<record program=\"" + EscapeXmlAttribute(program) + "\" component=\"" +
                  EscapeXmlAttribute(component) + "\" version=\"" + EscapeXmlAttribute(version) + "\" />");
}

std::string VersionDocumentWriter::Finish() {
    document_ += "</version>";
    return std::move(document_);
}

// Example: an "&amp;" starting at index 1019 has its ';' at 1023, past the last index kept (1022),
// so the cut moves back to 1019. With the ';' below the limit the entity is whole and the cut
// stays at 1023. This relies on callers escaping attributes first, so that each '&' starts an
// entity.
void VersionDocumentWriter::AppendElement(const std::string& element) {
    size_t length = std::min(element.size(), kElementLimit);
    if (length < element.size()) {
        // A cut inside an entity would leave a bare '&'; the cut goes before it.
        const size_t amp = element.rfind('&', length - 1);
        if (amp != std::string::npos && element.find(';', amp) >= length) {
            length = amp;
        }
    }
    document_.append(element, 0, length);
}

std::string WriteVersionDocument(const std::string& programText, const std::vector<ComponentRecord>& records) {
    VersionDocumentWriter writer(programText);
    for (const ComponentRecord& record : records) {
        writer.AddRecord(record.program.ToString(), record.component.ToString(), record.version);
    }
    return writer.Finish();
}

// ---- Answer texts --------------------------------------------------------------------------------

void AnswerText::Append(const char* text, int length) {
    if (text != nullptr && length > 0) {
        text_.append(text, static_cast<size_t>(length));
    }
}

// The scans stop where they meet, so "\r\n" alone gives first == last == 2 and an empty result.
// Clearing text_ also lets the reader call this just to drop leftovers.
std::string AnswerText::Take() {
    size_t first = 0;
    size_t last = text_.size();
    while (first < last && IsLineEnd(text_[first])) {
        ++first;
    }
    while (last > first && IsLineEnd(text_[last - 1])) {
        --last;
    }
    std::string out = text_.substr(first, last - first);
    text_.clear();
    return out;
}

// ---- Reading -------------------------------------------------------------------------------------

VersionAnswerReader::VersionAnswerReader(const std::vector<ComponentRecord>& sent)
    : unanswered_(sent.begin(), sent.end()) {}

// Resets only the per-element state: unanswered_ and answers carry over, so a second call on the
// same reader matches just the records still open.
bool VersionAnswerReader::Parse(const char* data, size_t size) {
    program_.clear();
    current_ = nullptr;
    text_.Take();
    return Detail::ParseXmlText(data, size, this, OnStart, OnEnd, OnText);
}

void VersionAnswerReader::OnStart(void* user, const char* name, const char** attributes) {
    auto* reader = static_cast<VersionAnswerReader*>(user);
    if (std::strcmp(name, "record") != 0) {
        return;
    }
    for (int i = 0; attributes[i] != nullptr; i += 2) {
        reader->OnAttribute(attributes[i], attributes[i + 1]);
    }
}

void VersionAnswerReader::OnAttribute(const char* name, const char* value) {
    if (std::strcmp(name, "program") == 0) {
        program_ = value;
        return;
    }
    // A component that comes before its program finds program_ empty and is ignored, so that
    // element answers nothing.
    if (std::strcmp(name, "component") != 0 || program_.empty()) {
        return;
    }
    const FourCharCode program = FourCharCode::FromString(program_);
    for (auto it = unanswered_.begin(); it != unanswered_.end(); ++it) {
        if (FourCharCode::Equals(it->program, program) && FourCharCode::EqualsText(it->component, value)) {
            // An entry of the same codes that is there already stays as it is.
            current_ = &answers.emplace(*it, std::string()).first->first;
            // current_ points at the key copied into answers, not at the list entry, so it
            // survives this erase, and map nodes stay put when later answers are added. Erasing
            // keeps a second element from matching the same sent record.
            unanswered_.erase(it);
            text_.Take();
            return;
        }
    }
}

void VersionAnswerReader::OnEnd(void* user, const char* name) {
    auto* reader = static_cast<VersionAnswerReader*>(user);
    if (std::strcmp(name, "record") != 0) {
        return;
    }
    if (reader->current_ != nullptr) {
        std::string text = reader->text_.Take();
        // With no text the entry made in OnAttribute keeps its value: empty, or what an earlier
        // record with the same key received.
        if (!text.empty()) {
            reader->answers[*reader->current_] = std::move(text);
        }
    }
    // Without this, a following record that matches nothing would overwrite this answer, and one
    // without a program would borrow this one's.
    reader->program_.clear();
    reader->current_ = nullptr;
}

void VersionAnswerReader::OnText(void* user, const char* text, int length) {
    auto* reader = static_cast<VersionAnswerReader*>(user);
    if (reader->current_ != nullptr) {
        reader->text_.Append(text, length);
    }
}

bool ReadComponentAnswers(const char* data, size_t size, const std::vector<ComponentRecord>& sent,
                          ComponentAnswers* out) {
    VersionAnswerReader reader(sent);
    if (!reader.Parse(data, size)) {
        return false;
    }
    if (out != nullptr) {
        *out = std::move(reader.answers);
    }
    return true;
}

// ---- Posting -------------------------------------------------------------------------------------

bool PostVersionDocument(const std::string& programText, const char* url, const std::vector<ComponentRecord>& records,
                         ComponentAnswers* out, const LogCallback& log, const std::function<void(int32_t)>& status) {
    if (url == nullptr) {
        return false;
    }
    const std::string document = WriteVersionDocument(programText, records);
    auto response = std::make_shared<Zentrova::URL::StringBuffer>();
    Zentrova::URL::CallbackPtr request;
    Zentrova::URL::Post(&request, document.c_str(), nullptr, response, kPostTimeoutMs);
    // request keeps the object alive, so http stays valid after the loop, where the log reads the
    // HTTP status from it.
    auto* http = static_cast<Zentrova::URL::HttpCallback*>(request.get());
    int attempts = 0;
    int32_t lastCode = 0;
    bool ok = false;
    while (attempts < kPostAttempts && !ok) {
        ++attempts;
        const bool completed = Zentrova::URL::Perform(url, request);
        lastCode = http->result.load();
        if (status) {
            status(lastCode);
        }
        const std::string& body = response->Text();
        // New for each attempt, so nothing read before a parse error reaches the caller.
        ComponentAnswers answers;
        if (completed && lastCode == Zentrova::URL::kResultSuccess && !body.empty() &&
            ReadComponentAnswers(body.data(), body.size(), records, &answers)) {
            if (out != nullptr) {
                *out = std::move(answers);
            }
            ok = true;
        } else if (attempts < kPostAttempts) {
            // Done only when another attempt follows: after the last one, the log below still
            // needs its status and response text.
            Zentrova::URL::ResetDownloadState(request);
        }
    }
    if (!log) {
        return ok;
    }
    // One buffer serves all the lines, so a log function that keeps a text must copy it before
    // returning.
    char line[Duvaz::Util::kFormatBufferSize];
    // A first attempt that succeeds gets no such line. The number in it is the HTTP status, while
    // the Status line below gives the URL result code.
    if (attempts >= 2) {
        Duvaz::Util::Sprintf1024(line, "--http_patch_%s_%d\n%s\n%d", ok ? "success_after_failure" : "error",
                                 http->statusCode.load(), url, attempts);
        log(line);
    }
    Duvaz::Util::Sprintf1024(line, "--Post to Patch Service %s (%d attempts).", ok ? "succeeded" : "failed", attempts);
    log(line);
    Duvaz::Util::Sprintf1024(line, "--URL: %s -- Status: %d", url, lastCode);
    log(line);
    Duvaz::Util::Sprintf1024(line, "--Post Data: %s", document.c_str());
    log(line);
    if (!response->Text().empty()) {
        Duvaz::Util::Sprintf1024(line, "--Response: %s", response->Text().c_str());
        log(line);
    }
    return ok;
}

// Each attempt overwrites the catalog's status, so the last one's code remains; a null url returns
// before any attempt and leaves the old code.
bool ComponentCatalog::PostVersionReport(const char* url, const std::vector<ComponentRecord>& records,
                                         ComponentAnswers* out, const LogCallback& log) {
    return PostVersionDocument(GetProgramText(), url, records, out, log,
                               [this](int32_t code) { SetLastPostStatus(code); });
}

}  // namespace Version
