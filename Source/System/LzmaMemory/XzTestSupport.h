// Tests run Debian's xz over our LZMA data (and ours over its): an outside coder confirms the layout.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "System/Platform/Process.h"

namespace LzmaTesting {

// Runs xz with arguments over a file holding input and answers its standard output in *output, or
// false (with a test failure) when xz is missing, fails or does not end within two minutes.
inline bool RunXz(const std::vector<std::string>& arguments, const std::vector<uint8_t>& input,
                  std::vector<uint8_t>* output) {
    namespace Platform = Zentrova::Platform;
    Platform::SpawnRequest request;
    if (!Platform::FindOnPath("xz", &request.executable)) {
        ADD_FAILURE() << "xz is not installed (scripts/install-deps installs xz-utils)";
        return false;
    }
    std::string file = ::testing::TempDir() + "xz-input-XXXXXX";
    if (!Platform::MakeUniqueFile(&file)) {
        ADD_FAILURE() << "no temporary file for xz";
        return false;
    }
    FILE* stream = std::fopen(file.c_str(), "wb");
    bool written = stream != nullptr && std::fwrite(input.data(), 1, input.size(), stream) == input.size();
    written = stream != nullptr && std::fclose(stream) == 0 && written;
    request.arguments = {"xz"};
    request.arguments.insert(request.arguments.end(), arguments.begin(), arguments.end());
    request.arguments.insert(request.arguments.end(), {"--stdout", "--", file});
    request.captureOutput = true;
    int32_t pid = 0;
    int pipe = -1;
    if (!written || !Platform::SpawnProcess(request, &pid, &pipe)) {
        ADD_FAILURE() << "xz did not start over " << file;
        ::unlink(file.c_str());
        return false;
    }
    output->clear();
    uint8_t buffer[65536];
    long got = 0;
    while ((got = Platform::ReadAvailable(pipe, buffer, sizeof(buffer), 120000)) > 0) {
        output->insert(output->end(), buffer, buffer + got);
    }
    Platform::CloseProcessDescriptor(pipe);
    int32_t exitCode = -1;
    if (Platform::WaitChild(pid, 120000, &exitCode) != 1) {
        Platform::KillProcess(pid);
        Platform::WaitChild(pid, -1, &exitCode);
        exitCode = -1;
    }
    ::unlink(file.c_str());
    EXPECT_EQ(got, 0) << "xz's output did not end";
    EXPECT_EQ(exitCode, 0) << "xz failed";
    return got == 0 && exitCode == 0;
}

}  // namespace LzmaTesting
