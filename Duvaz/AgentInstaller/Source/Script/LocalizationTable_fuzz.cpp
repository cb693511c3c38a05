// Bytes as the text of a localization table (a downloaded tome or an argument file), then the
// expansion and formatting of every token it names.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/Script/LocalizationTable.h"
#include "Duvaz/AgentInstaller/Source/Script/TextReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    InstallerLocalization& table = InstallerLocalization::Instance();
    table.Clear();
    TextReader reader;
    reader.Open(data, size);
    table.ReadTable(reader);

    // The names, read the way the table reads them.
    std::vector<std::string> names;
    TextReader lines;
    lines.Open(data, size);
    while (!lines.IsAtEnd() && names.size() < 256) {
        lines.SkipBlanks();
        std::string name = lines.ReadToken();
        lines.ReadLine();
        if (!name.empty() && name[0] != '#') {
            names.push_back(name);
        }
    }

    std::string text(reinterpret_cast<const char*>(data), size);
    table.Expand(text);
    for (const std::string& name : names) {
        std::string token = "{" + name + "}";
        table.Expand(token + token);
        // A caller's format carries the conversions of the names it uses, with matching arguments.
        std::vector<std::string_view> conversions;
        if (!ListPrintfConversions(token, conversions) || conversions.size() > 1) {
            continue;
        }
        if (conversions.empty()) {
            FormatLocalizedString(token.c_str());
        } else if (conversions[0] == "%s") {
            FormatLocalizedString(token.c_str(), "argument");
        } else if (conversions[0] == "%d") {
            FormatLocalizedString(token.c_str(), 42);
        } else if (conversions[0] == "%.1f") {
            FormatLocalizedString(token.c_str(), 1.5);
        }
        GetPrettyName(name);
    }
    return 0;
}
