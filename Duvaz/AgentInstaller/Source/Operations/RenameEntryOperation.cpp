/*
 * Binds the two attribute names to their setters and, at postflight, passes both stored names to
 * the platform layer, the wrong one first.
 */
#include "Duvaz/AgentInstaller/Source/Operations/RenameEntryOperation.h"

#include "Duvaz/AgentInstaller/Source/Script/InstallerPlatform.h"

DUVAZ_OPERATION_INFO(RenameAddRemoveProgramsEntry, "RenameAddRemoveProgramsEntry")

const AttributeParser<RenameAddRemoveProgramsEntry>& RenameAddRemoveProgramsEntry::Table() {
    using P = AttributeParser<RenameAddRemoveProgramsEntry>;
    static const P::Pair kPairs[] = {{"bad_product", &RenameAddRemoveProgramsEntry::SetBadProduct},
                                     {"product", &RenameAddRemoveProgramsEntry::SetProduct},
                                     {nullptr, nullptr}};
    // Built on the first call and shared by later ones; the pairs are static too, so they outlive
    // it.
    static const P table(kPairs);
    return table;
}

InstallerStatus RenameAddRemoveProgramsEntry::Postflight() {
    return InstallerPlatform::RenameAddRemoveProgramsEntry(badProduct_, product_);
}
