// What a game's DELETE needs of the uninstall, which lands with its own issue: running it once the
// DELETE has admitted its uninstall operation. Until then the uninstall deletes no folder and runs
// no uninstaller: it removes the game from the agent (its resource and its resources and tasks under
// every feature root) and lets the tree drop the game resource.
#pragma once

#include "Duvaz/Product/Product.h"
#include "Duvaz/Resource/Resource.h"

namespace Duvaz {

class GameResource;

// Runs the uninstall of the game's product while operation (kind uninstall) is held; the answer goes
// into response. True lets the resource tree remove the game resource.
bool UninstallGame(GameResource& game, const ProductPtr& product, const OperationPtr& operation,
                   const RequestContext& context, ResourceResponse& response);

}  // namespace Duvaz
