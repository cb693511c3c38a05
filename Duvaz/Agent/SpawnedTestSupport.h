// A resource tree with "/" and "/spawned" for the tests of spawned agents and of the elevated
// operations' client: requests dispatched as the front end would, registrations of children.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "Duvaz/Agent/Spawned.h"
#include "Duvaz/Async/AsyncTestSupport.h"
#include "Duvaz/Json/Json.h"
#include "Duvaz/Json/Reader.h"
#include "Duvaz/Resource/ResourceDatabase.h"
#include "Duvaz/Service/ClientRegistry.h"
#include "Duvaz/Service/ClientToken.h"

namespace Duvaz {

class SpawnedTreeTest : public ::testing::Test {
public:
    void SetUp() override {
        AsyncTesting::LogFolder();
        ResourceDatabase::SetQueueShutdownFunction(nullptr);
        database_ = ResourceDatabase::Open("", false, false, false);
        root_ = new RootResource();
        database_->Insert(UriKey("/", true), NodePtr(root_.Get()));
        spawned_ = new SpawnedRootResource();
        root_->AddChild(ResourcePtr(spawned_.Get()));
    }
    void TearDown() override {
        spawned_.Reset();
        root_.Reset();
        ResourceDatabase::Shutdown();
    }

    // A token of the client registry for the process.
    static ClientToken TokenOf(int32_t pid) {
        ClientToken token{};
        EXPECT_TRUE(IssueClientToken("duvaz_agent_test", &token, pid));
        return token;
    }

    // The status; the parsed answer into *answer when given.
    int32_t Send(int32_t verb, const std::string& uri, const ClientToken& token, const std::string& body = "",
                 json::Object* answer = nullptr) {
        ResourceRequest request;
        request.verb = verb;
        request.uri = uri;
        request.body = body;
        request.token = token;
        OwnedReply reply;
        database_->Dispatch(request, reply.Get());
        if (answer != nullptr) {
            answer->Clear();
            const std::string text = reply.Body();
            if (!text.empty()) {
                json::Reader::Read(*answer, text);
            }
        }
        return reply.Status();
    }

    // Registers a child of the process; its "response_uri", or the status when it failed.
    std::string Register(int32_t pid, int32_t port = 7001, bool admin = false, const std::string& version = "1.0.0.1") {
        const std::string body = "{\"pid\": " + std::to_string(pid) + ", \"version\": \"" + version + "\", \"admin\": " +
                                 (admin ? "true" : "false") + ", \"port\": " + std::to_string(port) +
                                 ", \"authorization\": \"0123456789ABCDEF0123456789ABCDEF\", \"type\": \"retail\"}";
        json::Object answer;
        const int32_t status = Send(kVerbPost, "/spawned", TokenOf(pid), body, &answer);
        std::string uri;
        if (status != 200 || !Json::GetString(answer, "response_uri", uri)) {
            return "status " + std::to_string(status);
        }
        return uri;
    }

    SpawnedAgentPtr AgentOf(const std::string& name) {
        ResourcePtr child = spawned_->FindChild(UriKey(name, false));
        auto* resource = dynamic_cast<SpawnedResource*>(child.Get());
        return resource != nullptr ? resource->Agent() : SpawnedAgentPtr();
    }

    ResourceDatabase* database_ = nullptr;
    Zentrova::Lock::RefPtr<RootResource> root_;
    Zentrova::Lock::RefPtr<SpawnedRootResource> spawned_;
};

}  // namespace Duvaz
