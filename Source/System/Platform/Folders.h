// Platform services: folders. See Platform.h.
//
// The user's special folders as the XDG base-directory rules name them, and private temporary
// folders. Every call is thread-safe and never raises; each answers an absolute path without a
// trailing '/', or false (the output untouched) when the folder cannot be named.
#pragma once

#include <string>

namespace Zentrova::Platform {

// $HOME, else the home folder of the user's account entry.
bool HomeFolder(std::string* out);
// The short login name of the account the process runs as (its account entry); false when it has
// none.
bool UserLoginName(std::string* out);
// Preferences: $XDG_CONFIG_HOME, default ~/.config.
bool PreferencesFolder(std::string* out);
// Application support: $XDG_DATA_HOME, default ~/.local/share.
bool ApplicationSupportFolder(std::string* out);
// Caches: $XDG_CACHE_HOME, default ~/.cache.
bool CachesFolder(std::string* out);
// Desktop and documents: XDG_DESKTOP_DIR / XDG_DOCUMENTS_DIR of the user-dirs file
// ($XDG_CONFIG_HOME/user-dirs.dirs), defaults ~/Desktop and ~/Documents.
bool DesktopFolder(std::string* out);
bool DocumentsFolder(std::string* out);
// The folder shared by every user: the setting when one was made, else
// <application support>/Zentrova/Shared.
bool SharedFolder(std::string* out);
// The shared-folder setting; false when none was made.
bool SharedFolderSetting(std::string* out);
// Makes the shared-folder setting (an empty text restores the default). Set it before other threads
// ask for the folder.
void SetSharedFolderSetting(const std::string& path);
// The games-folder setting as it was made ("" for none): the agent names the folder from it.
std::string GamesFolderSetting();
// Makes the games-folder setting (an empty text restores the default). Set it before other threads
// ask for the folder.
void SetGamesFolderSetting(const std::string& value);
// The folder a user-dirs file names for key (XDG_DESKTOP_DIR ...), "$HOME" at its start standing for
// home; home + "/" + fallback when the file, the key or an absolute value is missing.
void UserDirectoryFrom(const std::string& userDirsFile, const std::string& home, const char* key,
                       const char* fallback, std::string* out);
// The system's folder for temporary files: $TMPDIR when it is absolute, else /tmp.
void TemporaryFolder(std::string* out);
// Makes a new private folder (mode 0700) named prefix plus six random characters inside
// TemporaryFolder.
bool MakeTemporaryFolder(const char* prefix, std::string* out);

}  // namespace Zentrova::Platform
