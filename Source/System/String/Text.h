// Flat routines over NUL-terminated byte strings: bounded comparisons and searches with and without
// case, path separators and extensions, search-and-replace into a bounded buffer. Every routine is
// null-safe and never looks past a terminator. Limits called n are the bytes a routine may look at;
// a negative n counts as 0. "Without case" means both sides upper-cased byte by byte (ASCII).
// Thread-safe except where noted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "System/String/String.h"

namespace Zentrova::String {

// ---- Comparisons -------------------------------------------------------------------------------
// True when both are not null and the first n bytes are equal (a shorter text ends at its NUL).
bool EqualN(const char* a, const char* b, int n);
// 0 for the same pointer; -1 when only a is null; 1 when only b is null; else the comparison of at
// most n bytes.
int CompareN(const char* a, const char* b, int n);
int CompareNoCaseN(const char* a, const char* b, int n);
// As CompareNoCaseN; texts equal without case are ordered by their first differing byte, the larger
// byte (the lower-case letter) first. 0 only for identical texts.
int CompareNoCaseOrdered(const char* a, const char* b, int n);

// A malloc'ed copy (release with free); null for null or when memory runs out.
char* Duplicate(const char* s);

// ---- Searches (null when nothing is found) -------------------------------------------------------
// First occurrence of needle that starts within n + 1 - length(needle) positions; an empty needle
// answers h.
const char* Find(const char* h, const char* needle, int n);
const char* FindNoCase(const char* h, const char* needle, int n);
// Last occurrence lying entirely within the first min(length(h), n) bytes; an empty needle answers
// the end of that range.
const char* ReverseFind(const char* h, const char* needle, int n);
const char* ReverseFindNoCase(const char* h, const char* needle, int n);
// First occurrence neither preceded nor followed by a word character (letter, digit, '_'). An
// empty word is never found.
const char* FindWord(const char* h, const char* word, int n);
const char* FindWordNoCase(const char* h, const char* word, int n);

// First / last byte equal to ch within n, without case; a zero ch answers null.
const char* FindCharNoCase(const char* s, char ch, int n);
const char* ReverseFindCharNoCase(const char* s, char ch, int n);
// Last byte equal to ch within n (the same as FindLastChar).
const char* ReverseFindChar(const char* s, char ch, int n);
// First byte within n that is in set; null for an empty set or n < 1.
const char* FindAnyOf(const char* s, const char* set, int n);
// First byte within n that is not in set; s itself when the text or the set is empty, n < 1, or
// every byte within n is in the set.
const char* FindFirstNotOf(const char* s, const char* set, int n);
// First / last '/' or '\\' within n.
const char* FindSeparator(const char* s, int n);
const char* ReverseFindSeparator(const char* s, int n);
// The first separator character the path contains; '/' when it has none or is null.
char GetSeparator(const char* path);
// True when name contains any of * / : > < | ? " (false for null).
bool HasInvalidPathChar(const char* name);

// ---- Path texts (never touching the file system) --------------------------------------------------
// Whether c separates path components ('/' or '\\').
bool IsPathSeparator(char c);
// Every '\\' becomes '/' in place: the form handed to the system. Null is left alone.
void ToPosixSeparators(char* path);
void ToPosixSeparators(std::string* path);
// The absolute, tidied POSIX form of path: '\\' read as '/', a relative path (one not starting with
// a separator) taken below workingDirectory, then "." components, a component followed by ".." and
// doubled separators removed. Links are not looked at. Null path counts as "".
std::string AbsolutePath(const char* path, const char* workingDirectory);
// Whether a component of path (separated by '/' or '\\') is "..".
bool HasParentComponent(const std::string& path);

// ---- Extensions (of the last path component; null input answers "") -----------------------------
// Just after the last '.'; the terminator when there is none.
const char* GetExtension(const char* path);
char* GetExtensionMutable(char* path);
// The last '.' itself; the terminator when there is none.
const char* FindExtension(const char* path);
char* FindExtension(char* path);
// The last '.' plus offset, kept within the text; the terminator when there is none.
const char* GetExtensionAt(const char* path, int offset);

// ---- Copying and building ------------------------------------------------------------------------
// Copy with the arguments in this order.
inline size_t CopyTo(char* dest, size_t size, const char* src) { return Copy(dest, src, size); }

// Fills count bytes of dest by repeating the pattern; answers dest + count. Writes nothing and
// answers dest for count < 1, a null or empty pattern.
char* FillPattern(char* dest, int count, const char* pattern, int patternLength);

// Replaces every occurrence of search in src by replacement into out (outSize bytes, always
// terminated when outSize > 0). Answers src when nothing was found (out then holds a bounded copy),
// out otherwise. Null src or out, or outSize 0: answers src, writes nothing. A null replacement
// counts as ""; an empty search is never found.
const char* Replace(const char* src, char* out, size_t outSize, const char* search, const char* replacement,
                    bool caseSensitive, bool wholeWord);

// A text held inline up to 300 bytes (terminator included), on the heap beyond.
class SmallString {
public:
    static constexpr uint32_t kInline = 300;

    SmallString();
    explicit SmallString(const char* s);
    SmallString(const SmallString& other);
    SmallString& operator=(const SmallString& other);
    ~SmallString();

    // Length with the terminator (1 for null) and a copy of s ("" for null). s may point into this
    // string's own text.
    void Assign(const char* s);
    static void Assign(SmallString& holder, const char* s) { holder.Assign(s); }

    const char* Text() const { return text_; }
    uint32_t LengthWithTerminator() const { return length_; }
    bool OnHeap() const { return text_ != inline_; }

private:
    uint32_t length_;
    char* text_;
    char inline_[kInline];
};

// When the full path of path (AbsolutePath below the working directory) ends with suffix (without
// case), appends the part before the suffix, with its terminator, to a process-wide list of at most
// 1024 bytes. Thread-safe.
void CollectSuffixMatch(const char* suffix, const char* path);
// The collected entries in order, and the reset of the list.
std::string CollectedSuffixMatches();
void ResetSuffixMatches();

}  // namespace Zentrova::String
