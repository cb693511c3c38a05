// Platform services: Finder information and resource forks. See Platform.h.
//
// The 32 bytes of Finder information (type and creator big-endian in bytes 0-7, the flag word in
// 8-9) live in the "user.finderinfo" attribute of the file; where the file system refuses user
// attributes they live in a sidecar file beside it ("._<name>.finderinfo"). A resource fork, named
// "<file>/..namedfork/rsrc" as on the Mac, is the sidecar file "._<name>.rsrc" beside the file:
// forks are read and written as streams, which attributes cannot hold. Thread-safe, never raises.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Zentrova::Platform {

inline constexpr size_t kFinderInfoSize = 32;

// The Finder information of an existing file (32 zero bytes when it has none). False, with errno
// set, when the file cannot be reached or its information cannot be read.
bool ReadFinderInfo(const char* path, uint8_t info[kFinderInfoSize]);
// Replaces the Finder information of an existing file. False, with errno set, on failure.
bool WriteFinderInfo(const char* path, const uint8_t info[kFinderInfoSize]);
// The sidecar that holds a file's Finder information where attributes are refused.
std::string FinderInfoSidecarPath(const std::string& path);
// A path naming a resource fork ("<file>/..namedfork/rsrc") as the file that holds it; any other
// path unchanged.
std::string MapResourceForkPath(const std::string& path);

// Test seam: makes every user attribute refused, as on a file system without them.
void SetUserAttributesRefusedForTesting(bool refused);

}  // namespace Zentrova::Platform
