/*
 * Collects a run's messages as escaped text and puts them as the newest entry on an HTML page, and
 * passes failures on to a text log, the usage tracker and the progress status. Append and
 * AddStatus fill the entry; Open then loads the template pieces and the old page, and Write joins
 * header, title, entry and the old page without its header. Open has to come before Write, which
 * uses the pieces and the page as they stand. After Clear the next Open loads the templates again.
 * The entry lock guards the entry text alone.
 */
#include "Duvaz/AgentInstaller/Source/Script/InstallLog.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "Duvaz/AgentInstaller/Source/Script/BufferedTextFile.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerArgs.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerEngine.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerFile.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerProduct.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/Usage/UsageTracker.h"
#include "System/Error/Error.h"
#include "System/File/File.h"
#include "System/File/Path.h"
#include "System/Platform/File.h"
#include "System/Time/Time.h"

namespace {

// In the order of the Piece values, since LoadTemplates uses one index for both this table and
// pieces_.
constexpr const char* kTemplateFiles[InstallLog::kPieceCount] = {
    "InstallLogTemplate/BaseHeader.html",         "InstallLogTemplate/EntryStartToTitle.html",
    "InstallLogTemplate/EntryTitleToContent.html", "InstallLogTemplate/EntryContentToEnd.html",
    "InstallLogTemplate/BaseFooter.html",
};

// Used as a format by UseBuiltInPieces, so a literal percent sign added here would have to be
// doubled. Its one "%s" takes the log's file name.
constexpr const char kBuiltInHeader[] =
    "<html>\r\n"
    "<head>\r\n"
    "  <meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\">\r\n"
    "  <title>%s</title>\r\n"
    "  <style type=\"text/css\">\r\n"
    "     pre { font-family: serif }\r\n"
    "  </style>\r\n"
    "</head>\r\n"
    "<body>\r\n";

// Null means no hook. Write reads it afresh after each part, so a change takes effect in the
// middle of a page.
std::atomic<InstallLog::PieceWrittenHook> g_pieceHook{nullptr};

InstallLog g_installLog;

// The length test comes first and keeps the comparison inside the page. An empty piece matches
// every page.
bool BeginsWith(const std::vector<uint8_t>& bytes, const std::string& piece) {
    return bytes.size() >= piece.size() && std::memcmp(bytes.data(), piece.data(), piece.size()) == 0;
}

// A page shorter than the piece is turned down before the subtraction could wrap around.
bool EndsWith(const std::vector<uint8_t>& bytes, const std::string& piece) {
    return bytes.size() >= piece.size() &&
           std::memcmp(bytes.data() + bytes.size() - piece.size(), piece.data(), piece.size()) == 0;
}

}  // namespace

InstallLog& InstallLog::Instance() { return g_installLog; }

InstallLog::InstallLog() { Zentrova::Lock::InitMutex(&entryLock_); }

InstallLog::~InstallLog() { Zentrova::Lock::DestroyMutex(&entryLock_); }

void InstallLog::SetPieceWrittenHook(PieceWrittenHook hook) { g_pieceHook.store(hook); }

std::string InstallLog::GetLogFilePath() {
    InstallerProductData& data = InstallerProductData::Instance();
    if (!data.Has("LogFileName")) {
        return std::string();
    }
    std::string folder = InstallerState::Instance().userPath;
    // Without the separator the file name would run into the folder's last component.
    EnsureTrailingChar(folder, '\\');
    const std::string path = folder + data.Expand("{LogFileName}.html");
    return Zentrova::File::MakePosixPath(path.c_str());
}

// The text is escaped before the lock is taken, and the line and its ending go in as one
// insertion, so lines from several threads cannot mix.
void InstallLog::Append(const std::string& text) {
    std::string escaped = text;
    EscapeHtml(escaped);
    escaped += "\r\n";
    Zentrova::Lock::ScopedLock guard(&entryLock_);
    entry_.insert(entry_.end(), escaped.begin(), escaped.end());
}

void InstallLog::AddStatus(const InstallerStatus& status) {
    if (status.message.empty()) {
        return;
    }
    if (status.code == kInstallerError) {
        // The message is an argument and not part of the format, so a percent sign in it is not
        // taken for a conversion.
        Append(FormatLocalizedString("{Error}: %s", status.message.c_str()));
    } else if (status.code == kInstallerWarning) {
        Append(FormatLocalizedString("{Warning}: %s", status.message.c_str()));
    } else {
        Append(status.message);
    }
}

bool InstallLog::IsEmpty() {
    Zentrova::Lock::ScopedLock guard(&entryLock_);
    return entry_.empty();
}

std::string InstallLog::EntryText() {
    Zentrova::Lock::ScopedLock guard(&entryLock_);
    return std::string(entry_.begin(), entry_.end());
}

void InstallLog::Clear() {
    // The pieces themselves stay as they are; lowering the flag is what makes the next Open
    // replace them, which matters when the next product has its own templates or log name.
    templatesLoaded_ = false;
    {
        Zentrova::Lock::ScopedLock guard(&entryLock_);
        entry_.clear();
    }
    document_.clear();
}

// Replaces all five pieces together. A page then reads as header, title in "h2", entry in "pre"
// and footer, which fits only when the pieces come from one set.
void InstallLog::UseBuiltInPieces() {
    std::string name = InstallerProductData::Instance().Expand("{LogFileName}");
    pieces_[kHeader] = FormatString(kBuiltInHeader, Zentrova::File::GetFileName(name.c_str()));
    pieces_[kEntryStart] = "<h2>";
    pieces_[kTitleToContent] = "</h2>\r\n<pre>\r\n";
    pieces_[kEntryEnd] = "</pre>\r\n";
    pieces_[kFooter] = "</body>\r\n</html>\r\n";
}

void InstallLog::LoadTemplates() {
    // Raised before the files are looked for, so a failed load is not tried again until Clear; the
    // built-in pieces serve meanwhile.
    templatesLoaded_ = true;
    InstallerStatus located;
    std::string paths[kPieceCount];
    for (int piece = 0; piece < kPieceCount; ++piece) {
        LocateInstallerDataFile(&paths[piece], kTemplateFiles[piece], &located, true);
    }
    InstallerStatus read;
    if (located.code <= kInstallerWarning) {
        for (int piece = 0; piece < kPieceCount; ++piece) {
            std::vector<uint8_t> bytes;
            MergeStatus(read, InstallerFile::ReadEntireFile(paths[piece], &bytes));
            pieces_[piece].assign(bytes.begin(), bytes.end());
        }
    }
    // A failed read may leave some pieces filled from files and others empty. Taking the whole
    // built-in set avoids a page with, say, a template's header and no footer.
    if (located.code >= kInstallerError || read.code >= kInstallerError) {
        UseBuiltInPieces();
    }
}

// An empty page is header plus footer. The footer belongs here because Write adds none of its own:
// it writes everything after the old header, which for a new page is just the footer.
InstallerStatus InstallLog::StartNewDocument() {
    document_.assign(pieces_[kHeader].begin(), pieces_[kHeader].end());
    document_.insert(document_.end(), pieces_[kFooter].begin(), pieces_[kFooter].end());
    return InstallerStatus();
}

InstallerStatus InstallLog::Open(const std::string& logPath) {
    if (!templatesLoaded_) {
        LoadTemplates();
    }
    InstallerFile file;
    // A page that cannot be opened, as on a first run, is no failure; the log simply begins anew.
    if (file.Open(logPath).code >= kInstallerError) {
        return StartNewDocument();
    }
    size_t pieceBytes = 0;
    for (const std::string& piece : pieces_) {
        pieceBytes += piece.size();
    }
    uint32_t size = 0;
    // A page with an entry holds all five pieces and more, so its size must exceed their sum: with
    // 300 bytes of pieces, a file of 300 bytes starts anew and one of 301 is read. At the other
    // end 262143 bytes is the largest page carried on. The size is looked at only after
    // GetFileSize has succeeded.
    if (file.GetFileSize(&size).code >= kInstallerError || size <= pieceBytes || size >= kMaxPageBytes) {
        return StartNewDocument();
    }
    document_.resize(size);
    InstallerStatus read = file.Read(size, document_.data());
    if (read.code >= kInstallerError) {
        // The half-filled buffer is replaced before the error is returned, so a Write after it
        // still makes a well-formed page.
        StartNewDocument();
        return read;
    }
    // Write cuts off as many bytes as the current header has, which is right only if the page
    // begins with that very header. A page made with another template or title is therefore not
    // continued, and this counts as success.
    if (!BeginsWith(document_, pieces_[kHeader]) || !EndsWith(document_, pieces_[kFooter])) {
        StartNewDocument();
    }
    return InstallerStatus();
}

InstallerStatus InstallLog::Write(const std::string& logPath) {
    if (InstallerEngine::IsBackingOut()) {
        return InstallerStatus();
    }
    // The title is a product text: escaped like the entry's own text.
    std::string title = GetProductSpecific().GetWindowTitle();
    EscapeHtml(title);

    char suffix[32];
    // The random part keeps two writers from sharing a working file. It takes 17 characters and
    // the terminator, well within the buffer. The name extends the log's own, so the later rename
    // stays within one folder.
    std::snprintf(suffix, sizeof suffix, ".%08x.writing", InstallerRandom());
    const std::string working = logPath + suffix;
    InstallerFile file;
    InstallerStatus status = file.Create(working);
    if (status.code >= kInstallerError) {
        return status;
    }
    // The numbers 0 to 6 count the parts of the page and are not Piece values: 2 is the title, 4
    // the entry, 6 the older page. A failed part does not stop the following ones; its status is
    // merged and decides at the end.
    auto write = [&](int piece, const void* data, size_t length) {
        MergeStatus(status, file.Overwrite(static_cast<uint32_t>(length), data));
        if (PieceWrittenHook hook = g_pieceHook.load()) {
            hook(piece);
        }
    };
    const std::string& header = pieces_[kHeader];
    write(0, header.data(), header.size());
    write(1, pieces_[kEntryStart].data(), pieces_[kEntryStart].size());
    write(2, title.data(), title.size());
    write(3, pieces_[kTitleToContent].data(), pieces_[kTitleToContent].size());
    {
        // Held during the whole write of the entry, so threads that append wait and the entry's
        // buffer cannot move. The hook for part 4 runs under the lock too.
        Zentrova::Lock::ScopedLock guard(&entryLock_);
        write(4, entry_.data(), entry_.size());
    }
    write(5, pieces_[kEntryEnd].data(), pieces_[kEntryEnd].size());
    // The older entries and the footer: a page of 1000 bytes with a 200-byte header gives 800. A
    // page no longer than the header, such as the empty one after Clear, gives 0 and the pointer
    // is not moved past its end.
    const size_t older = document_.size() > header.size() ? document_.size() - header.size() : 0;
    write(6, older > 0 ? document_.data() + header.size() : document_.data(), older);
    MergeStatus(status, file.Flush());
    // Flushing and closing are merged before the rename is decided, because a write error may show
    // only then and must still keep the old page in place.
    MergeStatus(status, file.Close());

    const std::string nativeWorking = ConvertToNativePath(working);
    if (status.code < kInstallerError &&
        !Zentrova::Platform::RenamePath(nativeWorking.c_str(), ConvertToNativePath(logPath).c_str())) {
        MergeStatus(status, InstallerStatus(kInstallerError,
                                            FormatLocalizedString("{Error%dWriting%s} {ContactTechSupport} (InstallLog::Write)",
                                                                  Zentrova::Error::GetLastError(),
                                                                  ConvertToNativePath(logPath).c_str()),
                                            {108, ""}));
    }
    // Covers a failed part as well as a failed rename; in both cases the working file is of no
    // more use.
    if (status.code >= kInstallerError) {
        Zentrova::File::Delete(nativeWorking.c_str());
    }
    return status;
}

// ---- Message log -----------------------------------------------------------------------------------

namespace InstallerMessageLog {

void Append(const std::string& text) {
    const std::string path = InstallerArgs::Get(6);
    if (path.empty()) {
        return;
    }
    BufferedTextFile file;
    // Appending is tried first and a file is made only when that fails, so reports already in the
    // log are kept.
    if (file.OpenForAppend(path).code >= kInstallerError && file.Create(path).code > kInstallerWarning) {
        return;
    }
    Zentrova::Time::TimeFields now;
    Zentrova::Time::SplitTime(Zentrova::Time::NowNs(), &now);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d.%02d.%02d", now.year, now.month, now.day, now.hour,
                  now.minute, now.second);
    file.WriteLine("");
    file.WriteLine(FormatString("====  Message Log %s  ====", stamp));
    file.WriteLine(text);
    file.Close();
}

void SendErrorEvent(const InstallerStatus& status) {
    const std::string action = FormatString("agent_installer_%d_%d", status.code, status.errorId);
    Duvaz::UsageTracker::Instance().TrackEvent("Duvaz Error", action.c_str(), status.message.c_str());
}

void ReportStatus(const InstallerStatus& status) {
    const std::string& message = status.message;
    if (message.empty()) {
        return;
    }
    if (message.size() >= 2 && message[0] == '-' && message[1] == '-') {
        // Starts with one empty piece so that the text before the first line feed has a place.
        // "--Download\nretry\n3" gives "Download", "retry" and the value 3, while
        // "--Download\nretry" gives two pieces and sends nothing. A third piece that is no number
        // counts as 0.
        std::vector<std::string> pieces(1);
        for (size_t i = 2; i < message.size(); ++i) {
            if (message[i] == '\n') {
                pieces.emplace_back();
            } else {
                pieces.back() += message[i];
            }
        }
        if (pieces.size() == 3) {
            Duvaz::UsageTracker::Instance().TrackEventValue("Duvaz Error", pieces[0].c_str(), pieces[1].c_str(),
                                                            std::atoi(pieces[2].c_str()));
        }
        return;
    }
    SendErrorEvent(status);
    const std::string text = FormatStatusText(status);
    Append(text);
    InstallerProgressStatus::SetErrorMessage(0, text);
}

void ReportStatusList(const std::vector<InstallerStatus>& statuses) {
    // The events go out one by one while the texts are joined, before anything is written.
    // Messages beginning with "--" get no special handling on this way.
    const std::string text = JoinStatusTexts(statuses, &SendErrorEvent);
    Append(text);
    InstallerProgressStatus::SetErrorMessage(0, text);
}

}  // namespace InstallerMessageLog

// The separator depends on the text so far and not on the current message: "A", no message, "B"
// gives A, an empty line, B, while statuses without a message at the front add nothing. The action
// runs for those without a message too.
std::string JoinStatusTexts(const std::vector<InstallerStatus>& statuses, StatusAction action) {
    std::string text;
    for (const InstallerStatus& status : statuses) {
        if (action != nullptr) {
            action(status);
        }
        if (!text.empty()) {
            text += "\r\n";
        }
        if (!status.message.empty()) {
            text += FormatStatusText(status);
        }
    }
    return text;
}

namespace InstallerProgressStatus {

std::string FormatMessage(const std::string& format, const std::string& argument) {
    // A token's translation carries its name's conversions, so the format's own conversions are
    // those of the result.
    std::vector<std::string_view> conversions;
    // Anything but a lone "%s" would make the formatter read an argument that was not passed, or
    // read the text as a number. A format with no conversion may go on, as a surplus argument is
    // ignored.
    if (!ListPrintfConversions(format, conversions) || conversions.size() > 1 ||
        (conversions.size() == 1 && conversions[0] != "%s")) {
        // Cut to the length that a 4096-byte buffer holds beside its terminator, so both ways out
        // keep the same limit.
        return format.substr(0, 4095);
    }
    return FormatLocalizedString(format.c_str(), argument.c_str());
}

void SetProgressMessageArgs(const std::string& argument, const std::string& format) {
    // The argument comes first in this function and second in FormatMessage; both are strings, so
    // a swap would compile unnoticed.
    SetProgressMessage(FormatMessage(format, argument));
}

}  // namespace InstallerProgressStatus

void ReportFailedStatuses(const std::vector<InstallerStatus>& statuses) {
    const std::vector<InstallerStatus> failed = CollectFailedStatuses(statuses);
    // An empty list would still put a stamped block into the message log and set an empty error
    // message.
    if (!failed.empty()) {
        InstallerMessageLog::ReportStatusList(failed);
    }
}
