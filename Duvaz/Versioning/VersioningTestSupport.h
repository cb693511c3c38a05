// A patch service for the versioning tests, in process: version POSTs to "/patch" get the scripted
// answers in turn (the last one repeats), every other path is a file of the service or a 404, and each
// request is recorded. Files are stored under names that carry their true MD5, as the content servers
// keep them. The downloads of a test use one attempt and short time-outs.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Duvaz/Settings/Settings.h"
#include "Duvaz/Util/Util.h"
#include "System/Hash/Digest.h"
#include "System/URL/TestServer.h"

namespace Duvaz::Testing {

using Zentrova::URL::Test::RecordedRequest;
using Zentrova::URL::Test::Reply;
using Zentrova::URL::Test::TestServer;

inline std::string Md5Hex(const std::string& text) {
    uint8_t digest[16];
    Zentrova::MD5::Hash(digest, text.data(), text.size());
    char hex[33];
    Util::DigestToHex(digest, hex, sizeof(hex));
    return hex;
}

// The downloads of the tests: one attempt each, a short time-out.
inline void UseQuickDownloads() {
    Settings::Instance().ApplyXml(
        "<settings><setting name=\"url_retry\" value=\"1\"/><setting name=\"url_timeout\" value=\"5000\"/>"
        "<setting name=\"url_connection_timeout\" value=\"1000\"/></settings>");
}

class FakePatchService {
public:
    FakePatchService() : server_([this](const RecordedRequest& request) { return Answer(request); }) {}

    std::string Url(const std::string& path) const { return server_.Url(path); }
    std::string PatchUrl() const { return server_.Url("/patch"); }
    // The host as the content server lists name it.
    std::string Host() const { return "127.0.0.1:" + std::to_string(server_.Port()); }

    // The answers of the next version POSTs, in order; the last one stays.
    void AnswerPosts(std::vector<Reply> replies) {
        std::lock_guard<std::mutex> guard(mutex_);
        answers_.assign(replies.begin(), replies.end());
    }
    void AnswerPosts(const std::string& document) { AnswerPosts({Reply::Ok(document)}); }

    void Serve(const std::string& path, const std::string& body) {
        std::lock_guard<std::mutex> guard(mutex_);
        files_[path] = body;
    }
    // body under folder + prefix + its MD5 + suffix; answers the path.
    std::string ServeNamed(const std::string& folder, const std::string& prefix, const std::string& suffix,
                           const std::string& body) {
        const std::string path = folder + prefix + Md5Hex(body) + suffix;
        Serve(path, body);
        return path;
    }

    std::vector<RecordedRequest> Requests() { return server_.Requests(); }
    std::vector<std::string> PostBodies() {
        std::vector<std::string> bodies;
        for (const RecordedRequest& request : server_.Requests()) {
            if (request.method == "POST") {
                bodies.push_back(request.body);
            }
        }
        return bodies;
    }
    // How often path was asked for with GET.
    int Fetches(const std::string& path) {
        int count = 0;
        for (const RecordedRequest& request : server_.Requests()) {
            count += request.method == "GET" && request.target == path ? 1 : 0;
        }
        return count;
    }

private:
    Reply Answer(const RecordedRequest& request) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (request.method == "POST" && request.target == "/patch") {
            if (answers_.empty()) {
                return Reply::Status(404);
            }
            Reply reply = answers_.front();
            if (answers_.size() > 1) {
                answers_.pop_front();
            }
            return reply;
        }
        const auto file = files_.find(request.target);
        return file != files_.end() ? Reply::Ok(file->second) : Reply::Status(404);
    }

    std::mutex mutex_;
    std::deque<Reply> answers_;
    std::map<std::string, std::string> files_;
    TestServer server_;
};

// One answer record: <record program=".." component="..">value</record>.
inline std::string AnswerRecord(const std::string& program, const std::string& component, const std::string& value) {
    return "<record program=\"" + program + "\" component=\"" + component + "\" version=\"1\">" + value +
           "</record>";
}

inline std::string AnswerDocument(const std::string& records) { return "<version program=\"x\">" + records + "</version>"; }

}  // namespace Duvaz::Testing
