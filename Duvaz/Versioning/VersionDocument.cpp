#include "Duvaz/Versioning/VersionDocument.h"

#include <cctype>
#include <cstring>

#include "Duvaz/Version/XmlText.h"

namespace Duvaz {

bool IsRequestWord(const std::string& text, size_t minimum) {
    if (text.size() < minimum || text.size() > 16) {
        return false;
    }
    for (const char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '_' && c != '-') {
            return false;
        }
    }
    return true;
}

namespace Versioning {

namespace {

constexpr size_t kProgramField = 0;
constexpr size_t kComponentField = 1;
constexpr size_t kVersionField = 3;

const std::string& FieldOrEmpty(const Record& record, size_t index) {
    static const std::string kEmpty;
    return index < record.fields.size() ? record.fields[index] : kEmpty;
}

}  // namespace

std::string& GetRecordField(Record& record, size_t index) {
    if (record.fields.size() <= index) {
        record.fields.resize(index + 1);
    }
    return record.fields[index];
}

std::string LdapXml::GetRecordProgram(const Record& record) { return FieldOrEmpty(record, kProgramField); }
std::string LdapXml::GetRecordComponent(const Record& record) { return FieldOrEmpty(record, kComponentField); }
std::string LdapXml::GetRecordVersion(const Record& record) { return FieldOrEmpty(record, kVersionField); }

bool LdapXml::Format(const std::string& query, std::string* out) {
    BuildRequest(query);
    const std::string program = GetProgram();
    if (!IsRequestWord(program)) {
        return false;
    }
    Version::VersionDocumentWriter writer(program);
    for (const Record& record : records) {
        const std::string recordProgram = GetRecordProgram(record);
        const std::string component = GetRecordComponent(record);
        const std::string version = GetRecordVersion(record);
        // Any other text could change what the service reads as a field.
        if (!IsRequestWord(recordProgram) || !IsRequestWord(component) || !IsRequestWord(version)) {
            return false;
        }
        writer.AddRecord(recordProgram, component, version);
    }
    if (out != nullptr) {
        *out = writer.Finish();
    }
    return true;
}

bool LdapXml::Parse(const std::string& answer) {
    currentRecord_ = nullptr;
    currentProgram_.clear();
    text_.Take();
    if (!answer.empty() &&
        !Version::Detail::ParseXmlText(answer.data(), answer.size(), this, OnStart, OnEnd, OnText)) {
        currentRecord_ = nullptr;
        return false;
    }
    currentRecord_ = nullptr;
    return ApplyAnswer();
}

void LdapXml::OnStart(void* user, const char* name, const char** attributes) {
    auto* self = static_cast<LdapXml*>(user);
    if (std::strcmp(name, "record") != 0) {
        return;
    }
    for (int i = 0; attributes[i] != nullptr; i += 2) {
        const char* key = attributes[i];
        const char* value = attributes[i + 1];
        if (std::strcmp(key, "program") == 0) {
            self->currentProgram_ = value;
        } else if (std::strcmp(key, "component") == 0 && !self->currentProgram_.empty()) {
            for (Record& record : self->records) {
                if (FieldOrEmpty(record, kProgramField) == self->currentProgram_ &&
                    FieldOrEmpty(record, kComponentField) == value) {
                    self->currentRecord_ = &record;
                    self->text_.Take();
                    break;
                }
            }
        } else {
            return;  // the walk ends at the first attribute that is not taken
        }
    }
}

void LdapXml::OnEnd(void* user, const char* name) {
    auto* self = static_cast<LdapXml*>(user);
    if (std::strcmp(name, "record") != 0) {
        return;
    }
    if (self->currentRecord_ != nullptr) {
        std::string text = self->text_.Take();
        if (!text.empty()) {
            self->currentRecord_->value = std::move(text);
        }
    }
    self->currentRecord_ = nullptr;
    self->currentProgram_.clear();
}

void LdapXml::OnText(void* user, const char* text, int length) {
    auto* self = static_cast<LdapXml*>(user);
    if (self->currentRecord_ != nullptr) {
        self->text_.Append(text, length);
    }
}

}  // namespace Versioning
}  // namespace Duvaz
