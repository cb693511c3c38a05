// The least crash reporter the agent registers at start-up: it looks for the report application,
// and only when it is there takes the fault signals (never SIGHUP, SIGINT or SIGTERM), writes the
// exception block into "Exceptions.log" and lets the process end with the signal. The full report
// writer belongs to the diagnostics.
#pragma once

#include <cstdint>
#include <string>

namespace Duvaz {

// The crash report's product record.
struct CrashReportInfo {
    int32_t productNumber = 0;
    std::string name;
    std::string build;
    std::string secondName;
    int32_t fieldA = 0;
    int32_t fieldB = 0;
    uint32_t versionCode = 0;
    std::string thirdName;
};

class CrashHandler {
public:
    // Fills the report's product record; the build number comes back through buildNumber.
    using ProductInfoCallback = void (*)(CrashReportInfo* info, int32_t* buildNumber);

    static CrashHandler& Instance();
    // Frees the reporter; the hook is removed.
    static void Destroy();

    void SetSearchFlags(bool inBundle, bool inParent);
    // Looks for the application in folder (the bundle's Contents/MacOS, the folder, its parent).
    bool Locate(const std::string& folder, const std::string& application);
    bool Enable(bool enable);
    // False when callback is null.
    bool SetProductInfoCallback(ProductInfoCallback callback);
    ProductInfoCallback GetProductInfoCallback() const { return productInfo_; }
    bool IsEnabled() const { return enabled_; }
    const std::string& FoundPath() const { return found_; }

    // ((((a mod 100) * 100 + (b mod 10)) * 10 + 1900000) | 1) * 10 | 1, in 32-bit arithmetic.
    static uint32_t PackVersionCode(int32_t a, int32_t b);

private:
    bool inBundle_ = false;
    bool inParent_ = false;
    bool enabled_ = false;
    ProductInfoCallback productInfo_ = nullptr;
    std::string found_;
};

}  // namespace Duvaz
