/*
 * Turns the version texts of a bundle's information dictionary into four numbers.
 * ReadBundleVersion picks the text, GetFileVersion settles what a failure leaves in the output,
 * and GetAgentVersion caches the result for the running process.
 */
#include "Duvaz/Version/BundleVersion.h"

#include <mutex>

#include "Duvaz/Version/InfoPlist.h"
#include "System/Process/Process.h"

namespace Version {

bool ReadBundleVersion(const char* path, int32_t parts[4]) {
    for (int i = 0; i < 4; ++i) {
        parts[i] = 0;
    }
    if (path == nullptr || *path == '\0') {
        return false;
    }
    InfoDictionary dictionary;
    if (!ReadInfoDictionary(path, &dictionary)) {
        return false;
    }
    const std::string* fileVersion = dictionary.Find("ZentrovaFileVersion");
    // A short text still fills the parts it reaches: "7.1.2" here and "5.6" below end as 5.6.2.0.
    if (fileVersion != nullptr && ScanVersionParts(fileVersion->c_str(), parts) == 4) {
        return true;
    }
    const std::string* bundleVersion = dictionary.Find("CFBundleVersion");
    return bundleVersion != nullptr && ScanVersionParts(bundleVersion->c_str(), parts) >= 1;
}

bool GetFileVersion(const char* path, VersionNumber* out) {
    if (out == nullptr || path == nullptr || *path == '\0') {
        return false;
    }
    int32_t parts[4];
    if (!ReadBundleVersion(path, parts)) {
        *out = VersionNumber::Unset;
        return false;
    }
    out->SetParts(parts);
    return true;
}

bool GetFileVersion(const std::string& path, VersionNumber* out) { return GetFileVersion(path.c_str(), out); }

bool GetFileVersionParts(const char* path, int32_t parts[4]) {
    VersionNumber version;
    if (!GetFileVersion(path, &version)) {
        return false;
    }
    version.GetParts(parts);
    return true;
}

const VersionNumber& GetAgentVersion() {
    static std::mutex lock;
    static VersionNumber version;
    static bool read = false;
    // Held during the read too, so callers wait for one result. Once read is set, version is not
    // written again and the returned reference stays stable.
    std::lock_guard<std::mutex> guard(lock);
    if (!read) {
        char bundle[1024] = {};
        VersionNumber found;
        if (Zentrova::Process::GetMainBundlePath(bundle, sizeof(bundle)) && GetFileVersion(bundle, &found)) {
            version = found;
            read = true;
        }
    }
    return version;
}

}  // namespace Version
