/*
 * Checks the cache names as plain text first, then the lookups against real archives. The name
 * tests run tables of inputs and expected names through resolvers that need no files. The fixture
 * writes and opens small archives in a scratch folder, so that the last test can compare the
 * handles a resolver returns with those of the caches it opened, both before and after these
 * caches exist.
 */
#include "Duvaz/OnDemand/CacheResolver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Duvaz/OnDemand/OnDemandTestSupport.h"
#include "System/Lock/Lock.h"

namespace Duvaz {
namespace {

using Zentrova::Lock::RefPtr;

// In "upd-enUS-1234567890.kvr" the nine-character limit already drops the extension, so no '.' is
// left to cut at. "a-b.c.d" loses just the part from its last '.'. A name ending in '-' still
// yields "-".
TEST(CacheResolverNames, BuildSuffixes) {
    const struct {
        const char* name;
        const char* suffix;
    } cases[] = {
        {"upd-enUS-12345.kvr", "-12345"}, {"upd-enUS-1234567890.kvr", "-12345678"}, {"upd-enUS-1.2.kvr", "-1.2"},
        {"plain.kvr", ""},                {"upd-", "-"},                            {"a-b.c.d", "-b.c"},
        {"x-.kvr", "-"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CacheResolver::BuildSuffix(c.name), c.suffix) << c.name;
    }
}

// The source name supplies nothing but the suffix: "upd-x-7.kvr" with the data set "BASE" gives
// "-7", while folder and middle part come from the data set. A source without '-' leaves the
// suffix out.
TEST(CacheResolverNames, NamesFromDataSets) {
    const struct {
        const char* dataFolder;
        const char* base;
        const char* dataSet;
        const char* source;
        const char* kind;
        const char* expected;
    } cases[] = {
        {"/g/Data", nullptr, "enUS", "upd-enUS-12345.kvr", "patch", "/g/Data/Cache/enUS/patch-enUS-12345.kvr"},
        {"/g/Data/", nullptr, "base", "upd-base-12345.kvr", "patch", "/g/Data/Cache/base/patch-base-12345.kvr"},
        {"/g/Data", nullptr, "BASE", "upd-x-7.kvr", "patch", "/g/Data/Cache/base/patch-BASE-7.kvr"},
        {"/g/Data", "Base/", "base", "upd-x-7.kvr", "patch", "/g/Data/Cache/Base/patch-base-7.kvr"},
        {"C:\\g\\Data", nullptr, "enGB", "upd-enGB-5", "soundcache-patch",
         "C:/g/Data/Cache/enGB/soundcache-patch-enGB-5.kvr"},
        {"/g/Data", nullptr, "enUS", "noversion.kvr", "patch", "/g/Data/Cache/enUS/patch-enUS.kvr"},
    };
    for (const auto& c : cases) {
        // Data folder and base folder are fixed at construction, so each row needs its own
        // resolver.
        const CacheResolver resolver(c.dataFolder, "upd", "enUS", c.base);
        std::string name;
        ASSERT_TRUE(resolver.BuildCacheNameForDataSet(c.dataSet, c.source, c.kind, &name));
        EXPECT_EQ(name, c.expected) << c.dataSet << " " << c.source;
    }
}

TEST(CacheResolverNames, TextsEndAtTheirFirstZeroByte) {
    const CacheResolver resolver("/g/Data", "upd", "enUS", nullptr);
    std::string name;
    // The lengths are given because a string made from a plain literal would end at the zero byte.
    // Were the source name not cut there, its last '-' would lie behind that byte and give another
    // suffix.
    ASSERT_TRUE(resolver.BuildCacheNameForDataSet(std::string("enUS\0/junk", 10), std::string("upd-enUS-5\0-99", 13),
                                                  "patch", &name));
    EXPECT_EQ(name, "/g/Data/Cache/enUS/patch-enUS-5.kvr");
}

// Table names match in any case, as "SOUND.KVR" shows, but the locale does not: "locale-ENUS.kvr"
// gets no cache. "upd-enUS-99.kvr" appears with and without a data set to show that it does not
// fall back to the locale's cache.
TEST(CacheResolverNames, SoundCacheNames) {
    const CacheResolver resolver("/g/Data", "upd", "enUS", nullptr);
    const std::string dataSet = "enUS";
    const struct {
        const char* source;
        const std::string* dataSet;
        const char* expected;  // null: none
    } cases[] = {
        {"locale-enUS.kvr", nullptr, "/g/Data/Cache/enUS/soundcache-enUS.kvr"},
        {"Sound.kvr", nullptr, "/g/Data/Cache/soundcache-0.kvr"},
        {"SOUND.KVR", nullptr, "/g/Data/Cache/soundcache-0.kvr"},
        {"expansion1.kvr", nullptr, "/g/Data/Cache/soundcache-1.kvr"},
        {"Expansion4.KVR", nullptr, "/g/Data/Cache/soundcache-4.kvr"},
        {"expansion5.kvr", nullptr, nullptr},
        {"misc.kvr", nullptr, nullptr},
        {"upd-enUS-99.kvr", &dataSet, "/g/Data/Cache/enUS/soundcache-patch-enUS-99.kvr"},
        {"upd-enUS-99.kvr", nullptr, nullptr},
        {"locale-ENUS.kvr", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        std::string name;
        EXPECT_EQ(resolver.BuildSoundCacheName(c.source, c.dataSet, &name), c.expected != nullptr) << c.source;
        // A null expectation must not reach the comparison, which would read it as text.
        if (c.expected != nullptr) {
            EXPECT_EQ(name, c.expected) << c.source;
        }
    }
    EXPECT_TRUE(CacheResolver::IsChineseLocale("zhCN"));
    EXPECT_TRUE(CacheResolver::IsChineseLocale("ENcn"));
    EXPECT_FALSE(CacheResolver::IsChineseLocale("enUS"));
    EXPECT_FALSE(CacheResolver::IsChineseLocale(nullptr));
}

TEST(CacheResolverNames, NamesFromUpdateArchivePaths) {
    const struct {
        const char* path;
        const char* base;
        const char* expected;  // null: no name
    } cases[] = {
        {"/g/Data/upd-enUS-12345.kvr", nullptr, "/g/Data/Cache/enUS/patch-enUS-12345.kvr"},
        {"/g/Data/upd-base-12345.kvr", nullptr, "/g/Data/Cache/base/patch-base-12345.kvr"},
        {"/g/Data/upd-BASE-7.kvr", "Base/", "/g/Data/Cache/Base/patch-BASE-7.kvr"},
        {"/g/Data/upd-enUS-1234567890.kvr", nullptr, "/g/Data/Cache/enUS/patch-enUS-12345678.kvr"},
        {"C:\\g\\Data\\x-enGB-5", nullptr, "/g/Data/Cache/enGB/patch-enGB-5.kvr"},
        {"/g/Data/upd-12345.kvr", nullptr, nullptr},
        {"/g/Data/-x.kvr", nullptr, nullptr},
        {"/g/Data/plain.kvr", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        // The locale is empty because naming by path does not use it. The prefix is not checked
        // either, so "x-enGB-5" gets a name.
        const CacheResolver resolver("/g/Data", "upd", "", c.base);
        std::string name;
        // The three refused names differ in cause: "upd-12345.kvr" has a single '-', "-x.kvr" has
        // it at index 0 and "plain.kvr" has none.
        EXPECT_EQ(resolver.BuildCacheNameForPath(c.path, "patch", &name), c.expected != nullptr) << c.path;
        if (c.expected != nullptr) {
            EXPECT_EQ(name, c.expected) << c.path;
        }
    }
}

// Targets among open archives, with sources written by the library's writer.
class CacheResolverTargets : public Testing::ScratchFolder {
protected:
    // Writes an archive below the scratch folder, opens it and records the handle for closing.
    // EXPECT is used since ASSERT cannot return from a function that has a result, so after a
    // failure the test goes on.
    uint64_t OpenArchive(const std::string& relative, const std::vector<Testing::Entry>& entries) {
        const std::string path = Path(relative);
        EXPECT_TRUE(Testing::WriteArchive(path, entries)) << Testing::LastErrorText();
        uint64_t handle = 0;
        EXPECT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &handle)) << Testing::LastErrorText();
        opened_.push_back(handle);
        return handle;
    }
    // The archives are closed before the base class does its own teardown.
    void TearDown() override {
        for (uint64_t handle : opened_) {
            SFileCloseArchive(handle);
        }
        Testing::ScratchFolder::TearDown();
    }
    std::vector<uint64_t> opened_;
};

TEST_F(CacheResolverTargets, PatchAndSoundTargetsAreTheOpenCaches) {
    const uint64_t update = OpenArchive("Data/upd-enUS-12345.kvr", {{"(patch_metadata)", "enUS"}, {"a.txt", "a"}});
    // The metadata spells the data set "BASE" while the file name says "base". The cache opened
    // below as "patch-BASE-12345.kvr" shows that the metadata decides.
    const uint64_t baseUpdate = OpenArchive("Data/upd-base-12345.kvr", {{"(patch_metadata)", "BASE"}});
    const uint64_t bare = OpenArchive("Data/upd-frFR-3.kvr", {{"a.txt", "a"}});
    // Has metadata but not the prefix, so the metadata goes unused. The "enUS" in its name leads
    // to the locale's sound cache.
    const uint64_t notUpdate = OpenArchive("Data/misc-enUS-3.kvr", {{"(patch_metadata)", "enUS"}});
    const uint64_t locale = OpenArchive("Data/locale-enUS.kvr", {{"a.txt", "a"}});
    const uint64_t sound = OpenArchive("Data/Sound.kvr", {{"a.txt", "a"}});
    const uint64_t misc = OpenArchive("Data/misc.kvr", {{"a.txt", "a"}});

    RefPtr<CacheResolver> resolver(new CacheResolver(Path("Data"), "upd", "enUS", nullptr));
    // Nothing is open at the cache names yet.
    EXPECT_EQ(resolver->GetPatchTarget(update), 0u);
    EXPECT_EQ(resolver->GetSoundCacheTarget(sound), 0u);

    // These caches are opened after the same resolver has answered 0, so the lookups below also
    // show that it does not keep an earlier answer.
    const uint64_t patchCache = OpenArchive("Data/Cache/enUS/patch-enUS-12345.kvr", {{"x", "x"}});
    const uint64_t basePatchCache = OpenArchive("Data/Cache/base/patch-BASE-12345.kvr", {{"x", "x"}});
    const uint64_t soundPatchCache = OpenArchive("Data/Cache/enUS/soundcache-patch-enUS-12345.kvr", {{"x", "x"}});
    // The extension is in upper case while the built name ends in ".kvr", so the row expecting
    // this handle relies on a lookup that ignores case.
    const uint64_t localeCache = OpenArchive("Data/Cache/enUS/soundcache-enUS.KVR", {{"x", "x"}});
    const uint64_t soundCache = OpenArchive("Data/Cache/soundcache-0.kvr", {{"x", "x"}});

    const struct {
        const char* name;
        uint64_t source;
        uint64_t patch;
        // 0 for "base update" means that no sound cache is open under its name, whereas "misc" has
        // no such name at all.
        uint64_t soundTarget;
    } cases[] = {
        {"update", update, patchCache, soundPatchCache},
        {"base update", baseUpdate, basePatchCache, 0},
        {"update without metadata", bare, 0, 0},
        {"not an update", notUpdate, 0, localeCache},
        {"locale", locale, 0, localeCache},
        {"sound", sound, 0, soundCache},
        {"misc", misc, 0, 0},
        {"no archive", 0, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolver->GetPatchTarget(c.source), c.patch) << c.name;
        EXPECT_EQ(resolver->GetSoundCacheTarget(c.source), c.soundTarget) << c.name;
    }
    std::string name;
    // Without metadata there is no name, even though "frFR" could be read from the file name. That
    // way of naming belongs to BuildCacheNameForPath.
    EXPECT_FALSE(resolver->BuildCacheName(bare, "upd-frFR-3.kvr", "patch", &name));
    ASSERT_TRUE(resolver->BuildCacheName(update, "upd-enUS-12345.kvr", "patch", &name));
    EXPECT_EQ(name, Path("Data/Cache/enUS/patch-enUS-12345.kvr"));
}

}  // namespace
}  // namespace Duvaz
