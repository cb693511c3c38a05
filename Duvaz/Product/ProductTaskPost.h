// The common part of a feature root's POST that starts a task on a game: the admission of its kind
// on the product, an earlier task of the game queued again, else a new handler made, added under the
// root as "<root>/<uid>", given the body and queued.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "Duvaz/Async/AsyncTask.h"
#include "Duvaz/Concurrency/Priority.h"
#include "Duvaz/Product/Product.h"
#include "Duvaz/Resource/CompositeResource.h"

namespace Duvaz {

// The "priority" member of a request body; {700, false} when it is missing or no object.
Concurrency::PrioritySetting ReadPostPriority(const json::Object& body);

// Answers {"response_uri", "result_uri"}, or the error for rootType: 2410 with "conflict_uri" while
// another operation blocks the game, 2421 when it cannot be admitted, 500 when no task was made.
void StartProductTask(BaseRootResource& root, const RequestContext& context, ResourceResponse& response,
                      const char* rootType, const ProductPtr& product, const std::string& uid, int32_t kind,
                      const std::function<AsyncHandlerPtr()>& makeHandler);

}  // namespace Duvaz
