#!/usr/bin/env python3
"""Writes the binary property lists the version tests read, with Python's own plistlib, so an
independent writer of the format confirms how our reader takes it. Run from this folder."""
import plistlib

LISTS = {
    # "7.1" beside "123": the bundle version fills the parts the file version did not give.
    "file-and-bundle-version.bplist": {
        "CFBundleExecutable": "Game",
        "CFBundleName": "Spiel \u00fc\u00df \u65e5\u672c",  # written as UTF-16
        "CFBundleVersion": "123",
        "Nested": {"CFBundleVersion": "9.9.9.9", "ZentrovaFileVersion": "8.8.8.8"},
        "Number": 5,
        "List": [1, "two", 3.0],
        "Flag": True,
        "ZentrovaFileVersion": "7.1",
    },
    "bundle-version-only.bplist": {"CFBundleVersion": "1.2"},
    # More than 15 entries and longer texts: extended counts and two-byte offsets.
    "many-keys.bplist": dict(
        [("Filler%02d" % i, "a text that is longer than fifteen characters, number %d" % i) for i in range(24)]
        + [("ZentrovaFileVersion", "10.0.2.452"), ("Schl\u00fcssel", "Wert \u00e4")]
    ),
    # A version key whose value is no text counts as missing.
    "version-not-text.bplist": {"CFBundleVersion": 42, "ZentrovaFileVersion": ["1.2.3.4"]},
}

for name, value in LISTS.items():
    with open(name, "wb") as f:
        plistlib.dump(value, f, fmt=plistlib.FMT_BINARY, sort_keys=True)
