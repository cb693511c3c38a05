/*
 * Pins down the state and helpers of the patcher that the plan writers lean on: interned texts,
 * path key order, bounded formatting, the window title and the choice of patch languages. Each
 * test builds its own TestPatcher, so interned pointers and language settings do not carry over
 * from one to the next. The product name is the exception: it sits in a shared instance and has to
 * be taken out again by the test that sets it.
 */
#include "Duvaz/AgentInstaller/Source/PatchPlan/PatcherSpecific.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Duvaz/AgentInstaller/Source/Script/InstallerProduct.h"
#include "Duvaz/AgentInstaller/Source/PatchPlan/PatchPlanTestSupport.h"

namespace {

using PatchPlanTesting::TestPatcher;

TEST(PatcherSpecificTest, StartsEmptyAndAnswersTheBaseSlotsForAPatch) {
    TestPatcher patcher;
    for (const char* code : patcher.languageCodes) {
        EXPECT_EQ(code, nullptr);
    }
    EXPECT_FALSE(patcher.ignoreBackupKvr || patcher.isToolsPatch || patcher.isStandalonePatch || patcher.fixFonts ||
                 patcher.allowPatchSplitting);
    EXPECT_EQ(patcher.migrationMode, 0);
    // ASSERT rather than EXPECT: the first byte that is not zero ends the test, instead of one
    // failure for each byte of the pool.
    for (char byte : patcher.stringPool) {
        ASSERT_EQ(byte, 0);
    }
    EXPECT_FALSE(patcher.IsDatasetIncluded({"anything"}));
    EXPECT_FALSE(patcher.UsesProductDefinitions());
    EXPECT_FALSE(patcher.UsesStreaming());
    patcher.installedPath = "/games/Morvane III/";
    EXPECT_EQ(patcher.GetInstalledPath(), "/games/Morvane III/");
}

TEST(PatcherSpecificTest, InternStringKeepsOneCopyOfEachExactText) {
    TestPatcher patcher;
    const char* first = patcher.InternString("Data/common.KVR");
    const char* other = patcher.InternString("Data/base.KVR");
    // The same text at another address, so a match with first shows that contents are compared and
    // not pointers.
    std::string copy = "Data/common.KVR";
    EXPECT_EQ(patcher.InternString(copy.c_str()), first);
    EXPECT_NE(patcher.InternString("data/COMMON.kvr"), first);  // another case is another text
    EXPECT_STREQ(first, "Data/common.KVR");
    EXPECT_STREQ(other, "Data/base.KVR");
    // Short texts live inside the patcher's own array, so their pointers are good only as long as
    // the patcher is.
    EXPECT_GE(first, patcher.stringPool);
    EXPECT_LT(first, patcher.stringPool + sizeof patcher.stringPool);
}

TEST(PatcherSpecificTest, InternStringNeverCutsAndEmptyTextsStayEmpty) {
    TestPatcher patcher;
    const char* empty = patcher.InternString("");
    const char* named = patcher.InternString("a.KVR");
    EXPECT_STREQ(empty, "");  // an empty text is not a slot the next text overwrites
    EXPECT_STREQ(named, "a.KVR");
    // Fill the pool with long names, then more: every one comes back whole and stays put.
    std::vector<std::pair<std::string, const char*>> kept;
    // The number keeps names apart once the letters repeat: i = 0 and i = 26 both give 300 times
    // 'a', but end in "0" and "26". Together the 40 names hold 12070 characters, terminators not
    // counted.
    for (int i = 0; i < 40; ++i) {
        std::string name(300, static_cast<char>('a' + i % 26));
        name += std::to_string(i);
        kept.emplace_back(name, patcher.InternString(name.c_str()));
    }
    const std::string huge(20000, 'z');
    const char* hugeCopy = patcher.InternString(huge.c_str());
    EXPECT_EQ(std::string(hugeCopy), huge);
    // Checked after the huge text went in, so storing it may neither move nor overwrite an earlier
    // copy, and looking a text up again must find the old pointer.
    for (const auto& [text, pointer] : kept) {
        EXPECT_EQ(std::string(pointer), text);
        EXPECT_EQ(patcher.InternString(text.c_str()), pointer);
    }
    EXPECT_EQ(patcher.InternString(huge.c_str()), hugeCopy);
    EXPECT_EQ(patcher.InternString("a.KVR"), named);
}

TEST(PatcherSpecificTest, PathKeysSortByExtensionThenWholeKeyWithoutCase) {
    const PathKeyLess less;
    struct Case {
        const char* a;
        const char* b;
        bool aFirst;
        bool bFirst;
    };
    const Case cases[] = {
        {"zzz/readme.txt", "aaa/config.xml", true, false},
        {"Data/File.TXT", "data/file.txt", false, false},  // equivalent
        {"Data/noextension", "a.txt", true, false},
        {"dir.d/file", "a.txt", true, false},  // a dot in a folder is no extension
        {"dir\\sub.x\\file", "file", true, false},
        {"b.KVR", "a.kvr", false, true},
    };
    // Both directions are asked, since equivalent keys must answer false twice. For "b.KVR" and
    // "a.kvr" the extensions tie without case, so the whole key decides and "a.kvr" comes first.
    for (const Case& c : cases) {
        EXPECT_EQ(less(c.a, c.b), c.aFirst) << c.a << " < " << c.b;
        EXPECT_EQ(less(c.b, c.a), c.bFirst) << c.b << " < " << c.a;
    }
}

TEST(PatcherSpecificTest, FormatTextCutsAt4095Characters) {
    const std::string long_(5000, 'x');
    EXPECT_EQ(PatcherSpecific::FormatText("%s", long_.c_str()).size(), 4095u);
    const char* wideFormat = "%I64d-%s";  // the 64-bit size form of the patch tools
    // 1 << 40 does not fit in 32 bits, so a format that read only an int here would print another
    // number.
    EXPECT_EQ(PatcherSpecific::FormatText(wideFormat, static_cast<long long>(1) << 40, "end"), "1099511627776-end");
}

TEST(PatcherSpecificTest, WindowTitleShowsBothVersionsOrTheToolsTarget) {
    // The checks below are all EXPECT, so a failed one still reaches the removal at the end.
    InstallerProductData::Instance().SetBaseValue("ProductName", "Morvane III");
    TestPatcher patcher;
    patcher.sourceVersion = "1.0.0.5";
    patcher.targetVersion = "1.1.0.7";
    EXPECT_EQ(patcher.GetWindowTitle(),
              "Morvane III (<span class=\"ver\">1.0.0.5</span> - <span class=\"ver\">1.1.0.7</span>)");
    patcher.isToolsPatch = true;
    EXPECT_EQ(patcher.GetWindowTitle(), "Morvane III Tools (<span class=\"ver\">1.1.0.7</span>)");
    InstallerProductData::Instance().RemoveBaseValue("ProductName");
}

// The codes up to the first empty slot, which ends a list that is not full.
std::vector<std::string> Codes(const PatchLanguageList& list) {
    std::vector<std::string> codes;
    for (const PatchLanguageCode& code : list) {
        if (code[0] == '\0') {
            break;
        }
        codes.emplace_back(code.data());
    }
    return codes;
}

TEST(PatcherSpecificTest, PatchLanguagesAreTheInstalledOnesThePatchTouchesInGameOrder) {
    TestPatcher patcher;
    PatchMap map;
    PatchLanguageList out{};
    EXPECT_EQ(patcher.GetPatchLanguages(out, "/games/", map).code, kInstallerSuccess);
    EXPECT_TRUE(Codes(out).empty());

    patcher.installedLanguages = {"base", "enUS", "deDE", "frFR"};
    PatchListEntry entry;
    // Five bytes: the four letters and the terminator.
    std::memcpy(entry.language.data(), "base", 5);
    map.insert({"a.txt", entry});
    // Cleared before each call, so codes left by the call before cannot pass for new ones.
    out = {};
    EXPECT_EQ(patcher.GetPatchLanguages(out, "/games/", map).code, kInstallerSuccess);
    EXPECT_EQ(Codes(out), (std::vector<std::string>{"base"}));

    std::memcpy(entry.language.data(), "frFR", 5);
    map.insert({"b.txt", entry});
    std::memcpy(entry.language.data(), "itIT", 5);  // not installed
    map.insert({"c.txt", entry});
    // No map entry names deDE; the migration record alone brings it in. enUS stays out because it
    // is installed but not touched.
    patcher.migrateMap[1].language = "deDE";
    out = {};
    patcher.GetPatchLanguages(out, "/games/", map);
    EXPECT_EQ(Codes(out), (std::vector<std::string>{"base", "deDE", "frFR"}));
}

}  // namespace
