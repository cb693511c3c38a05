#include "Duvaz/AgentInstaller/Source/KVRFile.h"

#include "Duvaz/AgentInstaller/Source/InstallerText.h"
#include "System/Kevra/FileLookup.h"

KVRFile::~KVRFile() { Close(); }

InstallerStatus KVRFile::OpenWithFlags(const std::string& name, uint64_t archive, uint32_t openFlags) {
    Close();
    uint32_t flags = openFlags;
    std::string lookupName = name;
    if (archive == 0) {
        // A loose file: only the disk path, never a same-named file of some open archive.
        flags |= Zentrova::Kevra::kFileLooseAtPath | Zentrova::Kevra::kFileLooseOnly;
        lookupName = ConvertToNativePath(name);
    }
    SFileHandle* handle = nullptr;
    if (SFileOpenFileEx(archive, lookupName.c_str(), nullptr, flags, &handle, nullptr, -1) == 0 || handle == nullptr) {
        return InstallerStatus(kInstallerError,
                               FormatLocalizedString("{Error%dOpening%s} {ContactTechSupport} (KVRFile::OpenWithFlags)",
                                                     static_cast<int>(SFileGetLastError()),
                                                     ConvertToNativePath(name).c_str()),
                               {108, ""});
    }
    handle_ = handle;
    return InstallerStatus();
}

InstallerStatus KVRFile::OpenWithMD5(const std::string& name, std::array<uint8_t, 16>) {
    Close();
    SFileHandle* handle = nullptr;
    if (SFileOpenFileEx(0, name.c_str(), nullptr, 0, &handle, nullptr, -1) == 0 || handle == nullptr) {
        return InstallerStatus(kInstallerError,
                               FormatLocalizedString("{Error%dOpening%s} {ContactTechSupport} (KVRFile::OpenWithMD5)",
                                                     static_cast<int>(SFileGetLastError()),
                                                     ConvertToNativePath(name).c_str()),
                               {108, ""});
    }
    handle_ = handle;
    return InstallerStatus();
}

void KVRFile::Close() {
    if (handle_ != nullptr) {
        SFileCloseFile(handle_);
        handle_ = nullptr;
    }
}
