#!/usr/bin/env python3
"""Writes the Mach-O seeds of the section search's fuzz target (../fuzz-corpus/macho): thin files of
both widths and byte orders and a universal file, each with a component section or an embedded
property list. Run from this folder."""
import struct

XML = b'<components><component><product>M3</product><name>Game</name><version>1.2</version></component></components>'
PLIST = b'<plist><dict><key>CFBundleVersion</key><string>5.6</string></dict></plist>'


def name(text):
    return text.encode()[:16].ljust(16, b"\0")


def thin(is64, big, sections):
    order = ">" if big else "<"
    header = 32 if is64 else 28
    rest = 64 if is64 else 48
    section_size = 80 if is64 else 68
    command_size = 8 + rest + section_size * len(sections)
    data_at = header + 24 + command_size
    out = struct.pack(order + "7I", 0xFEEDFACF if is64 else 0xFEEDFACE, 7, 3, 2, 2, 24 + command_size, 0)
    if is64:
        out += struct.pack(order + "I", 0)
    out += struct.pack(order + "2I", 0x1B, 24) + b"\x5a" * 16
    out += struct.pack(order + "2I", 25 if is64 else 1, command_size) + name("__TEXT")
    out += struct.pack(order + ("4Q" if is64 else "4I"), 0, 0, 0, 0) + struct.pack(order + "4I", 7, 5, len(sections), 0)
    data = b""
    for section, payload in sections:
        out += name(section) + name("__TEXT")
        out += struct.pack(order + ("2Q" if is64 else "2I"), 0, len(payload))
        out += struct.pack(order + ("8I" if is64 else "7I"), data_at + len(data), *([0] * (7 if is64 else 6)))
        data += payload
    return out + data


def fat(slices):
    out = struct.pack(">2I", 0xCAFEBABE, len(slices))
    at = 8 + 20 * len(slices)
    placed = []
    for cpu, body in slices:
        at = (at + 15) // 16 * 16
        placed.append((cpu, at, body))
        at += len(body)
    for cpu, offset, body in placed:
        out += struct.pack(">5I", cpu, 3, offset, len(body), 4)
    for cpu, offset, body in placed:
        out = out.ljust(offset, b"\0") + body
    return out


SEEDS = {
    "thin32-component": thin(False, False, [("__text", b"\x90" * 8), ("ZENTROVACOMPONENT", XML + b"\0\0")]),
    "thin64-big-plist": thin(True, True, [("__info_plist", PLIST)]),
    "fat-x86-last": fat([(0x01000007, thin(True, False, [("__text", b"\xc3")])),
                         (7, thin(False, False, [("ZENTROVACOMPONENT", XML), ("__info_plist", PLIST)]))]),
}
for seed, data in SEEDS.items():
    with open("../fuzz-corpus/macho/" + seed, "wb") as f:
        f.write(data)
