/*
 * Reads the patch list out of an archive into a set of lines. The file is opened, its size checked
 * and its text read whole before the first line is split off, so a failure at one of these steps
 * returns with the caller's entries untouched.
 */
#include "Duvaz/AgentInstaller/Source/InstallerPatchList.h"

#include <algorithm>
#include <vector>

#include "Duvaz/AgentInstaller/Source/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/KVRFile.h"

void ReadInstallerPatchList(InstallerStatus* status, std::set<std::string>& entries, uint64_t archive) {
    KVRFile file;
    *status = InstallerStatus();
    InstallerStatus opened = file.OpenWithFlags(kInstallerPatchListName, archive, 0);
    if (opened.IsFailure()) {
        *status = opened;
        return;
    }
    const uint64_t size = SFileGetFileSize(file.GetHandle());
    std::string text;
    // The value -1 is treated as a failed size query, and sizes above 32 bits are refused before
    // the read.
    if (size == static_cast<uint64_t>(-1) || size > UINT32_MAX) {
        InstallerStatus::MakeError(status, FormatLocalizedString("{Error%dGettingSizeOf%s} (ReadInstallerPatchList)", 0,
                                                                 kInstallerPatchListName));
        return;
    }
    if (!SFileReadWholeFile(file.GetHandle(), &text)) {
        InstallerStatus::MakeError(
            status,
            FormatLocalizedString("{MediaError%dReading%sonDisk%s} {ContactTechSupport} (ReadInstallerPatchList)",
                                  static_cast<int>(SFileGetLastError()), kInstallerPatchListName, "<archive>"));
        return;
    }
    size_t start = 0;
    // Handles both line endings and a last line without one. An empty line ends where it starts
    // and is skipped over by the count below.
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        // Four separators make five fields. The fields themselves are not checked, so ";;;;" is
        // kept too; repeated lines collapse in the set.
        if (std::count(line.begin(), line.end(), ';') == 4) {
            entries.insert(line);
        }
        start = end + 1;
    }
}
