// The version document as the remote versioners speak it: a versioner builds its request records,
// LdapXml writes them as the request (Duvaz/Version/VersionReport.h has the document's form) and reads
// the service's answer back into the same records, then hands them to the versioner's ApplyAnswer.
//
// Every word of a request (the program and each record's program, component and version) must be a
// request word, at most 16 characters of [A-Za-z0-9_-]: a request that would carry another text is
// not written (Format answers false). An answer value is the record element's text runs joined, with
// CR and LF removed at both ends.
//
// No lock: a versioner's owner serialises its queries.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "Duvaz/Version/VersionReport.h"

namespace Duvaz {

// A text that may travel in a request to the patch service: up to 16 (at least minimum) characters of
// [A-Za-z0-9_-].
bool IsRequestWord(const std::string& text, size_t minimum = 0);

namespace Versioning {

// One question of a request and its answer. fields: 0 program, 1 component, 2 never given, 3 version.
struct Record {
    std::vector<std::string> fields;
    std::string value;
};

// The field at index; the list first grows with empty texts to hold it.
std::string& GetRecordField(Record& record, size_t index);

class IFormatter {
public:
    virtual ~IFormatter() = default;
    // The request for the query text into *out; false (out untouched) when it cannot be written.
    virtual bool Format(const std::string& query, std::string* out) = 0;
};

class IParser {
public:
    virtual ~IParser() = default;
    // Reads an answer into the records and applies it; false when the text is not well-formed XML or
    // the versioner refused what it says.
    virtual bool Parse(const std::string& answer) = 0;
};

class LdapXml : public IFormatter, public IParser {
public:
    ~LdapXml() override = default;

    // BuildRequest(query), then the document of the records; false when a word is no request word.
    bool Format(const std::string& query, std::string* out) override;
    // An empty text goes straight to ApplyAnswer with the values as they are. Otherwise an answer
    // "record" element (name compared exactly) is read attribute by attribute while each is taken:
    // "program" sets the answer's program; "component" (taken only after a program) picks the first
    // request record of that program and component; any other attribute ends the walk. The element's
    // text then becomes that record's value (an element with no text leaves it). A second answer for
    // one record replaces the first.
    bool Parse(const std::string& answer) override;

    // The request's program (the versioner's product code).
    virtual std::string GetProgram() const = 0;

    std::vector<Record> records;

protected:
    // Empties records and fills them for the next request.
    virtual void BuildRequest(const std::string& query) = 0;
    // Takes the answered values out of records.
    virtual bool ApplyAnswer() = 0;

    static std::string GetRecordProgram(const Record& record);
    static std::string GetRecordComponent(const Record& record);
    static std::string GetRecordVersion(const Record& record);

private:
    static void OnStart(void* user, const char* name, const char** attributes);
    static void OnEnd(void* user, const char* name);
    static void OnText(void* user, const char* text, int length);

    std::string currentProgram_;
    Record* currentRecord_ = nullptr;
    Version::AnswerText text_;
};

}  // namespace Versioning
}  // namespace Duvaz
