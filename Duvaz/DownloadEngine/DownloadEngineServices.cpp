#include "Duvaz/DownloadEngine/DownloadEngineServices.h"

#include <expat.h>

#include <cstring>
#include <list>
#include <memory>

#include "Duvaz/Util/Util.h"
#include "System/URL/URL.h"

namespace Version {

namespace {

constexpr uint32_t kPostTimeoutMs = 60000;
constexpr int kPostAttempts = 10;

struct AnswerReader {
    const std::vector<ComponentRecord>* sent = nullptr;
    std::list<ComponentRecord> unanswered;
    ComponentAnswers answers;
    std::string program;
    const ComponentRecord* current = nullptr;
};

void OnAnswerStart(void* data, const XML_Char* name, const XML_Char** attributes) {
    auto* reader = static_cast<AnswerReader*>(data);
    if (std::strcmp(name, "record") != 0) {
        return;
    }
    for (int i = 0; attributes[i] != nullptr; i += 2) {
        const char* key = attributes[i];
        const char* value = attributes[i + 1];
        if (std::strcmp(key, "program") == 0) {
            reader->program = value;
        } else if (std::strcmp(key, "component") == 0 && !reader->program.empty()) {
            const FourCharCode program = FourCharCode::FromString(reader->program);
            for (auto it = reader->unanswered.begin(); it != reader->unanswered.end(); ++it) {
                if (FourCharCode::Equals(it->program, program) && FourCharCode::EqualsText(it->component, value)) {
                    auto placed = reader->answers.emplace(*it, std::string()).first;
                    reader->current = &placed->first;
                    reader->unanswered.erase(it);
                    break;
                }
            }
        }
    }
}

void OnAnswerEnd(void* data, const XML_Char* name) {
    auto* reader = static_cast<AnswerReader*>(data);
    if (std::strcmp(name, "record") == 0) {
        reader->program.clear();
        reader->current = nullptr;
    }
}

void OnAnswerText(void* data, const XML_Char* text, int length) {
    auto* reader = static_cast<AnswerReader*>(data);
    if (reader->current == nullptr || length <= 0 || text[0] == '\n' || text[0] == '\r') {
        return;
    }
    reader->answers[*reader->current].assign(text, static_cast<size_t>(length));
}

}  // namespace

std::string WriteVersionDocument(const std::string& programText, const std::vector<ComponentRecord>& records) {
    char piece[Duvaz::Util::kFormatBufferSize];
    Duvaz::Util::Sprintf1024(piece, "<version program=\"%s\">", programText.c_str());
    std::string document = piece;
    for (const ComponentRecord& record : records) {
        Duvaz::Util::Sprintf1024(piece, "<record program=\"%s\" component=\"%s\" version=\"%s\" />",
                                 record.program.ToString().c_str(), record.component.ToString().c_str(),
                                 record.version.c_str());
        document += piece;
    }
    return document + "</version>";
}

bool ReadComponentAnswers(const char* data, size_t size, const std::vector<ComponentRecord>& sent,
                          ComponentAnswers* out) {
    AnswerReader reader;
    reader.sent = &sent;
    reader.unanswered.assign(sent.begin(), sent.end());
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (parser == nullptr) {
        return false;
    }
    XML_SetUserData(parser, &reader);
    XML_SetElementHandler(parser, OnAnswerStart, OnAnswerEnd);
    XML_SetCharacterDataHandler(parser, OnAnswerText);
    const bool parsed = XML_Parse(parser, data, static_cast<int>(size), 1) == XML_STATUS_OK;
    XML_ParserFree(parser);
    if (parsed && out != nullptr) {
        *out = std::move(reader.answers);
    }
    return parsed;
}

bool PostComponentRecords(Duvaz::RemoteVersioner* versioner, const char* patchUrl,
                          const std::vector<ComponentRecord>& records, ComponentAnswers* out, const LogCallback& log) {
    if (versioner == nullptr || patchUrl == nullptr) {
        return false;
    }
    const std::string document = WriteVersionDocument(versioner->GetProgramText(), records);
    auto text = std::make_shared<Zentrova::URL::StringBuffer>();
    Zentrova::URL::CallbackPtr request;
    Zentrova::URL::Post(&request, document.c_str(), nullptr, text, kPostTimeoutMs);
    auto* http = static_cast<Zentrova::URL::HttpCallback*>(request.get());
    int attempts = 0;
    bool ok = false;
    while (attempts < kPostAttempts && !ok) {
        ++attempts;
        const bool completed = Zentrova::URL::Perform(patchUrl, request);
        versioner->SetResultCode(http->result.load());
        const std::string& body = text->Text();
        ComponentAnswers answers;
        if (completed && http->result.load() == 0 && !body.empty() &&
            ReadComponentAnswers(body.data(), body.size(), records, &answers)) {
            if (out != nullptr) {
                *out = std::move(answers);
            }
            ok = true;
            break;
        }
        if (attempts < kPostAttempts) {
            Zentrova::URL::ResetDownloadState(request);
        }
    }
    if (log) {
        char line[Duvaz::Util::kFormatBufferSize];
        if (attempts >= 2) {
            Duvaz::Util::Sprintf1024(line, "--http_patch_%s_%d\n%s\n%d", ok ? "success_after_failure" : "error",
                                     http->statusCode.load(), patchUrl, attempts);
            log(line);
        }
        Duvaz::Util::Sprintf1024(line, "--Post to Patch Service %s (%d attempts).", ok ? "succeeded" : "failed",
                                 attempts);
        log(line);
        Duvaz::Util::Sprintf1024(line, "--URL: %s -- Status: %d", patchUrl, versioner->GetResultCode());
        log(line);
        Duvaz::Util::Sprintf1024(line, "--Post Data: %s", document.c_str());
        log(line);
        if (!text->Text().empty()) {
            Duvaz::Util::Sprintf1024(line, "--Response: %s", text->Text().c_str());
            log(line);
        }
    }
    return ok;
}

}  // namespace Version
