/*
 * Starts from the default server and replaces host and port separately, each only when its stored
 * value is usable.
 */
#include "log-reporter/FaultpostCore/ErrorServer.h"

#include "Shared/Shared/SRegCompat/SRegCompat.h"

namespace Faultpost {

ErrorServer ReadErrorServer() {
    ErrorServer server;
    char host[256];
    if (SRegCompat::ReadString(kSettingsKey, "ErrorServerHost", host, sizeof(host)) && host[0] != '\0') {
        server.host = host;
    }
    int32_t port = 0;
    // Checked before narrowing: 70000 cast to 16 bits would become port 4464.
    if (SRegCompat::ReadInteger(kSettingsKey, "ErrorServerPort", &port) && port >= 1 && port <= 65535) {
        server.port = static_cast<uint16_t>(port);
    }
    return server;
}

}  // namespace Faultpost
