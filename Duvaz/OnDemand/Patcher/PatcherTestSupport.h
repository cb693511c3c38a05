// Test support of the patchers: a listener that records their notifications, the game of the
// fixtures and the files a patch cache holds.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Duvaz/DownloadEngine/Downloads/UpdateServices.h"
#include "Duvaz/OnDemand/OnDemandTestSupport.h"
#include "Duvaz/OnDemand/PatchFixture.h"
#include "Duvaz/Product/Product.h"
#include "System/Hash/Digest.h"
#include "System/Kevra/SFile.h"

namespace Duvaz::Testing {

// Records every notification and lets a test wait for one.
class RecordingListener : public UpdateListener {
public:
    void OnError(int32_t source, int32_t code) override { Add("error " + Text(source, code)); }
    void OnImpediment(int32_t source, int32_t code) override { Add("impediment " + Text(source, code)); }
    void OnProgress(int32_t source, ReportingStages stage, int64_t value) override {
        Add("progress " + Text(source, stage) + " " + std::to_string(value));
    }
    void OnInitialized(int32_t source, const std::vector<int64_t>& totals, double speed) override {
        std::string text = "initialized " + std::to_string(source);
        for (int64_t total : totals) {
            text += " " + std::to_string(total);
        }
        Add(text + " speed " + std::to_string(static_cast<int64_t>(speed)));
    }
    void OnSectionComplete(int32_t source, int32_t stage) override { Add("section " + Text(source, stage)); }
    void OnComplete(int32_t source) override { Add("complete " + std::to_string(source)); }

    // Waits (up to two minutes) until count notifications begin with prefix.
    bool WaitFor(const std::string& prefix, size_t count = 1) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(120), [&] { return CountLocked(prefix) >= count; });
    }
    size_t Count(const std::string& prefix) {
        std::lock_guard<std::mutex> lock(mutex_);
        return CountLocked(prefix);
    }
    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

private:
    static std::string Text(int64_t a, int64_t b) { return std::to_string(a) + " " + std::to_string(b); }
    void Add(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(text);
        changed_.notify_all();
    }
    size_t CountLocked(const std::string& prefix) const {
        size_t n = 0;
        for (const std::string& call : calls_) {
            n += call.compare(0, prefix.size(), prefix) == 0;
        }
        return n;
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> calls_;
};

// The game of the fixtures, installed at root.
inline void ConfigureProduct(Product& product, const std::string& root) {
    product.SetInstallDir(root);
    ProductFields& f = product.fields;
    f.dataDir = "Data";
    f.selectedLocale = "enUS";
    f.currentVersion = 102;
    f.updateRegex = PatchFixture::kUpdatePattern;
    f.updateIdentifier = "game-update";
    f.baseUpdateFilesDirGiven = true;
    f.baseUpdateFilesDir = "";
    product.SetPlayable(false);
}

// The files a.txt, b.txt and c.txt of the cache archive at path: each one's content when it reads
// whole with its recorded MD5, else "<md5 differs>"; none when the cache does not open.
inline std::map<std::string, std::string> ReadCacheFiles(const std::string& path) {
    std::map<std::string, std::string> out;
    uint64_t cache = 0;
    if (!SFileOpenArchive(path.c_str(), 0, 0, &cache)) {
        return out;
    }
    for (const char* file : {"a.txt", "b.txt", "c.txt"}) {
        SFileHandle* handle = nullptr;
        if (!SFileOpenFile(cache, file, 0, &handle)) {
            continue;
        }
        const std::string data = ReadArchiveFile(handle);
        uint8_t md5[16];
        uint8_t expected[16];
        Zentrova::MD5::Hash(expected, data.data(), data.size());
        out[file] = SFileGetFileMD5(handle, md5) && std::memcmp(md5, expected, 16) == 0 ? data : "<md5 differs>";
        SFileCloseFile(handle);
    }
    SFileCloseArchive(cache);
    return out;
}

}  // namespace Duvaz::Testing
