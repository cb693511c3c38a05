/*
 * Checks the big-integer functions against fixed answers and against Crypto++ as an independent
 * reference. Operands start as hex, decimal or Crypto++ integers and are loaded into a Number;
 * results go back through the byte or decimal conversions and are compared as values. Since the
 * arithmetic checks lean on those conversions, the first tests pin the conversions down byte by
 * byte. Operations that borrow temporaries share one Record over many calls, and several tests end
 * by expecting scratchTop to be 0, so a borrowed number that is not given back shows up. Random
 * operands are seeded afresh in each run, so a failure may not repeat with the same values.
 */
#include "System/BigInt/BigInt.h"

#include <gtest/gtest.h>

#include <gmock/gmock.h>

#include <cryptopp/integer.h>
#include <cryptopp/nbtheory.h>
#include <cryptopp/osrng.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace Zentrova::BigInt {
namespace {

// ---- Helpers: big-endian hex, decimal, and Crypto++ reference values ----------------------------
std::vector<uint8_t> HexBigEndian(const std::string& hex) {
    std::string digits;
    for (char c : hex) {
        if (std::isxdigit(static_cast<unsigned char>(c)))
            digits += c;
    }
    // An odd digit count gets a leading zero so that the digits pair up from the low end:
    // "100000000" becomes the bytes 01 00 00 00 00. Without it the pairs would shift by four bits.
    if (digits.size() % 2)
        digits.insert(digits.begin(), '0');
    std::vector<uint8_t> out;
    for (size_t i = 0; i < digits.size(); i += 2)
        out.push_back(uint8_t(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

std::vector<uint8_t> Reversed(std::vector<uint8_t> v) {
    std::reverse(v.begin(), v.end());
    return v;
}

// Hex is written high byte first while FromBytes reads low byte first, hence the reversal. An
// empty string yields no bytes and so the number zero, which the decimal cases use.
Number FromHex(const std::string& hex) {
    Number n;
    const std::vector<uint8_t> le = Reversed(HexBigEndian(hex));
    FromBytes(n, le.data(), le.size());
    return n;
}

Number FromDec(const char* text) {
    Number n;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot
    // be used in a function that returns one. After bad text the caller still gets a number, zero,
    // and the test is marked as failed.
    EXPECT_TRUE(FromDecimal(n, text)) << text;
    return n;
}

std::string Dec(const Number& n) {
    // The text conversions read the value of a Record, so the number is copied into a temporary
    // one; append 0 makes the text replace the string's content.
    Record record;
    Copy(record.value, n);
    std::string s;
    ToDecimalString(record, s, 0);
    return s;
}

Number FromCpp(const CryptoPP::Integer& x) {
    // Crypto++ encodes big-endian and uses at least one byte, so zero arrives here as a single 00
    // byte that FromBytes has to normalise away.
    std::vector<uint8_t> le(x.MinEncodedSize());
    x.Encode(le.data(), le.size(), CryptoPP::Integer::UNSIGNED);
    std::reverse(le.begin(), le.end());
    Number n;
    FromBytes(n, le.data(), le.size());
    return n;
}

CryptoPP::Integer ToCpp(const Number& n) {
    std::vector<uint8_t> le;
    // ToDigits appends nothing for zero, and Crypto++ reads an empty buffer as zero, so zero needs
    // no case of its own.
    ToDigits(le, n);
    std::reverse(le.begin(), le.end());
    return CryptoPP::Integer(le.data(), le.size());
}

// Compares values only: a result with surplus high zero words would still match. Normalisation is
// checked separately, where tests look at words or call IsZero.
MATCHER_P(EqualsCpp, expected, "") { return ToCpp(arg) == expected; }

// ---- Conversions ----------------------------------------------------------------------------------
TEST(BigIntBytes, FiveBytesMakeTwoWordsLowByteFirst) {
    const uint8_t bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05};
    Number n;
    FromBytes(n, bytes, sizeof bytes);
    ASSERT_EQ(n.words.size(), 2u);
    EXPECT_EQ(n.words[0], 0x04030201u);
    // Byte 4 is the first byte of word 1, so 05 lands in its low bits and the upper three bytes
    // are filled with zeros.
    EXPECT_EQ(n.words[1], 0x05u);

    std::vector<uint8_t> out;
    ToDigits(out, n);
    EXPECT_EQ(out, std::vector<uint8_t>(bytes, bytes + 5));

    // n still holds the five-byte number here, so this also shows that a count of 0 clears an
    // earlier value down to no words.
    FromBytes(n, bytes, 0);
    EXPECT_TRUE(IsZero(n));
    EXPECT_TRUE(n.words.empty());
}

TEST(BigIntBytes, HighZeroBytesAreDroppedAndZeroGivesNothing) {
    // Six bytes reach into a second word, but that word is all zero. It has to be dropped, leaving
    // one word, and the output shrinks to the single byte 10.
    const uint8_t bytes[] = {0x10, 0x00, 0x00, 0x00, 0x00, 0x00};
    Record record;
    FromBytes(record.value, bytes, sizeof bytes);
    EXPECT_EQ(record.value.words.size(), 1u);
    std::string s = "x";
    ToByteString(record, s, 1);
    EXPECT_EQ(s, std::string("x\x10", 2));
    ToByteString(record, s, 0);
    EXPECT_EQ(s, std::string("\x10", 1));

    SetZero(record.value);
    std::vector<uint8_t> out;
    ToDigits(out, record.value);
    EXPECT_TRUE(out.empty());
    uint8_t padded[8];
    // The filler differs from 0, so the zeros found afterwards can only come from the padding
    // step; the number itself contributes no bytes.
    std::memset(padded, 0xAA, sizeof padded);
    EXPECT_TRUE(ToBytesPadded(record, padded, sizeof padded));
    for (uint8_t b : padded)
        EXPECT_EQ(b, 0);
}

TEST(BigIntBytes, ToBytesCopiesAtMostTheSizeAndSaysWhetherAllFitted) {
    Record record;
    record.value = FromHex("0a0b0c0d0e");
    uint8_t out[8] = {};
    size_t count = 0;
    EXPECT_TRUE(ToBytes(record, out, sizeof out, &count));
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(out[0], 0x0e);
    EXPECT_EQ(out[4], 0x0a);
    // A short buffer still receives the low bytes, here 0e 0d 0c, and the count tells how many
    // were copied; only the result reports the cut.
    EXPECT_FALSE(ToBytes(record, out, 3, &count));
    EXPECT_EQ(count, 3u);
    const uint8_t* p = nullptr;
    // The cut copy above does not shorten the record's own buffer: this call converts again and
    // hands out all five bytes.
    ToBytesPointer(record, &p, &count);
    ASSERT_EQ(count, 5u);
    EXPECT_EQ(p, record.bytes.data());
    EXPECT_EQ(p[1], 0x0d);
}

TEST(BigIntDecimal, KnownValues) {
    struct Case {
        const char* hex;
        const char* decimal;
    };
    // The values sit on edges: 2^32 is the first that needs two words, 10^9 and 10^18 have long
    // runs of zeros that a digit-group converter could lose, and the last is 2^128 - 1, with each
    // of its four words full.
    const Case cases[] = {
        {"", "0"},
        {"1", "1"},
        {"100000000", "4294967296"},
        {"3b9aca00", "1000000000"},
        {"de0b6b3a7640000", "1000000000000000000"},
        {"ffffffffffffffffffffffffffffffff", "340282366920938463463374607431768211455"},
    };
    for (const Case& c : cases) {
        Record record;
        record.value = FromHex(c.hex);
        char buffer[64];
        // The returned count leaves out the terminating NUL, so zero gives 1 for "0".
        EXPECT_EQ(ToDecimal(record, buffer, sizeof buffer), std::strlen(c.decimal));
        EXPECT_STREQ(buffer, c.decimal);
        const char* text = nullptr;
        ToDecimalPointer(record, &text);
        EXPECT_STREQ(text, c.decimal);
        EXPECT_EQ(Compare(FromDec(c.decimal), record.value), 0) << c.decimal;
    }
}

TEST(BigIntDecimal, BoundedCopyTerminatesAndBadTextIsRefused) {
    Record record;
    record.value = FromDec("123456789012345678901234567890");
    char small[6];
    // Six bytes hold five digits and the NUL. The answer is the number of characters copied, not
    // the 30 the full text would need.
    EXPECT_EQ(ToDecimal(record, small, sizeof small), 5u);
    EXPECT_STREQ(small, "12345");
    std::string s = "n=";
    ToDecimalString(record, s, 1);
    EXPECT_EQ(s, "n=123456789012345678901234567890");

    Number n;
    EXPECT_FALSE(FromDecimal(n, "12a4"));
    EXPECT_TRUE(IsZero(n));
    EXPECT_FALSE(FromDecimal(n, " 1"));
    EXPECT_FALSE(FromDecimal(n, nullptr));
    // Empty text is accepted as zero, while a null pointer is refused.
    EXPECT_TRUE(FromDecimal(n, ""));
    EXPECT_TRUE(IsZero(n));
    EXPECT_TRUE(FromDecimal(n, "000000000000000000000042"));
    EXPECT_EQ(GetLowWord(n), 42u);
    // Characters that "c - '0'" would turn into digits of another value are refused too, also after
    // whole chunks of digits, and whatever was read is dropped.
    for (const char* bad : {"1:", "9/", "12345678901234567890-", "1234567890123\xb5", "42\n"}) {
        // n is set to 7 first, so the zero check proves that a refused text clears the number
        // instead of leaving the old value. Of the bad characters, ':' directly follows '9' and
        // would count as 10, and '/' directly precedes '0' and would count as -1.
        FromDecimal(n, "7");
        EXPECT_FALSE(FromDecimal(n, bad)) << bad;
        EXPECT_TRUE(IsZero(n)) << bad;
    }
}

TEST(BigIntDecimal, RoundTripsRandomValuesAgainstCryptoPP) {
    CryptoPP::AutoSeededRandomPool rng;
    for (int i = 0; i < 50; ++i) {
        CryptoPP::Integer x(rng, 1 + i * 23);
        Number n = FromCpp(x);
        std::string expected = CryptoPP::IntToString(x, 10);
        EXPECT_EQ(Dec(n), expected);
        EXPECT_THAT(FromDec(expected.c_str()), EqualsCpp(x));
    }
}

TEST(BigIntLengthPrefixed, WritesBase255CountThenBytes) {
    struct Case {
        size_t bytes;
        std::vector<uint8_t> prefix;
    };
    // Digits run from 0 to 254, so FF cannot occur inside the count and marks its end. 254 still
    // fits one digit; 255 is 1 * 255 + 0, giving 01 00; 300 is 1 * 255 + 45, giving 01 2D.
    const Case cases[] = {{0, {0x00, 0xFF}}, {1, {0x01, 0xFF}}, {254, {0xFE, 0xFF}}, {255, {0x01, 0x00, 0xFF}},
                          {300, {0x01, 0x2D, 0xFF}}};
    for (const Case& c : cases) {
        Record record;
        // The fill byte must not be zero: high zero bytes are dropped on output, and the length
        // would no longer equal c.bytes.
        std::vector<uint8_t> le(c.bytes, 0x5A);
        FromBytes(record.value, le.data(), le.size());
        std::string text;
        ToLengthPrefixedString(record, text, 0);
        ASSERT_EQ(text.size(), c.prefix.size() + c.bytes) << c.bytes;
        EXPECT_EQ(std::vector<uint8_t>(text.begin(), text.begin() + long(c.prefix.size())), c.prefix);

        Number back;
        size_t used = 0;
        ASSERT_TRUE(FromLengthPrefixed(back, text.data(), text.size(), &used));
        EXPECT_EQ(used, text.size());
        EXPECT_EQ(Compare(back, record.value), 0);
    }
}

TEST(BigIntLengthPrefixed, ReaderStopsAtWhatIsLeftAndNeedsTheMarker) {
    // The prefix claims five bytes but two are left. The reader takes those two and reports 4
    // consumed: prefix, marker and two bytes.
    const uint8_t truncated[] = {0x05, 0xFF, 0x01, 0x02};
    Number n;
    size_t used = 0;
    ASSERT_TRUE(FromLengthPrefixed(n, truncated, sizeof truncated, &used));
    EXPECT_EQ(used, 4u);
    EXPECT_EQ(GetLowWord(n), 0x0201u);

    // One byte is claimed, so reading stops after 07. The used count of 3 lets a caller go on with
    // whatever follows.
    const uint8_t followed[] = {0x01, 0xFF, 0x07, 0x09, 0x09};
    ASSERT_TRUE(FromLengthPrefixed(n, followed, sizeof followed, &used));
    EXPECT_EQ(used, 3u);
    EXPECT_EQ(GetLowWord(n), 7u);

    const uint8_t noMarker[] = {0x01, 0x02, 0x03};
    EXPECT_FALSE(FromLengthPrefixed(n, noMarker, sizeof noMarker, &used));
    // used held 3 from the call before, so this shows that a failed read resets it to 0.
    EXPECT_EQ(used, 0u);

    // A prefix that claims more than can exist must not wrap.
    std::vector<uint8_t> huge(40, 0xFE);
    huge.push_back(0xFF);
    huge.push_back(0x33);
    // Forty digits of 254 stand for 255^40 - 1, far above what size_t holds. The claim has to
    // count as more than is left, so the one remaining byte is read and all 42 bytes are consumed.
    ASSERT_TRUE(FromLengthPrefixed(n, huge.data(), huge.size(), &used));
    EXPECT_EQ(used, huge.size());
    EXPECT_EQ(GetLowWord(n), 0x33u);

    Record record;
    record.value = FromHex("abcdef");
    uint8_t out[3];
    size_t count = 0;
    // The whole form is 03 FF ef cd ab. Three bytes of room take the prefix, the marker and the
    // lowest value byte.
    EXPECT_FALSE(ToLengthPrefixed(record, out, sizeof out, &count));
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(out[0], 0x03);
    EXPECT_EQ(out[1], 0xFF);
    EXPECT_EQ(out[2], 0xef);
}

// ---- Arithmetic -----------------------------------------------------------------------------------
TEST(BigIntArithmetic, SmallEdges) {
    Number a = FromHex("ffffffff");
    // The carry out of a full word has to add a second word, and the decrement must borrow from it
    // and drop it again.
    Increment(a);
    EXPECT_EQ(Dec(a), "4294967296");
    EXPECT_TRUE(Decrement(a));
    EXPECT_EQ(Dec(a), "4294967295");

    Number zero;
    EXPECT_FALSE(Decrement(zero));
    EXPECT_TRUE(IsZero(zero));
    // r starts as 5 so that the check after the failed subtraction can tell an untouched result
    // from a partly written one.
    Number r = FromHex("5");
    EXPECT_FALSE(Sub(r, FromHex("3"), FromHex("4")));
    EXPECT_EQ(GetLowWord(r), 5u);  // unchanged
    EXPECT_FALSE(SubSmall(r, FromHex("3"), 4));
    EXPECT_TRUE(SubSmall(r, FromHex("100000000"), 1));
    EXPECT_EQ(Dec(r), "4294967295");

    EXPECT_TRUE(IsEven(zero));
    EXPECT_FALSE(IsOdd(zero));
    EXPECT_TRUE(IsOne(FromHex("1")));
    EXPECT_EQ(BitLength(zero), 0u);
    uint32_t bits = 0;
    // 2^32 has its only set bit at position 32, which makes 33 significant bits; the return value
    // and the out parameter must agree.
    EXPECT_EQ(BitLength(FromHex("100000000"), &bits), 33u);
    EXPECT_EQ(bits, 33u);
    SetPowerOfTwo(r, 100);
    EXPECT_EQ(BitLength(r), 101u);
    EXPECT_EQ(Dec(r), "1267650600228229401496703205376");

    Number m;
    // (2^64 - 1) * (2^32 - 1) is 2^96 - 2^64 - 2^32 + 1, which keeps the carries near their
    // largest.
    MulAdd(m, FromHex("ffffffffffffffff"), 0xffffffffULL);
    EXPECT_EQ(ToCpp(m), CryptoPP::Integer("0xfffffffeffffffff00000001"));
    // The multiplier is 2^32 + 1, so its high half counts: the product is 2^64 - 1. With the high
    // half ignored it would stay ffffffff.
    MulAdd(m, FromHex("ffffffff"), 0x100000001ULL);
    EXPECT_EQ(ToCpp(m), CryptoPP::Integer("0xffffffffffffffff"));
}

TEST(BigIntArithmetic, LogicAndShifts) {
    Number r;
    And(r, FromHex("ff00ff00ff"), FromHex("0f0f"));
    EXPECT_EQ(ToCpp(r), CryptoPP::Integer("0x0f"));
    Or(r, FromHex("ff00000000"), FromHex("0f0f"));
    EXPECT_EQ(ToCpp(r), CryptoPP::Integer("0xff00000f0f"));
    // Equal operands cancel in each word, and the result has to count as zero although the
    // operands had a word.
    Xor(r, FromHex("ff"), FromHex("ff"));
    EXPECT_TRUE(IsZero(r));
    // The inversion covers whole words of the operand and goes no higher: ffff0000 becomes
    // 0000ffff and the full low word becomes 0.
    Not(r, FromHex("ffff0000ffffffff"));
    EXPECT_EQ(ToCpp(r), CryptoPP::Integer("0x0000ffff00000000"));

    Number a = FromHex("123456789abcdef0123");
    // The counts cover no shift, shifts inside a word, both sides of the 32-bit boundary, exact
    // multiples of a word, and 200, which is longer than the 73-bit number itself.
    for (uint32_t s : {0u, 1u, 4u, 31u, 32u, 33u, 64u, 95u, 200u}) {
        Number l;
        ShiftLeft(l, a, s);
        EXPECT_EQ(ToCpp(l), ToCpp(a) << s) << s;
        Number back;
        ShiftRight(back, l, s);
        EXPECT_EQ(Compare(back, a), 0) << s;
        Number inPlace = a;
        ShiftLeft(inPlace, inPlace, s);
        EXPECT_EQ(Compare(inPlace, l), 0) << s;
        // inPlace holds a shifted left by s, so shifting right by s + 3 leaves a shifted right by
        // 3. The three lowest bits of a are lost, which the round trip above cannot show.
        ShiftRight(inPlace, inPlace, s + 3);
        EXPECT_EQ(ToCpp(inPlace), ToCpp(a) >> 3) << s;
    }
}

// Random operands of assorted sizes, with each result checked against Crypto++ and with results
// written over their operands.
TEST(BigIntArithmetic, MatchesCryptoPPOnRandomOperands) {
    CryptoPP::AutoSeededRandomPool rng;
    // One record serves all rounds, so a scratch number still holding words of an earlier, longer
    // operand would spoil a later, shorter result.
    Record work;
    for (int i = 0; i < 300; ++i) {
        const unsigned abits = 1 + rng.GenerateWord32(0, 1500);
        // Each third round keeps b to at most 41 bits, so divisors of one or two words turn up
        // regularly. In the other rounds b may be longer than a, which gives a zero quotient.
        const unsigned bbits = 1 + rng.GenerateWord32(0, i % 3 == 0 ? 40 : 1200);
        CryptoPP::Integer x(rng, abits), y(rng, bbits);
        if (y.IsZero())
            y = 1;
        const Number a = FromCpp(x), b = FromCpp(y);
        Number r;

        Add(r, a, b);
        EXPECT_THAT(r, EqualsCpp(x + y));
        Mul(work, r, a, b);
        EXPECT_THAT(r, EqualsCpp(x * y));
        Square(work, r, a);
        EXPECT_THAT(r, EqualsCpp(x * x));
        // Sub answers false for a difference below zero, so the call is only asserted when x is at
        // least y.
        if (x >= y) {
            ASSERT_TRUE(Sub(r, a, b));
            EXPECT_THAT(r, EqualsCpp(x - y));
        }
        Number q, rem;
        ASSERT_TRUE(DivRem(work, q, rem, a, b));
        EXPECT_THAT(q, EqualsCpp(x / y)) << x << " / " << y;
        EXPECT_THAT(rem, EqualsCpp(x % y)) << x << " % " << y;
        EXPECT_EQ(Compare(a, b), x.Compare(y));

        // Aliased forms.
        Number s = a;
        Mul(work, s, s, b);
        EXPECT_THAT(s, EqualsCpp(x * y));
        // This depends on the step before: s holds x * y, so dividing by b in place must give x
        // back exactly.
        ASSERT_TRUE(Div(work, s, s, b));
        EXPECT_THAT(s, EqualsCpp(x));
        s = a;
        ASSERT_TRUE(Mod(work, s, s, b));
        EXPECT_THAT(s, EqualsCpp(x % y));
        s = b;
        // Here the result is also the second operand; the multiplication above covered the first.
        Add(s, a, s);
        EXPECT_THAT(s, EqualsCpp(x + y));

        const uint32_t small = rng.GenerateWord32(1, 0xFFFFFFFF);
        uint32_t smallRem = 0;
        ASSERT_TRUE(DivMod(q, a, small, &smallRem));
        EXPECT_THAT(q, EqualsCpp(x / CryptoPP::Integer(CryptoPP::word(small))));
        EXPECT_EQ(smallRem, (x % CryptoPP::Integer(CryptoPP::word(small))).ConvertToLong());
    }
    EXPECT_EQ(work.scratchTop, 0u);
}

// Divisors whose top word is all ones, quotient words that need the correction step, and remainders
// that end up exactly zero.
TEST(BigIntArithmetic, DivisionEdgeShapes) {
    Record work;
    // The shapes differ at the top word, where long division estimates its quotient words: all
    // ones, just the top bit, or a lone 1 followed by a zero word. The dividend 1 is below each
    // divisor, so the quotient must be 0 and the remainder 1.
    const char* divisors[] = {"ffffffffffffffff", "ffffffff00000000", "100000000", "80000000000000000000000000000001",
                              "ffffffffffffffffffffffff", "1ffffffff"};
    const char* dividends[] = {"ffffffffffffffffffffffffffffffffffffffff", "fffffffeffffffff0000000000000000",
                               "10000000000000000000000000000000000000000", "8000000000000000", "1"};
    for (const char* dh : divisors) {
        for (const char* ah : dividends) {
            CryptoPP::Integer x(("0x" + std::string(ah)).c_str()), y(("0x" + std::string(dh)).c_str());
            Number q, rem;
            ASSERT_TRUE(DivRem(work, q, rem, FromHex(ah), FromHex(dh)));
            EXPECT_THAT(q, EqualsCpp(x / y)) << ah << " / " << dh;
            EXPECT_THAT(rem, EqualsCpp(x % y)) << ah << " % " << dh;
            // A multiple of the divisor divides exactly.
            Number product;
            Mul(work, product, FromHex(ah), FromHex(dh));
            ASSERT_TRUE(DivRem(work, q, rem, product, FromHex(dh)));
            EXPECT_TRUE(IsZero(rem));
            EXPECT_THAT(q, EqualsCpp(x));
        }
    }
}

TEST(BigIntArithmetic, DivisionByZeroIsRefused) {
    Record work;
    Number q = FromHex("7"), rem = FromHex("9");
    EXPECT_FALSE(DivRem(work, q, rem, FromHex("1234"), Number{}));
    EXPECT_EQ(GetLowWord(q), 7u);
    EXPECT_EQ(GetLowWord(rem), 9u);
    EXPECT_FALSE(DivMod(q, FromHex("1234"), 0, nullptr));
    // 2^32 is one above the largest divisor allowed. Cut to 32 bits it would become 0, so it has
    // to be refused by its full value.
    EXPECT_FALSE(DivMod(q, FromHex("1234"), 0x100000000ULL, nullptr));
    EXPECT_FALSE(MulMod(work, q, FromHex("2"), FromHex("3"), Number{}));
    EXPECT_FALSE(PowMod(work, q, FromHex("2"), FromHex("3"), Number{}));
}

TEST(BigIntPower, ModularPowerMatchesCryptoPP) {
    CryptoPP::AutoSeededRandomPool rng;
    Record work;
    for (int i = 0; i < 40; ++i) {
        // The modulus is not forced to be odd, so even ones come up as well, and the base may be
        // longer than the modulus and has to be reduced.
        CryptoPP::Integer m(rng, 2 + rng.GenerateWord32(0, 1024));
        if (m <= 1)
            m = 3;
        CryptoPP::Integer x(rng, 1 + rng.GenerateWord32(0, 1100)), e(rng, 1 + rng.GenerateWord32(0, 600));
        Number r;
        ASSERT_TRUE(PowMod(work, r, FromCpp(x), FromCpp(e), FromCpp(m)));
        EXPECT_THAT(r, EqualsCpp(a_exp_b_mod_c(x, e, m)));
        ASSERT_TRUE(MulMod(work, r, FromCpp(x), FromCpp(e), FromCpp(m)));
        EXPECT_THAT(r, EqualsCpp(a_times_b_mod_c(x, e, m)));
    }
    EXPECT_EQ(work.scratchTop, 0u);
}

TEST(BigIntPower, ExponentZeroGivesOneAndPlainPower) {
    Record work;
    Number r;
    ASSERT_TRUE(PowMod(work, r, FromHex("123456"), Number{}, FromHex("1000")));
    EXPECT_TRUE(IsOne(r));
    // An exponent of 1 must still reduce the base: returning it as it stands would give 3 instead
    // of 1.
    ASSERT_TRUE(PowMod(work, r, FromHex("3"), FromHex("1"), FromHex("2")));
    EXPECT_TRUE(IsOne(r));  // 3 mod 2
    Pow(work, r, FromHex("3"), 100);
    EXPECT_EQ(Dec(r), "515377520732011331036461129765621272702107522001");
    Pow(work, r, FromHex("123456789"), 1);
    EXPECT_EQ(Dec(r), "4886718345");
    // a is both base and result, so the base must survive until the last multiplication that needs
    // it.
    Number a = FromHex("2");
    Pow(work, a, a, 64);
    EXPECT_EQ(Dec(a), "18446744073709551616");
}

// ---- Number theory ------------------------------------------------------------------------------
TEST(BigIntPrimes, SmallKnownAnswers) {
    Record work;
    struct Case {
        const char* decimal;
        bool prime;
    };
    // 1021 is the last prime of the trial-division table and must not be refused for dividing
    // itself; 1031 is the first prime above it. 561 = 3 * 11 * 17 and 1105 = 5 * 13 * 17 are
    // Carmichael numbers, which pass a plain Fermat test for bases coprime to them. 4294967297 is
    // 641 * 6700417.
    const Case cases[] = {
        {"0", false},      {"1", false},         {"2", false},          {"3", true},
        {"5", true},       {"9", false},         {"1021", true},        {"1023", false},
        {"1031", true},    {"1033", true},       {"1042441", false},  // 1021^2
        {"561", false},    {"1105", false},      {"4294967291", true},  {"4294967297", false},
        {"170141183460469231731687303715884105727", true},  // 2^127 - 1
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsProbablePrime(work, FromDec(c.decimal)), c.prime) << c.decimal;
    EXPECT_EQ(work.scratchTop, 0u);
}

TEST(BigIntPrimes, AgreeWithCryptoPPOnRandomOddNumbers) {
    CryptoPP::AutoSeededRandomPool rng;
    Record work;
    int primes = 0;
    for (int i = 0; i < 300; ++i) {
        CryptoPP::Integer x(rng, 64 + (i % 5) * 40);
        // Even numbers are turned down at once, so the low bit is set to bring each candidate to
        // the real tests.
        x.SetBit(0);
        const bool expected = CryptoPP::IsPrime(x);
        primes += expected;
        EXPECT_EQ(IsProbablePrime(work, FromCpp(x)), expected) << x;
    }
    // Products of two primes above the trial-division table.
    for (int i = 0; i < 10; ++i) {
        // Both factors have 80 bits, so trial division finds nothing in the product and the later
        // tests have to reject it. Random odd numbers mostly have small factors and rarely get
        // that far.
        CryptoPP::Integer p = CryptoPP::MaurerProvablePrime(rng, 80), q = CryptoPP::MaurerProvablePrime(rng, 80);
        EXPECT_TRUE(IsProbablePrime(work, FromCpp(p)));
        EXPECT_FALSE(IsProbablePrime(work, FromCpp(p * q)));
    }
    (void)primes;
}

TEST(BigIntPrimes, FindPrimeStaysInRangeAndHonoursTheExponent) {
    CryptoPP::AutoSeededRandomPool rng;
    Record work;
    const Number e65537 = FromHex("10001");
    for (uint32_t bits : {16u, 64u, 130u, 256u}) {
        CryptoPP::Integer start(rng, bits);
        Number p;
        ASSERT_TRUE(FindPrime(work, p, bits, FromCpp(start), e65537)) << bits;
        const CryptoPP::Integer value = ToCpp(p);
        EXPECT_EQ(value.BitCount(), bits);
        // With the top two bits set, each prime is at least 3/4 of 2^bits, so the product of two
        // has exactly twice as many bits, as an RSA modulus needs.
        EXPECT_TRUE(value.GetBit(bits - 2)) << "top two bits set";
        EXPECT_TRUE(CryptoPP::IsPrime(value));
        // A predecessor coprime to the exponent is what lets the exponent be inverted modulo p -
        // 1. For 16 bits this holds by itself, as p - 1 is below the prime 65537.
        EXPECT_EQ(CryptoPP::Integer::Gcd(value - 1, 65537), 1);
    }
    // The first candidate for start 0 and 8 bits is 0xC1 = 193, a prime.
    Number p;
    // 0xC1 is the top two bits plus the low bit that makes it odd. Exponent 1 switches the
    // coprimality condition off.
    ASSERT_TRUE(FindPrime(work, p, 8, Number{}, FromHex("1")));
    EXPECT_EQ(Dec(p), "193");
    // 3 bits from start 0: the candidates are 7, then 9 lowered to 7 again; with exponent 3 the
    // predecessor 6 never fits, and the search ends instead of running forever.
    EXPECT_FALSE(FindPrime(work, p, 3, Number{}, FromHex("3")));
    ASSERT_TRUE(FindPrime(work, p, 3, Number{}, FromHex("5")));
    EXPECT_EQ(Dec(p), "7");
    // An even exponent can never fit either.
    EXPECT_FALSE(FindPrime(work, p, 512, Number{}, FromHex("4")));
    EXPECT_FALSE(FindPrime(work, p, 1, Number{}, FromHex("3")));
    // Two of the searches above failed for lack of a fitting prime, so this also checks that a
    // failing search gives its scratch numbers back.
    EXPECT_EQ(work.scratchTop, 0u);
}

TEST(BigIntNumberTheory, GcdAndInverse) {
    CryptoPP::AutoSeededRandomPool rng;
    Record work;
    for (int i = 0; i < 60; ++i) {
        CryptoPP::Integer x(rng, 1 + rng.GenerateWord32(0, 700)), m(rng, 2 + rng.GenerateWord32(0, 700));
        // Modulus 1 has to be avoided: gcd(x, 1) is 1, yet ModInverse answers false for it, so the
        // expectation below would not hold. It is checked by itself after the loop.
        if (m <= 1)
            m = 7;
        Number g;
        Gcd(work, g, FromCpp(x), FromCpp(m));
        EXPECT_THAT(g, EqualsCpp(CryptoPP::Integer::Gcd(x, m)));
        Number inv;
        const bool has = ModInverse(work, inv, FromCpp(x), FromCpp(m));
        EXPECT_EQ(has, CryptoPP::Integer::Gcd(x, m) == 1) << x << " " << m;
        if (has) {
            EXPECT_THAT(inv, EqualsCpp(x.InverseMod(m)));
        }
    }
    Number inv;
    EXPECT_FALSE(ModInverse(work, inv, FromHex("3"), FromHex("1")));
    EXPECT_FALSE(ModInverse(work, inv, FromHex("4"), FromHex("8")));
    // 3 * 5 = 15 = 2 * 7 + 1, so the inverse is 5.
    ASSERT_TRUE(ModInverse(work, inv, FromHex("3"), FromHex("7")));
    EXPECT_EQ(GetLowWord(inv), 5u);
}

TEST(BigIntRandom, StaysBelowTheModulusAndAdvancesTheState) {
    Record work;
    Number state;
    const Number m = FromDec("1000000000000000000000000000007");
    Number first, second;
    ASSERT_TRUE(Random(work, first, state, m));
    EXPECT_GE(state.words.size(), 1u);
    ASSERT_TRUE(Random(work, second, state, m));
    EXPECT_LT(Compare(first, m), 0);
    EXPECT_LT(Compare(second, m), 0);
    // The state starts at zero, so both draws are the same in each run and this check cannot fail
    // by chance; equal draws would mean the state did not move on.
    EXPECT_NE(Compare(first, second), 0);

    // The same state gives the same sequence.
    Number again, state2;
    // state2 starts at zero just as state did, so the first draw has to repeat.
    ASSERT_TRUE(Random(work, again, state2, m));
    EXPECT_EQ(Compare(again, first), 0);

    EXPECT_FALSE(Random(work, again, state2, Number{}));
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(Random(work, again, state2, FromHex("a")));
        EXPECT_LT(GetLowWord(again), 10u);
    }
}

TEST(BigIntRecord, NewFreeAndDeepScratch) {
    Record* record = nullptr;
    ASSERT_TRUE(New(&record));
    // ASSERT ends the test here on a null record, before the lines below read through the pointer.
    ASSERT_NE(record, nullptr);
    EXPECT_TRUE(IsZero(record->value));
    EXPECT_EQ(record->scratchTop, 0u);
    // A prime search nests the prime test, the power and the division: it must give all back.
    Number p;
    ASSERT_TRUE(FindPrime(*record, p, 96, FromHex("123456789"), FromHex("10001")));
    EXPECT_EQ(record->scratchTop, 0u);
    Free(record);
    Free(nullptr);
}

}  // namespace
}  // namespace Zentrova::BigInt
