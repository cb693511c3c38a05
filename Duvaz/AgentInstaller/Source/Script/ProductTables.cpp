#include "Duvaz/AgentInstaller/Source/Script/ProductTables.h"

#include <limits>

#include "Duvaz/AgentInstaller/Source/Script/KVRFile.h"
#include "Duvaz/AgentInstaller/Source/Script/SymbolTableParser.h"
#include "System/File/Path.h"

InstallerProductDefs& InstallerProductDefs::Instance() {
    static InstallerProductDefs table;
    return table;
}

std::string InstallerProductData::GetUnknownSymbolText(std::string_view name) const {
    return name == "DisplayProductName" ? "Installer" : "";
}

InstallerProductData& InstallerProductData::Instance() {
    static InstallerProductData table;
    return table;
}

namespace {

// Made at start-up like the other static tables, not at first use.
[[maybe_unused]] const InstallerProductDefs& g_defsAtStart = InstallerProductDefs::Instance();
[[maybe_unused]] const InstallerProductData& g_dataAtStart = InstallerProductData::Instance();

const std::string* HeldNotEmpty(const SymbolTable& table, std::string_view name) {
    const std::string* value = table.Find(name);
    return value != nullptr && !value->empty() ? value : nullptr;
}

}  // namespace

std::string GetProductTypeCode() {
    InstallerProductDefs& defs = InstallerProductDefs::Instance();
    if (const std::string* type = HeldNotEmpty(defs, "ProductTypeCode")) {
        return *type;
    }
    if (const std::string* code = HeldNotEmpty(Symbols::Instance(), "ProductCode")) {
        return *code;
    }
    return defs.Expand("{ProductCode}");
}

bool OpenArchiveAtJoinedPath(KVRArchive& archive, const std::string& baseFolder, const std::string& relativePath) {
    constexpr uint32_t kOpenValue = 1000;
    char joined[1025] = {};
    if (baseFolder.size() + 1 + relativePath.size() >= sizeof(joined)) {
        return false;  // never opened under a cut name
    }
    Zentrova::File::JoinPath(joined, sizeof(joined), baseFolder.c_str(), relativePath.c_str());
    return archive.Open(joined, kOpenValue, 0).code < kInstallerWarning;
}

bool ReloadProductDataFromVolume(const std::string& volumeRoot) {
    static const char* const kArchiveNames[] = {"Installer UI.KVR", "Installer Tome.KVR", "Installer Tome 1.KVR"};
    KVRArchive archive;
    for (const char* name : kArchiveNames) {
        if (OpenArchiveAtJoinedPath(archive, volumeRoot, name)) {
            break;
        }
    }
    // Without an archive the read could only name a loose file of the working folder. The document
    // is read once aside first: a volume without readable product data leaves the run's data whole.
    if (archive.IsOpen()) {
        InstallerProductData aside;
        SymbolTableParser trial(aside, kProductDataElement, SymbolTableParser::kClearTable);
        if (trial.LoadWithOverride(archive.GetHandle(), 0, "ProductData.xml", 0).code < kInstallerError) {
            SymbolTableParser parser(InstallerProductData::Instance(), kProductDataElement,
                                     SymbolTableParser::kClearTable);
            parser.LoadWithOverride(archive.GetHandle(), 0, "ProductData.xml", 0);
        }
        archive.Close();
    }
    return true;
}

int64_t ParseDecimalSize(const std::string& text) {
    constexpr int64_t kLargest = std::numeric_limits<int64_t>::max();
    int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            break;
        }
        const int digit = c - '0';
        if (value > (kLargest - digit) / 10) {
            return kLargest;
        }
        value = value * 10 + digit;
    }
    return value;
}

bool IsRedMipExtractionEnabled() {
    InstallerProductData& data = InstallerProductData::Instance();
    return data.Has("EnableRedMipExtraction") && ParseDecimalSize(data.Expand("{EnableRedMipExtraction}")) != 0;
}
