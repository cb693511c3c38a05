// "repack": one output of the current repack target, made from up to eight inputs by the
// element's converter. Execute moves no data itself: it hands a work order to the converter, whose
// jobs run while the following operations execute (or which writes a marker or an empty file at once).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Duvaz/AgentInstaller/Source/Script/AttributeParser.h"
#include "Duvaz/AgentInstaller/Source/Operations/OperationBase.h"
#include "Duvaz/AgentInstaller/Source/Jobs/RepackConverters.h"

class Repack : public RecordedOperation {
    DUVAZ_OPERATION_CLASS(Repack, RecordedOperation);
    static InstallerStatus Create(const char* const* attributes, std::unique_ptr<FileOperation>* out) {
        return CreateWithTable<Repack>(attributes, out);
    }
    static const AttributeParser<Repack>& Table();

    static constexpr int kInputs = RepackInputs::kSlots;
    static constexpr uint32_t kNoSize = 0xFFFFFFFF;

    InstallerStatus Validate() override;
    InstallerStatus CalculateDiskSpaceAndInstallDuration() override;
    InstallerStatus ConflictCheck() override;
    InstallerStatus Preflight() override;
    InstallerStatus Preload() override;
    // The work order's progress fraction carries the operation's share.
    void AdvanceProgress() override {}
    InstallerStatus Execute() override;
    InstallerStatus Postflight() override;
    uint32_t GetJobWaitFlags() override;

    InstallerStatus SetPathAndChannelForInput(int32_t index, int32_t channel, const char* text);
    InstallerStatus SetMD5ForInput(int32_t index, const char* text);
    InstallerStatus SetConverterTo(ConverterKind kind);
    InstallerStatus SetType(const char* value);
    InstallerStatus SetTo(const char* value);
    InstallerStatus SetSize(const char* value);
    InstallerStatus SetOptions(const char* value);

    // The table's setters: constants bound per name.
    template <int Index, int Channel>
    InstallerStatus SetInputAttribute(const char* text) {
        return SetPathAndChannelForInput(Index, Channel, text);
    }
    template <int Index>
    InstallerStatus SetMD5Attribute(const char* text) {
        return SetMD5ForInput(Index, text);
    }
    template <ConverterKind Kind>
    InstallerStatus SetConverterWord(const char*) {
        return SetConverterTo(Kind);
    }

    const std::string& InputPath(int index) const { return paths_[index]; }
    uint32_t InputChannel(int index) const { return channels_[index]; }
    const uint8_t* InputMD5(int index) const { return md5s_[index]; }
    const std::string& OutputName() const { return outputName_; }
    uint32_t Size() const { return size_; }
    bool SizeIsOpen() const { return sizeIsOpen_; }
    Converter* GetConverter() const { return converter_.get(); }

    // The work order that Execute hands to the converter.
    void FillWorkOrder(RepackInputs* inputs, RepackOutput* output, RepackJobContext* context) const;

private:
    InstallerStatus WithTarget(const char* place, InstallerStatus (RepackTarget::*step)(const std::string&));

    uint32_t channels_[kInputs] = {};
    std::string paths_[kInputs];
    uint8_t md5s_[kInputs][16] = {};
    uint32_t blockIndexes_[kInputs] = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
                                       0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
    std::string outputName_;
    std::string options_;
    std::unique_ptr<Converter> converter_;
    uint32_t size_ = kNoSize;
    bool sizeIsOpen_ = false;
};
