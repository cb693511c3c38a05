/*
 * Writes log lines both to a file and to standard output, with one file per process run.
 * FormatLogFileName puts the process stamp into the file name, and the first line for a name makes
 * LogPrintfV call RemoveOldRuns, which finds files of earlier runs by that stamp and deletes the
 * oldest. The stamp and the log category are each made once and shared by all threads.
 * GetLogCategory gives 0 until SetUpLogCategory has run.
 */
#include "Duvaz/Log/Log.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Shared/Shared/SRegCompat/SRegCompat.h"
#include "System/Lock/Lock.h"
#include "System/Log/Log.h"
#include "System/Platform/File.h"
#include "System/String/String.h"
#include "System/Time/Time.h"

namespace Duvaz {

namespace {

constexpr size_t kLogNameBytes = 1024;

// Room for the 18 characters and the terminator. Written once under g_stampOnce and only read
// after that.
char g_stamp[20];
Zentrova::Lock::OnceFlag g_stampOnce;
std::atomic<uint32_t> g_category{0};
Zentrova::Lock::OnceFlag g_categoryOnce;

void MakeStamp(void*) {
    Zentrova::Time::TimeFields t;
    Zentrova::Time::SplitTime(Zentrova::Time::UtcToLocal(Zentrova::Time::NowNs()), &t);
    // The last field is milliseconds: 45678901 nanoseconds give 45, printed as "045". Fixed widths
    // with the largest unit first make the stamps sort by time as plain text.
    Zentrova::String::Printf(g_stamp, sizeof(g_stamp), "%04d%02d%02d-%02d%02d%02d%03d", t.year, t.month, t.day,
                             t.hour, t.minute, t.second, t.nanosecond / 1000000);
}

constexpr size_t kStampLength = 18;  // "%04d%02d%02d-%02d%02d%02d%03d"

// The log names this run has written to (each had its old runs removed).
struct SeenNames {
    std::mutex mutex;
    std::set<std::string> names;
};

SeenNames& Seen() {
    static SeenNames* seen = new SeenNames;  // lines may still come while the process ends
    return *seen;
}

// True for the first line of the name in the process. Each thread remembers what it has seen, so
// the lines after the first take no lock here.
bool FirstUse(const char* fileName) {
    thread_local std::set<std::string> known;
    if (known.count(fileName) != 0) {
        return false;
    }
    known.insert(fileName);
    SeenNames& seen = Seen();
    std::lock_guard<std::mutex> lock(seen.mutex);
    return seen.names.insert(fileName).second;
}

// "YYYYMMDD-HHMMSSmmm".
bool IsStamp(const std::string& text) {
    if (text.size() != kStampLength) {
        return false;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        // Index 8 is the dash between date and time; every other place must be a digit.
        if (i == 8 ? text[i] != '-' : !digit) {
            return false;
        }
    }
    return true;
}

// The run stamp of a file name "<stem>-<stamp>[-<part>]<extension>", or "".
std::string RunOf(const std::string& name, const std::string& stem, const std::string& extension) {
    // The length test has to come first: it keeps the subtractions here and below from wrapping
    // around.
    if (name.size() < stem.size() + kStampLength + extension.size() || name.compare(0, stem.size(), stem) != 0 ||
        name.compare(name.size() - extension.size(), extension.size(), extension) != 0) {
        return "";
    }
    const std::string stamp = name.substr(stem.size(), kStampLength);
    // What is left between stamp and extension. With the stem "agent-" and ".log", a name ending
    // in "-2.log" after the stamp leaves "-2" and is accepted; "-x" or a lone "-" is refused.
    const std::string part = name.substr(stem.size() + kStampLength,
                                         name.size() - extension.size() - stem.size() - kStampLength);
    if (!IsStamp(stamp)) {
        return "";
    }
    if (!part.empty()) {
        if (part.size() < 2 || part[0] != '-' ||
            part.find_first_not_of("0123456789", 1) != std::string::npos) {
            return "";
        }
    }
    return stamp;
}

void MakeCategory(void*) {
    const uint32_t category = Zentrova::Log::NewCategory();
    LogSetCategoryOption(category, Zentrova::Log::kOptionNoTimePrefix, 1);
    int32_t logging = 0;
    // Logging is off unless the setting can be read and is not 0.
    if (!SRegCompat::ReadInteger("Duvaz", "Logging", &logging)) {
        logging = 0;
    }
    LogSetCategoryOption(category, Zentrova::Log::kOptionDisabled, logging == 0 ? 1 : 0);
    // Stored last, so whoever gets the new number finds its options already set.
    g_category.store(category);
}

}  // namespace

void SetUpLogOutput() {
    // setvbuf must come before any other use of stdout. Line buffering makes each line appear at
    // once even when the output goes to a pipe or a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    LogSetCategoryOption(0, Zentrova::Log::kOptionMaxFileBytes, kLogFileCapBytes);
}

// Returns how many files were deleted. It formats the name as LogPrintfV does, resolves it to a
// path and looks in that folder for names that differ only in stamp and part number. kept counts
// runs, not files, and includes the current one.
size_t RemoveOldRuns(const char* fileName, uint32_t category, size_t kept) {
    char stamped[kLogNameBytes];
    FormatLogFileName(fileName, stamped, sizeof(stamped));
    char resolved[kLogNameBytes];
    if (!Zentrova::Log::ResolvePath(category, stamped, resolved, sizeof(resolved), false)) {
        return 0;
    }
    const std::string path = resolved;
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    const std::string ownName = slash == std::string::npos ? path : path.substr(slash + 1);
    // Only a stamp in the file's own name marks a run; a stamp that went into a folder name does not.
    const std::string own = std::string("-") + GetProcessStamp();
    const size_t at = ownName.rfind(own);
    // No stamp in the file name means runs cannot be told apart, so nothing is deleted.
    if (at == std::string::npos) {
        return 0;
    }
    // The stem keeps its dash, so a stamp must follow it directly: "agent-" does not match the
    // files of "agent-extra.log".
    const std::string stem = ownName.substr(0, at + 1);
    const std::string extension = ownName.substr(at + own.size());
    // Keyed by stamp, so all parts of one run are kept or deleted together.
    std::map<std::string, std::vector<std::string>> runs;
    if (Zentrova::Platform::Folder* listing = Zentrova::Platform::OpenFolder(folder.c_str())) {
        Zentrova::Platform::FolderEntry entry;
        while (Zentrova::Platform::ReadFolder(listing, &entry)) {
            const std::string name = entry.name;
            const std::string run = RunOf(name, stem, extension);
            if (!run.empty() && entry.type != Zentrova::Platform::EntryType::kDirectory) {
                runs[run].push_back(folder + "/" + name);
            }
        }
        Zentrova::Platform::CloseFolder(listing);
    }
    runs[GetProcessStamp()];  // this run counts, with or without a file yet
    size_t removed = 0;
    size_t left = runs.size();
    for (auto& [run, files] : runs) {  // oldest first: the stamps sort by time
        // With 5 runs and kept at 3, left goes 5, 4, 3: the two oldest runs go and the loop stops.
        if (left <= kept) {
            break;
        }
        --left;
        // This run's files stay even if kept is 0 or a clock change makes its stamp sort before
        // older ones.
        if (run == GetProcessStamp()) {
            continue;
        }
        for (const std::string& file : files) {
            // A file that cannot be deleted is just not counted; the others are still tried.
            removed += Zentrova::Platform::UnlinkPath(file.c_str()) ? 1 : 0;
        }
    }
    return removed;
}

// One stamp for the whole process: all its log names carry it, and RemoveOldRuns searches for it
// to take a name apart.
const char* GetProcessStamp() {
    Zentrova::Lock::CallOnce(&g_stampOnce, &MakeStamp, nullptr);
    return g_stamp;
}

void CloseLogFiles() {
    Zentrova::Log::CloseAllFiles(0);
    Zentrova::Log::CloseAllFiles(g_category.load());
}

void SetUpLogCategory() { Zentrova::Lock::CallOnce(&g_categoryOnce, &MakeCategory, nullptr); }

uint32_t GetLogCategory() { return g_category.load(); }

}  // namespace Duvaz

// "agent.log" becomes "agent-", the stamp and ".log"; without a dot the stamp ends the name. The
// result is size as passed in, not the length written.
size_t FormatLogFileName(const char* name, char* out, size_t size) {
    if (out == nullptr || size == 0) {
        return size;
    }
    out[0] = '\0';
    if (name == nullptr) {
        name = "";
    }
    // The last dot counts even if it is in a folder name; the stamp then goes there, and
    // RemoveOldRuns deletes nothing.
    const char* dot = std::strrchr(name, '.');
    const size_t stemLength = dot != nullptr ? static_cast<size_t>(dot - name) : std::strlen(name);
    // Leaves one byte for the terminator when the stem is too long.
    const size_t copied = stemLength < size - 1 ? stemLength : size - 1;
    std::memcpy(out, name, copied);
    out[copied] = '\0';
    Zentrova::String::Append(out, "-", size);
    Zentrova::String::Append(out, Duvaz::GetProcessStamp(), size);
    if (dot != nullptr) {
        Zentrova::String::Append(out, dot, size);
    }
    return size;
}

void LogPrintfV(const char* fileName, uint32_t category, const char* format, va_list args) {
    if (format == nullptr) {
        return;
    }
    // Done before the line is written and also when the category is disabled. A null format has
    // returned by now and does not use up the first call.
    if (fileName != nullptr && Duvaz::FirstUse(fileName)) {
        Duvaz::RemoveOldRuns(fileName, category);
    }
    char name[Duvaz::kLogNameBytes];
    FormatLogFileName(fileName, name, sizeof(name));
    // A disabled category gets no copy on standard output.
    if (!Zentrova::Log::IsCategoryEnabled(category)) {
        Zentrova::Log::VPrintf(category, name, format, args);
        return;
    }
    // Formatted once for both: the file and standard output each get the text in one write (a
    // line-buffered stream written piece by piece writes at every line feed).
    char local[1024];
    std::string large;
    const char* text = local;
    va_list again;
    // The first vsnprintf uses args up, so a second pass needs its own copy.
    va_copy(again, args);
    const int needed = std::vsnprintf(local, sizeof(local), format, args);
    if (needed < 0) {
        va_end(again);
        return;
    }
    // needed leaves out the terminator, so 1023 characters still fit in local and 1024 do not.
    if (static_cast<size_t>(needed) >= sizeof(local)) {
        large.resize(static_cast<size_t>(needed) + 1);
        std::vsnprintf(large.data(), large.size(), format, again);
        text = large.c_str();
    }
    va_end(again);
    // Passed through "%s" because the finished text may hold percent signs, which must not be read
    // as a format again.
    Zentrova::Log::Printf(category, name, "%s", text);
    std::fwrite(text, 1, static_cast<size_t>(needed), stdout);
}

void LogPrintf(const char* fileName, uint32_t category, const char* format, ...) {
    va_list args;
    va_start(args, format);
    LogPrintfV(fileName, category, format, args);
    va_end(args);
}
