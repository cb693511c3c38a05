// UTF-8 as the report record keeps it: every stored text valid, without control characters. A
// repair writes U+FFFD (EF BF BD) in place of each byte of a broken or forbidden sequence, or of each
// code point that is forbidden whole.
#pragma once

#include <cstdint>

#include "report-dialog/Core/CStr.h"

// Copies bytes into out, repairing them; length -1 stops at the first NUL, else exactly length bytes
// are taken (a NUL among them is repaired). Answers whether anything was repaired.
//  - a byte 80-BF where a sequence should start, and a byte F8-FF: one U+FFFD;
//  - C0-DF, E0-EF, F0-F7 start sequences of 2, 3 and 4 bytes; a byte that is no continuation (80-BF)
//    ends an open sequence, the bytes taken so far become as many U+FFFD and the byte is read afresh
//    (so does the end of the text);
//  - a complete sequence above U+10FFFF, in D800-DFFF, overlong, ending in FFFE or FFFF, or in
//    FDD0-FDEF: one U+FFFD a byte;
//  - a control character (below 0x20 except tab, LF and CR; 0x7F-0x9F except 0x85): one U+FFFD.
bool RepairUtf8(const char* bytes, int64_t length, CStrT<32>* out);

// The classes of what a text holds, as bits of ClassifyUtf8's answer.
enum Utf8Class : uint32_t {
    e_codePointCharacter = 1u << 0,
    e_codePointNonCharacter = 1u << 1,
    e_codePointNull = 1u << 2,
    e_codePointSurrogatePair = 1u << 3,
    e_codePointOverlong = 1u << 4,
    e_codePointOutOfRange = 1u << 5,
    e_unexpectedContinuationByte = 1u << 6,
    e_invalidLeadingByte = 1u << 7,
    e_invalidContinuationByte = 1u << 8,
    e_truncatedSequence = 1u << 9,
};
// The classes found walking the text by RepairUtf8's rules (length -1: up to the first NUL). A text
// is valid when no bit above e_codePointNonCharacter is set.
uint32_t ClassifyUtf8(const char* text, int64_t length);

// Classifies 30 named samples and prints each ("--------------------\n", the name, the sample between
// quotes, its bytes in hexadecimal, "Valid: " or "Invalid: " and the names of its classes) piece by
// piece, then a closing rule.
using Utf8PrintCallback = void (*)(const char* text, void* context);
void RunUtf8SelfTest(Utf8PrintCallback print, void* context);
