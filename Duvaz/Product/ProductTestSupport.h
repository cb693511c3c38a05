// Fixtures of the product module's tests: a temporary folder with the log files in it, and games laid
// out there (an install folder holding a launch binary).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Duvaz/Json/Reader.h"
#include "Duvaz/Product/GameResource.h"
#include "Duvaz/Product/Product.h"
#include "Duvaz/Resource/GarbageCollector.h"
#include "Duvaz/Resource/ResourceDatabase.h"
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
        for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) {
            umount2(it->c_str(), MNT_DETACH);
        }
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

    // A small tmpfs mounted at relative; "" when it is, else why not (the caller skips).
    std::string MountTmpfs(const std::string& relative) {
        if (geteuid() != 0) {
            return "mounting a tmpfs needs the superuser";
        }
        const std::string target = Path(relative);
        std::filesystem::create_directories(target);
        if (mount("tmpfs", target.c_str(), "tmpfs", 0, "size=1m") != 0) {
            return "this machine does not let us mount a tmpfs";
        }
        mounts_.push_back(target);
        return std::string();
    }
    // Unmounts what MountTmpfs mounted at relative.
    bool Unmount(const std::string& relative) {
        const std::string target = Path(relative);
        for (auto it = mounts_.begin(); it != mounts_.end(); ++it) {
            if (*it == target) {
                mounts_.erase(it);
                return umount2(target.c_str(), 0) == 0;
            }
        }
        return false;
    }

    std::string folder_;
    std::vector<std::string> mounts_;
};

struct Answer {
    int32_t status = 0;
    std::string text;
    json::Object body;
};

// A live resource database and collector with the root "/" in it; requests go through the database's
// own dispatch.
class ResourceTreeTest : public FolderTest {
protected:
    void SetUp() override {
        FolderTest::SetUp();
        ResourceGarbageCollector::Initialize(collector_);
        ASSERT_TRUE(collector_);
        database_ = ResourceDatabase::Open(Path("agent.db").c_str(), false, false, false);
        ASSERT_NE(database_, nullptr);
        root_ = new RootResource();
        database_->Insert(UriKey("/", true), NodePtr(root_.Get()));
    }
    void TearDown() override {
        root_.Reset();
        ResourceDatabase::Shutdown();
        collector_.Reset();
        FolderTest::TearDown();
    }

    // A game of uid at folder (laid out with its launch binary), published under "/game".
    ProductPtr AddGame(const std::string& uid, const std::string& folder, const std::string& method = "patch on demand") {
        ProductPtr product = MakeProduct(uid, MakeInstall(folder), method);
        AddGameOf(product);
        return product;
    }
    void AddGameOf(const ProductPtr& product) {
        GameResourcePtr game(new GameResource(UriKey(product->GetUid(), true)));
        game->SetProduct(product);
        Find("/game")->AddChild(ResourcePtr(game.Get()));
    }

    ResourcePtr Find(const std::string& uri) { return database_->FindResource(UriKey(uri, false)); }

    // sender: what the transport tells of the request's other end; none when not given.
    Answer Request(int32_t verb, const std::string& uri, const std::string& body = std::string(),
                   SenderLookup sender = SenderLookup()) {
        ResourceRequest request;
        request.verb = verb;
        request.uri = uri;
        request.body = body;
        request.findSender = std::move(sender);
        OwnedReply reply;
        database_->Dispatch(request, reply.Get());
        Answer answer;
        answer.status = reply.Status();
        answer.text = reply.Body();
        if (!answer.text.empty()) {
            json::Reader::Read(answer.body, answer.text);
        }
        return answer;
    }

    ResourceGarbageCollector::Ptr collector_;
    ResourceDatabase* database_ = nullptr;
    ResourcePtr root_;
};

}  // namespace Duvaz::ProductTesting
