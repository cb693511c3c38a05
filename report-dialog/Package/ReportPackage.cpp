/*
 * Builds a zip package of a report in memory: the composed issue text, the attached files, and the
 * two parts that describe the package's relationships and content types. Minizip does the
 * compression and writes through a set of callbacks into a growing string, which goes to the
 * ReportPackage when the archive is closed. Each part added also notes its relationship and
 * content type, and Finish turns these notes into the last two entries. The calls must therefore
 * run in the order Open, the parts and attachments, Finish, and then the release of the archive,
 * as BuildReportPackage does.
 */
#include "report-dialog/Package/ReportPackage.h"

#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "System/Platform/File.h"

namespace {

namespace Platform = Zentrova::Platform;

// Bit 11 of a zip entry's general purpose flags marks its name as UTF-8.
constexpr uint32_t kUtf8NamesFlag = 1u << 11;

// Changes ASCII letters only, whatever the locale, so the bytes of UTF-8 names pass through
// unchanged.
std::string Lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// "/name" unless it starts with "/" or "\", every backslash made "/".
std::string PartTarget(const char* name) {
    std::string target = name;
    if (target.empty() || (target[0] != '/' && target[0] != '\\')) {
        target.insert(0, "/");
    }
    std::replace(target.begin(), target.end(), '\\', '/');
    return target;
}

// The memory file minizip writes the archive into; closing it hands the bytes to the package.
struct MemoryZipFile {
    ReportPackage* package = nullptr;
    std::string block;
    size_t position = 0;
};

voidpf OpenMemoryFile(voidpf opaque, const void*, int mode) {
    if ((mode & ZLIB_FILEFUNC_MODE_CREATE) == 0) {
        return nullptr;  // only a new archive is ever made
    }
    auto* file = new MemoryZipFile;
    // The opaque pointer is the package set in Open, so the package must stay at its address until
    // the archive is closed.
    file->package = static_cast<ReportPackage*>(opaque);
    return file;
}

uLong ReadMemoryFile(voidpf, voidpf stream, void* buffer, uLong size) {
    auto* file = static_cast<MemoryZipFile*>(stream);
    // A position past the end leaves nothing to read; without this test the unsigned subtraction
    // would wrap around.
    const size_t available = file->position < file->block.size() ? file->block.size() - file->position : 0;
    const size_t count = std::min<size_t>(available, size);
    memcpy(buffer, file->block.data() + file->position, count);
    file->position += count;
    return static_cast<uLong>(count);
}

uLong WriteMemoryFile(voidpf, voidpf stream, const void* buffer, uLong size) {
    auto* file = static_cast<MemoryZipFile*>(stream);
    const size_t end = file->position + size;
    if (end > file->block.size()) {
        if (end > file->block.capacity()) {
            // Grows by half each time, so that many small writes do not each copy the whole
            // archive. From 256, a write that ends at 1000 goes through 384, 576 and 864 to 1296.
            size_t capacity = std::max<size_t>(file->block.capacity(), 256);
            while (capacity < end) {
                capacity += capacity / 2;
            }
            file->block.reserve(capacity);
        }
        // Only a write past the end makes the block longer; one inside it replaces bytes in place.
        // If a seek had left a gap, resize fills it with zeros.
        file->block.resize(end);
    }
    memcpy(file->block.data() + file->position, buffer, size);
    file->position = end;
    return size;
}

ZPOS64_T TellMemoryFile(voidpf, voidpf stream) { return static_cast<MemoryZipFile*>(stream)->position; }

long SeekMemoryFile(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    auto* file = static_cast<MemoryZipFile*>(stream);
    int64_t base = 0;
    if (origin == ZLIB_FILEFUNC_SEEK_CUR) {
        base = static_cast<int64_t>(file->position);
    } else if (origin == ZLIB_FILEFUNC_SEEK_END) {
        base = static_cast<int64_t>(file->block.size());
    } else if (origin != ZLIB_FILEFUNC_SEEK_SET) {
        return -1;
    }
    // The offset arrives unsigned; the cast turns a wrapped value back into a negative step. With
    // the position at 10, an offset of -4 leads to 6, while -11 is refused.
    const int64_t target = base + static_cast<int64_t>(offset);
    if (target < 0) {
        return -1;
    }
    file->position = static_cast<size_t>(target);
    return 0;
}

// Called by zipClose. The bytes are moved to the package before the file object made by
// OpenMemoryFile is deleted.
int CloseMemoryFile(voidpf, voidpf stream) {
    auto* file = static_cast<MemoryZipFile*>(stream);
    file->package->TakeArchive(std::move(file->block));
    delete file;
    return 0;
}

int MemoryFileError(voidpf, voidpf) { return 0; }

// Zip entries hold a local time without a zone, hence the conversion. The result is returned by
// value, so no shared buffer is involved.
struct tm LocalTimeOf(time_t when) {
    struct tm parts = {};
    localtime_r(&when, &parts);
    return parts;
}

}  // namespace

// The names of the package's own parts are taken from the start, in lower case because
// UniquePartName compares lower case. An attachment called "ReportedIssue.xml" thus becomes
// "ReportedIssue-01.xml".
ReportPackage::ReportPackage() : partNames_{"[content_types].xml", "reportedissue.xml"} {}

ReportPackage::~ReportPackage() {
    // An archive that was never finished is closed here to free minizip's state. This calls
    // TakeArchive on this object, which works because its members still exist while the
    // destructor's body runs.
    if (zip_ != nullptr) {
        zipClose(static_cast<zipFile>(zip_), nullptr);
    }
}

bool ReportPackage::Open() {
    zlib_filefunc64_def functions = {};
    functions.zopen64_file = &OpenMemoryFile;
    functions.zread_file = &ReadMemoryFile;
    functions.zwrite_file = &WriteMemoryFile;
    functions.ztell64_file = &TellMemoryFile;
    functions.zseek64_file = &SeekMemoryFile;
    functions.zclose_file = &CloseMemoryFile;
    functions.zerror_file = &MemoryFileError;
    functions.opaque = this;
    // The name just reaches OpenMemoryFile, which ignores it; no file of that name is made on
    // disk.
    zip_ = zipOpen2_64("ZentrovaError.zip", APPEND_STATUS_CREATE, nullptr, &functions);
    return zip_ != nullptr;
}

bool ReportPackage::OpenEntry(const char* name, const struct tm& localTime) {
    zip_fileinfo info = {};
    info.tmz_date.tm_sec = static_cast<uInt>(localTime.tm_sec);
    info.tmz_date.tm_min = static_cast<uInt>(localTime.tm_min);
    info.tmz_date.tm_hour = static_cast<uInt>(localTime.tm_hour);
    info.tmz_date.tm_mday = static_cast<uInt>(localTime.tm_mday);
    info.tmz_date.tm_mon = static_cast<uInt>(localTime.tm_mon);
    // tm counts years from 1900, so 124 becomes 2024. The month stays as it is, since minizip
    // counts it from 0 as well.
    info.tmz_date.tm_year = static_cast<uInt>(localTime.tm_year + 1900);
    // The null test makes adding a part fail cleanly before Open and after Finish. The negative
    // window size asks for raw deflate data without a zlib header, as zip entries require.
    return zip_ != nullptr &&
           zipOpenNewFileInZip4_64(static_cast<zipFile>(zip_), name, &info, nullptr, 0, nullptr, 0, nullptr,
                                   Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL,
                                   Z_DEFAULT_STRATEGY, nullptr, 0, 0, kUtf8NamesFlag, 0) == ZIP_OK;
}

bool ReportPackage::AddMemoryFile(const char* name, const void* bytes, size_t length) {
    if (!OpenEntry(name, LocalTimeOf(time(nullptr)))) {
        return false;
    }
    bool written = true;
    const char* at = static_cast<const char*>(bytes);
    while (written && length > 0) {
        // Minizip takes the length as an unsigned int, so a larger block is passed on in pieces. A
        // length of 0 skips the loop and leaves an empty entry.
        const unsigned piece = static_cast<unsigned>(std::min<size_t>(length, kCopyBufferBytes));
        written = zipWriteInFileInZip(static_cast<zipFile>(zip_), at, piece) == ZIP_OK;
        at += piece;
        length -= piece;
    }
    // The entry is closed first, even after a failed write, because an open entry would get in the
    // way of the next one.
    return zipCloseFileInZip(static_cast<zipFile>(zip_)) == ZIP_OK && written;
}

bool ReportPackage::AddDiskFile(const char* name, const char* path) {
    const int fd = Platform::OpenFile(path, Platform::kOpenRead, 0);
    if (fd < 0) {
        return false;
    }
    Platform::FileStatus status;
    // The entry is opened last, once the file is known to be a regular one, so the early return
    // leaves no entry open. Its time is the file's last modification, not the time of packing.
    if (!Platform::StatusOfDescriptor(fd, &status) || !status.isRegular ||
        !OpenEntry(name, LocalTimeOf(static_cast<time_t>(status.modifiedSeconds)))) {
        Platform::CloseFile(fd);
        return false;
    }
    // Allocated for the first file and used again for the later ones.
    if (!copyBuffer_) {
        copyBuffer_ = std::make_unique<char[]>(kCopyBufferBytes);
    }
    bool copied = true;
    for (;;) {
        // Fill the buffer (a read may come back short before the end of the file).
        size_t filled = 0;
        bool failed = false;
        while (filled < kCopyBufferBytes) {
            const long count = Platform::ReadFile(fd, copyBuffer_.get() + filled, kCopyBufferBytes - filled, -1);
            if (count < 0) {
                // An interrupted read is simply tried again; any other error ends the filling.
                failed = !Platform::IsInterruptedFileError(Platform::FileErrno());
                if (failed) {
                    break;
                }
                continue;
            }
            if (count == 0) {
                break;
            }
            filled += static_cast<size_t>(count);
        }
        // Bytes that were read before an error are still written, and the error is looked at
        // afterwards.
        if (filled > 0 &&
            zipWriteInFileInZip(static_cast<zipFile>(zip_), copyBuffer_.get(), static_cast<unsigned>(filled)) != ZIP_OK) {
            copied = false;
            break;
        }
        if (failed) {
            copied = false;
            break;
        }
        // A buffer that is not full means the end was reached. A file of exactly one buffer takes
        // a second round, which reads nothing and stops here.
        if (filled < kCopyBufferBytes) {
            break;  // the end of the file
        }
    }
    Platform::CloseFile(fd);
    return zipCloseFileInZip(static_cast<zipFile>(zip_)) == ZIP_OK && copied;
}

bool ReportPackage::AddRelationship(const char* name, int32_t type) {
    // The parts that describe the package are not listed among its relationships, but they count
    // as success so that AddPart goes on.
    if (type == kRelationshipRelationships || type == kRelationshipContentTypes) {
        return true;
    }
    if (relationships_.size() >= kMaxRelationships) {
        return false;
    }
    relationships_.push_back({PartTarget(name), type});
    return true;
}

bool ReportPackage::AddContentType(const char* name) {
    const char* dot = strrchr(name, '.');
    // Without an extension the part is listed by its own name: "core" gives an entry for "/core".
    if (dot == nullptr) {
        if (contentTypes_.size() >= kMaxContentTypes) {
            return false;
        }
        contentTypes_.push_back({PartTarget(name), "application/octet-stream", false});
        return true;
    }
    const std::string extension = Lower(dot + 1);
    // One default entry serves all parts with the same extension: "a.TXT" and "b.txt" share "txt".
    // The search comes before the limit, so a known extension is still accepted when the list is
    // full.
    for (const ContentType& present : contentTypes_) {
        if (present.isDefault && present.name == extension) {
            return true;
        }
    }
    if (contentTypes_.size() >= kMaxContentTypes) {
        return false;
    }
    contentTypes_.push_back({extension, ContentTypeForExtension(extension), true});
    return true;
}

bool ReportPackage::AddPart(int32_t type, const char* name, const void* bytes, size_t length) {
    return AddMemoryFile(name, bytes, length) && AddRelationship(name, type) && AddContentType(name);
}

// Tries the name itself, then numbers before the extension: a second "log.txt" becomes
// "log-01.txt", a third "log-02.txt". Case is ignored in the comparison but kept in the result. An
// empty result means that the list is full or the name was empty.
std::string ReportPackage::UniquePartName(const std::string& name) const {
    if (partNames_.size() >= kMaxPartNames) {
        return {};
    }
    const size_t dot = name.rfind('.');
    const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    const std::string extension = dot == std::string::npos ? std::string() : name.substr(dot);
    std::string candidate = name;
    // The list is bounded, so a free number is found within its size.
    for (unsigned number = 1;; ++number) {
        if (std::find(partNames_.begin(), partNames_.end(), Lower(candidate)) == partNames_.end()) {
            return candidate;
        }
        char suffix[16];
        snprintf(suffix, sizeof(suffix), "-%02u", number);
        candidate = stem + suffix + extension;
    }
}

bool ReportPackage::AddAttachment(const char* name, const char* path) {
    const std::string chosen = UniquePartName(name);
    if (chosen.empty()) {
        return false;
    }
    // The name is taken before the copy starts, because a copy that fails midway can already have
    // put an entry of that name into the archive.
    partNames_.push_back(Lower(chosen));
    return AddDiskFile(chosen.c_str(), path) && AddRelationship(chosen.c_str(), kRelationshipAttachment) &&
           AddContentType(chosen.c_str());
}

bool ReportPackage::Finish() {
    if (zip_ == nullptr) {
        return false;
    }
    const std::string relationships = ComposeRelationships(relationships_);
    // Composed when all relationships are known. Adding this part also registers the content type
    // of its own extension, "rels".
    bool parts = AddPart(kRelationshipRelationships, "_rels/.rels", relationships.data(), relationships.size());
    if (parts) {
        // The type of this part is registered before the list is composed, and the part goes in
        // last, so that the list covers all the others.
        parts = AddContentType("[Content_Types].xml");
        const std::string types = ComposeContentTypes(contentTypes_);
        parts = parts && AddMemoryFile("[Content_Types].xml", types.data(), types.size());
    }
    // Closed even if a part failed, which frees minizip's state and triggers CloseMemoryFile.
    // Clearing zip_ keeps the destructor from closing it a second time.
    const bool closed = zipClose(static_cast<zipFile>(zip_), nullptr) == ZIP_OK;
    zip_ = nullptr;
    return parts && closed && archiveTaken_;
}

// "archive" is assigned only after Finish has succeeded; on failure the caller's string is left as
// it was.
bool BuildReportPackage(const CReport& report, std::string* archive) {
    ReportPackage package;
    if (!package.Open()) {
        return false;
    }
    const std::string issue = ComposeReportedIssue(report);
    package.AddPart(kRelationshipReportedIssue, "ReportedIssue.xml", issue.data(), issue.size());
    for (uint32_t i = 0; i < report.FileCount(); ++i) {
        const std::string path = report.FileAt(i);
        // Both kinds of separator are accepted, so "logs/a.txt" and "logs\a.txt" are both packed
        // as "a.txt".
        const size_t separator = path.find_last_of("/\\");
        const std::string name = separator == std::string::npos ? path : path.substr(separator + 1);
        package.AddAttachment(name.c_str(), path.c_str());
    }
    if (!package.Finish()) {
        return false;
    }
    *archive = package.ReleaseArchive();
    return true;
}
