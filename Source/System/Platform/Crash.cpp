/*
 * Supplies the low-level pieces for handling a crash: signal set-up and delivery, facts about
 * threads and processes from /proc, futex waits, file access, a walk over loaded images, and
 * starting another program. The work is done with direct system calls and fixed stack buffers,
 * without heap allocation in the code here. Paths are built in PathText and read through
 * ReadSmallFile or ReadLinkTarget, then picked apart by the small parsers at the top. Signals
 * meant for WaitForSignal have to be blocked first, and what it receives passes through
 * DecodeSignalInfo into a SignalEvent that RunInstalledSignalAction can act on later.
 */
#include "System/Platform/Crash.h"

#include "System/Platform/Socket.h"

#include <dirent.h>
#include <fcntl.h>
#include <link.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace Zentrova::Platform {

namespace {

// Texts built without the C library's formatter (which may take locale locks).
struct PathText {
    // Both adders stop one byte short of the end and then terminate, so an overlong text is cut
    // but remains a valid string.
    char text[128];
    size_t length = 0;
    void Add(const char* s) {
        while (*s != '\0' && length + 1 < sizeof(text)) {
            text[length++] = *s++;
        }
        text[length] = '\0';
    }
    // Digits come out lowest first, so they are stored backwards and copied from the end: 407 is
    // held as 7, 0, 4. The do loop makes zero print as "0", and 24 places hold the 20 digits of
    // the largest 64-bit value.
    void AddNumber(uint64_t value) {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (n > 0 && length + 1 < sizeof(text)) {
            text[length++] = digits[--n];
        }
        text[length] = '\0';
    }
};

PathText TaskFile(int32_t tid, const char* name) {
    PathText path;
    path.Add("/proc/self/task/");
    path.AddNumber(static_cast<uint64_t>(tid));
    path.Add("/");
    path.Add(name);
    return path;
}

PathText ProcessFile(int32_t pid, const char* name) {
    PathText path;
    path.Add("/proc/");
    path.AddNumber(static_cast<uint64_t>(pid));
    path.Add("/");
    path.Add(name);
    return path;
}

void MakeSet(const int* signals, size_t count, sigset_t* set) {
    sigemptyset(set);
    for (size_t i = 0; i < count; ++i) {
        sigaddset(set, signals[i]);
    }
}

// The number after "<key>" at the start of a line of a /proc status text; false when absent.
bool FindStatusNumber(const char* text, const char* key, uint64_t* out) {
    // The key is compared only where a line begins, so "voluntary_ctxt_switches:" does not match
    // inside the "nonvoluntary_ctxt_switches:" line.
    const size_t keyLength = strlen(key);
    for (const char* line = text; line != nullptr && *line != '\0';) {
        if (strncmp(line, key, keyLength) == 0) {
            const char* p = line + keyLength;
            while (*p == ' ' || *p == '\t') {
                ++p;
            }
            uint64_t value = 0;
            bool any = false;
            while (*p >= '0' && *p <= '9') {
                value = value * 10 + static_cast<uint64_t>(*p++ - '0');
                any = true;
            }
            *out = value;
            // A key with no digits after it counts as absent, although the output has then been
            // set to zero.
            return any;
        }
        line = strchr(line, '\n');
        if (line != nullptr) {
            ++line;
        }
    }
    return false;
}

void TrimLineEnd(char* text) {
    size_t length = strlen(text);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) {
        text[--length] = '\0';
    }
}

// Moves the caller's pointer to the first character that is not a lower-case hex digit, which lets
// the caller check the separator. From "1f-" it returns 31 and leaves the pointer on the dash.
uint64_t ParseHex(const char** p) {
    uint64_t value = 0;
    for (;; ++*p) {
        const char c = **p;
        if (c >= '0' && c <= '9') {
            value = value * 16 + static_cast<uint64_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            value = value * 16 + static_cast<uint64_t>(c - 'a' + 10);
        } else {
            return value;
        }
    }
}

// One line of /proc/self/maps: does it hold address, and which file (a path) does it map?
bool MapsLineHolds(const char* line, uint64_t address, char* buffer, size_t size) {
    const char* p = line;
    const uint64_t start = ParseHex(&p);
    if (*p != '-') {
        return false;
    }
    ++p;
    const uint64_t end = ParseHex(&p);
    // The end address is exclusive: for a range 1000-2000, address 1fff is inside and 2000 belongs
    // to whatever follows.
    if (address < start || address >= end) {
        return false;
    }
    // Entries without a slash, such as [stack] or anonymous memory, have no file to report and
    // fail even when they hold the address.
    const char* path = strchr(p, '/');
    if (path == nullptr) {
        return false;
    }
    size_t n = 0;
    while (path[n] != '\0' && path[n] != '\n' && n + 1 < size) {
        buffer[n] = path[n];
        ++n;
    }
    buffer[n] = '\0';
    static const char kDeleted[] = " (deleted)";
    const size_t mark = sizeof(kDeleted) - 1;
    // The kernel adds this mark to the name of an unlinked file. It is removed only when some path
    // remains in front of it.
    if (n > mark && strcmp(buffer + n - mark, kDeleted) == 0) {
        buffer[n - mark] = '\0';
    }
    return true;
}

// Carries the caller's callback through the single pointer that dl_iterate_phdr passes on,
// together with the request to stop.
struct ImageVisit {
    bool (*visit)(const LoadedImage& image, void* context);
    void* context;
    bool stopped;
};

// Walks the notes of one segment until it meets the GNU build id. Each note is a header, a name
// and a descriptor, and the header is copied out before its fields are used.
void ReadBuildId(const dl_phdr_info* info, const ElfW(Phdr) & note, LoadedImage* out) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(info->dlpi_addr + note.p_vaddr);
    const uint8_t* end = p + note.p_memsz;
    while (p + sizeof(ElfW(Nhdr)) <= end) {
        ElfW(Nhdr) header;
        memcpy(&header, p, sizeof(header));
        const uint8_t* name = p + sizeof(header);
        // Name and descriptor are each padded to a multiple of four: a 5-byte name takes 8 bytes,
        // a 20-byte descriptor stays at 20.
        const uint8_t* desc = name + ((header.n_namesz + 3) & ~3u);
        const uint8_t* next = desc + ((header.n_descsz + 3) & ~3u);
        if (next > end || desc > end) {
            return;
        }
        // The name size of 4 includes the terminating zero of "GNU".
        if (header.n_type == NT_GNU_BUILD_ID && header.n_namesz == 4 && memcmp(name, "GNU", 4) == 0) {
            // An id longer than the field is cut to fit, and the stored size says how many bytes
            // are valid.
            out->buildIdSize = header.n_descsz < sizeof(out->buildId) ? header.n_descsz : sizeof(out->buildId);
            memcpy(out->buildId, desc, out->buildIdSize);
            return;
        }
        p = next;
    }
}

int VisitImage(dl_phdr_info* info, size_t, void* argument) {
    ImageVisit* visit = static_cast<ImageVisit*>(argument);
    if (visit->stopped) {
        return 1;
    }
    LoadedImage image;
    image.bias = info->dlpi_addr;
    image.name = info->dlpi_name != nullptr ? info->dlpi_name : "";
    bool haveHeader = false;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type == PT_LOAD) {
            // Subtracting the file offset gives the address where the start of the file would lie.
            // With bias 0x10000, address 0x2000 and offset 0x1000 that is 0x11000; the lowest
            // result over the loadable segments is kept.
            const uint64_t start = info->dlpi_addr + segment.p_vaddr - segment.p_offset;
            if (!haveHeader || start < image.header) {
                image.header = start;
                haveHeader = true;
            }
            if ((segment.p_flags & PF_X) != 0) {
                const uint64_t end = info->dlpi_addr + segment.p_vaddr + segment.p_memsz;
                if (end > image.textEnd) {
                    image.textEnd = end;
                }
            }
        } else if (segment.p_type == PT_NOTE && image.buildIdSize == 0) {
            // An image can have several note segments, so the search goes on until one of them
            // yields an id.
            ReadBuildId(info, segment, &image);
        }
    }
    // Without a loadable segment there is no address range to report; returning 0 moves on to the
    // next image.
    if (!haveHeader) {
        return 0;
    }
    // Keeps the range from header to textEnd from being negative when no executable segment raised
    // the end.
    if (image.textEnd < image.header) {
        image.textEnd = image.header;
    }
    if (!visit->visit(image, visit->context)) {
        visit->stopped = true;
        return 1;
    }
    return 0;
}

}  // namespace

// Adds to the mask of the calling thread only. Threads created afterwards inherit it, so blocking
// early in the process covers them as well.
bool BlockSignals(const int* signals, size_t count) {
    sigset_t set;
    MakeSet(signals, count, &set);
    return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

bool UnblockSignals(const int* signals, size_t count) {
    sigset_t set;
    MakeSet(signals, count, &set);
    return pthread_sigmask(SIG_UNBLOCK, &set, nullptr) == 0;
}

// Replaces the whole mask with an empty one, rather than removing named signals as UnblockSignals
// does.
void UnblockAllSignals() {
    sigset_t set;
    sigemptyset(&set);
    pthread_sigmask(SIG_SETMASK, &set, nullptr);
}

void DecodeSignalInfo(const void* info, SignalEvent* out) {
    *out = SignalEvent();
    if (info == nullptr) {
        return;
    }
    const siginfo_t* si = static_cast<const siginfo_t*>(info);
    out->signal = si->si_signo;
    out->code = si->si_code;
    // The sender and the fault address share storage in siginfo_t, so the sign of the code decides
    // which of them is read. The other field keeps its default in the event.
    if (si->si_code <= 0) {
        out->senderPid = si->si_pid;  // SI_USER, SI_QUEUE, SI_TKILL ...: a process sent it
    } else {
        out->address = reinterpret_cast<uint64_t>(si->si_addr);
    }
}

// The signals must already be blocked, in every thread that could otherwise take them, or they go
// to their handler or default action instead of being returned here.
bool WaitForSignal(const int* signals, size_t count, SignalEvent* out) {
    sigset_t set;
    MakeSet(signals, count, &set);
    siginfo_t info;
    for (;;) {
        memset(&info, 0, sizeof(info));
        const int signal = sigwaitinfo(&set, &info);
        if (signal > 0) {
            DecodeSignalInfo(&info, out);
            out->signal = signal;
            return true;
        }
        // An unrelated handler may interrupt the wait, which then starts again; other errors end
        // it.
        if (errno != EINTR) {
            return false;
        }
    }
}

bool InstallSignalRoutine(int signal, void (*handler)(int, void*, void*), bool restart) {
    struct sigaction action {};
    action.sa_sigaction = reinterpret_cast<void (*)(int, siginfo_t*, void*)>(handler);
    // SA_ONSTACK runs the handler on the thread's alternate stack if it has set one up, which is
    // what allows a stack overflow to be handled.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | (restart ? SA_RESTART : 0);
    // With every signal in the mask, no other blockable signal can interrupt the handler while it
    // runs.
    sigfillset(&action.sa_mask);
    return sigaction(signal, &action, nullptr) == 0;
}

// Looks up the action in force now and carries it out as an ordinary call, so the handler runs on
// the caller's stack and with the caller's signal mask.
void RunInstalledSignalAction(const SignalEvent& event) {
    struct sigaction current {};
    if (sigaction(event.signal, nullptr, &current) != 0) {
        return;
    }
    if ((current.sa_flags & SA_SIGINFO) != 0) {
        siginfo_t info;
        memset(&info, 0, sizeof(info));
        info.si_signo = event.signal;
        info.si_code = event.code;
        info.si_pid = event.senderPid;
        // The handler gets a rebuilt siginfo with only signal, code and sender filled in, and a
        // null machine context, which it has to tolerate.
        current.sa_sigaction(event.signal, &info, nullptr);
        return;
    }
    if (current.sa_handler == SIG_IGN) {
        return;
    }
    if (current.sa_handler == SIG_DFL) {
        switch (event.signal) {
            case SIGCHLD:
            case SIGCONT:
            case SIGURG:
            case SIGWINCH:
                return;  // their default is to do nothing
            default:
                // This call does not return, so SIG_DFL never reaches the handler call below,
                // where it would be called as a null function.
                EndWithDefaultAction(event.signal);
        }
    }
    current.sa_handler(event.signal);
}

// Ends the process as the signal itself would, so that a parent sees the true cause. The default
// action is restored before the signal is unblocked; otherwise a pending one would enter the old
// handler.
void EndWithDefaultAction(int signal) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    SendSignalToSelf(signal);
    // Reached if the signal did not end the process. The status follows the shell's convention, so
    // signal 6 gives 134.
    _exit(128 + signal);
}

void SendSignalToSelf(int signal) {
    // Names the calling thread, where kill could hand the signal to a different thread of the
    // process.
    syscall(SYS_tgkill, getpid(), CurrentThreadKernelId(), signal);
}

// Skips exit handlers and the flushing of stdio buffers, which might need locks that a stopped
// thread holds.
void ExitImmediately(int status) {
    _exit(status);
}

int RealTimeSignal(int offset) {
    // SIGRTMIN is a run-time value because the C library keeps some real-time signals for itself.
    // The offset is not checked here, so callers must stay within SIGRTMAX.
    return SIGRTMIN + offset;
}

// Queues a signal to one thread of this process with an integer attached, which SignalValue reads
// back in the receiver. SI_QUEUE is negative, so DecodeSignalInfo treats the event as sent by a
// process.
bool SendSignalToThread(int32_t tid, int signal, int value) {
    siginfo_t info;
    memset(&info, 0, sizeof(info));
    info.si_signo = signal;
    info.si_code = SI_QUEUE;
    info.si_pid = getpid();
    info.si_uid = getuid();
    info.si_value.sival_int = value;
    return syscall(SYS_rt_tgsigqueueinfo, getpid(), tid, signal, &info) == 0;
}

int SignalValue(const void* info) {
    return info == nullptr ? 0 : static_cast<const siginfo_t*>(info)->si_value.sival_int;
}

// Reads the directory with the raw system call into a stack buffer, since opendir would allocate
// memory. Returns -1 only when the directory cannot be opened.
int ListOwnThreads(int32_t* tids, size_t capacity) {
    const int fd = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    size_t count = 0;
    alignas(8) char buffer[4096];
    for (;;) {
        const long got = syscall(SYS_getdents64, fd, buffer, sizeof(buffer));
        if (got <= 0) {
            break;
        }
        for (long at = 0; at < got;) {
            const struct dirent64* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
            // Records vary in length. The position advances before the name is tested, so skipping
            // an entry cannot stall the loop.
            at += entry->d_reclen;
            const char* name = entry->d_name;
            // Leaves out "." and "..".
            if (*name < '0' || *name > '9') {
                continue;
            }
            int64_t tid = 0;
            for (; *name >= '0' && *name <= '9'; ++name) {
                tid = tid * 10 + (*name - '0');
            }
            // Threads beyond the capacity are dropped, so a result equal to the capacity may mean
            // that the list is incomplete.
            if (count < capacity) {
                tids[count++] = static_cast<int32_t>(tid);
            }
        }
    }
    close(fd);
    return static_cast<int>(count);
}

int32_t CurrentThreadKernelId() {
    return static_cast<int32_t>(syscall(SYS_gettid));
}

int32_t MainThreadKernelId() {
    // On Linux the first thread's id equals the process id.
    return static_cast<int32_t>(getpid());
}

bool ReadThreadName(int32_t tid, char* buffer, size_t size) {
    if (size == 0) {
        return false;
    }
    buffer[0] = '\0';
    if (ReadSmallFile(TaskFile(tid, "comm").text, buffer, size) < 0) {
        buffer[0] = '\0';
        return false;
    }
    // The kernel ends the name with a newline, which is not part of it.
    TrimLineEnd(buffer);
    return true;
}

bool ReadThreadWakeCount(int32_t tid, uint64_t* out) {
    char text[2048];
    if (ReadSmallFile(TaskFile(tid, "status").text, text, sizeof(text)) < 0) {
        return false;
    }
    return FindStatusNumber(text, "voluntary_ctxt_switches:", out);
}

// The kernel reports tracer 0 when nobody is attached. A status text that cannot be read also
// counts as not traced.
bool IsProcessTraced() {
    char text[2048];
    if (ReadSmallFile("/proc/self/status", text, sizeof(text)) < 0) {
        return false;
    }
    uint64_t tracer = 0;
    return FindStatusNumber(text, "TracerPid:", &tracer) && tracer != 0;
}

bool ReadProcessName(int32_t pid, char* buffer, size_t size) {
    if (size == 0) {
        return false;
    }
    if (pid <= 0 || ReadSmallFile(ProcessFile(pid, "comm").text, buffer, size) < 0) {
        buffer[0] = '\0';
        return false;
    }
    TrimLineEnd(buffer);
    // Unlike ReadThreadName, an empty name is reported as a failure here.
    return buffer[0] != '\0';
}

bool ReadProcessExecutable(int32_t pid, char* buffer, size_t size) {
    if (pid <= 0) {
        if (size != 0) {
            buffer[0] = '\0';
        }
        return false;
    }
    return ReadLinkTarget(ProcessFile(pid, "exe").text, buffer, size);
}

// Sleeps while the word still holds the expected value, for at most the given relative time; a
// negative timeout waits without limit.
bool WaitOnWord(const uint32_t* word, uint32_t expected, int64_t timeoutNs) {
    struct timespec timeout {};
    if (timeoutNs >= 0) {
        // 1500000000 ns becomes 1 s and 500000000 ns, since the kernel refuses a nanosecond part
        // of a full second or more.
        timeout.tv_sec = timeoutNs / 1000000000;
        timeout.tv_nsec = timeoutNs % 1000000000;
    }
    const long result = syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, expected, timeoutNs >= 0 ? &timeout : nullptr,
                                nullptr, 0);
    // Only a timeout gives false. A changed word or an interrupting signal gives true as well, so
    // callers must look at the word again after waking.
    return result == 0 || errno != ETIMEDOUT;
}

void WakeWord(const uint32_t* word) {
    // Wakes all waiters. The private form matches the one in WaitOnWord, so both work only between
    // threads of one process.
    syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

int64_t MonotonicNs() {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

int64_t WallSeconds() {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec;
}

void NapMicroseconds(uint32_t microseconds) {
    struct timespec pause {};
    // 2500000 becomes 2 s and 500000000 ns. An interrupted sleep is not resumed, so the pause can
    // be shorter than asked.
    pause.tv_sec = microseconds / 1000000;
    pause.tv_nsec = static_cast<long>(microseconds % 1000000) * 1000;
    nanosleep(&pause, nullptr);
}

void* MapPages(size_t size) {
    // Anonymous pages arrive filled with zeros and belong to the caller, who gives them back
    // through UnmapPages with the same size.
    void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return base == MAP_FAILED ? nullptr : base;
}

void UnmapPages(void* address, size_t size) {
    if (address != nullptr) {
        munmap(address, size);
    }
}

int CreateNewFile(const char* path, uint32_t mode) {
    // O_EXCL makes the call fail if the name exists in any form, a symbolic link included. That
    // case returns -2, so a caller can tell it from other failures and try another name.
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) {
        return errno == EEXIST ? -2 : -1;
    }
    return fd;
}

int OpenForReading(const char* path) {
    return open(path, O_RDONLY | O_CLOEXEC);
}

// A write may take only part of the data, so the loop continues from where it stopped. A result of
// zero counts as failure, which prevents endless spinning.
bool WriteAllBytes(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

long ReadBytesAt(int fd, void* buffer, size_t size, uint64_t offset) {
    for (;;) {
        // Reads at an explicit offset and leaves the descriptor's own position alone. The result
        // can be shorter than requested, and 0 means end of file.
        const ssize_t n = pread(fd, buffer, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return n;
    }
}

bool MakePrivateFolder(const char* path, uint32_t mode) {
    if (mkdir(path, static_cast<mode_t>(mode)) == 0) {
        return chmod(path, static_cast<mode_t>(mode)) == 0;  // the creation mask may have taken bits
    }
    if (errno != EEXIST) {
        return false;
    }
    struct stat info {};
    // lstat looks at the name itself, so a symbolic link to a folder is refused, as is a folder
    // owned by another user.
    if (lstat(path, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid()) {
        return false;
    }
    // An existing folder is accepted only once its permission bits equal the requested mode.
    if ((info.st_mode & 07777) != mode) {
        return chmod(path, static_cast<mode_t>(mode)) == 0;
    }
    return true;
}

bool ReadPathFacts(const char* path, PathFacts* out) {
    *out = PathFacts();
    struct stat info {};
    // stat follows symbolic links, so the facts describe the target, and a dangling link counts as
    // missing.
    if (path == nullptr || stat(path, &info) != 0) {
        return false;
    }
    out->exists = true;
    out->isFolder = S_ISDIR(info.st_mode);
    out->isRegular = S_ISREG(info.st_mode);
    out->mode = info.st_mode & 07777;
    out->owner = info.st_uid;
    return true;
}

// Returns the number of bytes read and leaves the buffer terminated. Content beyond size - 1 bytes
// is cut without notice, and a read error midway returns what came before it.
long ReadSmallFile(const char* path, char* buffer, size_t size) {
    if (size == 0) {
        return -1;
    }
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        buffer[0] = '\0';
        return -1;
    }
    size_t length = 0;
    // One read may deliver only part of the file, so reading goes on until the end or until only
    // the terminator's place is left.
    while (length + 1 < size) {
        const ssize_t n = read(fd, buffer + length, size - 1 - length);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        length += static_cast<size_t>(n);
    }
    close(fd);
    buffer[length] = '\0';
    return static_cast<long>(length);
}

const void* MapWholeFile(const char* path, size_t* size) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    struct stat info {};
    void* base = MAP_FAILED;
    // An empty file is refused because mmap rejects a length of zero.
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
        base = mmap(nullptr, static_cast<size_t>(info.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    }
    // The mapping holds its own reference to the file, so the descriptor can be closed at once.
    close(fd);
    if (base == MAP_FAILED) {
        return nullptr;
    }
    *size = static_cast<size_t>(info.st_size);
    return base;
}

bool ReadLinkTarget(const char* path, char* buffer, size_t size) {
    if (size == 0) {
        return false;
    }
    // readlink adds no terminator, so one byte is held back for it.
    const ssize_t n = readlink(path, buffer, size - 1);
    if (n <= 0) {
        buffer[0] = '\0';
        return false;
    }
    buffer[n] = '\0';
    static const char kDeleted[] = " (deleted)";
    const size_t mark = sizeof(kDeleted) - 1;
    if (static_cast<size_t>(n) > mark && strcmp(buffer + n - mark, kDeleted) == 0) {
        buffer[n - mark] = '\0';
    }
    return true;
}

void ForEachLoadedImage(bool (*visit)(const LoadedImage& image, void* context), void* context) {
    // The state can live on the stack because dl_iterate_phdr has finished all its callbacks by
    // the time it returns.
    ImageVisit state{visit, context, false};
    dl_iterate_phdr(&VisitImage, &state);
}

bool MappedFileOf(uint64_t address, char* buffer, size_t size) {
    const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0 || size == 0) {
        CloseDescriptor(fd);
        return false;
    }
    // Lines are gathered in a buffer that holds the longest path the kernel shows.
    char line[PATH_MAX + 128];
    // Kept across reads, because a chunk can end in the middle of a line and the next one
    // continues it.
    size_t used = 0;
    char chunk[4096];
    bool found = false;
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        for (ssize_t i = 0; i < n && !found; ++i) {
            if (chunk[i] != '\n') {
                // Characters past the buffer are dropped, but the scan still runs to the newline,
                // so the following line starts clean.
                if (used + 1 < sizeof(line)) {
                    line[used++] = chunk[i];
                }
                continue;
            }
            line[used] = '\0';
            found = MapsLineHolds(line, address, buffer, size);
            used = 0;
        }
        if (found) {
            break;
        }
    }
    close(fd);
    return found;
}

int32_t StartProgramVector(const char* program, char* const* argv) {
    // _Fork skips the registered fork handlers, which makes it usable inside a signal handler. The
    // parent gets the child's id and has to reap it.
    const pid_t pid = _Fork();
    if (pid != 0) {
        return pid < 0 ? -1 : static_cast<int32_t>(pid);
    }
    // The child: nothing of the crashed process's signal set-up or descriptors goes with the program.
    for (int signal = 1; signal < NSIG; ++signal) {
        // The system does not allow the actions of these two to be changed.
        if (signal == SIGKILL || signal == SIGSTOP) {
            continue;
        }
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        // Ignored signals would stay ignored across execv, so each one is set back to its default.
        sigaction(signal, &action, nullptr);
    }
    // The signal mask also survives execv; without this the program would start with the caller's
    // signals blocked.
    UnblockAllSignals();
    // Closes everything above the three standard streams. If the kernel lacks the call,
    // descriptors are closed one by one up to the process limit.
    if (syscall(SYS_close_range, 3u, ~0u, 0u) != 0) {
        const long limit = sysconf(_SC_OPEN_MAX);
        for (long fd = 3; fd < (limit > 0 ? limit : 65536); ++fd) {
            close(static_cast<int>(fd));
        }
    }
    execv(program, argv);
    // Reached only if execv failed. The parent already has a valid id and learns of the failure
    // from exit status 1.
    _exit(1);
}

void WriteSystemLog(const char* ident, const char* text) {
    char message[1024];
    PathText pid;
    pid.AddNumber(static_cast<uint64_t>(getpid()));
    size_t n = 0;
    auto add = [&message, &n](const char* s) {
        // Two bytes stay free, so the newline added later always fits, however long the text is.
        while (*s != '\0' && n + 2 < sizeof(message)) {
            message[n++] = *s++;
        }
    };
    add("<11>");  // user messages, error level
    // Marks where the readable part begins, so that the priority prefix goes to the system log but
    // not to standard error.
    const size_t body = n;
    add(ident);
    add("[");
    add(pid.text);
    add("]: ");
    add(text);
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        struct sockaddr_un address {};
        address.sun_family = AF_UNIX;
        memcpy(address.sun_path, "/dev/log", sizeof("/dev/log"));
        if (connect(fd, reinterpret_cast<const struct sockaddr*>(&address), sizeof(address)) == 0) {
            // MSG_NOSIGNAL prevents a SIGPIPE if the log service has gone away.
            send(fd, message, n, MSG_NOSIGNAL);
        }
        close(fd);
    }
    message[n++] = '\n';
    // Standard error gets the message whether or not the log socket could be reached.
    WriteAllBytes(STDERR_FILENO, message + body, n - body);
}

}  // namespace Zentrova::Platform
