/*
 * Turns an assertion, a reported error or a fatal signal into a report file and then ends the
 * process. Each of these entries takes the one process-wide record, fills it, stops the other
 * threads and captures frames; HandleCoreError then derives the texts and runs the hooks in the
 * order they were added. The writer hook comes before the launcher hook, which passes on the path
 * the writer left. Setup belongs early, while the process is well, because it gathers the names,
 * folders and unwinder data that a fault should not have to fetch.
 */
#include "System/Diagnostics/CoreErrorReport.h"

#include <csignal>

#include <atomic>
#include <cstring>
#include <string>

#include "System/Diagnostics/CrashHandler.h"
#include "System/Diagnostics/CrashReport.h"
#include "System/Diagnostics/CrashReporter.h"
#include "System/File/Path.h"
#include "System/Platform/Crash.h"
#include "System/Platform/Folders.h"
#include "System/Platform/Socket.h"
#include "System/Process/Process.h"
#include "System/String/String.h"
#include "System/System/System.h"

// Built with frame pointers and without sibling calls (see CMakeLists.txt): ReportCoreError's capture
// starts at its caller.

namespace Zentrova::Debug {

namespace {

using Diagnostics::TextSink;

constexpr size_t kHalfArena = 2 * 1024 * 1024;  // one half for values, one for whole blocks
constexpr char kUnknown[] = "<unknown>";

CoreReportSetup g_setup;
bool g_setupDone = false;

// One slot of the hook chain. A null action marks a slot that is claimed but not ready yet; a null
// predicate means that the action runs for every error. Both are atomic because a hook may be
// added while another thread walks the chain.
struct HookEntry {
    std::atomic<CoreReportAction> action{nullptr};
    std::atomic<CoreReportPredicate> predicate{nullptr};
};
HookEntry g_hooks[kMaxCoreReportHooks];
std::atomic<uint32_t> g_hookCount{0};

// Static storage, so that a report needs neither the heap nor a large stack for its record.
CoreErrorRecord g_record;
CoreErrorTexts g_texts;
// Guards g_record and g_texts from AcquireErrorRecord to ReleaseErrorRecord.
std::atomic<bool> g_recordTaken{false};
// Set by the first HandleCoreError that goes ahead and not cleared again, since that call ends the
// process.
std::atomic<bool> g_handling{false};
std::atomic_flag g_writing = ATOMIC_FLAG_INIT;
CoreReportHeaderTextCallback g_headerText = nullptr;

char g_lastReportPath[1024] = {};
char g_lastText[1024] = {};
int32_t g_lastLine = 0;
bool g_haveLast = false;

// Read while the process is well, used while it is not.
struct ProcessFacts {
    bool known = false;
    char bundlePath[1024] = {};
    char bundleFolder[1024] = {};
    char bundleName[64] = {};
    char userName[256] = {};
    char machineName[256] = {};
};
ProcessFacts g_facts;

// A null text is stored as an empty one, so optional arguments such as the message of ReportError
// can be passed straight through.
void Copy(char* buffer, size_t size, const char* text) {
    TextSink out(buffer, size);
    out.Add(text != nullptr ? text : "");
}

// Does its work once. Setup calls it early, so the call in FillTexts normally returns at once;
// without a setup the facts are gathered during the report itself.
void LearnProcessFacts() {
    if (g_facts.known) {
        return;
    }
    if (Process::GetMainBundlePath(g_facts.bundlePath, sizeof(g_facts.bundlePath))) {
        const char* slash = strrchr(g_facts.bundlePath, '/');
        if (slash != nullptr) {
            TextSink folder(g_facts.bundleFolder, sizeof(g_facts.bundleFolder));
            // For "/opt/App" the folder is "/opt" and the name "App". When the only slash is the
            // first character, one byte is kept so that the folder is "/" and not empty.
            folder.AddBytes(g_facts.bundlePath, slash == g_facts.bundlePath ? 1 : static_cast<size_t>(slash - g_facts.bundlePath));
            Copy(g_facts.bundleName, sizeof(g_facts.bundleName), slash + 1);
        }
    }
    // This string may take heap memory, one more reason to learn the name before anything has gone
    // wrong.
    std::string user;
    if (Platform::UserLoginName(&user)) {
        Copy(g_facts.userName, sizeof(g_facts.userName), user.c_str());
    }
    if (!Platform::GetMachineHostName(g_facts.machineName, sizeof(g_facts.machineName))) {
        g_facts.machineName[0] = '\0';
    }
    Debug::GetErrorsFolder();
    Diagnostics::PrepareCrashReportClock();
    g_facts.known = true;
}

bool AlwaysTrue(const CoreErrorRecord*) {
    return true;
}

// Does nothing, but holds the second place in the chain, between the writer and the launcher.
void EmptyHook(CoreErrorRecord*) {}

// Pages for the report's texts, mapped for one report.
struct Arena {
    // Taken from the platform as whole pages, because the heap may be damaged or locked by a
    // stopped thread when a report is written. WriteReport has to check base for null.
    char* base = nullptr;
    Arena() { base = static_cast<char*>(Platform::MapPages(2 * kHalfArena)); }
    ~Arena() { Platform::UnmapPages(base, 2 * kHalfArena); }
};

// Adds text with a CR before every LF that does not follow one.
void AddWithCrLf(TextSink* out, const char* text) {
    char previous = '\0';
    for (const char* p = text; *p != '\0'; ++p) {
        // "a\r\nb\n" becomes "a\r\nb\r\n": the first LF already has its CR, the second gets one.
        // previous starts as NUL, so an LF at the very start gets a CR too.
        if (*p == '\n' && previous != '\r') {
            out->AddChar('\r');
        }
        out->AddChar(*p);
        previous = *p;
    }
}

void AddFrameLine(TextSink* out, uint64_t address) {
    // "DBG-ADDR<%p>(\"%s\")" with an empty text.
    out->Add("DBG-ADDR<0x");
    out->AddHex(address, 1, true);
    out->Add(">(\"\")\r\n");
}

// Stops at kCoreReportFrames even when count is larger, because a thread's snapshot need not share
// the limit of the record's own array.
void AddFrameLines(TextSink* out, const Diagnostics::FrameRecord* frames, uint32_t count) {
    for (uint32_t i = 0; i < count && i < kCoreReportFrames; ++i) {
        AddFrameLine(out, frames[i].pc);
    }
}

// Tries part at each position of text. An empty text contains nothing, not even an empty part.
bool ContainsNoCase(const char* text, const char* part) {
    const size_t length = strlen(part);
    for (const char* p = text; *p != '\0'; ++p) {
        if (String::EqualsNoCaseN(p, part, length)) {
            return true;
        }
    }
    return false;
}

// Carries the sink through the untyped context pointer of ForEachImage to AddModuleLine.
struct ModuleList {
    TextSink* out;
};

void AddModuleLine(const Diagnostics::ImageRecord& image, void* context) {
    // An image is listed when its path contains one of these in any letter case. The match may
    // fall inside a longer word: "agl" also keeps a path with "eagle" in it.
    static const char* const kKept[] = {"opengl", "vantora", "System/Library/Extensions", "agl"};
    bool kept = false;
    for (const char* part : kKept) {
        kept = kept || ContainsNoCase(image.path, part);
    }
    if (!kept) {
        return;
    }
    TextSink* out = static_cast<ModuleList*>(context)->out;
    out->Add("DBG-MODULE<0x");
    out->AddHex(image.loadAddress, 1, true);
    out->AddChar(' ');
    out->AddHex(static_cast<uint32_t>(image.textSize), 8, true);
    out->Add(" \"");
    out->Add(image.path);
    out->Add("\" \"\" 0 {");
    const uint8_t* u = image.uuid;
    // The first bytes are joined with the highest first, so 01 23 45 67 prints as 01234567. The
    // casts to uint32_t matter: a byte of 0x80 or more shifted by 24 would not fit an int. The
    // last eight bytes follow as one run of 16 digits.
    out->AddHex((uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | u[3], 8, true);
    out->AddChar('-');
    out->AddHex((uint32_t{u[4]} << 8) | u[5], 4, true);
    out->AddChar('-');
    out->AddHex((uint32_t{u[6]} << 8) | u[7], 4, true);
    out->AddChar('-');
    for (int i = 8; i < 16; ++i) {
        out->AddHex(u[i], 2, true);
    }
    out->Add("} 0 0 0>\r\n");
}

// 78 characters, the same width as the rules in WriteCoreReportHeader.
void AddRule(TextSink* out, char c) {
    out->AddChar(c, 78);
    out->Add("\r\n");
}

void AddHeading(TextSink* out, const char* title) {
    out->Add("\r\n");
    out->AddChar('-', 40);
    out->Add("\r\n    ");
    out->Add(title);
    out->Add("\r\n");
    out->AddChar('-', 40);
    out->Add("\r\n\r\n");
}

void AddRegisters(TextSink* out, const Platform::MachineRegisters& r) {
    const struct {
        const char* name;
        uint64_t value;
    } registers[] = {
        {"rax", r.rax}, {"rbx", r.rbx}, {"rcx", r.rcx}, {"rdx", r.rdx}, {"rdi", r.rdi},       {"rsi", r.rsi},
        {"rbp", r.rbp}, {"rsp", r.rsp}, {"r8", r.r8},   {"r9", r.r9},   {"r10", r.r10},       {"r11", r.r11},
        {"r12", r.r12}, {"r13", r.r13}, {"r14", r.r14}, {"r15", r.r15}, {"rip", r.rip},       {"eflags", r.eflags},
    };
    const size_t count = sizeof(registers) / sizeof(registers[0]);
    for (size_t i = 0; i < count; ++i) {
        out->AddRightAligned(registers[i].name, 9);
        out->Add(" = ");
        out->AddHex(registers[i].value, 16, true);
        // Four registers to a line. The 18 entries make four full lines and one of two, which the
        // second condition closes: index 17 leaves a remainder of 1.
        if (i % 4 == 3 || i + 1 == count) {
            out->Add("\r\n");
        }
    }
    out->Add("\r\n");
}

}  // namespace

// Writes lines of 16 bytes, each with its address, the bytes in hex and the same bytes as text. A
// length that is no multiple of 16 is rounded up, so 20 gives two full lines. ReadOwnMemory
// reports a bad address by its answer, which lets the dump follow a wild RIP or RSP; the first
// line that cannot be read ends it.
void AppendCoreMemoryDump(TextSink* out, uint64_t address, size_t length) {
    for (size_t at = 0; at < length; at += 16) {
        const uint64_t line = address + at;
        out->AddHex(line, 16);
        out->Add(": ");
        uint8_t bytes[16];
        if (!Platform::ReadOwnMemory(line, bytes, sizeof(bytes))) {
            out->Add("<can't read from this address>\r\n");
            return;
        }
        for (int i = 0; i < 16; ++i) {
            out->AddHex(bytes[i], 2);
            // A second blank after each fourth byte splits the line into four groups.
            out->Add(i % 4 == 3 ? "  " : " ");
        }
        for (uint8_t byte : bytes) {
            // Bytes outside 0x20 to 0x7E appear as dots, so control characters such as line ends
            // cannot break up the dump.
            out->AddChar(byte >= 0x20 && byte < 0x7F ? static_cast<char>(byte) : '.');
        }
        out->Add("\r\n");
    }
}

namespace {

// The headings are written even when no registers were captured, so both sections are present and
// merely empty.
void AddDumpSection(TextSink* out, const CoreErrorRecord& record) {
    AddRule(out, '-');
    AddHeading(out, "x86 Registers");
    if (record.hasRegisters) {
        AddRegisters(out, record.registers);
    }
    AddHeading(out, "Memory Dump");
    if (record.hasRegisters) {
        out->Add("Code: 16 bytes starting at (RIP = ");
        out->AddHex(record.registers.rip, 16);
        out->Add(")\r\n");
        AppendCoreMemoryDump(out, record.registers.rip, 16);
        out->Add("\r\nStack: 1024 bytes starting at (RSP = ");
        out->AddHex(record.registers.rsp, 16);
        out->Add(")\r\n");
        // 1024 bytes make 64 lines, fewer when the stack's readable memory ends before that.
        AppendCoreMemoryDump(out, record.registers.rsp, 1024);
    }
    AddRule(out, '-');
}

void AddThreads(TextSink* out, const CoreErrorRecord& record) {
    // Counted before anything is written because the total stands in the first line and in each
    // thread's heading. The first null snapshot ends the list.
    size_t count = 0;
    while (count < kMaxCoreReportThreads && Diagnostics::SnapshotAt(count) != nullptr) {
        ++count;
    }
    out->Add("\r\nShowing ");
    out->AddUnsigned(count);
    out->Add(" threads...\r\n======================\r\n\r\n");
    for (size_t i = 0; i < count; ++i) {
        const Diagnostics::ThreadSnapshot* thread = Diagnostics::SnapshotAt(i);
        out->Add("\r\nThread ");
        out->AddUnsigned(i + 1);
        out->AddChar('/');
        out->AddUnsigned(count);
        out->Add(" - Thread Id: ");
        out->AddDecimal(thread->tid);
        out->Add("\r\n======================\r\n\r\n");
        // The reporting thread is shown with the record's frames, so this list agrees with the
        // assertion and hash blocks. A thread whose capture failed keeps its heading but gets no
        // frames.
        if (thread->tid == record.thread) {
            AddFrameLines(out, record.frames, record.frameCount);
        } else if (thread->captured) {
            // The deep walk replaces the plain one whenever it found at least one frame.
            const bool deep = thread->deepCount > 0;
            AddFrameLines(out, deep ? thread->deep : thread->frames, deep ? thread->deepCount : thread->count);
        }
        out->Add("\r\n");
    }
}

// Derives the texts from the record's raw fields. HandleCoreError calls it before the first hook,
// since the hooks read the finished texts.
void FillTexts(CoreErrorRecord* record) {
    CoreErrorTexts& t = *record->texts;
    LearnProcessFacts();
    Copy(t.bundlePath, sizeof(t.bundlePath), g_facts.bundlePath);
    Copy(t.bundleFolder, sizeof(t.bundleFolder), g_facts.bundleFolder);
    Copy(t.bundleName, sizeof(t.bundleName), g_facts.bundleName);
    Copy(t.stamp, sizeof(t.stamp), Diagnostics::GetCrashReportStamp());
    // The errors folder, or the bundle's folder when that cannot be made.
    const char* errors = Debug::GetErrorsFolder();
    Copy(t.errorsFolder, sizeof(t.errorsFolder), Platform::MakePrivateFolder(errors, 0700) ? errors : t.bundleFolder);

    // The decimal error number is the low half of the code: 0x12340010 gives "ERROR #16
    // (0x12340010)" followed by the kind.
    const uint32_t low = record->code & 0xFFFF;
    // A message given by an assertion or by DescribeCoreException stays; the generated one only
    // fills an empty field.
    if (t.message[0] == '\0') {
        TextSink message(t.message, sizeof(t.message));
        message.Add("ERROR #");
        message.AddUnsigned(low);
        message.Add(" (0x");
        message.AddHex(record->code, 8, true);
        message.Add(") ");
        message.Add(CoreErrorKindText(record->code));
    }
    TextSink line(t.errorLine, sizeof(t.errorLine));
    line.Add(record->text);
    if (record->line > 0) {
        line.AddChar('(');
        line.AddUnsigned(static_cast<uint32_t>(record->line));
        line.AddChar(')');
    }
    line.Add(" : error ");
    line.AddUnsigned(low);
    line.Add(": ");
    line.Add(t.message);

    // The kind of error decides what text and expression mean: for an assertion they are the
    // source file and the failed condition, otherwise the exception's name and a free description.
    const bool assertion = record->code == kCoreAssertionFailure;
    TextSink critical(t.criticalError, sizeof(t.criticalError));
    critical.Add("This application has encountered a critical error:\n\n");
    critical.Add(t.message);
    critical.Add("\nProgram:\t");
    critical.Add(t.bundlePath);
    critical.AddChar('\n');
    if (assertion) {
        critical.Add("File:\t");
        critical.Add(record->text);
        critical.Add("\nLine:\t");
        critical.AddDecimal(record->line);
        critical.Add("\nExpression:\t");
        critical.Add(record->expression);
        critical.AddChar('\n');
    } else {
        critical.Add("Exception:\t");
        critical.Add(record->text);
        critical.Add("\n\n");
        critical.Add(record->expression);
        critical.Add("\n\n");
    }
    critical.Add("Crashed Thread:\t0x");
    critical.AddHex(static_cast<uint32_t>(record->thread), 8, true);
    critical.AddChar('\n');
}

bool BlockText(Diagnostics::CrashReportWriter* writer, const char* name, const char* value) {
    return writer->WriteBlock(name, value, strlen(value));
}

// Writes the sections in a fixed order, building each in the lower half of the arena and clearing
// it before the next. When the file cannot be opened or the pages cannot be mapped, it gives up
// without telling the caller, and the chain goes on to the next hook.
void WriteReport(CoreErrorRecord* record) {
    const CoreErrorTexts& t = *record->texts;
    Diagnostics::CrashReportWriter writer;
    const bool open = writer.Open(record->isCrash ? "Crash" : "Error", t.errorsFolder);
    // Copied before the result is checked, so the launcher sees what this attempt left and not the
    // path of an earlier report.
    Copy(g_lastReportPath, sizeof(g_lastReportPath), writer.Path());
    if (!open) {
        return;
    }
    Arena arena;
    if (arena.base == nullptr) {
        writer.Close();
        return;
    }
    // The writer gets the upper half for itself. The block values it is handed lie in the lower
    // half, so the two must not overlap.
    writer.UseScratch(arena.base + kHalfArena, kHalfArena);
    // Shares the writer's descriptor, so the header has to be written before the writer's own text
    // follows.
    VeridexReport report(writer.Descriptor());

    char summary[256];
    TextSink summaryText(summary, sizeof(summary));
    summaryText.Add(g_setup.projectName);
    summaryText.Add(": ");
    summaryText.Add(g_setup.buildType);
    summaryText.Add(" (build ");
    summaryText.AddDecimal(g_setup.number);
    summaryText.AddChar(')');
    WriteCoreReportHeader(&report, summary, t);

    TextSink value(arena.base, kHalfArena);
    value.Add("\r\n");
    AddWithCrLf(&value, t.criticalError);
    const size_t criticalLength = strlen(t.criticalError);
    // Closes the last line only when the text did not end with a line end already, so the blank
    // line after it is always a single one.
    if (criticalLength == 0 || t.criticalError[criticalLength - 1] != '\n') {
        value.Add("\r\n");
    }
    value.Add("\r\n");
    // From here the first failed write turns off the writes after it. The later sections are still
    // built, and the file is still closed.
    bool ok = writer.WriteRaw(value.Text(), value.Length());
    value.Clear();

    char projectId[16];
    TextSink projectText(projectId, sizeof(projectId));
    projectText.AddDecimal(g_setup.projectId);
    ok = ok && BlockText(&writer, "Veridex.ProjectId", projectId);
    ok = ok && BlockText(&writer, "Veridex.BuildNumber", g_setup.buildNumberText);
    ok = ok && BlockText(&writer, "Veridex.Module", g_setup.moduleText);
    ok = ok && BlockText(&writer, "Veridex.Platform", g_setup.platformText);
    ok = ok && BlockText(&writer, "Veridex.Priority", g_setup.priorityText);
    ok = ok && BlockText(&writer, "Veridex.Summary", t.errorLine);

    AddFrameLines(&value, record->frames, record->frameCount);
    ok = ok && writer.WriteBlock("Veridex.Assertion", value.Text(), value.Length());
    value.Clear();
    // The hash block repeats the frames of the assertion block between two option lines, the
    // second of which closes the first with an empty option.
    value.Add("DBG-OPTIONS<FunctionsOnly>\r\n");
    AddFrameLines(&value, record->frames, record->frameCount);
    value.Add("DBG-OPTIONS<>\r\n");
    ok = ok && writer.WriteBlock("Veridex.HashBlock", value.Text(), value.Length());
    value.Clear();

    AddThreads(&value, *record);
    ok = ok && writer.WriteRaw(value.Text(), value.Length());
    value.Clear();

    ModuleList modules{&value};
    Diagnostics::ForEachImage(&AddModuleLine, &modules, nullptr, 0);
    ok = ok && writer.WriteBlock("Veridex.DebugModules", value.Text(), value.Length());
    value.Clear();

    value.Add("\r\n");
    AddDumpSection(&value, *record);
    ok = ok && writer.WriteRaw(value.Text(), value.Length());
    writer.Close();
}

// Stops the other threads and takes the crashed thread's frames: from the signal context of a fault,
// else from the caller of the report (skip frames of the report's own).
__attribute__((noinline)) void TakeThreads(CoreErrorRecord* record, const void* signalContext, uint32_t skip) {
    Diagnostics::CaptureImages();  // before the others stop: it takes the dynamic linker's lock
    Diagnostics::ThreadList list;
    Diagnostics::SuspendOtherThreads(&list, signalContext);
    record->threadsStopped = true;
    record->thread = Platform::CurrentThreadKernelId();
    // With a signal context, the thread's own snapshot describes the place of the fault. Without a
    // context or a snapshot, the walk has to start from this function instead.
    const Diagnostics::ThreadSnapshot* own = Diagnostics::FindThreadSnapshot(record->thread);
    if (signalContext != nullptr && own != nullptr) {
        const bool deep = own->deepCount > 0;
        const uint32_t count = deep ? own->deepCount : own->count;
        // Cut to the size of record->frames before the copy, since the snapshot may hold more
        // frames.
        record->frameCount = count < kCoreReportFrames ? count : kCoreReportFrames;
        memcpy(record->frames, deep ? own->deep : own->frames, record->frameCount * sizeof(Diagnostics::FrameRecord));
        record->registers = own->registers;
        record->hasRegisters = own->hasRegisters;
    } else {
        Diagnostics::CaptureStart start;
        // ReportCoreError passes 1 and ReportError adds 1, so 3 frames are skipped here:
        // TakeThreads, ReportError and ReportCoreError. The first frame kept is ReportCoreError's
        // caller. A new function between them has to raise the count.
        start.skip = skip + 1;  // and this function
        record->frameCount = Diagnostics::CaptureBacktrace(start, record->frames, kCoreReportFrames, nullptr, 0, nullptr);
        // These are the registers at this point in the report code, not those at the moment of the
        // error.
        record->hasRegisters = Platform::CaptureOwnContext(&record->registers);
    }
    asm volatile("" ::: "memory");
}

// Fills the record, stops the other threads and runs the chain. The crashed thread's frames start
// skip frames out of ReportError's caller. A message given is shown in place of the generated one.
__attribute__((noinline)) bool ReportError(uint32_t code, const char* text, int32_t line, const char* expression,
                                           const char* message, int32_t exitStatus, uint32_t skip) {
    CoreErrorRecord* record = AcquireErrorRecord(code);
    // Another report holds the record, or this one failed again while writing. Giving up at once
    // avoids both a deadlock and endless nesting.
    if (record == nullptr) {
        return false;
    }
    Copy(record->text, sizeof(record->text), text);
    record->line = line;
    Copy(record->expression, sizeof(record->expression), expression);
    // A null message leaves the field empty, which tells FillTexts to generate one.
    Copy(record->texts->message, sizeof(record->texts->message), message);
    record->exitStatus = exitStatus;
    TakeThreads(record, nullptr, skip + 1);
    // Comes back only when it refuses, as a successful run ends the process. The release below
    // therefore serves the refused case.
    const bool handled = HandleCoreError(record);
    ReleaseErrorRecord(record);
    asm volatile("" ::: "memory");
    return handled;
}

// Parks a thread that must not return, for example to the instruction that faulted. The loop is
// needed because a wait may end although the word has not changed.
void WaitForever() {
    static uint32_t never = 0;
    for (;;) {
        Platform::WaitOnWord(&never, 0, -1);
    }
}

void SetupDefaults(const char* projectName, int32_t code, int32_t number) {
    CoreReportSetup& s = g_setup;
    // Clears the whole setup, so values set through CoreReportSetupRecord or
    // SetCoreReportApplication have to be set after the setup call, not before it.
    s = CoreReportSetup();
    Copy(s.projectName, sizeof(s.projectName), projectName);
    s.buildCode = code;
    s.number = number;
    File::GetAppDirectory(s.baseFolder, sizeof(s.baseFolder));
    const size_t baseLength = strlen(s.baseFolder);
    // Removes a trailing slash, but leaves "/" alone, which would otherwise become an empty
    // folder.
    if (baseLength > 1 && s.baseFolder[baseLength - 1] == '/') {
        s.baseFolder[baseLength - 1] = '\0';
    }
    static const char* const kCandidates[] = {"Ashvale Realms.app/Contents/Resources/Faultpost.app"};
    char program[1024];
    // When no program is found, or it fails the check, the report application stays as the cleared
    // setup has it.
    if (FindFirstBundleExecutable(program, sizeof(program), kCandidates, 1, s.baseFolder) &&
        Diagnostics::CheckReportExecutable(program)) {
        Copy(s.reportApplication, sizeof(s.reportApplication), program);
    }
}

}  // namespace

void SetupCoreErrorReporting(const char* projectName, int32_t code, int32_t number, bool exceptionHandlerDisabled) {
    // Replaces the last digit of the code by 1: 1234 - 4 + 1 gives 1231.
    SetupCoreErrorReport(projectName, "Release", code - code % 10 + 1, number, exceptionHandlerDisabled);
}

// May be called again: the setup record is refilled each time, while the handlers and hooks are
// installed on the first call only. The two texts must not point into the setup record, which is
// cleared before they are copied.
void SetupCoreErrorReport(const char* projectName, const char* buildType, int32_t code, int32_t number,
                          bool exceptionHandlerDisabled) {
    SetupDefaults(projectName, code, number);
    // Has to follow SetupDefaults, which would clear it.
    Copy(g_setup.buildType, sizeof(g_setup.buildType), buildType);
    LearnProcessFacts();
    // Warm what the fault path reads later: the unwinder's tables and the image list.
    Diagnostics::FrameRecord warm[4];
    Diagnostics::CaptureBacktrace(Diagnostics::CaptureStart(), warm, 4, nullptr, 0, nullptr);
    Diagnostics::CaptureImages();
    Diagnostics::PrepareThreadStops();
    // A plain flag, so setup calls must not overlap.
    if (g_setupDone) {
        return;
    }
    g_setupDone = true;
    // Turning this off leaves out the signals only; assertions are still reported.
    if (!exceptionHandlerDisabled) {
        InstallCoreSignalTranslation(&CoreExceptionHook);
    }
    SetAssertionHandler(&CoreAssertionHandler);
    g_headerText = &WriteCoreReportHeaderText;
    AddCoreReportHook(&WriteCoreErrorReport, &AlwaysTrue);
    AddCoreReportHook(&EmptyHook, &AlwaysTrue);
    AddCoreReportHook(&LaunchCoreReportApplication, &AlwaysTrue);
}

// Hands out the live record: a change shows in the next report, and no lock guards it.
CoreReportSetup& CoreReportSetupRecord() {
    return g_setup;
}

// The path is not checked here but at the launch. A null or empty path turns the launch off.
void SetCoreReportApplication(const char* path) {
    Copy(g_setup.reportApplication, sizeof(g_setup.reportApplication), path);
}

// Claims a slot by raising the count, so two threads adding at once get different ones. Hooks run
// in slot order and cannot be removed; a full table answers false.
bool AddCoreReportHook(CoreReportAction action, CoreReportPredicate predicate) {
    uint32_t count = g_hookCount.load();
    do {
        if (count >= kMaxCoreReportHooks) {
            return false;
        }
    } while (!g_hookCount.compare_exchange_weak(count, count + 1));
    g_hooks[count].predicate.store(predicate);
    g_hooks[count].action.store(action);  // last: a hook counts once its action is in
    return true;
}

// Gives the record to one taker at a time and null to others, without waiting. Registers and
// frames keep their old bytes; hasRegisters and frameCount being zero say that none of them count.
CoreErrorRecord* AcquireErrorRecord(uint32_t code) {
    bool expected = false;
    if (!g_recordTaken.compare_exchange_strong(expected, true)) {
        return nullptr;
    }
    CoreErrorRecord* record = &g_record;
    record->code = code;
    record->text[0] = '\0';
    record->line = -1;
    record->expression[0] = '\0';
    record->exitStatus = 1;
    record->isCrash = false;
    record->thread = 0;
    record->hasRegisters = false;
    record->frameCount = 0;
    record->threadsStopped = false;
    memset(&g_texts, 0, sizeof(g_texts));
    record->texts = &g_texts;
    return record;
}

void ReleaseErrorRecord(CoreErrorRecord* record) {
    // HandleCoreError also accepts a record of the caller's own, which must not free the shared
    // one.
    if (record == &g_record) {
        g_recordTaken.store(false);
    }
}

__attribute__((noinline)) bool ReportCoreError(uint32_t code, const char* text, int32_t line, const char* expression,
                                               uint32_t, int32_t exitStatus) {
    const bool handled = ReportError(code, text, line, expression, nullptr, exitStatus, 1);
    // Keeps the call above from becoming a jump, which would drop this function's frame and make
    // the skip count remove the real caller.
    asm volatile("" ::: "memory");
    return handled;
}

// Runs the chain for one record in the life of the process. A null record or a second caller gets
// false; the call that goes ahead does not return.
bool HandleCoreError(CoreErrorRecord* record) {
    bool expected = false;
    if (record == nullptr || !g_handling.compare_exchange_strong(expected, true)) {
        return false;
    }
    // A record built by a caller may come without texts and then borrows the shared ones.
    if (record->texts == nullptr) {
        memset(&g_texts, 0, sizeof(g_texts));
        record->texts = &g_texts;
    }
    FillTexts(record);
    const uint32_t count = g_hookCount.load();
    for (uint32_t i = 0; i < count && i < kMaxCoreReportHooks; ++i) {
        // Read before the predicate: AddCoreReportHook stores the action last, so an action seen
        // here means that its predicate is in place. A slot still being filled shows null and is
        // skipped.
        const CoreReportAction action = g_hooks[i].action.load();
        const CoreReportPredicate predicate = g_hooks[i].predicate.load();
        if (action != nullptr && (predicate == nullptr || predicate(record))) {
            action(record);
        }
    }
    Platform::ExitImmediately(record->exitStatus);
}

const char* CoreErrorKindText(uint32_t code) {
    switch (code) {
        case kCoreAssertionFailure: return "Assertion Failure";
        case kCoreFatalException: return "Fatal Exception";
        default: return "Unknown Error";
    }
}

void WriteCoreReportHeaderText(char* buffer, size_t size) {
    TextSink out(buffer, size);
    out.Add("Project: ");
    // The project number shown is buildCode, not projectId, which goes into a block of its own.
    out.AddDecimal(g_setup.buildCode);
    out.Add("\nBuild: ");
    out.AddDecimal(g_setup.number);
    out.Add("\nProject Name: ");
    out.Add(g_setup.projectName);
    out.Add("\n\n");
}

// Null until the first setup has run.
CoreReportHeaderTextCallback GetCoreReportHeaderTextCallback() {
    return g_headerText;
}

// Compares text and line with the previous error only and remembers each new one, so the sequence
// A, B, A contains no repeat. The expression is not compared. The remembered values are plain
// globals, so calls must not overlap.
bool IsRepeatedCoreError(const CoreErrorRecord* record) {
    if (g_haveLast && record->line == g_lastLine && strcmp(record->text, g_lastText) == 0) {
        return true;
    }
    Copy(g_lastText, sizeof(g_lastText), record->text);
    g_lastLine = record->line;
    g_haveLast = true;
    return false;
}

// Takes the first candidate, in the given order, that has an executable under base; a null base
// counts as empty.
bool FindFirstBundleExecutable(char* output, size_t size, const char* const* candidates, size_t count,
                               const char* base) {
    for (size_t i = 0; i < count; ++i) {
        char bundle[1024];
        File::JoinPath(bundle, sizeof(bundle), base != nullptr ? base : "", candidates[i]);
        // GetExecutablePath is given no size, so the buffer must have the length that System
        // defines for it.
        char program[System::kMaxExecutablePath];
        if (System::GetExecutablePath(bundle, program)) {
            TextSink out(output, size);
            out.Add(program);
            // A path that fills output counts as a failure, and the candidates after it are not
            // tried.
            return !out.Full();
        }
    }
    return false;
}

// The file name travels as the record's text, where FillTexts expects it for an assertion. The
// skip of 1 leaves out this function, so the frames begin at its caller. If another report is
// under way, it returns and the calling thread goes on.
__attribute__((noinline)) void CoreAssertionHandler(const char* expression, const char* message, const char* file,
                                                    int line) {
    ReportError(kCoreAssertionFailure, file, line, expression, message, 1, 1);
    asm volatile("" ::: "memory");
}

// Expresses a Linux signal in the terms of Mach exceptions: a type, a code and a subcode. SIGSEGV
// with SEGV_MAPERR at 0x10 becomes type 1, code 1 and subcode 0x10, with the detail
// KERN_INVALID_ADDRESS.
void DescribeCoreException(int signal, const void* info, char* name, size_t nameSize, char* message,
                           size_t messageSize) {
    Platform::SignalEvent event;
    Platform::DecodeSignalInfo(info, &event);
    event.signal = signal;
    int type = 5;              // EXC_SOFTWARE
    uint32_t code = 0x10003;   // EXC_SOFT_SIGNAL: a signal that stands for no processor exception
    // Without a processor fault the subcode is the signal itself: SIGABRT from abort gives type 5,
    // code 0x10003 and subcode 6.
    uint64_t subcode = static_cast<uint64_t>(signal);
    const char* detail = "";
    // The kernel gives positive codes to the faults it raises; signals sent by kill or raise carry
    // zero or less and keep the general values above.
    if (event.code > 0) {
        switch (signal) {
            case SIGSEGV:
            case SIGBUS: {
                const bool unmapped = (signal == SIGSEGV && event.code == SEGV_MAPERR) ||
                                      (signal == SIGBUS && event.code == BUS_ADRERR);
                type = 1;
                // Every other positive code counts as a protection failure, not just a denied
                // access.
                code = unmapped ? 1 : 2;
                subcode = event.address;
                detail = unmapped ? " KERN_INVALID_ADDRESS" : " KERN_PROTECTION_FAILURE";
                break;
            }
            case SIGILL:
                type = 2;
                // Both illegal opcode and illegal operand become 1; other causes keep the kernel's
                // number and get no detail.
                code = event.code == ILL_ILLOPC || event.code == ILL_ILLOPN ? 1 : static_cast<uint32_t>(event.code);
                subcode = event.address;
                detail = code == 1 ? " EXC_I386_INVOP" : "";
                break;
            case SIGFPE: {
                // Indexed by code - 1. The cases below give 1, 2, 7 or 8, so the index stays
                // inside the eight entries; those for 3 to 6 hold the places in between.
                static const char* const kArithmetic[] = {" EXC_I386_DIV",    " EXC_I386_INTO",   " EXC_I386_NOEXT",
                                                          " EXC_I386_EXTOVR", " EXC_I386_EXTERR", " EXC_I386_EMERR",
                                                          " EXC_I386_BOUND",  " EXC_I386_SSEEXTERR"};
                type = 3;
                switch (event.code) {
                    case FPE_INTDIV: code = 1; break;
                    case FPE_INTOVF: code = 2; break;
                    case FPE_FLTSUB: code = 7; break;
                    default: code = 8; break;  // the SSE unit's floating-point faults
                }
                subcode = event.address;
                detail = kArithmetic[code - 1];
                break;
            }
            case SIGTRAP:
                type = 6;  // EXC_BREAKPOINT
                code = 2;  // EXC_I386_BPT
                subcode = event.address;
                break;
            default:
                break;
        }
    }
    char typeName[32];
    if (type >= 1 && type <= 9) {
        Diagnostics::ExceptionTypeName(typeName, sizeof(typeName), type);
    } else {
        Copy(typeName, sizeof(typeName), "UNKNOWN EXCEPTION");
    }
    TextSink nameOut(name, nameSize);
    nameOut.Add(typeName);
    nameOut.Add(" (");
    nameOut.AddHex(static_cast<uint32_t>(type), 8, true);
    nameOut.AddChar(')');
    TextSink messageOut(message, messageSize);
    messageOut.Add(typeName);
    messageOut.Add(detail);
    messageOut.AddChar(' ');
    messageOut.AddHex(code, 8, true);
    messageOut.AddChar(' ');
    messageOut.AddHex(subcode, 16, true);
}

// Does not return to the faulting code: either HandleCoreError ends the process or the thread
// waits. That is why the record is never released here.
void CoreExceptionHook(uint32_t, int signal, uint64_t, const ExceptionRecord* exception) {
    CoreErrorRecord* record = AcquireErrorRecord(kCoreFatalException);
    if (record == nullptr) {
        WaitForever();  // another error is being reported; the process ends with it
    }
    record->isCrash = true;
    record->line = -1;
    record->exitStatus = 1;
    DescribeCoreException(signal, exception != nullptr ? exception->info : nullptr, record->text, sizeof(record->text),
                          record->texts->message, sizeof(record->texts->message));
    // Uses the interrupted context when there is one, so the frames start at the fault and not in
    // the signal handler.
    TakeThreads(record, exception != nullptr ? exception->context : nullptr, 0);
    if (!HandleCoreError(record)) {
        WaitForever();
    }
}

// The names of user and computer come from the facts gathered earlier, not from texts, with a
// placeholder for those that could not be learned.
void WriteCoreReportHeader(VeridexReport* report, const char* summary, const CoreErrorTexts& texts) {
    char rule[79];
    memset(rule, '=', 78);
    rule[78] = '\0';
    // Passed as an argument and not as the format, as the summary below is too, so a percent sign
    // in a project name is printed as it is.
    report->Printf("%s", rule);
    report->Printf("%s", summary);
    report->Printf("%s", "");
    // The labels are padded to ten characters, one more than "Computer:" needs, so the values line
    // up.
    report->Printf("%-10s%s", "App:", texts.bundleName);
    report->Printf("%-10s%s", "Time:", texts.stamp);
    report->Printf("%-10s%s", "User:", g_facts.userName[0] != '\0' ? g_facts.userName : kUnknown);
    report->Printf("%-10s%s", "Computer:", g_facts.machineName[0] != '\0' ? g_facts.machineName : kUnknown);
    // Refills the first 78 characters and leaves the terminator behind them.
    memset(rule, '-', 78);
    report->Printf("%s", rule);
}

void WriteCoreErrorReport(CoreErrorRecord* record) {
    // Admits one writer at a time, trying again after a nap of a millisecond. The acquire here
    // pairs with the release below, so the next writer sees the finished state of the last.
    while (g_writing.test_and_set(std::memory_order_acquire)) {
        Platform::NapMicroseconds(1000);
    }
    WriteReport(record);
    g_writing.clear(std::memory_order_release);
}

void LaunchCoreReportApplication(CoreErrorRecord* record) {
    // The program is checked again right before the start, since SetCoreReportApplication accepts
    // a path unchecked. An empty report path means that there is nothing to hand over.
    if (record == nullptr || record->texts == nullptr || g_setup.reportApplication[0] == '\0' ||
        g_lastReportPath[0] == '\0' || !Diagnostics::CheckReportExecutable(g_setup.reportApplication)) {
        return;
    }
    // Exactly enough for the path, the attachment's two parts and "-auto"; another argument needs
    // a larger array.
    const char* arguments[4];
    size_t count = 0;
    arguments[count++] = g_lastReportPath;
    if (g_setup.attachment[0] != '\0') {
        arguments[count++] = "-attachment";
        arguments[count++] = g_setup.attachment;
    }
    if ((g_setup.flags & kCoreAutoSubmit) != 0) {
        arguments[count++] = "-auto";
    }
    Diagnostics::StartProgram(g_setup.reportApplication, arguments, count);
}

// Empty before the first report. The pointer leads to a static buffer that the next report
// overwrites, so a caller that keeps the path has to copy it.
const char* LastCoreReportPath() {
    return g_lastReportPath;
}

}  // namespace Zentrova::Debug
