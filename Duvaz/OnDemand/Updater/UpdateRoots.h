// After a restart the saved tasks of the type "install" come back through their handler factory
// ("/install" itself is Duvaz/Install/InstallRoot.h, "/update" Duvaz/Update/UpdateRoot.h).
#pragma once

#include "Duvaz/Resource/CompositeResource.h"

namespace Duvaz {

// The handler factory of the saved type "install" (by uid).
void RegisterUpdaterServices();

}  // namespace Duvaz
