#include "Duvaz/AgentInstaller/Source/Products/GameProducts.h"

#include "Duvaz/AgentInstaller/Source/Script/InstallerProduct.h"
#include "Duvaz/AgentInstaller/Source/Products/AshvalePatcher.h"
#include "Duvaz/AgentInstaller/Source/Products/AshvaleProduct.h"
#include "Duvaz/AgentInstaller/Source/Products/GalvornPatcher.h"
#include "Duvaz/AgentInstaller/Source/Products/InstalledOnlyProducts.h"
#include "Duvaz/AgentInstaller/Source/Products/MorvaneProducts.h"

namespace {
template <class T>
BaseProductSpecific* Make() {
    return new T;
}
}  // namespace

void RegisterGameProducts() {
    RegisterProductMakers("simple_patch", Make<SimplePatcherSpecific>, Make<SimplePatcherSpecific>);
    RegisterProductMakers("roa_patch", Make<RoAPatcherSpecific>, Make<RoAProductSpecific>);
    RegisterProductMakers("gl2_patch", Make<GV2PatcherSpecific>, MakeGalvornProduct);
    RegisterProductMakers("m3_patch", Make<M3PatcherSpecific>, Make<M3ProductSpecific>);
    RegisterInstalledOnlyProducts();
}
