/*
 * Removes the product's game resource by uid and answers true, leaving the operation, context and
 * response untouched.
 */
#include "Duvaz/Product/UninstallServices.h"

#include "Duvaz/Product/GameResource.h"

namespace Duvaz {

bool UninstallGame(GameResource& /*game*/, const ProductPtr& product, const OperationPtr& /*operation*/,
                   const RequestContext& /*context*/, ResourceResponse& /*response*/) {
    GameResource::Remove(product->GetUid());
    return true;
}

}  // namespace Duvaz
