// "/createshortcut": puts a link to a registered game's launcher on the desktop under a title the
// client chooses, through the admin command "create_link" (which also works where the agent lacks
// the rights). POST {"uid", "title"}: 400 {"error": 2312} without a uid, 200 {"error": 2421} for a
// game the agent does not know, 200 {"error": 2400} when no link was made (also for a title that
// names no file: empty, "." or ".."), 200 {"error": 0} when it was.
#pragma once

#include <string>

#include "Duvaz/Resource/CompositeResource.h"

namespace Duvaz {

class CreateShortcutRootResource : public BaseRootResource {
public:
    explicit CreateShortcutRootResource(const UriKey& key) : BaseRootResource(key) {}
    std::string GetTypeName() const override { return "createshortcut"; }
    void OnPost(const RequestContext& context, ResourceResponse& response) override;

    // The title cut before its first character that may not stand in a file name (* / : > < | ? "
    // and the backslash, which the file layer reads as a separator), and then to the longest name a
    // launcher file may have (kMaxTitleBytes, never inside a UTF-8 character).
    static constexpr size_t kMaxTitleBytes = 255 - sizeof(".desktop") + 1;
    static std::string CutTitle(const std::string& title);
    // Whether link names an entry directly in folder (both as the system reaches them).
    static bool IsDirectChildOf(const std::string& link, const std::string& folder);
};

}  // namespace Duvaz
