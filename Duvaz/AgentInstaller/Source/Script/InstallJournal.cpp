#include "Duvaz/AgentInstaller/Source/Script/InstallJournal.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "Duvaz/AgentInstaller/Source/Script/InstallerEngine.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/Settings/Settings.h"
#include "System/File/File.h"
#include "System/Hash/Hash.h"
#include "System/Log/Log.h"
#include "System/String/String.h"

namespace InstallJournal {
namespace {

bool g_recovered = false;
bool g_complained = false;
// The journal open for appends, kept from line to line: a run writes one for every step.
int g_journal = -1;
std::string g_journalPath;

void CloseJournal() {
    if (g_journal >= 0) ::close(g_journal);
    g_journal = -1;
    g_journalPath.clear();
}

std::string Decode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            unsigned value = 0;
            if (std::sscanf(text.substr(i + 1, 2).c_str(), "%2x", &value) == 1) {
                out += static_cast<char>(value);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// The installer's URL escape (EscapeUrl) of text, appended to line: a byte below 33 or above 127
// and any of "%<>{} as %xx. Written here without the copies, as every line of a run goes through it.
void AppendEncoded(std::string* line, const std::string& text) {
    static const auto kEscaped = [] {
        std::array<bool, 256> escaped{};
        for (int byte = 0; byte < 256; ++byte)
            escaped[byte] = byte < 33 || byte >= 128 || std::strchr("\"%<>{}", byte) != nullptr;
        return escaped;
    }();
    line->reserve(line->size() + text.size() + 8);
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (!kEscaped[byte]) {
            line->push_back(c);
            continue;
        }
        const char hex[3] = {'%', "0123456789abcdef"[byte >> 4], "0123456789abcdef"[byte & 15]};
        line->append(hex, 3);
    }
}

std::string Native(const std::string& path) { return ConvertToNativePath(path); }

void Append(std::string line) {
    const std::string path = PathFor(InstallerState::Instance().userPath);
    struct stat status{};
    // A journal deleted meanwhile (its file has no name left) is made again.
    if (g_journal >= 0 && (path != g_journalPath || ::fstat(g_journal, &status) != 0 || status.st_nlink == 0)) {
        CloseJournal();
    }
    if (g_journal < 0) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0 && errno == ENOENT) {
            // The folder is made at the first line only: every line of a run comes here.
            Zentrova::File::CreateDirectoryEx(GetFolder().c_str(), true, false);
            fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        }
        if (fd >= 0) {
            g_journal = fd;
            g_journalPath = path;
            // The run's process heads every journal file it starts: one whose process is gone is a killed
            // run's, and the next start of the agent puts it back.
            if (::fstat(fd, &status) == 0 && status.st_size == 0) {
                line = "P " + std::to_string(static_cast<long long>(::getpid())) + "\n" + line;
            }
        }
    }
    // One write a line, appended: a kill leaves whole lines, and at most a last one cut short.
    const bool written =
        g_journal >= 0 && ::write(g_journal, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    if (!written && !g_complained) {
        g_complained = true;
        Zentrova::Log::WriteStderr(("Install journal " + path + " cannot be written; a killed run will not be put back\n").c_str());
    }
}

bool IsLink(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

void Remove(const std::string& installerPath) {
    const std::string path = Native(installerPath);
    if (IsLink(path)) {
        ::unlink(path.c_str());
    } else if (Zentrova::File::IsDirectory(path.c_str())) {
        Zentrova::File::DeleteDirectoryTree(path.c_str(), false);
    } else if (Zentrova::File::GetPathKind(path.c_str()) != 0) {
        Zentrova::File::Delete(path.c_str());
    }
}

bool EqualNoCase(const std::string& a, const std::string& b) { return Zentrova::String::EqualNoCase(a.c_str(), b.c_str()); }

bool Exists(const std::string& path) { return Zentrova::File::GetPathKind(path.c_str()) != 0 || IsLink(path); }

}  // namespace

std::string GetFolder() {
    std::string app = GetInstallerAppFolder();
    if (!app.empty() && app.back() != '/') app += '/';
    // Read without a default, so that the default follows the application folder.
    Duvaz::Settings& settings = Duvaz::Settings::Instance();
    std::string folder = settings.Has(kFolderSetting) ? settings.GetString(kFolderSetting, "") : std::string();
    if (folder.empty()) return app + "InstallJournals";
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder.front() == '/' ? folder : app + folder;
}

std::string PathFor(const std::string& userPath) {
    char name[32];
    std::snprintf(name, sizeof name, "%016llx.txt",
                  static_cast<unsigned long long>(Zentrova::Hash::FNV1a64Bytes(userPath.data(), userPath.size())));
    return GetFolder() + "/" + name;
}

void RecordCreate(const std::string& path) {
    std::string line = "C ";
    AppendEncoded(&line, path);
    line += '\n';
    Append(std::move(line));
}

void RecordMove(const std::string& from, const std::string& to) {
    std::string line = "M ";
    AppendEncoded(&line, from);
    line += ' ';
    AppendEncoded(&line, to);
    line += '\n';
    Append(std::move(line));
}

void RecordResolved() { Append("R\n"); }

void Finish() {
    CloseJournal();
    ::unlink(PathFor(InstallerState::Instance().userPath).c_str());
}

void Reset() {
    CloseJournal();
    g_recovered = false;
    g_complained = false;
}

std::vector<Entry> Parse(const std::string& text) {
    std::vector<Entry> entries;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = text.substr(start, end - start);
        std::vector<std::string> fields;
        SplitString(line, ' ', fields);
        if (line == "R") {
            entries.push_back({'R', "", ""});
        } else if (fields.size() == 2 && fields[0] == "C") {
            entries.push_back({'C', Decode(fields[1]), ""});
        } else if (fields.size() == 3 && fields[0] == "M") {
            entries.push_back({'M', Decode(fields[1]), Decode(fields[2])});
        } else if (fields.size() == 2 && fields[0] == "P") {
            entries.push_back({'P', fields[1], ""});
        }
    }
    return entries;
}

namespace {

bool ReadJournal(const std::string& path, std::vector<Entry>* entries) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    std::string text;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
    std::fclose(file);
    *entries = Parse(text);
    return true;
}

void PutBack(const std::string& path, const std::vector<Entry>& entries) {
    bool resolved = std::any_of(entries.begin(), entries.end(), [](const Entry& e) { return e.kind == 'R'; });
    std::vector<std::string> created;
    std::vector<std::string> targets;
    for (const Entry& entry : entries) {
        if (entry.kind == 'C') created.push_back(entry.first);
        if (entry.kind == 'M') targets.push_back(entry.second);
    }
    // Deepest first, so a folder's contents go before the folder.
    std::sort(created.begin(), created.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    if (resolved) {
        // Every object is in place; what was put aside goes, and so does an earlier pass's copy that
        // a later pass replaced (a created path still standing that no move filled).
        for (const std::string& target : targets)
            if (target.size() > 6 && target.compare(target.size() - 6, 6, ".Trash") == 0) Remove(target);
        for (std::string c : created) {
            bool moved = false;
            for (const Entry& entry : entries) {
                if (entry.kind != 'M') continue;
                if (EqualNoCase(c, entry.first)) {
                    moved = true;
                } else if (c.size() > entry.first.size() && c[entry.first.size()] == '\\' &&
                           EqualNoCase(c.substr(0, entry.first.size()), entry.first)) {
                    c = entry.second + c.substr(entry.first.size());  // its folder went into place
                }
            }
            if (!moved) Remove(c);
        }
    } else {
        for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
            if (it->kind != 'M') continue;
            const std::string from = Native(it->first);
            const std::string to = Native(it->second);
            if (Exists(to) && !Exists(from)) Zentrova::File::Move(to.c_str(), from.c_str());
        }
        for (const std::string& c : created) Remove(c);
    }
    if (path == g_journalPath) CloseJournal();
    ::unlink(path.c_str());
}

// Whether the journal's run may still be going on: its process is this one or still alive.
bool OwnerAlive(const std::vector<Entry>& entries) {
    for (const Entry& entry : entries) {
        if (entry.kind != 'P') continue;
        char* end = nullptr;
        const long long pid = std::strtoll(entry.first.c_str(), &end, 10);
        if (end == entry.first.c_str() || *end != '\0' || pid <= 0 || pid > INT32_MAX) return false;
        if (pid == static_cast<long long>(::getpid())) return true;
        return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
    }
    return false;
}

}  // namespace

bool RecoverOnce() {
    if (g_recovered) return false;
    g_recovered = true;
    const std::string path = PathFor(InstallerState::Instance().userPath);
    std::vector<Entry> entries;
    if (!ReadJournal(path, &entries)) return false;
    PutBack(path, entries);
    return true;
}

size_t RecoverAbandoned() {
    const std::string folder = GetFolder();
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return 0;
    std::vector<std::string> journals;
    while (const dirent* item = ::readdir(dir)) {
        const std::string name = item->d_name;
        if (name.size() == 20 && name.compare(16, 4, ".txt") == 0) journals.push_back(folder + "/" + name);
    }
    ::closedir(dir);
    size_t recovered = 0;
    for (const std::string& path : journals) {
        struct stat st;
        std::vector<Entry> entries;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !ReadJournal(path, &entries) ||
            OwnerAlive(entries))
            continue;
        PutBack(path, entries);
        ++recovered;
    }
    return recovered;
}

}  // namespace InstallJournal
