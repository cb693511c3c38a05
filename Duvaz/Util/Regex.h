// Regular expressions over PCRE2 (8-bit), always compiled without regard to letter case. A Regex
// object belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

struct pcre2_real_code_8;
struct pcre2_real_match_data_8;

namespace Duvaz::Util {

class Exception : public std::exception {
public:
    explicit Exception(const char* text) : message(text) {}
    ~Exception() override = default;
    const char* what() const noexcept override { return message; }

    const char* message;
};

// A compiled pattern with what compilation reported.
struct CompiledPattern {
    pcre2_real_code_8* code = nullptr;
    char errorText[256] = {};
    size_t errorOffset = 0;
};

// Compiles caseless; throws Exception ("Duvaz::Util::Regex - failed to compile regular expression")
// when the pattern does not compile.
void CompilePattern(CompiledPattern* record, const char* pattern);
void FreePattern(CompiledPattern* record);
// Whether the compiled pattern matches anywhere in text (false for a record without a pattern).
bool PatternMatches(const CompiledPattern& record, const char* text, size_t* start = nullptr,
                    size_t* length = nullptr);

// The text with each ASCII character other than a letter, a digit or '_' preceded by '\\', so that a
// pattern holding it matches the text as written ("Game (1).app" becomes "Game\\ \\(1\\)\\.app").
std::string EscapeRegexText(const std::string& text);

class Regex {
public:
    static constexpr int kOffsetCount = 40;

    // A pattern that does not compile gives a Regex that never matches; nothing is thrown.
    explicit Regex(const char* pattern);
    ~Regex();
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    // Runs the pattern over the whole text from its start; keeps a copy of text for the groups.
    bool Match(const char* text);
    // The named group of the last match into buffer (size bytes, terminated); false when there was
    // no match, no such group, or the group is empty or does not fit.
    bool GetNamedGroupBuffer(const char* name, char* buffer, size_t size);
    bool GetNamedGroup(const char* name, std::string* out);
    // The group converted with atoi: "12abc" gives 12, a group that is no number 0.
    bool GetNamedGroupInt(const char* name, int32_t* out);

    bool IsValid() const { return code != nullptr; }

    pcre2_real_code_8* code = nullptr;
    std::string subject;
    bool matched = false;
    int32_t offsets[kOffsetCount] = {};

private:
    pcre2_real_match_data_8* matchData_ = nullptr;
};

}  // namespace Duvaz::Util
