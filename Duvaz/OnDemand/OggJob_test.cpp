/*
 * Runs the job through Run() on real archives in a scratch folder and judges it by what the target
 * archive then holds as well as by the returned flag. The success case stores a freshly encoded
 * Ogg file in a source archive, converts it into a cache archive, then closes and reopens the
 * cache to read the WAV back. The failure cases give the job a loose file and an empty source and
 * expect no entry in the target.
 */
#include "Duvaz/OnDemand/OggJob.h"

#include <gtest/gtest.h>

#include <string>

#include "Duvaz/OnDemand/ArchiveHelper.h"
#include "Duvaz/OnDemand/OnDemandTestSupport.h"
#include "Shared/Shared/OggConverter/OggTestSupport.h"
#include "System/Kevra/FileLookup.h"

namespace Duvaz {
namespace {

using Zentrova::Lock::RefPtr;
namespace Ogg = Shared::OggTesting;

class OggJobTest : public Testing::ScratchFolder {
protected:
    // Probes by opening the name, and closes the handle at once so that the check leaves no file
    // open in the target.
    bool TargetHas(ArchiveHelper& target, const char* name) {
        SFileHandle* file = nullptr;
        const bool found = target.OpenFile(name, 0, &file);
        if (found) {
            SFileCloseFile(file);
        }
        return found;
    }
};

TEST_F(OggJobTest, AnOggFileOfAnArchiveBecomesOggdecsWavInTheSoundCache) {
    const Ogg::ScratchFolder tools;
    std::string why;
    const Ogg::Bytes ogg = Ogg::Encode(tools, "mono", 1, 22050, 1.5, &why);
    ASSERT_FALSE(ogg.empty()) << why;
    // The reference is oggdec's output for the very same Ogg bytes, so the later comparison can
    // demand equality byte for byte.
    const Ogg::Bytes expected = Ogg::OggdecWav(tools, "mono", ogg, &why);
    ASSERT_FALSE(expected.empty()) << why;

    const std::string sourcePath = Path("Data/sound.kvr");
    ASSERT_TRUE(Testing::WriteArchive(sourcePath, {{"Sound\\a.ogg", std::string(ogg.begin(), ogg.end())}}));
    RefPtr<ArchiveHelper> source(new ArchiveHelper(sourcePath, 0, 0, false, false, nullptr, false));
    ASSERT_TRUE(source->Open(false));
    const std::string cachePath = Path("Data/Cache/soundcache-0.kvr");
    // Unlike the source archive, nothing has been written at this path yet, so Open(true) has to
    // create it.
    RefPtr<ArchiveHelper> cache(new ArchiveHelper(cachePath, 0, 0, false, true, nullptr, false));
    ASSERT_TRUE(cache->Open(true)) << Testing::LastErrorText();

    SFileHandle* file = nullptr;
    ASSERT_TRUE(source->OpenFile("Sound\\a.ogg", 0, &file));
    // The handle passes to the AutocloseFile, so the test does not close it itself; the WAV's
    // handle further down has no such wrapper and is closed by hand.
    RefPtr<OggJob> job(new OggJob(RefPtr<AutocloseFile>(new AutocloseFile(file)), "Sound\\a.wav", cache->GetHandle()));
    EXPECT_EQ(job->GetKey(), 0x6f676700u);
    EXPECT_EQ(job->GetLabel(), "Sound\\a.wav");
    int finished = 0;
    int errors = 0;
    job->SetFinishedCallback([&] { ++finished; });
    job->SetErrorCallback([&](int32_t) { ++errors; });
    EXPECT_TRUE(job->Run());
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(errors, 0);
    job.Reset();
    // The cache must be closed before it is reopened below, so that the WAV is read from the
    // finished archive and not through the writing helper.
    ASSERT_TRUE(cache->CloseAndFlush()) << Testing::LastErrorText();

    RefPtr<ArchiveHelper> reopened(new ArchiveHelper(cachePath, 0, 0, false, false, nullptr, false));
    ASSERT_TRUE(reopened->Open(false));
    ASSERT_TRUE(reopened->OpenFile("Sound\\a.wav", 0, &file));
    const std::string wav = Testing::ReadArchiveFile(file);
    SFileCloseFile(file);
    EXPECT_EQ(wav.size(), expected.size());
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both binary strings on a mismatch.
    EXPECT_TRUE(wav == std::string(expected.begin(), expected.end())) << "the WAV differs from oggdec's";
}

TEST_F(OggJobTest, ASourceWithoutAnOwnerArchiveFailsWithoutDecoding) {
    const Ogg::ScratchFolder tools;
    std::string why;
    const Ogg::Bytes ogg = Ogg::Encode(tools, "stereo", 2, 44100, 0.5, &why);
    ASSERT_FALSE(ogg.empty()) << why;
    const std::string loose = Path("loose.ogg");
    Ogg::WriteBytes(loose, ogg);
    SFileHandle* file = nullptr;
    // Archive 0 with the loose flags yields a valid handle that no archive owns, so Execute passes
    // its null check and fails at SFileGetOwnerArchive.
    ASSERT_EQ(SFileOpenFileEx(0, loose.c_str(), nullptr, Zentrova::Kevra::kFileLooseAtPath | Zentrova::Kevra::kFileLooseOnly,
                              &file, nullptr, -1),
              2u)
        << Testing::LastErrorText();
    RefPtr<ArchiveHelper> cache(new ArchiveHelper(Path("Cache/soundcache-1.kvr"), 0, 0, false, true, nullptr, false));
    ASSERT_TRUE(cache->Open(true));
    int finished = 0;
    RefPtr<OggJob> job(new OggJob(RefPtr<AutocloseFile>(new AutocloseFile(file)), "loose.wav", cache->GetHandle()));
    job->SetFinishedCallback([&] { ++finished; });
    EXPECT_FALSE(job->Run());
    // The finished callback runs for a failed job too, so it signals the end of the job and not
    // its success.
    EXPECT_EQ(finished, 1);
    EXPECT_FALSE(TargetHas(*cache, "loose.wav"));
    // An empty source fails the same way.
    RefPtr<OggJob> none(new OggJob(RefPtr<AutocloseFile>(), "none.wav", cache->GetHandle()));
    // With no source the handle stays null, and Execute returns before it asks for an owner.
    EXPECT_FALSE(none->Run());
    EXPECT_FALSE(TargetHas(*cache, "none.wav"));
}

}  // namespace
}  // namespace Duvaz
