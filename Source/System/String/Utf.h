// Conversions between UTF-8 (the older form with sequences of 1 to 6 bytes) and UTF-16 with explicit
// status results, so that a caller can grow its buffer and continue from the consumed counts.
// Status: 0 done (terminator written), positive the output is full, -1 the input count ran out,
// other negative values a sequence cut by the input length. A NUL byte never forms part of a
// sequence: a sequence cut by a terminator stands for U+FFFD and the terminator still ends the text.
// No state; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Zentrova::String {

constexpr uint32_t kReplacementChar = 0xFFFD;

// UTF-16 to UTF-8. inCount < 0: the input ends at its terminator. outBytes (with the terminator when
// written) and inUnits (the terminator included) are optional. A null out or outSize < 1 converts
// nothing (output full); a null in answers -1.
int Utf16ToUtf8(char* out, int outSize, const char16_t* in, int inCount, int* outBytes, int* inUnits);
int Utf16ToUtf8(char* out, int outSize, const char16_t* in);

// UTF-8 to UTF-16, without checking continuation bytes; values above 0x10FFFF become U+FFFD.
// inLength < 0: the input ends at its terminator. outUnits and inBytes as above.
int Utf8ToUtf16(char16_t* out, int outCount, const char* in, int inLength, int* outUnits, int* inBytes);
// Sizes out to length(in) + 1 units and converts; answers the status.
int Utf8ToUtf16(std::vector<char16_t>& out, const char* in);

// Units before the terminator; 0 for null.
size_t Utf16Length(const char16_t* s);

// Bytes / units needed including the terminator; -1 for a null input, a count of 0, or a count that
// ends before a terminator. Utf16SizeOfUtf8 answers -(sequence length) for a sequence that runs
// past the length. The optional out-counts hold the input consumed.
int Utf8SizeOfUtf16(const char16_t* in, int inCount, int* inUnits);
int Utf16SizeOfUtf8(const char* in, int inLength, int* inBytes);

// 1 for 0x01-0x7F, 2 for 110xxxxx, 3 for 1110xxxx, 4 for 11110xxx; 0 for the terminator, any other
// lead byte and null.
int Utf8SequenceLength(const char* p);

// Counts complete characters (Utf8SequenceLength rules) until the terminator or length bytes
// (length < 0: no limit). True when the text ended with every sequence complete; false at an invalid
// lead byte, a continuation byte that is not 10xxxxxx, a sequence cut by the length, or null.
bool CountUtf8Chars(const char* s, int length, int* count);

// Decodes one sequence and advances p by the lead byte's length (1 to 6). The terminator answers 0
// without moving; a continuation byte that is not 10xxxxxx answers U+FFFD (a terminator inside the
// sequence stops p on it).
uint32_t DecodeUtf8Char(const char*& p);

// Writes the sequence of code (1 to 6 bytes) and a terminator into out (room for 7 bytes); codes of
// 0x80000000 and above are written as U+FFFD. Answers the bytes without the terminator.
int EncodeUtf8Char(char* out, uint32_t code);

// Fits src into maxChars characters: src itself when short enough, else its first
// (maxChars - 3) / 2 characters, "..." and its last characters. Answers out, or null for null src or
// out, outSize 0, maxChars < 3, outSize < maxChars, or a result that does not fit in outSize bytes.
char* TruncateUtf8Middle(const char* src, char* out, size_t outSize, int maxChars);

}  // namespace Zentrova::String
