// What several side-by-side benchmarks share: mixed data that compresses as game files do, and a
// counterpart program run to its end.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <string>

#include "System/Platform/Process.h"

namespace bench {

// size bytes in blocks of block bytes: five in eight words and numbers, two random, one zeros.
inline std::string MixedBytes(std::mt19937& random, size_t size, size_t block) {
    static const char* const kWords[] = {"archive", "sector", "patch", "version", "data", "game", "file",
                                         "install", "update", "player", "level", "model", "texture", "sound"};
    std::string data;
    data.reserve(size);
    while (data.size() < size) {
        const uint32_t kind = random() % 8;
        std::string piece;
        if (kind < 5) {
            while (piece.size() < block) {
                piece += kWords[random() % (sizeof(kWords) / sizeof(kWords[0]))];
                piece += random() % 9 == 0 ? std::to_string(random() % 100000) + "\n" : " ";
            }
        } else if (kind < 7) {
            piece.resize(block);
            for (char& c : piece) {
                c = static_cast<char>(random());
            }
        } else {
            piece.assign(block, '\0');
        }
        piece.resize(block);
        data += piece;
    }
    data.resize(size);
    return data;
}

// True when the program started and exited with 0.
inline bool RunToEnd(const Zentrova::Platform::SpawnRequest& request) {
    int32_t pid = 0;
    int32_t exitCode = -1;
    return Zentrova::Platform::SpawnProcess(request, &pid, nullptr) &&
           Zentrova::Platform::WaitChild(pid, -1, &exitCode) == 1 && exitCode == 0;
}

// A loopback port free at the time of the call, for a server the benchmark starts.
inline uint16_t FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

}  // namespace bench
