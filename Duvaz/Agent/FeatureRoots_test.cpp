#include "Duvaz/Agent/FeatureRoots.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "Duvaz/Agent/Agent.h"
#include "Duvaz/Async/AsyncTestSupport.h"
#include "Duvaz/Persistence/Persistence.h"

namespace Duvaz {
namespace {

class FeatureRootsTest : public ::testing::Test {
protected:
    void SetUp() override {
        AsyncTesting::LogFolder();
        char pattern[] = "/tmp/duvaz-roots-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        options_.dbPath = folder_ + "/agent.db";
        ResourceDatabase::SetQueueShutdownFunction(nullptr);
    }
    void TearDown() override {
        if (ResourceDatabase* database = ResourceDatabase::Instance()) {
            database->SetSaveFlag(false);
            ResourceDatabase::Shutdown();
        }
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    // The one member of the saved "resource" object of the entry of uri.
    std::string SavedType(const json::Object& top, const std::string& uri) {
        auto entry = top.Find(uri);
        if (entry == top.end()) {
            return "(missing)";
        }
        const json::Object& resource = static_cast<const json::Object&>(entry->element)["resource"];
        return resource.Size() == 1 ? resource.begin()->name : "(not one member)";
    }

    AgentOptions options_;
    std::string folder_;
};

// The type names in "agent.db" are those of the factory's table, and the factory makes exactly the
// table's types again.
TEST_F(FeatureRootsTest, AgentDbUsesTheTypeNamesOfTheTable) {
    ASSERT_NE(OpenAgentResources(options_), nullptr);
    ResourceDatabase::Shutdown();
    std::ifstream file(options_.dbPath);
    std::stringstream text;
    text << file.rdbuf();
    json::Object top;
    json::Reader::Read(top, text.str());

    for (const char* name : kFeatureRoots) {
        const std::string type = std::string(name) == "createshortcut" ? name : std::string(name) + "root";
        EXPECT_EQ(type, SavedType(top, std::string("/") + name)) << name;
        ResourcePtr made = Persistence::CreateResource(type, std::string("/") + name);
        // "register" is made afresh by start-up, never from the file.
        EXPECT_EQ(std::string(name) != "register", static_cast<bool>(made)) << name;
        if (made) {
            EXPECT_EQ(type, made->GetTypeName());
        }
    }
    EXPECT_FALSE(Persistence::CreateResource("createshortcutroot", "/createshortcut"));
    EXPECT_EQ("download", SavedType(top, "/agent/download"));

    // After a restart "/agent/download" is the composite read from the file, a child of "/agent".
    ResourceDatabase* database = OpenAgentResources(options_);
    ASSERT_NE(database, nullptr);
    ResourcePtr download = database->FindResource(UriKey("/agent/download", false));
    ASSERT_TRUE(download);
    EXPECT_NE(dynamic_cast<CompositeResource*>(download.Get()), nullptr);
    EXPECT_EQ(download.Get(),
              database->FindResource(UriKey("/agent", false))->FindChild(UriKey("download", true)).Get());
    EXPECT_EQ("createshortcut", database->FindResource(UriKey("/createshortcut", false))->GetTypeName());
}

}  // namespace
}  // namespace Duvaz
