// A report as one ZIP package in memory, laid out by the Open Packaging Conventions: the issue
// document "ReportedIssue.xml", the attached files, the relationships part "_rels/.rels" and the
// content-types part "[Content_Types].xml". Every entry is deflated (zlib's default level), has no
// extra field, comment or password, and says that its name is UTF-8; the generated entries carry the
// current local time, an attached file its own modification time. Files are copied through one 1 MiB
// buffer; the archive itself is kept whole in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "report-dialog/Core/Report.h"
#include "report-dialog/Package/ReportXml.h"

inline constexpr size_t kMaxRelationships = 100;
inline constexpr size_t kMaxContentTypes = 102;
inline constexpr size_t kMaxPartNames = 102;
inline constexpr size_t kCopyBufferBytes = 1024 * 1024;

class ReportPackage {
public:
    ReportPackage();
    ~ReportPackage();
    ReportPackage(const ReportPackage&) = delete;
    ReportPackage& operator=(const ReportPackage&) = delete;

    // Creates the archive over a new memory file; false when that fails.
    bool Open();
    // One entry of bytes with the current time; true when every write succeeded.
    bool AddMemoryFile(const char* name, const void* bytes, size_t length);
    // One entry copied from a file (its modification time); false, without an entry, when the file
    // cannot be opened or is no regular file, and false when a read or write fails (the entry is
    // closed all the same).
    bool AddDiskFile(const char* name, const char* path);
    // Records "/name" (backslashes made "/") for the relationships part; types 2 and 3 record nothing.
    bool AddRelationship(const char* name, int32_t type);
    // A default entry for the name's extension (once), or an override for a name without one.
    bool AddContentType(const char* name);
    // AddMemoryFile, AddRelationship and AddContentType, each only after the one before succeeded.
    bool AddPart(int32_t type, const char* name, const void* bytes, size_t length);
    // An attached file under a name unique among the parts (without regard to case): the name, else
    // the name with "-01" to "-99" and then "-100" and on before its last "."; then AddDiskFile,
    // AddRelationship and AddContentType, each only after the one before succeeded.
    bool AddAttachment(const char* name, const char* path);
    // Writes the relationships and content-types parts and closes the archive; Archive() then holds
    // it. False when a part failed or no archive came back.
    bool Finish();

    const std::string& Archive() const { return archive_; }
    std::string ReleaseArchive() { return std::move(archive_); }
    const std::vector<Relationship>& Relationships() const { return relationships_; }
    const std::vector<ContentType>& ContentTypes() const { return contentTypes_; }
    // The name AddAttachment would choose for name now; "" when the part list is full.
    std::string UniquePartName(const std::string& name) const;

    // Called by the memory file when the archive closes.
    void TakeArchive(std::string bytes) { archive_ = std::move(bytes); archiveTaken_ = true; }

private:
    bool OpenEntry(const char* name, const struct tm& localTime);

    void* zip_ = nullptr;
    std::unique_ptr<char[]> copyBuffer_;
    std::string archive_;
    bool archiveTaken_ = false;
    std::vector<Relationship> relationships_;
    std::vector<ContentType> contentTypes_;
    std::vector<std::string> partNames_;  // lower case
};

// The package of the report: the issue, each of the report's files in order (named by the part of its
// path behind the last "/" or backslash; a file that cannot be read has no entry), the relationships
// and the content types. False when the archive could not be made.
bool BuildReportPackage(const CReport& report, std::string* archive);
