// A product's patch configuration record: the address and digest of its configuration XML, the XML
// text, the game blob text and digest, the digests of its torrent and server list files and the
// build they belong to. The product's stored form carries these fields; a load checks each text
// against its digest again (Validate). What is read from the XML (servers, settings, priority files,
// thresholds), the downloads and the ".mfil" writer land with the versioning issue.
//
// The record is plain data owned by its product; the operation that holds the product's admission
// reads and writes it.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace Duvaz {

using Digest = std::array<uint8_t, 16>;  // all zero: no digest

class ProductConfig {
public:
    // Clears the text and the digest when the text's MD5 is not the digest (so a text without a digest
    // is always dropped).
    static void CheckText(std::string& text, Digest& digest);

    // Run when a stored form is loaded: the install blob and the game blob are checked against their
    // digests; when the configuration URL holds 32 hexadecimal digits they become the configuration
    // digest and the XML is checked against it; a configuration digest that is then all zero clears
    // the configuration URL. The result is ParseConfigXml's.
    bool Validate(const std::string& product);
    // Reads the configuration XML's part for the product; true when it parsed and held that part.
    bool ParseConfigXml(const std::string& product);

    std::string configUrl;       // "config_url"
    Digest torrentHash{};        // "torrent_hash"
    Digest mfilHash{};           // "mfil_hash"
    Digest installBlobDigest{};  // set by the on-demand versioner's answer
    Digest gameDataHash{};       // "game_data_hash": MD5 of gameData
    Digest configDigest{};       // MD5 of configXml, named in configUrl
    int32_t build = 0;           // "build": set from "current_version"
    std::string configXml;       // "config_xml"
    std::string installBlob;
    std::string gameData;        // "game_data": the game blob (JSON)
};

}  // namespace Duvaz
