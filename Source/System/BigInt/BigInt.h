// Unsigned big integers over vectors of 32-bit words, and the raw RSA public-key operation that checks
// archive signatures. A work record carries a value, a stack of scratch numbers that the heavier
// operations borrow temporaries from (their vectors are kept and only grow), and the byte buffer of
// the last byte or text conversion. Nothing locks: a record is used by one thread at a time.
//
// Results may alias operands. Operations that can fail (division by zero, a difference below zero)
// answer false and leave their results unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Zentrova::BigInt {

// An unsigned magnitude: the words from start to the end of the vector, least significant first.
// Normalised numbers carry no high zero words; zero has no words. Reads past the top give 0.
struct Number {
    std::vector<uint32_t> words;
    uint32_t start = 0;
};

inline constexpr uint32_t kScratchCount = 16;

struct Record {
    Number value;
    Number scratch[kScratchCount];
    uint32_t scratchTop = 0;
    std::vector<uint8_t> bytes;  // the last conversion
    // Scratch numbers past the sixteen, for call chains deeper than the callers here ever go.
    std::vector<std::unique_ptr<Number>> overflow;
};

// ---- Work records and conversions --------------------------------------------------------------
// A zeroed record in *out; false when memory runs out.
bool New(Record** out);
// Frees everything the record holds and the record; null is ignored.
void Free(Record* record);

// The bytes read little-endian (byte i into word i / 4 at bit 8 * (i % 4)); count 0 gives zero.
void FromBytes(Number& n, const void* bytes, size_t count);
// Appends the number's bytes little-endian, without the high zero bytes; zero appends nothing.
void ToDigits(std::vector<uint8_t>& out, const Number& n);
// Converts the record's value into its byte buffer and copies at most size bytes; *count (may be null)
// is the number copied. False when the number did not fit.
bool ToBytes(Record& record, void* buffer, size_t size, size_t* count);
// As ToBytes, then zero-fills the rest of size.
bool ToBytesPadded(Record& record, void* buffer, size_t size);
// Converts and hands out the record's byte buffer (valid until the next conversion).
void ToBytesPointer(Record& record, const uint8_t** bytes, size_t* count);
// Converts into a byte string: appended when append is 1, else replacing its content.
void ToByteString(Record& record, std::string& out, int append);

// Decimal text to a number. False for a null text or a character other than '0'-'9'; n is then zero.
bool FromDecimal(Number& n, const char* text);
// Decimal digits, most significant first, NUL-terminated ("0" for zero), copied with the bounded
// string copy; answers the characters copied.
size_t ToDecimal(Record& record, char* buffer, size_t size);
// The same text in the record's byte buffer.
void ToDecimalPointer(Record& record, const char** text);
void ToDecimalString(Record& record, std::string& out, int append);

// The length-prefixed form: the byte count as base-255 digits (most significant first, at least one),
// one 0xFF byte, then the bytes as ToDigits gives them. The reader takes the digits up to the first
// 0xFF, then that many bytes or what is left; *used (may be null) is the bytes consumed. False when no
// 0xFF ends the prefix.
bool FromLengthPrefixed(Number& n, const void* bytes, size_t count, size_t* used);
bool ToLengthPrefixed(Record& record, void* buffer, size_t size, size_t* count);
void ToLengthPrefixedPointer(Record& record, const uint8_t** bytes, size_t* count);
void ToLengthPrefixedString(Record& record, std::string& out, int append);

// ---- Arithmetic --------------------------------------------------------------------------------
void Add(Number& r, const Number& a, const Number& b);
void AddSmall(Number& r, const Number& a, uint32_t value);
void Increment(Number& r);
// a - b; false when a is below b.
bool Sub(Number& r, const Number& a, const Number& b);
bool SubSmall(Number& r, const Number& a, uint32_t value);
bool Decrement(Number& r);
// a * multiplier; the multiplier is a 32-bit value passed as 64 bits (a high half is honoured too).
void MulAdd(Number& r, const Number& a, uint64_t multiplier);
void Mul(Record& work, Number& r, const Number& a, const Number& b);
void Square(Record& work, Number& r, const Number& a);
// Quotient of a by a 32-bit divisor (passed as 64 bits) in q, remainder in *remainder (may be null).
// False for a divisor of 0 or one above 32 bits.
bool DivMod(Number& q, const Number& a, uint64_t divisor, uint32_t* remainder);
// Quotient, remainder or both of a by b; false when b is zero. q and rem must differ.
bool Div(Record& work, Number& q, const Number& a, const Number& b);
bool Mod(Record& work, Number& rem, const Number& a, const Number& b);
bool DivRem(Record& work, Number& q, Number& rem, const Number& a, const Number& b);
// a * b mod m; false when m is zero.
bool MulMod(Record& work, Number& r, const Number& a, const Number& b, const Number& m);
// a ^ e mod m (1 for e = 0); false when m is zero.
bool PowMod(Record& work, Number& r, const Number& a, const Number& e, const Number& m);
// a ^ e with no modulus (1 for e = 0).
void Pow(Record& work, Number& r, const Number& a, uint32_t e);
void ShiftLeft(Number& r, const Number& a, uint32_t bits);
void ShiftRight(Number& r, const Number& a, uint32_t bits);
// Word-wise logic over the longer operand (missing words count as 0); Not inverts each word of a.
void And(Number& r, const Number& a, const Number& b);
void Or(Number& r, const Number& a, const Number& b);
void Xor(Number& r, const Number& a, const Number& b);
void Not(Number& r, const Number& a);
// -1, 0 or 1.
int Compare(const Number& a, const Number& b);
// Significant bits (0 for zero), also stored to *out when given.
uint32_t BitLength(const Number& a, uint32_t* out = nullptr);
bool IsZero(const Number& a);
bool IsOne(const Number& a);
bool IsEven(const Number& a);  // zero counts as even
bool IsOdd(const Number& a);
void SetWord(Number& r, uint32_t value);
void SetZero(Number& r);
void SetOne(Number& r);
void SetPowerOfTwo(Number& r, uint32_t exponent);
void Copy(Number& r, const Number& a);
uint32_t GetLowWord(const Number& a);

// ---- Number theory -----------------------------------------------------------------------------
void Gcd(Record& work, Number& r, const Number& a, const Number& b);
// a ^ -1 mod m; false when none exists (m zero or one, or gcd(a, m) above 1).
bool ModInverse(Record& work, Number& r, const Number& a, const Number& m);
// Trial division by the odd primes to 1021, Miller-Rabin with the bases 3 to 17, then 2^n mod n = 2.
// Zero and even numbers (2 included) are not prime.
bool IsProbablePrime(Record& work, const Number& n);
// The first probable prime of bits bits (bits at least 2) found from start, whose predecessor is
// coprime to exponent unless exponent is 1. False for bad arguments or when the range has none.
bool FindPrime(Record& work, Number& r, uint32_t bits, const Number& start, const Number& exponent);
// A pseudo-random number below m from the caller's state, which it advances; false when m is zero.
bool Random(Record& work, Number& r, Number& state, const Number& m);

}  // namespace Zentrova::BigInt

namespace Zentrova::RSA {

// A public key: the modulus first, then the public exponent.
struct Key {
    BigInt::Record modulus;
    BigInt::Record exponent;
};

// Both read little-endian.
void LoadKey(Key& key, const void* modulus, size_t modulusCount, const void* exponent, size_t exponentCount);
// data (little-endian) ^ exponent mod modulus, written back over data little-endian, zero-filled to
// length (a longer result is cut to it). No padding or format check: the caller compares the result
// with the block it expects. False, with data unchanged, when the key has no modulus.
bool PublicOperation(Key& key, void* data, size_t length);

}  // namespace Zentrova::RSA
