// A loose file of the installer over the file stack: what the installer's text files and logs need
// of it. Files are made 0644 with their parent folders. Stands in for the installer's own file
// class, with the same calls and texts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/InstallerRandom.h"
#include "Duvaz/AgentInstaller/Source/InstallerStatus.h"
#include "System/File/Stack.h"

class InstallerFile {
public:
    InstallerFile() = default;
    ~InstallerFile();
    InstallerFile(const InstallerFile&) = delete;
    InstallerFile& operator=(const InstallerFile&) = delete;

    // Creates (or empties) the file, parent folders included; WARNING or better when it was made.
    InstallerStatus Create(const std::string& path, uint32_t flags = 0);
    // Opens an existing file for reading and writing; ERROR when already open or not openable.
    InstallerStatus Open(const std::string& path);
    // Closing a file that is not open does nothing.
    InstallerStatus Close();
    bool IsOpen() const { return !path_.empty(); }
    const std::string& Path() const { return path_; }

    InstallerStatus GetFileSize(uint32_t* size);
    InstallerStatus Read(uint32_t length, void* buffer);
    // Writes at the file position.
    InstallerStatus Overwrite(uint32_t length, const void* data);
    InstallerStatus Resize(uint64_t size);
    InstallerStatus SeekToEnd();
    // Writes what the file layer holds through to the disk.
    InstallerStatus Flush();

    static InstallerStatus ReadEntireFile(const std::string& path, std::vector<uint8_t>* bytes);

private:
    std::string path_;
    Zentrova::File::FileHandle* handle_ = nullptr;
};
