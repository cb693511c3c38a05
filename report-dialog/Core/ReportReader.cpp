/*
 * Turns the bytes of a crash report into values of the record in one forward pass. ReadCrashReport
 * loads the whole file into memory and hands it to ParseCrashReport, which looks for a tag
 * wherever a line, or the rest of one behind a closing marker, begins, stores one value per tag
 * through AddKey and moves on. Positions are byte offsets into one buffer that carries no
 * terminating NUL, so the scans are bounded by size and values are handed over with their length.
 */
#include "report-dialog/Core/ReportReader.h"

#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

bool IsLineEnd(char c) {
    return c == '\r' || c == '\n';
}

bool IsNameCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
}

struct Tag {
    size_t nameBegin = 0;
    size_t nameLength = 0;
    bool block = false;
    size_t end = 0;  // just behind the '>'
};

// A tag at at; false when the bytes there are not one.
bool ParseTag(const char* bytes, size_t size, size_t at, Tag* tag) {
    if (at >= size || bytes[at] != '<') {
        return false;
    }
    size_t p = at + 1;
    while (p < size && IsNameCharacter(bytes[p])) {
        ++p;
    }
    tag->nameBegin = at + 1;
    tag->nameLength = p - tag->nameBegin;
    // A closing marker such as "<:A>" ends here, since ':' is no name character; a stray one is
    // therefore passed over like other text.
    if (tag->nameLength == 0) {
        return false;
    }
    tag->block = p < size && bytes[p] == ':';
    if (tag->block) {
        ++p;
    }
    if (p >= size || bytes[p] != '>') {
        return false;
    }
    tag->end = p + 1;
    return true;
}

// Just behind the line end that ends the line holding at (the end of the bytes when none does).
size_t NextLine(const char* bytes, size_t size, size_t at) {
    while (at < size && !IsLineEnd(bytes[at])) {
        ++at;
    }
    // CR LF counts as one line end: from 0, "a\r\nb" gives 3, while "a\r\rb" gives 2.
    if (at < size && bytes[at] == '\r' && at + 1 < size && bytes[at + 1] == '\n') {
        return at + 2;
    }
    return at < size ? at + 1 : size;
}

void SetError(std::string* error, const std::string& text) {
    if (error != nullptr) {
        *error = text;
    }
}

}  // namespace

void TrimBlockValue(const char* bytes, size_t* begin, size_t* end) {
    // From the end: a line holding only blanks goes with its line end.
    for (;;) {
        size_t p = *end;
        while (p > *begin && IsBlank(bytes[p - 1])) {
            --p;
        }
        // Blanks without a line end before them stay, as *end has not moved for them: "x \t" is
        // left whole, while "x\r\n \t" shrinks to "x".
        if (p == *begin || !IsLineEnd(bytes[p - 1])) {
            break;
        }
        if (bytes[p - 1] == '\n' && p - 1 > *begin && bytes[p - 2] == '\r') {
            --p;
        }
        *end = p - 1;
    }
    // From the start: likewise.
    for (;;) {
        size_t p = *begin;
        while (p < *end && IsBlank(bytes[p])) {
            ++p;
        }
        if (p == *end || !IsLineEnd(bytes[p])) {
            break;
        }
        if (bytes[p] == '\r' && p + 1 < *end && bytes[p + 1] == '\n') {
            ++p;
        }
        *begin = p + 1;
    }
}

bool ParseCrashReport(const char* bytes, size_t size, CReport* report, std::string* error) {
    std::string name;
    size_t at = 0;
    while (at < size) {
        size_t p = at;
        while (p < size && IsBlank(bytes[p])) {
            ++p;
        }
        Tag tag;
        if (!ParseTag(bytes, size, p, &tag)) {
            at = NextLine(bytes, size, p);
            continue;
        }
        name.assign(bytes + tag.nameBegin, tag.nameLength);
        if (!tag.block) {
            size_t begin = tag.end;
            size_t end = begin;
            while (end < size && !IsLineEnd(bytes[end])) {
                ++end;
            }
            at = NextLine(bytes, size, end);
            while (begin < end && IsBlank(bytes[begin])) {
                ++begin;
            }
            while (end > begin && IsBlank(bytes[end - 1])) {
                --end;
            }
            // For "  <Executable>  Duvaz  " the value spans bytes 14 to 23 before the trim and 16
            // to 21 after it; the explicit length 5 keeps AddKey from running on into the rest of
            // the file.
            report->AddKey(name.c_str(), bytes + begin, -1, false, static_cast<int64_t>(end - begin));
            continue;
        }
        const std::string marker = "<:" + name + ">";
        const std::string_view rest(bytes + tag.end, size - tag.end);
        // The search starts right behind the opening tag and takes the first marker wherever it
        // stands, so tags inside a block are part of its value.
        const size_t found = rest.find(marker);
        if (found == std::string_view::npos) {
            SetError(error, "the block \"" + name + "\" at byte " + std::to_string(p) + " has no closing \"" + marker +
                                "\"");
            return false;
        }
        size_t begin = tag.end;
        size_t end = tag.end + found;
        TrimBlockValue(bytes, &begin, &end);
        report->AddKey(name.c_str(), bytes + begin, -1, false, static_cast<int64_t>(end - begin));
        // Counted from the marker and not from the trimmed end: "<A:>x<:A>  <B>y" resumes at 4 + 1
        // + 4 = 9.
        at = tag.end + found + marker.size();
    }
    return true;
}

bool ReadCrashReport(CReport* report, std::string* error) {
    const char* path = report->ReportPath();
    if (path == nullptr) {
        SetError(error, "there is no report file");
        return false;
    }
    FILE* file = fopen(path, "rbe");
    if (file == nullptr) {
        SetError(error, std::string("the report \"") + path + "\" cannot be opened: " + strerror(errno));
        return false;
    }
    std::vector<char> bytes;
    // Stays -1 when the seek fails, which keeps an unreadable file apart from an empty one (0) in
    // the message below.
    long size = -1;
    if (fseek(file, 0, SEEK_END) == 0) {
        size = ftell(file);
    }
    bool read = size > 0 && fseek(file, 0, SEEK_SET) == 0;
    if (read) {
        bytes.resize(static_cast<size_t>(size));
        // A short read counts as a failure, so a partial report is not parsed.
        read = fread(bytes.data(), 1, bytes.size(), file) == bytes.size();
    }
    fclose(file);
    if (!read) {
        SetError(error, std::string("the report \"") + path + (size == 0 ? "\" is empty" : "\" cannot be read"));
        return false;
    }
    return ParseCrashReport(bytes.data(), bytes.size(), report, error);
}
