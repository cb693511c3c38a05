// Getting a streamed archive ready before its contents are planned and written: its manifest entry
// handed to the installer, the storage file made at its full size (data, chunk bitfield, trailer),
// the archive's header and tables written from its primer and the archive opened once they are
// local, and the interleaved MD5 list of the new archive loaded. The OpenRepackTarget steps that
// use these are declared with the operation; everything runs on the installer engine's thread.
#pragma once

#include <cstdint>
#include <string>

#include "System/Status/InstallerStatus.h"

// Chunk size of a streamed archive's storage file.
inline constexpr int64_t kStreamedChunkBytes = 16384;
// Impediment shown while the archive's tables are not local yet.
inline constexpr int32_t kTablesNotLocalImpediment = 803;
// Error id of an archive whose tables are not local yet.
inline constexpr int32_t kTablesNotLocalErrorId = 109;

// Whether the calling thread's last file failure was a full disk (the layer's code, or the system's
// error number of a failed write).
bool LastFailureWasDiskFull();

// The word of a step's log line: "OK" while the running result is below WARNING, else "Error".
inline const char* StepOutcomeWord(const InstallerStatus& running) {
    return running.code < kInstallerWarning ? "OK" : "Error";
}

// The storage file's full size for a data size: the data, one bitfield bit per chunk, the 24-byte
// trailer. 0 for a size of 0 or less.
int64_t StreamedStorageFileSize(int64_t dataSize);

// "<file name without its extension>-md5.lst" of an archive path ('/' or '\\' separators).
std::string InterleavedMD5ListName(const std::string& archivePath);

// Hands the archive's manifest entry to the installer: the streaming layer then serves the file
// through its storage, into which the installer's positioned writes go. Nothing without an entry.
void MarkManifestEntrySkipped(const std::string& path);

// One attempt to open the archive with its tables. ERROR id 109 while the header or tables are not
// local, 108 for any other failure (a damaged or foreign file).
InstallerStatus RetrieveNewBlockHashTable(const std::string& path, uint64_t* archive);

// Writes the primer "primers/<container>.primer" into the archive at the path; its outcome is
// only logged (without a primer the tables arrive through streaming).
void ExtractPrimer(const std::string& container, const std::string& path);
// The primer reader's log: "Logs/Duvaz.log" and "Logs/RuzedOvizoveVoduz.log".
void LogPrimerMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));

// What a preallocation reports its progress against.
struct PreallocationContext {
    uint64_t total = 0;
    bool report = false;  // a web install shows the zero fill's progress
};
// The zero fill's callback: moves the current range's fraction when the context reports. Always
// goes on.
bool PreallocationProgress(uint64_t written, void* context);

// Tests replace the slow or outside parts of the preparation; null restores each.
namespace StreamedPreparationSeams {
using OpenArchiveFunction = bool (*)(const char* path, uint32_t priority, uint32_t flags, uint64_t* handle);
void SetOpenArchive(OpenArchiveFunction open);
// The 100 ms pause between rounds of opening attempts.
using PauseFunction = void (*)(uint32_t milliseconds);
void SetPause(PauseFunction pause);
// The administrator's preallocation: the admin client's result code (3 done).
using AdminPreallocateFunction = int32_t (*)(const std::string& path, uint64_t size, bool existingOnly);
void SetAdminPreallocate(AdminPreallocateFunction preallocate);
}  // namespace StreamedPreparationSeams
