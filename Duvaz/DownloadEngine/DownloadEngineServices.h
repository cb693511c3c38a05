// Services of the versioning subsystem that the download configuration calls, kept to what it
// needs until that subsystem lands here: the patch-service client that keeps its last result code,
// and the version report that posts component records and reads one answer text per record. The
// codes and records are the component version reader's (Duvaz/Version).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Duvaz/Version/VersionNumber.h"

namespace Version {

using ComponentAnswers = std::map<ComponentRecord, std::string, ComponentKey>;
using LogCallback = std::function<void(const char* text)>;

}  // namespace Version

namespace Duvaz {

// The patch-service client of one product: its program text (sent in version documents) and the
// result code of its last request (0 before any).
class RemoteVersioner {
public:
    explicit RemoteVersioner(std::string programText) : programText_(std::move(programText)) {}
    virtual ~RemoteVersioner() = default;

    const std::string& GetProgramText() const { return programText_; }
    int32_t GetResultCode() const { return resultCode_; }
    void SetResultCode(int32_t code) { resultCode_ = code; }

private:
    std::string programText_;
    int32_t resultCode_ = 0;
};

}  // namespace Duvaz

namespace Version {

// The version document of the records: "<version program=...>", one "<record program= component=
// version= />" per record, "</version>".
std::string WriteVersionDocument(const std::string& programText, const std::vector<ComponentRecord>& records);
// Reads an answer document: each "record" element answers the first not-yet-answered sent record of
// its program (first four characters) and component, with the last piece of its text that does not
// start a new line. False when the document is not well-formed XML; out is then untouched.
bool ReadComponentAnswers(const char* data, size_t size, const std::vector<ComponentRecord>& sent,
                          ComponentAnswers* out);
// Posts the version document of the records to the patch URL (time-out 60000 ms, at most 10
// attempts) and reads the first answer that parses into out; the versioner keeps each attempt's
// result code. Log lines of the exchange go to log. True when an answer was read.
bool PostComponentRecords(Duvaz::RemoteVersioner* versioner, const char* patchUrl,
                          const std::vector<ComponentRecord>& records, ComponentAnswers* out, const LogCallback& log);

}  // namespace Version
