/*
 * Puts installer outputs on disk as loose files: an output name becomes a full path, passes the
 * install path check, is mapped to a working path for the current pass and is opened there through
 * one member file. Open hands back a table handle that Write, Close and Discard take, so an output
 * has to be closed or discarded before the same target opens the next. The plain file target takes
 * type and creator from the options text, while the fork target finds them in the data itself. The
 * pass number and the consumed disk space live in the shared InstallerState.
 */
#include "Duvaz/AgentInstaller/Source/Targets/FileTargets.h"

#include <sys/time.h>

#include "Duvaz/AgentInstaller/Source/Script/ConflictManager.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallLog.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerEngine.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/Operations/InstallPathCheck.h"
#include "System/File/File.h"
#include "System/Kevra/ByteOrder.h"
#include "System/Process/Process.h"
#include "System/String/String.h"
#include "System/Thread/Thread.h"

namespace {

// Compared after a little-endian load, so the bytes 3A 56 45 52 in the input give this number.
constexpr uint32_t kVersionTag = 0x5245563A;  // ":VER"
constexpr uint32_t kTrailerSize = 32;

// 0 stays 0, 1 and 4096 give 4096, and 4097 gives 8192.
uint64_t RoundedToPages(uint64_t bytes) { return (bytes + 4095) / 4096 * 4096; }

std::string WorkingPath(const std::string& full) {
    return ConflictManager::Instance().GetWorkingPath(static_cast<uint32_t>(InstallerState::Instance().passCounter), full);
}

// The caller makes sure that four characters follow at. The cast to uint8_t matters for characters
// from 0x80 up: a sign-extended 0xE9 would set all the higher bits and wipe out the characters
// before it. "APPL" gives 0x4150504C.
uint32_t FourCharCode(const std::string& text, size_t at) {
    uint32_t code = 0;
    for (size_t i = 0; i < 4; ++i) {
        code = (code << 8) | static_cast<uint8_t>(text[at + i]);
    }
    return code;
}

// Cuts at the last separator of either kind, so "Data/rf.Icon" gives "rf.Icon" and a name without
// a separator comes back whole.
std::string NamePart(const std::string& name) {
    const size_t slash = name.find_last_of("/\\");
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

FileInUseSeams RealFileInUseSeams() {
    return {[](const std::string& native) { return Zentrova::Process::FindByBundlePath(native.c_str()); },
            [](uint32_t milliseconds) { Zentrova::Thread::SleepMs(milliseconds); }};
}

// Built at the first call and returned by reference, so an assignment through it changes what
// later waits use.
FileInUseSeams& Seams() {
    static FileInUseSeams seams = RealFileInUseSeams();
    return seams;
}

}  // namespace

FileInUseSeams& GetFileInUseSeams() { return Seams(); }

void RestoreFileInUseSeams() { Seams() = RealFileInUseSeams(); }

// The size is checked first because size - 32 would wrap for a shorter input. With 45 bytes the
// trailer starts at offset 13. Bytes 4 to 7 of the trailer are not looked at, and out is left as
// it was when the result is false.
bool ReadVersionTrailer(const uint8_t* data, uint32_t size, VersionTrailer* out) {
    if (size < kTrailerSize) {
        return false;
    }
    const uint8_t* trailer = data + size - kTrailerSize;
    if (Zentrova::Kevra::LoadLE32(trailer) != kVersionTag) {
        return false;
    }
    out->flags = Zentrova::Kevra::LoadLE32(trailer + 8);
    out->type = Zentrova::Kevra::LoadLE32(trailer + 12);
    out->creator = Zentrova::Kevra::LoadLE32(trailer + 16);
    return true;
}

// The key is matched with its exact case. If it comes more than once, the last value of 8
// characters wins; if none fits, type and creator keep what the caller put there.
bool ParseTypeAndCreator(const std::string& options, uint32_t* type, uint32_t* creator) {
    bool found = false;
    for (const auto& [key, value] : OptionPairs(options)) {
        // The length test also keeps both four-character reads, at 0 and at 4, inside the value.
        if (key == "type_and_creator" && value.size() == 8) {
            *type = FourCharCode(value, 0);
            *creator = FourCharCode(value, 4);
            found = true;
        }
    }
    return found;
}

// ---- LooseTarget --------------------------------------------------------------------------------

InstallerStatus LooseTarget::ConflictCheckFile(const std::string& name) {
    const std::string full = FullPath(name);
    // The check comes before the record, so a refused path never reaches the conflict manager.
    InstallerStatus allowed = CheckInstallPath(full, className_);
    if (allowed.code >= kInstallerError) {
        return allowed;
    }
    return ConflictManager::Instance().AddFileOptional(static_cast<uint32_t>(InstallerState::Instance().passCounter),
                                                       full, Uninstall(), Resolution(), false);
}

// A warning from the path check still fills in working and is passed on; only an error leaves
// working untouched.
InstallerStatus LooseTarget::AllowedWorkingPath(const std::string& name, std::string* working) const {
    const std::string full = FullPath(name);
    InstallerStatus allowed = CheckInstallPath(full, className_);
    if (allowed.code < kInstallerError) {
        *working = WorkingPath(full);
    }
    return allowed;
}

// The handle is also kept in the member, which lets ReleaseTarget drop the table entry without
// being given a handle.
uint32_t LooseTarget::TakeHandle() {
    handle_ = RepackHandles::Add(file_.GetHandle());
    return handle_;
}

// The space is added before the close, so it counts even if the close reports a failure. The table
// entry goes first, so it does not outlast the open file it refers to.
InstallerStatus LooseTarget::CountAndClose(uint32_t handle, uint64_t bytes) {
    InstallerState::Instance().consumedDiskSpace += RoundedToPages(bytes);
    RepackHandles::Remove(handle);
    return file_.Close();
}

// The file must still be open to be cut, so the resize precedes the close. The close runs even
// when the resize fails, and both results end up in the status.
InstallerStatus LooseTarget::Discard(uint32_t handle) {
    RepackHandles::Remove(handle);
    InstallerStatus status = file_.Resize(0);
    MergeStatus(status, file_.Close());
    return status;
}

InstallerStatus LooseTarget::ReleaseTarget() {
    if (InstallerEngine::IsBackingOut()) {
        file_.FlushAndCloseHandle();
    }
    RepackHandles::Remove(handle_);
    return InstallerStatus();
}

// ---- FileTarget ---------------------------------------------------------------------------------

InstallerStatus FileTarget::Open(const std::string& name, const std::string&, uint32_t, const std::string& options,
                                 uint32_t, uint32_t* handle) {
    *handle = 0;
    std::string working;
    InstallerStatus status = AllowedWorkingPath(name, &working);
    if (status.code >= kInstallerError) {
        return status;
    }
    status = file_.Open(working);
    // Stricter than the path check above: a warning is enough to stop here, and the caller's
    // handle is still 0.
    if (status.code >= kInstallerWarning) {
        return status;
    }
    uint32_t type = 0;
    uint32_t creator = 0;
    if (ParseTypeAndCreator(options, &type, &creator)) {
        MergeStatus(status, file_.SetTypeAndCreator(type, creator));
    }
    *handle = TakeHandle();
    // The target is used for one output after another. Without this reset, Close would count the
    // earlier outputs' bytes again.
    bytesWritten_ = 0;
    return status;
}

// The offset is ignored. The size is added whatever the write returns, so the total is of bytes
// handed in.
InstallerStatus FileTarget::Write(uint32_t handle, const void* data, uint32_t size, int64_t) {
    InstallerStatus status = InstallerFile::Overwrite(RepackHandles::Get(handle), size, data);
    bytesWritten_ += size;
    return status;
}

InstallerStatus FileTarget::WaitForFilesInUse(const std::string& name) {
    const std::string full = FullPath(name);
    // A type of 0 means that nothing was at this path before the install, so no program can be
    // running from it.
    if (ConflictManager::Instance().GetPreviousObjectType(0, full) == 0) {
        return InstallerStatus();
    }
    const std::string native = ConvertToNativePath(full);
    const FileInUseSeams& seams = GetFileInUseSeams();
    if (!seams.isRunning(native)) {
        return InstallerStatus();
    }
    // The message blinks once a second until the program is gone or the run backs out; no time limit.
    do {
        InstallerProgressStatus::SetProgressMessage(FormatLocalizedString("{WaitingForFileClose}"));
        seams.sleepMs(500);
        InstallerProgressStatus::SetProgressMessage("");
        seams.sleepMs(500);
        // Looked at once per beat, after both sleeps, so a back-out can take up to a second to be
        // noticed. The message is already cleared by then.
        if (InstallerEngine::IsBackingOut()) {
            return InstallerStatus(kInstallerCancel, FormatLocalizedString("{FilesMustBeClosed}"));
        }
    } while (seams.isRunning(native));
    // Reached only after a real wait; the early returns above leave the current message alone.
    InstallerProgressStatus::SetProgressMessage(FormatLocalizedString("{PreparingToInstall}"));
    return InstallerStatus();
}

InstallerStatus FileTarget::PostflightFile(const std::string& name) {
    if (!Zentrova::String::EqualNoCase(NamePart(name).c_str(), "Info.plist")) {
        return InstallerStatus();
    }
    // Climbs two levels: "Game.app\Contents\Info.plist" leads to the Contents folder and then to
    // Game.app. The trailing separator is stripped before each next step. The result of utimes is
    // not looked at, so a missing folder does not fail the install.
    std::string contents = GetParentFolderPath(FullPath(name));
    std::string bundle = GetParentFolderPath(StripTrailingSeparators(contents));
    const std::string native = ConvertToNativePath(StripTrailingSeparators(bundle));
    ::utimes(native.c_str(), nullptr);
    return InstallerStatus();
}

// ---- ForkTarget ---------------------------------------------------------------------------------

InstallerStatus ForkTarget::Open(const std::string& name, const std::string& inputName, uint32_t size,
                                 const std::string&, uint32_t, uint32_t* handle) {
    *handle = 0;
    // Write compares against this size to recognise the last chunk, and Close counts it as disk
    // space.
    declaredSize_ = size;
    written_ = 0;
    const std::string part = NamePart(inputName);
    // Only the start of the last name part decides, so "DF.RF.x" is a data fork, and "RFx.y" is
    // neither because its dot is missing.
    const bool data = Zentrova::String::EqualsNoCaseN(part.c_str(), "DF.", 3);
    const bool resource = !data && Zentrova::String::EqualsNoCaseN(part.c_str(), "RF.", 3);
    if (!data && !resource) {
        InstallerStatus status;
        InstallerStatus::MakeError(
            &status, FormatLocalizedString("Couldn't identify destination fork of \"%s\"; the destination filename "
                                           "wasn't prefixed with either \"DF.\" or \"RF.\" {ContactTechSupport} "
                                           "(ForkTarget::Open)",
                                           ConvertToNativePath(inputName).c_str()));
        return status;
    }
    std::string working;
    InstallerStatus status = AllowedWorkingPath(name, &working);
    if (status.code >= kInstallerError) {
        return status;
    }
    resourceFork_ = resource ? 1 : 0;
    status = resource ? file_.OpenRF(working) : file_.Open(working);
    // Depends on the file being open, not on the status, so an open that only warns still gives
    // the caller a handle to close.
    if (file_.IsOpen()) {
        *handle = TakeHandle();
    }
    return status;
}

InstallerStatus ForkTarget::Write(uint32_t handle, const void* data, uint32_t size, int64_t) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    InstallerStatus status;
    uint32_t count = size;
    // Only the write that ends the data fork at its declared size can carry the trailer: a chunk of
    // a larger output that happens to end in those bytes is data.
    const bool last = written_ + static_cast<uint64_t>(size) == declaredSize_;
    VersionTrailer trailer;
    if (resourceFork_ == 0 && last && ReadVersionTrailer(bytes, size, &trailer)) {
        // With 45 bytes in this write, 13 are left to go to the file.
        if ((trailer.flags & 1) != 0) {
            count = size - kTrailerSize;
        }
        if ((trailer.flags & 2) != 0) {
            MergeStatus(status, file_.SetTypeAndCreator(trailer.type, trailer.creator));
            if (status.code >= kInstallerError) {
                return status;
            }
        }
        if ((trailer.flags & 8) != 0) {
            // The upper half holds the Finder flags: 0x2400000B gives 0x2400.
            MergeStatus(status, file_.SetFinderFlags(static_cast<uint16_t>(trailer.flags >> 16)));
            if (status.code >= kInstallerError) {
                return status;
            }
        }
    }
    // Adds the full size, not the shortened count, because the declared size includes the trailer.
    written_ += size;
    // A write that holds nothing but a dropped trailer has no bytes left for the file.
    if (count != 0) {
        MergeStatus(status, InstallerFile::Overwrite(RepackHandles::Get(handle), count, bytes));
    }
    return status;
}
