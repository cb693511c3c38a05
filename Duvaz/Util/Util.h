// Small helpers the whole agent shares: the bounded formatter, the JSON error object resources answer
// with and its usage event, the agent's own paths, its version and build type, path checks, MD5 of
// files and of digests written into names and the session number.
// Nothing here keeps state beyond values computed once; every function may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "Duvaz/Json/Json.h"
#include "Duvaz/Util/Regex.h"
#include "Duvaz/Util/Services.h"

namespace Duvaz::Util {

// The numbers resources put into their error object.
enum ErrorCode : int32_t {
    kErrorTaskNotAdded = 500,     // update, backfill, install and repair roots
    kErrorInstallStart = 800,     // install root
    kErrorProcess = 2115,         // game session, spawned and admin roots
    kErrorBadJson = 2311,         // a body that is not JSON, and other malformed requests
    kErrorMissingMember = 2312,   // a request without a member it needs ("uid" ...)
    kErrorBadRequest = 2400,      // register and shortcut roots
    kErrorProductBusy = 2410,     // another operation holds the product ("conflict_uri")
    kErrorUnknownProduct = 2421,  // a product the agent does not know
    kErrorInstallRequest = 2424,  // install root
    kErrorNoUpdater = 2426,       // no updater fits the product's update method
    kErrorSpawned = 2601          // spawned root
};

inline constexpr size_t kFormatBufferSize = 1024;
// The longest uid: registration cuts uids to it, and "/game/<uid>" must fit the 1024-byte URI
// buffers. A longer one names no game and is refused as a missing one.
inline constexpr size_t kMaxUidLength = 1023;

// Formats into the caller's 1024-byte buffer; the text is always terminated and cut at 1023
// characters. Answers what the formatter answers.
int Sprintf1024(char* buffer, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Reports the agent error as the usage event ("Duvaz Error", "Agent_Error_<code>", "<where>_<detail>").
void ReportAgentError(int32_t code, const char* where, const char* detail);
// ReportAgentError, then object["error"] := code (created when missing, replaced when present).
void SetJsonError(json::Object& object, int32_t code, const char* where, const char* detail);

// ---- The agent's paths (cached on first use; "" when the system cannot name them) -------------
// The file-name part of the main bundle's path.
const char* GetBundleName();
// The folder that holds the bundle, with its trailing separator.
const char* GetBundleFolder();
// The folder above the bundle folder, ending with a separator.
const char* GetAgentDirectory();
// The uninstaller beside the agent directory.
std::string GetUninstallerPath();
// The folder text cut after its last separator that is not its final character.
std::string ParentFolderOf(const char* folder);

// True when the absolute path, read with '/' separators, is "/", a temporary folder of the system or
// lies in one of the system's own folders, in any letter case (the platform's list). No link is
// resolved and ".." is not read: callers that must know where a path leads normalise it first.
bool IsSystemPath(const char* path);
// True when the text holds none of < > | ? * " ; %.
bool IsValidPathText(const char* text);
// True when the main bundle's volume, or the volume of path when path is not empty, has less than
// 100000000 bytes free (an unreadable volume counts as low).
bool IsLowOnDiskSpace(const char* path);

// ---- Version and build type --------------------------------------------------------------------
void ReadBundleVersion(Version::VersionNumber* out);
std::string GetBundleVersionText();
// "retail", the channel name ("beta" for a bundle folder named Duvaz.beta.1234) or "debug".
std::string GetBuildType();
// The same for a given bundle path.
std::string BuildTypeOfBundle(const char* bundlePath);

// ---- MD5 ---------------------------------------------------------------------------------------
// The digest of the file's bytes; false when the file cannot be read or the digest is all zero.
bool ComputeFileMd5(uint8_t out[16], const char* path);
// ComputeFileMd5 into scratch, then whether it equals expected.
bool FileMd5Equals(const uint8_t expected[16], uint8_t scratch[16], const char* path);
// The first run of 32 hexadecimal digits in the text as a digest; false (out untouched) when none.
bool FindMd5Text(const char* text, uint8_t out[16]);
// The first 32 characters of text as 16 bytes, two digits a byte, high digit first; characters that
// are not hexadecimal digits count as 0, and so do the missing ones of a shorter text (nothing past its
// end is read); null leaves out unchanged.
void HexToMd5(uint8_t out[16], const char* text);
// True when all sixteen bytes are zero (the digest that means "no check").
bool IsZeroDigest(const uint8_t digest[16]);

// ---- Session -----------------------------------------------------------------------------------
// The text of a UUID, its terminator included.
inline constexpr size_t kUuidTextSize = 37;
// 16 random bytes marked as a version 4 UUID.
void MakeUuid(uint8_t out[16]);
// The upper-case text ("XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX") of uuid; false, nothing written, when
// size is below kUuidTextSize.
bool FormatUuid(char* buffer, size_t size, const uint8_t uuid[16]);
// Reads the 36-character text in either letter case; false, out untouched, when it is anything else.
bool ParseUuid(uint8_t out[16], const char* text);
// A new UUID's upper-case text; nothing is written when size is below kUuidTextSize.
void MakeUuidText(char* buffer, size_t size);
// The 64-bit FNV-1a of a new UUID's text.
uint64_t MakeSessionNumber();
// MakeSessionNumber printed "%llu" into buffer (bounded by size).
void MakeSessionId(char* buffer, size_t size);

}  // namespace Duvaz::Util
