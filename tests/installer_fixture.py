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
archive_body=None, product_data=None, key=None)
returns an Installer whose `expected` maps every installed relative path (with '/') to its bytes
(a FileOnDisk, known by size and MD5, for the extra data).
From the command line:
    installer_fixture.py --tool <archive_tool> --out <folder> [--product cdh_patch|vta_patch]
                         [--version 1|2] [--size <bytes of extra data, up to 1 GiB>]
"""
import argparse
import hashlib
import importlib.util
import os
import random
import struct
import subprocess
import sys
import tempfile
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
</dict>
</plist>
""" % (executable, executable.lower(), version, 100 + version)).encode()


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


def data_files(product, version, scratch, extra_bytes):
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
        (app + "\\Contents\\Resources\\Art.bin", _random_bytes(30, 70000), "stored"),
        ("Data\\Notes.txt", _text(40 + version, 200), "zlib"),
    ]
    if version == 1:
        entries.append(("Data\\Legacy.txt", _text(50, 100), "bzip2"))
    else:
        entries.append(("Data\\Added.txt", _text(60, 150), "lzma"))
    if extra_bytes:
        entries.append(("Data\\Bulk.bin", _bulk(70, extra_bytes, os.path.join(scratch, "bulk")), "zlib"))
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
                   product_data=None, key=None):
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
        plans = data_files(product, version, scratch, extra_bytes)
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tool", required=True, help="the archive tool (build/.../tests/tools/archive_tool)")
    parser.add_argument("--out", required=True, help="the source folder to write")
    parser.add_argument("--product", default="cdh_patch", choices=sorted(PRODUCTS))
    parser.add_argument("--version", type=int, default=1, choices=(1, 2))
    parser.add_argument("--size", type=int, default=0, help="bytes of extra data (up to 1 GiB)")
    args = parser.parse_args()
    made = make_installer(args.out, args.product, args.tool, args.version, args.size)
    print("tome: %s\ndata: %s\nfiles: %d" % (made.tome, made.data, len(made.expected)))


if __name__ == "__main__":
    try:
        main()
    except (RuntimeError, ValueError) as error:
        sys.exit("installer_fixture: %s" % error)
