// Fixtures of the product module's tests: a temporary folder with the log files in it, and games laid
// out there (an install folder holding a launch binary).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Duvaz/Product/Product.h"
#include "System/Log/Log.h"

namespace Duvaz::ProductTesting {

class FolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/duvaz-product-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        Zentrova::Log::SetLogDirectory(folder_.c_str());
    }
    void TearDown() override {
        Zentrova::Log::CloseAllFiles(0);
        Zentrova::Log::SetLogDirectory(nullptr);
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    std::string Path(const std::string& relative) const { return folder_ + "/" + relative; }
    // A file at relative (its folders made), holding text.
    void WriteFile(const std::string& relative, const std::string& text = "x") const {
        std::filesystem::create_directories(std::filesystem::path(Path(relative)).parent_path());
        std::ofstream(Path(relative)) << text;
    }
    // An install folder at relative holding the launch binary "Game.app/Contents/MacOS/Game".
    std::string MakeInstall(const std::string& relative) const {
        WriteFile(relative + "/Game.app/Contents/MacOS/Game");
        return Path(relative);
    }
    // A product of uid installed at folder with that launch binary.
    static ProductPtr MakeProduct(const std::string& uid, const std::string& folder,
                                  const std::string& method = "patch on demand") {
        ProductPtr product(new Product(uid, false));
        product->SetInstallDir(folder);
        product->fields.binaryLaunchPath = "Game.app";
        product->fields.updateMethod = method;
        product->fields.productCode = "m3";
        return product;
    }

    std::string folder_;
};

}  // namespace Duvaz::ProductTesting
