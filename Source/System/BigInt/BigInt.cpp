/*
 * Implements unsigned integers of arbitrary size, and the RSA public operation on top of them. A
 * number is a vector of 32-bit words, lowest first, beginning at an offset; high zero words are
 * trimmed, so zero has no words. Operations that need temporaries borrow them from a work record
 * as a stack and give them back on return, and text and byte conversions share that record's byte
 * buffer. Division underlies modular multiplication, which in turn drives powers, inverses and
 * prime tests. Because the scratch numbers and the buffer are shared without locking, one record
 * must not serve two threads at once.
 */
#include "System/BigInt/BigInt.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <new>
#include <utility>

#include "System/String/String.h"

namespace Zentrova::BigInt {

namespace {

// ---- Word access ---------------------------------------------------------------------------------
size_t Len(const Number& n) { return n.words.size() > n.start ? n.words.size() - n.start : 0; }
const uint32_t* Data(const Number& n) { return n.words.data() + n.start; }
uint32_t* Data(Number& n) { return n.words.data() + n.start; }
// Reading beyond the end yields 0, so loops can run to the longer operand's length without padding
// the shorter one.
uint32_t At(const Number& n, size_t i) { return i < Len(n) ? n.words[n.start + i] : 0; }
// Writes grow the vector; the words below start are never touched.
void Resize(Number& n, size_t length) { n.words.resize(size_t(n.start) + length); }

// Length without high zero words.
size_t TopLen(const Number& n) {
    size_t length = Len(n);
    const uint32_t* d = Data(n);
    while (length > 0 && d[length - 1] == 0)
        --length;
    return length;
}

// Trims high zero words but stops at start, so the words below it survive even when the value
// becomes zero.
void Normalize(Number& n) {
    while (n.words.size() > n.start && n.words.back() == 0)
        n.words.pop_back();
}

// Exchanges the storage without copying words. The offset must travel with its vector, because it
// tells where the value begins.
void Swap(Number& a, Number& b) {
    std::swap(a.words, b.words);
    std::swap(a.start, b.start);
}

// Borrows numbers from the record's scratch stack and gives them back when it ends.
class ScratchScope {
public:
    // Remembers the stack depth at entry, and the destructor returns to it. Numbers taken here
    // stay valid while the scope lives; functions called meanwhile on the same record take theirs
    // above that depth and release them before returning.
    explicit ScratchScope(Record& record) : record_(record), saved_(record.scratchTop) {}
    ~ScratchScope() { record_.scratchTop = saved_; }
    ScratchScope(const ScratchScope&) = delete;
    ScratchScope& operator=(const ScratchScope&) = delete;

    Number& Take() {
        const uint32_t index = record_.scratchTop++;
        Number* n;
        if (index < kScratchCount) {
            n = &record_.scratch[index];
        } else {
            const size_t extra = index - kScratchCount;
            // The overflow holds pointers, so growing that vector never moves a number already
            // lent out and its references stay good.
            while (record_.overflow.size() <= extra)
                record_.overflow.push_back(std::make_unique<Number>());
            n = record_.overflow[extra].get();
        }
        // The slot still holds what its last borrower left, so it is reset to zero here.
        n->start = 0;
        n->words.clear();  // keeps the capacity
        return *n;
    }

private:
    Record& record_;
    uint32_t saved_;
};

// ---- Word-level kernels ------------------------------------------------------------------------
// out (la + lb words, not aliasing a or b) = a * b.
void MulWords(uint32_t* out, const uint32_t* a, size_t la, const uint32_t* b, size_t lb) {
    std::fill(out, out + la + lb, 0u);
    for (size_t i = 0; i < la; ++i) {
        uint64_t carry = 0;
        const uint64_t ai = a[i];
        for (size_t j = 0; j < lb; ++j) {
            // Cannot overflow: (2^32 - 1)^2 plus two more values of 2^32 - 1 is exactly 2^64 - 1.
            const uint64_t t = ai * b[j] + out[i + j] + carry;
            out[i + j] = uint32_t(t);
            carry = t >> 32;
        }
        // A plain store is enough, as earlier rows reached only up to word i + lb - 1.
        out[i + lb] = uint32_t(carry);
    }
}

// w (length + 1 words) -= q * b (length words).
void MulSubWords(uint32_t* w, const uint32_t* b, size_t length, uint64_t q) {
    uint64_t carry = 0;
    uint64_t borrow = 0;
    for (size_t i = 0; i < length; ++i) {
        const uint64_t p = q * b[i] + carry;
        carry = p >> 32;
        const uint64_t t = uint64_t(w[i]) - uint32_t(p) - borrow;
        w[i] = uint32_t(t);
        // After a subtraction that went below zero, bit 32 of the wrapped 64-bit result is set,
        // and that bit is the borrow for the next word. The other subtraction loops use the same
        // test.
        borrow = (t >> 32) & 1;
    }
    // Divide never passes a q that is too large, so the whole difference is not negative and
    // nothing is borrowed beyond this word.
    w[length] = uint32_t(uint64_t(w[length]) - carry - borrow);
}

// w (length + 1 words) -= b (length words).
void SubWords(uint32_t* w, const uint32_t* b, size_t length) {
    uint64_t borrow = 0;
    for (size_t i = 0; i < length; ++i) {
        const uint64_t t = uint64_t(w[i]) - b[i] - borrow;
        w[i] = uint32_t(t);
        borrow = (t >> 32) & 1;
    }
    w[length] = uint32_t(uint64_t(w[length]) - borrow);
}

int CompareWords(const uint32_t* a, const uint32_t* b, size_t length) {
    // Goes from the highest word down, since the first difference there decides.
    for (size_t i = length; i-- > 0;) {
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
    }
    return 0;
}

// Works from the top word down. The running remainder stays below the divisor, so shifting it by
// 32 bits still fits in 64. The divisor must not be 0.
uint32_t RemainderSmall(const Number& a, uint32_t divisor) {
    uint64_t rem = 0;
    for (size_t i = TopLen(a); i-- > 0;)
        rem = ((rem << 32) | At(a, i)) % divisor;
    return uint32_t(rem);
}

// Quotient and remainder of a by b into whichever of q and rem are given (they must differ).
bool Divide(Record& work, Number* q, Number* rem, const Number& a, const Number& b) {
    const size_t lb = TopLen(b);
    // Division by zero is reported before q or rem is written.
    if (lb == 0)
        return false;
    const size_t la = TopLen(a);
    if (la < lb) {
        // The remainder is copied before the quotient is cleared, because q may be the same number
        // as a.
        if (rem)
            Copy(*rem, a);
        if (q)
            SetZero(*q);
        return true;
    }
    if (lb == 1) {
        ScratchScope scratch(work);
        uint32_t r = 0;
        // A one-word divisor takes the short route. When no quotient is wanted, it goes to a
        // scratch number.
        DivMod(q ? *q : scratch.Take(), a, At(b, 0), &r);
        if (rem)
            SetWord(*rem, r);
        return true;
    }

    ScratchScope scratch(work);
    Number& B = scratch.Take();
    Number& R = scratch.Take();
    Number& Q = scratch.Take();
    // Shift both so that the top bit of b's top word is set; then every quotient word estimate is
    // at most a few below the true one.
    const uint32_t shift = uint32_t(std::countl_zero(At(b, lb - 1)));
    ShiftLeft(B, b, shift);
    // The shift moves b's top bit to the end of its top word, so B still has lb words, while R
    // needs one extra high word for the bits shifted out of a.
    Resize(B, lb);
    ShiftLeft(R, a, shift);
    Resize(R, la + 1);
    Resize(Q, la - lb + 1);
    const uint32_t* bw = Data(B);
    // Dividing by the top word plus one keeps the estimate from exceeding the true quotient word,
    // so the subtraction cannot go negative and only upward corrections are needed.
    const uint64_t divisor = uint64_t(bw[lb - 1]) + 1;  // 2^32 when the top word is all ones
    uint32_t* qw = Data(Q);
    for (size_t j = la - lb + 1; j-- > 0;) {
        uint32_t* w = Data(R) + j;  // lb + 1 words of the running remainder
        uint64_t estimate = ((uint64_t(w[lb]) << 32) | w[lb - 1]) / divisor;
        if (estimate != 0)
            MulSubWords(w, bw, lb, estimate);
        // Subtracts b until the remainder is below it, raising the estimate each time. That
        // condition is what keeps the next quotient word within 32 bits.
        while (w[lb] != 0 || CompareWords(w, bw, lb) >= 0) {
            SubWords(w, bw, lb);
            ++estimate;
        }
        qw[j] = uint32_t(estimate);
    }
    Resize(R, lb);
    // The remainder was scaled by the same shift as a and must be scaled back; the quotient is
    // unaffected, since both operands were shifted alike.
    ShiftRight(R, R, shift);
    Normalize(Q);
    // Results are copied out only now, so q and rem may be the same numbers as a or b.
    if (q)
        Copy(*q, Q);
    if (rem)
        Copy(*rem, R);
    return true;
}

// The 171 odd primes from 3 to 1021, for trial division.
constexpr std::array<uint16_t, 171> MakeSmallPrimes() {
    std::array<uint16_t, 171> primes{};
    size_t count = 0;
    for (uint32_t candidate = 3; candidate <= 1021; candidate += 2) {
        bool prime = true;
        for (uint32_t d = 3; d * d <= candidate; d += 2) {
            if (candidate % d == 0) {
                prime = false;
                break;
            }
        }
        if (prime && count < primes.size())
            primes[count++] = uint16_t(candidate);
    }
    return primes;
}
constexpr std::array<uint16_t, 171> kSmallPrimes = MakeSmallPrimes();
// The primes are stored in rising order, so 1021 in the last slot proves that the table is exactly
// full.
static_assert(kSmallPrimes[0] == 3 && kSmallPrimes[170] == 1021);

// Kept in rising order, because IsProbablePrime stops at the first base that is not below the
// number under test. For 7 it uses 3 and 5 and then stops.
constexpr uint32_t kWitnesses[] = {3, 5, 7, 11, 13, 17};

// The pseudo-random generator's default state and multiplier.
constexpr uint64_t kRandomDefaultState = 0x853C49E6748FEA9BULL;
constexpr uint64_t kRandomMultiplier = 0x5851F42D4C957F2DULL;

void SetU64(Number& n, uint64_t value) {
    Resize(n, 2);
    Data(n)[0] = uint32_t(value);
    Data(n)[1] = uint32_t(value >> 32);
    Normalize(n);
}

bool IsWord(const Number& a, uint32_t value) {
    const size_t length = TopLen(a);
    // Zero needs its own case, as it has no words that could be compared.
    return value == 0 ? length == 0 : length == 1 && At(a, 0) == value;
}

// Gives 2 for 12, which is 1100 in binary, and 0 for zero, which has no set bit.
uint32_t TrailingZeroBits(const Number& a) {
    const size_t length = TopLen(a);
    for (size_t i = 0; i < length; ++i) {
        if (At(a, i) != 0)
            return uint32_t(i * 32 + std::countr_zero(At(a, i)));
    }
    return 0;
}

// Copies at most size bytes of a conversion; true when all of it fitted.
bool CopyOut(const std::vector<uint8_t>& bytes, void* buffer, size_t size, size_t* count) {
    const size_t n = std::min(size, bytes.size());
    if (n > 0)
        std::memcpy(buffer, bytes.data(), n);
    // Reports the bytes copied, not the bytes needed; the return value tells whether something was
    // left out.
    if (count)
        *count = n;
    return n == bytes.size();
}

void PutString(const std::vector<uint8_t>& bytes, size_t length, std::string& out, int append) {
    const char* text = reinterpret_cast<const char*>(bytes.data());
    // Only the exact value 1 appends; every other value replaces the string's contents.
    if (append == 1)
        out.append(text, length);
    else
        out.assign(text, length);
}

void ConvertBytes(Record& record) {
    record.bytes.clear();
    ToDigits(record.bytes, record.value);
}

void ConvertDecimal(Record& record) {
    std::vector<uint8_t>& out = record.bytes;
    out.clear();
    ScratchScope scratch(record);
    Number& rest = scratch.Take();
    Copy(rest, record.value);
    // Splits off nine digits per division, lowest first. 1234567890123 gives the chunk 567890123
    // and then 1234, which is padded to nine digits; the padding is trimmed and the whole
    // reversed.
    while (!IsZero(rest)) {
        uint32_t chunk = 0;
        DivMod(rest, rest, 1000000000u, &chunk);
        for (int i = 0; i < 9; ++i, chunk /= 10)
            out.push_back(uint8_t('0' + chunk % 10));
    }
    while (out.size() > 1 && out.back() == '0')
        out.pop_back();
    // Zero never enters the loop, so its single digit is added here.
    if (out.empty())
        out.push_back('0');
    std::reverse(out.begin(), out.end());
    out.push_back(0);
}

void ConvertLengthPrefixed(Record& record) {
    std::vector<uint8_t>& out = record.bytes;
    out.clear();
    uint64_t length = (uint64_t(BitLength(record.value)) + 7) / 8;
    uint8_t digits[16];
    size_t n = 0;
    do {
        // The byte length is written in base 255, so a digit is at most 254 and cannot be mistaken
        // for the closing 0xFF. A length of 256 becomes 01 01 FF, and zero is written as 00 FF.
        digits[n++] = uint8_t(length % 255);
        length /= 255;
    } while (length != 0);
    while (n > 0)
        out.push_back(digits[--n]);
    out.push_back(0xFF);
    ToDigits(out, record.value);
}

}  // namespace

// ---- Work records and conversions --------------------------------------------------------------
bool New(Record** out) {
    *out = new (std::nothrow) Record();
    // The output pointer is null when the allocation fails.
    return *out != nullptr;
}

void Free(Record* record) { delete record; }

void FromBytes(Number& n, const void* bytes, size_t count) {
    // Shrinking to nothing first makes the next resize fill all words with zeros, which the OR
    // below relies on.
    Resize(n, 0);
    Resize(n, (count + 3) / 4);
    const auto* p = static_cast<const uint8_t*>(bytes);
    uint32_t* d = Data(n);
    for (size_t i = 0; i < count; ++i)
        d[i / 4] |= uint32_t(p[i]) << (8 * (i % 4));
    Normalize(n);
}

// Appends to the vector without clearing it, which lets the length-prefixed form put its prefix in
// front. The top word ends at its highest non-zero byte, so 0x00010000 gives 00 00 01 and zero
// gives no bytes.
void ToDigits(std::vector<uint8_t>& out, const Number& n) {
    const size_t length = TopLen(n);
    for (size_t i = 0; i < length; ++i) {
        uint32_t word = At(n, i);
        const bool top = i + 1 == length;
        for (int b = 0; b < 4 && (!top || word != 0); ++b, word >>= 8)
            out.push_back(uint8_t(word));
    }
}

bool ToBytes(Record& record, void* buffer, size_t size, size_t* count) {
    ConvertBytes(record);
    return CopyOut(record.bytes, buffer, size, count);
}

bool ToBytesPadded(Record& record, void* buffer, size_t size) {
    size_t copied = 0;
    const bool whole = ToBytes(record, buffer, size, &copied);
    // The highest bytes come last, so zeros after the copied part leave the value unchanged.
    if (size > copied)
        std::memset(static_cast<uint8_t*>(buffer) + copied, 0, size - copied);
    return whole;
}

// The pointer leads into the record's own buffer and holds only until the next conversion on that
// record.
void ToBytesPointer(Record& record, const uint8_t** bytes, size_t* count) {
    ConvertBytes(record);
    *bytes = record.bytes.data();
    *count = record.bytes.size();
}

void ToByteString(Record& record, std::string& out, int append) {
    ConvertBytes(record);
    PutString(record.bytes, record.bytes.size(), out, append);
}

bool FromDecimal(Number& n, const char* text) {
    SetZero(n);
    if (!text)
        return false;
    // Nine digits at a time: n = n * 10^k + chunk.
    while (*text) {
        uint32_t chunk = 0;
        uint32_t scale = 1;
        // At most nine digits keep both chunk and scale within 32 bits. For "12345678901" the
        // first round gives 123456789, and the second multiplies by 100 and adds 1. An empty text
        // gives zero and succeeds.
        for (int k = 0; k < 9 && *text; ++k, ++text) {
            if (*text < '0' || *text > '9') {
                SetZero(n);
                return false;
            }
            chunk = chunk * 10 + uint32_t(*text - '0');
            scale *= 10;
        }
        MulAdd(n, n, scale);
        AddSmall(n, n, chunk);
    }
    return true;
}

size_t ToDecimal(Record& record, char* buffer, size_t size) {
    ConvertDecimal(record);
    return String::Copy(buffer, reinterpret_cast<const char*>(record.bytes.data()), size);
}

void ToDecimalPointer(Record& record, const char** text) {
    ConvertDecimal(record);
    *text = reinterpret_cast<const char*>(record.bytes.data());
}

void ToDecimalString(Record& record, std::string& out, int append) {
    ConvertDecimal(record);
    // Leaves out the terminating zero byte that ConvertDecimal appended for the pointer and buffer
    // forms.
    PutString(record.bytes, record.bytes.size() - 1, out, append);
}

bool FromLengthPrefixed(Number& n, const void* bytes, size_t count, size_t* used) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    size_t i = 0;
    size_t length = 0;
    for (; i < count && p[i] != 0xFF; ++i) {
        // Past what is left the exact value no longer matters; capping keeps it from wrapping.
        length = std::min(length * 255 + p[i], count + 1);
    }
    // Without the closing 0xFF there is no length, so n is left untouched and no bytes count as
    // used.
    if (i == count) {
        if (used)
            *used = 0;
        return false;
    }
    ++i;
    // A length greater than the rest of the input takes just that rest. For 03 FF 0A 0B 0C 0D,
    // three bytes are read and used becomes 5.
    const size_t take = std::min(length, count - i);
    FromBytes(n, p + i, take);
    if (used)
        *used = i + take;
    return true;
}

bool ToLengthPrefixed(Record& record, void* buffer, size_t size, size_t* count) {
    ConvertLengthPrefixed(record);
    return CopyOut(record.bytes, buffer, size, count);
}

void ToLengthPrefixedPointer(Record& record, const uint8_t** bytes, size_t* count) {
    ConvertLengthPrefixed(record);
    *bytes = record.bytes.data();
    *count = record.bytes.size();
}

void ToLengthPrefixedString(Record& record, std::string& out, int append) {
    ConvertLengthPrefixed(record);
    PutString(record.bytes, record.bytes.size(), out, append);
}

// ---- Arithmetic --------------------------------------------------------------------------------
void Add(Number& r, const Number& a, const Number& b) {
    const size_t n = std::max(TopLen(a), TopLen(b));
    // The length n is fixed before r is resized, and every word is read before it is overwritten,
    // so r may be a or b. The extra word receives the last carry.
    Resize(r, n + 1);
    uint64_t carry = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint64_t s = uint64_t(At(a, i)) + At(b, i) + carry;
        Data(r)[i] = uint32_t(s);
        carry = s >> 32;
    }
    Data(r)[n] = uint32_t(carry);
    Normalize(r);
}

void AddSmall(Number& r, const Number& a, uint32_t value) {
    const size_t n = TopLen(a);
    Resize(r, n + 1);
    // The value enters as the carry into the lowest word, so a zero a needs no case of its own.
    uint64_t carry = value;
    for (size_t i = 0; i < n; ++i) {
        const uint64_t s = uint64_t(At(a, i)) + carry;
        Data(r)[i] = uint32_t(s);
        carry = s >> 32;
    }
    Data(r)[n] = uint32_t(carry);
    Normalize(r);
}

void Increment(Number& r) { AddSmall(r, r, 1); }

bool Sub(Number& r, const Number& a, const Number& b) {
    // Numbers have no sign, so a result below zero is refused and r keeps its value.
    if (Compare(a, b) < 0)
        return false;
    const size_t n = TopLen(a);
    Resize(r, n);
    uint64_t borrow = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint64_t t = uint64_t(At(a, i)) - At(b, i) - borrow;
        Data(r)[i] = uint32_t(t);
        borrow = (t >> 32) & 1;
    }
    Normalize(r);
    return true;
}

bool SubSmall(Number& r, const Number& a, uint32_t value) {
    const size_t n = TopLen(a);
    // Only a number of at most one word can be smaller than value, so no full comparison is
    // needed.
    if (n == 0 ? value != 0 : n == 1 && At(a, 0) < value)
        return false;
    Resize(r, n);
    uint64_t borrow = value;
    for (size_t i = 0; i < n; ++i) {
        const uint64_t t = uint64_t(At(a, i)) - borrow;
        Data(r)[i] = uint32_t(t);
        borrow = (t >> 32) & 1;
    }
    Normalize(r);
    return true;
}

bool Decrement(Number& r) { return SubSmall(r, r, 1); }

// Multiplies only; FromDecimal does its adding separately through AddSmall. A multiplier above 32
// bits goes through a temporary product, since MulWords may not write over its input and r may be
// a.
void MulAdd(Number& r, const Number& a, uint64_t multiplier) {
    const size_t n = TopLen(a);
    if (multiplier >> 32) {
        const uint32_t m[2] = {uint32_t(multiplier), uint32_t(multiplier >> 32)};
        std::vector<uint32_t> product(n + 2);
        MulWords(product.data(), Data(a), n, m, 2);
        Resize(r, n + 2);
        std::copy(product.begin(), product.end(), Data(r));
        Normalize(r);
        return;
    }
    Resize(r, n + 1);
    uint64_t carry = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint64_t t = uint64_t(At(a, i)) * multiplier + carry;
        Data(r)[i] = uint32_t(t);
        carry = t >> 32;
    }
    Data(r)[n] = uint32_t(carry);
    Normalize(r);
}

void Mul(Record& work, Number& r, const Number& a, const Number& b) {
    const size_t la = TopLen(a);
    const size_t lb = TopLen(b);
    if (la == 0 || lb == 0) {
        SetZero(r);
        return;
    }
    // MulWords clears its output first, which would wipe an operand, so an aliased result is built
    // in scratch and copied. Repeated squaring in place, as in Pow, depends on this.
    if (&r == &a || &r == &b) {
        ScratchScope scratch(work);
        Number& product = scratch.Take();
        Resize(product, la + lb);
        MulWords(Data(product), Data(a), la, Data(b), lb);
        Normalize(product);
        Copy(r, product);
        return;
    }
    Resize(r, la + lb);
    MulWords(Data(r), Data(a), la, Data(b), lb);
    Normalize(r);
}

void Square(Record& work, Number& r, const Number& a) { Mul(work, r, a, a); }

bool DivMod(Number& q, const Number& a, uint64_t divisor, uint32_t* remainder) {
    // The divisor must fit in 32 bits: then the remainder does too, and each pair divided below
    // fits in 64 bits with a quotient of one word.
    if (divisor == 0 || (divisor >> 32) != 0)
        return false;
    const size_t n = TopLen(a);
    Resize(q, n);
    uint64_t rem = 0;
    for (size_t i = n; i-- > 0;) {
        // The word of a is read before the same word of q is written, so q may be a;
        // ConvertDecimal divides in place this way.
        const uint64_t pair = (rem << 32) | At(a, i);
        Data(q)[i] = uint32_t(pair / divisor);
        rem = pair % divisor;
    }
    Normalize(q);
    if (remainder)
        *remainder = uint32_t(rem);
    return true;
}

bool Div(Record& work, Number& q, const Number& a, const Number& b) { return Divide(work, &q, nullptr, a, b); }
bool Mod(Record& work, Number& rem, const Number& a, const Number& b) {
    return Divide(work, nullptr, &rem, a, b);
}
bool DivRem(Record& work, Number& q, Number& rem, const Number& a, const Number& b) {
    // Two results cannot share one number, as the second copy would replace the first.
    if (&q == &rem)
        return false;
    return Divide(work, &q, &rem, a, b);
}

bool MulMod(Record& work, Number& r, const Number& a, const Number& b, const Number& m) {
    if (IsZero(m))
        return false;
    ScratchScope scratch(work);
    // The full product stays in scratch, so r may be any of the operands, the modulus included.
    Number& product = scratch.Take();
    Mul(work, product, a, b);
    return Mod(work, r, product, m);
}

bool PowMod(Record& work, Number& r, const Number& a, const Number& e, const Number& m) {
    if (IsZero(m))
        return false;
    const size_t le = TopLen(e);
    if (le == 0) {
        SetOne(r);
        return true;
    }
    ScratchScope scratch(work);
    // Holds a, a^2 and a^3 modulo m. Slot 0 stays null because a pair of zero bits skips the
    // multiplication.
    Number* powers[4] = {nullptr, &scratch.Take(), &scratch.Take(), &scratch.Take()};
    Number& acc = scratch.Take();
    Mod(work, *powers[1], a, m);
    MulMod(work, *powers[2], *powers[1], *powers[1], m);
    MulMod(work, *powers[3], *powers[2], *powers[1], m);
    SetOne(acc);
    for (size_t w = le; w-- > 0;) {
        const uint32_t word = At(e, w);
        // The top word starts at its highest pair of bits that holds a set bit.
        int pair = w + 1 == le ? (31 - std::countl_zero(word)) & ~1 : 30;
        for (; pair >= 0; pair -= 2) {
            // Two squarings make room for the next two exponent bits. For e = 13, binary 11 01,
            // acc becomes a^3, then a^12, then a^13.
            MulMod(work, acc, acc, acc, m);
            MulMod(work, acc, acc, acc, m);
            const uint32_t bits = (word >> pair) & 3;
            if (bits != 0)
                MulMod(work, acc, acc, *powers[bits], m);
        }
    }
    // The result is written last, so r may be a, e or m, all of which are needed until here.
    Copy(r, acc);
    return true;
}

void Pow(Record& work, Number& r, const Number& a, uint32_t e) {
    ScratchScope scratch(work);
    Number& base = scratch.Take();
    Number& acc = scratch.Take();
    Copy(base, a);
    SetOne(acc);
    for (; e != 0; e >>= 1) {
        if (e & 1)
            Mul(work, acc, acc, base);
        // Skips the squaring after the last bit, which would be the largest and would not be used.
        // For e = 5, acc takes a and then a^4.
        if (e > 1)
            Mul(work, base, base, base);
    }
    Copy(r, acc);
}

void ShiftLeft(Number& r, const Number& a, uint32_t bits) {
    const size_t n = TopLen(a);
    if (n == 0) {
        SetZero(r);
        return;
    }
    const size_t ws = bits / 32;
    const uint32_t bs = bits % 32;
    Resize(r, n + ws + 1);
    // From the top down, so that r may be a: every word is read before it is written.
    for (size_t i = n + 1; i-- > 0;) {
        uint32_t word = At(a, i) << bs;
        // The guard is needed because shifting a 32-bit word by 32 is undefined.
        if (bs != 0 && i > 0)
            word |= At(a, i - 1) >> (32 - bs);
        Data(r)[i + ws] = word;
    }
    // Clearing the low words has to wait until now: when r is a, they were still to be read.
    std::fill(Data(r), Data(r) + ws, 0u);
    Normalize(r);
}

void ShiftRight(Number& r, const Number& a, uint32_t bits) {
    const size_t n = TopLen(a);
    const size_t ws = bits / 32;
    const uint32_t bs = bits % 32;
    if (ws >= n) {
        SetZero(r);
        return;
    }
    const size_t length = n - ws;
    // Shrinking r early would cut off high words still to be read when it is a, so in that case
    // the resize waits until after the loop.
    if (&r != &a)
        Resize(r, length);
    // From the bottom up, so that r may be a.
    for (size_t i = 0; i < length; ++i) {
        uint32_t word = At(a, i + ws) >> bs;
        if (bs != 0)
            word |= At(a, i + ws + 1) << (32 - bs);
        Data(r)[i] = word;
    }
    Resize(r, length);
    Normalize(r);
}

namespace {
template <typename Op>
void WordWise(Number& r, const Number& a, const Number& b, Op op) {
    const size_t n = std::max(Len(a), Len(b));
    // Grows r if needed but never shrinks it before the loop, because r may be an operand whose
    // high words are still unread.
    if (Len(r) < n)
        Resize(r, n);
    for (size_t i = 0; i < n; ++i)
        Data(r)[i] = op(At(a, i), At(b, i));
    Resize(r, n);
    Normalize(r);
}
}  // namespace

void And(Number& r, const Number& a, const Number& b) {
    WordWise(r, a, b, [](uint32_t x, uint32_t y) { return x & y; });
}
void Or(Number& r, const Number& a, const Number& b) {
    WordWise(r, a, b, [](uint32_t x, uint32_t y) { return x | y; });
}
void Xor(Number& r, const Number& a, const Number& b) {
    WordWise(r, a, b, [](uint32_t x, uint32_t y) { return x ^ y; });
}
// Complements the stored words, so the word count sets the width: 5 becomes 0xFFFFFFFA, and zero,
// having no words, stays zero.
void Not(Number& r, const Number& a) {
    WordWise(r, a, a, [](uint32_t x, uint32_t) { return ~x; });
}

int Compare(const Number& a, const Number& b) {
    const size_t la = TopLen(a);
    const size_t lb = TopLen(b);
    // High zero words are not counted, so more words means a larger number, and the words matter
    // only at equal length.
    if (la != lb)
        return la < lb ? -1 : 1;
    return CompareWords(Data(a), Data(b), la);
}

uint32_t BitLength(const Number& a, uint32_t* out) {
    const size_t n = TopLen(a);
    // Full lower words plus the used bits of the top one: 2^32 + 5 has two words and gives 32 + 1
    // = 33.
    const uint32_t bits = n == 0 ? 0 : uint32_t((n - 1) * 32 + std::bit_width(At(a, n - 1)));
    if (out)
        *out = bits;
    return bits;
}

bool IsZero(const Number& a) { return TopLen(a) == 0; }
bool IsOne(const Number& a) { return IsWord(a, 1); }
bool IsEven(const Number& a) { return (At(a, 0) & 1) == 0; }
bool IsOdd(const Number& a) { return !IsEven(a); }

void SetWord(Number& r, uint32_t value) {
    Resize(r, 1);
    Data(r)[0] = value;
    Normalize(r);
}
void SetZero(Number& r) { Resize(r, 0); }
void SetOne(Number& r) { SetWord(r, 1); }
void SetPowerOfTwo(Number& r, uint32_t exponent) {
    // Dropping all words first makes the second resize fill with zeros. An exponent of 40 then
    // sets bit 8 of word 1.
    Resize(r, 0);
    Resize(r, exponent / 32 + 1);
    Data(r)[exponent / 32] = 1u << (exponent % 32);
}

void Copy(Number& r, const Number& a) {
    if (&r == &a)
        return;
    // Copies significant words only, so r comes out trimmed; it keeps its own offset.
    const size_t n = TopLen(a);
    Resize(r, n);
    if (n > 0)
        std::memcpy(Data(r), Data(a), n * sizeof(uint32_t));
}

uint32_t GetLowWord(const Number& a) { return At(a, 0); }

// ---- Number theory -----------------------------------------------------------------------------
void Gcd(Record& work, Number& r, const Number& a, const Number& b) {
    ScratchScope scratch(work);
    Number& x = scratch.Take();
    Number& y = scratch.Take();
    Number& t = scratch.Take();
    Copy(x, a);
    Copy(y, b);
    while (!IsZero(y)) {
        // Each round replaces the pair x, y with y and x mod y, by swaps and not copies. 48 and 18
        // go through 12 and 6 to 0, leaving 6; if b is zero the result is a.
        Mod(work, t, x, y);
        Swap(x, y);
        Swap(y, t);
    }
    Copy(r, x);
}

bool ModInverse(Record& work, Number& r, const Number& a, const Number& m) {
    if (IsZero(m) || IsOne(m))
        return false;
    ScratchScope scratch(work);
    Number& r0 = scratch.Take();
    Number& r1 = scratch.Take();
    Number& t0 = scratch.Take();
    Number& t1 = scratch.Take();
    Number& q = scratch.Take();
    Number& spare = scratch.Take();
    // Throughout the loop r0 equals t0 * a and r1 equals t1 * a, modulo m. For a = 3 and m = 7, t0
    // ends at 5 with r0 = 1, and 3 * 5 = 15 is 1 modulo 7.
    Copy(r0, m);
    Mod(work, r1, a, m);
    SetZero(t0);
    SetOne(t1);
    // Extended Euclid with the coefficients kept in [0, m).
    while (!IsZero(r1)) {
        DivRem(work, q, spare, r0, r1);
        Swap(r0, r1);
        Swap(r1, spare);
        MulMod(work, spare, q, t1, m);
        // Computes t0 - q * t1 modulo m. Numbers cannot go negative, so m is added first when the
        // product is larger. The quotient is no longer needed here, so q holds the result.
        if (Compare(t0, spare) >= 0) {
            Sub(q, t0, spare);
        } else {
            Add(q, t0, m);
            Sub(q, q, spare);
        }
        Swap(t0, t1);
        Swap(t1, q);
    }
    // r0 is now the greatest common divisor, and an inverse exists only when it is 1; otherwise r
    // is left untouched.
    if (!IsOne(r0))
        return false;
    Copy(r, t0);
    return true;
}

bool IsProbablePrime(Record& work, const Number& n) {
    if (IsZero(n) || IsEven(n))
        return false;
    const bool small = TopLen(n) == 1;
    for (uint16_t prime : kSmallPrimes) {
        // A number divisible by a small prime is composite unless it is that prime itself, which
        // only a one-word number can be.
        if (RemainderSmall(n, prime) == 0 && !(small && At(n, 0) == prime))
            return false;
    }
    ScratchScope scratch(work);
    Number& nm1 = scratch.Take();
    Number& d = scratch.Take();
    Number& x = scratch.Take();
    Number& base = scratch.Take();
    SubSmall(nm1, n, 1);
    // Writes n - 1 as d * 2^s with d odd; for 13 that is 3 * 2^2. Each base is raised to d and
    // then squared up to s - 1 times.
    const uint32_t s = TrailingZeroBits(nm1);
    ShiftRight(d, nm1, s);
    for (uint32_t witness : kWitnesses) {
        SetWord(base, witness);
        if (Compare(base, n) >= 0)
            break;
        PowMod(work, x, base, d, n);
        // For a prime n the power is 1 or n - 1 at once, or n - 1 appears during the squarings. A
        // base that shows neither proves n composite.
        if (IsOne(x) || Compare(x, nm1) == 0)
            continue;
        bool passed = false;
        for (uint32_t k = 1; k < s && !passed; ++k) {
            MulMod(work, x, x, x, n);
            passed = Compare(x, nm1) == 0;
        }
        if (!passed)
            return false;
    }
    SetWord(base, 2);
    // A last check with base 2: for an odd prime, 2^n modulo n is 2. It also rejects 1, for which
    // the power is 0.
    PowMod(work, x, base, n, n);
    return IsWord(x, 2);
}

bool FindPrime(Record& work, Number& r, uint32_t bits, const Number& start, const Number& exponent) {
    // An exponent of 0 or an even one can never be coprime to an even predecessor: the search would
    // never end.
    if (bits < 2 || IsZero(exponent) || IsEven(exponent))
        return false;
    const bool anyExponent = IsOne(exponent);
    ScratchScope scratch(work);
    Number& low = scratch.Take();  // 2^(bits-2)
    Number& candidate = scratch.Take();
    Number& highest = scratch.Take();  // 2^bits - 2
    Number& temp = scratch.Take();
    SetPowerOfTwo(low, bits - 2);
    // Keeps the low bits - 2 bits of start, and the two additions below set the two bits above
    // them. With 8 bits and start 0 the search begins at 128 + 64 = 192, made odd as 193.
    Mod(work, candidate, start, low);
    SetPowerOfTwo(temp, bits - 1);
    Add(candidate, candidate, temp);
    Add(candidate, candidate, low);
    if (IsEven(candidate))
        Increment(candidate);
    SetPowerOfTwo(highest, bits);
    SubSmall(highest, highest, 2);
    // Small ranges can hold no fitting prime at all; after as many tries as the range has values
    // every candidate has been seen.
    const uint64_t tries = bits < 64 ? uint64_t(1) << (bits - 1) : UINT64_MAX;
    for (uint64_t attempt = 0; attempt < tries; ++attempt) {
        if (IsProbablePrime(work, candidate)) {
            if (anyExponent)
                break;
            SubSmall(temp, candidate, 1);
            // The prime less one must share no factor with the exponent, the condition for an RSA
            // exponent to have an inverse. With exponent 1 every prime fits and this step is
            // skipped.
            Gcd(work, temp, temp, exponent);
            if (IsOne(temp))
                break;
        }
        if (attempt + 1 == tries)
            return false;
        AddSmall(candidate, candidate, 2);
        // For bits above 2 low is even, so stepping back by it keeps the candidate odd.
        if (Compare(candidate, highest) > 0)
            Sub(candidate, candidate, low);
    }
    Copy(r, candidate);
    return true;
}

bool Random(Record& work, Number& r, Number& state, const Number& m) {
    if (IsZero(m))
        return false;
    // A state shorter than two words counts as unseeded and gets the default. The state is updated
    // in place, so equal starting states give equal sequences.
    if (TopLen(state) < 2)
        SetU64(state, kRandomDefaultState);
    ScratchScope scratch(work);
    Number& result = scratch.Take();
    Number& multiplier = scratch.Take();
    Number& temp = scratch.Take();
    SetU64(multiplier, kRandomMultiplier);
    const size_t words = TopLen(m);
    for (size_t i = 0; i < words; ++i) {
        Mul(work, state, state, multiplier);
        // The shift works on the full product, before it is cut to 64 bits, so higher bits still
        // reach the part that is kept. Cutting first would change the sequence.
        ShiftRight(temp, state, 16);
        Add(state, state, temp);
        if (Len(state) > 2)
            Resize(state, 2);
        Normalize(state);
        // Each round makes room for one more word and adds both halves of the state, so the result
        // is at least as wide as m before the final reduction.
        ShiftLeft(result, result, 32);
        Add(result, result, state);
        ShiftRight(temp, state, 32);
        Add(result, result, temp);
    }
    return Mod(work, r, result, m);
}

}  // namespace Zentrova::BigInt

namespace Zentrova::RSA {

// Both byte strings are read lowest byte first, like all raw bytes here, so values stored highest
// byte first must be reversed by the caller.
void LoadKey(Key& key, const void* modulus, size_t modulusCount, const void* exponent, size_t exponentCount) {
    BigInt::FromBytes(key.modulus.value, modulus, modulusCount);
    BigInt::FromBytes(key.exponent.value, exponent, exponentCount);
}

bool PublicOperation(Key& key, void* data, size_t length) {
    // The modulus record also lends its scratch numbers and byte buffer, so the operation changes
    // the key object though not the modulus value.
    BigInt::Record& work = key.modulus;
    if (BigInt::IsZero(work.value))
        return false;
    {
        BigInt::ScratchScope scratch(work);
        BigInt::Number& x = scratch.Take();
        BigInt::FromBytes(x, data, length);
        BigInt::PowMod(work, x, x, key.exponent.value, work.value);
        // Fills the buffer directly, since ConvertBytes would convert the record's own value,
        // which is the modulus. The bytes outlive the scope, while x goes back to the stack at its
        // end.
        work.bytes.clear();
        BigInt::ToDigits(work.bytes, x);
    }
    const size_t n = std::min(length, work.bytes.size());
    auto* out = static_cast<uint8_t*>(data);
    if (n > 0)
        std::memcpy(out, work.bytes.data(), n);
    // The result overwrites the input in place, and zeros fill the high end when it is shorter
    // than length.
    std::memset(out + n, 0, length - n);
    return true;
}

}  // namespace Zentrova::RSA
