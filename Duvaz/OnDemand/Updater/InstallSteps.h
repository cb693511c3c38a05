// The install-side steps of an update as the updater drives them: the installer and rebase steps
// (source 1) and the updater step (source 2).
#pragma once

#include "Duvaz/Concurrency/ListenerRegistry.h"
#include "Duvaz/DownloadEngine/Downloads/UpdateServices.h"
#include "Duvaz/Install/Form/InstallerHandshaking.h"
#include "Duvaz/Json/Json.h"
#include "Duvaz/Product/Product.h"
#include "Duvaz/Update/Steps/Installer.h"
#include "Duvaz/Update/Steps/Rebase.h"
#include "Duvaz/Update/Steps/Updater.h"
