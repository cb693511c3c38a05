/*
 * Gathers facts about the machine and lays them out as indented "name: value" lines under three
 * headings. Platform calls and the first lines of small kernel files supply the values. A reading
 * that fails turns into an empty string, and the shared line writer leaves such a line out, so a
 * partial profile still comes out well formed. The displays part takes its folder as a parameter,
 * so it can be run on a made-up tree.
 */
#include "log-reporter/FaultpostCore/SystemProfile.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "System/Platform/Memory.h"
#include "System/Platform/Socket.h"
#include "System/Platform/System.h"
#include "System/System/System.h"

namespace Faultpost {

namespace {

namespace fs = std::filesystem;
namespace Platform = Zentrova::Platform;
namespace System = Zentrova::System;

// The stream's state isn't checked: a file that is missing or can't be read leaves the line empty,
// which the callers take as "no value". The line's LF is dropped.
std::string FirstLine(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// Appends nothing for an empty value, so callers pass "" for a failed reading and need no branch
// of their own.
void Field(std::string* out, const char* name, const std::string& value) {
    if (!value.empty()) {
        *out += "      ";
        *out += name;
        *out += ": ";
        *out += value;
        *out += "\n";
    }
}

std::string Formatted(const char* format, double value) {
    char text[64];
    // snprintf ends the text within the 64 bytes, cutting a longer result.
    std::snprintf(text, sizeof(text), format, value);
    return text;
}

// Zero stands for an unknown count and becomes "", which makes Field leave the line out.
std::string Count(uint32_t value) { return value != 0 ? std::to_string(value) : std::string(); }

std::string Uptime() {
    const std::string line = FirstLine("/proc/uptime");
    if (line.empty()) {
        return {};
    }
    // atol stops at the decimal point, so fractions of a second are dropped. A line that begins
    // with 93784.52 gives 93784 seconds and the text "1 day 2:03".
    const long seconds = std::atol(line.c_str());
    const long days = seconds / 86400;
    const long hours = seconds % 86400 / 3600;
    const long minutes = seconds % 3600 / 60;
    std::string text;
    if (days > 0) {
        text += std::to_string(days) + (days == 1 ? " day " : " days ");
    }
    // Only the minutes are padded to two digits; the hours are what remains after whole days, 0 to
    // 23.
    text += std::to_string(hours) + ":" + (minutes < 10 ? "0" : "") + std::to_string(minutes);
    return text;
}

std::string HardwareSection() {
    std::string out = "Hardware:\n\n    Hardware Overview:\n\n";
    // One buffer serves each text reading below. Field receives a std::string made from it, so the
    // next call may overwrite it.
    char text[256];
    Field(&out, "Model Name", System::GetModel(text, sizeof(text)) ? text : "");
    Field(&out, "Manufacturer", System::GetManufacturer(text, sizeof(text)) ? text : "");
    Field(&out, "Processor Name", System::GetCpuBrand(text, sizeof(text)) ? text : "");
    const uint64_t hertz = System::GetCpuFrequency();
    // The clock is in decimal units: 3600000000 hertz prints as "3.60 GHz".
    Field(&out, "Processor Speed", hertz != 0 ? Formatted("%.2f GHz", static_cast<double>(hertz) / 1e9) : "");
    Field(&out, "Number of Processors", Count(System::GetPackageCount()));
    Field(&out, "Total Number of Cores", Count(System::GetProcessorCount()));
    Field(&out, "Logical Processors", Count(System::GetLogicalCpuCount()));
    // Memory is divided by 1024 three times, so 17179869184 bytes print as "16.0 GB".
    const uint64_t memory = Platform::PhysicalMemoryBytes();
    Field(&out, "Memory",
          memory != 0 ? Formatted("%.1f GB", static_cast<double>(memory) / (1024.0 * 1024.0 * 1024.0)) : "");
    return out + "\n";
}

std::string SoftwareSection() {
    std::string out = "Software:\n\n    System Software Overview:\n\n";
    System::OsVersion version;
    if (System::GetOsVersion(&version)) {
        Field(&out, "System Version", version.productName);
    }
    char text[256];
    Field(&out, "Kernel Version", Platform::KernelRelease(text, sizeof(text)) ? std::string("Linux ") + text : "");
    Field(&out, "Computer Name", Platform::GetMachineHostName(text, sizeof(text)) ? text : "");
    Field(&out, "Time since boot", Uptime());
    return out + "\n";
}

// A PCI id file's "0x8086" as it stands; "" when missing.
std::string Id(const fs::path& path) { return FirstLine(path); }

}  // namespace

std::string DisplaysSection(const std::string& drmFolder) {
    std::vector<fs::path> cards;
    std::vector<fs::path> connectors;
    std::error_code error;
    // The error_code forms don't throw: a folder that is missing ends the loop at once, and a
    // failure midway keeps the entries found so far.
    for (fs::directory_iterator it(drmFolder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        // An entry such as "renderD128" is skipped here. Of the rest, a name without a hyphen
        // ("card0") is a card and one with a hyphen ("card0-DP-1") a connector.
        if (name.rfind("card", 0) != 0) {
            continue;
        }
        (name.find('-') == std::string::npos ? cards : connectors).push_back(it->path());
    }
    // Directory order is unspecified, so sorting keeps the text stable. Paths compare as text,
    // which puts card10 before card2.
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
        // The driver's name is the last part of the link's target: ".../drivers/i915" gives
        // "i915". Without a link the line is left out.
        const fs::path driver = fs::read_symlink(card / "device" / "driver", linkError);
        Field(&out, "Driver", linkError ? std::string() : driver.filename().string());
        Field(&out, "Vendor ID", Id(card / "device" / "vendor"));
        Field(&out, "Device ID", Id(card / "device" / "device"));
        std::string displays;
        for (const fs::path& connector : connectors) {
            const std::string name = connector.filename().string();
            // The added hyphen matters with ten or more cards: "card1" alone would also match
            // "card10-DP-1".
            if (name.rfind(cardName + "-", 0) != 0) {
                continue;
            }
            std::string status = FirstLine(connector / "status");
            const std::string mode = FirstLine(connector / "modes");
            // Only the first listed mode is shown, after the status: "connected, 1920x1080". With
            // neither of them the connector reads "unknown" below.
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

std::string SystemProfileText() { return HardwareSection() + SoftwareSection() + DisplaysSection("/sys/class/drm"); }

}  // namespace Faultpost
