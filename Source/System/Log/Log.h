// The log module "Zentrova::Log": text lines into log files named by a relative file name and a
// category. Up to 16 files stay open at once; each write gets a time-of-day prefix in UTC, and a file
// gets a header block the first time its slot writes in this process. Categories carry the per-file
// policy (fopen mode, headers, off switch, time prefix, how long a file may stay open, folder);
// category 4 hands its text to a callback instead of a file.
//
// Default categories: 0 is the base; 1 and 2 differ only by an open limit of 1 ms; 3 is off; 4 goes
// to the callback; 5 and up fall back to category 0 for everything. Fields left empty (0 or null)
// mean "category 0's".
//
// A category may cap the size of its files: once a file passes the cap, the lines that follow go to a
// new file whose name carries a part number before the extension ("Duvaz.log", "Duvaz-2.log", ...).
//
// One recursive mutex guards the module, formatting included, so lines written by different threads
// never interleave. After Shutdown every call returns at once without writing.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

namespace Zentrova::Log {

inline constexpr uint32_t kSlotCount = 16;
inline constexpr uint32_t kCallbackCategory = 4;

// A header routine answers a text allocated with Zentrova::Memory::Alloc (the module frees it), or null.
using HeaderRoutine = char* (*)();
// Receives the text of category 4 (at most 1023 characters) with the file name the caller gave.
using LogCallback = void (*)(const char* fileName, const char* text);

// Option numbers of LogSetCategoryOption.
enum CategoryOption : int {
    kOptionMode = 0,            // value: const char* fopen mode, not copied (keep it alive)
    kOptionNewFileHeader = 1,   // value: HeaderRoutine
    kOptionReopenHeader = 2,    // value: HeaderRoutine
    kOptionDisabled = 3,        // value: bit 0
    kOptionNoTimePrefix = 4,    // value: bit 0
    kOptionOpenLimitMs = 5,     // value: milliseconds
    kOptionIdleLimitMs = 6,     // value: milliseconds
    kOptionFolder = 7,          // value: const char* folder (copied; null clears)
    kOptionMaxFileBytes = 8,    // value: bytes a file may pass before the next part starts; 0 no cap
};

// Locks the module for the caller and makes sure the category table covers category. False (nothing
// locked) after Shutdown. Pair a true answer with ReleaseState.
bool AcquireState(uint32_t category);
bool ReleaseState();

// Formats and writes one text when the category is on.
void Printf(uint32_t category, const char* fileName, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void VPrintf(uint32_t category, const char* fileName, const char* format, va_list args);
// The write itself; the caller holds the state (AcquireState).
void Print(uint32_t category, const char* fileName, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void PrintV(uint32_t category, const char* fileName, const char* format, va_list args);
// Writes the bytes unchanged to a stream opened "ab" when the category is on; nothing for category 4.
void WriteRaw(uint32_t category, const char* fileName, const void* bytes, size_t length);

// Neither the category nor category 0 is disabled.
bool IsCategoryEnabled(uint32_t category);
// Neither the category nor category 0 leaves the time prefix out.
bool HasTimePrefix(uint32_t category);

// A new category number (the current count, at least 5); every option of it falls back to category 0.
uint32_t NewCategory();

// The effective values of a category (category 0's where its own is empty). GetFolder copies into
// out (size bytes, terminated) and answers false when there is no folder.
const char* GetMode(uint32_t category);
uint32_t GetOpenLimitMs(uint32_t category);
uint32_t GetIdleLimitMs(uint32_t category);
uint64_t GetMaxFileBytes(uint32_t category);
bool GetFolder(uint32_t category, char* out, size_t size);

// Points the log folder (category 0's, and every category that took a copy of it) somewhere else.
// A trailing '/' is added when missing; null or "" goes back to no folder (names relative to the
// working directory). Open files are closed so that the next line goes to the new folder.
void SetLogDirectory(const char* folder);

// The path a file name resolves to for a category (patterns %Y, %T and %% expanded with the module's
// start time), its first part; with createFolders the file's folder is made. False after Shutdown.
bool ResolvePath(uint32_t category, const char* fileName, char* out, size_t size, bool createFolders);

// The path of the file's part (0 is the first, the path itself; part n is "-<n + 1>" before the
// extension of the last component, or at its end when it has none).
std::string PartPath(const std::string& path, uint32_t part);

// Closes every open file whose category's open limit or idle limit has passed. Slots keep their names.
void CloseIdleFiles();
// Closes every open file (category only makes sure the table covers it).
void CloseAllFiles(uint32_t category);

void SetCallback(LogCallback callback);
// Writes the text to standard error unless it is null.
void WriteStderr(const char* text);

// Registers "Zentrova::Log" in the module registry (done during static initialisation).
void RegisterModule();
// Closes every file and ends the module for the rest of the process.
void Shutdown();

}  // namespace Zentrova::Log

// Sets one option of a category (see Zentrova::Log::CategoryOption); other option numbers change nothing.
void LogSetCategoryOption(uint32_t category, int option, uintptr_t value);
