#include "Duvaz/AgentInstaller/Source/Jobs/RepackOperation.h"

#include <cstdlib>
#include <utility>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/Script/RepackTarget.h"
#include "Duvaz/Util/Util.h"
#include "System/String/String.h"

DUVAZ_OPERATION_INFO(Repack, "Repack")

namespace {

using Parser = AttributeParser<Repack>;

// "inputN_channelM" grouped by channel: every input on channel 0, then channel 1, and so on.
template <int Channel, int... Indexes>
void AddChannelNames(std::vector<std::string>& names, std::vector<Parser::Setter>& setters,
                     std::integer_sequence<int, Indexes...>) {
    (void)std::initializer_list<int>{(names.push_back("input" + std::to_string(Indexes) + "_channel" +
                                                      std::to_string(Channel)),
                                      setters.push_back(&Repack::SetInputAttribute<Indexes, Channel>), 0)...};
}

template <int... Channels>
void AddAllInputNames(std::vector<std::string>& names, std::vector<Parser::Setter>& setters,
                      std::integer_sequence<int, Channels...>) {
    (AddChannelNames<Channels>(names, setters, std::make_integer_sequence<int, Repack::kInputs>()), ...);
}

template <int... Indexes>
void AddMD5Names(std::vector<std::string>& names, std::vector<Parser::Setter>& setters,
                 std::integer_sequence<int, Indexes...>) {
    (void)std::initializer_list<int>{(names.push_back("md5_input" + std::to_string(Indexes)),
                                      setters.push_back(&Repack::SetMD5Attribute<Indexes>), 0)...};
}

const Parser& ConverterWords() {
    static const Parser::Pair kPairs[] = {
        {"raw", &Repack::SetConverterWord<ConverterKind::kRaw>},
        {"emptyfile", &Repack::SetConverterWord<ConverterKind::kEmptyFile>},
        {"kvrcopy", &Repack::SetConverterWord<ConverterKind::kKevraCopy>},
        {"deletemarker", &Repack::SetConverterWord<ConverterKind::kDeleteMarker>},
        {"ogg", &Repack::SetConverterWord<ConverterKind::kOgg>},
        {"patch", &Repack::SetConverterWord<ConverterKind::kPatch>},
        {"copypatch", &Repack::SetConverterWord<ConverterKind::kCopyPatch>},
        {nullptr, nullptr}};
    static const Parser table(kPairs);
    return table;
}

InstallerStatus UnspecifiedTarget(const char* place) {
    InstallerStatus status;
    InstallerStatus::MakeError(&status, FormatString("Repack target was unspecified. (Repack::%s)", place));
    return status;
}

}  // namespace

const AttributeParser<Repack>& Repack::Table() {
    static const Parser& table = *[] {
        std::vector<std::string> names = {"type", "from", "input0", "input1"};
        std::vector<Parser::Setter> setters = {&Repack::SetType, &Repack::SetInputAttribute<0, 0>,
                                               &Repack::SetInputAttribute<0, 0>, &Repack::SetInputAttribute<1, 1>};
        AddAllInputNames(names, setters, std::make_integer_sequence<int, kInputs>());
        names.push_back("md5");
        setters.push_back(&Repack::SetMD5Attribute<0>);
        AddMD5Names(names, setters, std::make_integer_sequence<int, kInputs>());
        names.insert(names.end(), {"to", "size", "options"});
        setters.insert(setters.end(), {&Repack::SetTo, &Repack::SetSize, &Repack::SetOptions});
        std::vector<Parser::Pair> pairs;
        for (size_t i = 0; i < names.size(); ++i) {
            pairs.push_back({names[i].c_str(), setters[i]});
        }
        pairs.push_back({nullptr, nullptr});
        // The parser copies the names it keeps.
        return new Parser(pairs.data());
    }();
    return table;
}

// ---- attributes ----

InstallerStatus Repack::SetPathAndChannelForInput(int32_t index, int32_t channel, const char* text) {
    if (index < 0 || index >= kInputs) {
        return OperationValues::MakeError(
            FormatString("Invalid input index %d. (Repack::SetPathAndChannelForInput)", static_cast<int>(index)));
    }
    if (channel < 0 || channel >= InstallerState::kChannels) {
        return OperationValues::MakeError(
            FormatString("Invalid channel %d. (Repack::SetPathAndChannelForInput)", static_cast<int>(channel)));
    }
    channels_[index] = static_cast<uint32_t>(channel);
    paths_[index] = OperationValues::Expand(text);
    return InstallerStatus();
}

InstallerStatus Repack::SetMD5ForInput(int32_t index, const char* text) {
    if (index < 0 || index >= kInputs) {
        return OperationValues::MakeError(
            FormatString("Invalid input index %d. (Repack::SetMD5ForInput)", static_cast<int>(index)));
    }
    Duvaz::Util::HexToMd5(md5s_[index], text != nullptr ? text : "");
    return InstallerStatus();
}

InstallerStatus Repack::SetConverterTo(ConverterKind kind) {
    if (converter_) {
        return OperationValues::MakeError(
            "Can't set multiple converters on a single repack operation! (Repack::SetConverterTo)");
    }
    converter_ = MakeConverter(kind);
    return InstallerStatus();
}

// The word is matched as written.
InstallerStatus Repack::SetType(const char* value) { return ConverterWords().Parse(*this, value, value); }

InstallerStatus Repack::SetTo(const char* value) { return OperationValues::SetText(outputName_, value); }

InstallerStatus Repack::SetOptions(const char* value) { return OperationValues::SetText(options_, value); }

InstallerStatus Repack::SetSize(const char* value) {
    const std::string text = OperationValues::Expand(value);
    if (!text.empty() && text.back() == '?') {
        sizeIsOpen_ = true;
    }
    const long long number = std::atoll(text.c_str());
    // Past the 32-bit range a size would wrap to a small one: refused, not cut.
    if (number < -1 || number > static_cast<long long>(kNoSize)) {
        return OperationValues::MakeError(FormatString("Invalid size \"%s\". (Repack::SetSize)", text.c_str()));
    }
    size_ = static_cast<uint32_t>(number);
    return InstallerStatus();
}

// ---- phases ----

InstallerStatus Repack::Validate() {
    if (outputName_.empty()) {
        outputName_ = paths_[0];
    }
    if (!converter_) {
        converter_ = MakeConverter(ConverterKind::kRaw);
    }
    const int32_t count = (paths_[0].empty() ? 0 : 1) + (paths_[1].empty() ? 0 : 1);
    const std::string native = ConvertToNativePath(paths_[0]);
    if (!converter_->AcceptsInputCount(count)) {
        return OperationValues::MakeError(FormatString("Converter for \"%s\" cannot take %d input(s). (Repack::Validate)",
                                                       native.c_str(), static_cast<int>(count)));
    }
    if (size_ == kNoSize) {
        return InstallerStatus(kInstallerWarning,
                               FormatString("No size was given for \"%s\". (Repack::Validate)", native.c_str()));
    }
    return InstallerStatus();
}

InstallerStatus Repack::CalculateDiskSpaceAndInstallDuration() {
    RepackTarget* target = InstallerState::Instance().GetCurrentRepackTarget();
    if (target == nullptr) {
        return UnspecifiedTarget("CalculateDiskSpaceAndInstallDuration");
    }
    if (size_ == kNoSize) {
        requiredDiskSpace = 1;
        durationWeight = 1.0f;
        return InstallerStatus();
    }
    const float size = static_cast<float>(size_);
    // Kept in 64 bits: an output of 4 GB or more still counts whole.
    const float space = size * converter_->GetDiskSpaceFactor() * target->GetDiskSpaceFactor();
    requiredDiskSpace = static_cast<int64_t>(space);
    durationWeight = size * converter_->GetDurationFactor() * target->GetDurationFactor();
    return InstallerStatus();
}

InstallerStatus Repack::WithTarget(const char* place, InstallerStatus (RepackTarget::*step)(const std::string&)) {
    RepackTarget* target = InstallerState::Instance().GetCurrentRepackTarget();
    if (target == nullptr) {
        return UnspecifiedTarget(place);
    }
    return (target->*step)(outputName_);
}

InstallerStatus Repack::ConflictCheck() { return WithTarget("ConflictCheck", &RepackTarget::ConflictCheckFile); }

InstallerStatus Repack::Preflight() { return WithTarget("Preflight", &RepackTarget::WaitForFilesInUse); }

InstallerStatus Repack::Postflight() { return WithTarget("Postflight", &RepackTarget::PostflightFile); }

InstallerStatus Repack::Preload() {
    InstallerStatus result;
    for (int i = 0; i < kInputs; ++i) {
        if (!paths_[i].empty() && channels_[i] == 0) {
            MergeStatus(result, Converter::Preload(paths_[i], md5s_[i], 0));
        }
    }
    return result;
}

void Repack::FillWorkOrder(RepackInputs* inputs, RepackOutput* output, RepackJobContext* context) const {
    for (int i = 0; i < kInputs; ++i) {
        inputs->names[i] = paths_[i];
        inputs->channels[i] = static_cast<int32_t>(channels_[i]);
        std::copy(md5s_[i], md5s_[i] + 16, inputs->md5s[i].begin());
        inputs->blockIndices[i] = static_cast<int32_t>(blockIndexes_[i]);  // none: -1
    }
    output->expectedSize = -1;
    output->trailingZeroCount = 0;
    output->target = InstallerState::Instance().GetCurrentRepackTarget();
    output->destName = outputName_;
    output->options = options_;
    output->flags = 0;
    context->size = static_cast<int32_t>(size_);  // not given: all bits, -1
    context->sizeUncertain = sizeIsOpen_;
    context->progressWeight = durationWeight;
    context->writePosition = -1;
    context->sourceArchive = 0;
}

InstallerStatus Repack::Execute() {
    if (InstallerState::Instance().GetCurrentRepackTarget() == nullptr) {
        return UnspecifiedTarget("Execute");
    }
    if (!converter_) {
        converter_ = MakeConverter(ConverterKind::kRaw);
    }
    RepackInputs inputs;
    RepackOutput output;
    RepackJobContext context;
    FillWorkOrder(&inputs, &output, &context);
    return converter_->Repack(inputs, output, context);
}

uint32_t Repack::GetJobWaitFlags() { return converter_ ? converter_->GetJobWaitFlags() : kWaitBeforeExecute; }
