#include "report-dialog/Package/ReportXml.h"

#include <cstring>

namespace {

constexpr const char* kRelationshipsNamespace = "http://schemas.openxmlformats.org/package/2006/relationships";
constexpr const char* kContentTypesNamespace = "http://schemas.openxmlformats.org/package/2006/content-types";
constexpr const char* kIssueAttributes =
    "xmlns=\"http://schemas.datacontract.org/2004/07/Veridex.Models\" "
    "xmlns:i=\"http://www.w3.org/2001/XMLSchema-instance\"";

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool HasUsableValue(const CKey& key) {
    for (const CKeyValue& value : key.Values()) {
        if (!value.repaired) {
            return true;
        }
    }
    return false;
}

void QuotedAttribute(const char* name, std::string_view value, std::string* out) {
    *out += name;
    *out += "=\"";
    EscapeXmlText(value, out);
    *out += "\"";
}

}  // namespace

void EscapeXmlText(std::string_view text, std::string* out) {
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        switch (c) {
            case '&':
                *out += "&amp;";
                break;
            case '<':
                *out += "&lt;";
                break;
            case '>':
                *out += "&gt;";
                break;
            case '"':
                *out += "&quot;";
                break;
            case '\'':
                *out += "&#39;";
                break;
            case '\r':
                if (i + 1 < text.size() && text[i + 1] == '\n') {
                    ++i;
                }
                *out += "\r\n";
                break;
            case '\n':
                *out += "\r\n";
                break;
            default:
                *out += c;
        }
    }
}

void WriteXmlDeclarationAndRoot(const char* root, const char* attributes, std::string* out) {
    *out += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<";
    *out += root;
    if (attributes != nullptr && *attributes != '\0') {
        *out += " ";
        *out += attributes;
    }
    *out += ">\r\n\r\n";
}

void WriteXmlTextElement(const char* name, std::string_view text, std::string* out) {
    *out += "<";
    *out += name;
    *out += ">";
    EscapeXmlText(text, out);
    *out += "</";
    *out += name;
    *out += ">\r\n";
}

void WriteXmlRootEnd(const char* root, std::string* out) {
    *out += "</";
    *out += root;
    *out += ">\r\n";
}

bool IsXmlElementName(std::string_view text) {
    if (text.empty() || !(IsLetter(text[0]) || text[0] == '_')) {
        return false;
    }
    for (char c : text) {
        if (!(IsLetter(c) || IsDigit(c) || c == '_' || c == '-' || c == '.')) {
            return false;
        }
    }
    return true;
}

std::string ComposeReportedIssue(const CReport& report) {
    std::string out;
    WriteXmlDeclarationAndRoot("ReportedIssue", kIssueAttributes, &out);
    for (const auto& key : report.Keys()) {
        // A short name that cannot be an element would break the whole document.
        if (key->Kind() != kKeyTracker || key->Values().empty() || !IsXmlElementName(key->ShortName())) {
            continue;
        }
        const CKeyValue& first = key->Values().front();
        if (first.id != -1) {
            WriteXmlTextElement(key->ShortName(), std::to_string(static_cast<uint32_t>(first.id)), &out);
        } else {
            WriteXmlTextElement(key->ShortName(), first.text.c_str(), &out);
        }
    }
    out += "\r\n";
    if (const CKey* enteredBy = report.Field(kFieldEnteredBy)) {
        WriteXmlTextElement("ReportedBy", enteredBy->FirstText(), &out);
        out += "\r\n";
    }
    out += "<Metadata>\r\n<NameValuePairs>\r\n";
    for (const auto& key : report.Keys()) {
        if (key->Kind() != kKeyPlain || !HasUsableValue(*key)) {
            continue;
        }
        for (const CKeyValue& value : key->Values()) {
            if (value.repaired) {
                continue;
            }
            out += "\r\n\t<NameValuePair>\r\n\t\t";
            WriteXmlTextElement("Name", key->Name(), &out);
            out += "\t\t";
            WriteXmlTextElement("Value", value.text.c_str(), &out);
            out += "\t</NameValuePair>\r\n";
        }
    }
    out += "\r\n</NameValuePairs>\r\n\r\n<NameValueSets>\r\n";
    for (const auto& key : report.Keys()) {
        if (key->Kind() != kKeySet || !HasUsableValue(*key)) {
            continue;
        }
        out += "\r\n\t<NameValueSet>\r\n\t\t";
        WriteXmlTextElement("Name", key->ShortName(), &out);
        out += "\t\t\r\n\t<Values>\r\n\t\t";
        for (const CKeyValue& value : key->Values()) {
            if (!value.repaired) {
                WriteXmlTextElement("Value", value.text.c_str(), &out);
            }
        }
        out += "\r\n\t</Values>\r\n\t\t\t</NameValueSet>\r\n";
    }
    out += "\r\n</NameValueSets>\r\n\r\n\r\n</Metadata>\r\n\r\n";
    WriteXmlRootEnd("ReportedIssue", &out);
    return out;
}

std::string ComposeRelationships(const std::vector<Relationship>& relationships) {
    std::string out;
    const std::string attributes = std::string("xmlns=\"") + kRelationshipsNamespace + "\"";
    WriteXmlDeclarationAndRoot("Relationships", attributes.c_str(), &out);
    int number = 1;
    for (const Relationship& relationship : relationships) {
        out += "<Relationship Type=\"";
        out += relationship.type == kRelationshipReportedIssue ? "ReportedIssue" : "Attachment";
        out += "\" ";
        QuotedAttribute("Target", relationship.target, &out);
        out += " Id=\"R" + std::to_string(number++) + "\" />\r\n";
    }
    WriteXmlRootEnd("Relationships", &out);
    return out;
}

std::string ComposeContentTypes(const std::vector<ContentType>& types) {
    std::string out;
    const std::string attributes = std::string("xmlns=\"") + kContentTypesNamespace + "\"";
    WriteXmlDeclarationAndRoot("Types", attributes.c_str(), &out);
    for (const ContentType& type : types) {
        out += type.isDefault ? "<Default " : "<Override ";
        QuotedAttribute(type.isDefault ? "Extension" : "PartName", type.name, &out);
        out += " ";
        QuotedAttribute("ContentType", type.type, &out);
        out += " />\r\n";
    }
    WriteXmlRootEnd("Types", &out);
    return out;
}

const char* ContentTypeForExtension(std::string_view extension) {
    struct Known {
        const char* extension;
        const char* type;
    };
    static const Known kKnown[] = {
        {"bug", "text/plain"},  {"gif", "image/gif"},   {"jpeg", "image/jpg"},  {"jpg", "image/jpg"},
        {"png", "image/png"},   {"rels", "application/vnd.openxmlformats-package.relationships+xml"},
        {"tiff", "image/tiff"}, {"txt", "text/plain"},  {"xml", "text/xml"},    {"zip", "application/zip"},
    };
    std::string lower(extension);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    for (const Known& known : kKnown) {
        if (lower == known.extension) {
            return known.type;
        }
    }
    return "application/octet-stream";
}
