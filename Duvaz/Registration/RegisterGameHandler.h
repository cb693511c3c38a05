// The work of one registration: the instruction document from its source, the candidate folders
// (the document's "install_dir", else the sub-folders of its search folders and of the folders that
// hold registered games, and a folder named in the registry emulation), a kind for each folder, and
// the found games registered as "/game/<uid>" (or a known game moved to the folder it now lies in).
// Runs on one thread; products, games and the database change only through their own locks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Duvaz/Json/Elements.h"
#include "Duvaz/Product/Product.h"
#include "Duvaz/Registration/InstructionFinders.h"
#include "System/File/Stack.h"

namespace Duvaz {

struct RegisterInstructions;

struct FoundGame {
    enum Kind : int32_t { kRegistered = 0, kMarked = 1, kBadMarker = 2, kUnmarked = 3, kNoMatch = 4 };
    int32_t kind = kNoMatch;
    ProductPtr product;
    std::string uri;  // "/game/<uid>" once registered
};

class RegisterGameHandler : public Zentrova::Lock::RefCounted {
public:
    explicit RegisterGameHandler(const InstructionFinderPtr& finder) : finder_(finder) {}

    // 0, or: the source's error; 2800 nothing found; 2410 nothing registered for a conflict; 2311
    // instructions without "valid_uids". A game-list registration answers 0 once every code ran.
    int32_t Run();
    // The registered games (the first one's members, or "games" for a game list).
    void WriteResult(json::Object& out);
    // The version refresh of every registered product (flag word 14).
    void RefreshProducts();

    const std::string& GetConflictUri() const { return conflictUri_; }
    const std::vector<FoundGame>& GetRegistered() const { return registered_; }
    const std::vector<std::string>& GetFolders() const { return folders_; }
    InstructionFinder& GetFinder() { return *finder_; }

    // The steps, open for tests.
    void BuildCandidateFolders();
    int32_t ClassifyFolder(const std::string& folder);

private:
    int32_t ProcessProductCode(const std::string& code);
    void NewCandidate();
    void MatchFolders(RegisterInstructions& record);
    bool RegisterNewGame(FoundGame& game);
    bool RegisterEntry(FoundGame& game);
    void RegisterGameList(const std::string& region);
    bool IsGameList() const { return !finder_->productCodes.empty(); }

    ProductPtr candidate_;
    InstructionFinderPtr finder_;
    std::vector<std::string> validUids_;
    std::vector<std::string> folders_;
    std::string conflictUri_;
    json::Object instructions_;
    std::string installDir_;
    std::vector<FoundGame> found_;
    std::vector<FoundGame> registered_;
    Zentrova::File::StackRef localStack_{nullptr};
};
using RegisterGameHandlerPtr = Zentrova::Lock::RefPtr<RegisterGameHandler>;

}  // namespace Duvaz
