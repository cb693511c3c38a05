// The three XML documents of a report package: the issue ("ReportedIssue.xml"), the relationships
// ("_rels/.rels") and the content types ("[Content_Types].xml"). Every line ends with CR LF.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "report-dialog/Core/Report.h"

// "&", "<", ">", '"' and "'" as entities, and every line end (LF, CR or CR LF) as CR LF.
void EscapeXmlText(std::string_view text, std::string* out);
// The declaration, CR LF, the root's start tag (with its attributes when there are any), CR LF, CR LF.
void WriteXmlDeclarationAndRoot(const char* root, const char* attributes, std::string* out);
// "<name>", the escaped text, "</name>", CR LF.
void WriteXmlTextElement(const char* name, std::string_view text, std::string* out);
// "</root>" and CR LF.
void WriteXmlRootEnd(const char* root, std::string* out);
// Whether text can name an element: a letter or "_" first, then letters, digits, "_", "-" and ".".
bool IsXmlElementName(std::string_view text);

// The issue: the tracker keys as elements named by their short names (a value's id in place of its
// text when it has one), "ReportedBy" from field 2, then the plain keys as name-value pairs and the set
// keys as name-value sets. Plain and set values that had to be repaired are left out.
std::string ComposeReportedIssue(const CReport& report);

// A relationship of the package.
enum RelationshipType : int32_t {
    kRelationshipReportedIssue = 0,
    kRelationshipAttachment = 1,
    kRelationshipRelationships = 2,  // never recorded
    kRelationshipContentTypes = 3,   // never recorded
};
struct Relationship {
    std::string target;
    int32_t type = kRelationshipAttachment;
};
std::string ComposeRelationships(const std::vector<Relationship>& relationships);

// A content type: a default for an extension, or an override for one part.
struct ContentType {
    std::string name;  // the extension, or the part name
    std::string type;
    bool isDefault = true;
};
std::string ComposeContentTypes(const std::vector<ContentType>& types);
// The content type of an extension (compared in lower case); "application/octet-stream" for others.
const char* ContentTypeForExtension(std::string_view extension);
