// Fixtures shared by the resource module's tests: a log folder of their own, a live database and
// collector, test resources and request helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "Duvaz/Log/LogTestSupport.h"
#include "Duvaz/Resource/CompositeResource.h"
#include "Duvaz/Resource/GarbageCollector.h"
#include "Duvaz/Resource/ResourceDatabase.h"
#include "Duvaz/Usage/AnalyticsSink.h"
#include "System/Log/Log.h"

namespace Duvaz::Testing {

// A leaf that saves nothing.
class LeafResource : public Resource {
public:
    explicit LeafResource(const std::string& uri, bool persist = true) : Resource(UriKey(uri, persist)) {}
    void SaveState(json::Object& /*out*/) override {}
    std::string GetTypeName() const override { return "leaf"; }
};

class PlainComposite : public CompositeResource {
public:
    explicit PlainComposite(const std::string& uri, bool persist = true) : CompositeResource(UriKey(uri, persist)) {}
};

inline ResourceRequest MakeRequest(int32_t verb, const std::string& uri, const std::string& body = std::string()) {
    ResourceRequest request;
    request.verb = verb;
    request.uri = uri;
    request.body = body;
    return request;
}

// Each test gets a fresh database (no file) and a running collector; the log goes to a folder of
// the test's own.
class ResourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/duvaz-resource-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        Zentrova::Log::SetLogDirectory(folder_.c_str());
        ResourceGarbageCollector::Initialize(collector_);
        ASSERT_TRUE(collector_);
        database_ = ResourceDatabase::Open((folder_ + "/agent.db").c_str(), false, false, false);
        ASSERT_NE(database_, nullptr);
    }

    void TearDown() override {
        ResourceDatabase::Shutdown();
        collector_.Reset();
        Zentrova::Log::CloseAllFiles(0);
        Zentrova::Log::SetLogDirectory(nullptr);
        std::error_code error;
        std::filesystem::remove_all(folder_, error);
    }

    // Stops the collector, so every queued node is destroyed before the answer.
    void StopCollector() { collector_.Reset(); }

    // This run's "Logs/Duvaz.log", stamped as the agent's log front end names it.
    std::string LogText() { return ReadRunLog(kDuvazLog); }

    int32_t Dispatch(OwnedReply& reply, int32_t verb, const std::string& uri, const std::string& body = "") {
        return database_->Dispatch(MakeRequest(verb, uri, body), reply.Get());
    }

    std::string folder_;
    ResourceGarbageCollector::Ptr collector_;
    ResourceDatabase* database_ = nullptr;
};

}  // namespace Duvaz::Testing
