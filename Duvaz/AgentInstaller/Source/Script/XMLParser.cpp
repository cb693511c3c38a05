/*
 * Runs XML documents from an archive, a loose file or memory through one expat parser and on to a
 * derived class's handlers. The file loaders open a handle, wrap it in a Source and share
 * InternalLoad, which reads in fixed chunks; memory goes to expat directly. Read and parse
 * failures end a load at once and are returned as a status of their own, while open and handler
 * results collect in running_. An error from an earlier load therefore still shows in later
 * results, and it makes the file loaders return before they parse.
 */
#include "Duvaz/AgentInstaller/Source/Script/XMLParser.h"

#include <algorithm>
#include <climits>

#include "Duvaz/AgentInstaller/Source/Script/InstallerEngine.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerFile.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/Script/KVRFile.h"
#include "System/File/File.h"

// What a file load reads from: an opened archive file or an opened loose file.
class XMLParser::Source {
public:
    virtual ~Source() = default;
    // False when the size is not known.
    virtual bool GetSize(int64_t* size) = 0;
    // True only when all the requested bytes arrived.
    virtual bool Read(void* buffer, uint32_t length) = 0;
};

// Borrows the handle and does not close it, so the opened file must outlive this object.
class XMLParser::ArchiveSource : public Source {
public:
    explicit ArchiveSource(SFileHandle* file) : file_(file) {}
    bool GetSize(int64_t* size) override {
        *size = static_cast<int64_t>(SFileGetFileSizeEntry(file_));
        return *size >= 0;
    }
    bool Read(void* buffer, uint32_t length) override {
        uint32_t count = 0;
        // A short read is a failure, because InternalLoad never asks for more than the size says
        // is left.
        return SFileReadFile(file_, buffer, length, &count) && count == length;
    }

private:
    SFileHandle* file_;
};

class XMLParser::LooseSource : public Source {
public:
    explicit LooseSource(InstallerFile& file) : file_(file) {}
    bool GetSize(int64_t* size) override {
        uint32_t bytes = 0;
        if (file_.GetFileSize(&bytes).code >= kInstallerError) {
            return false;
        }
        *size = bytes;
        return true;
    }
    bool Read(void* buffer, uint32_t length) override { return file_.Read(length, buffer).code < kInstallerError; }

private:
    InstallerFile& file_;
};

// The parser is made once and reused for each load. The null encoding lets the document declare
// its own.
XMLParser::XMLParser() : parser_(XML_ParserCreate(nullptr)) {}

XMLParser::~XMLParser() {
    // XML_ParserCreate returns null when memory runs out.
    if (parser_ != nullptr) {
        XML_ParserFree(parser_);
    }
}

void XMLParser::PrepareParser() {
    // The reset comes first because it clears the user data and handlers, which must then be set
    // again for each document.
    XML_ParserReset(parser_, nullptr);
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &XMLParser::OnStartElement, &XMLParser::OnEndElement);
    XML_SetCharacterDataHandler(parser_, &XMLParser::OnCharacterData);
    // No external entity or external DTD is ever read; the amplification limits keep their defaults.
    XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);
}

InstallerStatus XMLParser::LoadFromArchive(uint64_t archive, uint32_t openFlags, const std::string& name) {
    KVRFile file;
    Merge(file.OpenWithFlags(name, archive, openFlags));
    // Looks at the running status and not just this open, so an error kept from an earlier load
    // also stops here.
    if (running_.code >= kInstallerError) {
        return running_;
    }
    ArchiveSource source(file.GetHandle());
    return InternalLoad(source, name);
}

InstallerStatus XMLParser::LoadFromFile(const std::string& path) {
    InstallerFile file;
    Merge(file.Open(path));
    if (running_.code >= kInstallerError) {
        return running_;
    }
    LooseSource source(file);
    return InternalLoad(source, path);
}

InstallerStatus XMLParser::LoadWithOverride(uint64_t archive, uint32_t openFlags, const std::string& name,
                                            int optional) {
    std::string openName = LocateInstallDiscFile(archive, openFlags, name);
    if (openName.empty()) {
        // Only the value 1 makes a missing file acceptable, and then a fresh success is returned
        // in place of the running status. Otherwise the name is tried as given, so that the open
        // reports the error.
        if (optional == 1) {
            return InstallerStatus();
        }
        openName = name;
    }
    if ((InstallerState::Instance().debugFlags & 1) != 0) {
        std::string loose = GetInstallerAppFolder() + ConvertToNativePath(openName);
        if (Zentrova::File::IsFile(loose.c_str())) {
            // Archive 0 makes the name a loose file's path, and the flags meant for the archive
            // are dropped with it.
            archive = 0;
            openFlags = 0;
            openName = loose;
        }
    }
    KVRFile file;
    Merge(file.OpenWithFlags(openName, archive, openFlags));
    if (running_.code < kInstallerError) {
        ArchiveSource source(file.GetHandle());
        // Merging here puts a read or parse failure into the running status too; LoadFromArchive
        // and LoadFromFile only return it.
        Merge(InternalLoad(source, openName));
    }
    return running_;
}

InstallerStatus XMLParser::InternalLoad(Source& source, const std::string& name) {
    InstallerStatus failure;
    int64_t size = 0;
    if (!source.GetSize(&size) || size < 0) {
        InstallerStatus::MakeError(&failure, FormatLocalizedString("{Error%dGettingSizeOf%s} (XMLParser::InternalLoad)", 0,
                                                                   ConvertToNativePath(name).c_str()));
        return failure;
    }
    PrepareParser();
    // An error from BeginDocument is merged and parsing goes on. A later read or parse failure
    // returns without calling EndDocument, so a derived class cannot count on that call for its
    // cleanup.
    Merge(BeginDocument());

    int64_t position = 0;
    for (;;) {
        const int64_t remaining = size - position;
        const uint32_t length = static_cast<uint32_t>(std::min<int64_t>(remaining, kChunkBytes));
        // A size of 131072 is done in one final step, while 131073 takes two, of 131072 bytes and
        // 1 byte. An empty file still gets one final step of length 0, which lets expat report
        // that no element was found.
        const bool final = remaining <= kChunkBytes;
        // The buffer belongs to expat and has to be asked for again before each XML_ParseBuffer
        // call.
        void* buffer = XML_GetBuffer(parser_, static_cast<int>(kChunkBytes));
        if (buffer == nullptr || (length > 0 && !source.Read(buffer, length))) {
            // No buffer is expat's own failure and has an expat error code; otherwise the source
            // could not deliver the bytes, and the message names the medium.
            if (buffer == nullptr) {
                InstallerStatus::MakeError(
                    &failure, FormatLocalizedString("Expat: %s at line %u of \"%s\". {ContactTechSupport} (XMLParser::InternalLoad)",
                                                    XML_ErrorString(XML_GetErrorCode(parser_)),
                                                    static_cast<unsigned>(XML_GetCurrentLineNumber(parser_)),
                                                    ConvertToNativePath(name).c_str()));
            } else {
                InstallerStatus::MakeError(
                    &failure,
                    FormatLocalizedString("{MediaError%dReading%sonDisk%s} {ContactTechSupport} (XMLParser::InternalLoad)", 0,
                                          ConvertToNativePath(name).c_str(), GetMediaNameForPath(name).c_str()));
            }
            return failure;
        }
        // The final flag tells expat that nothing follows, so elements still open become an error
        // in the last step.
        if (XML_ParseBuffer(parser_, static_cast<int>(length), final ? 1 : 0) == XML_STATUS_ERROR) {
            InstallerStatus::MakeError(
                &failure, FormatLocalizedString("Expat: %s at line %u of \"%s\". {ContactTechSupport} (XMLParser::InternalLoad)",
                                                XML_ErrorString(XML_GetErrorCode(parser_)),
                                                static_cast<unsigned>(XML_GetCurrentLineNumber(parser_)),
                                                ConvertToNativePath(name).c_str()));
            return failure;
        }
        if (final) {
            break;
        }
        // Only steps that are not final get here, and those have read a full chunk.
        position += kChunkBytes;
    }
    Merge(EndDocument());
    return running_;
}

InstallerStatus XMLParser::LoadXMLFromMemory(const void* data, size_t length) {
    PrepareParser();
    Merge(BeginDocument());
    InstallerStatus failure;
    // expat takes an int length; a larger document is parsed in int-sized pieces.
    const char* bytes = static_cast<const char*>(data);
    size_t offset = 0;
    // The body runs at least once, so a length of 0 still makes a final call and expat reports the
    // empty document.
    do {
        // With 3221225472 bytes the first piece is 2147483647 and the second 1073741825, and only
        // the second is marked final.
        const size_t piece = std::min<size_t>(length - offset, INT_MAX);
        const bool final = offset + piece == length;
        if (XML_Parse(parser_, bytes + offset, static_cast<int>(piece), final ? 1 : 0) == XML_STATUS_ERROR) {
            InstallerStatus::MakeError(&failure,
                                       FormatLocalizedString("Expat: %s at line %u. {ContactTechSupport} (XMLParser::LoadXMLFromMemory)",
                                                             XML_ErrorString(XML_GetErrorCode(parser_)),
                                                             static_cast<unsigned>(XML_GetCurrentLineNumber(parser_))));
            return failure;
        }
        offset += piece;
    } while (offset < length);
    Merge(EndDocument());
    return running_;
}

// The user pointer is the object set in PrepareParser. The name and attributes belong to expat and
// last only for this call, so a handler must copy what it keeps.
void XMLParser::OnStartElement(void* user, const XML_Char* name, const XML_Char** attributes) {
    auto* self = static_cast<XMLParser*>(user);
    self->Merge(self->StartElement(name, attributes));
}

void XMLParser::OnEndElement(void* user, const XML_Char* name) {
    auto* self = static_cast<XMLParser*>(user);
    self->Merge(self->EndElement(name));
}

// The text has no terminating NUL, so the length must be used. Expat may deliver one run of text
// in several calls, and handlers have to join the pieces.
void XMLParser::OnCharacterData(void* user, const XML_Char* text, int length) {
    auto* self = static_cast<XMLParser*>(user);
    self->Merge(self->CharacterData(text, length));
}
