#include "System/String/Utf.h"

#include <climits>
#include <cstring>

#include "System/String/String.h"

namespace Zentrova::String {

namespace {

// Sequence length by lead byte, in the 1-to-6-byte form: the terminator 0, stray continuation bytes 1.
int LeadLength(unsigned char lead) {
    if (lead == 0)
        return 0;
    if (lead < 0xC0)
        return 1;
    if (lead < 0xE0)
        return 2;
    if (lead < 0xF0)
        return 3;
    if (lead < 0xF8)
        return 4;
    if (lead < 0xFC)
        return 5;
    return 6;
}

constexpr uint32_t kOffsets[7] = {0, 0, 0x3080, 0xE2080, 0x3C82080, 0xFA082080, 0x82082080};
constexpr unsigned char kMarks[7] = {0, 0x00, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};

// The value of a complete sequence of length bytes, continuation bytes unchecked.
uint32_t SequenceValue(const unsigned char* p, int length) {
    uint32_t value = 0;
    for (int k = 0; k < length; ++k) {
        value += p[k];
        if (k + 1 < length)
            value <<= 6;
    }
    return value - kOffsets[length];
}

int EncodedLength(uint32_t code) {
    return code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : code < 0x200000 ? 4 : code < 0x4000000 ? 5 : 6;
}

void EncodeSequence(char* out, uint32_t code, int length) {
    for (int k = length - 1; k > 0; --k) {
        out[k] = static_cast<char>((code | 0x80) & 0xBF);
        code >>= 6;
    }
    out[0] = static_cast<char>(code | kMarks[length]);
}

struct Progress {
    int written = 0;
    int consumed = 0;
};

// The terminator of a pass: written and consumed when there is room (status 0), else status 1.
template <typename Unit>
int FinishText(Unit* out, int room, Progress& progress) {
    if (room - progress.written < 1)
        return 1;
    if (out)
        out[progress.written] = 0;
    ++progress.written;
    ++progress.consumed;
    return 0;
}

// One pass of UTF-16 to UTF-8. With a null out it only measures (room then bounds nothing useful).
int Utf16Pass(char* out, int room, const char16_t* in, int inCount, Progress& progress) {
    if (!in)
        return -1;
    int& written = progress.written;
    int& consumed = progress.consumed;
    for (;;) {
        if (inCount >= 0 && consumed >= inCount)
            return -1;
        uint32_t code = in[consumed];
        int units = 1;
        if (code >= 0xD800 && code <= 0xDBFF) {
            if (inCount >= 0 && consumed + 1 >= inCount)
                return -1;
            uint32_t low = in[consumed + 1];
            if (low >= 0xDC00 && low <= 0xDFFF) {
                code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                units = 2;
            }
        }
        if (code == 0)
            return FinishText(out, room, progress);
        int length = EncodedLength(code);
        if (length > room - written)
            return length;
        if (out)
            EncodeSequence(out + written, code, length);
        written += length;
        consumed += units;
    }
}

// One pass of UTF-8 to UTF-16; a null out only measures.
int Utf8Pass(char16_t* out, int room, const char* text, int inLength, Progress& progress) {
    if (!text)
        return -1;
    const unsigned char* in = reinterpret_cast<const unsigned char*>(text);
    int& written = progress.written;
    int& consumed = progress.consumed;
    for (;;) {
        if (inLength >= 0 && consumed >= inLength)
            return -1;
        int length = LeadLength(in[consumed]);
        if (inLength >= 0 && length > inLength - consumed)
            return -length;
        if (length == 0)
            return FinishText(out, room, progress);
        // A terminator never belongs to a sequence: the bytes before it stand for U+FFFD.
        int present = 1;
        while (present < length && in[consumed + present])
            ++present;
        uint32_t value = present == length ? SequenceValue(in + consumed, length) : kReplacementChar;
        if (value > 0x10FFFF)
            value = kReplacementChar;
        int units = value > 0xFFFF ? 2 : 1;
        if (units > room - written)
            return 1;
        if (out) {
            if (units == 1) {
                out[written] = static_cast<char16_t>(value);
            } else {
                out[written] = static_cast<char16_t>(((value - 0x10000) >> 10) + 0xD800);
                out[written + 1] = static_cast<char16_t>(((value - 0x10000) & 0x3FF) | 0xDC00);
            }
        }
        written += units;
        consumed += present;
    }
}

void Report(const Progress& progress, int* produced, int* consumed) {
    if (produced)
        *produced = progress.written;
    if (consumed)
        *consumed = progress.consumed;
}

// Counts valid characters; end receives the byte offset where counting stopped.
bool CountChars(const char* s, int length, int* count, size_t* end) {
    size_t limit = length < 0 ? static_cast<size_t>(-1) : static_cast<size_t>(length);
    size_t i = 0;
    int chars = 0;
    bool complete = false;
    if (s) {
        for (;;) {
            if (i >= limit || !s[i]) {
                complete = true;
                break;
            }
            int sequence = Utf8SequenceLength(s + i);
            if (sequence == 0 || static_cast<size_t>(sequence) > limit - i)
                break;
            int k = 1;
            while (k < sequence && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80)
                ++k;
            if (k < sequence)
                break;
            i += static_cast<size_t>(sequence);
            ++chars;
        }
    }
    if (count)
        *count = chars;
    if (end)
        *end = i;
    return complete;
}

// Byte offset of character index chars in a text already known to be valid that far.
size_t OffsetOfChar(const char* s, int chars) {
    size_t offset = 0;
    for (int c = 0; c < chars; ++c)
        offset += static_cast<size_t>(Utf8SequenceLength(s + offset));
    return offset;
}

}  // namespace

int Utf16ToUtf8(char* out, int outSize, const char16_t* in, int inCount, int* outBytes, int* inUnits) {
    Progress progress;
    int status = Utf16Pass(out, out ? (outSize > 0 ? outSize : 0) : 0, in, inCount, progress);
    Report(progress, outBytes, inUnits);
    return status;
}

int Utf16ToUtf8(char* out, int outSize, const char16_t* in) {
    return Utf16ToUtf8(out, outSize, in, -1, nullptr, nullptr);
}

int Utf8ToUtf16(char16_t* out, int outCount, const char* in, int inLength, int* outUnits, int* inBytes) {
    Progress progress;
    int status = Utf8Pass(out, out ? (outCount > 0 ? outCount : 0) : 0, in, inLength, progress);
    Report(progress, outUnits, inBytes);
    return status;
}

int Utf8ToUtf16(std::vector<char16_t>& out, const char* in) {
    // Every sequence gives at most as many units as it has bytes.
    out.assign(Length(in) + 1, 0);
    return Utf8ToUtf16(out.data(), static_cast<int>(out.size()), in, -1, nullptr, nullptr);
}

size_t Utf16Length(const char16_t* s) {
    size_t length = 0;
    while (s && s[length])
        ++length;
    return length;
}

int Utf8SizeOfUtf16(const char16_t* in, int inCount, int* inUnits) {
    Progress progress;
    int status = inCount == 0 ? -1 : Utf16Pass(nullptr, INT_MAX, in, inCount, progress);
    if (inUnits)
        *inUnits = progress.consumed;
    return status == 0 ? progress.written : -1;
}

int Utf16SizeOfUtf8(const char* in, int inLength, int* inBytes) {
    Progress progress;
    int status = inLength == 0 ? -1 : Utf8Pass(nullptr, INT_MAX, in, inLength, progress);
    if (inBytes)
        *inBytes = progress.consumed;
    return status == 0 ? progress.written : status;
}

int Utf8SequenceLength(const char* p) {
    if (!p)
        return 0;
    unsigned char lead = static_cast<unsigned char>(*p);
    if (lead >= 0x01 && lead <= 0x7F)
        return 1;
    if ((lead & 0xE0) == 0xC0)
        return 2;
    if ((lead & 0xF0) == 0xE0)
        return 3;
    if ((lead & 0xF8) == 0xF0)
        return 4;
    return 0;
}

bool CountUtf8Chars(const char* s, int length, int* count) { return CountChars(s, length, count, nullptr); }

uint32_t DecodeUtf8Char(const char*& p) {
    if (!p || !*p)
        return 0;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(p);
    int length = LeadLength(bytes[0]);
    bool valid = true;
    for (int k = 1; k < length; ++k) {
        if (!bytes[k]) {
            p += k;
            return kReplacementChar;
        }
        valid = valid && (bytes[k] & 0xC0) == 0x80;
    }
    uint32_t value = SequenceValue(bytes, length);
    p += length;
    return valid ? value : kReplacementChar;
}

int EncodeUtf8Char(char* out, uint32_t code) {
    if (!out)
        return 0;
    if (code >= 0x80000000u)
        code = kReplacementChar;
    int length = EncodedLength(code);
    EncodeSequence(out, code, length);
    out[length] = 0;
    return length;
}

char* TruncateUtf8Middle(const char* src, char* out, size_t outSize, int maxChars) {
    if (!src || !out || outSize == 0 || maxChars < 3 || outSize < static_cast<size_t>(maxChars))
        return nullptr;
    int count = 0;
    size_t end = 0;
    CountChars(src, -1, &count, &end);
    if (count <= maxChars) {
        Copy(out, src, outSize);
        return out;
    }
    int head = (maxChars - 3) / 2;
    int tail = maxChars - 3 - head;
    size_t headBytes = OffsetOfChar(src, head);
    size_t tailStart = OffsetOfChar(src, count - tail);
    size_t tailBytes = end - tailStart;
    if (headBytes + 3 + tailBytes + 1 > outSize) {
        out[0] = 0;
        return nullptr;
    }
    std::memcpy(out, src, headBytes);
    std::memcpy(out + headBytes, "...", 3);
    std::memcpy(out + headBytes + 3, src + tailStart, tailBytes);
    out[headBytes + 3 + tailBytes] = 0;
    return out;
}

}  // namespace Zentrova::String
