// A streaming session for the tests: content served by the scripted range server, an install folder
// whose manifest names it, streaming started on that manifest with the waits shortened, and every
// switch put back afterwards.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "System/File/File.h"
#include "System/Kevra/SFile.h"
#include "System/Streaming/FetchQueue.h"
#include "System/Streaming/FileLayer.h"
#include "System/Streaming/ManifestInfo.h"
#include "System/Streaming/PartialFile.h"
#include "System/Streaming/SharedBitfield.h"
#include "System/Streaming/Startup.h"
#include "System/Streaming/StreamingTestSupport.h"
#include "System/Streaming/Transport.h"

namespace Zentrova::Streaming::Testing {

// Puts every switch and seam of the streaming storage back to its start value.
inline void ResetStreamingState() {
    ShutdownStreaming();
    ReleaseManifest();
    Storage::ResetBitfieldFactory();
    Storage::SetSlotSize(16384);
    Storage::SetBitfieldFlushInterval(28000);
    SetStorageWritesAllowed(false);
    SetMarkOnlyWrites(false);
    SetFlushOnClose(true);
    SetRetryDelays(250, 30000);
    SetSyncWaitLimit(3600000);
    SetWorkerStep(100);
    UnblockTransfers();
    Transport::SetTimeout(10000);
    Kevra::SetReadMode(1);
}

class StreamingSession : public ScratchTest {
protected:
    void SetUp() override {
        ScratchTest::SetUp();
        content_ = Path("content");
        install_ = Path("install");
        std::filesystem::create_directories(content_ + "/files");
        std::filesystem::create_directories(install_);
        server_ = std::make_unique<RangeServer>(content_);
        ResetStreamingState();
        SetRetryDelays(20, 200);
        SetWorkerStep(20);
    }
    void TearDown() override {
        ResetStreamingState();
        servers_.clear();
        server_.reset();
        ScratchTest::TearDown();
    }

    // Puts data on the servers as "files/<leaf name>" and answers the manifest entry of the local name.
    std::string Serve(const std::string& localName, const std::string& data, const std::string& extraLines = "") {
        const std::string name = std::filesystem::path(localName).filename().string();
        WriteWhole(content_ + "/files/" + name, data);
        return "file=" + localName + "\n\tname=" + name + "\n\tsize=" + std::to_string(data.size()) +
               "\n\tpath=files\n\tfileversion=1\n" + extraLines;
    }
    // The same with the transport encoding: blocks of md5Size bytes with their digests, in pieces of
    // splitSize data bytes.
    std::string ServeEncoded(const std::string& localName, const std::string& data, size_t md5Size,
                             size_t splitSize, const std::string& extraLines = "") {
        const std::string name = std::filesystem::path(localName).filename().string();
        const std::vector<std::string> pieces = EncodePieces(data, md5Size, splitSize);
        for (size_t i = 0; i < pieces.size(); ++i) {
            WriteWhole(content_ + "/files/" + name + "." + std::to_string(i), pieces[i]);
        }
        transports_ += "transport=enc" + name + "\n\tmd5size=" + std::to_string(md5Size) +
                       "\n\tsplitsize=" + std::to_string(splitSize) + "\n";
        return "file=" + localName + "\n\tname=" + name + "\n\tsize=" + std::to_string(data.size()) +
               "\n\tpath=files\n\tfileversion=1\n\ttransportitem=enc" + name + "\n" + extraLines;
    }
    // Another server over the same content.
    RangeServer& AddServer() {
        servers_.push_back(std::make_unique<RangeServer>(content_));
        return *servers_.back();
    }
    std::string ServerLines(const std::string& id, const RangeServer& server, const std::string& extra = "") const {
        return "server=" + id + "\n\tlocation=" + server.Base() + "\n" + extra;
    }
    // The manifest: serverLines, or the main server alone.
    std::string Manifest(const std::string& fileLines, const std::string& serverLines = "") const {
        return "version=2\n" + (serverLines.empty() ? ServerLines("main", *server_) : serverLines) +
               "serverpath=files\n\tpath=files/\n" + transports_ + fileLines;
    }
    bool Start(const std::string& fileLines, const std::string& serverLines = "") {
        WriteWhole(install_ + "/game.mfil", Manifest(fileLines, serverLines));
        return InitializeStreaming((install_ + "/game.mfil").c_str(), install_.c_str(), nullptr, nullptr);
    }
    std::string Local(const std::string& relative) const { return install_ + "/" + relative; }

    File::FileHandle* OpenStreamed(const std::string& relative) {
        File::FileHandle* handle = nullptr;
        EXPECT_TRUE(File::Open(Local(relative).c_str(), File::kModeRead | File::kModeShareRead, &handle))
            << LastMessage();
        return handle;
    }
    // The bytes a positioned read gives ("<failed>" when it fails).
    static std::string ReadAt(File::FileHandle* handle, uint64_t offset, uint32_t count) {
        std::string bytes(count, '\0');
        uint32_t done = count;
        if (!File::ReadAt(handle, bytes.data(), static_cast<int64_t>(offset), &done, 0)) {
            return "<failed>";
        }
        bytes.resize(done);
        return bytes;
    }
    // The server's recorded requests of content files, control requests left out.
    static std::vector<std::string> ContentRequests(const RangeServer& server) {
        std::vector<std::string> lines;
        for (const std::string& line : server.Requests()) {
            if (line.rfind("/files/", 0) == 0) {
                lines.push_back(line);
            }
        }
        return lines;
    }

    std::string content_;
    std::string install_;
    std::string transports_;
    std::unique_ptr<RangeServer> server_;
    std::vector<std::unique_ptr<RangeServer>> servers_;
};

}  // namespace Zentrova::Streaming::Testing
