// Fixtures of the version module's tests: a scratch folder, Info.plist and component XML texts, Mach-O
// executables made to order (thin of 32 or 64 bits in either byte order, universal), an archive
// reader that serves members from memory, and the preference files of the registry emulation kept
// in a private folder.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Duvaz/Version/ArchiveServices.h"
#include "Duvaz/Version/ComponentXml.h"
#include "Shared/Shared/SRegCompat/SRegCompat.h"
#include "System/Platform/Folders.h"

namespace Version::Testing {

// ---- Files ---------------------------------------------------------------------------------------

class Scratch {
public:
    Scratch() {
        std::string folder;
        if (!Zentrova::Platform::MakeTemporaryFolder("duvaz-version-", &folder)) {
            ADD_FAILURE() << "no scratch folder";
        }
        root_ = folder;
    }
    // A scratch folder inside parent (which must exist).
    explicit Scratch(std::string parent) {
        while (parent.size() > 1 && parent.back() == '/') {
            parent.pop_back();
        }
        std::string pattern = parent + "/duvaz-version-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "no scratch folder in " << parent;
        }
        root_ = pattern;
    }
    ~Scratch() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    const std::string& Root() const { return root_; }
    std::string Path(const std::string& relative) const { return root_ + "/" + relative; }
    // A file at relative, its folders made; answers its path.
    std::string Write(const std::string& relative, const std::string& bytes) const {
        const std::string path = Path(relative);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        return path;
    }
    std::string Folder(const std::string& relative) const {
        const std::string path = Path(relative);
        std::filesystem::create_directories(path);
        return path;
    }

private:
    std::string root_;
};

// ---- Texts ---------------------------------------------------------------------------------------

inline std::string PlistKey(const std::string& key, const std::string& value) {
    return "<key>" + key + "</key><string>" + value + "</string>";
}

// The XML form, with the header and document type a real one carries.
inline std::string XmlPlist(const std::string& entries) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n<dict>\n" +
           entries + "\n</dict>\n</plist>\n";
}

// A bundle folder at relative with that Info.plist; answers its path.
inline std::string MakeBundle(const Scratch& scratch, const std::string& relative, const std::string& plist) {
    scratch.Write(relative + "/Contents/Info.plist", plist);
    return scratch.Path(relative);
}

struct Component {
    std::string product;
    std::string name;
    std::string version;
};

inline std::string ComponentXml(const std::vector<Component>& components) {
    std::string text = "<?xml version=\"1.0\"?>\n<components>\n";
    for (const Component& c : components) {
        text += "  <component><product>" + c.product + "</product><name>" + c.name + "</name><version>" + c.version +
                "</version></component>\n";
    }
    return text + "</components>\n";
}

// Records without their location, for comparing what different sources gave.
inline std::vector<std::string> Describe(const ComponentRecords& records) {
    std::vector<std::string> out;
    for (const ComponentRecord& r : records) {
        out.push_back(r.program.ToString() + "/" + r.component.ToString() + "=" + r.version);
    }
    return out;
}

// ---- Mach-O --------------------------------------------------------------------------------------

struct MachOSection {
    std::string section;  // written into the 16-byte field, cut at 16 characters
    std::string segment;
    std::string data;
};

struct MachOSegment {
    std::string name;
    std::vector<MachOSection> sections;
    uint32_t command = 0;  // 0: the segment command of the file's width
};

class Bytes {
public:
    explicit Bytes(bool bigEndian) : big_(bigEndian) {}
    void U32(uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            const int shift = big_ ? 24 - 8 * i : 8 * i;
            text_ += static_cast<char>((v >> shift) & 0xFF);
        }
    }
    void U64(uint64_t v) {
        if (big_) {
            U32(static_cast<uint32_t>(v >> 32));
            U32(static_cast<uint32_t>(v));
        } else {
            U32(static_cast<uint32_t>(v));
            U32(static_cast<uint32_t>(v >> 32));
        }
    }
    void Name(const std::string& name) {
        std::string field = name.substr(0, 16);
        field.resize(16, '\0');
        text_ += field;
    }
    void Raw(const std::string& bytes) { text_ += bytes; }
    std::string& Text() { return text_; }

private:
    bool big_;
    std::string text_;
};

// A thin executable: header, the segment commands (a command of another kind first), then the
// section data.
inline std::string ThinMachO(bool is64, bool bigEndian, const std::vector<MachOSegment>& segments) {
    const size_t header = is64 ? 32 : 28;
    const size_t rest = is64 ? 64 : 48;
    const size_t sectionSize = is64 ? 80 : 68;
    const size_t otherCommand = 24;  // an identifier command, skipped by the search
    size_t commandsSize = otherCommand;
    for (const MachOSegment& s : segments) {
        commandsSize += 8 + rest + s.sections.size() * sectionSize;
    }
    size_t dataAt = header + commandsSize;
    Bytes out(bigEndian);
    out.U32(is64 ? 0xFEEDFACF : 0xFEEDFACE);
    out.U32(is64 ? 0x01000007 : 7);  // CPU type
    out.U32(3);                      // subtype
    out.U32(2);                      // executable
    out.U32(static_cast<uint32_t>(segments.size() + 1));
    out.U32(static_cast<uint32_t>(commandsSize));
    out.U32(0);
    if (is64) {
        out.U32(0);
    }
    out.U32(0x1B);
    out.U32(static_cast<uint32_t>(otherCommand));
    out.Raw(std::string(otherCommand - 8, '\x5A'));
    std::string data;
    for (const MachOSegment& s : segments) {
        out.U32(s.command != 0 ? s.command : (is64 ? 25u : 1u));
        out.U32(static_cast<uint32_t>(8 + rest + s.sections.size() * sectionSize));
        out.Name(s.name);
        if (is64) {
            out.U64(0);
            out.U64(0);
            out.U64(0);
            out.U64(0);
        } else {
            out.U32(0);
            out.U32(0);
            out.U32(0);
            out.U32(0);
        }
        out.U32(7);
        out.U32(5);
        out.U32(static_cast<uint32_t>(s.sections.size()));
        out.U32(0);
        for (const MachOSection& section : s.sections) {
            out.Name(section.section);
            out.Name(section.segment);
            if (is64) {
                out.U64(0);
                out.U64(section.data.size());
            } else {
                out.U32(0);
                out.U32(static_cast<uint32_t>(section.data.size()));
            }
            out.U32(static_cast<uint32_t>(dataAt + data.size()));
            out.U32(0);
            out.U32(0);
            out.U32(0);
            out.U32(0);
            out.U32(0);
            out.U32(0);
            if (is64) {
                out.U32(0);
            }
            data += section.data;
        }
    }
    out.Raw(data);
    return out.Text();
}

struct FatSlice {
    uint32_t cpuType;
    std::string bytes;
};

// A universal file: its header and architecture entries (big-endian), each slice at a 16-byte boundary.
inline std::string FatMachO(const std::vector<FatSlice>& slices) {
    Bytes out(true);
    out.U32(0xCAFEBABE);
    out.U32(static_cast<uint32_t>(slices.size()));
    size_t at = 8 + 20 * slices.size();
    std::vector<size_t> offsets;
    for (const FatSlice& slice : slices) {
        at = (at + 15) / 16 * 16;
        offsets.push_back(at);
        at += slice.bytes.size();
    }
    for (size_t i = 0; i < slices.size(); ++i) {
        out.U32(slices[i].cpuType);
        out.U32(3);
        out.U32(static_cast<uint32_t>(offsets[i]));
        out.U32(static_cast<uint32_t>(slices[i].bytes.size()));
        out.U32(4);
    }
    for (size_t i = 0; i < slices.size(); ++i) {
        out.Text().resize(offsets[i], '\0');
        out.Raw(slices[i].bytes);
    }
    return out.Text();
}

// An executable holding the component XML in __TEXT, ZENTROVACOMPONENT (16 characters of it).
inline std::string ComponentExecutable(bool is64, bool bigEndian, const std::string& xml) {
    return ThinMachO(is64, bigEndian,
                     {{"__TEXT", {{"__text", "__TEXT", std::string(32, '\x90')},
                                  {"ZENTROVACOMPONENT", "__TEXT", xml + std::string(5, '\0')}}}});
}

// ---- Archives ------------------------------------------------------------------------------------

// Serves members of archives from memory; an archive opens only while a file is at its path.
class FakeArchives : public ArchiveMemberReader {
public:
    FakeArchives() { SetArchiveMemberReader(this); }
    ~FakeArchives() override { SetArchiveMemberReader(nullptr); }

    void Add(const std::string& archive, const std::string& member, const std::string& bytes) {
        std::lock_guard<std::mutex> guard(lock_);
        members_[{archive, member}] = bytes;
    }
    bool LoadMember(const char* archive, const char* member, std::string* text) override {
        std::lock_guard<std::mutex> guard(lock_);
        requests.emplace_back(archive, member);
        if (!std::filesystem::is_regular_file(archive)) {
            return false;
        }
        const auto found = members_.find({archive, member});
        if (found == members_.end()) {
            return false;
        }
        *text = found->second.substr(0, found->second.find('\0'));
        return true;
    }

    std::vector<std::pair<std::string, std::string>> requests;

private:
    std::mutex lock_;
    std::map<std::pair<std::string, std::string>, std::string> members_;
};

// ---- Registry emulation --------------------------------------------------------------------------

// The preference files live in a private folder for the whole test program (the registry emulation
// finds its folders once per process).
class PreferenceFolders : public ::testing::Environment {
public:
    void SetUp() override {
        std::string folder;
        ASSERT_TRUE(Zentrova::Platform::MakeTemporaryFolder("duvaz-version-prefs-", &folder));
        root_ = folder;
        setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
        Zentrova::Platform::SetSharedFolderSetting(root_ + "/shared");
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

private:
    std::string root_;
};

inline constexpr uint32_t kUserStore = SRegCompat::kCurrentUser;
inline constexpr uint32_t kMachineStore = SRegCompat::kLocalMachine;

// Stores folder as the install path of key in the store, written to its preference file so the
// next read comes from the file.
inline void SetInstallPath(const char* key, const std::string& folder, uint32_t store) {
    ASSERT_TRUE(SRegCompat::WritePathAsAlias(key, "InstallPath", folder.c_str(), store)) << key;
    ASSERT_TRUE(SRegCompat::Flush());
}

inline void ClearInstallPath(const char* key, uint32_t store) {
    SRegCompat::DeleteValue(key, "InstallPath", store);
    SRegCompat::Flush();
}

}  // namespace Version::Testing
