/*
 * Refuses a null source, or one that no archive owns, before the decoder is called, so such a job
 * adds nothing to the target.
 */
#include "Duvaz/OnDemand/OggJob.h"

#include "Shared/Shared/OggConverter/OggConverter.h"

namespace Duvaz {

bool OggJob::Execute() {
    SFileHandle* source = GetSource() ? GetSource()->GetHandle() : nullptr;
    uint64_t owner = 0;
    if (source == nullptr || !SFileGetOwnerArchive(source, &owner)) {
        return false;
    }
    return Shared::DecodeVorbisToWav(source, targetArchive_, GetOutputName().c_str(), kBufferSize);
}

}  // namespace Duvaz
