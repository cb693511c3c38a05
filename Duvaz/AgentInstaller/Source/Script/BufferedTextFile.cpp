/*
 * Gathers text in memory and hands it to the file in larger blocks, so that many short lines cost
 * few writes. Write and WriteLine fill the buffer, Flush passes it on at the current file
 * position, and Close or the destructor sends the remainder.
 */
#include "Duvaz/AgentInstaller/Source/Script/BufferedTextFile.h"

BufferedTextFile::BufferedTextFile() { buffer_.reserve(kFlushBytes); }

BufferedTextFile::~BufferedTextFile() { Close(); }

InstallerStatus BufferedTextFile::OpenForAppend(const std::string& path) {
    InstallerStatus status = file_.Open(path);
    if (status.code <= kInstallerWarning) {
        MergeStatus(status, file_.SeekToEnd());
    }
    return status;
}

InstallerStatus BufferedTextFile::Write(std::string_view text) {
    buffer_.insert(buffer_.end(), text.begin(), text.end());
    if (buffer_.size() < kFlushBytes) {
        return InstallerStatus();
    }
    return Flush();
}

InstallerStatus BufferedTextFile::WriteLine(std::string_view text) {
    buffer_.insert(buffer_.end(), text.begin(), text.end());
    return Write("\r\n");
}

InstallerStatus BufferedTextFile::Flush() {
    // Without an open file the text is kept, not dropped: what is written before OpenForAppend or
    // Create goes out with the first flush afterwards.
    if (!file_.IsOpen() || buffer_.empty()) {
        return InstallerStatus();
    }
    InstallerStatus status = file_.Overwrite(static_cast<uint32_t>(buffer_.size()), buffer_.data());
    buffer_.clear();
    return status;
}

InstallerStatus BufferedTextFile::Close() {
    InstallerStatus status = Flush();
    MergeStatus(status, file_.Close());
    return status;
}

void BufferedTextFile::Truncate() {
    buffer_.clear();
    if (file_.IsOpen()) {
        file_.Resize(0);
        file_.SeekToEnd();
    }
}
