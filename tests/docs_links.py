#!/usr/bin/env python3
"""Every relative link of README.md and docs/*.md names a file that exists, and a heading of it where
the link has an anchor (anchors made as a code host makes them from a heading's text)."""
import os
import re
import sys
import tempfile
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LINK = re.compile(r"(?<!!)\[[^\]]*\]\(([^)\s]+)\)")
FENCE = re.compile(r"^(```|~~~)")


def anchor(heading):
    text = re.sub(r"[`*_]", "", heading.strip().lower())
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def markdown_lines(path):
    """The lines outside fenced and indented code blocks."""
    inside = False
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if FENCE.match(line):
                inside = not inside
                continue
            if not inside and not line.startswith("    "):
                yield number, line


def anchors(path):
    seen, found = {}, set()
    for _, line in markdown_lines(path):
        if line.startswith("#"):
            base = anchor(line.lstrip("#"))
            count = seen.get(base, 0)
            seen[base] = count + 1
            found.add(base if count == 0 else "%s-%d" % (base, count))
    return found


def documents():
    yield os.path.join(TOP, "README.md")
    docs = os.path.join(TOP, "docs")
    for name in sorted(os.listdir(docs)):
        if name.endswith(".md"):
            yield os.path.join(docs, name)


def broken_links(path):
    for number, line in markdown_lines(path):
        for target in LINK.findall(line):
            if re.match(r"^[a-z]+:", target):
                continue
            file_part, _, fragment = target.partition("#")
            linked = os.path.normpath(os.path.join(os.path.dirname(path), file_part)) if file_part else path
            where = "%s:%d: %s" % (os.path.relpath(path, TOP), number, target)
            if not os.path.exists(linked):
                yield where + " (no such file)"
            elif fragment and linked.endswith(".md") and fragment not in anchors(linked):
                yield where + " (no such heading)"


class DocumentLinksTest(unittest.TestCase):
    def test_every_relative_link_names_a_file_and_heading_that_exist(self):
        broken = [link for path in documents() for link in broken_links(path)]
        self.assertEqual(broken, [], "\n".join(broken))

    def test_a_missing_file_or_heading_is_found(self):
        with tempfile.TemporaryDirectory() as folder:
            page = os.path.join(folder, "page.md")
            with open(page, "w", encoding="utf-8") as f:
                f.write("# Page\n\n## 6. Update, `install` and repair\n\n"
                        "[a](#6-update-install-and-repair) [b](#nothing) [c](gone.md) [d](page.md#page)\n"
                        "    [in code](gone.md)\n")
            broken = [link.split(": ", 1)[1] for link in broken_links(page)]
        self.assertEqual(broken, ["#nothing (no such heading)", "gone.md (no such file)"])

if __name__ == "__main__":
    sys.exit(unittest.main())
