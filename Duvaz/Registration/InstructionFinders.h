// Where a registration gets its instruction document: the game blob of one product from the patch
// service, the list of products the patch service says to register ("dgst"), a URL, or the POST
// body itself. Each finder also names the registration's task.
//
// URLs from clients are taken only when they lead to the patch service or a host the agent trusts
// for it (IsTrustedInstructionUrl): the patch service's endpoints (every region, the public test and
// the region test host, on its port), a content host it announced (NoteAnnouncedContentHosts), or a
// host of the setting "register_instruction_hosts" (comma-separated).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "Duvaz/Json/Elements.h"
#include "System/Lock/Lock.h"

namespace Duvaz {

class InstructionFinder : public Zentrova::Lock::RefCounted {
public:
    ~InstructionFinder() override = default;
    // Fills document; an error number, 0 on success.
    virtual int32_t GetInstructions(json::Object* document) = 0;
    // The document of one product code of a game-list registration; others do nothing (0).
    virtual int32_t GetProductInstructions(json::Object* /*document*/, const std::string& /*code*/) { return 0; }
    virtual std::string GetName() = 0;
    virtual void Cancel() = 0;
    // Whether a cancel asked the registration to stop.
    virtual bool IsCancelled() const { return false; }

    // The product codes of a game-list registration; empty for every other finder.
    std::vector<std::string> productCodes;
};
using InstructionFinderPtr = Zentrova::Lock::RefPtr<InstructionFinder>;

class GameListInstructionFinder : public InstructionFinder {
public:
    explicit GameListInstructionFinder(std::string patchUrl) : patchUrl_(std::move(patchUrl)) {}
    int32_t GetInstructions(json::Object* document) override;
    int32_t GetProductInstructions(json::Object* document, const std::string& code) override;
    std::string GetName() override { return "locate_all"; }
    void Cancel() override { cancelled_ = true; }
    bool IsCancelled() const override { return cancelled_; }

private:
    std::string patchUrl_;
    std::atomic<bool> cancelled_{false};
};

class GameBlobInstructionFinder : public InstructionFinder {
public:
    GameBlobInstructionFinder(std::string product, std::string patchUrl, std::string localeHint, std::string regionHint,
                              std::string installDir);
    int32_t GetInstructions(json::Object* document) override;
    std::string GetName() override { return name_; }
    void Cancel() override {}

private:
    std::string product_;
    std::string patchUrl_;
    std::string localeHint_;
    std::string regionHint_;
    std::string installDir_;
    std::string name_;
};

class UrlInstructionFinder : public InstructionFinder {
public:
    UrlInstructionFinder(std::string uid, std::string url) : uid_(std::move(uid)), url_(std::move(url)) {}
    int32_t GetInstructions(json::Object* document) override;
    std::string GetName() override { return uid_; }
    void Cancel() override { cancelled_ = true; }

private:
    std::string uid_;
    std::string url_;
    std::atomic<bool> cancelled_{false};
};

class JsonInstructionFinder : public InstructionFinder {
public:
    JsonInstructionFinder(std::string uid, const json::Object& body) : uid_(std::move(uid)), body_(body) {}
    int32_t GetInstructions(json::Object* document) override;
    std::string GetName() override { return uid_; }
    void Cancel() override {}

private:
    std::string uid_;
    json::Object body_;
};

// The configuration blob of one product (tags: the platform word) as an instruction document:
// its "register_game_info", with the blob's "supported_locales" and the whole blob as "config".
int32_t GetBlobInstructions(const std::string& patchUrl, const std::string& product, json::Object* document);

// Whether a client's instruction or patch URL may be fetched (see the file comment).
bool IsTrustedInstructionUrl(const std::string& url);
// Content hosts the patch service answered ('|'-separated), trusted from now on.
void NoteAnnouncedContentHosts(const std::string& hosts);

}  // namespace Duvaz
