/*
 * Builds a plain-text profile of the machine from small system files and a few platform calls. The
 * section functions are independent of each other and share no state, and SystemProfileText joins
 * their texts in a fixed order. Inside a section, values are read as text, where empty means not
 * known, and go through Field, which drops the line of an empty value. Missing files therefore
 * shorten the profile instead of failing it. Displays and audio print a sentence of their own when
 * they find no cards.
 */
#include "report-dialog/Core/SystemProfile.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "System/Platform/Socket.h"
#include "System/Platform/System.h"
#include "report-dialog/Core/SystemFacts.h"

namespace {

namespace fs = std::filesystem;
namespace Platform = Zentrova::Platform;

// A file that cannot be opened gives an empty text, just as an empty file does. getline removes
// the newline, and the loop removes the blanks that may stand before it.
std::string FirstLine(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
        line.pop_back();
    }
    return line;
}

void Field(std::string* out, const char* name, const std::string& value) {
    if (!value.empty()) {
        *out += "      ";
        *out += name;
        *out += ": ";
        *out += value;
        *out += "\n";
    }
}

// The format must hold exactly one conversion, and it must take a double, because the compiler
// does not check a format passed as a variable here.
std::string Formatted(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof(text), format, value);
    return text;
}

// Zero stands for a count that is not known, and its empty text makes Field leave the line out.
std::string Count(uint32_t value) { return value != 0 ? std::to_string(value) : std::string(); }

// The space is added only between two texts that are both present: an empty vendor and "20HR" give
// "20HR" without a leading blank.
std::string Joined(const std::string& first, const std::string& second) {
    return first.empty() ? second : second.empty() ? first : first + " " + second;
}

std::string Uptime(const std::string& root) {
    const std::string line = FirstLine(root + "/proc/uptime");
    if (line.empty()) {
        return {};
    }
    // atol stops at the decimal point, so "93784.12 1000.0" gives 93784 seconds: 1 day, then 7384
    // seconds left for 2 hours and 3 minutes, shown as "1 day 2:03".
    const long seconds = std::atol(line.c_str());
    const long days = seconds / 86400;
    const long hours = seconds % 86400 / 3600;
    const long minutes = seconds % 3600 / 60;
    std::string text;
    if (days > 0) {
        text += std::to_string(days) + (days == 1 ? " day " : " days ");
    }
    text += std::to_string(hours) + ":" + (minutes < 10 ? "0" : "") + std::to_string(minutes);
    return text;
}

}  // namespace

std::string HardwareSection(const std::string& root) {
    const SystemFacts facts = ReadSystemFacts(root);
    const fs::path dmi = root + "/sys/class/dmi/id";
    std::string out = "Hardware:\n\n    Hardware Overview:\n\n";
    Field(&out, "Model Name", FirstLine(dmi / "product_name"));
    Field(&out, "Model Version", FirstLine(dmi / "product_version"));
    Field(&out, "Manufacturer", FirstLine(dmi / "sys_vendor"));
    Field(&out, "Board", Joined(FirstLine(dmi / "board_vendor"), FirstLine(dmi / "board_name")));
    Field(&out, "Firmware Version", Joined(FirstLine(dmi / "bios_vendor"), FirstLine(dmi / "bios_version")));
    Field(&out, "Processor Name", facts.cpu.brand.empty() ? facts.cpu.vendorName : facts.cpu.brand);
    // The clock is divided by a decimal 1e9, but the memory below by 1024 three times, so 8388608
    // kB shows as "8.0 GB".
    Field(&out, "Processor Speed",
          facts.clockRateHz != 0 ? Formatted("%.2f GHz", static_cast<double>(facts.clockRateHz) / 1e9) : "");
    Field(&out, "Number of Processors", Count(facts.packages));
    Field(&out, "Logical Processors", Count(facts.logicalCpus));
    Field(&out, "Memory",
          facts.physicalMemory != 0
              ? Formatted("%.1f GB", static_cast<double>(facts.physicalMemory) / (1024.0 * 1024.0 * 1024.0))
              : "");
    return out + "\n";
}

std::string SoftwareSection(const std::string& root) {
    std::string out = "Software:\n\n    System Software Overview:\n\n";
    Platform::OsRelease release;
    // The second path is tried only when the first cannot be read.
    if (Platform::ReadOsRelease((root + "/etc/os-release").c_str(), &release) ||
        Platform::ReadOsRelease((root + "/usr/lib/os-release").c_str(), &release)) {
        Field(&out, "System Version", release.name);
    }
    // The two calls below share this buffer. That works because Field copies the text into the
    // output before the next call overwrites it.
    char text[256];
    Field(&out, "Kernel Version", Platform::KernelRelease(text, sizeof(text)) ? std::string("Linux ") + text : "");
    Field(&out, "Computer Name", Platform::GetMachineHostName(text, sizeof(text)) ? text : "");
    Field(&out, "Time since boot", Uptime(root));
    return out + "\n";
}

std::string DisplaysSection(const std::string& drmFolder) {
    std::vector<fs::path> cards;
    std::vector<fs::path> connectors;
    std::error_code error;
    // The error_code forms keep a missing or unreadable folder from throwing. The loop ends at the
    // first error and keeps the entries found until then.
    for (fs::directory_iterator it(drmFolder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        // Only names that begin with "card" count, which leaves out entries such as "renderD128"
        // and "version". A hyphen then tells a connector, "card0-DP-1", from a card, "card0".
        if (name.rfind("card", 0) != 0) {
            continue;
        }
        (name.find('-') == std::string::npos ? cards : connectors).push_back(it->path());
    }
    // A directory is listed in no particular order, so sorting keeps the output stable. The order
    // is that of text: "card10" comes before "card2".
    std::sort(cards.begin(), cards.end());
    std::sort(connectors.begin(), connectors.end());
    std::string out = "Graphics/Displays:\n\n";
    if (cards.empty()) {
        return out + "    No display adapters found.\n\n";
    }
    for (const fs::path& card : cards) {
        const std::string cardName = card.filename().string();
        out += "    " + cardName + ":\n\n";
        std::error_code linkError;
        // The link is read but not followed, and the last part of its target is the driver's name.
        // A card without the link gets no driver line.
        const fs::path driver = fs::read_symlink(card / "device" / "driver", linkError);
        Field(&out, "Driver", linkError ? std::string() : driver.filename().string());
        Field(&out, "Vendor ID", FirstLine(card / "device" / "vendor"));
        Field(&out, "Device ID", FirstLine(card / "device" / "device"));
        std::string displays;
        for (const fs::path& connector : connectors) {
            const std::string name = connector.filename().string();
            // The hyphen belongs to the prefix: without it "card1" would also claim the connectors
            // of "card10".
            if (name.rfind(cardName + "-", 0) != 0) {
                continue;
            }
            std::string status = FirstLine(connector / "status");
            // Only the first line of the mode list is used. It is often empty, and then the status
            // stands alone.
            const std::string mode = FirstLine(connector / "modes");
            if (!mode.empty()) {
                status += (status.empty() ? "" : ", ") + mode;
            }
            displays += "        " + name.substr(cardName.size() + 1) + ": " + (status.empty() ? "unknown" : status) + "\n";
        }
        if (!displays.empty()) {
            out += "      Displays:\n" + displays;
        }
        out += "\n";
    }
    return out;
}

// The cards file has two lines a card: " 0 [PCH            ]: HDA-Intel - HDA Intel PCH" and its
// long name below it.
std::string AudioSection(const std::string& cardsFile) {
    std::string out = "Audio:\n\n";
    std::ifstream in(cardsFile);
    std::string line;
    bool any = false;
    while (std::getline(in, line)) {
        const size_t open = line.find('[');
        const size_t close = line.find("]:");
        // This also skips the second line of each card, which normally has no bracketed id.
        if (open == std::string::npos || close == std::string::npos || open > close) {
            continue;
        }
        std::string id = line.substr(open + 1, close - open - 1);
        while (!id.empty() && id.back() == ' ') {
            id.pop_back();
        }
        std::string description = line.substr(close + 2);
        // For a description of nothing but blanks the search gives npos, and erase then clears the
        // whole text.
        description.erase(0, description.find_first_not_of(' '));
        std::string driver;
        // The separator includes its spaces, so the hyphen inside "HDA-Intel" does not split the
        // name. Without a separator the whole text stays the description and no driver is shown.
        const size_t dash = description.find(" - ");
        if (dash != std::string::npos) {
            driver = description.substr(0, dash);
            description = description.substr(dash + 3);
        }
        out += "    " + (description.empty() ? id : description) + ":\n\n";
        Field(&out, "Card", id);
        Field(&out, "Driver", driver);
        out += "\n";
        any = true;
    }
    return any ? out : out + "    No sound cards found.\n\n";
}

std::string SystemProfileText(const std::string& root) {
    return HardwareSection(root) + SoftwareSection(root) + DisplaysSection(root + "/sys/class/drm") +
           AudioSection(root + "/proc/asound/cards");
}
