/*
 * Builds the crash report and the stamped names it is stored under. WriteCrashReport maps its
 * buffers, opens the file through CrashReportWriter, lets the callback fill the identity fields,
 * then collects one section at a time in a text sink, writes it and clears the sink. A flag
 * carries a failed write forward, so later sections are skipped while closing and releasing still
 * run. Report names share one stamp, made once from the wall clock and the offset that
 * PrepareCrashReportClock stored beforehand.
 */
#include "System/Diagnostics/CrashReport.h"

#include <atomic>
#include <cstring>

#include "System/Debug/Assert.h"
#include "System/Platform/Crash.h"
#include "System/Platform/Socket.h"
#include "System/Time/Time.h"

namespace Zentrova::Diagnostics {

namespace {

constexpr size_t kHalfArena = 4 * 1024 * 1024;  // one half for values, one for whole blocks
// Counts the plain name as the first try, so the last name tried ends in " 99.txt".
constexpr int kMaxNameTries = 99;

// Set after g_offsetSeconds is written, so a thread that reads true here also sees the offset.
std::atomic<bool> g_clockPrepared{false};
int64_t g_offsetSeconds = 0;
// Nineteen characters and the terminating NUL; a first byte of NUL means the stamp is not made
// yet.
char g_stamp[20] = {};

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void CivilFromDays(int64_t days, int64_t* year, int32_t* month, int32_t* day) {
    // Moves day 0 to 0000-03-01. With years that start in March, the leap day is the last day of
    // the year and needs no special case. Day 0 of the input becomes 719468, which is day 135080
    // of era 4.
    days += 719468;
    // An era is 400 years, or 146097 days. Division truncates toward zero, so negative days are
    // shifted first to round down.
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t dayOfEra = days - era * 146097;
    const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Months count from March as 0. For 1970-01-01 dayOfYear is 306, which gives index 10, so
    // month 1 and day 1; January and February then add one to the year.
    const int64_t monthIndex = (5 * dayOfYear + 2) / 153;
    *day = static_cast<int32_t>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
    *month = static_cast<int32_t>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
    *year = yearOfEra + era * 400 + (*month <= 2 ? 1 : 0);
}

// Fills g_stamp on the first call and returns at once afterwards, so reports of one run share a
// stamp even when seconds pass between them.
void MakeStamp() {
    if (g_stamp[0] != '\0') {
        return;
    }
    if (!g_clockPrepared.load()) {
        PrepareCrashReportClock();
    }
    const int64_t local = Platform::WallSeconds() + g_offsetSeconds;
    int64_t days = local / 86400;
    int64_t second = local % 86400;
    // Division truncates toward zero, so a time before 1970 leaves a negative remainder: -1
    // becomes day -1, second 86399, which is 1969-12-31 23.59.59.
    if (second < 0) {
        second += 86400;
        --days;
    }
    int64_t year = 0;
    int32_t month = 0;
    int32_t day = 0;
    CivilFromDays(days, &year, &month, &day);
    char text[sizeof(g_stamp)];
    TextSink out(text, sizeof(text));
    out.AddUnsigned(static_cast<uint64_t>(year % 10000));
    const int64_t fields[] = {month, day, second / 3600, second / 60 % 60, second % 60};
    // Each separator goes in front of the field with the same index, so the first one stands
    // between year and month.
    const char separators[] = {'-', '-', ' ', '.', '.'};
    for (int i = 0; i < 5; ++i) {
        out.AddChar(separators[i]);
        if (fields[i] < 10) {
            out.AddChar('0');
        }
        out.AddUnsigned(static_cast<uint64_t>(fields[i]));
    }
    memcpy(g_stamp, text, sizeof(g_stamp));
}

// Pages for the report's texts, mapped for one report.
struct Arena {
    char* base = nullptr;
    Arena() { base = static_cast<char*>(Platform::MapPages(2 * kHalfArena)); }
    ~Arena() { Platform::UnmapPages(base, 2 * kHalfArena); }
    // Values and finished blocks need separate halves, because WriteBlock copies the value into
    // the block buffer while the value is still being read.
    char* Values() const { return base; }
    char* Blocks() const { return base + kHalfArena; }
};

// Picks the best trace at hand: the deep frames of the thread's snapshot, else its ordinary
// frames, else a fresh walk when the thread is the calling one.
void AppendCrashedTrace(int32_t thread, TextSink* out) {
    // Thread 0 stands for no crashed thread; the texts around the trace are still written.
    if (thread == 0) {
        return;
    }
    const ThreadSnapshot* snapshot = FindThreadSnapshot(thread);
    if (snapshot == nullptr) {
        char name[64];
        GetThreadName(thread, name, sizeof(name));
        if (thread != Platform::CurrentThreadKernelId()) {
            AppendThreadTrace(thread, name, nullptr, 0, out);  // a thread that could not be stopped
            return;
        }
        FrameRecord frames[kDeepFrames];
        CaptureStart start;
        start.skip = 1;  // this function
        uint32_t count = CaptureBacktrace(start, frames, kDeepFrames, nullptr, 0, nullptr);
        AppendThreadTrace(thread, name, frames, count, out);
        return;
    }
    // The deep frames are optional; a count of 0 falls back to the ordinary ones.
    if (snapshot->deepCount > 0) {
        AppendThreadTrace(thread, snapshot->name, snapshot->deep, snapshot->deepCount, out);
    } else {
        AppendThreadTrace(thread, snapshot->name, snapshot->frames, snapshot->count, out);
    }
}

void AppendAllTraces(TextSink* out) {
    bool any = false;
    for (size_t i = 0;; ++i) {
        const ThreadSnapshot* snapshot = SnapshotAt(i);
        if (snapshot == nullptr) {
            break;
        }
        if (any) {
            out->Add("\n\n");
        }
        // A thread whose stack was not captured still gets its entry, with a frame count of 0.
        AppendThreadTrace(snapshot->tid, snapshot->name, snapshot->frames, snapshot->captured ? snapshot->count : 0,
                          out);
        any = true;
    }
    // Without snapshots the calling thread is walked here, so this section has at least one
    // thread.
    if (!any) {
        char name[64];
        const int32_t self = Platform::CurrentThreadKernelId();
        GetThreadName(self, name, sizeof(name));
        FrameRecord frames[kTraceFrames];
        CaptureStart start;
        start.skip = 1;
        const uint32_t count = CaptureBacktrace(start, frames, kTraceFrames, nullptr, 0, nullptr);
        AppendThreadTrace(self, name, frames, count, out);
    }
}

void AddLine(TextSink* out, const char* text) {
    // Each line is cut at 1023 bytes with its LF, as a 1024-byte line buffer cuts it.
    const size_t length = strlen(text);
    out->AddBytes(text, length > 1022 ? 1022 : length);
    out->AddChar('\n');
}

}  // namespace

bool CrashReportWriter::Open(const char* kind, const char* folder) {
    if (folder == nullptr) {
        folder = Debug::GetErrorsFolder();
    }
    char plain[1100];
    TextSink joined(plain, sizeof(plain));
    joined.Add(folder);
    joined.AddChar('/');
    joined.Add(kind);
    joined.Add(".txt");
    // Runs before the folder is made, so path_ is already filled when that step fails, and no
    // folder is made for a name that did not fit.
    const bool named = !joined.Full() && MakeStampedReportPath(plain, path_, sizeof(path_));
    if (!named || !Platform::MakePrivateFolder(folder, 0700)) {
        return false;
    }
    const size_t base = strlen(path_) - 4;  // before ".txt"
    for (int attempt = 1; attempt <= kMaxNameTries; ++attempt) {
        if (attempt > 1) {
            // Starts from the same offset each time, so "Crash.txt" becomes "Crash 2.txt" and then
            // "Crash 3.txt", not "Crash 2 3.txt".
            TextSink renamed(path_ + base, sizeof(path_) - base);
            renamed.AddChar(' ');
            renamed.AddUnsigned(static_cast<uint64_t>(attempt));
            renamed.Add(".txt");
        }
        fd_ = Platform::CreateNewFile(path_, 0600);
        // Only -2 leads to another name; success and other failures both end the loop.
        if (fd_ != -2) {
            break;
        }
    }
    // Folds the failure codes, including a -2 left after the last try, into the one value that
    // means not open.
    if (fd_ < 0) {
        fd_ = -1;
        return false;
    }
    return true;
}

bool CrashReportWriter::WriteBlock(const char* name, const char* value, size_t length) {
    if (fd_ < 0 || scratch_ == nullptr) {
        return false;
    }
    // The sink starts empty over the same scratch bytes for each block, so the value passed in
    // must not lie in the scratch area.
    TextSink block(scratch_, scratchSize_);
    block.AddChar('<');
    block.Add(name);
    block.Add(":>\r\n");
    block.AddBytes(value, length);
    block.Add("\r\n<:");
    block.Add(name);
    block.Add(">\r\n\r\n");
    return Platform::WriteAllBytes(fd_, block.Text(), block.Length());
}

bool CrashReportWriter::WriteRaw(const char* text, size_t length) {
    return fd_ >= 0 && Platform::WriteAllBytes(fd_, text, length);
}

void CrashReportWriter::Close() {
    Platform::CloseDescriptor(fd_);
    // Makes later WriteBlock and WriteRaw calls return false instead of using a closed descriptor
    // number.
    fd_ = -1;
}

bool WriteCrashReport(CrashInfoCallback callback, const CrashInfo* crash, CrashReportInfo* out) {
    if (crash == nullptr || out == nullptr) {
        return false;
    }
    Arena arena;
    if (arena.base == nullptr) {
        return false;
    }
    if (ImageCount() == 0) {
        CaptureImages();  // a report written outside the crash handler, which takes the list first
    }
    CrashReportInfo info;
    CrashReportWriter writer;
    writer.UseScratch(arena.Blocks(), kHalfArena);
    bool ok = writer.Open();
    if (ok) {
        // Set before the callback runs, so the callback can already read where the report goes.
        TextSink path(info.reportPath, sizeof(info.reportPath));
        path.Add(writer.Path());
        if (callback != nullptr) {
            int32_t flag = 0;
            callback(&info, &writer, &flag);
        }
    }
    TextSink value(arena.Values(), kHalfArena);
    // Clears the sink even when nothing was written, so text of a skipped block cannot run into
    // the next one.
    auto block = [&](const char* name) {
        ok = ok && writer.WriteBlock(name, value.Text(), value.Length());
        value.Clear();
    };
    if (ok && info.projectId != -1) {
        value.AddDecimal(info.projectId);
        block("Veridex.ProjectId");
    }
    // Points into info, so this table has to be built after the callback has filled the fields.
    const struct {
        const char* name;
        const char* text;
    } texts[] = {{"Executable", info.executable}, {"Veridex.Module", info.module}, {"Veridex.BuildNumber", info.buildNumber}};
    for (const auto& text : texts) {
        if (ok && text.text[0] != '\0') {
            value.Add(text.text);
            block(text.name);
        }
    }
    if (ok) {
        value.Add(PlatformName(info.platform));
        block("Veridex.Platform");
    }
    if (ok && info.issueTypeWord == 0) {
        value.Add("Exception");
        block("Veridex.IssueType");
    }
    if (ok) {
        value.Add(PriorityName(info.priority));
        block("Veridex.Priority");
    }
    if (ok && info.language[0] != '\0') {
        value.Add(info.language);
        block("Veridex.Language");
    }
    const char* name = crash->name != nullptr ? crash->name : "";
    const char* reason = crash->reason != nullptr ? crash->reason : "";
    if (ok) {
        value.Add("Mac\n");
        AddLine(&value, name);
        AddLine(&value, reason);
        value.AddChar('=', 80);
        // With thread 0 the value ends here, after the row of 80 '=' signs.
        value.AddChar('\n');
        AppendCrashedTrace(crash->thread, &value);
        block("Veridex.HashBlock");
    }
    if (ok) {
        AddLine(&value, reason);
        block("Veridex.Summary");
    }
    if (ok) {
        AddLine(&value, reason);
        AppendCrashedTrace(crash->thread, &value);
        block("Veridex.Assertion");
    }
    if (ok) {
        AppendAllTraces(&value);
        ok = writer.WriteRaw(value.Text(), value.Length());
        value.Clear();
    }
    if (ok) {
        // Separates the last raw trace from the opening tag of the next block, which would
        // otherwise continue its line.
        ok = writer.WriteRaw("\n", 1);
        AppendImageList(&value);
        block("Veridex.DebugModules");
    }
    if (ok) {
        // Registers come from the snapshot, or from the running context when the crashed thread is
        // the calling one. In other cases the sink stays empty and a write of length 0 follows.
        const ThreadSnapshot* crashed = crash->thread != 0 ? FindThreadSnapshot(crash->thread) : nullptr;
        if (crashed != nullptr) {
            AppendRegisters(crashed->registers, crashed->hasRegisters, &value);
        } else if (crash->thread != 0 && crash->thread == Platform::CurrentThreadKernelId()) {
            Platform::MachineRegisters registers{};
            AppendRegisters(registers, Platform::CaptureOwnContext(&registers), &value);
        }
        ok = writer.WriteRaw(value.Text(), value.Length());
    }
    writer.Close();
    ReleaseImages();
    // The caller's struct stays untouched when a part of the report failed.
    if (ok) {
        *out = info;
    }
    return ok;
}

void PrepareCrashReportClock() {
    // Whole seconds are enough for the stamp: 7200000000000 ns becomes 7200.
    g_offsetSeconds = Time::LocalOffsetNs() / 1000000000;
    g_clockPrepared.store(true);
}

const char* GetCrashReportStamp() {
    MakeStamp();
    return g_stamp;
}

bool MakeStampedReportPath(const char* path, char* out, size_t size) {
    if (path == nullptr || out == nullptr || size == 0) {
        return false;
    }
    const char* slash = strrchr(path, '/');
    // Counts the '/' itself: "/x/Errors/Crash.txt" gives 10. Without a '/' it is 0 and the stamp
    // comes first.
    const size_t folderLength = slash == nullptr ? 0 : static_cast<size_t>(slash - path + 1);
    TextSink text(out, size);
    text.AddBytes(path, folderLength);
    text.Add(GetCrashReportStamp());
    text.AddChar(' ');
    text.Add(path + folderLength);
    return !text.Full();
}

const char* PlatformName(int32_t code) {
    switch (code) {
        case 0: return "All";
        case 1: return "All PC";
        case 2: return "All Mac";
        default: return "None";
    }
}

// The number in the text is the code plus one. The default priority of -1 reads "None", and its
// block is still written.
const char* PriorityName(int32_t code) {
    switch (code) {
        case 0: return "1 - Critical";
        case 1: return "2 - High";
        case 2: return "3 - Low";
        case 3: return "4 - Reminder";
        default: return "None";
    }
}

int32_t MakeBuildCode(int32_t major, int32_t minor) {
    int32_t code = (major % 100) * 100;
    code += minor % 10;
    code *= 10;
    code += 1900000;
    // The sum is a multiple of ten here, so the OR adds exactly 1, as does the one below. For (13,
    // 0) the steps are 1300, 13000, 1913000, 1913001, 19130010, 19130011.
    code |= 1;
    code *= 10;
    code |= 1;
    return code;
}

}  // namespace Zentrova::Diagnostics
