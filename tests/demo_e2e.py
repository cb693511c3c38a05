#!/usr/bin/env python3
"""The demo product end to end as a new user meets it: the command lines of the README's demo block
(made, installed through the installer driver, version 2 installed over it, each checked) run as
written, with the build folder and /tmp/demo moved into the test's own folders; then the installed
bytes against the fixture's own, a damaged tome and (as root) a full tmpfs, each answered with a
clear error and nothing installed."""
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import installer_fixture  # noqa: E402

TOP = os.path.dirname(HERE)
README = os.path.join(TOP, "README.md")
BUILD = os.path.dirname(os.environ.get("DUVAZ_BUNDLE", "")) or os.environ.get("DUVAZ_BUILD", "")
DRIVER = os.path.join(BUILD, "DuvazInstallerDriver.app", "Contents", "MacOS", "DuvazInstallerDriver")
ARCHIVE_TOOL = os.path.join(BUILD, "tests", "tools", "archive_tool")
MARKER = "<!-- demo commands -->"


def readme_commands():
    """The command lines of the README's demo block, in order."""
    with open(README) as f:
        text = f.read()
    at = text.index(MARKER)
    block = re.search(r"```sh\n(.*?)```", text[at:], re.S)
    return [line for line in block.group(1).splitlines() if line.strip() and not line.startswith("#")]


@unittest.skipUnless(os.path.exists(DRIVER) and os.path.exists(ARCHIVE_TOOL),
                     "the installer driver and the archive tool are not built")
class DemoTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="duvaz-demo-e2e-")
        self.demo = os.path.join(self.root, "demo")
        home = os.path.join(self.root, "home")
        for folder in (self.demo, os.path.join(home, "tmp"), os.path.join(home, ".cache")):
            os.makedirs(folder)
        self.env = dict(os.environ, HOME=home, TMPDIR=os.path.join(home, "tmp"),
                        XDG_CACHE_HOME=os.path.join(home, ".cache"))
        self.mounts = []

    def tearDown(self):
        for mount in reversed(self.mounts):
            subprocess.run(["umount", mount], check=False)
        shutil.rmtree(self.root, ignore_errors=True)

    def localize(self, line):
        """The README's line for this test's build and folders."""
        return line.replace("build/test/", BUILD.rstrip("/") + "/").replace("/tmp/demo", self.demo)

    def shell(self, line, timeout=600):
        done = subprocess.run(["bash", "-c", line], cwd=TOP, env=self.env, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=timeout)
        return done.returncode, done.stdout.decode(errors="replace")

    def drive(self, source, game):
        done = subprocess.run([DRIVER, "--type", "cdh_patch", "--arg", "25=" + source, "--arg", "17=" + game],
                              cwd=self.root, env=self.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              timeout=300)
        return done.returncode, done.stdout.decode(errors="replace")

    def test_the_readmes_commands_make_install_and_update_the_demo(self):
        commands = readme_commands()
        self.assertTrue(any("--version 2" in line for line in commands), commands)
        for line in commands:
            if line.startswith("cmake "):
                continue  # built by the suite already
            rc, output = self.shell(self.localize(line))
            self.assertEqual(rc, 0, "%s\n%s" % (line, output[-6000:]))
            if "DuvazInstallerDriver" in line:
                self.assertIn("DRIVER RESULT 0", output)
            if "--verify" in line:
                self.assertIn("all files as made", output)
        game = os.path.join(self.demo, "Games", "Cardhollow")
        # Version 2's bytes exactly as the fixture makes them, and version 1's own file gone.
        fresh = installer_fixture.make_demo(os.path.join(self.root, "fresh"), ARCHIVE_TOOL, version=2)
        for relative, data in fresh.installer.expected.items():
            with open(os.path.join(game, relative), "rb") as f:
                self.assertEqual(f.read(), data, relative)
        self.assertFalse(os.path.exists(os.path.join(game, "Data", "Legacy.txt")))
        self.assertTrue(os.path.isfile(os.path.join(game, "Cardhollow Install Log.html")))

    def test_the_verify_step_names_a_changed_or_missing_file(self):
        demo = installer_fixture.make_demo(self.demo, ARCHIVE_TOOL)
        game = os.path.join(self.root, "game")
        rc, output = self.drive(demo.download, game)
        self.assertEqual(rc, 0, output[-6000:])
        self.assertEqual(installer_fixture.verify_install(game, self.demo), [])
        with open(os.path.join(game, "Data", "Notes.txt"), "ab") as f:
            f.write(b"x")
        os.remove(os.path.join(game, "Sounds", "Theme.wav"))
        self.assertEqual(installer_fixture.verify_install(game, self.demo),
                         ["differs: Data/Notes.txt", "missing: Sounds/Theme.wav"])

    def test_a_damaged_tome_is_a_clear_error_and_installs_nothing(self):
        demo = installer_fixture.make_demo(self.demo, ARCHIVE_TOOL)
        with open(demo.installer.tome, "r+b") as f:
            f.write(b"this is no archive at all" * 40)
        game = os.path.join(self.root, "game")
        rc, output = self.drive(demo.download, game)
        self.assertEqual(rc, 1, output[-6000:])
        self.assertIn("DRIVER ERROR 2140 ", output)
        # The error names where the tome was looked for (its last candidate there).
        self.assertIn("\\demo\\download\\Installer Tome", output)
        self.assertEqual([relative for relative in demo.installer.expected
                          if os.path.lexists(os.path.join(game, relative))], [])

    @unittest.skipUnless(os.geteuid() == 0, "mounting a tmpfs needs root")
    def test_a_full_tmpfs_is_a_clear_error_and_keeps_what_was_there(self):
        volume = os.path.join(self.root, "full")
        os.makedirs(volume)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m,mode=0700", "tmpfs", volume]).returncode != 0:
            self.skipTest("tmpfs cannot be mounted here")
        self.mounts.append(volume)
        game = os.path.join(volume, "Cardhollow")
        os.makedirs(game)
        with open(os.path.join(game, "Keep.txt"), "w") as f:
            f.write("the user's")
        # Filled to the last block.
        filler = os.open(os.path.join(volume, "filler"), os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            while os.write(filler, b"\0" * 4096) > 0:
                pass
        except OSError:
            pass
        finally:
            os.close(filler)
        self.assertEqual(os.statvfs(volume).f_bavail, 0)
        demo = installer_fixture.make_demo(self.demo, ARCHIVE_TOOL)
        rc, output = self.drive(demo.download, game)
        self.assertEqual(rc, 1, output[-6000:])
        self.assertIn("DRIVER ERROR ", output)
        self.assertIn("CertainDiskHas", output)
        self.assertEqual(sorted(os.listdir(game)), ["Keep.txt"])


if __name__ == "__main__":
    unittest.main()
