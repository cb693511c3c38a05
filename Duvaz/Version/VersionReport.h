// The version document that the agent exchanges with the maker's patch service, and the version report
// that sends the installed component versions in it.
//
// A request is one "version" element naming a program, holding one empty "record" element per
// question (program, component, version attributes); the service answers with "record" elements whose
// text is the answer. The writer and the answer text rules here serve both the remote versioners
// (Duvaz/Versioning) and the report: every attribute is escaped, each element is cut to 1023
// characters (never inside an escape), and an answer is the record's text runs joined with the
// carriage returns and line feeds at both ends removed.
//
// The report (ComponentCatalog::PostVersionReport) posts the catalog's records, makes up to ten
// attempts one after the other, reads the answer into one text per sent record and logs the exchange
// through the caller's function. It blocks the calling thread for the attempts (up to 60 s each) and
// takes no lock; it may run on several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "Duvaz/Version/VersionNumber.h"

namespace Version {

using ComponentAnswers = std::map<ComponentRecord, std::string, ComponentKey>;
using LogCallback = std::function<void(const char* text)>;

// The text with '&', '<', '>' and '"' written as entities.
std::string EscapeXmlAttribute(const std::string& text);

// Builds one request document: "<version program=...>", the records, "</version>", with no
// declaration and nothing between the elements.
class VersionDocumentWriter {
public:
    explicit VersionDocumentWriter(const std::string& program);
    void AddRecord(const std::string& program, const std::string& component, const std::string& version);
    // The document with its closing tag.
    std::string Finish();

private:
    void AppendElement(const std::string& element);
    std::string document_;
};

// The text of one answer record, gathered from its character-data runs.
class AnswerText {
public:
    void Append(const char* text, int length);
    // The runs joined, CR and LF removed from both ends; empty when nothing else was there. Starts
    // over for the next record.
    std::string Take();

private:
    std::string text_;
};

// The request for the records: each record's program and component codes and its version text.
std::string WriteVersionDocument(const std::string& programText, const std::vector<ComponentRecord>& records);

// Reads one answer: each "record" element answers the first sent record not yet answered whose
// program equals the element's "program" (as a four-character code) and whose component matches its
// "component" attribute; every attribute is read whatever its position. Records that are answered
// get an entry even when their text is empty.
class VersionAnswerReader {
public:
    explicit VersionAnswerReader(const std::vector<ComponentRecord>& sent);
    // False when the text is not well-formed XML; answers then holds what was read before the error.
    bool Parse(const char* data, size_t size);

    ComponentAnswers answers;

private:
    static void OnStart(void* user, const char* name, const char** attributes);
    static void OnEnd(void* user, const char* name);
    static void OnText(void* user, const char* text, int length);
    void OnAttribute(const char* name, const char* value);

    std::list<ComponentRecord> unanswered_;
    std::string program_;
    const ComponentRecord* current_ = nullptr;
    AnswerText text_;
};

// VersionAnswerReader over the text; out is replaced only when the text parses.
bool ReadComponentAnswers(const char* data, size_t size, const std::vector<ComponentRecord>& sent,
                          ComponentAnswers* out);

// The exchange behind every version report: the document of the records under the program text,
// posted to the URL with up to ten attempts; status receives each attempt's URL result code. An
// attempt succeeds when the request completed with code 0 and an answer that is not empty and parses;
// its answers then replace *out (which is otherwise untouched). The log function, when given, gets the
// texts of the exchange afterwards. True when an attempt succeeded.
bool PostVersionDocument(const std::string& programText, const char* url, const std::vector<ComponentRecord>& records,
                         ComponentAnswers* out, const LogCallback& log, const std::function<void(int32_t)>& status);

}  // namespace Version
