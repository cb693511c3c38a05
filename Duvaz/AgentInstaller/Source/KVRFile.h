// A file opened through the archive library for the installer: a named file of an archive or, with
// no archive, a loose disk file at the given path. Stands in for the installer's own archive-file
// class, with the same calls; the destructor closes the file.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "Duvaz/AgentInstaller/Source/InstallerStatus.h"
#include "System/Kevra/SFile.h"

class KVRFile {
public:
    KVRFile() = default;
    ~KVRFile();
    KVRFile(const KVRFile&) = delete;
    KVRFile& operator=(const KVRFile&) = delete;

    // Opens name inside archive (0: name is a loose file's path); ERROR (code 3) on failure, when
    // the object holds no file afterwards.
    InstallerStatus OpenWithFlags(const std::string& name, uint64_t archive, uint32_t openFlags);
    // Opens name as an archive file of the open archives or a loose file, by the library's search; the
    // expected MD5 (all zero: none) is not checked by this stand-in.
    InstallerStatus OpenWithMD5(const std::string& name, std::array<uint8_t, 16> md5);
    void Close();
    SFileHandle* GetHandle() const { return handle_; }

private:
    SFileHandle* handle_ = nullptr;
};
