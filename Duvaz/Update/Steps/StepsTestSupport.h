// Fixtures of the update steps' tests: a game folder whose binary reports a given build, a listener
// that records every call, and an installer engine whose runs are scripted.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Script/InstallerArgs.h"
#include "Duvaz/Async/AsyncTestSupport.h"
#include "Duvaz/DownloadEngine/Downloads/UpdateServices.h"
#include "Duvaz/Product/Product.h"
#include "Duvaz/Update/Steps/InstallerRun.h"
#include "System/Platform/Folders.h"

namespace Duvaz::StepsTesting {

using AsyncTesting::WaitFor;

// One listener call as text, e.g. "initialized 2 [1000000] 1e+07", "progress 2 0 250000".
class RecordingListener : public UpdateListener {
public:
    void OnError(int32_t source, int32_t code) override { Add("error " + N(source) + " " + N(code)); }
    void OnImpediment(int32_t source, int32_t code) override { Add("impediment " + N(source) + " " + N(code)); }
    void OnProgress(int32_t source, ReportingStages stage, int64_t bytes) override {
        Add("progress " + N(source) + " " + N(stage) + " " + N(bytes));
    }
    void OnInitialized(int32_t source, const std::vector<int64_t>& sizes, double speed) override {
        std::string list;
        for (const int64_t size : sizes) {
            list += (list.empty() ? "" : ",") + N(size);
        }
        std::ostringstream text;
        text << "initialized " << source << " [" << list << "] " << speed;
        Add(text.str());
    }
    void OnSectionComplete(int32_t source, int32_t section) override {
        Add("section " + N(source) + " " + N(section));
    }
    void OnComplete(int32_t source) override { Add("complete " + N(source)); }

    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

private:
    template <typename T>
    static std::string N(T value) {
        return std::to_string(value);
    }
    void Add(std::string call) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(std::move(call));
    }
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

// The scripted engine: each run records its arguments and answers the result set; its action runs
// first (to report progress or to change the game's build as an install would).
struct ScriptedEngine {
    struct Run {
        std::string productType;
        bool hadOptions = false;
        std::vector<std::string> options;
        std::vector<std::string> keyUrls;
        bool patchMode = false;
        std::vector<std::string> args;  // InstallerArgs 0 to 43 at the run
    };
    std::mutex mutex;
    std::vector<Run> runs;
    int32_t result = 0;
    std::function<void()> action;

    static ScriptedEngine& Instance() {
        static ScriptedEngine engine;
        return engine;
    }
    static int32_t Execute(const char* productType, const std::vector<std::string>* options, const std::string&,
                           const std::vector<std::string>& keyUrls, bool patchMode) {
        ScriptedEngine& engine = Instance();
        Run run;
        run.productType = productType != nullptr ? productType : "";
        run.hadOptions = options != nullptr;
        if (options != nullptr) {
            run.options = *options;
        }
        run.keyUrls = keyUrls;
        run.patchMode = patchMode;
        for (int number = 0; number < InstallerArgs::kCount; ++number) {
            run.args.emplace_back(InstallerArgs::Get(number));
        }
        std::function<void()> action;
        int32_t result = 0;
        {
            std::lock_guard<std::mutex> lock(engine.mutex);
            engine.runs.push_back(run);
            action = engine.action;
            result = engine.result;
        }
        if (action) {
            action();
        }
        return result;
    }
    void Install(int32_t withResult, std::function<void()> withAction = {}) {
        std::lock_guard<std::mutex> lock(mutex);
        runs.clear();
        result = withResult;
        action = std::move(withAction);
        SetInstallerRun(&ScriptedEngine::Execute);
    }
    std::vector<Run> Runs() {
        std::lock_guard<std::mutex> lock(mutex);
        return runs;
    }
};

// A game folder with "Game.app" whose Info.plist names the build; the product points at it.
class GameFolder {
public:
    GameFolder() {
        if (!Zentrova::Platform::MakeTemporaryFolder("duvaz-steps-", &root_)) {
            ADD_FAILURE() << "no scratch folder";
        }
    }
    ~GameFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    const std::string& Root() const { return root_; }

    void SetBuild(int32_t build) {
        Write("Game.app/Contents/Info.plist",
              "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleVersion</key><string>1.0.0." +
                  std::to_string(build) + "</string><key>CFBundleShortVersionString</key><string>1.0.0." +
                  std::to_string(build) + "</string></dict></plist>");
    }
    void Write(const std::string& relative, const std::string& content) {
        const std::filesystem::path path = std::filesystem::path(root_) / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
    }
    // A product "test" installed here whose target build is the one given.
    ProductPtr MakeProduct(int32_t targetBuild) {
        ProductPtr product(new Product("test", false));
        product->fields.binaryVersionPath = "Game.app";
        product->fields.currentVersion = targetBuild;
        product->SetInstallDir(root_);
        return product;
    }

private:
    std::string root_;
};

}  // namespace Duvaz::StepsTesting
