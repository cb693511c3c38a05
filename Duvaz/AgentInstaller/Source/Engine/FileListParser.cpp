#include "Duvaz/AgentInstaller/Source/Engine/FileListParser.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "Duvaz/AgentInstaller/Source/Script/AttributeParser.h"
#include "Duvaz/AgentInstaller/Source/Script/Conditions.h"
#include "Duvaz/AgentInstaller/Source/Operations/FileListOperations.h"
#include "Duvaz/AgentInstaller/Source/Jobs/RepackOperation.h"
#include "Duvaz/AgentInstaller/Source/Jobs/RepackTargetOperation.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallLog.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerEngine.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerPatchList.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerProduct.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/Script/NameValueMap.h"
#include "Duvaz/AgentInstaller/Source/Script/SymbolTable.h"
#include "Duvaz/Download/Download.h"
#include "System/File/File.h"
#include "System/File/Path.h"
#include "System/Kevra/SFile.h"
#include "System/Streaming/FileLayer.h"
#include "System/Streaming/ManifestInfo.h"
#include "System/Streaming/PlainFile.h"
#include "System/URL/ServerList.h"

namespace {

using ElementTable = AttributeParser<FileListParser, const char**>;

constexpr uint32_t kReuseOpenFlags = 0x9C48;
constexpr uint32_t kPatchOpenFlags = 0x8000;
constexpr uint32_t kPlainOpenMode = 0x1005;
constexpr size_t kReuseKeyLength = 32;
constexpr size_t kReusePathBytes = 1024;
constexpr size_t kPatchPathBytes = 1025;
constexpr int32_t kReusePriorityOffset = 1999;
constexpr int32_t kPatchPriorityOffset = 999;

InstallerStatus MakeTextError(const std::string& text) {
    InstallerStatus status;
    InstallerStatus::MakeError(&status, text);
    return status;
}

// The handlers shared by the start and the end table.
#define DUVAZ_OPERATION_ELEMENTS(X)                                                       \
    X("multipass_install", CreateOp<BeginInstall>, CreateOp<FinishInstall>)               \
    X("pass", CreateOp<OpenPass>, Accept)                                                 \
    X("nonfatal", CreateOp<BeginNonfatal>, CreateOp<EndNonfatal>)                         \
    X("disc", CreateOp<RequestCD>, CreateOp<CloseCD>)                                     \
    X("base", CreateOp<OpenBasePath>, CreateOp<CloseBasePath>)                            \
    X("source", CreateOp<OpenSourcePath>, CreateOp<CloseSourcePath>)                      \
    X("target", CreateOp<OpenTargetPath>, CreateOp<CloseTargetPath>)                      \
    X("archive", CreateOp<OpenArchive>, CreateOp<CloseArchive>)                           \
    X("repack_into", CreateOp<OpenRepackTarget>, CreateOp<CloseRepackTarget>)             \
    X("repack", CreateOp<Repack>, Accept)                                                 \
    X("delete", CreateOp<DeleteFile>, Accept)                                             \
    X("must_exist", CreateOp<MustExist>, Accept)                                          \
    X("create_folder", CreateOp<CreateFolder>, Accept)                                    \
    X("create_shortcut", CreateOp<CreateShortcut>, Accept)                                \
    X("create_streaming_manifest", CreateOp<CreateStreamingManifest>, Accept)             \
    X("registry_key", CreateOp<CreateRegistryKey>, Accept)                                \
    X("remove_registry_key", CreateOp<RemoveRegistryKey>, Accept)                         \
    X("add_remove_programs", CreateOp<CreateAddRemoveProgramsEntry>, Accept)              \
    X("rename_add_remove_programs_entry", CreateOp<RenameAddRemoveProgramsEntry>, Accept) \
    X("flunk", CreateOp<Flunk>, Accept)                                                   \
    X("warn", CreateOp<Warn>, Accept)                                                     \
    X("log", CreateOp<Installer::Log>, Accept)                                            \
    X("progress", CreateOp<ProgressMessage>, Accept)                                      \
    X("launch_on_shutdown", CreateOp<LaunchOnShutdown>, Accept)                           \
    X("pad_install_size", CreateOp<PadInstallSize>, Accept)                               \
    X("register_games_explorer", CreateOp<RegisterInGamesExplorer>, Accept)               \
    X("play_task", CreateOp<GamesExplorerPlayTask>, Accept)                               \
    X("support_task", CreateOp<GamesExplorerSupportTask>, Accept)                         \
    X("windows_firewall_add_app", CreateOp<WindowsFirewallAddApp>, Accept)                \
    X("register_file_association", CreateOp<RegisterFileAssociation>, Accept)             \
    X("install", StartInstall, CreateOp<FinishInstall>)                                   \
    X("if", StartIf, EndIf)                                                               \
    X("then", Accept, Accept)                                                             \
    X("else", InvertLevel, InvertLevel)                                                   \
    X("dataset", StartDataset, EndDataset)                                                \
    X("replace", CreateSymbol, Accept)                                                    \
    X("reuse_archive", ReuseArchive, Accept)                                              \
    X("patch_archive", PatchArchive, Accept)                                              \
    X("copy", SynthesizeCopyOp, Accept)                                                   \
    X("extract", SynthesizeCopyOp, Accept)                                                \
    X("move", SynthesizeMoveOp, Accept)                                                   \
    X("create_uninstall_data", Accept, Accept)                                            \
    X("update_uninstall_data", Accept, Accept)                                            \
    X("update_add_remove_programs_version", Accept, Accept)                               \
    X("preallocate", Accept, Accept)

const ElementTable& StartTable() {
#define DUVAZ_START_PAIR(name, start, end) {name, &FileListParser::start},
    static const ElementTable::Pair pairs[] = {DUVAZ_OPERATION_ELEMENTS(DUVAZ_START_PAIR){nullptr, nullptr}};
#undef DUVAZ_START_PAIR
    static const ElementTable table(pairs);
    return table;
}

const ElementTable& EndTable() {
#define DUVAZ_END_PAIR(name, start, end) {name, &FileListParser::end},
    // Two names close elements that no start tag may open.
    static const ElementTable::Pair pairs[] = {
        DUVAZ_OPERATION_ELEMENTS(DUVAZ_END_PAIR){"install_directx", &FileListParser::Accept},
        {"uninstall_entire_folder", &FileListParser::Accept},
        {nullptr, nullptr}};
#undef DUVAZ_END_PAIR
    static const ElementTable table(pairs);
    return table;
}

// The 42 condition names in their four groups.
const AttributeParser<ComparisonParser>& ConditionTable() {
    static const AttributeParser<ComparisonParser> table([] {
        static std::vector<std::string> names;
        static std::vector<AttributeParser<ComparisonParser>::Pair> pairs;
        auto group = [](const char* plain, const char* numbered, bool withOr, auto setter) {
            names.push_back(plain);
            pairs.push_back({nullptr, setter});
            if (withOr) {
                names.push_back(std::string("or_") + plain);
                pairs.push_back({nullptr, setter});
            }
            for (int i = 1; i <= 9; ++i) {
                names.push_back(std::string(numbered) + std::to_string(i));
                pairs.push_back({nullptr, setter});
            }
        };
        group("true_condition", "or_true_condition", true, &ComparisonParser::OrTrue);
        group("false_condition", "or_false_condition", true, &ComparisonParser::OrFalse);
        group("and_true_condition", "and_true_condition", false, &ComparisonParser::AndTrue);
        group("and_false_condition", "and_false_condition", false, &ComparisonParser::AndFalse);
        for (size_t i = 0; i < names.size(); ++i) {
            pairs[i].name = names[i].c_str();
        }
        pairs.push_back({nullptr, nullptr});
        return pairs.data();
    }());
    return table;
}

bool IsConditionTrue(const char* value) {
    return Conditions::IsTrue(Symbols::Instance().Expand(value != nullptr ? value : "").c_str());
}

// Alternating names and values ended by a null name; empty values are left out.
class AttributeList {
public:
    void Add(const char* name, const std::string& value) {
        if (!value.empty()) {
            texts_.emplace_back(name);
            texts_.push_back(value);
        }
    }
    const char** Get() {
        pointers_.clear();
        for (const std::string& text : texts_) {
            pointers_.push_back(text.c_str());
        }
        pointers_.push_back(nullptr);
        return pointers_.data();
    }

private:
    std::vector<std::string> texts_;
    std::vector<const char*> pointers_;
};

bool IsLoopbackHost(const std::string& host) {
    if (host == "localhost") {
        return true;
    }
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    return host == "[::1]";
}

// Wipes a text that held a key before it is freed.
void Wipe(std::string& text) {
    volatile char* bytes = text.data();
    for (size_t i = 0; i < text.size(); ++i) {
        bytes[i] = 0;
    }
    text.clear();
}

}  // namespace

// ---- Conditions ----------------------------------------------------------------------------------

InstallerStatus ComparisonParser::OrTrue(const char* value) {
    if (!value_) {
        value_ = IsConditionTrue(value);
    }
    return InstallerStatus();
}

InstallerStatus ComparisonParser::OrFalse(const char* value) {
    if (!value_) {
        value_ = !IsConditionTrue(value);
    }
    return InstallerStatus();
}

InstallerStatus ComparisonParser::AndTrue(const char* value) {
    if (value_) {
        value_ = IsConditionTrue(value);
    }
    return InstallerStatus();
}

InstallerStatus ComparisonParser::AndFalse(const char* value) {
    if (value_) {
        value_ = !IsConditionTrue(value);
    }
    return InstallerStatus();
}

InstallerStatus ComparisonParser::StartIf(const char** attributes) {
    value_ = false;
    InstallerStatus status = ConditionTable().ParseList(*this, attributes);
    if (status.IsFailure()) {
        return status;
    }
    if (openLevels_ >= kMaxLevels) {
        ++refusedLevels_;
        return MakeTextError(
            FormatString("More than %u nested conditions on line %u. (FileListParser)", kMaxLevels, CurrentLine()));
    }
    ++openLevels_;
    skip_ = (skip_ << 1) | (value_ ? 0u : 1u);
    return InstallerStatus();
}

InstallerStatus ComparisonParser::EndIf(const char**) {
    if (refusedLevels_ != 0) {
        --refusedLevels_;
        return InstallerStatus();
    }
    if (openLevels_ != 0) {
        --openLevels_;
    }
    skip_ >>= 1;
    return InstallerStatus();
}

InstallerStatus ComparisonParser::InvertLevel(const char**) {
    if (refusedLevels_ == 0) {
        skip_ ^= 1u;
    }
    return InstallerStatus();
}

// ---- Datasets ------------------------------------------------------------------------------------

InstallerStatus DatasetParser::SetName(const char* value) {
    names_.emplace_back(value != nullptr ? value : "");
    named_ = true;
    return InstallerStatus();
}

InstallerStatus DatasetParser::StartDataset(const char** attributes) {
    static const AttributeParser<DatasetParser>::Pair pairs[] = {{"name", &DatasetParser::SetName}, {nullptr, nullptr}};
    static const AttributeParser<DatasetParser> table(pairs);
    named_ = false;
    InstallerStatus status = table.ParseList(*this, attributes);
    if (status.IsFailure()) {
        if (!named_) {
            names_.emplace_back();
        }
        return status;
    }
    if (!named_) {
        // Every dataset opens one level, so that its end removes its own name.
        names_.emplace_back();
        Decide();
        return MakeTextError(FormatLocalizedString(
            "A dataset tag is missing its name. {ContactTechSupport} (FileListParser::Dataset)\n"));
    }
    Decide();
    return InstallerStatus();
}

InstallerStatus DatasetParser::EndDataset(const char**) {
    if (!names_.empty()) {
        names_.pop_back();
    }
    Decide();
    return InstallerStatus();
}

void DatasetParser::Decide() { included_ = names_.empty() ? true : GetProductSpecific().IsDatasetIncluded(names_); }

// ---- Loading and dispatch ------------------------------------------------------------------------

InstallerStatus FileListParser::LoadFromArchive(uint64_t archive, const std::string& name, FileOperationList& list) {
    Symbols::Instance().RevertToBaseValues();
    FileListParser parser(list);
    return parser.XMLParser::LoadFromArchive(archive, 0, name);
}

InstallerStatus FileListParser::LoadFromPath(const std::string& path, FileOperationList& list) {
    Symbols::Instance().RevertToBaseValues();
    FileListParser parser(list);
    return parser.LoadFromFile(path);
}

InstallerStatus FileListParser::StartElement(const char* name, const char** attributes) {
    return StartTable().Parse(*this, name, attributes);
}

InstallerStatus FileListParser::EndElement(const char* name) { return EndTable().Parse(*this, name, nullptr); }

InstallerStatus FileListParser::Accept(const char**) { return InstallerStatus(); }

template <typename T>
InstallerStatus FileListParser::CreateOp(const char** attributes) {
    if (IsInactive()) {
        return InstallerStatus();
    }
    std::unique_ptr<FileOperation> operation;
    InstallerStatus status = T::Create(attributes, &operation);
    if (operation != nullptr) {
        list_.Add(std::move(operation));
        return status;
    }
    if (status.code >= kInstallerWarning) {
        return status;
    }
    return MakeTextError(FormatLocalizedString(
        "Unknown XML parse error on line %u. {ContactTechSupport} (FileListParser::CreateOp)", CurrentLine()));
}

InstallerStatus FileListParser::StartInstall(const char** attributes) {
    InstallerStatus held = CreateOp<BeginInstall>(attributes);
    MergeStatus(held, CreateOp<OpenPass>(attributes));
    return held;
}

bool FileListParser::ReadOwnAttributes(const AttributeParser<FileListParser>& table, const char** attributes,
                                       const std::string& required, const std::string& missingMessage,
                                       InstallerStatus* status) {
    *status = table.ParseList(*this, attributes);
    if (status->IsFailure()) {
        return false;
    }
    if (required.empty()) {
        *status = MakeTextError(missingMessage + "\n");
        return false;
    }
    return true;
}

// ---- Symbol replacement --------------------------------------------------------------------------

InstallerStatus FileListParser::SetSymbol(const char* value) {
    symbol_ = value;
    return InstallerStatus();
}

InstallerStatus FileListParser::SetReplacement(const char* value) {
    replacement_ = Symbols::Instance().Expand(value);
    return InstallerStatus();
}

InstallerStatus FileListParser::CreateSymbol(const char** attributes) {
    if (IsInactive()) {
        return InstallerStatus();
    }
    static const AttributeParser<FileListParser>::Pair pairs[] = {
        {"symbol", &FileListParser::SetSymbol}, {"with", &FileListParser::SetReplacement}, {nullptr, nullptr}};
    static const AttributeParser<FileListParser> table(pairs);
    symbol_.clear();
    replacement_.clear();
    InstallerStatus status;
    if (!ReadOwnAttributes(table, attributes, symbol_,
                           FormatLocalizedString("A replace tag is missing its symbol. {ContactTechSupport} "
                                                 "(FileListParser::CreateSymbol)"),
                           &status)) {
        return status;
    }
    Symbols& symbols = Symbols::Instance();
    if (Conditions::IsTrue("MacOS") && GetProductTypeCode() == "BRX" &&
        symbol_.find("DiscTitle") != std::string::npos && symbols.Has(symbol_)) {
        return status;
    }
    symbols.SetValue(symbol_, replacement_);
    return status;
}

// ---- Reuse archives ------------------------------------------------------------------------------

InstallerStatus FileListParser::SetPath(const char* value) {
    path_ = value;
    return InstallerStatus();
}

InstallerStatus FileListParser::SetEncrypted(const char* value) {
    encrypted_ = value;
    return InstallerStatus();
}

bool IsAllowedKeyUrl(const std::string& url) {
    if (url.rfind("https://", 0) == 0) {
        return url.size() > 8;
    }
    if (url.rfind("http://", 0) != 0) {
        return false;
    }
    const std::string rest = url.substr(7);
    std::string authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.find('@') != std::string::npos) {
        return false;
    }
    std::string host = authority;
    if (!host.empty() && host[0] == '[') {
        host = host.substr(0, host.find(']') + 1);
    } else {
        host = host.substr(0, host.find(':'));
    }
    return IsLoopbackHost(host);
}

bool FileListParser::FetchReuseKey(std::string* key) const {
    static const uint8_t kNoDigest[16] = {};
    for (const std::string& url : InstallerState::Instance().keyUrls) {
        if (!IsAllowedKeyUrl(url)) {
            InstallLog::Instance().Append(FormatString(
                "Reuse archive key location %s passed over: only https or loopback http is used.", url.c_str()));
            continue;
        }
        const Zentrova::URL::Location location(url);
        std::string text;
        if (Duvaz::SyncToMemory(&text, kNoDigest, location.servers.Get(), location.path.c_str(), nullptr)) {
            *key = std::move(text);
            return true;
        }
    }
    return false;
}

InstallerStatus FileListParser::ReuseArchive(const char** attributes) {
    if (IsInactive()) {
        return InstallerStatus();
    }
    static const AttributeParser<FileListParser>::Pair pairs[] = {
        {"path", &FileListParser::SetPath}, {"encrypted", &FileListParser::SetEncrypted}, {nullptr, nullptr}};
    static const AttributeParser<FileListParser> table(pairs);
    path_.clear();
    encrypted_.clear();
    InstallerStatus status;
    if (!ReadOwnAttributes(table, attributes, path_,
                           FormatLocalizedString("A reuse archive tag is missing its path. {ContactTechSupport} "
                                                 "(FileListParser::ReuseArchive)"),
                           &status)) {
        return status;
    }
    std::string fullPath = Symbols::Instance().Expand("{OriginalInstallPath}");
    EnsureTrailingChar(fullPath, '\\');
    fullPath += path_;
    if (fullPath.size() >= kReusePathBytes) {
        // Never opened under a cut name: that could be another archive.
        InstallLog::Instance().Append(FormatString(
            "Reuse archive path of %zu bytes is too long; passed over: %.200s...", fullPath.size(), fullPath.c_str()));
        return status;
    }

    if (Zentrova::Streaming::IsStreamingEnabled()) {
        Zentrova::Streaming::ManifestPtr manifest = Zentrova::Streaming::GetManifestInfo();
        if (manifest) {
            // The manifest holds disk paths.
            const int32_t id = manifest->LookupFile(ConvertToNativePath(fullPath).c_str());
            if (id >= 0 && manifest->FindFileByKey(id) != nullptr) {
                manifest->SetFileSkip(id, false);
            }
        }
    }

    InstallerState& state = InstallerState::Instance();
    uint64_t archive = 0;
    const size_t hash = fullPath.find('#');
    if (hash != std::string::npos) {
        const std::string outer = ConvertToNativePath(fullPath.substr(0, hash));
        const uint64_t enclosing = SFileFindOpenArchiveByName(outer.c_str());
        if (enclosing != 0) {
            const int32_t priority = state.archiveSequence++ - kReusePriorityOffset;
            if (!SFileOpenArchiveView(enclosing, fullPath.c_str() + hash + 1, static_cast<uint32_t>(priority),
                                      &archive)) {
                archive = 0;
            }
        }
    } else {
        const int32_t priority = state.archiveSequence++ - kReusePriorityOffset;
        const std::string nativePath = ConvertToNativePath(fullPath);
        if (encrypted_.empty() || state.keyUrls.empty()) {
            if (!SFileOpenArchive(nativePath.c_str(), static_cast<uint32_t>(priority), kReuseOpenFlags, &archive)) {
                archive = 0;
            }
        } else {
            std::string key;
            if (FetchReuseKey(&key) && key.size() == kReuseKeyLength) {
                SFileHandle* file = nullptr;
                if (Zentrova::Kevra::OpenPlainFile(nativePath.c_str(), kPlainOpenMode, key.data(),
                                                   static_cast<uint32_t>(kReuseKeyLength), &file)) {
                    if (!SFileOpenArchiveOnFile(file, nativePath.c_str(), static_cast<uint32_t>(priority),
                                                kReuseOpenFlags, &archive)) {
                        archive = 0;
                    }
                    SFileCloseFile(file);
                }
            }
            Wipe(key);
        }
    }
    if (archive != 0) {
        state.AddReuseArchive(archive);
        InstallLog::Instance().Append(FormatString("Loaded reuse archive %s.", fullPath.c_str()));
    }
    return status;
}

// ---- Patch archives ------------------------------------------------------------------------------

InstallerStatus FileListParser::SetEncryptKey(const char*) {
    InstallerProductData& data = InstallerProductData::Instance();
    if (data.Has("DecryptionKey")) {
        key_ = data.Expand("{DecryptionKey}");
    }
    return InstallerStatus();
}

InstallerStatus FileListParser::SetRebase(const char* value) {
    rebase_ = std::atoi(value) != 0;
    return InstallerStatus();
}

InstallerStatus FileListParser::PatchArchive(const char** attributes) {
    if (IsInactive()) {
        return InstallerStatus();
    }
    static const AttributeParser<FileListParser>::Pair pairs[] = {{"path", &FileListParser::SetPath},
                                                                  {"encrypt", &FileListParser::SetEncryptKey},
                                                                  {"rebase", &FileListParser::SetRebase},
                                                                  {nullptr, nullptr}};
    static const AttributeParser<FileListParser> table(pairs);
    path_.clear();
    Wipe(key_);
    rebase_ = false;
    InstallerStatus status;
    if (!ReadOwnAttributes(table, attributes, path_,
                           FormatLocalizedString("A patch archive tag is missing its path. {ContactTechSupport} "
                                                 "(FileListParser::PatchArchive)"),
                           &status)) {
        Wipe(key_);
        return status;
    }
    const std::string source = GetInstallerSourceFolder();
    std::vector<char> joined(source.size() + path_.size() + 2);
    Zentrova::File::JoinPath(joined.data(), joined.size(), source.c_str(), path_.c_str());
    const std::string fullPath = joined.data();
    if (fullPath.size() >= kPatchPathBytes) {
        Wipe(key_);
        InstallLog::Instance().Append(FormatString(
            "Patch archive path of %zu bytes is too long; passed over: %.200s...", fullPath.size(), fullPath.c_str()));
        return InstallerStatus();
    }

    SFileHandle* file = nullptr;
    std::string name;
    const std::string nativePath = ConvertToNativePath(fullPath);
    if (Zentrova::File::GetPathKind(nativePath.c_str()) == 1) {
        name = nativePath;
        if (!Zentrova::Kevra::OpenPlainFile(nativePath.c_str(), kPlainOpenMode, key_.data(),
                                            static_cast<uint32_t>(key_.size()), &file)) {
            file = nullptr;
        }
    } else {
        name = path_;
        if (!SFileOpenLooseFile(path_.c_str(), &file)) {
            file = nullptr;
        }
    }
    Wipe(key_);
    if (file == nullptr) {
        return InstallerStatus();
    }
    InstallerState& state = InstallerState::Instance();
    const int32_t priority = state.archiveSequence++ - kPatchPriorityOffset;
    uint64_t archive = 0;
    if (SFileOpenArchiveOnFile(file, name.c_str(), static_cast<uint32_t>(priority), kPatchOpenFlags, &archive)) {
        const InstallerStatus listStatus = ReadInstallerPatchList(state.GetPatchRecords(), archive);
        state.AddPatchArchive(archive);
        if (listStatus.code <= kInstallerWarning) {
            InstallLog::Instance().Append(FormatString("Loaded patch archive %s.", name.c_str()));
        }
    }
    SFileCloseFile(file);
    return InstallerStatus();
}

// ---- The deprecated copy, extract and move -------------------------------------------------------

InstallerStatus FileListParser::SynthesizeCopyOp(const char** attributes) {
    InstallerStatus held(kInstallerWarning,
                         FormatLocalizedString("The <copy> and <extract> tags are deprecated. (Used on line %d of the "
                                               "installer file list.) {ContactTechSupport} "
                                               "(FileListParser::SynthesizeCopyOp)",
                                               static_cast<int>(CurrentLine())));
    if (IsInactive()) {
        return held;
    }
    enum Slot { kSource, kTo, kSize, kTypeAndCreator, kConflict, kUninstall, kSlotCount };
    static const NameValueMap slots = [] {
        NameValueMap map;
        map.InitWithPairs("from", kSource, "input0", kSource, "to", kTo, "size", kSize, "type_and_creator",
                          kTypeAndCreator, "conflict", kConflict, "uninstall", kUninstall,
                          static_cast<const char*>(nullptr));
        return map;
    }();
    std::string values[kSlotCount];
    for (size_t i = 0; attributes != nullptr && attributes[i] != nullptr; i += 2) {
        int32_t slot = 0;
        if (!slots.Find(attributes[i], &slot)) {
            return MakeTextError(FormatLocalizedString(
                "Unrecognized attribute \"%s\". {ContactTechSupport} (FileListParser::SynthesizeCopyOp)",
                attributes[i]));
        }
        values[slot] = Symbols::Instance().Expand(attributes[i + 1]);
    }
    AttributeList target;
    target.Add("type", "file");
    target.Add("conflict", values[kConflict]);
    target.Add("uninstall", values[kUninstall]);
    if (!values[kTypeAndCreator].empty()) {
        target.Add("options", FormatString("type_and_creator/%s", values[kTypeAndCreator].c_str()));
    }
    AttributeList repack;
    repack.Add("input0", values[kSource]);
    repack.Add("to", values[kTo]);
    repack.Add("size", values[kSize]);
    MergeStatus(held, CreateOp<OpenRepackTarget>(target.Get()));
    MergeStatus(held, CreateOp<Repack>(repack.Get()));
    MergeStatus(held, CreateOp<CloseRepackTarget>(nullptr));
    return held;
}

InstallerStatus FileListParser::SynthesizeMoveOp(const char** attributes) {
    InstallerStatus held(kInstallerWarning,
                         FormatLocalizedString("The <move> tag is deprecated. (Used on line %d of the installer file "
                                               "list.) {ContactTechSupport} (FileListParser::SynthesizeMoveOp)",
                                               static_cast<int>(CurrentLine())));
    if (IsInactive()) {
        return held;
    }
    enum Slot { kFrom, kTo, kOptional, kSlotCount };
    static const NameValueMap slots = [] {
        NameValueMap map;
        map.InitWithPairs("from", kFrom, "to", kTo, "optional", kOptional, static_cast<const char*>(nullptr));
        return map;
    }();
    std::string values[kSlotCount];
    for (size_t i = 0; attributes != nullptr && attributes[i] != nullptr; i += 2) {
        int32_t slot = 0;
        if (!slots.Find(attributes[i], &slot)) {
            return MakeTextError(FormatLocalizedString(
                "Unrecognized attribute \"%s\". {ContactTechSupport} (FileListParser::SynthesizeMoveOp)",
                attributes[i]));
        }
        values[slot] = Symbols::Instance().Expand(attributes[i + 1]);
    }
    const bool optional = std::atoi(values[kOptional].c_str()) != 0;
    AttributeList remove;
    remove.Add("type", "file");
    remove.Add("path", values[kFrom]);
    remove.Add("optional", values[kOptional]);
    remove.Add("__use_source_path__", "1");
    AttributeList target;
    target.Add("type", "file");
    AttributeList repack;
    repack.Add("input0", values[kFrom]);
    repack.Add("to", values[kTo]);
    repack.Add("size", "1?");
    MergeStatus(held, CreateOp<DeleteFile>(remove.Get()));
    MergeStatus(held, CreateOp<OpenRepackTarget>(target.Get()));
    if (optional) {
        MergeStatus(held, CreateOp<BeginNonfatal>(nullptr));
    }
    MergeStatus(held, CreateOp<Repack>(repack.Get()));
    if (optional) {
        MergeStatus(held, CreateOp<EndNonfatal>(nullptr));
    }
    MergeStatus(held, CreateOp<CloseRepackTarget>(nullptr));
    return held;
}
