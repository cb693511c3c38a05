// A test fixture's oggenc and oggdec, in a scratch folder of its own: a file either tool cannot make
// fails the test with the reason.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "Shared/Shared/OggConverter/OggTestSupport.h"

namespace Shared::OggTesting {

template <typename Base>
class WithOggTools : public Base {
protected:
    // oggenc's stream of generated samples.
    Bytes Encode(const std::string& name, int channels, int rate, double seconds) {
        std::string why;
        Bytes ogg = OggTesting::Encode(scratch_, name, channels, rate, seconds, &why);
        EXPECT_FALSE(ogg.empty()) << why;
        return ogg;
    }
    // oggdec's WAV of the stream.
    Bytes Oggdec(const std::string& name, const Bytes& ogg) {
        std::string why;
        Bytes wav = OggdecWav(scratch_, name, ogg, &why);
        EXPECT_FALSE(wav.empty()) << why;
        return wav;
    }

    ScratchFolder scratch_;
};

}  // namespace Shared::OggTesting
