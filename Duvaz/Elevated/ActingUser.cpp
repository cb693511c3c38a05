#include "Duvaz/Elevated/ActingUser.h"

#include <mutex>

#include "Shared/Shared/Util/Permissions.h"
#include "System/Platform/Process.h"

namespace Duvaz::Admin {

namespace P = Zentrova::Platform;

namespace {

std::mutex& UserMutex() {
    static std::mutex mutex;
    return mutex;
}

ActingUser& StoredUser() {
    static ActingUser user;
    return user;
}

}  // namespace

ActingUser GetActingUser() {
    std::lock_guard<std::mutex> guard(UserMutex());
    ActingUser user = StoredUser();
    if (user.self) {
        uint32_t real = 0;
        uint32_t effective = 0;
        user.uid = P::ProcessUserIds(P::CurrentProcessId(), &real, &effective) ? real : 0;
    }
    return user;
}

void SetActingUser(uint32_t uid) {
    std::lock_guard<std::mutex> guard(UserMutex());
    StoredUser() = ActingUser{uid, false};
}

void ResetActingUser() {
    std::lock_guard<std::mutex> guard(UserMutex());
    StoredUser() = ActingUser{};
}

bool ActingUserFolder(P::UserFolderKind kind, std::string* out) {
    const ActingUser user = GetActingUser();
    if (user.self) {
        return P::OwnUserFolder(kind, out);
    }
    P::UserAccount account;
    return P::FindUserAccount(user.uid, &account) && P::UserFolderOf(account, kind, out);
}

P::EntryOwner NewEntryOwner() {
    const ActingUser user = GetActingUser();
    P::UserAccount account;
    P::EntryOwner owner;
    if (!user.self && Shared::IsRunningAsRoot() && P::FindUserAccount(user.uid, &account)) {
        owner.set = true;
        owner.uid = account.uid;
        owner.gid = account.gid;
    }
    return owner;
}

}  // namespace Duvaz::Admin
