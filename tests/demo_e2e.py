#!/usr/bin/env python3
"""The demo product end to end as a new user meets it: the command lines of the demo block of docs/demo.md
(made, installed through the installer driver, version 2 installed over it, each checked) run as
written, with the build folder and /tmp/demo moved into the test's own folders; then the installed
bytes against the fixture's own, a damaged tome and (as root) a full tmpfs, each answered with a
clear error and nothing installed. Then the agent's POST "/install" of the demo, its configuration
from the local patch service (tests/patch_service.py): by its agent commands (the tome
downloaded by the agent from aria2c seeding through opentracker and a lighttpd web seed, each on a
loopback port held for it until it listens there (tests/demo_ports.py), stopped by their pid: install,
launch, update to version 2, a repair that fetches two damaged files and a deleted one again, an
uninstall of the game folder alone), a damaged tome, and a kill during the tome download (the
seeders held) or during the engine's run, each followed by a restart that finishes the install."""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import agent_e2e  # noqa: E402
import demo_ports  # noqa: E402
import installer_fixture  # noqa: E402
from installer_e2e import wait_for  # noqa: E402
from patch_service import PatchService  # noqa: E402

TOP = os.path.dirname(HERE)
README = os.path.join(TOP, "docs", "demo.md")
BUILD = os.path.dirname(os.environ.get("DUVAZ_BUNDLE", "")) or os.environ.get("DUVAZ_BUILD", "")
DRIVER = os.path.join(BUILD, "DuvazInstallerDriver.app", "Contents", "MacOS", "DuvazInstallerDriver")
ARCHIVE_TOOL = os.path.join(BUILD, "tests", "tools", "archive_tool")
MARKER = "<!-- demo commands -->"
AGENT_MARKER = "<!-- demo agent commands -->"
# The example ports of the README's agent block.
README_PORTS = ("8119", "8120", "6969", "6881", "1120")


def readme_commands(marker=MARKER):
    """The command lines of a README's demo block, in order."""
    with open(README) as f:
        text = f.read()
    at = text.index(marker)
    block = re.search(r"```sh\n(.*?)```", text[at:], re.S)
    return [line for line in block.group(1).splitlines() if line.strip() and not line.startswith("#")]


@unittest.skipUnless(os.path.exists(DRIVER) and os.path.exists(ARCHIVE_TOOL),
                     "the installer driver and the archive tool are not built")
class DemoTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="duvaz-demo-e2e-")
        self.addCleanup(shutil.rmtree, self.root, True)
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
        return line.replace("build/run/", BUILD.rstrip("/") + "/").replace("/tmp/demo", self.demo)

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


@unittest.skipUnless(agent_e2e.BUNDLE and os.path.exists(ARCHIVE_TOOL), "the agent and the archive tool are not built")
@unittest.skipUnless(all(shutil.which(p) for p in ("aria2c", "opentracker", "transmission-create")) and
                     (shutil.which("lighttpd") or os.path.exists("/usr/sbin/lighttpd")),
                     "aria2c, opentracker, transmission-create or lighttpd is not installed")
class DemoAgentTest(unittest.TestCase):
    """The agent installs the demo through "/install"."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="duvaz-demo-agent-e2e-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.agent = None
        self.service = PatchService()
        self.addCleanup(self.stop_all)

    def stop_all(self):
        if self.agent is not None:
            self.agent.stop()
        self.service.close()
        shutil.rmtree(self.root, ignore_errors=True)

    def start_agent(self):
        agent_root = os.path.join(self.root, "agent")
        if os.path.exists(agent_root):  # a restart
            self.agent = agent_e2e.Agent(root=agent_root, env={"NO_PROXY": "*", "no_proxy": "*"})
            self.agent.wait_ready()
            self.token = self.agent.token()
            return
        shutil.copytree(agent_e2e.BUNDLE, os.path.join(agent_root, "b", "Duvaz.app"), symlinks=True)
        settings = agent_e2e.SETTINGS.replace('<setting name="patch_host" value="127.0.0.1"/>\n', "")
        extra = [("url_retry", "2"), ("ListenPortMin", "0"), ("ListenPortMax", "0")]
        with open(os.path.join(agent_root, "Settings.xml"), "w") as f:
            f.write(settings.replace("</settings>", self.service.settings_xml(extra) + "</settings>"))
        self.agent = agent_e2e.Agent(root=agent_root, env={"NO_PROXY": "*", "no_proxy": "*"})
        self.agent.wait_ready()
        self.token = self.agent.token()

    def call(self, method, path, body=None):
        status, text = agent_e2e.request(self.agent.port, method, path, self.token,
                                         None if body is None else json.dumps(body), timeout=30)
        return status, (json.loads(text) if text.strip() else {})

    def install(self, game, **answers):
        """POST "/install" from the service's configuration, then the form's answers, finalized."""
        status, answer = self.call("POST", "/install", {
            "uid": installer_fixture.DEMO_UID, "instructions_patch_url": self.service.patch_url("us"),
            "instructions_product": installer_fixture.DEMO_PROGRAM})
        self.assertEqual(status, 201, answer)
        task = answer["response_uri"]
        body = dict({"eula": True, "game_dir": game, "language": ["enUS"], "selected_locale": "enUS"}, **answers)
        status, answer = self.call("POST", task, dict(body, finalized=True))
        self.assertEqual(status, 200, answer)
        self.assertEqual(answer["result_uri"], "/game/" + installer_fixture.DEMO_UID)
        return task

    def readme_agent_lines(self, demo):
        """The README's agent block for this test: /tmp/demo the test's folder (its ports still the examples)."""
        return [line.replace("build/run/", BUILD.rstrip("/") + "/").replace("/tmp/demo", demo)
                for line in readme_commands(AGENT_MARKER)]

    def demo_ports(self):
        """The demo's ports, held for its servers until they listen; released at the test's end."""
        ports = demo_ports.DemoPorts(README_PORTS, agent="1120")
        self.addCleanup(ports.close)
        return ports

    def run_readme_line(self, line, env, ports):
        """One line of the README's agent block, its ports the demo's: a server ("&") gets a session of
        its own, is taken for started once it listens on its port and is stopped by its pid at the end;
        any other line runs to its end. Answers the server's process, else the output."""
        line = ports.localize(line)
        if line.endswith("&"):
            child = ports.start(line[:-1], TOP, env)
            self.addCleanup(demo_ports.stop, child)
            return child
        done = subprocess.run(["bash", "-c", line], cwd=TOP, env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=600)
        output = done.stdout.decode(errors="replace")
        self.assertEqual(done.returncode, 0, "%s\n%s" % (line, output[-6000:]))
        return output

    def test_the_users_whole_road_install_launch_update_repair_uninstall(self):
        """The README's agent block as written: each step's outcome checked as the user sees it."""
        ports = self.demo_ports()
        demo = os.path.join(self.root, "demo")
        home = os.path.join(self.root, "home")
        env = dict(os.environ, HOME=home, XDG_CACHE_HOME=os.path.join(home, ".cache"), TMPDIR=os.path.join(home, "tmp"))
        for folder in (env["XDG_CACHE_HOME"], env["TMPDIR"]):
            os.makedirs(folder)
        game = os.path.join(demo, "agent-games", "Cardhollow")
        uid = installer_fixture.DEMO_UID
        uninstaller = os.path.join(demo, "agent", "Zentrova Uninstaller.exe")

        def game_resource():
            port = int(ports.ports["1120"])  # where the agent really listens, once it started
            token = json.loads(agent_e2e.request(port, "GET", "/agent")[1])["authorization"]
            status, text = agent_e2e.request(port, "GET", "/game/" + uid, token)
            self.assertEqual(status, 200, text)
            return json.loads(text)

        def saved_uninstall_path():
            """The game's "uninstall_path" as the agent saved it in its database (the client form has none)."""
            def find(value):
                if isinstance(value, dict):
                    if isinstance(value.get("uninstall_path"), str):
                        return value["uninstall_path"]
                    value = list(value.values())
                if isinstance(value, list):
                    for item in value:
                        found = find(item)
                        if found is not None:
                            return found
                return None
            try:
                with open(os.path.join(demo, "agent", "agent.db")) as f:
                    return find(json.load(f).get("/game/" + uid))
            except (OSError, ValueError):
                return None

        def agent_output():
            with open(os.path.join(demo, "agent.log"), errors="replace") as f:
                return f.read()

        def before(line):
            if "--agent-repair" in line:
                # Two files damaged, one deleted: the repair brings each back byte for byte.
                for relative in ("Data/Notes.txt", "Data/Deck.dat"):
                    with open(os.path.join(game, relative), "r+b") as f:
                        f.write(b"damaged by the test")
                os.remove(os.path.join(game, "Data", "Added.txt"))
                self.assertEqual(installer_fixture.verify_install(game, os.path.join(demo, "served", "v2")),
                                 ["missing: Data/Added.txt", "differs: Data/Deck.dat", "differs: Data/Notes.txt"])
            if "--agent-uninstall" in line:
                # Kept from the install: the agent's own uninstaller, which the install registered.
                self.assertEqual(saved_uninstall_path(), uninstaller)

        def after(line, output):
            if "--agent-install" in line:
                self.assertIn("installed: /game/cdh_enus", output)
                resource = game_resource()
                self.assertIs(resource.get("playable"), True, resource)
                # The bundle's version: "ZentrovaFileVersion" of its Info.plist, the build last.
                self.assertEqual(resource.get("local_version"), "1.0.0.1", resource)
                # The program runs; every other file is data; nothing is writable by others.
                program = os.path.join(game, "Cardhollow.app", "Contents", "MacOS", "Cardhollow")
                modes = {os.path.relpath(os.path.join(path, name), game):
                         os.lstat(os.path.join(path, name)).st_mode & 0o7777
                         for path, _, names in os.walk(game) for name in names}
                self.assertEqual({relative: mode for relative, mode in modes.items() if mode != 0o644},
                                 {os.path.relpath(program, game): 0o755}, modes)
                self.assertEqual(resource.get("install_dir"), game)
                # The install registered its uninstaller, the agent's own beside its bundle.
                self.assertTrue(wait_for(lambda: saved_uninstall_path() == uninstaller, 60), saved_uninstall_path())
                with open(os.path.join(game, ".agent.db")) as f:
                    self.assertEqual(json.load(f)["uid"], uid)
                # The tome came through the torrent: its temporary download folder went with the step.
                log = agent_e2e.bundle_logs(os.path.join(demo, "agent", "b"), "Logs/AgentErrors")
                self.assertNotIn("Unable to remove temp installation files", log)
                with open(os.path.join(demo, "service.log")) as f:
                    self.assertIn("/blobs/cdh_install_", f.read())
            if "--agent-launch" in line:
                self.assertIn("launch: done", output)
                # The installed game ran: its output reached the agent's.
                self.assertTrue(wait_for(lambda: "Cardhollow 1" in agent_output(), 60), agent_output()[-3000:])
            if "--agent-update" in line:
                self.assertIn("update: done", output)
                self.assertEqual(game_resource().get("local_version"), "2.0.0.2")
                self.assertFalse(os.path.exists(os.path.join(game, "Data", "Legacy.txt")), "version 1's own file")
            if "--agent-repair" in line:
                self.assertIn("repair: done", output)
                # The repair alone brings back what it found, byte for byte, and the game is whole.
                self.assertEqual(installer_fixture.verify_install(game, os.path.join(demo, "served", "v2")), [])
                resource = game_resource()
                for flag in ("playable", "download_complete", "patch_application_complete"):
                    self.assertIs(resource.get(flag), True, resource)
                log = agent_e2e.bundle_logs(os.path.join(demo, "agent", "b"), "Logs/AgentErrors")
                self.assertIn("Repair: fetched the damaged and missing data of '%s' again." % uid, log)
            if "--agent-uninstall" in line:
                self.assertIn("uninstall: done", output)
                self.assertFalse(os.path.exists(game), os.listdir(os.path.dirname(game)))
                # Nothing else of the user's: the folder it was in, the served demo, the agent's own.
                for kept in (os.path.dirname(game), os.path.join(demo, "served", "v2", "expected.json"),
                             os.path.join(demo, "agent", "Settings.xml")):
                    self.assertTrue(os.path.exists(kept), kept)
                self.assertEqual([name for name in os.listdir(env["XDG_CACHE_HOME"])
                                  if name.startswith("Zentrova Installer Temporary Data")], [])

        for line in self.readme_agent_lines(demo):
            if line.startswith("cmake "):
                continue  # built by the suite already
            before(line)
            result = self.run_readme_line(line, env, ports)
            if isinstance(result, str):
                after(line, result)

    def test_a_tome_the_engine_cannot_use_ends_the_task_with_its_error(self):
        demo = installer_fixture.make_demo(os.path.join(self.root, "demo"), ARCHIVE_TOOL,
                                           service_url=self.service.url())
        with open(os.path.join(demo.folder, "service.json")) as f:
            self.service.load_script(json.load(f))
        with open(demo.installer.tome, "r+b") as f:
            f.write(b"this is no archive at all" * 40)
        self.start_agent()
        game = os.path.join(self.root, "Games", "Cardhollow")
        task = self.install(game, tome_path=demo.download)

        self.assertTrue(wait_for(lambda: self.call("GET", task)[1].get("state") == 1200, 120), self.call("GET", task))
        status = self.call("GET", task)[1]
        self.assertEqual(status.get("error"), 2140, status)
        self.assertEqual(self.call("GET", "/game/" + installer_fixture.DEMO_UID)[0], 404)
        self.assertFalse(os.path.exists(os.path.join(game, ".agent.db")))
        self.assertIn("Installation of '%s' Failed" % installer_fixture.DEMO_UID, self.agent.log("Logs/AgentErrors"))

    def test_a_kill_during_the_engines_run_and_a_restart_finish_the_install(self):
        # 1 GiB stored: on an idle machine a smaller or compressed payload is written before the
        # test can look.
        demo = installer_fixture.make_demo(os.path.join(self.root, "demo"), ARCHIVE_TOOL, extra_bytes=1 << 30,
                                           extra_compression="stored", service_url=self.service.url())
        with open(os.path.join(demo.folder, "service.json")) as f:
            self.service.load_script(json.load(f))
        self.start_agent()
        game = os.path.join(self.root, "Games", "Cardhollow")
        self.install(game, tome_path=demo.download)
        # The engine has begun to write.
        # The engine has begun to write: the new tree is staged beside the install folder and moved
        # in at the end, so the kill comes while the bulk file is staged.
        staged = os.path.join(self.root, "Games.temp", "Cardhollow.temp", "Data.temp")
        self.assertTrue(wait_for(lambda: os.path.isdir(staged) and any("Bulk" in name for name in os.listdir(staged)),
                                 120))
        self.assertEqual(self.call("GET", "/game/" + installer_fixture.DEMO_UID)[0], 404, "installed before the kill")
        self.agent.stop()  # SIGKILL
        self.start_agent()
        self.assert_installed_once(game, demo)

    def assert_installed_once(self, game, demo):
        """After a restart: the game registered, its files the demo's, one game in the saved database."""
        uid = installer_fixture.DEMO_UID
        self.assertTrue(wait_for(lambda: self.call("GET", "/game/" + uid)[0] == 200, 300),
                        self.agent.log("Logs/AgentErrors")[-3000:])
        self.assertEqual(installer_fixture.verify_install(game, demo.folder), [])

        def saved_games():
            try:
                with open(os.path.join(self.root, "agent", "agent.db")) as f:
                    return [uri for uri in json.load(f) if uri.startswith("/game/")]
            except (OSError, ValueError):
                return []
        # One game, once the database is saved.
        self.assertTrue(wait_for(lambda: saved_games() == ["/game/" + uid], 60), saved_games())

    def test_a_kill_during_the_tome_download_and_a_restart_finish_the_install(self):
        ports = self.demo_ports()
        demo_folder = os.path.join(self.root, "demo")
        demo = installer_fixture.make_demo(os.path.join(demo_folder, "served"), ARCHIVE_TOOL,
                                           base_url="http://127.0.0.1:%s/" % ports.ports["8120"],
                                           tracker="http://127.0.0.1:%s/announce" % ports.ports["6969"])
        # The torrent from the patch service, so that the held web seed still lets the agent begin.
        with open(demo.torrent, "rb") as f:
            torrent_path = self.service.add_file("/torrents/" + os.path.basename(demo.torrent), f.read())
        demo.install_config["form"]["tome_path"]["tome_torrent"] = self.service.url(torrent_path)
        self.service.load_script(installer_fixture.service_script(self.service.url(), demo.install_config))
        # The README's seeders: lighttpd (the web seed) and aria2c through opentracker, each started once
        # it listens (aria2c once it has checked the tome and seeds it).
        seeders = [self.run_readme_line(line, dict(os.environ), ports)
                   for line in self.readme_agent_lines(demo_folder) if re.search(r"lighttpd|opentracker|aria2c", line)]
        held = [child for child in seeders
                if isinstance(child, subprocess.Popen) and re.search(r"lighttpd|aria2c", " ".join(child.args))]
        self.assertEqual(len(held), 2, seeders)
        for child in held:
            os.killpg(child.pid, signal.SIGSTOP)
        self.start_agent()
        game = os.path.join(self.root, "Games", "Cardhollow")
        task = self.install(game)
        # Downloading: the torrent fetched, the task's bytes still to come.
        downloading = wait_for(lambda: torrent_path in self.service.gets() and
                               self.call("GET", task)[1].get("download_remaining", 0) > 0, 120)
        self.assertTrue(downloading, self.call("GET", task))
        self.assertEqual(self.call("GET", "/game/" + installer_fixture.DEMO_UID)[0], 404, "installed while held")
        self.agent.stop()  # SIGKILL, the seeders still held
        self.assertFalse(os.path.exists(os.path.join(game, ".agent.db")))
        for child in held:
            os.killpg(child.pid, signal.SIGCONT)
        self.start_agent()
        self.assert_installed_once(game, demo)
        # The restarted task fetched the torrent again and downloaded the tome from the released seeders.
        self.assertEqual(self.service.gets().count(torrent_path), 2, self.service.gets())

if __name__ == "__main__":
    unittest.main()
