// Services of the versioning subsystem that the download configuration calls, kept to what it
// needs until that subsystem lands here: the four-character program and component codes, the
// component record with its order, the patch-service client that keeps its last result code, and
// the version report that posts component records and reads one answer text per record.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace Version {

// A program or component code: up to four characters and a terminating zero.
class FourCharCode {
public:
    FourCharCode() = default;
    // The text's first four characters, zero padded; null gives the empty code.
    static FourCharCode FromString(const char* text);
    static FourCharCode FromString(const std::string& text) { return FromString(text.c_str()); }
    // The four characters packed big-endian, each taken as a signed byte.
    uint32_t ToUInt32() const;
    // The non-zero characters in order.
    std::string ToString() const;
    static bool Equals(const FourCharCode& a, const FourCharCode& b) { return a.ToUInt32() == b.ToUInt32(); }
    static bool Less(const FourCharCode& a, const FourCharCode& b) { return a.ToUInt32() < b.ToUInt32(); }
    // True when the text is at most four characters and matches the code up to the code's end.
    static bool EqualsText(const FourCharCode& code, const char* text);

private:
    char chars_[5] = {};
};

// One component: program code, component code, location text, version text.
struct ComponentRecord {
    ComponentRecord() = default;
    ComponentRecord(const FourCharCode& program, const FourCharCode& component, std::string location,
                    std::string version)
        : program(program), component(component), location(std::move(location)), version(std::move(version)) {}

    FourCharCode program;
    FourCharCode component;
    std::string location;
    std::string version;
};

// Orders records by program code, then component code (packed values, unsigned); the texts take no part.
struct ComponentKey {
    static bool Less(const ComponentRecord& a, const ComponentRecord& b);
    bool operator()(const ComponentRecord& a, const ComponentRecord& b) const { return Less(a, b); }
};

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
