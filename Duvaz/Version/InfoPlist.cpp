/*
 * Fills an InfoDictionary from a property list. ReadInfoDictionary picks the source by the kind of
 * the path, and ParseInfoPlist picks the form by the first bytes: BinaryReader for the binary one,
 * ParseXml with its three callbacks for the rest. Both forms store just the pairs of the top
 * dictionary whose value is a string, by insert_or_assign, so a later duplicate wins. The XML
 * callbacks share one XmlReader, whose depth counter tells the dictionary's own children from
 * deeper elements.
 */
#include "Duvaz/Version/InfoPlist.h"

#include <cstdint>
#include <cstring>
#include <string_view>

#include "Duvaz/Version/FileBytes.h"
#include "Duvaz/Version/MachO.h"
#include "Duvaz/Version/XmlText.h"
#include "System/File/File.h"
#include "System/String/Utf.h"

namespace Version {

const std::string* InfoDictionary::Find(const char* key) const {
    const auto found = strings.find(key != nullptr ? key : "");
    return found != strings.end() ? &found->second : nullptr;
}

namespace {

// ---- XML form -----------------------------------------------------------------------------------
// <plist><dict><key>K</key><string>V</string>...</dict></plist>, or a <dict> at the top. Only the
// children of that one dictionary count; a key whose value is not a <string> is skipped.
struct XmlReader {
    InfoDictionary* out = nullptr;
    int depth = 0;              // elements open now
    bool rootIsPlist = false;
    int dictDepth = 0;          // depth of the top dictionary once it opened, else 0
    bool dictDone = false;
    std::string child;          // the name of the open child of the dictionary
    std::string text;
    std::string key;
    // A flag of its own, since an empty key is a key too.
    bool haveKey = false;
};

void OnXmlStart(void* data, const XML_Char* name, const XML_Char** /*attributes*/) {
    auto* reader = static_cast<XmlReader*>(data);
    // Counted before the tests, so the root stands at depth 1. In a plist the dictionary then has
    // depth 2 and its children depth 3.
    ++reader->depth;
    if (reader->depth == 1) {
        reader->rootIsPlist = std::strcmp(name, "plist") == 0;
    }
    const bool topDictionary = std::strcmp(name, "dict") == 0 && reader->dictDepth == 0 && !reader->dictDone &&
                               (reader->depth == 1 || (reader->depth == 2 && reader->rootIsPlist));
    if (topDictionary) {
        reader->dictDepth = reader->depth;
    } else if (reader->dictDepth != 0 && reader->depth == reader->dictDepth + 1) {
        reader->child = name;
        reader->text.clear();
    }
}

void OnXmlEnd(void* data, const XML_Char* /*name*/) {
    auto* reader = static_cast<XmlReader*>(data);
    // The depth still includes the closing element here, which is why it is lowered at the very
    // end.
    if (reader->dictDepth != 0 && reader->depth == reader->dictDepth + 1) {
        if (reader->child == "key") {
            reader->key = reader->text;
            reader->haveKey = true;
        } else {
            if (reader->child == "string" && reader->haveKey) {
                reader->out->strings.insert_or_assign(reader->key, reader->text);
            }
            // Any value uses up the key, stored or not. Otherwise the key A, an integer and then a
            // stray string would store that string under A.
            reader->haveKey = false;
        }
        reader->child.clear();
    } else if (reader->dictDepth != 0 && reader->depth == reader->dictDepth) {
        reader->dictDepth = 0;
        reader->dictDone = true;
    }
    --reader->depth;
}

void OnXmlText(void* data, const XML_Char* text, int length) {
    auto* reader = static_cast<XmlReader*>(data);
    if (reader->dictDepth != 0 && reader->depth == reader->dictDepth + 1 &&
        (reader->child == "key" || reader->child == "string")) {
        // Expat may hand over one text in several pieces, for instance around an entity, so they
        // are joined. Text in deeper elements fails the depth test.
        reader->text.append(text, static_cast<size_t>(length));
    }
}

bool ParseXml(const char* data, size_t size, InfoDictionary* out) {
    XmlReader reader;
    reader.out = out;
    // Well-formed XML without a dictionary at the top leaves dictDone false and is refused.
    return Detail::ParseXmlText(data, size, &reader, &OnXmlStart, &OnXmlEnd, &OnXmlText) && reader.dictDone;
}

// ---- Binary form --------------------------------------------------------------------------------
// "bplist00", the objects, a table of their offsets and a 32-byte trailer that says how wide the
// offsets and the object references are, how many objects there are, which is the top one and where
// the table starts. Every number is big-endian.
class BinaryReader {
public:
    BinaryReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    // Checks the trailer first, then follows the top object to its key and value references.
    // Nothing is stored before those checks have passed, and a single bad entry is skipped without
    // failing the whole list.
    bool Read(InfoDictionary* out) {
        constexpr size_t kHeader = 8;
        constexpr size_t kTrailer = 32;
        if (size_ < kHeader + kTrailer) {
            return false;
        }
        const uint8_t* trailer = data_ + size_ - kTrailer;
        offsetSize_ = trailer[6];
        refSize_ = trailer[7];
        const uint64_t count = Number(trailer + 8, 8);
        const uint64_t top = Number(trailer + 16, 8);
        tableAt_ = Number(trailer + 24, 8);
        objectsEnd_ = tableAt_;
        // The order matters: the widths are checked before they divide, and the table's place
        // before it is subtracted. Dividing the room by offsetSize_ avoids a product that could
        // overflow.
        if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8 || count == 0 || top >= count ||
            tableAt_ < kHeader || tableAt_ > size_ - kTrailer ||
            count > (size_ - kTrailer - tableAt_) / offsetSize_) {
            return false;
        }
        objectCount_ = count;
        uint64_t at = 0;
        if (!ObjectAt(top, &at) || (data_[at] >> 4) != 0xD) {
            return false;
        }
        uint64_t entries = 0;
        uint64_t refsAt = 0;
        // An entry takes two references. With 100 bytes left and refSize_ 2, up to 25 entries fit.
        if (!CountOf(at, &entries, &refsAt) || entries > (objectsEnd_ - refsAt) / refSize_ / 2) {
            return false;
        }
        for (uint64_t i = 0; i < entries; ++i) {
            std::string key;
            std::string value;
            // All key references come first, then all value references: with three entries and
            // one-byte references, key 0 is at refsAt and its value at refsAt + 3.
            const uint64_t keyRef = Number(data_ + refsAt + i * refSize_, refSize_);
            const uint64_t valueRef = Number(data_ + refsAt + (entries + i) * refSize_, refSize_);
            if (Text(keyRef, &key) && Text(valueRef, &value)) {
                out->strings.insert_or_assign(std::move(key), std::move(value));
            }
        }
        return true;
    }

private:
    // Callers keep width within 8, so nothing is shifted out of the result. The bytes 01 02 give
    // 258.
    static uint64_t Number(const uint8_t* bytes, size_t width) {
        uint64_t value = 0;
        for (size_t i = 0; i < width; ++i) {
            value = value << 8 | bytes[i];
        }
        return value;
    }

    // Where object ref starts; it lies among the objects.
    bool ObjectAt(uint64_t ref, uint64_t* at) const {
        if (ref >= objectCount_) {
            return false;
        }
        *at = Number(data_ + tableAt_ + ref * offsetSize_, offsetSize_);
        // The first 8 bytes are the header and the table begins at objectsEnd_; an offset into
        // either is refused.
        return *at >= 8 && *at < objectsEnd_;
    }

    // The count of the object at `at` (its marker's low half, or the integer object that follows
    // when that is 15) and where its contents start.
    bool CountOf(uint64_t at, uint64_t* count, uint64_t* contentsAt) const {
        // 0x53 means three units with the contents in the next byte; 0x5F 0x10 0x14 means 20
        // units, with the contents three bytes on.
        const uint8_t low = data_[at] & 0x0F;
        if (low != 0x0F) {
            *count = low;
            *contentsAt = at + 1;
            return true;
        }
        if (at + 2 > objectsEnd_ || (data_[at + 1] >> 4) != 0x1) {
            return false;
        }
        // The integer's low half is a power of two: 0 gives one byte, 3 gives eight. Larger widths
        // are refused before Number reads.
        const size_t width = size_t{1} << (data_[at + 1] & 0x0F);
        if (width > 8 || at + 2 + width > objectsEnd_) {
            return false;
        }
        *count = Number(data_ + at + 2, width);
        *contentsAt = at + 2 + width;
        return true;
    }

    // A string object: ASCII (marker 0x5n) or UTF-16 (0x6n, given as UTF-8).
    bool Text(uint64_t ref, std::string* out) const {
        uint64_t at = 0;
        uint64_t count = 0;
        uint64_t contentsAt = 0;
        if (!ObjectAt(ref, &at) || !CountOf(at, &count, &contentsAt)) {
            return false;
        }
        const uint8_t kind = data_[at] >> 4;
        const uint64_t room = objectsEnd_ - contentsAt;
        if (kind == 0x5 && count <= room) {
            out->assign(reinterpret_cast<const char*>(data_ + contentsAt), static_cast<size_t>(count));
            return true;
        }
        // Each unit takes two bytes, so half the room is the limit; doubling count instead could
        // overflow.
        if (kind == 0x6 && count <= room / 2) {
            std::u16string units(static_cast<size_t>(count), u'\0');
            for (uint64_t i = 0; i < count; ++i) {
                units[i] = static_cast<char16_t>(Number(data_ + contentsAt + 2 * i, 2));
            }
            // One UTF-16 unit becomes at most three UTF-8 bytes (a surrogate pair makes four from
            // two units), and the closing zero needs one more.
            std::string text(units.size() * 3 + 1, '\0');
            int written = 0;
            Zentrova::String::Utf16ToUtf8(text.data(), static_cast<int>(text.size()), units.c_str(), -1, &written,
                                          nullptr);
            text.resize(written > 0 ? static_cast<size_t>(written) - 1 : 0);
            *out = std::move(text);
            return true;
        }
        return false;
    }

    const uint8_t* data_;
    size_t size_;
    size_t offsetSize_ = 0;
    size_t refSize_ = 0;
    uint64_t objectCount_ = 0;
    uint64_t tableAt_ = 0;
    uint64_t objectsEnd_ = 0;
};

constexpr std::string_view kBinaryMagic = "bplist0";

}  // namespace

bool ParseInfoPlist(const void* data, size_t size, InfoDictionary* out) {
    out->strings.clear();
    const auto* bytes = static_cast<const char*>(data);
    bool parsed = false;
    if (bytes != nullptr && size >= kBinaryMagic.size() + 1 && std::string_view(bytes, kBinaryMagic.size()) == kBinaryMagic) {
        parsed = BinaryReader(reinterpret_cast<const uint8_t*>(bytes), size).Read(out);
    } else if (bytes != nullptr) {
        parsed = ParseXml(bytes, size, out);
    }
    // XML can fail after some pairs are stored; they are dropped.
    if (!parsed) {
        out->strings.clear();
    }
    return parsed;
}

// out changes only once ParseInfoPlist is reached; the earlier returns leave it as it was.
bool ReadInfoDictionary(const char* path, InfoDictionary* out) {
    if (path == nullptr || *path == '\0') {
        return false;
    }
    const std::string posix = Zentrova::File::MakePosixPath(path);
    std::string plist;
    switch (Zentrova::File::GetPathKind(posix.c_str())) {
        case Zentrova::File::kKindDirectory: {
            char file[1025];
            Zentrova::File::JoinPath(file, sizeof(file), posix.c_str(), "Contents/Info.plist");
            if (!ReadWholeFile(file, &plist)) {
                return false;
            }
            break;
        }
        case Zentrova::File::kKindFile: {
            FileByteSource source(posix.c_str());
            // Quiet: an executable without an embedded list is no fault of the reader.
            if (!source.IsOpen() || !ReadMachOSection(&plist, source, "__TEXT", "__info_plist", nullptr)) {
                return false;
            }
            break;
        }
        default:
            return false;
    }
    return ParseInfoPlist(plist.data(), plist.size(), out);
}

}  // namespace Version
