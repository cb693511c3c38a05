/*
 * Table-driven checks of the two path predicates, with no file touched by the path strings
 * themselves. The first test feeds absolute paths to IsSystemFolderPath, the second feeds paths
 * and two users' folders to StartsPrograms. Near misses stand beside the hits, so a match on a
 * mere string prefix would fail.
 */
#include "System/Platform/SystemFolders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "System/Platform/Folders.h"

namespace Zentrova::Platform {
namespace {

TEST(SystemFolders, TheSystemsOwnFoldersAndWhatTheyHold) {
    std::string temporary;
    TemporaryFolder(&temporary);
    // "/usr2" and "/library" must be false although they begin with "/usr" and "/lib": a match
    // ends at a whole component. A temporary folder counts itself, while an entry in it does not,
    // as "/tmp" and "/tmp/game" show.
    const struct {
        std::string path;
        bool system;
    } cases[] = {
        {"/", true},           {"/usr", true},           {"/usr/local/games", true}, {"/etc", true},
        {"/etc/passwd", true}, {"/bin", true},           {"/sbin/init", true},       {"/lib", true},
        {"/lib64/x", true},    {"/boot/grub", true},     {"/proc/self/mem", true},   {"/sys/kernel", true},
        {"/dev/null", true},   {"/var", true},           {"/var/lib/x", true},       {"/tmp", true},
        {"/tmp/", true},       {temporary, true},        {"/USR/Share", true},       {"//etc//x", true},
        {"/tmp/game", false},  {temporary + "/x", false}, {"/home/u/Games", false},   {"/opt/game", false},
        {"/usr2", false},      {"/library", false},      {"/home/u/etc", false},     {"/System", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsSystemFolderPath(c.path), c.system) << c.path;
    }
}

TEST(SystemFolders, PlacesWhoseFilesStartPrograms) {
    // The first user's conf and data differ from the XDG defaults, so the table can tell a match
    // on a given folder from one on .config or .local/share below the home.
    const std::vector<StartupFolders> users = {{"/home/u", "/home/u/conf", "/home/u/data"}, {"/srv/other", "", ""}};
    // The home itself is false though it holds such places, or nothing below it could be
    // installed. A .bashrc counts directly in the home, not in Games/Game.
    const struct {
        std::string path;
        bool starts;
    } cases[] = {
        {"/home/u/.bashrc", true},
        {"/home/u/.profile", true},
        {"/home/u/.zshrc", true},
        {"/home/u/.ssh/authorized_keys", true},
        {"/home/u/.local/bin/ls", true},
        {"/home/u/bin", true},
        {"/home/u/conf/autostart/evil.desktop", true},
        {"/home/u/conf/AUTOSTART/evil.desktop", true},
        {"/home/u/conf/systemd/user/evil.service", true},
        {"/home/u/conf/environment.d/x.conf", true},
        {"/home/u/data/applications/evil.desktop", true},
        {"/home/u/data/systemd/user/evil.service", true},
        {"/home/u/data/dbus-1/services/x.service", true},
        {"/home/u/.config/autostart/x.desktop", true},      // the XDG defaults count too
        {"/home/u/.local/share/applications/x", true},
        {"/srv/other/.bash_profile", true},                 // another account's home
        {"/srv/other/.config/systemd", true},
        {"/home/u/.bashrc.d-not", false},
        {"/home/u/Games/Game/.bashrc", false},
        {"/home/u/conf/Zentrova/x", false},
        {"/home/u/data/Zentrova/Shared/x", false},
        {"/home/u/conf/autostarter", false},
        {"/home/u/Desktop/Game.desktop", false},
        {"/home/u", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StartsPrograms(c.path, users), c.starts) << c.path;
    }
}

}  // namespace
}  // namespace Zentrova::Platform
