// The agent's crash reporter as start-up arms it: it looks for the report application
// "Zentrova Error.app" beside the agent's bundle and, only when it is there, installs the crash and
// hang handler of the diagnostics with the agent's report identity. A crash then writes
// "Errors/<stamp> Crash.txt" in the agent's folder and starts the report application with the
// report's path, "-simple" and, only with the user's consent, "-auto"; the agent ends with status 1.
#pragma once

#include <cstdint>
#include <string>

namespace Duvaz {

// The crash report's product record, as the agent fills it.
struct CrashReportInfo {
    int32_t productNumber = 0;  // the report's project
    std::string name;           // the program's name
    std::string build;          // the build text
    std::string secondName;     // the executable's name
    int32_t fieldA = 0;         // the priority code
    int32_t fieldB = 0;         // the platform code
    uint32_t versionCode = 0;   // the build code
    std::string thirdName;      // the module's name
};

// The user's consent to send crash reports without asking: the integer (1) or text ("true") value
// "CrashReportConsent" under the key "Duvaz" of the user's preferences. Off when missing. Read when
// the crash handler is enabled.
inline constexpr char kCrashReportConsentKey[] = "Duvaz";
inline constexpr char kCrashReportConsentValue[] = "CrashReportConsent";
bool ReadCrashReportConsent();
// The user's "DisableExceptionHandler" (same key): set, no crash handler is installed.
bool ReadExceptionHandlerDisabled();

class CrashHandler {
public:
    // Fills the report's product record; the build number comes back through buildNumber.
    using ProductInfoCallback = void (*)(CrashReportInfo* info, int32_t* buildNumber);

    static CrashHandler& Instance();
    // Frees the reporter. The handler stays installed (it is never taken out); a crash after this
    // ends the process with status 1 without a report.
    static void Destroy();

    // Kept for start-up's sake: the report application is looked for at one place only.
    void SetSearchFlags(bool inBundle, bool inParent);
    // Looks for "<folder>/<application>" and checks its program (owner, mode).
    bool Locate(const std::string& folder, const std::string& application);
    // true: installs the crash handler with the consent read now; false refuses once installed.
    bool Enable(bool enable);
    // Stores the callback and runs it once now: the record is kept for the crash path, which cannot
    // read the bundle. False when callback is null.
    bool SetProductInfoCallback(ProductInfoCallback callback);
    ProductInfoCallback GetProductInfoCallback() const { return productInfo_; }
    bool IsEnabled() const { return enabled_; }
    const std::string& FoundPath() const { return found_; }

    // ((((a mod 100) * 100 + (b mod 10)) * 10 + 1900000) | 1) * 10 | 1, in 32-bit arithmetic.
    static uint32_t PackVersionCode(int32_t a, int32_t b);

private:
    bool enabled_ = false;
    ProductInfoCallback productInfo_ = nullptr;
    std::string found_;
};

}  // namespace Duvaz
