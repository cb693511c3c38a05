// The installer's handle on one loose file on disk, through the archive library's loose-file calls:
// open, create (with a permission repair, here or elevated, when the file or its folder refuses
// it), resource forks, size, reads and writes at the file position, and the Finder information.
// Every operation answers an InstallerStatus whose text is a localized token. One thread uses an
// object at a time; the destructor closes the file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Script/InstallerRandom.h"
#include "System/Status/InstallerStatus.h"
#include "System/Kevra/SFile.h"
#include "System/Util/Buffer.h"

class InstallerFile {
public:
    InstallerFile() = default;
    ~InstallerFile();
    InstallerFile(const InstallerFile&) = delete;
    InstallerFile& operator=(const InstallerFile&) = delete;

    // An existing file, for reading and writing when it allows, else for reading (108 when neither,
    // 111 when this object is open already, the open file untouched).
    InstallerStatus Open(const std::string& path);
    InstallerStatus OpenRF(const std::string& path);
    // Creates or empties the file, with its missing folders; on a closed object only. A file or
    // folder that refuses is repaired (only inside the folders this install may change) and tried
    // again; a declined elevation cancels the run (2160). With kCreatePlaceholder the file is closed
    // empty (its bytes come later, through another handle) and is not checked for a program.
    static constexpr uint32_t kCreatePlaceholder = 1;
    InstallerStatus Create(const std::string& path, uint32_t flags = 0);
    InstallerStatus CreateRF(const std::string& path);
    // Closing a closed object does nothing. A file this object created is marked runnable once
    // closed when it is a program (MarkProgramRunnable); any other keeps its mode.
    InstallerStatus Close();
    // Flushes and closes the handle but keeps the path (a target released while backing out).
    void FlushAndCloseHandle();
    bool IsOpen() const { return !path_.empty(); }
    // The native path, "<unknown>" while closed.
    std::string GetPath() const { return IsOpen() ? path_ : "<unknown>"; }
    const std::string& Path() const { return path_; }
    SFileHandle* GetHandle() const { return handle_; }

    // 4 GB or more: WARNING and 4294967295.
    InstallerStatus GetFileSize(uint32_t* size);
    InstallerStatus Read(uint32_t length, void* buffer);
    // Writes at the file position.
    InstallerStatus Overwrite(uint32_t length, const void* data);
    static InstallerStatus Overwrite(SFileHandle* handle, uint32_t length, const void* data);
    // Sets the end of the file; 105 with the volume's shortfall as extra text when that fails.
    InstallerStatus Resize(uint32_t size);
    InstallerStatus SeekToEnd();
    // Writes what the file layer holds through to the disk.
    InstallerStatus Flush();

    InstallerStatus GetTypeAndCreator(uint32_t* type, uint32_t* creator);
    InstallerStatus SetTypeAndCreator(uint32_t type, uint32_t creator);
    InstallerStatus SetFinderFlags(uint16_t flags);

    // The whole file, or an ERROR with an empty buffer (a file of 4 GB or more included).
    static InstallerStatus ReadEntireFile(const std::string& path, Zentrova::Util::Buffer<0, unsigned char>* buffer);
    static InstallerStatus ReadEntireFile(const std::string& path, std::vector<uint8_t>* bytes);

private:
    std::string path_;
    SFileHandle* handle_ = nullptr;
    bool created_ = false;
};

// Where a refusing file or folder may be repaired (rights asked for): the install path check sets it,
// so that only places this install may change are repaired. The native path, and *resolved the
// resolved one when allowed. Until it is set nothing is repaired.
using InstallerFileRepairScope = bool (*)(const std::string& path, std::string* resolved);
void SetInstallerFileRepairScope(InstallerFileRepairScope scope);

// One page hit of an install stage to usage analytics.
void ReportInstallerAnalyticsPage(const char* page);
