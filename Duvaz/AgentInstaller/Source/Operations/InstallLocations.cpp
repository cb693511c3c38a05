/*
 * Turns a location word into its code by its place in a table, and hands a code to the platform
 * layer to get the folder.
 */
#include "Duvaz/AgentInstaller/Source/Operations/InstallLocations.h"

#include <cstring>

#include "Duvaz/AgentInstaller/Source/Script/InstallerPlatform.h"

namespace InstallLocations {

namespace {

// The order is the code: an entry's index plus one, so "desktop" at index 3 is code 4. Inserting a
// word in the middle shifts all later codes.
const char* const kWords[] = {"root",
                              "user",
                              "uninstall",
                              "desktop",
                              "start_menu",
                              "start_menu_root",
                              "start_menu_user",
                              "start_menu_user_root",
                              "my_documents_user",
                              "appdata_user",
                              "appdata_common",
                              "preferences_user"};
// Stops the build when a word is added without raising kLast, or the reverse.
static_assert(sizeof(kWords) / sizeof(kWords[0]) == kLast);

}  // namespace

int32_t CodeOfWord(const char* word) {
    for (int32_t code = kFirst; code <= kLast; ++code) {
        // A null word matches no entry and ends as kNone.
        if (word != nullptr && std::strcmp(word, kWords[code - 1]) == 0) {
            return code;
        }
    }
    return kNone;
}

bool ResolveFolder(int32_t code, std::string* folder) { return InstallerPlatform::GetLocationFolder(code, folder); }

}  // namespace InstallLocations
