#!/usr/bin/env python3
"""End-to-end tests of the installer engine through RunInstaller: the test driver bundle
(DuvazInstallerDriver.app) runs the card game's and the desktop application's installers that
tests/installer_fixture.py makes (tome and data archive written by tests/tools' archive tool), in
temporary folders with a home of their own."""
import hashlib
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_e2e  # noqa: E402
import installer_fixture  # noqa: E402

BUILD = os.path.dirname(os.environ.get("DUVAZ_BUNDLE", "")) or os.environ.get("DUVAZ_BUILD", "")
DRIVER = os.path.join(BUILD, "DuvazInstallerDriver.app", "Contents", "MacOS", "DuvazInstallerDriver")
ARCHIVE_TOOL = os.path.join(BUILD, "tests", "tools", "archive_tool")
TSAN = os.environ.get("DUVAZ_TSAN", "0") in ("1", "ON", "TRUE", "true")
NON_DESTRUCTIVE_TEXT = ("Installation completed successfully in non-destructive mode. "
                        "All changes have been undone.")


def tree_digest(folder):
    """Every entry below folder: relative path -> ("dir"), ("link", target) or ("file", md5, mode)."""
    seen = {}
    if not os.path.lexists(folder):
        return seen
    for path, folders, files in os.walk(folder):
        for name in folders + files:
            full = os.path.join(path, name)
            relative = os.path.relpath(full, folder)
            if os.path.islink(full):
                seen[relative] = ("link", os.readlink(full))
            elif os.path.isdir(full):
                seen[relative] = ("dir",)
            else:
                with open(full, "rb") as f:
                    seen[relative] = ("file", hashlib.md5(f.read()).hexdigest(), os.stat(full).st_mode)
    return seen


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Lighttpd:
    """Debian's lighttpd serving a folder on a loopback port, with an access log; stopped by its pid. The
    test binds the port and hands the listening socket over (socket activation), so the server that
    answers there is this one."""

    def __init__(self, folder, document_root):
        listener = agent_e2e.listening_socket()
        self.port = listener.getsockname()[1]
        self.access_log = os.path.join(folder, "access.log")
        self.error_log = os.path.join(folder, "error.log")
        conf = os.path.join(folder, "lighttpd.conf")
        # The configured address is the handed-over socket's: lighttpd then binds nothing of its own.
        with open(conf, "w") as f:
            f.write('server.modules = ("mod_accesslog")\nserver.document-root = "%s"\n'
                    'server.bind = "127.0.0.1"\nserver.port = %d\nserver.errorlog = "%s"\n'
                    'server.systemd-socket-activation = "enable"\naccesslog.filename = "%s"\n'
                    % (document_root, self.port, self.error_log, self.access_log))
        command, descriptors = agent_e2e.socket_activated(
            [shutil.which("lighttpd") or "/usr/sbin/lighttpd", "-D", "-f", conf], listener)
        self.process = subprocess.Popen(command, pass_fds=descriptors, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        listener.close()
        if not wait_for(self.answers, timeout=30):
            self.stop()
            raise RuntimeError("lighttpd did not answer on port %d" % self.port)

    def answers(self):
        """Whether it serves: the socket takes connections before the server runs, so the sign is the
        server's own "server started" line."""
        if self.process.poll() is not None:
            raise RuntimeError("lighttpd ended with code %d" % self.process.returncode)
        try:
            with open(self.error_log, errors="replace") as f:
                return "server started" in f.read()
        except OSError:
            return False

    def url(self):
        return "http://127.0.0.1:%d/" % self.port

    def requests(self):
        if not os.path.exists(self.access_log):
            return ""
        with open(self.access_log) as f:
            return f.read()

    def stop(self):
        if self.process.poll() is None:
            os.kill(self.process.pid, signal.SIGTERM)
            self.process.wait()


class UsageSink:
    """Records the analytics hits the driver sends (GET or POST), on a free loopback port."""

    def __init__(self):
        hits = self.hits = []

        class Handler(BaseHTTPRequestHandler):
            def record(self, body=b""):
                hits.append(urllib.parse.unquote(self.path) + "\n" + body.decode(errors="replace"))
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def do_GET(self):
                self.record()

            def do_POST(self):
                self.record(self.rfile.read(int(self.headers.get("Content-Length", "0"))))

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self):
        return "http://127.0.0.1:%d" % self.server.server_address[1]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def wait_for(condition, timeout=120):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.02)
    return condition()


@unittest.skipUnless(os.path.exists(DRIVER) and os.path.exists(ARCHIVE_TOOL),
                     "the installer driver and the archive tool are not built")
class InstallerTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="duvaz-installer-e2e-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.home = os.path.join(self.root, "home")
        for folder in ("home", "home/.cache", "home/.config", "home/.local/share", "home/tmp", "games", "outside",
                       "logs"):
            os.makedirs(os.path.join(self.root, folder), exist_ok=True)
        with open(os.path.join(self.root, "outside", "precious.txt"), "w") as f:
            f.write("not the installer's")
        # A temporary folder of its own: what a run keeps there stays inside the test's root.
        self.env = dict(os.environ, HOME=self.home, TMPDIR=os.path.join(self.home, "tmp"), XDG_CACHE_HOME=os.path.join(self.home, ".cache"),
                        XDG_CONFIG_HOME=os.path.join(self.home, ".config"),
                        XDG_DATA_HOME=os.path.join(self.home, ".local", "share"))
        self.mounts = []

    def tearDown(self):
        for mount in reversed(self.mounts):
            subprocess.run(["umount", mount], check=False)
        if not os.environ.get("KEEP_E2E"):
            shutil.rmtree(self.root, ignore_errors=True)

    # ---- Fixtures and runs -----------------------------------------------------------------------
    def installer(self, product="cdh_patch", version=1, name=None, **options):
        folder = os.path.join(self.root, name or "src-%s-%d" % (product, version))
        return installer_fixture.make_installer(folder, product, ARCHIVE_TOOL, version, **options)

    def game_folder(self, name="Cardhollow"):
        return os.path.join(self.root, "games", name)

    def arguments(self, made, game, message_log=None, extra=()):
        """The driver's words for one run of the installer into the game folder."""
        words = ["--type", made.product.product_type, "--arg", "1=" + made.tome, "--arg", "17=" + game]
        if message_log:
            words += ["--arg", "6=" + message_log]
        for pair in extra:
            words += ["--arg", pair]
        return words

    def drive(self, words, timeout=180, env=None):
        done = subprocess.run([DRIVER] + words, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env or self.env,
                              timeout=timeout, cwd=self.root)
        return done.returncode, done.stdout.decode(errors="replace")

    def install(self, made, game, message_log=None, extra=(), more=()):
        return self.drive(self.arguments(made, game, message_log, extra) + list(more))

    def assert_installed(self, made, game, output):
        for relative, data in sorted(made.expected.items()):
            path = os.path.join(game, relative)
            self.assertTrue(os.path.isfile(path), "%s was not installed\n%s" % (relative, output[-4000:]))
            self.assertTrue(installer_fixture.matches(path, data), "%s differs from the fixture's bytes" % relative)

    def engine_temporary_folders(self):
        caches = os.path.join(self.home, ".cache")
        return [name for path, folders, files in os.walk(caches) for name in folders
                if name.startswith("Zentrova Installer Temporary Data")]

    def message_log(self, name="messages.txt"):
        return os.path.join(self.root, "logs", name)

    def read(self, path):
        with open(path, "rb") as f:
            return f.read().decode(errors="replace")

    def outside_state(self):
        """What a run must not change: everything below the test's root except the install folders,
        the message logs and the engine's own home (its caches and preferences)."""
        state = tree_digest(self.root)
        return {path: value for path, value in state.items()
                if path.split(os.sep)[0] not in ("games", "home", "logs")}

    # ---- Clean installs ------------------------------------------------------------------------------
    def test_clean_installs_of_both_products(self):
        for product, game_name in (("cdh_patch", "Cardhollow"), ("vta_patch", "Cinderwing")):
            with self.subTest(product=product):
                made = self.installer(product)
                game = self.game_folder(game_name)
                log = self.message_log("messages-%s.txt" % product)
                rc, output = self.install(made, game, log)
                self.assertEqual(rc, 0, output[-6000:])
                self.assert_installed(made, game, output)
                written = [line for line in output.splitlines() if "[Succeeded-Writejob]" in line]
                for relative in made.expected:
                    name = os.path.basename(relative)
                    self.assertTrue(any(name in line for line in written),
                                    "no [Succeeded-Writejob] line for %s\n%s" % (relative, "\n".join(written)))
                html = os.path.join(game, made.log_name)
                self.assertTrue(os.path.isfile(html), "no HTML install log in %s" % sorted(os.listdir(game)))
                page = self.read(html)
                self.assertTrue(page.startswith("<html>") and page.rstrip().endswith("</html>"), page[:400])
                self.assertIn("%s Install Log" % made.product.name, page)
                self.assertIn("MESSAGE: {InstallSuccessful}", self.read(log))

    def test_a_second_run_over_the_first_and_the_other_product_next_in_one_process(self):
        made = self.installer("cdh_patch")
        other = self.installer("vta_patch")
        game = self.game_folder()
        desktop = self.game_folder("Cinderwing")
        words = (self.arguments(made, game) + ["--next"] + self.arguments(made, game) + ["--next"] +
                 self.arguments(other, desktop))
        rc, output = self.drive(words)
        self.assertEqual(rc, 0, output[-6000:])
        self.assertEqual(output.count("DRIVER RESULT 0"), 3, output[-6000:])
        self.assert_installed(made, game, output)
        self.assert_installed(other, desktop, output)
        # Each run's temporary folder goes at its own run's shutdown: the last one too.
        self.assertEqual(self.engine_temporary_folders(), [])

    def test_version_two_over_version_one(self):
        first = self.installer("cdh_patch", 1)
        second = self.installer("cdh_patch", 2)
        game = self.game_folder()
        rc, output = self.install(first, game)
        self.assertEqual(rc, 0, output[-6000:])
        rc, output = self.install(second, game)
        self.assertEqual(rc, 0, output[-6000:])
        self.assert_installed(second, game, output)
        self.assertFalse(os.path.exists(os.path.join(game, "Data", "Legacy.txt")), "version 1's own file stayed")

    # ---- Stopped and backed-out runs -------------------------------------------------------------------
    def assert_untouched(self, game, before_game, before_outside, output):
        self.assertEqual(tree_digest(game), before_game, output[-6000:])
        self.assertEqual(self.outside_state(), before_outside)

    def test_stopped_and_backed_out_runs_leave_the_disk_as_it_was(self):
        made = self.installer("cdh_patch", extra_bytes=24 << 20)
        # An entry the data archive does not hold fails the execute phase after the other writes.
        failing = self.installer("cdh_patch", name="src-failing", extra_bytes=8 << 20, archive_body=(
            '<repack_into type="file"><repack input0="Data\\Missing.txt" to="Data\\Missing.txt" size="5"/>'
            '</repack_into>'))
        cases = [
            ("cancel before entry", made, ["--cancel-before"], (), 2, None),
            ("cancel during execute", made, ["--cancel-at", "0.3"], (), 2, None),
            ("non-destructive mode", made, [], ("7=1",), 2, NON_DESTRUCTIVE_TEXT),
            ("an injected failure", failing, [], (), 1, "Missing.txt"),
        ]
        for what, installer, more, extra, expected, text in cases:
            with self.subTest(what):
                game = self.game_folder(what.replace(" ", "-"))
                os.makedirs(os.path.join(game, "Data"))
                with open(os.path.join(game, "Data", "Notes.txt"), "w") as f:
                    f.write("the user's notes")
                before_game, before_outside = tree_digest(game), self.outside_state()
                log = self.message_log("messages-%s.txt" % what.replace(" ", "-"))
                rc, output = self.install(installer, game, log, extra, more)
                self.assertEqual(rc, expected, output[-6000:])
                self.assert_untouched(game, before_game, before_outside, output)
                self.assertNotIn("{InstallSuccessful}", self.read_if(log))
                if text:
                    self.assertIn(text, self.read_if(log))

    def test_a_killed_run_leaves_whole_files_and_a_new_run_completes_it(self):
        made = self.installer("cdh_patch", extra_bytes=48 << 20)
        game = self.game_folder()
        before_outside = self.outside_state()
        marker = os.path.join(self.root, "logs", "held")
        process = subprocess.Popen([DRIVER] + self.arguments(made, game) + ["--hold-at", "0.4", marker],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=self.env, cwd=self.root)
        try:
            self.assertTrue(wait_for(lambda: os.path.exists(marker) or process.poll() is not None))
            self.assertIsNone(process.poll(), "the run ended before it was held")
        finally:
            process.send_signal(signal.SIGKILL)
            process.wait()
        for relative, data in made.expected.items():
            path = os.path.join(game, relative)
            if os.path.exists(path):
                self.assertTrue(installer_fixture.matches(path, data), "%s is there but not whole" % relative)
        self.assertEqual(self.outside_state(), before_outside)
        # The killed run could not remove its temporary folder; the next run removes it.
        killed = self.engine_temporary_folders()
        self.assertEqual(len(killed), 1, killed)
        rc, output = self.install(made, game)
        self.assertEqual(rc, 0, output[-6000:])
        self.assert_installed(made, game, output)
        self.assertEqual(self.engine_temporary_folders(), [])

    def test_a_run_without_its_install_folder_is_refused_before_it_starts(self):
        made = self.installer("cdh_patch")
        before_outside = self.outside_state()
        for words in (["--type", "cdh_patch", "--arg", "1=" + made.tome],
                      ["--type", "cdh_patch", "--arg", "1=" + made.tome, "--arg", "17="],
                      self.arguments(made, self.game_folder()) + ["--next", "--type", "cdh_patch"]):
            with self.subTest(words=words):
                rc, output = self.drive(words)
                self.assertEqual(rc, 64, output)
                self.assertIn("install folder", output)
                self.assertNotIn("DRIVER RESULT", output)
        self.assertEqual(self.outside_state(), before_outside)
        self.assertFalse(os.path.exists(self.game_folder()))
        self.assertEqual(self.engine_temporary_folders(), [])

    # ---- Hostile inputs ------------------------------------------------------------------------------
    def test_hostile_inputs_get_a_clear_error_and_change_nothing_outside(self):
        outside = os.path.join(self.root, "outside")
        notes_size = len(self.installer("cdh_patch", name="src-plain").expected["Data/Notes.txt"])
        cases = [
            # (what, list body, preparation, product type, extra arguments, result, error code, text); a
            # failure without a code of its own is 2600, the install failed, as the agent reports it
            ("a damaged tome", None, "damage", None, (), 1, 2140, None),
            ("an unknown type", None, None, "xyz_patch", (), 1, 2600, "Invalid product type specified."),
            ("a parent path in the list", '<repack_into type="file"><repack input0="Data\\Notes.txt" '
             'to="..\\..\\outside\\x" size="9309"/></repack_into>', None, None, (), 1, 2600, "Refused path"),
            # An absolute name of a file target is joined below the install folder: it stays inside.
            ("an absolute path in the list", '<repack_into type="file"><repack input0="Data\\Notes.txt" to="%s" '
             'size="9309"/></repack_into>' % os.path.join(outside, "x"), "inside", None, (), 0, None, None),
            ("a link out of the install folder", None, "link", None, (), 1, 2600, "Refused path"),
            # With no TMPDIR of its own the user's temporary folder is the shared /tmp: no way out either.
            ("a link into the shared temporary folder", None, "shared temporary link", None, (), 1, 2600,
             "Refused path"),
        ]
        for what, body, preparation, product_type, extra, expected, code, text in cases:
            with self.subTest(what):
                name = what.replace(" ", "-")
                if body is None:
                    made = self.installer("cdh_patch", name="src-" + name)
                else:
                    made = self.installer("cdh_patch", name="src-" + name,
                                          archive_body=body.replace('size="9309"', 'size="%d"' % notes_size))
                if preparation == "damage":
                    with open(made.tome, "r+b") as f:
                        f.write(b"this is no archive at all" * 40)
                game = self.game_folder(name)
                env, link_target = self.env, outside
                if preparation == "shared temporary link":
                    env = {key: value for key, value in self.env.items() if key != "TMPDIR"}
                    link_target = tempfile.mkdtemp(prefix="duvaz-installer-e2e-shared-", dir="/tmp")
                    self.addCleanup(shutil.rmtree, link_target, True)
                if preparation in ("link", "shared temporary link"):
                    os.makedirs(game)
                    os.symlink(link_target, os.path.join(game, "Data"))
                before_game, before_outside = tree_digest(game), self.outside_state()
                words = self.arguments(made, game, self.message_log("messages-%s.txt" % name), extra)
                if product_type:
                    words[1] = product_type
                rc, output = self.drive(words, env=env)
                self.assertEqual(rc, expected, output[-6000:])
                self.assertEqual(self.outside_state(), before_outside, output[-6000:])
                self.assertEqual(sorted(os.listdir(outside)), ["precious.txt"])
                if preparation in ("link", "shared temporary link"):
                    self.assertEqual(os.readlink(os.path.join(game, "Data")), link_target)
                    self.assertEqual(os.listdir(link_target), [] if link_target != outside else ["precious.txt"])
                elif preparation == "inside":
                    self.assertTrue(os.path.isfile(game + os.path.join(outside, "x")), sorted(tree_digest(game)))
                elif body is not None:
                    self.assertEqual(tree_digest(game), before_game, output[-6000:])
                if code is not None:
                    self.assertIn("DRIVER ERROR %d " % code, output)
                if text is not None:
                    self.assertIn(text, output + self.read_if(self.message_log("messages-%s.txt" % name)))

    def read_if(self, path):
        return self.read(path) if os.path.exists(path) else ""

    def test_the_desktop_shortcut_takes_only_a_plain_name(self):
        made = self.installer("cdh_patch")
        desktop = os.path.join(self.home, "Desktop")
        os.makedirs(desktop)
        for name, made_there in (("Cardhollow", ["Cardhollow.desktop"]), ("../x", [])):
            with self.subTest(name=name):
                game = self.game_folder("game-%d" % len(made_there))
                before_home = sorted(os.listdir(self.home))
                target = os.path.join(game, "Cardhollow.app")
                log = self.message_log("shortcut-%d.txt" % len(made_there))
                rc, output = self.install(made, game, log, ("38=USER", "39=" + name, "40=Cardhollow", "41=" + target,
                                                            "42=com.zentrova.cardhollow"))
                self.assertEqual(rc, 0, output[-6000:])
                self.assert_installed(made, game, output)
                self.assertEqual(sorted(os.listdir(desktop)), made_there)
                self.assertEqual(sorted(os.listdir(self.home)), before_home)
                if made_there:
                    self.assertIn("Exec=\"%s/Contents/MacOS/Cardhollow\"" % target,
                                  self.read(os.path.join(desktop, made_there[0])))
                    os.remove(os.path.join(desktop, made_there[0]))
                else:
                    self.assertIn("is not a plain file name", self.read(log))

    @unittest.skipUnless(os.geteuid() == 0, "mounting a small tmpfs needs root")
    def test_a_small_volume_is_refused_before_any_write(self):
        volume = os.path.join(self.root, "small")
        os.makedirs(volume)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m,mode=0700", "tmpfs", volume]).returncode != 0:
            self.skipTest("tmpfs cannot be mounted here")
        self.mounts.append(volume)
        made = self.installer("cdh_patch", extra_bytes=8 << 20)
        game = os.path.join(volume, "Cardhollow")
        sink = UsageSink()
        try:
            rc, output = self.drive(["--analytics-url", sink.url()] + self.arguments(made, game, self.message_log()))
        finally:
            sink.close()
        self.assertEqual(rc, 1, output[-6000:])
        # The free-space refusal of the install folder, error id 105.
        self.assertIn("CertainDiskHas", output)
        self.assertIn("agent_installer_3_105", "\n".join(sink.hits))
        written = [relative for relative in made.expected if os.path.lexists(os.path.join(game, relative))]
        self.assertEqual(written, [], "written before the space was checked")

        # A required space understated by the product data passes the check; the volume fills up
        # during execute and the run is rolled back.
        understated = self.installer("cdh_patch", name="src-understated", extra_bytes=8 << 20,
                                     product_data={"RequiredSpace": "1000"})
        os.makedirs(game)
        with open(os.path.join(game, "Keep.txt"), "w") as f:
            f.write("the user's")
        before = tree_digest(volume)
        rc, output = self.install(understated, game, self.message_log("understated.txt"))
        self.assertEqual(rc, 1, output[-6000:])
        self.assertEqual(tree_digest(volume), before, output[-6000:])


    # ---- Keys and usage events ----------------------------------------------------------------------
    def test_an_enciphered_tome_installs_with_its_key_and_the_key_is_never_written(self):
        key = "K3y-of-the-tome-0123456789abcdef"
        made = self.installer("cdh_patch", key=key)
        self.assertTrue(made.tome.endswith(".kvre"))
        sink = UsageSink()
        try:
            game = self.game_folder()
            log = self.message_log()
            rc, output = self.drive(["--analytics-url", sink.url()] + self.arguments(made, game, log) +
                                    ["--key", key, "--next", "--type", "xyz_patch", "--key", key,
                                     "--arg", "17=" + self.game_folder("xyz")])
            self.assertIn("DRIVER RESULT 0", output, output[-6000:])
            self.assertEqual(rc, 1, output[-6000:])
            self.assert_installed(made, game, output)
        finally:
            sink.close()
        hits = "\n".join(sink.hits)
        self.assertIn("agent_installer_3_111", hits)
        self.assertIn("Invalid product type specified.", hits)
        for name, text in (("the usage hits", hits), ("the output", output), ("the message log", self.read(log))):
            self.assertNotIn(key, text, name)
        for path, folders, files in os.walk(self.root):
            for name in files:
                full = os.path.join(path, name)
                if full not in (made.tome, made.data) and not os.path.islink(full):
                    with open(full, "rb") as f:
                        self.assertNotIn(key.encode(), f.read(), full)
        # Without the key the enciphered tome does not open.
        rc, output = self.install(made, self.game_folder("no-key"))
        self.assertEqual(rc, 1, output[-6000:])
        self.assertIn("DRIVER ERROR 2140 ", output)

    # ---- Streaming set-up --------------------------------------------------------------------------------
    @unittest.skipUnless(shutil.which("lighttpd") or os.path.exists("/usr/sbin/lighttpd"), "lighttpd is not installed")
    def test_the_manifest_beside_the_tome_sets_up_streaming(self):
        # The tome's own list fails; the one the server streams is found first as a loose file in the
        # temporary folder the storage streams into, so an install shows that the storage ran.
        made = self.installer("cdh_patch", list_body='<flunk message="The tome\'s own list ran."/>')
        good = self.installer("cdh_patch", name="src-good")
        served = os.path.join(self.root, "served")
        os.makedirs(os.path.join(served, "files"))
        streamed = os.path.join(served, "files", "InstallerFileList.xml")
        subprocess.run([ARCHIVE_TOOL, "extract", good.tome, "InstallCD\\InstallerFileList\\InstallerFileList.xml",
                        streamed], check=True)
        server_folder = os.path.join(self.root, "server")
        os.makedirs(server_folder)
        server = Lighttpd(server_folder, served)
        try:
            with open(os.path.join(made.source, "Installer.mfil"), "w") as f:
                f.write("version=2\nserver=s\n\tlocation=%s\nserverpath=p\n\tpath=files/\n"
                        "file=InstallerFileList.xml\n\tname=InstallerFileList.xml\n\tpath=p\n\tsize=%d\n"
                        % (server.url(), os.path.getsize(streamed)))
            game = self.game_folder()
            rc, output = self.install(made, game, self.message_log())
            self.assertEqual(rc, 0, output[-6000:] + self.read_if(self.message_log()))
            self.assert_installed(made, game, output)
            # lighttpd writes its access log a little later than it answers.
            self.assertTrue(wait_for(lambda: "/files/InstallerFileList.xml" in server.requests(), timeout=30),
                            server.requests())
        finally:
            server.stop()

if __name__ == "__main__":
    unittest.main()
