// The component XML that installed products carry to record the versions of their components, and
// the readers of the places the build puts it: a file in a bundle, a member of a game archive, a
// section of an executable; beside them the record made from a game's bundle version. Every reader
// appends to a list the caller has emptied, gives each record the located path as its location and
// answers true on success; none reports more than false.
//
//   <components>
//     <component><product>RoA</product><name>Game</name><version>4.3.2.123</version></component>
//   </components>
//
// "product" is the program code and "name" the component code (four characters count of each);
// "version" is kept whole. The root element's name, other elements and attributes do not matter.
#pragma once

#include <string>
#include <vector>

#include "Duvaz/Version/VersionNumber.h"

namespace Version {

using ComponentRecords = std::vector<ComponentRecord>;

// The name of the component XML wherever it is kept.
inline constexpr char kComponentXmlName[] = "ZentrovaComponent.xml";

// Parses document, appending a record as each "component" closes (so a document that fails after
// some leaves those in the list). A program named "GV2" is read as "GL2". True when the whole text
// is well-formed XML.
bool ParseComponentXml(ComponentRecords* list, const std::string& location, const std::string& document);

// Contents/Resources/ZentrovaComponent.xml of the bundle; the bundle path is the location.
bool ReadBundleComponentXml(const char* bundlePath, ComponentRecords* list);
// "archive path" or "archive path#folder inside": the member ZentrovaComponent.xml of that folder of
// the archive; the whole located path is the location.
bool ReadArchiveComponentXml(const char* path, ComponentRecords* list);
// The section "ZENTROVACOMPONENT" (its first 16 characters, the width of the name field) of segment
// "__TEXT" of the executable.
bool ReadMachOComponentXml(const char* path, ComponentRecords* list);
// One record from the online game's bundle version: program "RoA" when the major part is not 0,
// "RoAT" when it is; component "Game"; the build part as the version text.
bool ReadGameBuild(const char* bundlePath, ComponentRecords* list);

// The part before the first '#' and the part after it ("" without one).
void SplitArchivePath(const char* path, std::string* archive, std::string* folder);

}  // namespace Version
