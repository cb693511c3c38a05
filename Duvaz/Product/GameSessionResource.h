// "/gamesession": a client starts a game with POST {"uid": ..., "run64bit": ..., "launch_arguments":
// [...]}; the launched game becomes the session resource "/gamesession/<uid>/<id>" (GET: its pid,
// launch path and arguments; DELETE: the game is killed and forgotten) below the tracker
// "/gamesession/<uid>" (DELETE: every session of the game). Trackers and sessions are never stored in
// "agent.db": the product stores its running sessions and publishes them again after a restart.
//
// A super-user agent launches the game as the user of the client that asked (the kernel's owner of
// the connection); when that user cannot be told, nothing is launched (2115).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "Duvaz/Product/Product.h"
#include "Duvaz/Resource/CompositeResource.h"

namespace Duvaz {

class GameSessionRootResource : public BaseRootResource {
public:
    explicit GameSessionRootResource(const UriKey& key) : BaseRootResource(key) {}
    std::string GetTypeName() const override { return "gamesessionroot"; }
    void OnPost(const RequestContext& context, ResourceResponse& response) override;

    // The tracker of the product's uid (made when missing), then its session resource of id (made when
    // missing, else following the product's session of that id now), one caller at a time.
    void AddSession(const ProductPtr& product, int32_t id);
    // Removes the tracker of the product's uid; its games keep running, forgotten.
    void RemoveTracker(const ProductPtr& product);

private:
    // Makes a look-up and the addition that follows one step. Taken before every lock of the tree: a
    // composite's child-map lock cannot be held over an addition, which takes the node lock first.
    std::mutex addMutex_;
};

// "/gamesession/<uid>": the sessions of one game.
class SessionTracker : public CompositeResource {
public:
    SessionTracker(const UriKey& key, const ProductPtr& product) : CompositeResource(key), product_(product) {}
    void SaveState(json::Object& /*out*/) override {}
    // Every session's DELETE (its game killed), then the tracker goes with them.
    bool OnDelete(const RequestContext& context, ResourceResponse* response) override;
    // Called by the root's AddSession only, under its addition lock.
    void AddInstance(int32_t id, uint64_t serial);

private:
    ProductPtr product_;
};

// "/gamesession/<uid>/<id>".
class SessionInstance : public Resource {
public:
    SessionInstance(const UriKey& key, int32_t id, const ProductPtr& product, uint64_t serial)
        : Resource(key), id_(id), product_(product), serial_(serial) {}
    void SaveState(json::Object& /*out*/) override {}
    void OnGet(const RequestContext& context, ResourceResponse& response) override;
    // Kills the game when it runs (and still is the game), forgets the session; 200.
    bool OnDelete(const RequestContext& context, ResourceResponse* response) override;
    // With links the session object, else {"link": URI}.
    void Serialize(json::Object& out, int32_t depth, const std::string& name) override;
    // The resource's last reference forgets its session, whose game keeps running.
    void OnFinalRelease() override;
    // The product's session of this id is now another one (a later launch took the id).
    void Follow(uint64_t serial) { serial_.store(serial); }

private:
    const int32_t id_;
    ProductPtr product_;
    std::atomic<uint64_t> serial_;
};

// The resource class of "/gamesession" (start-up and the load of "agent.db").
ResourcePtr MakeGameSessionRoot(const UriKey& key);

}  // namespace Duvaz
