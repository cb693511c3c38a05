// "rename_add_remove_programs_entry" through the script engine.
#include "Duvaz/AgentInstaller/Source/Operations/RenameEntryOperation.h"

#include <gtest/gtest.h>

#include "Duvaz/AgentInstaller/Source/Operations/OperationsTestSupport.h"

namespace {

using InstallerTesting::OperationsTest;

using RenameEntryTest = OperationsTest;

// The reference form of dynamic_cast throws std::bad_cast when the entry has another type, so a
// wrong index fails the test at once.
RenameAddRemoveProgramsEntry& EntryAt(FileOperationList& list, size_t index) {
    return dynamic_cast<RenameAddRemoveProgramsEntry&>(list.At(index));
}

TEST_F(RenameEntryTest, OnlyTheProductSucceedsInEveryPhase) {
    ASSERT_EQ(Load("<rename_add_remove_programs_entry product=\"Right Name\"/>").code, kInstallerSuccess);
    // Entries 0 and 1 are not scripted elements; the first element of the script stands at index
    // 2.
    RenameAddRemoveProgramsEntry& entry = EntryAt(list, 2);
    EXPECT_EQ(entry.Product(), "Right Name");
    // A missing bad_product is no error: the name stays empty, and postflight still succeeds with
    // it.
    EXPECT_EQ(entry.BadProduct(), "");
    ASSERT_TRUE(RunInstall());
    EXPECT_EQ(list.GetTotalDiskSpace(), 0);
    for (const InstallerStatus& status : statuses) {
        EXPECT_LT(status.code, kInstallerError) << status.message;
    }
    EXPECT_EQ(entry.Execute().code, kInstallerSuccess);
    EXPECT_EQ(entry.Postflight().code, kInstallerSuccess);
}

TEST_F(RenameEntryTest, NamesAreExpandedWhenTheElementIsRead) {
    // Must come before Load, because SetText expands the value during parsing.
    Symbols::Instance().SetBaseValue("ProductName", "Cardhollow");
    ASSERT_EQ(Load("<rename_add_remove_programs_entry bad_product=\"{ProductName} Beta\""
                   " product=\"{ProductName}\"/>")
                  .code,
              kInstallerSuccess);
    // A later change of the symbol does not reach the names already read.
    Symbols::Instance().SetBaseValue("ProductName", "Other");
    EXPECT_EQ(EntryAt(list, 2).BadProduct(), "Cardhollow Beta");
    EXPECT_EQ(EntryAt(list, 2).Product(), "Cardhollow");
}

TEST_F(RenameEntryTest, AnUnknownAttributeIsNamedAndTheKnownOnesAreKept) {
    std::unique_ptr<FileOperation> made;
    // Names and values alternate up to the null. The unknown pair stands between two known ones,
    // so a stored "b" proves that parsing goes on after the error.
    const char* attributes[] = {"product", "p", "colour", "red", "bad_product", "b", nullptr};
    const InstallerStatus status = RenameAddRemoveProgramsEntry::Create(attributes, &made);
    EXPECT_EQ(status.code, kInstallerError);
    EXPECT_EQ(status.message, "Unrecognized attribute \"colour\". (AttributeParser::Parse)");
    // Create hands out the object even when it returns an error, so a caller has to judge by the
    // status and not by the pointer.
    ASSERT_NE(made, nullptr);
    auto& entry = dynamic_cast<RenameAddRemoveProgramsEntry&>(*made);
    EXPECT_EQ(entry.Product(), "p");
    EXPECT_EQ(entry.BadProduct(), "b");
    EXPECT_EQ(entry.Validate().code, kInstallerSuccess);
}

}  // namespace
