/*
 * Ties four product names to pairs of factory functions. Make gives one plain function per class,
 * returning a new object that the receiver must free.
 */
#include "Duvaz/AgentInstaller/Source/PatchPlan/GameProducts.h"

#include "Duvaz/AgentInstaller/Source/InstallerProduct.h"
#include "Duvaz/AgentInstaller/Source/PatchPlan/AshvalePatcher.h"
#include "Duvaz/AgentInstaller/Source/PatchPlan/AshvaleProduct.h"
#include "Duvaz/AgentInstaller/Source/PatchPlan/GalvornPatcher.h"
#include "Duvaz/AgentInstaller/Source/PatchPlan/MorvaneProducts.h"

namespace {
template <class T>
BaseProductSpecific* Make() {
    return new T;
}
}  // namespace

void RegisterGameProducts() {
    // Both slots build the patcher class, so this name has no product class of its own.
    RegisterProductMakers("simple_patch", Make<SimplePatcherSpecific>, Make<SimplePatcherSpecific>);
    RegisterProductMakers("roa_patch", Make<RoAPatcherSpecific>, Make<RoAProductSpecific>);
    RegisterProductMakers("gl2_patch", Make<GV2PatcherSpecific>, MakeGalvornProduct);
    RegisterProductMakers("m3_patch", Make<M3PatcherSpecific>, Make<M3ProductSpecific>);
}
