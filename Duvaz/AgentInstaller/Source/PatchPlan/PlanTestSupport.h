// The fixture of the plan section tests: a scratch folder with a 0700 temporary data folder, archives
// that join this thread's run, a plan file begun with "<install>", and the checks of its bytes
// (golden text, well-formed XML by xmlwf).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Script/BufferedTextFile.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/Script/LocalizationTable.h"
#include "Duvaz/AgentInstaller/Source/Script/SymbolTable.h"
#include "Duvaz/AgentInstaller/Source/PatchPlan/PatchArchive.h"
#include "Duvaz/AgentInstaller/Source/PatchPlan/PatchPlanTestSupport.h"
#include "Duvaz/AgentInstaller/Source/PatchPlan/PatcherSpecific.h"
#include "System/File/FileTestSupport.h"
#include "System/Kevra/SFile.h"

namespace PatchPlanTesting {

// Partial archives "part<index>-<first>-<second>.KVR"; the numbers of a "patch-<a>-<b>.KVR" name.
class PlanPatcher : public TestPatcher {
public:
    std::string GetPartialArchiveName(int32_t index, int32_t first, int32_t second) override {
        return FormatText("part%d-%d-%d.KVR", index, first, second);
    }
    void ParsePatchArchiveName(const char* fileName, int32_t* first, int32_t* second) override {
        std::sscanf(fileName, "patch-%d-%d", first, second);
    }
    std::string GetPatchNotesFileName(const char* language) override {
        return FormatText("Notes\\patch-%s.txt", language);
    }
};

inline std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// xmlwf prints nothing for a well-formed document.
inline void ExpectWellFormed(const std::string& path) {
    const std::string command = "xmlwf '" + path + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[512];
    size_t count;
    while ((count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        output.append(buffer, count);
    }
    EXPECT_EQ(::pclose(pipe), 0) << output;
    EXPECT_EQ(output, "") << path;
}

// The plan with the test key's text, made for each process, as "$KEY".
inline std::string MaskPublicKey(std::string text) {
    const std::string marker = "<replace symbol=\"PublicKey\" with=\"";
    const size_t start = text.find(marker);
    if (start != std::string::npos) {
        const size_t from = start + marker.size();
        const size_t end = text.find('"', from);
        EXPECT_EQ(end - from, 529u);
        EXPECT_EQ(text.compare(end - 8, 8, "/ARCHIVE"), 0);
        text.replace(from, end - from, "$KEY");
    }
    return text;
}

inline PatchLanguageList Languages(const std::vector<std::string>& codes) {
    PatchLanguageList list{};
    for (size_t i = 0; i < codes.size() && i < list.size(); ++i) {
        std::snprintf(list[i].data(), list[i].size(), "%s", codes[i].c_str());
    }
    return list;
}

class PlanTest : public Zentrova::File::Testing::ScratchTest {
protected:
    void SetUp() override {
        ScratchTest::SetUp();
        InstallerLocalization::Instance().Clear();
        Symbols::Instance().Clear();
        std::filesystem::create_directories(Path("temp"));
        ::chmod(Path("temp").c_str(), 0700);
        SetInstallerTempDataFolder(Path("temp"));
        std::filesystem::create_directories(Path("game"));
        game_ = Path("game") + "/";
    }
    void TearDown() override {
        scopes_.clear();
        for (uint64_t handle : archives_) {
            SFileCloseArchive(handle);
        }
        archives_.clear();
        SetInstallerTempDataFolder("");
        InstallerLocalization::Instance().Clear();
        Symbols::Instance().Clear();
        ScratchTest::TearDown();
    }
    // An archive at the scratch path, open and in this thread's run.
    uint64_t OpenArchive(const std::string& name, const std::vector<TestFile>& files) {
        const std::string path = Path(name);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        EXPECT_TRUE(WriteFile(path, BuildPatchArchive(files)));
        uint64_t handle = 0;
        EXPECT_TRUE(SFileOpenArchive(path.c_str(), 1000, 0x8000, &handle)) << path;
        archives_.push_back(handle);
        scopes_.push_back(std::make_unique<RunArchiveScope>(handle));
        return handle;
    }
    // A plan file that holds "<install>".
    void Begin() {
        ASSERT_FALSE(plan_.Create(Path("plan.xml")).IsFailure());
        ASSERT_FALSE(plan_.WriteLine("<install>").IsFailure());
    }
    // Closes the plan with count archive closings and answers its bytes, the scratch root as "$ROOT".
    std::string Finish(int32_t count, const std::string& path = "") {
        EXPECT_EQ(patcher_.WriteClosingSection(plan_, count).code, kInstallerSuccess);
        const std::string file = path.empty() ? Path("plan.xml") : path;
        ExpectWellFormed(file);
        return Normalized(ReadBytes(file));
    }
    std::string Normalized(const std::string& text) const {
        std::string root = Path("");
        root.pop_back();
        std::string out = ReplaceAll(text, root, "$ROOT");
        return ReplaceAll(out, ConvertToInstallerPath(root), "$ROOT");
    }

    PlanPatcher patcher_;
    BufferedTextFile plan_;
    std::string game_;
    std::vector<uint64_t> archives_;
    std::vector<std::unique_ptr<RunArchiveScope>> scopes_;
};

}  // namespace PatchPlanTesting
