#include "System/String/Text.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "System/Platform/File.h"
#include "System/String/Ascii.h"

namespace Zentrova::String {

bool IsPathSeparator(char c) { return c == '/' || c == '\\'; }

namespace {

size_t Limit(int n) { return n > 0 ? static_cast<size_t>(n) : 0; }

// Bytes of s before its terminator, looking at no more than n.
size_t BoundedLength(const char* s, size_t n) {
    const void* nul = std::memchr(s, 0, n);
    return nul ? static_cast<size_t>(static_cast<const char*>(nul) - s) : n;
}

bool SameByte(unsigned char a, unsigned char b, bool ignoreCase) {
    return ignoreCase ? AsciiUpper(a) == AsciiUpper(b) : a == b;
}

// Whether needle (of len bytes, no NUL) starts at p; stops at p's terminator.
bool MatchesAt(const char* p, const char* needle, size_t len, bool ignoreCase) {
    for (size_t k = 0; k < len; ++k) {
        if (!p[k] || !SameByte(static_cast<unsigned char>(p[k]), static_cast<unsigned char>(needle[k]), ignoreCase))
            return false;
    }
    return true;
}

// Whether the occurrence at p (len bytes) stands as a whole word; base is where the text begins, so
// the byte before p is looked at only when it belongs to the text.
bool IsWholeWord(const char* base, const char* p, size_t len) {
    if (p > base && IsWordChar(static_cast<unsigned char>(p[-1])))
        return false;
    return !IsWordChar(static_cast<unsigned char>(p[len]));
}

// The forward search behind Find, FindNoCase, FindWord and FindWordNoCase, over h within n bytes.
const char* ForwardSearch(const char* base, const char* h, const char* needle, int n, bool ignoreCase,
                          bool wholeWord) {
    if (!h || !needle)
        return nullptr;
    size_t len = std::strlen(needle);
    if (len == 0)
        return wholeWord ? nullptr : h;
    size_t limit = Limit(n);
    for (size_t i = 0; i + len <= limit && h[i]; ++i) {
        if (MatchesAt(h + i, needle, len, ignoreCase) && (!wholeWord || IsWholeWord(base, h + i, len)))
            return h + i;
    }
    return nullptr;
}

const char* BackwardSearch(const char* h, const char* needle, int n, bool ignoreCase) {
    if (!h || !needle)
        return nullptr;
    size_t len = std::strlen(needle);
    size_t range = BoundedLength(h, Limit(n));
    if (len > range)
        return nullptr;
    for (size_t i = range - len + 1; i-- > 0;) {
        if (MatchesAt(h + i, needle, len, ignoreCase))
            return h + i;
    }
    return nullptr;
}

const char* CharSearch(const char* s, char ch, int n, bool ignoreCase, bool last) {
    if (!s || ch == 0)
        return nullptr;
    const char* found = nullptr;
    size_t limit = Limit(n);
    for (size_t i = 0; i < limit && s[i]; ++i) {
        if (SameByte(static_cast<unsigned char>(s[i]), static_cast<unsigned char>(ch), ignoreCase)) {
            found = s + i;
            if (!last)
                break;
        }
    }
    return found;
}

bool InSet(char c, const char* set) { return std::strchr(set, c) != nullptr; }


// The last '.' of the last component, or the terminator.
const char* LastDot(const char* path) {
    const char* dot = nullptr;
    const char* p = path;
    for (; *p; ++p) {
        if (*p == '.')
            dot = p;
        else if (IsPathSeparator(*p))
            dot = nullptr;
    }
    return dot ? dot : p;
}

char g_emptyText[1] = {0};

}  // namespace

bool EqualN(const char* a, const char* b, int n) { return a && b && CompareFolded(a, b, n, false) == 0; }

int CompareN(const char* a, const char* b, int n) { return CompareFolded(a, b, n, false); }

int CompareNoCaseN(const char* a, const char* b, int n) { return CompareFolded(a, b, n, true); }

int CompareNoCaseOrdered(const char* a, const char* b, int n) {
    int folded = CompareFolded(a, b, n, true);
    if (folded != 0 || a == b || !a || !b)
        return folded;
    size_t limit = Limit(n);
    for (size_t i = 0; i < limit && (a[i] || b[i]); ++i) {
        unsigned char ca = static_cast<unsigned char>(a[i]);
        unsigned char cb = static_cast<unsigned char>(b[i]);
        if (ca != cb)
            return ca > cb ? -1 : 1;
    }
    return 0;
}

char* Duplicate(const char* s) {
    if (!s)
        return nullptr;
    size_t size = std::strlen(s) + 1;
    char* copy = static_cast<char*>(std::malloc(size));
    if (copy)
        std::memcpy(copy, s, size);
    return copy;
}

const char* Find(const char* h, const char* needle, int n) { return ForwardSearch(h, h, needle, n, false, false); }

const char* FindNoCase(const char* h, const char* needle, int n) {
    return ForwardSearch(h, h, needle, n, true, false);
}

const char* ReverseFind(const char* h, const char* needle, int n) { return BackwardSearch(h, needle, n, false); }

const char* ReverseFindNoCase(const char* h, const char* needle, int n) {
    return BackwardSearch(h, needle, n, true);
}

const char* FindWord(const char* h, const char* word, int n) { return ForwardSearch(h, h, word, n, false, true); }

const char* FindWordNoCase(const char* h, const char* word, int n) {
    return ForwardSearch(h, h, word, n, true, true);
}

const char* FindCharNoCase(const char* s, char ch, int n) { return CharSearch(s, ch, n, true, false); }

const char* ReverseFindCharNoCase(const char* s, char ch, int n) { return CharSearch(s, ch, n, true, true); }

const char* ReverseFindChar(const char* s, char ch, int n) { return CharSearch(s, ch, n, false, true); }

const char* FindAnyOf(const char* s, const char* set, int n) {
    if (!s || !set || !*set)
        return nullptr;
    size_t limit = Limit(n);
    for (size_t i = 0; i < limit && s[i]; ++i)
        if (InSet(s[i], set))
            return s + i;
    return nullptr;
}

const char* FindFirstNotOf(const char* s, const char* set, int n) {
    if (!s || !set || !*set)
        return s;
    size_t limit = Limit(n);
    for (size_t i = 0; i < limit && s[i]; ++i)
        if (!InSet(s[i], set))
            return s + i;
    return s;
}

const char* FindSeparator(const char* s, int n) {
    if (!s)
        return nullptr;
    size_t limit = Limit(n);
    for (size_t i = 0; i < limit && s[i]; ++i)
        if (IsPathSeparator(s[i]))
            return s + i;
    return nullptr;
}

const char* ReverseFindSeparator(const char* s, int n) {
    if (!s)
        return nullptr;
    const char* found = nullptr;
    size_t limit = Limit(n);
    for (size_t i = 0; i < limit && s[i]; ++i)
        if (IsPathSeparator(s[i]))
            found = s + i;
    return found;
}

char GetSeparator(const char* path) {
    const char* separator = FindSeparator(path, kNoLimit);
    return separator ? *separator : '/';
}

bool HasInvalidPathChar(const char* name) {
    return name && std::strpbrk(name, "*/:><|?\"") != nullptr;
}

void ToPosixSeparators(char* path) {
    for (; path && *path; ++path)
        if (*path == '\\')
            *path = '/';
}

void ToPosixSeparators(std::string* path) { ToPosixSeparators(path->data()); }

bool HasParentComponent(const std::string& path) {
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find_first_of("/\\", start);
        if (end == std::string::npos) {
            end = path.size();
        }
        if (end - start == 2 && path.compare(start, 2, "..") == 0) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

namespace {

// Removes "." components, a component followed by "..", and doubled separators.
std::string TidyPath(const std::string& in) {
    bool absolute = !in.empty() && in[0] == '/';
    struct Part {
        std::string name;
        bool separator;
    };
    std::vector<Part> parts;
    size_t i = absolute ? 1 : 0;
    while (i < in.size()) {
        size_t j = in.find('/', i);
        bool separator = j != std::string::npos;
        std::string name = in.substr(i, separator ? j - i : std::string::npos);
        i = separator ? j + 1 : in.size();
        if (name.empty())
            continue;
        if (name == "." && (separator || in.size() >= 3)) {
            if (!separator && !parts.empty())
                parts.back().separator = true;
            continue;
        }
        if (name == ".." && separator && !parts.empty() && parts.back().name != "..") {
            parts.pop_back();
            continue;
        }
        parts.push_back({name, separator});
    }
    std::string out = absolute ? "/" : "";
    for (const Part& part : parts) {
        out += part.name;
        if (part.separator)
            out += '/';
    }
    return out;
}

}  // namespace

std::string AbsolutePath(const char* path, const char* workingDirectory) {
    std::string full;
    if (!path || !IsPathSeparator(path[0])) {
        full = workingDirectory ? workingDirectory : "";
        full += '/';
    }
    full += path ? path : "";
    ToPosixSeparators(&full);
    return TidyPath(full);
}

const char* GetExtension(const char* path) {
    if (!path)
        return g_emptyText;
    const char* dot = LastDot(path);
    return *dot ? dot + 1 : dot;
}

char* GetExtensionMutable(char* path) { return const_cast<char*>(GetExtension(path)); }

const char* FindExtension(const char* path) { return path ? LastDot(path) : g_emptyText; }

char* FindExtension(char* path) { return const_cast<char*>(FindExtension(static_cast<const char*>(path))); }

const char* GetExtensionAt(const char* path, int offset) {
    const char* dot = FindExtension(path);
    if (!*dot)
        return dot;
    if (offset < 0) {
        size_t back = static_cast<size_t>(-static_cast<long long>(offset));
        return back > static_cast<size_t>(dot - path) ? path : dot - back;
    }
    size_t rest = std::strlen(dot);
    return dot + (static_cast<size_t>(offset) < rest ? static_cast<size_t>(offset) : rest);
}

char* FillPattern(char* dest, int count, const char* pattern, int patternLength) {
    if (!dest || count < 1 || !pattern || patternLength < 1)
        return dest;
    for (int i = 0; i < count; ++i)
        dest[i] = pattern[i % patternLength];
    return dest + count;
}

const char* Replace(const char* src, char* out, size_t outSize, const char* search, const char* replacement,
                    bool caseSensitive, bool wholeWord) {
    if (!src || !out || outSize == 0)
        return src;
    if (!replacement)
        replacement = "";
    size_t replacementLength = std::strlen(replacement);
    size_t used = 0;  // bytes written to out, without the terminator
    bool found = false;
    const char* rest = src;
    // Appends up to count bytes of text, keeping room for the terminator.
    auto put = [&](const char* text, size_t count) {
        size_t room = outSize - 1 - used;
        size_t take = count < room ? count : room;
        std::memcpy(out + used, text, take);
        used += take;
        return take == count;
    };
    for (;;) {
        const char* hit = (search && *search)
                              ? ForwardSearch(src, rest, search, kNoLimit, !caseSensitive, wholeWord)
                              : nullptr;
        if (!hit) {
            put(rest, std::strlen(rest));
            break;
        }
        found = true;
        size_t before = static_cast<size_t>(hit - rest);
        bool fits = before + replacementLength + 1 <= outSize - used;
        put(rest, before);
        put(replacement, replacementLength);
        if (!fits)
            break;
        rest = hit + std::strlen(search);
    }
    out[used] = 0;
    return found ? out : src;
}

SmallString::SmallString() : length_(1), text_(inline_) { inline_[0] = 0; }

SmallString::SmallString(const char* s) : SmallString() { Assign(s); }

SmallString::SmallString(const SmallString& other) : SmallString() { Assign(other.text_); }

SmallString& SmallString::operator=(const SmallString& other) {
    Assign(other.text_);
    return *this;
}

SmallString::~SmallString() {
    if (OnHeap())
        std::free(text_);
}

void SmallString::Assign(const char* s) {
    if (s == text_)
        return;
    if (!s)
        s = "";
    size_t size = std::strlen(s) + 1;
    char* target = inline_;
    if (size > kInline) {
        target = static_cast<char*>(std::malloc(size));
        if (!target)
            return;  // keeps the old text rather than a torn one
    }
    // s may lie inside our own text: move before releasing the old block.
    std::memmove(target, s, size);
    if (OnHeap() && text_ != target)
        std::free(text_);
    text_ = target;
    length_ = static_cast<uint32_t>(size);
}

namespace {

constexpr size_t kSuffixListSize = 1024;
std::mutex g_suffixMutex;
char g_suffixList[kSuffixListSize];
size_t g_suffixUsed = 0;

// The full path as the file layer's GetFullPath gives it (links left alone); false when a relative
// path meets a working directory that cannot be read.
bool FullPath(const char* path, std::string* out) {
    char workingDirectory[4096] = "";
    if (!IsPathSeparator(path[0]) && !Platform::WorkingDirectory(workingDirectory, sizeof workingDirectory))
        return false;
    *out = AbsolutePath(path, workingDirectory);
    return true;
}

}  // namespace

void CollectSuffixMatch(const char* suffix, const char* path) {
    if (!suffix || !path)
        return;
    std::string full;
    if (!FullPath(path, &full))
        return;
    size_t suffixLength = std::strlen(suffix);
    if (suffixLength > full.size())
        return;
    size_t prefix = full.size() - suffixLength;
    if (CompareNoCaseN(full.c_str() + prefix, suffix, static_cast<int>(suffixLength)) != 0)
        return;
    std::lock_guard<std::mutex> lock(g_suffixMutex);
    if (g_suffixUsed + prefix + 1 > kSuffixListSize)
        return;
    std::memcpy(g_suffixList + g_suffixUsed, full.data(), prefix);
    g_suffixList[g_suffixUsed + prefix] = 0;
    g_suffixUsed += prefix + 1;
}

std::string CollectedSuffixMatches() {
    std::lock_guard<std::mutex> lock(g_suffixMutex);
    return std::string(g_suffixList, g_suffixUsed);
}

void ResetSuffixMatches() {
    std::lock_guard<std::mutex> lock(g_suffixMutex);
    g_suffixUsed = 0;
}

}  // namespace Zentrova::String
