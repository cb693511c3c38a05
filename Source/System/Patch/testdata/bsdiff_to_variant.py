#!/usr/bin/env python3
"""Turns a patch made by Debian's bsdiff into this system's BSDIFF40 variant.

bsdiff writes a 32-byte header ("BSDIFF40", the compressed lengths of the control and diff blocks,
the new size; 8-byte sign-magnitude numbers) and three bzip2 blocks: control triples of 8-byte
numbers, diff bytes, extra bytes. The variant keeps the three blocks uncompressed, writes every
number as a 32-bit sign-magnitude number (header fields stay 8 bytes wide, their upper half zero)
and gives the control and diff lengths uncompressed.

Usage: bsdiff_to_variant.py <bsdiff patch> <output>
"""
import bz2
import struct
import sys


def read_number(data, at):
    """An 8-byte sign-magnitude number of bsdiff: bit 63 the sign."""
    value = struct.unpack_from("<Q", data, at)[0]
    magnitude = value & ((1 << 63) - 1)
    return -magnitude if value >> 63 else magnitude


def number32(value):
    if abs(value) >= 1 << 31:
        raise ValueError("number %d does not fit 31 bits" % value)
    return struct.pack("<I", (1 << 31 | -value) if value < 0 else value)


def main(source, target):
    with open(source, "rb") as f:
        patch = f.read()
    if len(patch) < 32 or patch[:8] != b"BSDIFF40":
        raise ValueError("not a bsdiff patch")
    control_length = read_number(patch, 8)
    diff_length = read_number(patch, 16)
    new_size = read_number(patch, 24)
    at = 32
    control = bz2.decompress(patch[at:at + control_length])
    at += control_length
    diff = bz2.decompress(patch[at:at + diff_length])
    at += diff_length
    extra = bz2.decompress(patch[at:])
    if len(control) % 24:
        raise ValueError("control block of %d bytes" % len(control))

    triples = b"".join(number32(read_number(control, i)) for i in range(0, len(control), 8))
    header = b"BSDIFF40"
    for value in (len(triples), len(diff), new_size):
        header += number32(value) + b"\0\0\0\0"
    with open(target, "wb") as f:
        f.write(header + triples + diff + extra)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
