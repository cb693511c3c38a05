#!/usr/bin/env python3
"""End-to-end test of the agent's own update and of "/update" with the real agent program and the
local patch service: GET "/agent" shows the self-update's state (1007 while the service holds its
version answer, 1004 once the pass is over), turning the feedback opt-in on wakes the hourly wait at
once, and SIGTERM during that wait ends the agent cleanly. POST "/update" answers its errors and
conflicts and queues nothing for them; a "client update" game gets the task "/update/<uid>" with the
priority asked for. A desktop application ("client update") that is up to date ends its task at
1004 with the three completion flags and no "update_applied" or "progress"; one whose patch torrent
cannot be fetched ends at 1200 with error 2212. Its task, killed with SIGKILL while it runs, comes back
after a restart (as "simple_update" in "agent.db") and runs to its end. The agent's own patch comes
through BitTorrent (aria2c seeding through opentracker): "state" 1001 while the seeder is held."""
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_e2e  # noqa: E402
import backfill_e2e  # noqa: E402
from agent_e2e import BUNDLE, request  # noqa: E402
from patch_service import PatchService  # noqa: E402

CHECKING, IDLE = 1007, 1004
# The signing key and the signed tool patches of these tests.
TOOL_FIXTURE = os.path.join(os.path.dirname(BUNDLE), "Duvaz", "Update", "duvaz_tool_patch_fixture")


def wait_for(condition, timeout=90):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    return condition()


class SelfUpdateTest(unittest.TestCase):
    def setUp(self):
        # The agent restarts into "Duvaz.app" of its folder, whose own agent folder is the one above:
        # that one is this test's too, so that nothing lands in the system's temporary folder.
        self.outer = tempfile.mkdtemp(prefix="duvaz-self-update-e2e-")
        self.addCleanup(shutil.rmtree, self.outer, True)
        self.root = os.path.join(self.outer, "agent")
        os.mkdir(self.root)
        self.agent = None
        self.service = PatchService()
        self.service.serve_cdn()
        self.held = threading.Event()
        self.release = threading.Event()
        self.release.set()

        def hold(req):
            # The agent's version queries name its own program.
            if req.method == "POST" and b'program="Rero"' in req.body:
                self.held.set()
                self.release.wait(120)

        self.service.on_request = hold
        self.children = []
        self.settings = [("url_retry", "1")]

    def spawn(self, arguments):
        child = subprocess.Popen(arguments, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.children.append(child)
        return child

    # A torrent of one file, its tracker and its seeder, as the background download's test makes them.
    make_torrent = backfill_e2e.BackfillTest.make_torrent
    seed_torrent = backfill_e2e.BackfillTest.seed_torrent

    def tearDown(self):
        self.release.set()
        if self.agent is not None:
            self.agent.stop()
        for child in self.children:
            if child.poll() is None:
                child.send_signal(signal.SIGCONT)
                child.kill()
            child.wait()
        self.service.close()

    def environment(self):
        """The user's home, temporary and data folders outside the agent folder, as a real one has them:
        the installer changes no folder at or above any of them, and the agent's own update patches
        the agent folder."""
        if not hasattr(self, "user_folder"):
            self.user_folder = tempfile.mkdtemp(prefix="duvaz-self-update-user-")
            self.addCleanup(shutil.rmtree, self.user_folder, True)
        folders = {name: os.path.join(self.user_folder, name.lower()) for name in
                   ("HOME", "TMPDIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME")}
        for folder in folders.values():
            os.makedirs(folder, exist_ok=True)
        return dict(folders, NO_PROXY="*", no_proxy="*")

    def start(self, games=(), again=False, bundle_in_agent_folder=True):
        """An agent with the games in a new "agent.db"; again: the same folder and "agent.db" once more.
        Without bundle_in_agent_folder the agent folder holds only the bundle folder, as the build
        trees lay it out."""
        db = os.path.join(self.root, "agent.db")
        if again:
            self.agent = agent_e2e.Agent(root=self.root, db_path=db, env=self.environment())
            self.agent.wait_ready()
            self.auth = self.agent.token()
            return
        bundle = os.path.join(self.root, "b", "Duvaz.app")
        shutil.copytree(BUNDLE, bundle)
        # The agent's program as the self-update finds it: "Duvaz.app" in the agent folder, newer
        # builds beside it in "Duvaz.<build>" folders.
        if bundle_in_agent_folder:
            shutil.copytree(BUNDLE, os.path.join(self.root, "Duvaz.app"))
        # The agent's own update asks this test's service.
        settings = agent_e2e.SETTINGS.replace('<setting name="patch_host" value="127.0.0.1"/>\n', "").replace(
            '<setting name="self_update" value="0"/>\n', "")
        settings = settings.replace("</settings>", self.service.settings_xml(self.settings) + "</settings>")
        with open(os.path.join(self.root, "Settings.xml"), "w") as f:
            f.write(settings)
        entries = {"/game": {"resource": {"gameroot": [uid for uid, _ in games]}, "links": ["/game"]}}
        for uid, form in games:
            entries["/game/" + uid] = {"resource": {"game": form}, "links": ["/game/" + uid]}
        with open(db, "w") as f:
            json.dump(entries, f)
        self.agent = agent_e2e.Agent(root=self.root, db_path=db, env=self.environment())
        self.agent.wait_ready()
        self.auth = self.agent.token()

    def get(self, path):
        status, body = request(self.agent.port, "GET", path, self.auth)
        return status, json.loads(body) if body.strip() else None

    def post(self, path, body):
        text = body if isinstance(body, str) else json.dumps(body)
        status, answer = request(self.agent.port, "POST", path, self.auth, body=text)
        return status, json.loads(answer) if answer.strip() else None

    def agent_state(self):
        """The self-update's state as this test's agent shows it; None once another process answers
        (the agent this one restarted into, which takes over the port as this one ends)."""
        status, body = self.get("/agent")
        if status != 200 or body.get("pid") != self.agent.process.pid:
            return None
        return body["state"]

    def rero_posts(self):
        return [p for p in self.service.posts() if b'program="Rero"' in p]

    def add_game(self, uid, method):
        folder = os.path.join(self.root, "games", uid)
        macos = os.path.join(folder, "Game.app", "Contents", "MacOS")
        os.makedirs(macos)
        with open(os.path.join(macos, "Game"), "w") as f:
            f.write("#!/bin/sh\n")
        os.chmod(os.path.join(macos, "Game"), 0o755)
        return (uid, {"product": "M3", "update_method": method, "install_dir": folder, "region": "us",
                      "patch_url": self.service.patch_url("us"), "binary_launch_path": "Game.app",
                      "current_version": 1, "build": 1})

    def add_client_game(self, uid, build):
        """A desktop application installed in "Game.<build>/Game.app" below its folder."""
        folder = os.path.join(self.root, "games", uid)
        contents = os.path.join(folder, "Game.%d" % build, "Game.app", "Contents")
        os.makedirs(os.path.join(contents, "MacOS"))
        with open(os.path.join(contents, "MacOS", "Game"), "w") as f:
            f.write("#!/bin/sh\n")
        os.chmod(os.path.join(contents, "MacOS", "Game"), 0o755)
        with open(os.path.join(contents, "Info.plist"), "w") as f:
            f.write("<plist><dict><key>CFBundleVersion</key><string>1.0.0.%d</string></dict></plist>" % build)
        return (uid, {"product": "Cw", "update_method": "client update", "install_dir": folder, "region": "us",
                      "patch_url": self.service.patch_url("us"), "binary_launch_path": "Game.app",
                      "current_version": 1, "build": 1})

    def client_update(self, uid, ending):
        """POST "/update" for the game, then its task's status once it shows the state ending."""
        status, answer = self.post("/update", {"uid": uid})
        self.assertEqual(answer.get("response_uri"), "/update/" + uid, answer)
        return wait_for(lambda: (lambda s: s if s.get("state") == ending else None)(self.get("/update/" + uid)[1]))

    def test_a_desktop_application_that_is_up_to_date_or_whose_torrent_fails(self):
        missing = "/patch/cw-16-%s.kvr.torrent" % ("ab" * 16)
        self.service.answer("Cw", "Mac", ";;15;0;0")
        self.start(games=[self.add_client_game("c1", 15)])
        done = self.client_update("c1", 1004)
        self.assertEqual(list(done.keys())[:4], ["state", "playable", "patch_application_complete", "download_complete"],
                         (done, self.agent.stdout()[-3000:]))
        self.assertEqual(done["state"], 1004)
        self.assertNotIn("update_applied", done)
        self.assertNotIn("progress", done)
        status, game = self.get("/game/c1")
        self.assertTrue(game.get("download_complete") and game.get("patch_application_complete"), game)

        self.service.answer("Cw", "Mac", ";%s;16;0;0" % self.service.url(missing))
        failed = self.client_update("c1", 1200)
        self.assertEqual((failed["state"], failed.get("error")), (1200, 2212), failed)
        self.assertNotIn("playable", failed)
        self.assertIn("SimpleUpdater - Failed to download (%s). Error code 2212" % self.service.url(missing),
                      self.agent.log("Logs/AgentErrors"))

    def signing_key(self, name="key"):
        """A new signing key in the test's folder; answers its file (the fixture tool prints the setting)."""
        if not os.path.exists(TOOL_FIXTURE):
            self.skipTest("the tool patch fixture is not built")
        path = os.path.join(self.root, name + ".txt")
        text = subprocess.run([TOOL_FIXTURE, "key", path], check=True, capture_output=True, text=True).stdout.strip()
        return path, text

    def seed_tool_patch(self, key, name, files, old=None):
        """The signed patch archive name bringing files (relative path -> bytes) below the install folder
        (as patches from the old folder's files where it has them), in a one-file torrent seeded by
        aria2c; answers the torrent's bytes."""
        content = os.path.join(self.root, "patch-content")
        for relative, data in files.items():
            os.makedirs(os.path.dirname(os.path.join(content, relative)), exist_ok=True)
            with open(os.path.join(content, relative), "wb") as f:
                f.write(data)
        seed = os.path.join(self.root, "seed")
        os.makedirs(seed)
        archive = os.path.join(seed, name)
        subprocess.run([TOOL_FIXTURE, "patch", key, archive, content] + ([old] if old else []), check=True)
        with open(archive, "rb") as f:
            data = f.read()
        piece = 16384
        pieces = b"".join(hashlib.sha1(data[at:at + piece]).digest() for at in range(0, len(data), piece))
        return self.seed_torrent({"name": name, "length": len(data), "piece length": piece, "pieces": pieces}, seed)

    @staticmethod
    def client_build(build):
        """The desktop application's files of a build, as its "<name>.<build>" folder holds them."""
        plist = "<plist><dict><key>CFBundleVersion</key><string>1.0.0.%d</string></dict></plist>" % build
        return {"Game.%d/Game.app/Contents/Info.plist" % build: plist.encode(),
                "Game.%d/Game.app/Contents/MacOS/Game" % build: b"#!/bin/sh\n"}

    def test_a_desktop_application_updates_through_its_patch_torrent(self):
        """Incremental from its base build, the full download after a failed incremental, and a patch
        named without a digest, applied only when its archive's signature verifies."""
        for program in ("aria2c", "opentracker"):
            if shutil.which(program) is None:
                self.skipTest(program + " is not installed")
        base = self.root
        key, key_text = self.signing_key()
        other, _ = self.signing_key("other")
        digest = "0123456789abcdef0123456789abcdef"
        cases = [
            # name, answer made of (incremental, full) paths, what is seeded, signing key, applied
            ("full", "", "full", key, True),
            ("incremental", "incremental", "incremental", key, True),
            ("fallback", "missing", "full", key, True),
            ("no digest, signed", "", "plain", key, True),
            ("no digest, another key", "", "plain", other, False),
        ]
        self.addCleanup(shutil.rmtree, base, True)
        self.addCleanup(setattr, self, "root", base)
        for name, incremental, seeded, signer, applied in cases:
            with self.subTest(name):
                self.root = os.path.join(base, name.replace(" ", "-").replace(",", ""))
                os.makedirs(self.root)
                self.settings = [("url_retry", "1"), ("archive_signature_key", key_text)]
                self.service.clear_requests()
                paths = {"missing": "/patch/cw-15-16.kvr.%s.torrent" % digest,
                         "unused": "/patch/cw-16.kvr.%s.torrent" % digest}
                kinds = {"incremental": ("cw-15-16.kvr.", ".torrent"), "full": ("cw-16.kvr.", ".torrent"),
                         "plain": ("cw-16.kvr", ".torrent")}
                prefix, suffix = kinds[seeded]
                torrent = self.seed_tool_patch(signer, prefix.rstrip("."), self.client_build(16))
                if seeded == "plain":
                    paths["plain"] = self.service.add_file("/patch/cw-16.kvr.torrent", torrent)
                else:
                    paths[seeded] = self.service.add_named("/patch", prefix, suffix, torrent)
                full = paths.get("full", paths.get("plain", paths["unused"]))
                answer = "%s;%s;16;15;0" % (self.service.url(paths[incremental]) if incremental else "",
                                            self.service.url(full))
                self.service.answer("Cw", "Mac", answer)
                self.start(games=[self.add_client_game("c1", 15)])
                done = self.client_update("c1", 1004 if applied else 1200)
                self.assertTrue(done, (self.get("/update/c1"), self.agent.log("Logs/AgentErrors")))
                asked = self.service.gets()
                if applied:
                    self.assertIs(done.get("update_applied"), True, done)
                    _, game = self.get("/game/c1")
                    self.assertEqual(game.get("local_version"), "1.0.0.16", game)
                    game = os.path.join(self.root, "games", "c1")
                    for relative, data in self.client_build(16).items():
                        with open(os.path.join(game, relative), "rb") as f:
                            self.assertEqual(f.read(), data, relative)
                    self.assertEqual(os.stat(os.path.join(game, "Game.16")).st_mode & 0o022, 0)
                else:
                    self.assertEqual(done.get("error"), 2212, done)
                    self.assertIn("carries no valid signature", self.agent.log("Logs/AgentErrors"))
                    self.assertFalse(os.path.exists(os.path.join(self.root, "games", "c1", "Game.16")))
                if name == "incremental":
                    self.assertNotIn(paths["unused"], asked, "the full download after an applied incremental")
                if name == "fallback":
                    self.assertIn(paths["missing"], asked)
                self.agent.stop()
                self.agent = None

    def test_a_task_killed_mid_download_comes_back_and_applies_the_new_build(self):
        """Killed with SIGKILL while the seeder is held, the task comes back from "agent.db" (as
        "simple_update") after a restart and ends at 1004 with build 16 applied."""
        for program in ("aria2c", "opentracker"):
            if shutil.which(program) is None:
                self.skipTest(program + " is not installed")
        key, key_text = self.signing_key()
        self.settings = [("url_retry", "1"), ("archive_signature_key", key_text)]
        torrent = self.seed_tool_patch(key, "cw-16.kvr", self.client_build(16))
        seeder = self.children[-1]
        path = self.service.add_named("/patch", "cw-16.kvr.", ".torrent", torrent)
        self.service.answer("Cw", "Mac", ";%s;16;0;0" % self.service.url(path))
        seeder.send_signal(signal.SIGSTOP)
        self.start(games=[self.add_client_game("c1", 15)])
        status, answer = self.post("/update", {"uid": "c1"})
        self.assertEqual(answer.get("response_uri"), "/update/c1", answer)
        downloading = wait_for(lambda: (self.get("/update/c1")[1] or {}).get("state") == 1001 and path in self.service.gets())
        self.assertTrue(downloading, (self.get("/update/c1"), self.agent.stdout()[-3000:]))
        db = os.path.join(self.root, "agent.db")

        def saved_task():
            with open(db) as f:
                return json.load(f).get("/update/c1", {}).get("resource")
        task = wait_for(saved_task, 30)
        self.assertEqual(list(task.values())[0]["type"], "simple_update", task)
        self.agent.process.send_signal(signal.SIGKILL)
        self.agent.process.wait()
        self.agent.stop()
        self.agent = None
        self.assertFalse(os.path.exists(os.path.join(self.root, "games", "c1", "Game.16")))
        seeder.send_signal(signal.SIGCONT)

        self.start(again=True)
        done = wait_for(lambda: (lambda s: s if s.get("state") in (1004, 1200) else None)(self.get("/update/c1")[1] or {}))
        self.assertEqual((done or {}).get("state"), 1004, (done, self.agent.log("Logs/AgentErrors")))
        self.assertIs(done.get("update_applied"), True, done)
        _, game = self.get("/game/c1")
        self.assertEqual(game.get("local_version"), "1.0.0.16", game)

    def restarted_agent_pid(self):
        """The pid of the agent our agent restarted into, once its start line in this test's logs says
        it listens; the test talks to its port from then on (the port file's, or another when that one
        was taken meanwhile)."""
        def other():
            text = self.agent.log() + agent_e2e.bundle_logs(self.root)
            for match in agent_e2e.START_LINE.finditer(text):
                if int(match.group(1)) != self.agent.process.pid:
                    return int(match.group(1)), int(match.group(2))
            return None
        found = wait_for(other, 120)
        if not found:
            return None
        pid, self.agent.port = found
        self.assertEqual(agent_e2e.answering_pid(self.agent.port), pid, "another agent answers on the port")
        return pid

    def test_the_agents_own_update_downloads_applies_and_restarts_into_the_new_build(self):
        """In a throwaway copy of the agent's folder: 1007 while the service holds its answer, 1001 while
        the seeder is held, then 1006; the agent restarts into the patched bundle, build 2."""
        for program in ("aria2c", "opentracker"):
            if shutil.which(program) is None:
                self.skipTest(program + " is not installed")
        key, key_text = self.signing_key()
        self.settings = [("url_retry", "1"), ("archive_signature_key", key_text)]
        with open(os.path.join(BUNDLE, "Contents", "Info.plist")) as f:
            plist = f.read()
        self.assertIn("<string>1.0.0.1</string>", plist)
        newer = plist.replace("<string>1.0.0.1</string>", "<string>1.0.0.2</string>").replace(
            "<key>CFBundleVersion</key>\n\t<string>1</string>", "<key>CFBundleVersion</key>\n\t<string>2</string>")
        # The agent folder as the update finds it: its builds in "Duvaz.<build>" folders, the bundle
        # the restart starts beside them. The patch brings build 2's folder and patches that bundle.
        old = os.path.join(self.root, "patch-old")
        os.makedirs(os.path.join(old, "Duvaz.app", "Contents"))
        shutil.copy(os.path.join(BUNDLE, "Contents", "Info.plist"), os.path.join(old, "Duvaz.app", "Contents"))
        os.makedirs(os.path.join(self.root, "Duvaz.1", "Duvaz.app", "Contents"))
        shutil.copy(os.path.join(BUNDLE, "Contents", "Info.plist"),
                    os.path.join(self.root, "Duvaz.1", "Duvaz.app", "Contents"))
        torrent = self.seed_tool_patch(key, "Duvaz-2.kvr", {"Duvaz.app/Contents/Info.plist": newer.encode(),
                                                            "Duvaz.2/Duvaz.app/Contents/Info.plist": newer.encode()},
                                       old)
        seeder = self.children[-1]
        path = self.service.add_named("/patch", "Duvaz-2.kvr.", ".torrent", torrent)
        self.service.answer("Rero", "Mac", ";%s;2;0;0" % self.service.url(path))
        self.release.clear()
        seeder.send_signal(signal.SIGSTOP)
        self.start()
        self.assertTrue(self.held.wait(60), "the agent asked for its version")
        self.assertEqual(self.agent_state(), CHECKING)
        self.release.set()
        # The torrent came; the download waits for the held seeder.
        self.assertTrue(wait_for(lambda: path in self.service.gets()), self.agent.stdout()[-3000:])
        self.assertEqual(wait_for(lambda: self.agent_state() == 1001, 30), True)
        seeder.send_signal(signal.SIGCONT)
        states = []

        def restarting():
            try:
                state = self.agent_state()
            except OSError:
                return None
            if state is not None and (not states or states[-1] != state):
                states.append(state)
            return state == 1006 or self.agent.process.poll() is not None
        self.assertTrue(wait_for(restarting, 120), (states, self.agent.log("Logs/AgentErrors"), self.agent.stdout()[-3000:]))
        # Applying (1003) lasts as long as the small patch takes and 1006 only until the shutdown the
        # restart asks for: a poll may miss both. No other state may come; what follows shows the patch.
        self.assertTrue(set(states) <= {1001, 1003, 1004, 1006}, states)
        self.assertEqual(self.agent.wait_exit(60), 0, self.agent.stdout()[-3000:])
        pid = self.restarted_agent_pid()
        self.assertTrue(pid, self.agent.log())
        self.addCleanup(lambda: os.kill(pid, signal.SIGKILL) if os.path.exists("/proc/%d" % pid) else None)
        self.assertIn("Restarting Duvaz: %s" % os.path.join(self.root, "Duvaz.app"), self.agent.log())
        status, body = request(self.agent.port, "GET", "/agent")
        self.assertEqual(json.loads(body)["version"], "1.0.0.2", body)
        with open(os.path.join(self.root, "Duvaz.app", "Contents", "Info.plist")) as f:
            self.assertEqual(f.read(), newer)
        self.assertEqual(os.stat(os.path.join(self.root, "Duvaz.app", "Contents", "Info.plist")).st_mode & 0o022, 0)

    def test_the_agent_shows_its_self_update_and_ends_cleanly_in_the_hourly_wait(self):
        self.release.clear()
        self.start()
        self.assertTrue(self.held.wait(60), "the agent asked for its version")
        self.assertEqual(self.agent_state(), CHECKING)
        self.release.set()
        self.assertEqual(wait_for(lambda: self.agent_state() == IDLE), True, self.agent.stdout())
        asked = len(self.rero_posts())

        # Opt-in on: the loop asks again at once, the beta channel with it.
        status, _ = self.post("/agent", {"opt_in_feedback": True})
        self.assertEqual(status, 200)
        self.assertTrue(wait_for(lambda: len(self.rero_posts()) > asked), self.agent.stdout())
        self.assertTrue(wait_for(lambda: self.agent_state() == IDLE))

        started = time.monotonic()
        self.agent.process.send_signal(signal.SIGTERM)
        self.assertEqual(self.agent.wait_exit(60), 0, self.agent.stdout())
        self.assertLess(time.monotonic() - started, 30, "the hourly wait does not hold the stop")

    def test_the_self_update_starts_from_the_bundle_folder_as_the_build_trees_lay_it_out(self):
        """No "Duvaz.app" in the agent folder: the update asks this test's service from the running
        bundle's folder, and leaving the feedback channel restarts nothing (it would start itself)."""
        self.release.clear()
        self.start(bundle_in_agent_folder=False)
        self.assertTrue(self.held.wait(60), "the agent asked for its version: %s" % self.agent.log("Logs/AgentErrors"))
        self.assertEqual(self.agent_state(), CHECKING)
        self.release.set()
        self.assertEqual(wait_for(lambda: self.agent_state() == IDLE), True, self.agent.stdout())
        self.assertNotIn("StartUpdateThread Failed", self.agent.log("Logs/AgentErrors"))
        for value in (True, False):
            status, _ = self.post("/agent", {"opt_in_feedback": value})
            self.assertEqual(status, 200)
        self.assertTrue(wait_for(lambda: self.agent_state() == IDLE))
        self.assertIsNone(self.agent.process.poll(), "the agent restarted into itself")
        self.assertNotIn("Restarting Duvaz", self.agent.log())
        self.agent.process.send_signal(signal.SIGTERM)
        self.assertEqual(self.agent.wait_exit(60), 0, self.agent.stdout())

    def test_bad_bodies_and_conflicts_queue_nothing(self):
        self.start(games=[self.add_game("m1", "manual update"), self.add_game("c1", "Client Update")])
        cases = [
            ("{}", 400, 2312, None, None),
            ('{"uid": 7}', 400, 2312, None, None),
            ("not json", 400, 2311, None, None),
            ('{"uid": "nobody"}', 200, 2421, None, None),
            ('{"uid": "m1"}', 200, 2426, "update_method", "manual update"),
        ]
        for body, status, error, key, value in cases:
            got_status, answer = self.post("/update", body)
            self.assertEqual(got_status, status, body)
            self.assertEqual((answer or {}).get("error"), error, (body, answer))
            if key is not None:
                self.assertEqual(answer[key], value, body)
        for uid in ("nobody", "m1"):
            self.assertEqual(self.get("/update/" + uid)[0], 404, uid)

        status, answer = self.post("/update", {"uid": "c1", "priority": {"value": 900}})
        self.assertEqual((status, answer.get("response_uri"), answer.get("result_uri")),
                         (200, "/update/c1", "/game/c1"), answer)
        status, task = self.get("/update/c1")
        self.assertEqual(status, 200, task)
        self.assertIn("state", task)
        # Once it has run, the same game again reuses the task.
        self.assertTrue(wait_for(lambda: self.get("/update/c1")[1]["state"] in (1004, 1200)), self.get("/update/c1"))
        status, again = self.post("/update", {"uid": "c1", "priority": 5})
        self.assertEqual(again.get("response_uri"), "/update/c1", again)
        self.assertTrue(wait_for(lambda: "Reusing subresource for /update/c1." in self.agent.log()), self.agent.log())


if __name__ == "__main__":
    unittest.main()
