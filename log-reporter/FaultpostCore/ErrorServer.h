// Where the small reporter sends its reports: a user setting, read from the user's defaults under
// the key "Faultpost" (the preference file com.zentrova.Faultpost.prefs): "ErrorServerHost", a host
// name or address, and "ErrorServerPort".
#pragma once

#include <cstdint>
#include <string>

namespace Faultpost {

inline constexpr const char* kSettingsKey = "Faultpost";
inline constexpr const char* kDefaultErrorServerHost = "errors.zentrova.net";
inline constexpr uint16_t kErrorServerPort = 8086;

struct ErrorServer {
    std::string host = kDefaultErrorServerHost;
    uint16_t port = kErrorServerPort;
};

// The setting; a missing or empty host, and a port outside 1 to 65535, keep the defaults.
ErrorServer ReadErrorServer();

}  // namespace Faultpost
