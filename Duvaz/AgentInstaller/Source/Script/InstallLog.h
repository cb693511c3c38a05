// The install log, an HTML page in the product's folder that gains one entry per run, newest
// first, built from five template pieces; and the message log, a plain text file (installer
// argument 6) of the engine's reports, which also go to the usage tracker and the shared progress
// status. Texts are appended to the current entry from the engine's thread and from installer jobs
// (under the entry lock); the page and templates are used on the engine's thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "System/Status/InstallerStatus.h"
#include "Duvaz/Update/Progress/InstallerProgressStatus.h"
#include "System/Lock/Lock.h"

class InstallLog {
public:
    // A page this large or larger starts anew.
    static constexpr size_t kMaxPageBytes = 262144;
    enum Piece { kHeader, kEntryStart, kTitleToContent, kEntryEnd, kFooter, kPieceCount };

    static InstallLog& Instance();

    InstallLog();
    ~InstallLog();
    InstallLog(const InstallLog&) = delete;
    InstallLog& operator=(const InstallLog&) = delete;

    // "" without a "LogFileName" product symbol; else "<user path>\<LogFileName>.html" in POSIX form.
    static std::string GetLogFilePath();

    // The text, HTML-escaped, and "\r\n".
    void Append(const std::string& text);
    // ERROR as "{Error}: %s", WARNING as "{Warning}: %s", others as they are; nothing for no message.
    void AddStatus(const InstallerStatus& status);
    bool IsEmpty();
    // A copy of the current entry's text.
    std::string EntryText();
    void Clear();
    // Loads the templates once and the existing page when it is one of ours and not too large.
    InstallerStatus Open(const std::string& logPath);
    // Writes the page with the new entry first. The page is written beside its name and renamed
    // over it once complete, so a failed or cut write leaves the old page whole. Nothing while
    // the engine is backing out.
    InstallerStatus Write(const std::string& logPath);
    InstallerStatus StartNewDocument();

    const std::vector<uint8_t>& Document() const { return document_; }
    const std::string& TemplatePiece(int piece) const { return pieces_[piece]; }

    // Called after each piece that Write wrote (for tests that stop a writer part way).
    using PieceWrittenHook = void (*)(int piece);
    static void SetPieceWrittenHook(PieceWrittenHook hook);

private:
    void LoadTemplates();
    void UseBuiltInPieces();

    std::vector<char> entry_;
    Zentrova::Lock::Mutex entryLock_;
    bool templatesLoaded_ = false;
    std::vector<uint8_t> document_;
    std::string pieces_[kPieceCount];
};

namespace InstallerMessageLog {
// Appends an empty line, "====  Message Log <UTC time>  ====" and the text to the file named by
// installer argument 6; nothing when it is not given or cannot be opened or made.
void Append(const std::string& text);
// "Duvaz Error" event "agent_installer_<code>_<error id>" with the message as label.
void SendErrorEvent(const InstallerStatus& status);
// A message of "--action\nlabel\nvalue" is a usage event of its own (exactly three pieces, else
// nothing) and is written nowhere; any other message is sent as an error event, appended to the
// message log and given to the progress status.
void ReportStatus(const InstallerStatus& status);
void ReportStatusList(const std::vector<InstallerStatus>& statuses);
}  // namespace InstallerMessageLog

// The failures of a run (code 3 or more, in list order) as one report of the message log; nothing
// when there is none.
void ReportFailedStatuses(const std::vector<InstallerStatus>& statuses);

using StatusAction = void (*)(const InstallerStatus& status);
// For each status: the action, "\r\n" when the text so far is not empty, "<NAME>: <message>" when
// it has a message.
std::string JoinStatusTexts(const std::vector<InstallerStatus>& statuses, StatusAction action = nullptr);

namespace InstallerProgressStatus {
// Expands the format's braced tokens through the installer's localization table, then formats it
// with the one text into 4096 bytes. A format whose conversions are other than one "%s" (an
// untranslated text from installer data) is not formatted with the argument.
std::string FormatMessage(const std::string& format, const std::string& argument);
// "progressMessage" as FormatMessage of the format and the argument.
void SetProgressMessageArgs(const std::string& argument, const std::string& format);
}  // namespace InstallerProgressStatus
