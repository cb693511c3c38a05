/*
 * Loads the patch list of an archive into a map keyed by the old MD5. The file is read whole and
 * its handle closed before parsing starts, so a failed open or read leaves the map as it was.
 * Parsing then goes line by line: a bad line adds a warning to the result and is skipped, while
 * the lines around it still count.
 */
#include "Duvaz/AgentInstaller/Source/Script/InstallerPatchList.h"

#include <cctype>

#include "Duvaz/AgentInstaller/Source/Script/FileOperation.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "System/Kevra/SFile.h"
#include "Duvaz/AgentInstaller/Source/Script/TextReader.h"
#include "Duvaz/Util/Util.h"

namespace {

// Under 2 characters: none (all zero); 32 hexadecimal digits: the digest; anything else: false.
bool ReadDigestField(const std::string& field, Md5Digest* digest) {
    // Zeroed first, so a refused field leaves zeros and no stale bytes.
    digest->fill(0);
    if (field.size() < 2) {
        return true;
    }
    if (field.size() != 32) {
        return false;
    }
    // HexToMd5 gives no verdict that is used here, so the digits are checked before the
    // conversion.
    for (char c : field) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    Duvaz::Util::HexToMd5(digest->data(), field.c_str());
    return true;
}

InstallerStatus OpenFailure(uint64_t archive) {
    return InstallerStatus(
        kInstallerError,
        FormatLocalizedString("{Error%dOpening%sInArchive%s} {ContactTechSupport} (KVRFile::OpenFromArchive)",
                              static_cast<int>(SFileGetLastError()), kInstallerPatchListName,
                              GetArchiveDisplayName(archive).c_str()),
        {108, ""});
}

}  // namespace

InstallerStatus ReadInstallerPatchList(InstallerPatchRecords& records, const uint64_t& archive) {
    SFileHandle* file = nullptr;
    if (archive == 0 || SFileOpenFileEx(archive, kInstallerPatchListName, nullptr, 0, &file, nullptr, -1) != 1 ||
        file == nullptr) {
        // A handle may be set although the call did not answer 1; it is closed here so that it
        // does not leak.
        if (file != nullptr) {
            SFileCloseFile(file);
        }
        return OpenFailure(archive);
    }
    std::string bytes;
    const bool read = SFileReadWholeFile(file, &bytes);
    SFileCloseFile(file);
    if (!read) {
        return InstallerStatus(kInstallerError,
                               FormatLocalizedString("{Error%dReading%s} {ContactTechSupport} (KVRFile::Read)",
                                                     static_cast<int>(SFileGetLastError()), kInstallerPatchListName));
    }
    InstallerStatus result;
    TextReader reader;
    reader.Open(bytes.data(), bytes.size());
    uint32_t number = 0;
    while (!reader.IsAtEnd()) {
        // Skipped short lines are counted too, so the number in a warning is the line's real place
        // in the file.
        ++number;
        const std::string line = reader.ReadLine();
        if (line.size() < 2) {
            continue;
        }
        InstallerPatchRecord record;
        // Fields 0, 1 and 3 are digests, 2 and 4 names. The first bad digest ends the check, so a
        // line gives one warning at most.
        if (!ReadDigestField(GetDelimitedField(line.c_str(), ';', 0), &record.oldMD5) ||
            !ReadDigestField(GetDelimitedField(line.c_str(), ';', 1), &record.newMD5) ||
            !ReadDigestField(GetDelimitedField(line.c_str(), ';', 3), &record.copyPatchMD5)) {
            MergeStatus(result, InstallerStatus(kInstallerWarning,
                                                FormatString("%s line %u: bad digest", kInstallerPatchListName, number)));
            continue;
        }
        record.newName = GetDelimitedField(line.c_str(), ';', 2);
        record.copyPatchName = GetDelimitedField(line.c_str(), ';', 4);
        // std::move is only a cast, so the key is still intact when the map looks it up; the
        // strings move in the assignment that follows.
        records[record.oldMD5] = std::move(record);
    }
    return result;
}
