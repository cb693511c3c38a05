/*
 * Keeps the arguments in one process-wide table, with a string for each number and a separate list
 * that collects the values of the repeatable one.
 */
#include "Duvaz/AgentInstaller/Source/Script/InstallerArgs.h"

#include <array>

namespace {

struct ArgumentTable {
    std::array<std::string, InstallerArgs::kCount> texts;
    std::vector<std::string> repeated;
};

// Built on the first call, so it is ready even for callers that run during static initialisation.
ArgumentTable& Table() {
    static ArgumentTable table;
    return table;
}

bool InRange(int number) { return number >= 0 && number < InstallerArgs::kCount; }

}  // namespace

void InstallerArgs::Set(const char* text, int number) {
    if (!InRange(number)) {
        return;
    }
    std::string value = text != nullptr ? text : "";
    if (number == kRepeated) {
        Table().repeated.push_back(value);
    }
    // Has to come after the push_back, because the move leaves value without a dependable content.
    Table().texts[static_cast<size_t>(number)] = std::move(value);
}

const char* InstallerArgs::Get(int number) {
    return InRange(number) ? Table().texts[static_cast<size_t>(number)].c_str() : "";
}

const std::vector<std::string>& InstallerArgs::GetRepeatedValues() { return Table().repeated; }

void InstallerArgs::Clear() {
    for (std::string& text : Table().texts) {
        text.clear();
    }
    Table().repeated.clear();
}
