#include "System/Patch/InstallerServices.h"

#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Shared/Shared/OggConverter/OggConverter.h"

InstallerStatus InstallerDecompressOgg(const uint8_t* data, uint32_t length, Zentrova::Memory::ByteArray* output) {
    Shared::OggDecodeFailure failure;
    bool allocated = true;
    const bool decoded = output != nullptr && Shared::DecodeOggVorbis(
                                                  data, length,
                                                  [output, &allocated](uint32_t size) -> uint8_t* {
                                                      allocated = Zentrova::Memory::ResizeByteArray(*output, size);
                                                      return allocated ? output->bytes : nullptr;
                                                  },
                                                  &failure);
    if (decoded) {
        return InstallerStatus();
    }
    if (output == nullptr || !allocated) {
        failure.check = Shared::OggDecodeFailure::kTooLarge;
    }
    return InstallerStatus(kInstallerError,
                           FormatLocalizedString("%s. {ContactTechSupport} (InstallerDecompressOgg)",
                                                 Shared::DescribeOggFailure(failure).c_str()),
                           {kOggErrorId, ""});
}
