// Test use only: environment variables of one case (the locale environment, the XDG folders), put
// back when the objects go.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace InstallerTesting {

// Sets the variable (null: unsets it) and restores the old state at its end.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value != nullptr)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedVariable() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// LANGUAGE and LANG as given (null: unset), LC_ALL and LC_MESSAGES unset.
class ScopedLanguage {
public:
    ScopedLanguage(const char* language, const char* lang)
        : language_("LANGUAGE", language), all_("LC_ALL", nullptr), messages_("LC_MESSAGES", nullptr),
          lang_("LANG", lang) {}

private:
    ScopedVariable language_;
    ScopedVariable all_;
    ScopedVariable messages_;
    ScopedVariable lang_;
};

}  // namespace InstallerTesting
