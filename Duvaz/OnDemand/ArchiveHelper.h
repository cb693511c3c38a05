// One open KVR archive of a game: the archive (created first when it is a cache archive that cannot
// be opened), its named views, files opened through it, enumerators over its names and the download
// pieces that carry it. Used by one thread at a time; the archive library guards its own tables.
//
// Enumerators and OpenFile share one view cursor: a name listed by the enumerator of view k is opened
// through view k, the view whose folder it was listed from (before the first enumerator, through the
// first view; with no views opened, through the archive handle).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Duvaz/OnDemand/IFileContainer.h"
#include "System/Kevra/Enumerators.h"

namespace Duvaz {

class ArchiveHelper : public IFileContainer {
public:
    // Called with the archive and a listed name; false ends the walk.
    using EntryCallback = std::function<bool(ArchiveHelper& archive, const char* name)>;

    // prefix (or null): when path begins with it, the relative name is what follows it and one
    // separator. createMode: a cache archive that Open creates when it holds no archive yet.
    ArchiveHelper(std::string path, int32_t priority, uint32_t kind, bool preOpen, bool createMode,
                  const char* prefix, bool openAsPlainFile);
    ~ArchiveHelper() override;
    ArchiveHelper(const ArchiveHelper&) = delete;
    ArchiveHelper& operator=(const ArchiveHelper&) = delete;

    PieceRange GetPieceRange(int64_t offset, int64_t length) const override;
    bool OpenFile(const char* name, uint32_t openFlags, SFileHandle** file) override;
    const std::string& GetRelativeName() const override { return relativeName_; }

    // Opens the archive, and every view when openViews; on failure logs, closes and answers false.
    virtual bool Open(bool openViews);
    virtual void Close();
    // Close that first writes the changes jobs made to the archive.
    virtual bool CloseAndFlush();
    virtual void SetPrimaryView(const std::string& name, int32_t priority);
    virtual bool IsCreatable() const { return createMode_; }
    // Closes the current enumerator and opens one over the next view (or, without views, once over
    // the whole archive); null when the archive is not open or no view is left.
    virtual Zentrova::Kevra::Enumerator* NextEnumerator();
    virtual bool CloseEnumerator();
    virtual void SetPieceRange(int32_t firstPiece, int32_t lastPiece, int32_t pieceSize);

    bool HasPatchBits() const;
    // Walks the next enumerator's names: onFile for files, onDeleted for deletion markers.
    void ForEachEntry(const EntryCallback& onFile, const EntryCallback& onDeleted);
    // "metadata.blob", or this archive's own "<archive name>-md5.lst" list.
    bool IsOwnMetadata(const char* name) const;
    void AddView(const std::string& name);

    const std::string& GetPath() const { return path_; }
    uint64_t GetHandle() const { return handle_; }
    uint32_t GetKind() const { return kind_; }
    int32_t GetPriority() const { return priority_; }
    const std::vector<std::string>& GetViewNames() const { return viewNames_; }

private:
    bool OpenCreating();
    bool OpenExisting(bool openViews);
    bool OpenViews();
    // The next view name to enumerate; false when none is left.
    bool TakeNextViewName(std::string* name);
    uint64_t LookupHandle() const;

    std::string path_;
    std::vector<std::string> viewNames_;
    int32_t priority_;
    uint32_t kind_;
    int32_t primaryViewPriority_ = 0;
    std::string primaryViewName_;
    uint64_t handle_ = 0;
    std::vector<uint64_t> viewHandles_;
    Zentrova::Kevra::Enumerator* enumerator_ = nullptr;
    bool createMode_;
    bool preOpen_;
    uint32_t viewCursor_ = 0;
    bool wholeArchiveWalked_ = false;
    std::string relativeName_;
    int32_t firstPiece_ = -1;
    int32_t lastPiece_ = -1;
    int32_t pieceSize_ = -1;
    bool openAsPlainFile_;
};

}  // namespace Duvaz
