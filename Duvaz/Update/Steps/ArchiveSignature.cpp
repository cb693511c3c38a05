/*
 * Sorts a file into signed archive, unsigned archive or no archive, by opening it and checking it
 * with the archive library. The single-file check accepts just the first, while the folder walk
 * passes over files that are no archives and stops at the first unsigned one. Patch archives go
 * through the patch plan's own opener instead.
 */
#include "Duvaz/Update/Steps/ArchiveSignature.h"

#include <filesystem>
#include <memory>
#include <system_error>

#include "Duvaz/AgentInstaller/Source/PatchPlan/PatchArchive.h"
#include "System/Kevra/SFile.h"
#include "System/Kevra/Signature.h"

namespace Duvaz {
namespace {

enum class ArchiveCheck { kNotAnArchive, kSigned, kUnsigned };

ArchiveCheck CheckArchive(const std::string& path) {
    uint64_t archive = 0;
    if (!SFileOpenArchive(path.c_str(), 0, 0, &archive)) {
        return ArchiveCheck::kNotAnArchive;
    }
    uint32_t result = 0;
    // The call must succeed and its result must name an authenticated signature; either alone
    // counts as unsigned.
    const bool passed = SFileAuthenticateArchive(archive, &result) && result == Zentrova::Kevra::kSignatureAuthenticated;
    SFileCloseArchive(archive);
    return passed ? ArchiveCheck::kSigned : ArchiveCheck::kUnsigned;
}

}  // namespace

bool IsSignedArchive(const std::string& path) { return CheckArchive(path) == ArchiveCheck::kSigned; }

bool IsSignedPatchArchive(const std::string& path) {
    std::unique_ptr<PatchArchive> archive;
    // Just the verdict is wanted; the opened archive is released on return.
    return !OpenVerifiedPatchArchive(path, &archive).IsFailure();
}

bool IsSignedArchiveFolder(const std::string& folder) {
    std::error_code error;
    std::filesystem::recursive_directory_iterator walk(folder, error);
    if (error) {
        return false;
    }
    bool signedOne = false;
    for (const std::filesystem::recursive_directory_iterator end; walk != end; walk.increment(error)) {
        if (error) {
            return false;
        }
        // Only the downloaded files themselves: a link could name anything.
        if (!walk->is_regular_file(error) || walk->is_symlink(error)) {
            continue;
        }
        switch (CheckArchive(walk->path().string())) {
            case ArchiveCheck::kUnsigned:
                return false;
            case ArchiveCheck::kSigned:
                signedOne = true;
                break;
            case ArchiveCheck::kNotAnArchive:
                break;
        }
    }
    // A failed increment moves the walk to its end, so the error is tested here too: a folder read
    // halfway must not pass.
    return !error && signedOne;
}

}  // namespace Duvaz
