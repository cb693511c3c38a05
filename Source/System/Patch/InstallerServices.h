// What single-file patching uses of the installer, which is not built yet: its status record, its
// symbol table and its Ogg Vorbis decoding. Each is the least that patching needs; replace this file
// with the installer's own headers when they land.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "System/Util/Buffers.h"

inline constexpr int32_t kInstallerSuccess = 0;
inline constexpr int32_t kInstallerError = 3;
inline constexpr int32_t kInstallerNoErrorId = 100;

// The outcome of an installer step.
struct InstallerStatus {
    struct Detail {
        int32_t errorId;
        std::string further;
    };

    int32_t code = kInstallerSuccess;
    std::string message;
    int32_t errorId = kInstallerNoErrorId;
    std::string further;

    InstallerStatus() = default;
    InstallerStatus(int32_t code, std::string message, Detail detail);
    InstallerStatus(const InstallerStatus&) = default;
    // Copies code and message; the error id and further text only while this status has none yet
    // (error id 100), so the first error id given to a status stays.
    InstallerStatus& operator=(const InstallerStatus& other);
};

// Names and their values; "{Name}" in a text stands for the value of Name. Thread-safe.
class SymbolTable {
public:
    void Set(const std::string& name, const std::string& value);
    void Clear();
    // A copy of text in which every braced name known to the table is replaced by its value; unknown
    // names and unmatched braces stay as they are. Values are not expanded again.
    static std::string Expand(const SymbolTable& table, const std::string& text);
    // The installer's process-wide table.
    static SymbolTable& Installer();

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string> values_;
};

// Decodes Ogg Vorbis data into output (resized to the decoded size) as interleaved signed 16-bit
// little-endian samples. ERROR (error id 108) when the data is not Ogg Vorbis or cannot be decoded.
InstallerStatus InstallerDecompressOgg(const uint8_t* data, uint32_t length, Zentrova::Memory::ByteArray* output);
