// A buffered text writer over an installer file: the message log, symbol dumps. Bytes are held
// until 4096 of them are, then written at once; a failed write drops them.
#pragma once

#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Script/InstallerFile.h"

class BufferedTextFile {
public:
    static constexpr size_t kFlushBytes = 4096;

    BufferedTextFile();
    ~BufferedTextFile();
    BufferedTextFile(const BufferedTextFile&) = delete;
    BufferedTextFile& operator=(const BufferedTextFile&) = delete;

    // Opens an existing file and moves to its end; a caller may Create on failure.
    InstallerStatus OpenForAppend(const std::string& path);
    InstallerStatus Create(const std::string& path) { return file_.Create(path); }
    InstallerStatus Write(std::string_view text);
    // The text and "\r\n".
    InstallerStatus WriteLine(std::string_view text);
    // Writes what is held (when open); the buffer is emptied whatever the write gave.
    InstallerStatus Flush();
    // Flush, then close: the worse of the two.
    InstallerStatus Close();
    // Drops what is held and empties the file.
    void Truncate();

    size_t Held() const { return buffer_.size(); }
    bool IsOpen() const { return file_.IsOpen(); }

private:
    InstallerFile file_;
    std::vector<char> buffer_;
};
