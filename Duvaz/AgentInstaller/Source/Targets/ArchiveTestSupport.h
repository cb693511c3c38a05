// Test use only: archives written by the archive library for the installer's tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <cryptopp/salsa.h>

#include "Duvaz/AgentInstaller/Source/Script/KVRFile.h"
#include "System/Kevra/ArchiveWrite.h"
#include "System/Kevra/SFile.h"
#include "System/Kevra/Salsa20Layer.h"

namespace InstallerTesting {

using ArchiveFiles = std::vector<std::pair<std::string, std::string>>;

// Writes a new archive at path holding the files (fileFlags 0x200: compressed), and closes it.
inline void WriteArchive(const std::string& path, const ArchiveFiles& files, uint32_t fileFlags = 0x200) {
    uint64_t archive = 0;
    ASSERT_TRUE(SFileCreateArchiveByPath(path.c_str(), 0, 0, &archive, nullptr));
    for (const auto& [fileName, data] : files) {
        SFileHandle* file = nullptr;
        EXPECT_TRUE(SFileCreateFile(archive, fileName.c_str(), static_cast<uint32_t>(data.size()), fileFlags, &file));
        EXPECT_TRUE(data.empty() || SFileWriteFile(file, data.data(), static_cast<uint32_t>(data.size())));
        EXPECT_TRUE(SFileCloseFile(file));
    }
    EXPECT_TRUE(SFileCloseArchive(archive));
}

// The bytes of a file in the archive at the path, read through the installer's reader; "<no
// archive>" or "<no file>" when either cannot be opened.
inline std::string ReadFromArchive(const std::string& archive, const std::string& name) {
    KVRArchive opened;
    if (opened.Open(archive, 2000, 0).code != kInstallerSuccess)
        return "<no archive>";
    Zentrova::Util::Buffer<0, unsigned char> buffer;
    if (KVRFile::ReadEntireFile(name, opened.GetHandle(), &buffer).code != kInstallerSuccess)
        return "<no file>";
    return std::string(reinterpret_cast<char*>(buffer.data), buffer.size);
}

// What the archive cipher makes of bytes enciphered from position 0 with the key (an "KVRE" file).
inline std::string Enciphered(const std::string& plain, const std::string& key) {
    CryptoPP::Salsa20::Encryption cipher;
    cipher.SetKeyWithIV(reinterpret_cast<const CryptoPP::byte*>(key.data()), key.size(),
                        reinterpret_cast<const CryptoPP::byte*>(System_Kevra::kSalsa20InitialVector), 8);
    std::string out(plain.size(), '\0');
    cipher.ProcessData(reinterpret_cast<CryptoPP::byte*>(out.data()),
                       reinterpret_cast<const CryptoPP::byte*>(plain.data()), plain.size());
    return out;
}

}  // namespace InstallerTesting
