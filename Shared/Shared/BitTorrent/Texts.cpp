#include "Shared/Shared/BitTorrent/Texts.h"

#include <cstdarg>
#include <cstdio>
#include <map>

#include "System/Module/Module.h"

namespace Shared::BitTorrent {

namespace {

constexpr size_t kTextBufferSize = 1024;

struct Row {
    const char* key;
    const char* text;
};

// The rows the system looks up ("enUS").
constexpr Row kRows[] = {
    {"NoError", "No error!?!?"},
    {"InvalidResponseData", "Invalid torrent file."},
    {"InsufficientSpaceFree", "Insufficient space, please free up additional space."},
    {"CouldNotConnectToTracker", "Could not connect to tracker!"},
    {"CouldNotInitializeStorage",
     "Could not initialize storage. You may not have permission to write to the destination path."},
    {"InsufficientSpace",
     "There is not enough disk space to complete the download. Please make additional space available on your "
     "hard disk and try again."},
    {"IOError2", "An I/O error has occurred. (%d)"},
    {"AlreadyRunning", "Another copy of the Zentrova Downloader is already downloading that file to that location."},
    {"DownloadNotAuthorized", "This download is not authorized."},
    {"MustBeAdmin",
     "This download requires administrator rights.  Please use an administrator account and try again."},
    {"CouldNotWriteStorage",
     "Could not write storage. You may not have permission to write to the destination path. Please check if "
     "another application is running."},
    {"UnknownError", "An unknown error has occurred:"},
    {"Bytes", "%s bytes"},
    {"Kilobytes", "%s KB"},
    {"Megabytes", "%s MB"},
    {"Gigabytes", "%s GB"},
    {"LocalAddressInfo", "Local Address: %s"},
    {"PublicAddressInfo", "Public Address: %s"},
};

// The table holds one use of the core library's global services for as long as it lives.
class StringTable {
public:
    static const StringTable& Instance() {
        static const StringTable table;
        return table;
    }

    std::string Lookup(const char* key) const {
        const auto found = texts_.find(key != nullptr ? key : "");
        if (found != texts_.end()) {
            return found->second;
        }
        return std::string("{") + (key != nullptr ? key : "") + "}";
    }

private:
    StringTable() : globalUse_(Zentrova::Using::kGlobalUse) {
        for (const Row& row : kRows) {
            texts_.emplace(row.key, row.text);
        }
    }

    Zentrova::Using::Registration globalUse_;
    std::map<std::string, std::string> texts_;
};

// Built before main, as the layer's callers expect.
[[maybe_unused]] const StringTable& g_tableBuiltEarly = StringTable::Instance();

std::string FormatV(const std::string& format, va_list arguments) {
    char buffer[kTextBufferSize];
    std::vsnprintf(buffer, sizeof(buffer), format.c_str(), arguments);
    return buffer;
}

std::string FormatWith(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::string text = FormatV(format, arguments);
    va_end(arguments);
    return text;
}

// Keeps three significant characters of a "%.2f" text: the integer part alone once it has three or
// more digits, else digits up to the third.
void KeepThreeSignificant(char* number) {
    int digits = 0;
    bool afterPoint = false;
    for (int i = 0; number[i] != '\0'; ++i) {
        if (number[i] == '.') {
            if (i > 2) {
                number[i] = '\0';
                return;
            }
            afterPoint = true;
            continue;
        }
        ++digits;
        if (afterPoint && digits >= 3) {
            number[i + 1] = '\0';
            return;
        }
    }
}

}  // namespace

std::string Lookup(const char* key) { return StringTable::Instance().Lookup(key); }

std::string FormatText(const char* key, ...) {
    va_list arguments;
    va_start(arguments, key);
    std::string text = FormatV(Lookup(key), arguments);
    va_end(arguments);
    return text;
}

std::string GetErrorText(int32_t code, int64_t detail) {
    switch (code) {
        case NoError:
            return Lookup("NoError");
        case InvalidResponseData:
            return Lookup("InvalidResponseData");
        case InsufficientSpaceFree:
            return FormatWith(Lookup("InsufficientSpaceFree").c_str(), FormatSize(detail).c_str());
        case CouldNotConnectToTracker:
            return Lookup("CouldNotConnectToTracker");
        case CouldNotInitializeStorage:
            return Lookup("CouldNotInitializeStorage");
        case IOError:
            if (detail == 6 || detail == 128) {
                return Lookup("InsufficientSpace");
            }
            return FormatWith(Lookup("IOError2").c_str(), static_cast<int>(detail));
        case AlreadyRunning:
            return Lookup("AlreadyRunning");
        case DownloadNotAuthorized:
            return Lookup("DownloadNotAuthorized");
        case MustBeAdmin:
            return Lookup("MustBeAdmin");
        case CouldNotWriteStorage:
            return Lookup("CouldNotWriteStorage");
        default:
            return Lookup("UnknownError") + std::to_string(code);
    }
}

std::string FormatSize(int64_t bytes, bool dash) {
    if (bytes == 0 && dash) {
        return "--";
    }
    static const char* const kUnits[] = {"Bytes", "Kilobytes", "Megabytes", "Gigabytes"};
    size_t unit = 0;
    double value = static_cast<double>(bytes);
    if (bytes == 0) {
        unit = 1;
    } else {
        while (value >= 1024.0 && unit + 1 < sizeof(kUnits) / sizeof(kUnits[0])) {
            value /= 1024.0;
            ++unit;
        }
    }
    char number[16];
    std::snprintf(number, sizeof(number), "%.2f", value);
    KeepThreeSignificant(number);
    return FormatWith(Lookup(kUnits[unit]).c_str(), number);
}

}  // namespace Shared::BitTorrent
