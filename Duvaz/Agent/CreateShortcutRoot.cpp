/*
 * Answers a POST by looking up the game for a uid, turning the wanted title into a file name and
 * having the admin client write the link. The title passes two stages: CutTitle shortens it, then
 * LinkPath joins it with a desktop folder and drops the result unless IsDirectChildOf confirms it.
 * Both desktop paths must pass before a link is written.
 */
#include "Duvaz/Agent/CreateShortcutRoot.h"

#include "Duvaz/Elevated/AdminClient.h"
#include "Duvaz/Elevated/PlatformHelpers.h"
#include "Duvaz/Product/GameResource.h"
#include "Duvaz/Registration/JsonMembers.h"
#include "Duvaz/Util/Util.h"
#include "System/File/File.h"
#include "System/File/Path.h"
#include "System/Platform/SafeFiles.h"

namespace Duvaz {

namespace {

constexpr const char kSource[] = "createshortcut";

// The desktop folder of the kind joined with the title; empty when that is no entry directly in it.
std::string LinkPath(int32_t kind, const std::string& title) {
    // A missing desktop folder also ends as an empty result, because IsDirectChildOf refuses an
    // empty folder.
    const std::string desktop = GetSpecialFolderPath(kind);
    char path[1024];
    Zentrova::File::JoinPath(path, sizeof(path), desktop.c_str(), title.c_str());
    return CreateShortcutRootResource::IsDirectChildOf(path, desktop) ? std::string(path) : std::string();
}

bool MakeLink(const std::string& target, const std::string& folder, const std::string& link) {
    return Admin::CreateLink(target.c_str(), link.c_str(), "", folder.c_str(), nullptr, nullptr) ==
           Admin::kResultSucceeded;
}

}  // namespace

// A title such as "Game: Two" becomes "Game", and one that starts with a forbidden character
// becomes empty, which OnPost refuses.
std::string CreateShortcutRootResource::CutTitle(const std::string& title) {
    std::string cut = title.substr(0, title.find_first_of("*/:><|?\"\\"));
    if (cut.size() > kMaxTitleBytes) {
        // The limit is 255 - 9 + 1 = 247 bytes, which leaves 8 for ".desktop". If a three-byte
        // character fills bytes 246 to 248, byte 247 is a continuation byte, so end steps back to
        // 246 and the whole character is dropped.
        size_t end = kMaxTitleBytes;
        while (end > 0 && (static_cast<unsigned char>(cut[end]) & 0xC0) == 0x80) {
            --end;  // not inside a character
        }
        cut.resize(end);
    }
    return cut;
}

bool CreateShortcutRootResource::IsDirectChildOf(const std::string& link, const std::string& folder) {
    const size_t slash = link.find_last_of('/');
    if (slash == std::string::npos || folder.empty()) {
        return false;
    }
    const std::string name = link.substr(slash + 1);
    std::string linkFolder;
    std::string resolvedFolder;
    // Both folders are resolved before they are compared, so two spellings of one folder match.
    // For a link directly under the root, the part before the slash would be empty, hence the
    // explicit "/".
    return !name.empty() && name != "." && name != ".." &&
           Zentrova::Platform::ResolveExistingPrefix(slash == 0 ? std::string("/") : link.substr(0, slash),
                                                     &linkFolder) &&
           Zentrova::Platform::ResolveExistingPrefix(folder, &resolvedFolder) && linkFolder == resolvedFolder;
}

void CreateShortcutRootResource::OnPost(const RequestContext& context, ResourceResponse& response) {
    response.status = 200;
    std::string uid;
    std::string title;
    if (context.body != nullptr) {
        Registration::GetTextNoCase(*context.body, "uid", &uid);
        Registration::GetTextNoCase(*context.body, "title", &title);
    }
    if (uid.empty()) {
        response.status = 400;
        Util::SetJsonError(response.body, Util::kErrorMissingMember, kSource, "");
        return;
    }
    ProductPtr product = GameResource::Find(uid);
    if (!product) {
        Util::SetJsonError(response.body, Util::kErrorUnknownProduct, kSource, uid.c_str());
        return;
    }
    title = CutTitle(title);
    // A title that names no file of its own would put the link over the desktop folder itself.
    if (title.empty() || title == "." || title == "..") {
        Util::SetJsonError(response.body, Util::kErrorBadRequest, kSource, uid.c_str());
        return;
    }
    const std::string target = product->GetShortcutTargetPath();
    char folder[1024] = {};
    Zentrova::File::SplitPath(target.c_str(), folder, sizeof(folder), nullptr, 0);
    Zentrova::File::StripTrailingSeparator(folder);
    const std::string userLink = LinkPath(5, title);
    const std::string sharedLink = LinkPath(4, title);
    // Neither here nor in the elevated agent: a link anywhere but directly on the desktop.
    if (userLink.empty() || sharedLink.empty()) {
        Util::SetJsonError(response.body, Util::kErrorBadRequest, kSource, uid.c_str());
        return;
    }
    bool made = false;
    // An existing shared link is rewritten in place, and the user's own link only if it exists as
    // well. Without a shared link, only the user's desktop gets one.
    if (Zentrova::File::IsFile(sharedLink.c_str())) {
        made = MakeLink(target, folder, sharedLink);
        if (Zentrova::File::IsFile(userLink.c_str())) {
            // MakeLink stands before made in the expression, so the user's link is attempted even
            // when the shared one failed; success needs both.
            made = MakeLink(target, folder, userLink) && made;
        }
    } else {
        made = MakeLink(target, folder, userLink);
    }
    if (!made) {
        Util::SetJsonError(response.body, Util::kErrorBadRequest, kSource, uid.c_str());
        return;
    }
    response.body["error"] = json::Number(0);
}

}  // namespace Duvaz
