#include "System/Kevra/Enumerators.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "System/File/File.h"
#include "System/Kevra/ArchiveOpen.h"
#include "System/Kevra/FileLookup.h"
#include "System/Kevra/Library.h"

namespace Zentrova::Kevra {

namespace {

constexpr size_t kEnumPathSize = 1024;

std::string Lower(const std::string& text) {
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower;
}

bool StartsWithNoCase(const std::string& name, const std::string& prefix) {
    return name.size() >= prefix.size() && Lower(name.substr(0, prefix.size())) == Lower(prefix);
}

std::string Backslashed(std::string text) {
    std::replace(text.begin(), text.end(), '/', '\\');
    return text;
}

std::string Slashed(std::string text) {
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

uint32_t CopyOut(const std::string& text, char* buffer, uint32_t size, uint32_t code) {
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    (void)size;
    return code;
}

struct WalkContext {
    std::deque<std::string>* files;
    std::deque<std::string>* folders;
    bool addedFolder;
};

bool CollectEntry(const Zentrova::File::DirEntry* entry) {
    auto* context = static_cast<WalkContext*>(entry->context);
    std::string path = entry->directory;
    if (!path.empty() && path.back() != '/') {
        path += '/';
    }
    path += entry->name;
    if (entry->isDirectory != 0) {
        context->folders->push_back(path);
        context->addedFolder = true;
    } else {
        context->files->push_back(path);
    }
    return true;
}

}  // namespace

Enumerator::Enumerator(ArchiveRecord* archive, uint32_t flags) : archive_(archive), flags_(flags) {}

Enumerator::~Enumerator() { ReleaseArchive(archive_); }

bool Enumerator::SetFilter(const char*) { return false; }

void Enumerator::SetPath(const char* path) {
    std::string text = Backslashed(path != nullptr ? std::string(path).substr(0, kEnumPathSize - 1) : std::string());
    if (!text.empty() && text.back() != '\\') {
        text += '\\';
    }
    prefix_ = text;
}

// ---- Disk folders --------------------------------------------------------------------------------

std::string OnDiskEnumerator::Relative(const std::string& path) const {
    const std::string root = Slashed(prefix_);
    return Backslashed(path.size() > root.size() ? path.substr(root.size()) : std::string());
}

bool OnDiskEnumerator::Walk(const std::string& folder) {
    WalkContext context{&files_, &folders_, false};
    Zentrova::File::ProcessDir(folder.c_str(), &context, &CollectEntry, false);
    return context.addedFolder;
}

uint32_t OnDiskEnumerator::Overflow() {
    files_.clear();
    folders_.clear();
    return kEnumTooLong;
}

bool OnDiskEnumerator::Reset() {
    files_.clear();
    folders_.clear();
    const std::string root = Slashed(prefix_);
    if (Zentrova::File::GetPathKind(root.c_str()) != Zentrova::File::kKindDirectory) {
        return false;
    }
    Walk(root);
    return true;
}

uint32_t OnDiskEnumerator::Next(char* buffer, uint32_t size) {
    while (true) {
        while (files_.empty()) {
            if (folders_.empty()) {
                return kEnumEnd;
            }
            const std::string folder = folders_.front();
            bool added = false;
            if ((flags_ & kEnumRecursive) != 0) {
                added = Walk(folder + "/");
            }
            const std::string relative = Relative(folder);
            if ((flags_ & kEnumFolders) != 0 && relative.size() >= size) {
                return Overflow();
            }
            folders_.pop_front();
            if (added) {
                std::sort(folders_.begin(), folders_.end());
            }
            if ((flags_ & kEnumFolders) != 0) {
                return CopyOut(relative, buffer, size, kEnumFolder);
            }
        }
        const std::string relative = Relative(files_.front());
        if ((flags_ & kEnumFiles) != 0 && relative.size() >= size) {
            return Overflow();
        }
        files_.pop_front();
        if ((flags_ & kEnumFiles) != 0) {
            return CopyOut(relative, buffer, size, kEnumFile);
        }
    }
}

// ---- Archive names -------------------------------------------------------------------------------

KVREnumerator::KVREnumerator(ArchiveRecord* archive, uint32_t flags) : Enumerator(archive, flags) {}

KVREnumerator::~KVREnumerator() {
    if (acquired_) {
        ReleaseListfile(archive_);
    }
}

bool KVREnumerator::AcquireNames() {
    if (!acquired_) {
        acquired_ = true;
        listfileComplete_ = AcquireListfile(archive_);
    }
    return listfileComplete_;
}

void KVREnumerator::StartReportedFolders(const std::string& root) {
    reported_.clear();
    reported_.insert(Lower(root.empty() ? root : root.substr(0, root.size() - 1)));
}

bool KVREnumerator::Reset() {
    Zentrova::Lock::ScopedLock lock(&TableArchive(archive_)->mutex);
    const bool complete = AcquireNames();
    cursor_ = 0;
    StartReportedFolders(prefix_);
    return complete;
}

bool KVREnumerator::SetFilter(const char* path) {
    cursor_ = 0;
    std::string text = Backslashed(path != nullptr ? path : "");
    if (!text.empty() && text.back() != '\\') {
        text += '\\';
    }
    StartReportedFolders(text);
    return true;
}

size_t KVREnumerator::PairCount() const { return TableArchive(archive_)->listfileNames.size(); }

bool KVREnumerator::PairAt(size_t at, std::string* name, uint32_t* blockIndex) const {
    const ListfileName& pair = TableArchive(archive_)->listfileNames[at];
    if (pair.name == nullptr) {
        return false;
    }
    *name = pair.name;
    *blockIndex = pair.blockIndex;
    return true;
}

std::string KVREnumerator::FolderCandidate(const std::string& name) {
    std::string deeper;  // the parent one level below the one looked at
    for (size_t end = name.rfind('\\'); end != std::string::npos && end + 1 >= prefix_.size();
         end = end == 0 ? std::string::npos : name.rfind('\\', end - 1)) {
        const std::string parent = name.substr(0, end);
        if (reported_.count(Lower(parent)) != 0) {
            return deeper;
        }
        deeper = parent;
    }
    // Every parent down to the prefix was new: the root itself counts as reported.
    return reported_.count(Lower(prefix_.empty() ? prefix_ : prefix_.substr(0, prefix_.size() - 1))) != 0 ? deeper
                                                                                                          : std::string();
}

uint32_t KVREnumerator::Next(char* buffer, uint32_t size) {
    ArchiveRecord* tables = TableArchive(archive_);
    const bool recursive = (flags_ & kEnumRecursive) != 0;
    while (true) {
        std::string name;
        uint32_t blockIndex = 0;
        {
            Zentrova::Lock::ScopedLock lock(&tables->mutex);
            const size_t count = PairCount();
            while (cursor_ < count &&
                   (!PairAt(cursor_, &name, &blockIndex) || blockIndex == 0xFFFFFFFF || !StartsWithNoCase(name, prefix_))) {
                ++cursor_;
            }
            if (cursor_ >= count) {
                cursor_ = count;
                return listfileComplete_ ? kEnumEnd : kEnumEndIncomplete;
            }
        }
        const std::string rest = name.substr(prefix_.size());
        if ((flags_ & kEnumFolders) != 0) {
            const std::string candidate = FolderCandidate(name);
            if (!candidate.empty()) {
                reported_.insert(Lower(candidate));
                const std::string shown = candidate.substr(prefix_.size());
                if (shown.size() >= size) {
                    cursor_ = SIZE_MAX;
                    return kEnumTooLong;
                }
                if (!recursive && shown.find('\\') != std::string::npos) {
                    ++cursor_;
                    continue;
                }
                return CopyOut(shown, buffer, size, kEnumFolder);
            }
        }
        if ((flags_ & (kEnumFiles | kEnumDeletionMarkers)) == 0 || (!recursive && rest.find('\\') != std::string::npos)) {
            ++cursor_;
            continue;
        }
        uint64_t found = 0;
        ArchiveRecord* holder = nullptr;
        int64_t index = -1;
        char path[kLookupPathSize] = {};
        const uint32_t result =
            GetFileBlockEntry(tables->handle, name.c_str(), nullptr, kFileSearchClosed, &found, &holder, &index, path, -1);
        if (holder != nullptr) {
            ReleaseArchive(holder);
        }
        uint32_t code = kEnumFile;
        if (result == kFoundDeleted) {
            if ((flags_ & kEnumDeletionMarkers) == 0) {
                ++cursor_;
                continue;
            }
            code = kEnumDeletionMarker;
        }
        if (rest.size() >= size) {
            cursor_ = SIZE_MAX;
            return kEnumTooLong;
        }
        ++cursor_;
        return CopyOut(rest, buffer, size, code);
    }
}

bool KVREnumeratorBlockOrder::Reset() {
    ArchiveRecord* tables = TableArchive(archive_);
    Zentrova::Lock::ScopedLock lock(&tables->mutex);
    AcquireNames();
    byBlock_.clear();
    for (const ListfileName& pair : tables->listfileNames) {
        if (pair.name != nullptr && pair.blockIndex != 0xFFFFFFFF) {
            byBlock_.emplace_back(pair.blockIndex, pair.name);
        }
    }
    std::stable_sort(byBlock_.begin(), byBlock_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    cursor_ = 0;
    StartReportedFolders(prefix_);
    return true;
}

bool KVREnumeratorBlockOrder::PairAt(size_t at, std::string* name, uint32_t* blockIndex) const {
    *blockIndex = byBlock_[at].first;
    *name = byBlock_[at].second;
    return true;
}

}  // namespace Zentrova::Kevra

using namespace Zentrova::Kevra;

bool SFileOpenArchiveEnumerator(uint64_t archive, const char* path, uint32_t flags, Enumerator** enumerator) try {
    *enumerator = nullptr;
    ArchiveRecord* record = GetArchivePtr(archive, true);
    if (record == nullptr) {
        return false;
    }
    std::string joined = std::string(record->IsView() || record->IsFolderArchive() ? record->secondName : "") +
                         (path != nullptr ? path : "");
    joined = joined.substr(0, kEnumPathSize - 1);
    if (record->IsView()) {
        const uint64_t parent = record->parentHandle;
        ReleaseArchive(record);
        return SFileOpenArchiveEnumerator(parent, joined.c_str(), flags, enumerator);
    }
    if ((flags & (kEnumFiles | kEnumFolders)) == 0) {
        ReleaseArchive(record);
        RecordError(kErrorBadArgument, "SFileOpenArchiveEnumerator- SFILE_ERROR_INVALID_PARAMETER");
        return false;
    }
    Enumerator* made = nullptr;
    if (record->hostFile == nullptr) {
        made = new OnDiskEnumerator(record, flags);
    } else if ((flags & kEnumBlockOrder) != 0) {
        made = new KVREnumeratorBlockOrder(record, flags);
    } else {
        made = new KVREnumerator(record, flags);
    }
    made->SetPath(joined.c_str());
    if (!made->Reset()) {
        delete made;
        return false;
    }
    *enumerator = made;
    return true;
} catch (...) {
    return FailedByException("SFileOpenArchiveEnumerator", false);
}

uint32_t SFileEnumeratorNext(Enumerator* enumerator, char* buffer, uint32_t size) try {
    return enumerator != nullptr && buffer != nullptr ? enumerator->Next(buffer, size) : kEnumEnd;
} catch (...) {
    return FailedByException("SFileEnumeratorNext", uint32_t{kEnumEndIncomplete});
}

bool SFileEnumeratorSetPath(Enumerator* enumerator, const char* path) try {
    if (enumerator == nullptr || !enumerator->SetFilter(path)) {
        return false;
    }
    enumerator->SetPath(path);
    return true;
} catch (...) {
    return FailedByException("SFileEnumeratorSetPath", false);
}

bool SFileCloseEnumerator(Enumerator* enumerator) try {
    delete enumerator;
    return true;
} catch (...) {
    return FailedByException("SFileCloseEnumerator", false);
}

bool SFileIsDeletionMarker(uint64_t archive, const char* name, uint32_t openFlags) try {
    uint64_t found = 0;
    ArchiveRecord* holder = nullptr;
    int64_t index = -1;
    char path[kLookupPathSize] = {};
    const uint32_t result = GetFileBlockEntry(archive, name, nullptr, openFlags, &found, &holder, &index, path, -1);
    if (holder != nullptr) {
        ReleaseArchive(holder);
    }
    return result == kFoundDeleted;
} catch (...) {
    return FailedByException("SFileIsDeletionMarker", false);
}

bool SFileIsArchivePopulated(uint64_t archive) try {
    ArchiveRef record(archive);
    if (!record) {
        return false;
    }
    if (record->IsView()) {
        return true;
    }
    InitializeTables(record.Get());
    return !record->hashes.empty() && BlockCount(record.Get()) > 0;
} catch (...) {
    return FailedByException("SFileIsArchivePopulated", false);
}
