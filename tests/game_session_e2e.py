#!/usr/bin/env python3
"""End-to-end tests of game sessions: the real agent program, started on an "agent.db" that holds the games,
launches a stub game bundle (its program records its user and argument vector beside the bundle, then runs
until it is killed) for POST "/gamesession", keeps the session across a restart, ends it on DELETE, and never
kills a process that only took over the game's process id."""
import ctypes
import glob
import json
import os
import plistlib
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_e2e  # noqa: E402
import game_e2e  # noqa: E402
from agent_e2e import request  # noqa: E402

STUB_GAME = os.environ.get("DUVAZ_STUB_GAME", "")
NOBODY = 65534
NS_LAST_PID = "/proc/sys/kernel/ns_last_pid"


def wait_for(condition, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.02)
    return condition()


def live(pid):
    """The process runs (a zombie has ended)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except OSError:
        return False


def unescaped(text):
    out, i = [], 0
    while i < len(text):
        if text[i] == "\\" and i + 1 < len(text):
            out.append("\n" if text[i + 1] == "n" else text[i + 1])
            i += 2
        else:
            out.append(text[i])
            i += 1
    return "".join(out)


def read_started(path):
    record = {"pid": int(os.path.basename(path)[len("started-"):-len(".txt")]), "args": []}
    with open(path) as f:
        for line in f.read().splitlines():
            key, _, rest = line.partition(" ")
            if key == "arg":
                record["args"].append(unescaped(rest))
            elif key in ("uid", "gid"):
                record[key] = int(rest.split()[1])
            else:
                record[key] = rest
    return record


class GameSessionTest(unittest.TestCase):
    start = game_e2e.GameTest.start
    stop = game_e2e.GameTest.stop
    get = game_e2e.GameTest.get
    post = game_e2e.GameTest.post
    saved_games = game_e2e.GameTest.saved_games

    @classmethod
    def setUpClass(cls):
        if not STUB_GAME or not os.path.exists(STUB_GAME):
            raise unittest.SkipTest("DUVAZ_STUB_GAME names no stub game")
        # Games outlive an agent that ends: this test takes their ends, so their ids are free again.
        ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER

    def setUp(self):
        self.agents = []
        self.others = []
        self.root = tempfile.mkdtemp(prefix="duvaz-session-e2e-")
        self.addCleanup(shutil.rmtree, self.root, True)
        # Games may run as another user, who must reach their bundles.
        os.chmod(self.root, 0o755)

    def tearDown(self):
        for agent in self.agents:
            agent.stop()
        for record in self.all_started():
            if self.runs_game(record["pid"]):
                self.kill(record["pid"])
        for process in self.others:
            process.kill()
            process.wait()
        self.reap()
        shutil.rmtree(self.root, ignore_errors=True)

    def runs_game(self, pid):
        """The process runs one of this test's games. Once a game ended, the system may give its id to
        any other process (sooner still while a test winds the next id back), which the test must neither
        signal nor take for the game."""
        try:
            program = os.readlink("/proc/%d/exe" % pid)
        except OSError:
            return False
        return live(pid) and program.startswith(os.path.realpath(self.root) + os.sep)

    def kill(self, pid):
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass

    def reap(self):
        while True:
            try:
                if os.waitpid(-1, os.WNOHANG)[0] == 0:
                    return
            except ChildProcessError:
                return

    def make_game(self, uid):
        """games/<uid>/Game.app, whose Info.plist names the program "GameMain" (a copy of the stub)."""
        install = os.path.join(self.root, "games", uid)
        macos = os.path.join(install, "Game.app", "Contents", "MacOS")
        os.makedirs(macos)
        with open(os.path.join(install, "Game.app", "Contents", "Info.plist"), "wb") as f:
            plistlib.dump({"CFBundleExecutable": "GameMain", "CFBundleVersion": "1.0.0.1"}, f)
        shutil.copy(STUB_GAME, os.path.join(macos, "GameMain"))
        os.chmod(os.path.join(macos, "GameMain"), 0o755)
        for folder in (install, os.path.dirname(install)):
            os.chmod(folder, 0o777)
        form = dict(game_e2e.stored_form(install))
        form.update(binary_launch_path="Game.app", launch_arguments=["-windowed"], supports_multibox=False,
                    turnstile=False, binary_version_path="")
        return list(form.items())

    def all_started(self):
        return [read_started(path) for path in glob.glob(os.path.join(self.root, "games", "*", "started-*.txt"))]

    def started(self, pid):
        return wait_for(lambda: next((r for r in self.all_started() if r["pid"] == pid), None))

    def launch(self, agent, body):
        status, answer = self.post(agent, "/gamesession", body)
        self.assertEqual(status, 200, answer)
        uid = body["uid"]
        self.assertEqual(answer, {"response_uri": "/gamesession/%s" % uid})
        status, session = self.get(agent, "/gamesession/%s/1" % uid)
        self.assertEqual(status, 200, session)
        return session

    def test_the_game_gets_the_clients_then_the_stored_arguments_then_its_uid(self):
        agent = self.start({"m3": self.make_game("m3"), "client": self.make_game("client")})
        session = self.launch(agent, {"uid": "m3", "launch_arguments": ["-x", "two words", 'say "hi"', 7]})
        record = self.started(int(session["pid"]))
        self.assertIsNotNone(record)
        self.assertEqual(record["args"], ["-x", "two words", 'say "hi"', "-windowed", "-uid", "m3"])
        self.assertEqual(record["cwd"], os.path.join(self.root, "games", "m3"))
        self.assertEqual(record["uid"], os.geteuid())  # the client's own user
        self.assertEqual(session["launch_path"], os.path.join(self.root, "games", "m3", "Game.app"))
        self.assertEqual(session["launch_arguments"], "-x\ntwo words\nsay hi\n-windowed\n-uid\nm3")
        self.assertEqual(self.get(agent, "/game/m3")[1]["operations"], [{"gamesession": "/gamesession/m3"}])

        # "client" (like "vantora") is not told its uid.
        record = self.started(int(self.launch(agent, {"uid": "client", "launch_arguments": ["-y"]})["pid"]))
        self.assertEqual(record["args"], ["-y", "-windowed"])

        status, answer = self.post(agent, "/gamesession", {"uid": "m3"})
        self.assertEqual(answer, {"conflict_uri": "/gamesession/m3", "error": 2410})

    def test_a_root_agent_runs_the_game_as_the_user_of_the_client(self):
        if os.geteuid() != 0:
            self.skipTest("only a root agent changes the user of a game")
        agent = self.start({"m3": self.make_game("m3")})
        # curl run as that user, with the token this test was given.
        result = subprocess.run(["curl", "-s", "-w", "\n%{http_code}", "-X", "POST", "-H", "Authorization: " + agent.auth,
                                 "--data-binary", json.dumps({"uid": "m3"}),
                                 "http://127.0.0.1:%d/gamesession" % agent.port],
                                user=NOBODY, group=NOBODY, extra_groups=[], capture_output=True, text=True, timeout=30)
        self.assertTrue(result.stdout.endswith("\n200"), result.stdout + result.stderr)
        pid = int(self.get(agent, "/gamesession/m3/1")[1]["pid"])
        record = self.started(pid)
        self.assertEqual((record["uid"], record["gid"]), (NOBODY, NOBODY))
        self.assertEqual(record["args"], ["-windowed", "-uid", "m3"])
        self.assertEqual(request(agent.port, "DELETE", "/gamesession/m3/1", agent.auth)[0], 200)
        self.assertTrue(wait_for(lambda: not self.runs_game(pid)))

    def test_a_session_survives_a_restart_and_delete_ends_it(self):
        form = self.make_game("m3")
        agent = self.start({"m3": form})
        pid = int(self.launch(agent, {"uid": "m3", "run64bit": False})["pid"])
        self.assertIsNotNone(self.started(pid))
        self.stop(agent)
        self.assertTrue(live(pid))
        self.assertEqual(self.saved_games(agent)["/game/m3"]["sessions"],
                         {"1": {"pid": pid, "params": "-windowed\n-uid\nm3", "run64bit": False}})

        agent = self.start(None)
        status, session = self.get(agent, "/gamesession/m3/1")
        self.assertEqual((status, session["pid"]), (200, pid), session)
        self.assertEqual(self.get(agent, "/game/m3")[1]["operations"], [{"gamesession": "/gamesession/m3"}])
        self.assertEqual(self.post(agent, "/gamesession", {"uid": "m3"})[1]["error"], 2410)
        self.assertEqual(request(agent.port, "DELETE", "/gamesession/m3/1", agent.auth)[0], 200)
        self.assertTrue(wait_for(lambda: not self.runs_game(pid)))
        self.assertEqual(self.get(agent, "/gamesession/m3/1")[0], 404)
        self.assertEqual(self.get(agent, "/game/m3")[1]["operations"], [])
        self.stop(agent)
        self.assertNotIn("sessions", self.saved_games(agent)["/game/m3"])

    def test_an_agent_started_again_at_once_after_its_end_starts(self):
        # A user who restarts the agent: the next one starts the moment the last one has ended, on
        # the port of the port file (where the last one's connections may still wait out their
        # close) as well as on a port of its own, while the game it launched runs on.
        agent = self.start({"m3": self.make_game("m3")})
        pid = int(self.launch(agent, {"uid": "m3"})["pid"])
        self.assertIsNotNone(self.started(pid))
        for attempt in range(6):
            self.stop(agent)
            agent = self.start(None, port=agent.port if attempt % 2 == 0 else None)
            status, session = self.get(agent, "/gamesession/m3/1")
            self.assertEqual((status, session["pid"]), (200, pid), (attempt, session))
        self.assertEqual(request(agent.port, "DELETE", "/gamesession/m3/1", agent.auth)[0], 200)
        self.assertTrue(wait_for(lambda: not self.runs_game(pid)))

    def take_pid(self, pid, argv):
        """A new process of argv with the id pid (the kernel hands out ns_last_pid + 1 next); None when other
        processes keep taking it first."""
        for _ in range(200):
            with open(NS_LAST_PID, "w") as f:
                f.write(str(pid - 1))
            process = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if process.pid == pid:
                self.others.append(process)
                return process
            process.kill()
            process.wait()
        return None

    def need_pid_control(self):
        if os.geteuid() != 0 or not os.access(NS_LAST_PID, os.W_OK):
            self.skipTest("choosing the next process id needs the super-user")

    def test_a_copy_of_the_game_that_took_the_pid_of_a_session_is_not_killed(self):
        self.need_pid_control()
        agent = self.start({"m3": self.make_game("m3")})
        pid = int(self.launch(agent, {"uid": "m3"})["pid"])
        self.started(pid)
        os.kill(pid, signal.SIGKILL)
        self.assertTrue(wait_for(lambda: not os.path.exists("/proc/%d" % pid)))
        time.sleep(0.05)  # a later clock tick: the start time is all that tells the two apart
        program = os.path.join(self.root, "games", "m3", "Game.app", "Contents", "MacOS", "GameMain")
        reused = self.take_pid(pid, [program, "--not-the-session"])
        if reused is None:
            self.skipTest("another process took the id first")
        self.assertTrue(wait_for(
            lambda: any(r["pid"] == pid and r["args"] == ["--not-the-session"] for r in self.all_started())))
        self.assertEqual(request(agent.port, "DELETE", "/gamesession/m3/1", agent.auth)[0], 200)
        time.sleep(0.2)
        self.assertIsNone(reused.poll())
        self.assertIn("GameSession: pid %d no longer runs the game" % pid, agent.log("Logs/AgentErrors"))

    def test_a_restored_session_whose_pid_was_reused_is_dropped_and_not_killed(self):
        self.need_pid_control()
        agent = self.start({"m3": self.make_game("m3")})
        pid = int(self.launch(agent, {"uid": "m3"})["pid"])
        self.started(pid)
        self.stop(agent)
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)  # an orphan of the stopped agent: this test is its reaper
        sleeper = self.take_pid(pid, ["sleep", "60"])
        if sleeper is None:
            self.skipTest("another process took the id first")
        agent = self.start(None)
        self.assertEqual(self.get(agent, "/gamesession/m3/1")[0], 404)
        self.assertEqual(request(agent.port, "DELETE", "/gamesession/m3/1", agent.auth)[0], 404)
        self.assertEqual(self.get(agent, "/game/m3")[1]["operations"], [])
        time.sleep(0.2)
        self.assertIsNone(sleeper.poll())
        # The game can be started again.
        self.assertTrue(live(int(self.launch(agent, {"uid": "m3"})["pid"])))


if __name__ == "__main__":
    unittest.main()
