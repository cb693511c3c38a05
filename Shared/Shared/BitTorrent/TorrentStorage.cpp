/*
 * Stores a torrent's pieces in the files under its save path. StorageFileMap lays the files end to
 * end, keyed by start offset, and splits each piece operation over the files it touches.
 * TorrentStorage puts a mutex around that map, builds it once paths and free space have passed
 * their checks, and turns StorageException into libtorrent errors. A written piece may start
 * background jobs that push pages to disk or complete a file. A completion job takes the mutex at
 * its end, so nobody may wait for completions while holding it.
 */
#include "Shared/Shared/BitTorrent/TorrentStorage.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/asio/error.hpp>

#include "System/Error/Error.h"
#include "System/File/File.h"
#include "System/Platform/File.h"
#include "System/String/String.h"

namespace Shared::BitTorrent {

namespace File = Zentrova::File;

namespace {

// Bytes that must stay free beyond what the files still need: with 10 MiB missing, more than 11
// MiB has to be free.
constexpr uint64_t kSpaceReserve = 1048576;
// The longest joined path, without its terminating zero.
constexpr size_t kPathLimit = 1024;

// Compares whole components, split at either kind of slash: "a/../b" and "a\.." match, while
// "a..b" does not. A trailing slash leaves an empty last component, which compares as different.
bool HasDotDotComponent(const std::string& path) {
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find_first_of("/\\", start);
        if (path.compare(start, end == std::string::npos ? std::string::npos : end - start, "..") == 0) {
            return true;
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return false;
}

}  // namespace

// ---- Progress callback -------------------------------------------------------------------------

ZenStorageProgressCallback::ZenStorageProgressCallback(NotificationSink* sink, std::unique_ptr<TagFilter> filter,
                                                       bool sparse)
    : sink_(sink), filter_(std::move(filter)), sparse_(sparse) {}

// The byte count plays no part. The answer turns false only when there is a sink and it is no
// longer running.
bool ZenStorageProgressCallback::Progress(uint64_t) { return sink_ == nullptr || sink_->IsRunning(); }

bool ZenStorageProgressCallback::AcceptsTags(const std::vector<std::string>& tags) { return filter_->Matches(tags); }

// ---- File map ----------------------------------------------------------------------------------

StorageFileMap::StorageFileMap(int64_t pieceLength, int64_t pieceCount)
    : pieceLength_(pieceLength), pieceCount_(pieceCount) {}

// Places each file at the sum of the sizes before it, so the entries must come in torrent order.
// Sizes of 100, 0 and 50 give files at 0 and 100 and a total of 150. The error is cleared before
// each file, so that after a false return the last error belongs to the file that failed.
bool StorageFileMap::Build(const std::vector<StorageFileEntry>& entries, ProgressCallback* callback) {
    total_ = 0;
    for (const StorageFileEntry& entry : entries) {
        Zentrova::Error::SetLastError(0);
        std::unique_ptr<StorageFile> file = CreateStorageFile(entry, callback);
        if (file == nullptr) {
            return false;
        }
        // An empty file starts at the same offset as the next one and would share its key, so it
        // is created but not kept in the map.
        if (file->GetSize() > 0) {
            files_[total_] = std::move(file);
        }
        total_ += static_cast<uint64_t>(std::max<int64_t>(entry.size, 0));
    }
    return true;
}

// The last piece holds only what is left: 150 bytes in pieces of 64 make piece 2 just 150 - 128 =
// 22 bytes long. The piece number is not checked here; callers do that first.
int64_t StorageFileMap::PieceSize(int64_t piece) const {
    return piece >= pieceCount_ - 1 ? static_cast<int64_t>(total_) - piece * pieceLength_ : pieceLength_;
}

// The file before the first one that starts past the offset is the only candidate. With files at 0
// (100 bytes) and 100 (50 bytes), offset 120 lies 20 bytes into the second, and offset 150 is in
// none.
StorageFile* StorageFileMap::FileAt(uint64_t offset) const {
    auto after = files_.upper_bound(offset);
    if (after == files_.begin()) {
        return nullptr;
    }
    auto found = std::prev(after);
    return offset - found->first < static_cast<uint64_t>(found->second->GetSize()) ? found->second.get() : nullptr;
}

// Runs one operation on one file. A failed read or write that left an error code throws, naming
// the file; one without a code, or with fewer bytes than asked, returns false, which Dispatch
// passes on as -1. The code is cleared first, because an old one would turn a plain short read
// into an exception.
bool StorageFileMap::Run(Operation operation, StorageFile* file, uint64_t position, uint64_t length,
                         uint8_t* buffer) {
    Zentrova::Error::SetLastError(0);
    switch (operation) {
        case Operation::Has:
            return file->HasRange(position, static_cast<int64_t>(length));
        case Operation::Invalidate:
            return file->InvalidateRange(position, static_cast<int64_t>(length));
        case Operation::Read:
        case Operation::Write: {
            uint64_t count = length;
            bool done = operation == Operation::Read ? file->Read(position, buffer, &count)
                                                     : file->Write(position, buffer, &count);
            if (!done && Zentrova::Error::GetLastError() != 0) {
                throw StorageException(Zentrova::Error::GetLastError(), file->GetPath(), file->FileIndex());
            }
            return done && count == length;
        }
    }
    return false;
}

// Returns the bytes covered: less than size when the files end first, 0 when no file holds the
// start, -1 when an operation fails. With files of 100 and 50 bytes and pieces of 64, piece 1
// starts at 64, takes 36 bytes from the first file and 28 from the second. A failure in the second
// leaves what was done to the first as it is.
int64_t StorageFileMap::Dispatch(Operation operation, int64_t piece, int64_t offset, int64_t size, uint8_t* buffer) {
    uint64_t position = static_cast<uint64_t>(piece * pieceLength_ + offset);
    auto it = files_.upper_bound(position);
    if (it == files_.begin()) {
        return 0;
    }
    --it;
    uint64_t inFile = position - it->first;
    uint64_t fileSize = static_cast<uint64_t>(it->second->GetSize());
    if (inFile >= fileSize) {
        return 0;
    }
    uint64_t wanted = static_cast<uint64_t>(size);
    uint64_t length = std::min(fileSize - inFile, wanted);
    if (!Run(operation, it->second.get(), inFile, length, buffer)) {
        return -1;
    }
    uint64_t done = length;
    // Every further file is entered at its position 0, which relies on the files lying end to end.
    // The buffer moves on by the bytes done; Has and Invalidate pass none.
    while (done < wanted) {
        if (++it == files_.end()) {
            return static_cast<int64_t>(done);
        }
        length = std::min(static_cast<uint64_t>(it->second->GetSize()), wanted - done);
        if (!Run(operation, it->second.get(), 0, length, buffer == nullptr ? nullptr : buffer + done)) {
            return -1;
        }
        done += length;
    }
    return static_cast<int64_t>(done);
}

int StorageFileMap::ReadPiece(int64_t piece, int64_t offset, int64_t size, void* buffer) {
    // The limit is the piece's real size, so a range that would fit a full piece is refused when
    // it runs past the end of a shorter last one.
    if (piece < 0 || piece >= pieceCount_ || offset < 0 || size < 0 || offset + size > PieceSize(piece)) {
        return kOutsidePiece;
    }
    return Dispatch(Operation::Read, piece, offset, size, static_cast<uint8_t*>(buffer)) == size ? kOk : kShortRead;
}

int StorageFileMap::WritePiece(int64_t piece, int64_t offset, int64_t size, const void* buffer) {
    if (piece < 0 || piece >= pieceCount_ || offset < 0 || size < 0 || offset + size > PieceSize(piece)) {
        return kOutsidePiece;
    }
    // Write only reads from the buffer.
    auto* bytes = static_cast<uint8_t*>(const_cast<void*>(buffer));
    return Dispatch(Operation::Write, piece, offset, size, bytes) == size ? kOk : kShortWrite;
}

bool StorageFileMap::HasPiece(int64_t piece) {
    if (piece < 0 || piece >= pieceCount_) {
        return false;
    }
    int64_t size = PieceSize(piece);
    // A piece counts as present only when every file it touches has its part; one missing part
    // makes the result -1.
    return Dispatch(Operation::Has, piece, 0, size, nullptr) == size;
}

bool StorageFileMap::InvalidatePiece(int64_t piece) {
    if (piece < 0 || piece >= pieceCount_) {
        return false;
    }
    int64_t size = PieceSize(piece);
    return Dispatch(Operation::Invalidate, piece, 0, size, nullptr) == size;
}

// Finds the loose files that share at least one byte with the piece. The search steps back one
// file because the piece may begin inside a file that started earlier; the end test in the loop
// drops that file again if it stops at or before the piece's start.
std::vector<LooseStorageFile*> StorageFileMap::LooseFilesOf(int64_t piece) {
    std::vector<LooseStorageFile*> files;
    if (piece < 0 || piece >= pieceCount_) {
        return files;
    }
    uint64_t start = static_cast<uint64_t>(piece * pieceLength_);
    uint64_t end = start + static_cast<uint64_t>(PieceSize(piece));
    auto it = files_.upper_bound(start);
    if (it != files_.begin()) {
        --it;
    }
    for (; it != files_.end() && it->first < end; ++it) {
        StorageFile* file = it->second.get();
        if (file->GetKind() == kLooseFile && it->first + static_cast<uint64_t>(file->GetSize()) > start) {
            files.push_back(static_cast<LooseStorageFile*>(file));
        }
    }
    return files;
}

// Looks only at the files the piece touches, as no other file can have become complete through it.
// This spares a walk over the whole map after each write.
std::vector<LooseStorageFile*> StorageFileMap::FilesCompletedBy(int64_t piece) {
    std::vector<LooseStorageFile*> files;
    for (LooseStorageFile* file : LooseFilesOf(piece)) {
        if (file->IsComplete() && !file->IsFinalFile()) {
            files.push_back(file);
        }
    }
    return files;
}

std::vector<std::string> StorageFileMap::NewFilesWrittenBy(int64_t piece) {
    std::vector<std::string> paths;
    for (LooseStorageFile* file : LooseFilesOf(piece)) {
        std::string path = file->NewFilePath();
        if (!path.empty()) {
            paths.push_back(std::move(path));
        }
    }
    return paths;
}

// The same test as FilesCompletedBy, over all files. CompleteFiles asks twice: first for the files
// to start, then to see whether any is left.
std::vector<LooseStorageFile*> StorageFileMap::FilesToComplete() {
    std::vector<LooseStorageFile*> files;
    for (auto& [offset, file] : files_) {
        if (file->GetKind() == kLooseFile && file->IsComplete()) {
            auto* loose = static_cast<LooseStorageFile*>(file.get());
            if (!loose->IsFinalFile()) {
                files.push_back(loose);
            }
        }
    }
    return files;
}

void StorageFileMap::CloseAll() {
    for (auto& [offset, file] : files_) {
        file->Close();
    }
}

// ---- Paths and errors --------------------------------------------------------------------------

bool JoinUnderSavePath(const std::string& savePath, const std::string& relative, std::string* full,
                       std::string* error) {
    // The path tests come before the empty save path is handled, so they also hold when the
    // relative path is used on its own.
    if (relative.empty()) {
        *error = "a torrent file has an empty path";
        return false;
    }
    if (relative[0] == '/' || relative[0] == '\\' || File::GetRootLength(relative.c_str()) != 0) {
        *error = "a torrent file path is absolute: " + relative;
        return false;
    }
    if (HasDotDotComponent(relative)) {
        *error = "a torrent file path leaves the save path: " + relative;
        return false;
    }
    if (savePath.empty()) {
        *full = relative;
        return true;
    }
    // The 1 is for the separator: a save path of 1000 characters leaves room for a relative path
    // of 23. The buffer below has one byte more for the terminating zero.
    if (savePath.size() + 1 + relative.size() > kPathLimit) {
        *error = "a torrent file path is longer than 1024 characters: " + relative;
        return false;
    }
    char joined[kPathLimit + 1];
    File::JoinPath(joined, sizeof(joined), savePath.c_str(), relative.c_str());
    *full = joined;
    return true;
}

// Gives libtorrent errno values in the generic category. A code of kSystemErrorBase + 13 becomes
// 13, and a code with no match here becomes EIO.
lt::error_code MapStorageError(int32_t coreCode) {
    int value = EIO;
    switch (coreCode) {
        case 1:
            value = EEXIST;
            break;
        case 2:
            value = ENOENT;
            break;
        case 3:
        case 4:
            value = EACCES;
            break;
        case Zentrova::Error::kDiskFull:
            value = ENOSPC;
            break;
        default:
            // A failed system call leaves its own error number above the core codes.
            if (coreCode > Zentrova::Error::kSystemErrorBase) {
                value = coreCode - Zentrova::Error::kSystemErrorBase;
            }
            break;
    }
    return lt::error_code(value, lt::generic_category());
}

// ---- Torrent storage ---------------------------------------------------------------------------

TorrentStorage::TorrentStorage(std::shared_ptr<const lt::torrent_info> info, const lt_ext::torrent_keys& keys,
                               const std::string& savePath, const StorageParameters& parameters)
    : info_(std::move(info)),
      infoHash_(info_->info_hashes().get_best()),
      savePath_(savePath),
      callback_(parameters.sink, std::make_unique<TagFilter>(parameters.tags), parameters.sparse) {
    // Nothing touches the disk yet; that waits for Initialize. The keys are copied in file order,
    // since Entries looks them up by file index.
    Zentrova::Lock::InitMutex(&mutex_);
    const lt::file_storage& files = info_->files();
    for (lt::file_index_t index : files.file_range()) {
        fileKeys_.push_back(keys.file(static_cast<int>(index)));
    }
}

TorrentStorage::~TorrentStorage() {
    // The flag goes up first, so that a running copy can see it and waiting writebacks skip their
    // work. The pool is stopped before the map goes, because completion jobs hold plain pointers
    // to the map's files and lock mutex_.
    stopping_.store(true);
    if (completer_ != nullptr) {
        completer_->Stop();
    }
    map_.reset();
    Zentrova::Lock::DestroyMutex(&mutex_);
}

// Builds one entry per file of the torrent. With throwOnBadPath a path that cannot be joined ends
// the call; without it the entry keeps an empty path, and SpaceCheck then counts the whole file as
// missing.
std::vector<StorageFileEntry> TorrentStorage::Entries(bool throwOnBadPath) {
    const lt::file_storage& files = info_->files();
    std::vector<StorageFileEntry> entries;
    for (lt::file_index_t index : files.file_range()) {
        const lt_ext::file_keys& keys = fileKeys_[static_cast<size_t>(static_cast<int>(index))];
        StorageFileEntry entry;
        std::string relative = files.file_path(index);
        std::string error;
        if (!JoinUnderSavePath(savePath_, relative, &entry.path, &error)) {
            if (throwOnBadPath) {
                // The exception carries the code, path and file index but not the reason, so the
                // text goes into the error record, whose message TryInitialize appends.
                Zentrova::Error::SetError(Zentrova::Error::kBadArgument, error.c_str(), Zentrova::Error::kCategoryFile);
                throw StorageException(Zentrova::Error::kBadArgument, relative, static_cast<int32_t>(index));
            }
            entry.path.clear();
        }
        entry.offset = files.file_offset(index);
        entry.size = files.file_size(index);
        entry.fileIndex = static_cast<int32_t>(index);
        entry.tags = keys.tags;
        // libtorrent's pad files hold no data of their own, as the maker's alignment files.
        entry.type = files.pad_file_at(index) ? std::string("alignment") : keys.type;
        entry.streamVersion = keys.stream_version;
        entries.push_back(std::move(entry));
    }
    return entries;
}

// Adds up what the accepted files still lack. Files of 10 and 5 MiB, the first with 4 MiB on disk,
// need 11 MiB, so more than 12 MiB must be free. Both callers hold mutex_.
bool TorrentStorage::SpaceCheck() {
    std::vector<StorageFileEntry> entries = Entries(false);
    // The save path is created before its free space is asked for, since a new download's
    // directory may not exist yet.
    if (!savePath_.empty()) {
        File::CreateDirectoryEx(savePath_.c_str(), true, false);
    }
    int64_t free = File::GetFreeSpace(savePath_.empty() ? "." : savePath_.c_str());
    int64_t total = 0;
    uint64_t needed = 0;
    File::StackRef local = File::LocalStackRef();
    for (const StorageFileEntry& entry : entries) {
        // Counts files skipped below as well, so totalSize_ is the size of the whole torrent and
        // not of the selected files.
        total += entry.size;
        if (Zentrova::String::EqualNoCase(File::GetFileName(entry.path.c_str()), "alignment") ||
            !callback_.AcceptsTags(entry.tags)) {
            continue;
        }
        File::FileInfo info{};
        uint64_t current = 0;
        if (!entry.path.empty() && File::GetFileInfoOnStack(local, entry.path.c_str(), &info) &&
            info.kind == File::kKindFile) {
            current = info.size;
        }
        // A file already at or over its size adds nothing; without the test the unsigned
        // subtraction would wrap to a huge need.
        if (current < static_cast<uint64_t>(entry.size)) {
            needed += static_cast<uint64_t>(entry.size) - current;
        }
    }
    totalSize_.store(total);
    // The sign is tested before the cast, as a negative result would otherwise become an enormous
    // amount of free space.
    return free > 0 && static_cast<uint64_t>(free) > needed + kSpaceReserve;
}

// Does its work once; later calls return at once, and a failed one can be repeated. TryInitialize
// calls it with mutex_ already held, so the mutex has to be one the same thread can lock twice.
void TorrentStorage::Initialize() {
    Zentrova::Lock::ScopedLock lock(&mutex_);
    if (initialized_) {
        return;
    }
    // Comes before SpaceCheck, which creates the save path: a torrent with a bad path fails before
    // any directory is made.
    std::vector<StorageFileEntry> entries = Entries(true);
    if (!SpaceCheck()) {
        throw StorageException(Zentrova::Error::kDiskFull, savePath_);
    }
    std::vector<std::string> loosePaths;
    for (const StorageFileEntry& entry : entries) {
        if (entry.size > 0 && !entry.path.empty()) {
            loosePaths.push_back(entry.path);
        }
    }
    DeleteUnfinishedCopies(loosePaths);
    const lt::file_storage& files = info_->files();
    map_ = std::make_unique<StorageFileMap>(files.piece_length(), files.num_pieces());
    // A failed Build leaves map_ set but initialized_ false. That is why the piece operations test
    // initialized_, and why each attempt starts with a new map.
    initialized_ = map_->Build(entries, &callback_);
    if (!initialized_) {
        // A file that failed without saying why is still a storage error.
        int32_t code = Zentrova::Error::GetLastError();
        throw StorageException(code != 0 ? code : Zentrova::Error::kBadArgument, savePath_);
    }
    Zentrova::Error::SetLastError(0);
}

bool TorrentStorage::IsInitialized() const {
    Zentrova::Lock::ScopedLock lock(&mutex_);
    return initialized_;
}

// Initialize without the exception. The error is kept because Read and WritePiece hand it out
// until a later attempt succeeds and clears it. Holding the mutex throughout keeps the error and
// the initialized state in step.
bool TorrentStorage::TryInitialize() {
    Zentrova::Lock::ScopedLock lock(&mutex_);
    try {
        Initialize();
        initError_ = lt::storage_error();
        initErrorText_.clear();
        return true;
    } catch (const StorageException& exception) {
        initError_ = ToStorageError(exception, lt::operation_t::file_open);
        Zentrova::Error::ErrorRecord* record = Zentrova::Error::GetLastErrorRecord();
        initErrorText_ = exception.what();
        if (record != nullptr && record->message != nullptr && record->message[0] != '\0') {
            initErrorText_ += std::string(" (") + record->message + ")";
        }
        return false;
    }
}

lt::storage_error TorrentStorage::ToStorageError(const StorageException& exception, lt::operation_t operation) const {
    return lt::storage_error(MapStorageError(exception.Code()), lt::file_index_t(exception.FileIndex()), operation);
}

// Works before Initialize too, since the check goes by the torrent info and the disk, not by the
// map.
bool TorrentStorage::HasEnoughSpace() {
    Zentrova::Lock::ScopedLock lock(&mutex_);
    return SpaceCheck();
}

// The bitfield has a bit for each piece even before initialization, when all are clear. The mutex
// is held for the whole scan, so no write changes a file halfway through it.
lt::typed_bitfield<lt::piece_index_t> TorrentStorage::PresentPieces() {
    Zentrova::Lock::ScopedLock lock(&mutex_);
    int count = info_->files().num_pieces();
    lt::typed_bitfield<lt::piece_index_t> present(count, false);
    if (!initialized_) {
        return present;
    }
    for (int piece = 0; piece < count; ++piece) {
        if (map_->HasPiece(piece)) {
            present.set_bit(lt::piece_index_t(piece));
        }
    }
    return present;
}

bool TorrentStorage::HasPiece(lt::piece_index_t piece) {
    Zentrova::Lock::ScopedLock lock(&mutex_);
    return initialized_ && map_->HasPiece(static_cast<int>(piece));
}

bool TorrentStorage::InvalidatePiece(lt::piece_index_t piece) {
    Zentrova::Lock::ScopedLock lock(&mutex_);
    return initialized_ && map_->InvalidatePiece(static_cast<int>(piece));
}

bool TorrentStorage::Read(lt::piece_index_t piece, int offset, int size, char* buffer, lt::storage_error* error) {
    Zentrova::Lock::ScopedLock lock(&mutex_);
    // Reports why initialization failed; if it was never tried there is no stored error, and EIO
    // stands in.
    if (!initialized_) {
        *error = initError_ ? initError_
                            : lt::storage_error(lt::error_code(EIO, lt::generic_category()), lt::operation_t::file_read);
        return false;
    }
    try {
        int result = map_->ReadPiece(static_cast<int>(piece), offset, size, buffer);
        if (result == StorageFileMap::kOk) {
            return true;
        }
        // Needed only to name a file in the error: the one holding the start of the range, or -1
        // when there is none. The factors are widened before multiplying, because piece 3000 at 1
        // MiB starts at 3145728000, past the range of int.
        StorageFile* file = map_->FileAt(static_cast<uint64_t>(static_cast<int>(piece)) *
                                             static_cast<uint64_t>(info_->files().piece_length()) +
                                         static_cast<uint64_t>(offset));
        // Data that is not there is reported as end of file, which keeps it apart from a range
        // outside the piece (EINVAL) and from the failures caught below.
        lt::error_code code = result == StorageFileMap::kOutsidePiece
                                  ? lt::error_code(EINVAL, lt::generic_category())
                                  : lt::error_code(boost::asio::error::eof);
        *error = lt::storage_error(code, lt::file_index_t(file != nullptr ? file->FileIndex() : -1),
                                   lt::operation_t::file_read);
    } catch (const StorageException& exception) {
        *error = ToStorageError(exception, lt::operation_t::file_read);
    }
    return false;
}

// Writes from the start of the piece, then starts the background work it made possible without
// waiting for it. The caller's mutex_ is still held while jobs are posted, so a completion cannot
// record its result before this returns.
bool TorrentStorage::WritePiece(lt::piece_index_t piece, const char* data, int size, lt::storage_error* error) {
    Zentrova::Lock::ScopedLock lock(&mutex_);
    if (!initialized_) {
        *error = initError_ ? initError_
                            : lt::storage_error(lt::error_code(EIO, lt::generic_category()), lt::operation_t::file_write);
        return false;
    }
    try {
        int result = map_->WritePiece(static_cast<int>(piece), 0, size, data);
        if (result != StorageFileMap::kOk) {
            *error = lt::storage_error(
                lt::error_code(result == StorageFileMap::kOutsidePiece ? EINVAL : EIO, lt::generic_category()),
                lt::operation_t::file_write);
            return false;
        }
        StartWritebacks(map_->NewFilesWrittenBy(static_cast<int>(piece)));
        StartCompletions(map_->FilesCompletedBy(static_cast<int>(piece)));
        return true;
    } catch (const StorageException& exception) {
        *error = ToStorageError(exception, lt::operation_t::file_write);
        return false;
    }
}

// The caller holds mutex_. A file whose BeginCompletion gives no copy is passed over.
void TorrentStorage::StartCompletions(const std::vector<LooseStorageFile*>& files) {
    for (LooseStorageFile* file : files) {
        std::shared_ptr<FinalFileCopy> copy = file->BeginCompletion();
        if (copy == nullptr) {
            continue;
        }
        DiskJobPool& completer = Completer();
        {
            // Counted before the job is posted: a quick job could otherwise lower the count first,
            // and WaitForCompletions could return with work still pending.
            std::lock_guard<std::mutex> lock(completionMutex_);
            ++completionsRunning_;
        }
        completer.Post(completions_, [this, file, copy] {
            if (beforeCompletion_) {
                beforeCompletion_();
            }
            // Runs without mutex_, so pieces can be read and written during a long copy. Only
            // recording the result locks it.
            bool renamed = copy->Run(&stopping_);
            completionBytes_ += copy->BytesCopied();
            {
                Zentrova::Lock::ScopedLock lock(&mutex_);
                file->EndCompletion(renamed);
            }
            // The count drops only after EndCompletion, so whoever wakes from the wait finds the
            // file's result recorded.
            std::lock_guard<std::mutex> lock(completionMutex_);
            --completionsRunning_;
            completionsIdle_.notify_all();
        });
    }
}

// Created on first use, so a storage that never writes has no pool. It has no lock of its own:
// each path to it holds mutex_, which keeps two threads from both creating one.
DiskJobPool& TorrentStorage::Completer() {
    if (completer_ == nullptr) {
        completer_ = std::make_unique<DiskJobPool>(1);
        completions_ = completer_->NewQueue();
        writebacks_ = completer_->NewQueue();
    }
    return *completer_;
}

void TorrentStorage::StartWritebacks(const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        {
            std::lock_guard<std::mutex> lock(completionMutex_);
            // One waiting job per path is enough: ten pieces written to a file before its job runs
            // post a single one.
            if (!writebacksPosted_.insert(path).second) {
                continue;
            }
        }
        // The job has its own copy of the path and opens its own descriptor, so it needs neither
        // the map nor mutex_.
        Completer().Post(writebacks_, [this, path] {
            {
                std::lock_guard<std::mutex> lock(completionMutex_);
                // Removed before the writeback starts, so that a piece written from here on posts
                // a new job instead of relying on this one.
                writebacksPosted_.erase(path);
            }
            // The file may be renamed or gone by now: then there is nothing to do.
            int fd = stopping_.load() ? -1 : Zentrova::Platform::OpenFile(path.c_str(), Zentrova::Platform::kOpenRead, 0);
            if (fd >= 0) {
                // The final sync then mostly finds its pages written. Only the writes start: dropping
                // the pages as well would walk the whole file's cache at every piece.
                Zentrova::Platform::StartFileWriteback(fd);
                Zentrova::Platform::CloseFile(fd);
            }
        });
    }
}

// Must be called without mutex_: a running job needs it for EndCompletion, and the wait would
// never end. Writebacks are not counted.
void TorrentStorage::WaitForCompletions() {
    std::unique_lock<std::mutex> lock(completionMutex_);
    completionsIdle_.wait(lock, [this] { return completionsRunning_ == 0; });
}

// Completes every file that has all its data and waits for the copies. True when none is left, or
// when there is no map yet. The first lock ends with its block, before the wait.
bool TorrentStorage::CompleteFiles() {
    {
        Zentrova::Lock::ScopedLock lock(&mutex_);
        if (map_ == nullptr) {
            return true;
        }
        StartCompletions(map_->FilesToComplete());
    }
    WaitForCompletions();
    Zentrova::Lock::ScopedLock lock(&mutex_);
    // Asks the map again instead of collecting results: if one of three copies was not renamed,
    // its file is still listed and the answer is false.
    return map_->FilesToComplete().empty();
}

// Closes the file objects but keeps the map and the initialized state, so later piece operations
// go to the same objects.
void TorrentStorage::CloseFiles() {
    Zentrova::Lock::ScopedLock lock(&mutex_);
    if (map_ != nullptr) {
        map_->CloseAll();
    }
}

}  // namespace Shared::BitTorrent
