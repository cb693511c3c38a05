#!/usr/bin/env python3
"""Installer fixtures: a card-game ("cdh_patch") or desktop-application ("vta_patch") installer laid out
in a source folder, for the installer engine's end-to-end tests and the demo product.

The source folder gets the product's installer tome, "Installer Tome.kvr" (product definitions,
localization, product data, "Launcher.db", the installer file list and the install log's templates)
and its data archive (for the card game "Cardhollow Data.kvr": Cardhollow.app with an Info.plist,
stored, zlib, bzip2 and LZMA files, an Ogg made by oggenc that installs as its WAVE, and a file made
from a base by a bsdiff patch). Both archives are written by tests/tools' archive tool. Version 2 of
a product changes some files, adds one and drops one, so it can be installed over version 1.

As a module: make_installer(folder, product, archive_tool, version=1, extra_bytes=0, list_body=None,
archive_body=None, product_data=None, key=None, extra_compression="zlib")
returns an Installer whose `expected` maps every installed relative path (with '/') to its bytes
(a FileOnDisk, known by size and MD5, for the extra data).
From the command line:
    installer_fixture.py --tool <archive_tool> --out <folder> [--product cdh_patch|vta_patch]
                         [--version 1|2] [--size <bytes of extra data, up to 1 GiB; K, M, G suffixes>]

The demo product (the card game, for trying the engine and the agent by hand; its file list also
declares its entry in the list of installed programs, so an install registers its uninstaller):
make_demo(folder, archive_tool, version=1, extra_bytes=0, base_url=None, tracker=None,
extra_compression="zlib", service_url=None) and from the command line
    installer_fixture.py --demo --tool <archive_tool> --out <folder> [--version 1|2] [--size <bytes>]
                         [--extra-compression zlib|stored] [--service-url http://127.0.0.1:<port>]
                         [--base-url http://127.0.0.1:<port>/] [--tracker http://127.0.0.1:<port>/announce]
    installer_fixture.py --verify <install folder> --out <folder>
    installer_fixture.py --agent-install <install folder> --out <folder> [--agent-port 1120]
    installer_fixture.py --agent-launch|--agent-update|--agent-repair|--agent-uninstall [--agent-port 1120]
lay out in <folder>:
    download/                  the download folder (installer argument 25): both archives directly
    cardhollow-<MD5>.torrent   transmission-create's torrent of download/ (a web seed at the base URL,
                               which serves <folder>, and the tracker when given)
    Data/                      with a base URL, what "patch on demand" updates from after the install:
                               the version's installed Data files and its final archive
                               "cdh-<v-1>-<v>-OSX-final.kvr" (every installed file outside Data, and a
                               deletion marker for each file of the version before that this one drops)
    cardhollow-data-<MD5>.torrent  the torrent of Data/ (the same web seed and tracker; the final
                               archive typed "streaming", as the streaming manifest names it)
    whitelist                  the torrents' info-hashes, for opentracker's -w
    expected.json              every installed file's size and MD5 (what --verify compares)
    service.json               with --service-url, a script of tests/patch_service.py: the product
                               "cdh"'s version record (the version as its build, with the data torrent
                               and the streaming manifest of the final archive on the web seed) and its
                               install blob, the install configuration ("updater_product" "cdh_patch",
                               "patch on demand", the torrent's URL as "tome_torrent")
    install.json               a body of the agent's POST "/install": the uid and that configuration
The --agent-* commands are clients of the agent on 127.0.0.1: each follows its task to its end and
exits non-zero with the task's error code.
"""
import argparse
import base64
import hashlib
import importlib.util
import json
import os
import random
import struct
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field

HERE = os.path.dirname(os.path.abspath(__file__))
VARIANT_SCRIPT = os.path.join(HERE, "..", "Source", "System", "Patch", "testdata", "bsdiff_to_variant.py")
MAX_EXTRA_BYTES = 1 << 30
TOME_NAME = "Installer Tome.kvr"
LOG_TEMPLATES = ("BaseHeader.html", "EntryStartToTitle.html", "EntryTitleToContent.html",
                 "EntryContentToEnd.html", "BaseFooter.html")


@dataclass(frozen=True)
class Product:
    product_type: str
    name: str         # the product's name in texts
    code: str         # "ProductCode" of the product definitions
    application: str  # the bundle the engine looks for in an install folder
    data_archive: str


PRODUCTS = {
    "cdh_patch": Product("cdh_patch", "Cardhollow", "CDH", "Cardhollow.app", "Cardhollow Data.kvr"),
    "vta_patch": Product("vta_patch", "Cinderwing", "VTA", "VantorahubClient.app", "Cinderwing Data.kvr"),
}


@dataclass
class Installer:
    product: Product
    version: int
    source: str                 # the folder holding the tome and the data archive
    tome: str
    data: str
    expected: dict = field(default_factory=dict)  # installed relative path ('/') -> bytes or FileOnDisk
    log_name: str = ""         # the HTML install log's file name in the install folder


def file_md5(path):
    digest = hashlib.md5()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            digest.update(chunk)
    return digest.hexdigest()


def matches(path, data):
    """Whether the file at path holds data (bytes or a FileOnDisk)."""
    if isinstance(data, FileOnDisk):
        return os.path.getsize(path) == data.size and file_md5(path) == data.md5
    with open(path, "rb") as f:
        return f.read() == data


def _run(command, **kwargs):
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kwargs)
    if done.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (command[0], done.returncode,
                                                  done.stderr.decode(errors="replace").strip()))
    return done.stdout


def _load_variant_converter():
    spec = importlib.util.spec_from_file_location("bsdiff_to_variant", VARIANT_SCRIPT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.main


def _chunk_id(text):
    return struct.unpack("<I", text.encode())[0]


def chunked_patch(variant, source, target):
    """Our patch file around a bsdiff variant: PTCH (sizes), MD5_ (both digests), XFRM "BSDP"."""
    out = struct.pack("<4I", _chunk_id("PTCH"), 16, len(source), len(target))
    out += struct.pack("<2I", _chunk_id("MD5_"), 40) + hashlib.md5(source).digest() + hashlib.md5(target).digest()
    out += struct.pack("<3I", _chunk_id("XFRM"), 12 + len(variant), _chunk_id("BSDP")) + variant
    return out


def bsdiff_patch(scratch, source, target):
    paths = {name: os.path.join(scratch, name) for name in ("old", "new", "bsdiff", "variant")}
    with open(paths["old"], "wb") as f:
        f.write(source)
    with open(paths["new"], "wb") as f:
        f.write(target)
    _run(["bsdiff", paths["old"], paths["new"], paths["bsdiff"]])
    _load_variant_converter()(paths["bsdiff"], paths["variant"])
    with open(paths["variant"], "rb") as f:
        return chunked_patch(f.read(), source, target)


def ogg_tone(scratch, seconds=1.0, rate=22050, serial=7):
    """oggenc's encoding of a generated stereo tone, and oggdec's WAVE of it."""
    raw = os.path.join(scratch, "tone.raw")
    ogg = os.path.join(scratch, "tone.ogg")
    wav = os.path.join(scratch, "tone.wav")
    samples = bytearray()
    for i in range(int(seconds * rate)):
        left = int(9000 * ((i * 440 * 2 // rate) % 2 * 2 - 1))
        right = int(7000 * ((i * 660 * 2 // rate) % 2 * 2 - 1))
        samples += struct.pack("<hh", left, right)
    with open(raw, "wb") as f:
        f.write(samples)
    _run(["oggenc", "-Q", "--serial=%d" % serial, "--raw", "--raw-bits=16", "--raw-endianness=0",
          "--raw-chan=2", "--raw-rate=%d" % rate, "-o", ogg, raw])
    _run(["oggdec", "-Q", "-o", wav, ogg])
    with open(ogg, "rb") as f, open(wav, "rb") as g:
        return f.read(), g.read()


def info_plist(product, version):
    executable = product.application[:-len(".app")]
    return ("""<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
\t<key>CFBundleExecutable</key>
\t<string>%s</string>
\t<key>CFBundleIdentifier</key>
\t<string>com.zentrova.%s</string>
\t<key>CFBundleShortVersionString</key>
\t<string>%d.0.0</string>
\t<key>CFBundleVersion</key>
\t<string>%d</string>
\t<key>ZentrovaFileVersion</key>
\t<string>%d.0.0.%d</string>
</dict>
</plist>
""" % (executable, executable.lower(), version, 100 + version, version, version)).encode()


def _text(seed, lines):
    rng = random.Random(seed)
    words = ["ember", "card", "hollow", "deck", "draw", "mana", "rune", "shield", "spell", "trick"]
    return "".join(" ".join(rng.choice(words) for _ in range(8)) + "\r\n" for _ in range(lines)).encode()


def _random_bytes(seed, size):
    return random.Random(seed).randbytes(size)


@dataclass(frozen=True)
class FileOnDisk:
    """Data too large to hold: a file of the scratch folder, known after by its size and MD5."""
    path: str
    size: int
    md5: str

    def __len__(self):
        return self.size


def _bulk(seed, size, path):
    """Compressible data of the size, written to path piece by piece: 64 KiB pieces of text that
    differ in their first bytes."""
    piece = _text(seed, 1200)[:65536]
    digest = hashlib.md5()
    with open(path, "wb") as f:
        for n, at in enumerate(range(0, size, len(piece))):
            chunk = (struct.pack("<I", n) + piece[4:])[:size - at]
            digest.update(chunk)
            f.write(chunk)
    return FileOnDisk(path, size, digest.hexdigest())


def data_files(product, version, scratch, extra_bytes, extra_compression="zlib"):
    """The data archive's entries: (entry name, bytes, compression, how it installs).

    How: ("copy", installed name) or ("ogg", installed WAVE name, WAVE bytes) or
    ("patch", base entry, installed name, installed bytes)."""
    app = product.application
    executable = app[:-len(".app")]
    entries = [
        (app + "\\Contents\\Info.plist", info_plist(product, version), "stored"),
        (app + "\\Contents\\MacOS\\" + executable, b"#!/bin/sh\necho %s %d\n" % (executable.encode(), version), "zlib"),
        (app + "\\Contents\\Resources\\Cards.txt", _text(10 + version, 3000), "bzip2"),
        (app + "\\Contents\\Resources\\Rules.txt", _text(20, 2500), "lzma"),
        # Random bytes do not compress: stored zlib in sectors they take more room than the file.
        (app + "\\Contents\\Resources\\Art.bin", _random_bytes(30, 70000), "zlib"),
        ("Data\\Notes.txt", _text(40 + version, 200), "zlib"),
    ]
    if version == 1:
        entries.append(("Data\\Legacy.txt", _text(50, 100), "bzip2"))
    else:
        entries.append(("Data\\Added.txt", _text(60, 150), "lzma"))
    if extra_bytes:
        entries.append(("Data\\Bulk.bin", _bulk(70, extra_bytes, os.path.join(scratch, "bulk")),
                        extra_compression))
    plans = [(name, data, compression, ("copy", name)) for name, data, compression in entries]

    ogg, wav = ogg_tone(scratch)
    plans.append(("Sounds\\Theme.ogg", ogg, "stored", ("ogg", "Sounds\\Theme.wav", wav)))

    base = _text(80, 4000)
    target = bytearray(base)
    for i in range(0, len(target), 997):
        target[i] = ord("A") + (i + version) % 26
    target = bytes(target) + _text(90 + version, 40)
    plans.append(("Data\\Deck.base", base, "zlib", None))
    plans.append(("Data\\Deck.patch", bsdiff_patch(scratch, base, target), "stored",
                  ("patch", "Data\\Deck.base", "Data\\Deck.dat", target)))
    return plans


def _xml_attribute(text):
    return text.replace("&", "&amp;").replace("\"", "&quot;").replace("<", "&lt;").replace(">", "&gt;")


def file_list(product, plans, list_body=None, archive_body=None):
    """The installer file list: every data entry repacked into its file below the install folder.
    archive_body, when given, goes inside the data archive's element after the repacks, list_body
    into the install target after it (for failing and hostile lists)."""
    repacks = []
    expected = {}
    for name, data, _, how in plans:
        if how is None:
            continue
        if how[0] == "copy":
            repacks.append('<repack input0="%s" to="%s" size="%d"/>'
                           % (_xml_attribute(name), _xml_attribute(how[1]), len(data)))
            expected[how[1]] = data
        elif how[0] == "ogg":
            repacks.append('<repack type="ogg" input0="%s" to="%s" size="%d"/>'
                           % (_xml_attribute(name), _xml_attribute(how[1]), len(data)))
            expected[how[1]] = how[2]
        else:
            repacks.append('<repack type="patch" input0="%s" input1_channel0="%s" to="%s" size="%d"/>'
                           % (_xml_attribute(how[1]), _xml_attribute(name), _xml_attribute(how[2]), len(how[3])))
            expected[how[2]] = how[3]
    text = ('<?xml version="1.0" encoding="utf-8"?>\n<install>\n<target location="user">\n'
            '<archive origin="installer" path="%s">\n<repack_into type="file">\n%s\n</repack_into>\n%s\n</archive>\n'
            '%s\n</target>\n</install>\n') % (_xml_attribute(product.data_archive), "\n".join(repacks),
                                              archive_body or "", list_body or "")
    return text.encode(), {name.replace("\\", "/"): data for name, data in expected.items()}


def log_templates(product):
    return {
        "BaseHeader.html": ("<html>\r\n<head><title>%s Install Log</title></head>\r\n<body>\r\n"
                            % product.name).encode(),
        "EntryStartToTitle.html": b"<h2>",
        "EntryTitleToContent.html": b"</h2>\r\n<pre>\r\n",
        "EntryContentToEnd.html": b"</pre>\r\n",
        "BaseFooter.html": b"</body>\r\n</html>\r\n",
    }


def tome_files(product, version, list_text, product_data=None):
    """The tome's entries: (entry name, bytes, compression); product_data adds or replaces values."""
    defs = ("ProductCode %s\r\nLocCodeList enUS\r\n" % product.code).encode()
    localization = ("InstallSuccessful %s was installed.\r\nPreparingToInstall Preparing to install %s...\r\n"
                    "CleaningUp Cleaning up...\r\n" % (product.name, product.name)).encode()
    values = {"DisplayProductName": product.name, "ProductName": product.name, "ProductLocaleCode": "enUS",
              "LogFileName": product.name + " Install Log", "ProductVersion": "%d.0.0" % version}
    values.update(product_data or {})
    data = "".join("%s %s\r\n" % pair for pair in values.items()).encode()
    files = [
        ("InstallCD\\ALL\\ProductDefs.xml", b"<?xml version=\"1.0\"?>\n<product_defs>" + defs + b"</product_defs>\n"),
        ("InstallCD\\ALL\\Localization.xml",
         b"<?xml version=\"1.0\"?>\n<localization>" + localization + b"</localization>\n"),
        ("InstallCD\\ALL\\ProductData.xml", b"<?xml version=\"1.0\"?>\n<product_data>" + data + b"</product_data>\n"),
        ("Launcher.db", b"enUS"),
        ("InstallCD\\InstallerFileList\\InstallerFileList.xml", list_text),
        ("InstallCD\\ALL\\enUS\\Unpack\\ReadMe.txt", ("%s %d\r\n" % (product.name, version)).encode()),
    ]
    for name, text in log_templates(product).items():
        files.append(("InstallCD\\ALL\\Global\\Unpack\\InstallLogTemplate\\" + name, text))
    return [(name, data, "zlib") for name, data in files]


def write_archive(archive_tool, path, entries, scratch):
    """entries: (entry name, bytes, compression); written through the archive tool."""
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    lines = []
    for n, (name, data, compression) in enumerate(entries):
        source = data.path if isinstance(data, FileOnDisk) else os.path.join(scratch, "entry-%d" % n)
        if not isinstance(data, FileOnDisk):
            with open(source, "wb") as f:
                f.write(data)
        lines.append("%s\t%s\t%s\n" % (name, source, compression))
    list_path = os.path.join(scratch, "entries.txt")
    with open(list_path, "w") as f:
        f.writelines(lines)
    _run([archive_tool, "create", path, list_path])


def make_installer(folder, product, archive_tool, version=1, extra_bytes=0, list_body=None, archive_body=None,
                   product_data=None, key=None, extra_compression="zlib"):
    """Writes the product's tome and data archive into folder; the Installer that describes them.
    With a key (16 or 32 bytes) both archives are enciphered, the tome as "Installer Tome.kvre"."""
    if isinstance(product, str):
        product = PRODUCTS[product]
    if version not in (1, 2):
        raise ValueError("version must be 1 or 2")
    if not 0 <= extra_bytes <= MAX_EXTRA_BYTES:
        raise ValueError("extra data must be from 0 to %d bytes" % MAX_EXTRA_BYTES)
    os.makedirs(folder, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="installer-fixture-") as scratch:
        plans = data_files(product, version, scratch, extra_bytes, extra_compression)
        # Version 2 takes away what only version 1 had.
        removals = '<delete path="Data\\Legacy.txt" optional="1"/>\n' if version == 2 else ""
        list_text, expected = file_list(product, plans, removals + (list_body or ""), archive_body)
        data_path = os.path.join(folder, product.data_archive)
        tome_path = os.path.join(folder, TOME_NAME if key is None else TOME_NAME + "e")
        plain_data = data_path if key is None else os.path.join(scratch, product.data_archive)
        write_archive(archive_tool, plain_data, [(name, data, compression) for name, data, compression, _ in plans],
                      scratch)
        plain_tome = tome_path if key is None else os.path.join(scratch, TOME_NAME)
        write_archive(archive_tool, plain_tome, tome_files(product, version, list_text, product_data), scratch)
        if key is not None:
            # The run opens every archive with the key: the data archive is enciphered too.
            _run([archive_tool, "encipher", plain_data, data_path, key])
            _run([archive_tool, "encipher", plain_tome, tome_path, key])
    return Installer(product, version, folder, tome_path, data_path, expected, product.name + " Install Log.html")


# ---- The demo product ---------------------------------------------------------------------------------
DEMO_PRODUCT = "cdh_patch"
DEMO_PROGRAM = "cdh"          # the product's code in the agent and the patch service
DEMO_UID = "cdh_enus"
DOWNLOAD_FOLDER = "download"
TORRENT_PIECE_KIB = 1024
GAME_PIECE_KIB = 16           # the game's data torrent: a damaged file costs little to fetch again
# The game's entry in the list of installed programs, as the maker's products declare it: the install
# registers the agent's own uninstaller for it (its "uninstaller_path" need only be given), which the
# agent keeps as the game's "uninstall_path".
DEMO_UNINSTALL_ENTRY = ('<add_remove_programs product="{DisplayProductName}" icon_path="Cardhollow.app"'
                        ' uninstaller_path="Zentrova Uninstaller.exe"/>')


@dataclass
class Demo:
    installer: Installer
    folder: str
    download: str        # installer argument 25: the tome and the data archive directly inside
    torrent: str         # the torrent file, or "" when none was asked for
    torrent_url: str     # its URL below the base URL ("" without one)
    info_hash: str       # the torrent's info-hash, hexadecimal ("" without one)
    install_config: dict


def _bdecode_span(data, at):
    """The end of the bencoded value at data[at]."""
    kind = data[at:at + 1]
    if kind == b"i":
        return data.index(b"e", at) + 1
    if kind in (b"l", b"d"):
        at += 1
        while data[at:at + 1] != b"e":
            at = _bdecode_span(data, at)
        return at + 1
    colon = data.index(b":", at)
    return colon + 1 + int(data[at:colon])


def torrent_info_hash(torrent):
    """The SHA-1 of the torrent's bencoded "info" value, hexadecimal."""
    at = torrent.index(b"4:info") + len(b"4:info")
    return hashlib.sha1(torrent[at:_bdecode_span(torrent, at)]).hexdigest()


def expected_table(expected):
    """path -> {"size", "md5"} of the Installer's expected files."""
    table = {}
    for relative, data in sorted(expected.items()):
        if isinstance(data, FileOnDisk):
            table[relative] = {"size": data.size, "md5": data.md5}
        else:
            table[relative] = {"size": len(data), "md5": hashlib.md5(data).hexdigest()}
    return table


def verify_install(game, folder):
    """The differences between an install folder and the demo's expected.json: a list of texts."""
    with open(os.path.join(folder, "expected.json")) as f:
        table = json.load(f)
    problems = []
    for relative, want in sorted(table.items()):
        path = os.path.join(game, relative)
        if not os.path.isfile(path):
            problems.append("missing: " + relative)
        elif os.path.getsize(path) != want["size"] or file_md5(path) != want["md5"]:
            problems.append("differs: " + relative)
    return problems


def install_configuration(torrent_url, total_bytes, patch_url=None):
    """The install configuration of the demo: the agent's product keys and the installer form."""
    config = {"product": DEMO_PROGRAM, "updater_product": DEMO_PRODUCT, "update_method": "patch on demand",
              "binary_launch_path": "Cardhollow.app",
              "binary_version_path": "Cardhollow.app",
              # Where the game's update data goes: its torrent and streaming manifest beside Data.
              "data_dir": "Data", "torrent_file_path": "Data/cardhollow.torrent",
              "manifest_file_path": "Data/cardhollow.mfil", "use_old_updater": False,
              "install_progress_info": [total_bytes],
              "form": {"eula": {"url": "http://127.0.0.1/eula"},
                       "game_dir": {"default": "Applications", "required_space": total_bytes},
                       "language": {"list": ["enUS"]}},
              "min_spec": {"default_required_ram": 1}}
    if patch_url:
        config.update({"region": "us", "patch_url": patch_url})
    if torrent_url:
        config["form"]["tome_path"] = {"tome_torrent": torrent_url}
    return config


def _write_json(path, value):
    with open(path, "w") as f:
        json.dump(value, f, indent=1, sort_keys=True)
        f.write("\n")


def _md5_upper(text):
    return hashlib.md5(text.encode() if isinstance(text, str) else text).hexdigest().upper()


def service_script(service_url, install_config, build=1, torrent=b"d4:infod4:name1:xee", manifest=b"version=2\n"):
    """tests/patch_service.py's script for the demo at service_url: the product's version record
    (the build, a configuration naming the service as the content server, the game's torrent and
    streaming manifest under names that carry their MD5) and its install blob."""
    service_url = service_url.rstrip("/")
    install_blob = json.dumps({"all": {"config": install_config}})
    game_blob = json.dumps({"all": {"config": {}}})
    blob_digests = [_md5_upper(install_blob), _md5_upper(game_blob)]
    xml = ('<config><version product="%s"><server id="s1" url="%s/cdn"/></version></config>'
           % (DEMO_PROGRAM, service_url))
    config_path = "/config/%s-config-%s.xml" % (DEMO_PROGRAM, _md5_upper(xml))
    stem = "/cdn/%s-%d-" % (DEMO_PROGRAM, build)
    return {"records": [["Rero", "cdn", service_url.split("//", 1)[-1]],
                        [DEMO_PROGRAM, "enUS", "%s%s;%s;%s;%d" % (service_url, config_path, _md5_upper(torrent),
                                                                 _md5_upper(manifest), build)],
                        [DEMO_PROGRAM, "blob", "%s/blobs;%s;%s" % (service_url, blob_digests[0], blob_digests[1])]],
            "files": {config_path: xml,
                      "/blobs/%s_install_%s.blob" % (DEMO_PROGRAM, blob_digests[0]): install_blob,
                      "/blobs/%s_game_%s.blob" % (DEMO_PROGRAM, blob_digests[1]): game_blob},
            "binary_files": {stem + _md5_upper(torrent) + ".torrent": base64.b64encode(torrent).decode(),
                             stem + _md5_upper(manifest) + ".mfil": base64.b64encode(manifest).decode()}}


def patch_url_of(service_url):
    """The agent's regional patch URL of the service (settings patch_host localhost, patch_port)."""
    port = service_url.rstrip("/").rsplit(":", 1)[-1]
    return "http://us.localhost:%s/patch" % port


def final_archive_name(version):
    """The game's update archive of a version, as the loose-file patcher's pattern names it."""
    return "%s-%d-%d-OSX-final.kvr" % (DEMO_PROGRAM, version - 1, version)


def _transmission_torrent(folder, source, base_url, tracker, piece_kib, stem):
    """transmission-create's torrent of source (its web seed base_url) in folder, named
    "<stem>-<MD5>.torrent"; answers its path and bytes."""
    for name in os.listdir(folder):
        if name.startswith(stem + "-") and name.endswith(".torrent"):
            os.remove(os.path.join(folder, name))
    scratch = os.path.join(folder, "new.torrent")
    command = ["transmission-create", "-o", scratch, "-s", str(piece_kib)]
    if tracker:
        command += ["-t", tracker]
    _run(command + [source])
    with open(scratch, "rb") as f:
        data = f.read()
    # Debian's transmission-create writes no web seed: "url-list" is added as the last key of the
    # torrent's dictionary, where its order puts it (after "info", whose hash it leaves alone).
    if not data.endswith(b"e") or b"8:url-list" in data:
        raise RuntimeError("transmission-create wrote an unexpected torrent")
    data = data[:-1] + b"8:url-list%d:%se" % (len(base_url.encode()), base_url.encode())
    with open(scratch, "wb") as f:
        f.write(data)
    # The name carries the torrent's MD5: the agent checks a download against it.
    path = os.path.join(folder, "%s-%s.torrent" % (stem, _md5_upper(data)))
    os.replace(scratch, path)
    return path, data


def game_update_data(folder, archive_tool, made, base_url, tracker, version):
    """What the game's "patch on demand" updates from after an install, below folder: "Data/", the
    version's installed data folder, in a torrent of its own (seeded like the tome's, its web seed
    base_url); in it the version's final archive, which holds every installed file outside Data
    (and a deletion marker for each file the version before had and this one has not); and the
    streaming manifest that names the archive on the web seed. Answers (torrent bytes, manifest
    bytes, info-hash)."""
    data = os.path.join(folder, "Data")
    if os.path.isdir(data):
        for name in os.listdir(data):
            os.remove(os.path.join(data, name))
    os.makedirs(data, exist_ok=True)
    entries = []
    with tempfile.TemporaryDirectory(prefix="installer-fixture-") as scratch:
        for relative, content in sorted(made.expected.items()):
            if relative.startswith("Data/"):
                target = os.path.join(folder, relative)
                if isinstance(content, FileOnDisk):
                    # The extra data is made once, in the data archive: taken from there.
                    _run([archive_tool, "extract", made.data, relative.replace("/", "\\"), target])
                else:
                    with open(target, "wb") as f:
                        f.write(content)
            else:
                entries.append((relative.replace("/", "\\"), content, "zlib"))
        if version > 1:
            gone = set(data_files_names(made.product, version - 1)) - set(made.expected)
            entries += [(relative.replace("/", "\\"), b"", "delete") for relative in sorted(gone)]
        archive = os.path.join(data, final_archive_name(version))
        write_archive(archive_tool, archive, entries, scratch)
    manifest = ("version=2\nserver=web\n\tlocation=%s\nserverpath=data\n\tpath=Data/\n"
                "file=Data/%s\n\tname=%s\n\tsize=%d\n\tfileversion=%d\n\tflags=20\n\tpath=data\n"
                % (base_url.rstrip("/"), final_archive_name(version), final_archive_name(version),
                   os.path.getsize(archive), version)).encode()
    torrent = _data_torrent(folder, data, base_url, tracker, {final_archive_name(version): version})
    return torrent, manifest, torrent_info_hash(torrent)


def bencode(value):
    if isinstance(value, int):
        return b"i%de" % value
    if isinstance(value, str):
        value = value.encode()
    if isinstance(value, bytes):
        return b"%d:%s" % (len(value), value)
    if isinstance(value, list):
        return b"l" + b"".join(bencode(v) for v in value) + b"e"
    return b"d" + b"".join(bencode(k) + bencode(value[k]) for k in sorted(value)) + b"e"


def _data_torrent(folder, data, base_url, tracker, streamed):
    """The torrent of the folder data ("Data", 16 KiB pieces, its web seed base_url) in folder as
    "cardhollow-data-<MD5>.torrent"; the files named in streamed (name -> version) are the streaming
    manifest's, typed so that the download writes them through the streaming storage."""
    names = sorted(os.listdir(data))
    piece = GAME_PIECE_KIB * 1024
    whole = b""
    for name in names:
        with open(os.path.join(data, name), "rb") as f:
            whole += f.read()
    entries = []
    for name in names:
        entry = {"path": [name], "length": os.path.getsize(os.path.join(data, name))}
        if name in streamed:
            entry.update({"type": "streaming", "streamVersion": streamed[name]})
        entries.append(entry)
    info = {"name": "Data", "piece length": piece, "files": entries,
            "pieces": b"".join(hashlib.sha1(whole[at:at + piece]).digest() for at in range(0, len(whole), piece))}
    torrent = {"info": info, "url-list": base_url}
    if tracker:
        torrent["announce"] = tracker
    encoded = bencode(torrent)
    for name in os.listdir(folder):
        if name.startswith("cardhollow-data-") and name.endswith(".torrent"):
            os.remove(os.path.join(folder, name))
    with open(os.path.join(folder, "cardhollow-data-%s.torrent" % _md5_upper(encoded)), "wb") as f:
        f.write(encoded)
    return encoded


def data_files_names(product, version):
    """The installed relative paths of a version (without making its data)."""
    with tempfile.TemporaryDirectory(prefix="installer-fixture-") as scratch:
        # Only the names are wanted: the sounds and patches are made, the extra data is not.
        plans = data_files(product, version, scratch, 0)
        return list(file_list(product, plans)[1])


def make_demo(folder, archive_tool, version=1, extra_bytes=0, base_url=None, tracker=None, extra_compression="zlib",
              service_url=None):
    """The demo product laid out in folder (see the module's text); base_url (the server of folder)
    and tracker make its torrents and the game's update data, service_url (the patch service's) its
    service script."""
    download = os.path.join(folder, DOWNLOAD_FOLDER)
    made = make_installer(download, DEMO_PRODUCT, archive_tool, version, extra_bytes, list_body=DEMO_UNINSTALL_ENTRY,
                          extra_compression=extra_compression)
    _write_json(os.path.join(folder, "expected.json"), expected_table(made.expected))
    torrent = torrent_url = info_hash = ""
    game_data = None
    if base_url:
        base_url = base_url.rstrip("/") + "/"
        torrent, data = _transmission_torrent(folder, download, base_url, tracker, TORRENT_PIECE_KIB, "cardhollow")
        torrent_url = base_url + os.path.basename(torrent)
        info_hash = torrent_info_hash(data)
        game_data = game_update_data(folder, archive_tool, made, base_url, tracker, version)
        with open(os.path.join(folder, "whitelist"), "w") as f:
            f.write(info_hash + "\n" + game_data[2] + "\n")
    total = sum(os.path.getsize(os.path.join(download, name)) for name in os.listdir(download))
    config = install_configuration(torrent_url, total, patch_url_of(service_url) if service_url else None)
    if service_url:
        script = (service_script(service_url, config, version, game_data[0], game_data[1]) if game_data
                  else service_script(service_url, config, version))
        _write_json(os.path.join(folder, "service.json"), script)
    _write_json(os.path.join(folder, "install.json"), {"uid": DEMO_UID, "config": config})
    return Demo(made, folder, download, torrent, torrent_url, info_hash, config)


class AgentClient:
    """A client of the agent on 127.0.0.1:port: its token, then JSON calls."""

    def __init__(self, port):
        self.port = port
        self.token = None
        # The agent may still be starting.
        for _ in range(60):
            try:
                self.token = self.call("GET", "/agent", token=False)[1].get("authorization")
                if self.token:
                    return
            except (OSError, ValueError):
                pass
            time.sleep(0.5)
        raise RuntimeError("no agent answers on port %d" % port)

    def call(self, method, path, body=None, token=True, timeout=30):
        import http.client
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        headers = {"pid": str(os.getpid())}
        if token and self.token:
            headers["Authorization"] = self.token
        connection.request(method, path, body=None if body is None else json.dumps(body), headers=headers)
        reply = connection.getresponse()
        text = reply.read()
        connection.close()
        return reply.status, json.loads(text) if text.strip() else {}

    def follow(self, task, done, timeout=600, log=print):
        """Polls the task until done(status) holds; logs each new state; answers the last status."""
        deadline = time.monotonic() + timeout
        shown = None
        while time.monotonic() < deadline:
            status, state = self.call("GET", task)
            if status == 404 and shown is not None:
                # An ended task may go before its last poll: its outcome stays in the game's resource.
                log("%s: gone after state %s" % (task, shown[0]))
                return {"gone": True}
            if status != 200:
                raise RuntimeError("GET %s answered %d %s" % (task, status, state))
            if (state.get("state"), state.get("error")) != shown:
                shown = (state.get("state"), state.get("error"))
                log("%s: state %s, error %s, progress %s" % (task, state.get("state"), state.get("error"),
                                                              state.get("progress")))
            if done(state):
                return state
            time.sleep(0.5)
        raise RuntimeError("%s did not end in %d s" % (task, timeout))


TASK_ENDED = (1004, 1200)  # finished, failed


def agent_install(port, folder, game, timeout=600, log=print):
    """The agent's install of the demo in folder into game: its configuration from the patch service
    that install.json names (else install.json's own), the form answered and finalized, then polled
    until the task ended with the game registered (0) or without (its error code, 1 without one)."""
    client = AgentClient(port)
    with open(os.path.join(folder, "install.json")) as f:
        install = json.load(f)
    patch_url = install["config"].get("patch_url")
    if patch_url:
        # So may the patch service, started in the background just before: the agent asks it at once.
        import socket
        import urllib.parse
        service = urllib.parse.urlsplit(patch_url)
        # "<region>.localhost" is the loopback address, as the agent reads it.
        host = "127.0.0.1" if (service.hostname or "").endswith("localhost") else service.hostname
        for _ in range(60):
            try:
                socket.create_connection((host, service.port or 80), timeout=2).close()
                break
            except OSError:
                time.sleep(0.5)
        else:
            raise RuntimeError("no patch service answers at %s" % patch_url)
    first = ({"uid": install["uid"], "instructions_patch_url": patch_url, "instructions_product": DEMO_PROGRAM}
             if patch_url else install)
    status, answer = client.call("POST", "/install", first)
    if "response_uri" not in answer:
        raise RuntimeError("POST /install answered %d %s" % (status, answer))
    task = answer["response_uri"]
    answers = {"eula": True, "game_dir": os.path.abspath(game), "language": ["enUS"], "selected_locale": "enUS",
               "finalized": True}
    if not install["config"]["form"].get("tome_path"):
        answers["tome_path"] = os.path.join(os.path.abspath(folder), DOWNLOAD_FOLDER)
    status, answer = client.call("POST", task, answers)
    if "result_uri" not in answer:
        raise RuntimeError("the install form was refused: %d %s" % (status, answer))
    game_uri = answer["result_uri"]
    # The game is registered before the task's later steps (its update data, streaming) end: only the
    # task's own end, without an error and with the game registered, is an install.
    last = client.follow(task, lambda state: state.get("state") in TASK_ENDED or state.get("error"), timeout, log)
    error = int(last.get("error") or 0)
    if error or last.get("state") == 1200:
        log("failed: %s ended with error %d" % (task, error or 1))
        return error or 1
    if client.call("GET", game_uri)[0] != 200:
        log("failed: %s ended but %s is not registered" % (task, game_uri))
        return 1
    log("installed: %s is %s" % (game_uri, os.path.abspath(game)))
    return 0


def agent_task(port, root, uid=DEMO_UID, timeout=600, log=print):
    """POST "/update" or "/repair" (root) of the game, followed to its end: 0, or its error code."""
    client = AgentClient(port)
    status, answer = client.call("POST", root, {"uid": uid})
    if status != 200 or "response_uri" not in answer:
        raise RuntimeError("POST %s answered %d %s" % (root, status, answer))
    last = client.follow(answer["response_uri"], lambda state: state.get("state") in TASK_ENDED or state.get("error"),
                         timeout, log)
    if last.get("gone"):
        game = client.call("GET", "/game/" + uid)[1]
        log("/game/%s: download_complete %s, patch_application_complete %s" % (
            uid, game.get("download_complete"), game.get("patch_application_complete")))
        # A repair's flags say what it found; an update is done when both are set.
        done = root != "/update" or (game.get("download_complete") is True and
                                     game.get("patch_application_complete") is True)
        return 0 if done else 1
    error = int(last.get("error") or 0)
    return error or (0 if last.get("state") == 1004 else 1)


def agent_launch(port, uid=DEMO_UID, log=print):
    """POST "/gamesession": 0 when the game was launched, else the error code."""
    status, answer = AgentClient(port).call("POST", "/gamesession", {"uid": uid})
    log("POST /gamesession: %d %s" % (status, answer))
    return int(answer.get("error") or 0) if status == 200 and "response_uri" in answer else int(answer.get("error") or 1)


def agent_uninstall(port, uid=DEMO_UID, timeout=300, log=print):
    """DELETE "/game/<uid>", its uninstall task (when it answers one) followed until it completed, then
    until the game is no longer registered: 0, or the task's error code."""
    client = AgentClient(port)
    status, answer = client.call("DELETE", "/game/" + uid, timeout=60)
    if status != 200:
        raise RuntimeError("DELETE /game/%s answered %d %s" % (uid, status, answer))
    if "response_uri" in answer:
        last = client.follow(answer["response_uri"],
                             lambda state: state.get("uninstall_complete") or state.get("error"), timeout, log)
        if last.get("error"):
            return int(last["error"])
    # Done once the game is no longer registered.
    deadline = time.monotonic() + timeout
    while client.call("GET", "/game/" + uid)[0] == 200:
        if time.monotonic() > deadline:
            raise RuntimeError("/game/%s is still registered %d s after its uninstall" % (uid, timeout))
        time.sleep(0.5)
    log("uninstalled: /game/%s" % uid)
    return 0


def parse_size(text):
    """Bytes from a number with an optional K, M or G (binary) suffix."""
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    text = text.strip().upper().rstrip("B").rstrip("I")
    scale = units.get(text[-1:], 1)
    number = text[:-1] if text[-1:] in units else text
    try:
        return int(number) * scale
    except ValueError:
        raise argparse.ArgumentTypeError("not a size: %r" % text)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tool", help="the archive tool (build/.../tests/tools/archive_tool)")
    parser.add_argument("--out", help="the source folder (the demo's folder) to write")
    parser.add_argument("--product", default="cdh_patch", choices=sorted(PRODUCTS))
    parser.add_argument("--version", type=int, default=1, choices=(1, 2))
    parser.add_argument("--size", type=parse_size, default=0, help="bytes of extra data (up to 1G)")
    parser.add_argument("--extra-compression", default="zlib", choices=("zlib", "stored"),
                        help="how the extra data is stored in the data archive")
    parser.add_argument("--demo", action="store_true", help="lay out the demo product")
    parser.add_argument("--base-url", help="the demo's server URL, which serves --out (makes the torrent)")
    parser.add_argument("--tracker", help="the demo torrent's tracker announce URL")
    parser.add_argument("--service-url", help="the patch service's URL (writes its script, service.json)")
    parser.add_argument("--verify", metavar="INSTALL_FOLDER", help="compare an install with the demo's files")
    parser.add_argument("--agent-install", metavar="INSTALL_FOLDER",
                        help="install the demo of --out there through the agent on --agent-port")
    parser.add_argument("--agent-port", type=int, default=1120, help="the agent's port (1120)")
    for word in ("launch", "update", "repair", "uninstall"):
        parser.add_argument("--agent-" + word, action="store_true",
                            help="%s the demo game through the agent on --agent-port" % word)
    args = parser.parse_args()
    if args.agent_install:
        code = agent_install(args.agent_port, args.out, args.agent_install)
        if code:
            raise RuntimeError("the agent's install failed with error %d" % code)
        return
    steps = [("launch", lambda: agent_launch(args.agent_port)),
             ("update", lambda: agent_task(args.agent_port, "/update")),
             ("repair", lambda: agent_task(args.agent_port, "/repair")),
             ("uninstall", lambda: agent_uninstall(args.agent_port))]
    for word, step in steps:
        if getattr(args, "agent_" + word):
            code = step()
            if code:
                raise RuntimeError("the agent's %s failed with error %d" % (word, code))
            print("%s: done" % word)
            return
    if not args.out:
        parser.error("--out is needed")
    if args.verify:
        problems = verify_install(args.verify, args.out)
        for problem in problems:
            print(problem)
        if problems:
            raise RuntimeError("%d of the demo's files are not as made" % len(problems))
        print("all files as made")
        return
    if not args.tool:
        parser.error("--tool is needed to make an installer")
    if args.demo:
        if args.product != DEMO_PRODUCT:
            parser.error("the demo is the card game (cdh_patch)")
        demo = make_demo(args.out, args.tool, args.version, args.size, args.base_url, args.tracker,
                         args.extra_compression, args.service_url)
        made = demo.installer
        print("download folder (argument 25): %s" % demo.download)
        if demo.torrent:
            print("torrent: %s\ninfo hash: %s\ntorrent URL: %s" % (demo.torrent, demo.info_hash, demo.torrent_url))
    else:
        made = make_installer(args.out, args.product, args.tool, args.version, args.size,
                              extra_compression=args.extra_compression)
    print("tome: %s\ndata: %s\nfiles: %d" % (made.tome, made.data, len(made.expected)))


if __name__ == "__main__":
    try:
        main()
    except (RuntimeError, ValueError) as error:
        sys.exit("installer_fixture: %s" % error)
