// Feeds arbitrary bytes to the patch service's answer reader as the answer to a fixed list of
// records, then splits every answer text into its pieces and checks them as a load would.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Duvaz/DownloadEngine/RemoteConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using Version::ComponentRecord;
    using Version::FourCharCode;
    static const std::vector<ComponentRecord> sent{
        ComponentRecord(FourCharCode::FromString("Rero"), FourCharCode::FromString("cdn"), "", ""),
        ComponentRecord(FourCharCode::FromString("WoW"), FourCharCode::FromString("enUS"), "", "retail")};
    Version::ComponentAnswers answers;
    if (!Version::ReadComponentAnswers(reinterpret_cast<const char*>(data), size, sent, &answers)) {
        return 0;
    }
    if (answers.size() > sent.size()) {
        std::abort();
    }
    Downloader::RemoteConfig config(nullptr, FourCharCode::FromString("WoW"));
    config.SetAnswers(answers);
    for (const auto& [record, text] : answers) {
        const std::list<std::string> pieces = Downloader::SplitComponentAnswer(text);
        if (pieces.empty()) {
            std::abort();
        }
        if (pieces.size() == 4) {
            const std::vector<std::string> values(pieces.begin(), pieces.end());
            if (Downloader::AnswerPiecesAreSafe(values[3], values[1], values[2]) &&
                values[3].find('/') != std::string::npos) {
                std::abort();
            }
        }
    }
    std::list<std::string> values;
    config.FindComponentValues(FourCharCode::FromString("WoW"), FourCharCode::FromString("enUS"), &values);
    return 0;
}
