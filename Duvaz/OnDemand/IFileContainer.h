// What the catalog's file records hold of the archive a game file lives in: the download pieces of a
// byte range of the archive file, the opening of a listed name and the name the records hash by.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "System/Kevra/SFile.h"
#include "System/Lock/Lock.h"

namespace Duvaz {

// (first, last) piece indexes; (-1, -1) for a range outside the container's pieces.
using PieceRange = std::pair<int32_t, int32_t>;

class IFileContainer : public Zentrova::Lock::RefCounted {
public:
    ~IFileContainer() override = default;
    virtual PieceRange GetPieceRange(int64_t offset, int64_t length) const = 0;
    // True only when the name was opened from the container's archive (not as a loose file).
    virtual bool OpenFile(const char* name, uint32_t openFlags, SFileHandle** file) = 0;
    virtual const std::string& GetRelativeName() const = 0;
};

}  // namespace Duvaz
