// The change phase of the crash tests, shared by the test program (which checks the two states it
// may leave) and its child program (which runs it and is killed part way).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "System/Kevra/ArchiveTables.h"
#include "System/Kevra/ArchiveWrite.h"
#include "System/Kevra/SFile.h"
#include "System/Kevra/WriteCache.h"

namespace Zentrova::Kevra::Testing {

struct ScriptFile {
    std::string name;
    std::string data;
};

inline std::string ScriptData(const std::string& seed, size_t size) {
    std::string data;
    for (size_t i = 0; data.size() < size; ++i) {
        data += seed + ":" + std::to_string(i * 7919 % 1000003) + (i % 3 == 0 ? "\n" : " ");
    }
    data.resize(size);
    return data;
}

// The archive before the phase: f0 .. f19.
inline std::vector<ScriptFile> ScriptBefore() {
    std::vector<ScriptFile> files;
    for (int i = 0; i < 20; ++i) {
        files.push_back({"dir\\f" + std::to_string(i), ScriptData("before" + std::to_string(i), 3000 + 1500 * i)});
    }
    return files;
}

// After it: f0 .. f4 deleted, f5 .. f9 replaced, g0 .. g19 added.
inline std::vector<ScriptFile> ScriptAfter() {
    std::vector<ScriptFile> files;
    for (const ScriptFile& file : ScriptBefore()) {
        const int i = std::stoi(file.name.substr(5));
        if (i >= 5 && i < 10) {
            files.push_back({file.name, ScriptData("replaced" + std::to_string(i), 9000 + 700 * i)});
        } else if (i >= 10) {
            files.push_back(file);
        }
    }
    for (int i = 0; i < 20; ++i) {
        files.push_back({"new\\g" + std::to_string(i), ScriptData("added" + std::to_string(i), 20000 + 3000 * i)});
    }
    return files;
}

inline bool WriteScriptFile(uint64_t archive, const ScriptFile& file, uint32_t flags) {
    SFileHandle* handle = nullptr;
    if (!SFileCreateFile(archive, file.name.c_str(), static_cast<uint32_t>(file.data.size()), flags, &handle)) {
        return false;
    }
    bool ok = true;
    for (size_t at = 0; ok && at < file.data.size(); at += 4096) {
        const size_t piece = std::min<size_t>(4096, file.data.size() - at);
        ok = SFileWriteFile(handle, file.data.data() + at, static_cast<uint32_t>(piece));
    }
    return SFileCloseFile(handle) && ok;
}

// Opens the archive, trying again (for up to a minute) while other processes' change phases keep it
// from opening.
inline bool OpenWhenFree(const char* path, uint32_t flags, uint64_t* archive) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!SFileOpenArchive(path, 0, flags, archive)) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Runs the phase; midway (when given) runs once the first new file is written. closed gets the
// close's answer.
inline bool RunChangePhase(const char* path, const std::function<void()>& midway = {}, bool* closed = nullptr) {
    uint64_t archive = 0;
    if (!OpenWhenFree(path, kOpenWritable, &archive)) {
        return false;
    }
    bool ok = true;
    for (int i = 0; i < 5; ++i) {
        ok = SFileDeleteFile(archive, ("dir\\f" + std::to_string(i)).c_str(), 0) == 1 && ok;
    }
    bool first = true;
    for (const ScriptFile& file : ScriptAfter()) {
        const int i = file.name[4] == 'f' ? std::stoi(file.name.substr(5)) : 99;
        if (i < 10 || file.name[4] == 'g') {
            ok = WriteScriptFile(archive, file, kBlockCompressed | kCreateReplace) && ok;
            if (first && midway) {
                midway();
            }
            first = false;
        }
    }
    const bool close = SFileCloseArchive(archive);
    if (closed != nullptr) {
        *closed = close;
    }
    return close && ok;
}

}  // namespace Zentrova::Kevra::Testing
