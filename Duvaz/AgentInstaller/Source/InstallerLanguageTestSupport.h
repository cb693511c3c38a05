// Test use only: the locale environment of one case, put back when the object goes.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace InstallerTesting {

class ScopedLanguage {
public:
    // language: LANGUAGE; lang: LANG; LC_ALL and LC_MESSAGES are cleared (null leaves a variable unset).
    ScopedLanguage(const char* language, const char* lang) {
        for (int i = 0; i < 4; ++i) {
            const char* value = std::getenv(kNames[i]);
            saved_[i] = value != nullptr ? std::optional<std::string>(value) : std::nullopt;
            ::unsetenv(kNames[i]);
        }
        if (language != nullptr)
            ::setenv("LANGUAGE", language, 1);
        if (lang != nullptr)
            ::setenv("LANG", lang, 1);
    }
    ~ScopedLanguage() {
        for (int i = 0; i < 4; ++i) {
            if (saved_[i])
                ::setenv(kNames[i], saved_[i]->c_str(), 1);
            else
                ::unsetenv(kNames[i]);
        }
    }
    ScopedLanguage(const ScopedLanguage&) = delete;
    ScopedLanguage& operator=(const ScopedLanguage&) = delete;

private:
    static constexpr const char* kNames[4] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
    std::optional<std::string> saved_[4];
};

}  // namespace InstallerTesting
