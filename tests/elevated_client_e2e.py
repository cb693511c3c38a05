#!/usr/bin/env python3
"""End-to-end tests of the elevated agent's client: the agent runs as a test user made for the run,
its elevation tool is the real sudo under a rule for that agent's program only (a file of its own in
/etc/sudoers.d, removed after), and the elevated agent it starts is the same program running as root.
The commands come from the probe (DuvazProbe.app: the agent with a driver that runs each line of its
standard input through the client), and one test drives the agent program itself through POST
"/spawned" {"elevate": true}. The agents' folders lie beside the built bundle (or under /var/lib), since the
helper is run only from folders that nobody but root and the agent's user may change. Needs root and
sudo (skipped otherwise)."""
import json
import os
import queue
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_e2e  # noqa: E402
import game_e2e  # noqa: E402
from agent_e2e import port_to_try, request  # noqa: E402
from elevated_e2e import SUDO_USERS, TestUser, copy_bundle, remove_empty_folders, stop_driven  # noqa: E402

PROBE = os.environ.get("DUVAZ_PROBE_BUNDLE", "")
SUDO = shutil.which("sudo") or "/usr/bin/sudo"


def trusted(path, uid):
    """Whether path and every folder above it belong to root or uid and nobody else may write to them."""
    path = os.path.realpath(path)
    while True:
        status = os.lstat(path)
        if status.st_uid not in (0, uid) or status.st_mode & (stat.S_IWGRP | stat.S_IWOTH):
            return False
        if path == "/":
            return True
        path = os.path.dirname(path)


class ClientAgent:
    """The probe (or the agent itself) as the test user in a folder of its own, with the elevation
    tool the test chose first on its PATH. The probe's answers are read from its standard output."""

    def __init__(self, base, user, bundle, tool, idle_ms, index, args=(), games=None):
        self.root = tempfile.mkdtemp(prefix="agent-", dir=base)
        self.bundle_folder = os.path.join(self.root, "b")
        self.program = copy_bundle(bundle, self.bundle_folder)
        if games:
            with open(os.path.join(self.root, "agent.db"), "w") as f:
                f.write(game_e2e.database(games))
        settings = agent_e2e.SETTINGS.replace(
            "</settings>", '<setting name="admin_idle_ms" value="%d"/>\n</settings>' % idle_ms)
        with open(os.path.join(self.root, "Settings.xml"), "w") as f:
            f.write(settings)
        # The elevation tool: the real sudo, a stand-in that declines, or none at all.
        tools = os.path.join(self.root, "tools")
        os.makedirs(tools)
        if tool == "sudo":
            os.symlink(SUDO, os.path.join(tools, "sudo"))
        elif tool == "declines":
            with open(os.path.join(tools, "sudo"), "w") as f:
                f.write("#!/bin/sh\nexit 5\n")
            os.chmod(os.path.join(tools, "sudo"), 0o755)
        elif tool == "pkexec-declines":
            # pkexec whose polkit agent was dismissed: it runs nothing and exits 126 (only shell built-ins:
            # the PATH holds these tools alone). The sudo beside it only tells whether it was asked.
            with open(os.path.join(tools, "pkexec"), "w") as f:
                f.write("#!/bin/sh\necho \"$@\" > \"${0%/*}/../pkexec-asked\"\nexit 126\n")
            os.chmod(os.path.join(tools, "pkexec"), 0o755)
            with open(os.path.join(tools, "sudo"), "w") as f:
                f.write("#!/bin/sh\n: > \"${0%/*}/../sudo-asked\"\nexit 0\n")
            os.chmod(os.path.join(tools, "sudo"), 0o755)
        self.rule = None
        self.acknowledgement = None
        if tool == "sudo":
            self.rule = "/etc/sudoers.d/duvaz-e2e-%d-%d" % (os.getpid(), index)
            with open(self.rule, "w") as f:
                f.write("%s ALL=(root) NOPASSWD: %s\n" % (user.name, self.program))
            os.chmod(self.rule, 0o440)
            # The administrator's word that the rule gives the user root, which sudo alone does not give.
            os.makedirs(SUDO_USERS, mode=0o755, exist_ok=True)
            self.acknowledgement = os.path.join(SUDO_USERS, "duvaz-e2e-%d-%d" % (os.getpid(), index))
            with open(self.acknowledgement, "w") as f:
                f.write("%s\n" % user.name)
        for folder, folders, files in os.walk(self.root):
            for name in [folder] + [os.path.join(folder, entry) for entry in folders + files]:
                os.lchown(name, user.uid, user.gid)
        os.chown(tools, 0, 0)
        self.asked_port = port_to_try()
        self.port = None  # the agent's start line names it
        environment = dict(os.environ)
        environment.update(HOME=self.root, XDG_CONFIG_HOME=os.path.join(self.root, "config"),
                           XDG_DATA_HOME=os.path.join(self.root, "data"),
                           XDG_CACHE_HOME=os.path.join(self.root, "cache"), TMPDIR=self.root, PATH=tools)
        self.lines = []
        self.answers = queue.Queue()
        self.process = subprocess.Popen(
            [self.program, "--port=%d" % self.asked_port, "--db_path=%s" % os.path.join(self.root, "agent.db")] + list(args),
            cwd=self.root, env=environment, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT, text=True, user=user.uid, group=user.gid, extra_groups=[])
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.append(line)
            if line.startswith("PROBE "):
                self.answers.put(json.loads(line[len("PROBE "):])["code"])

    def output(self):
        return "".join(self.lines)

    def log(self, name="Logs/Duvaz"):
        return agent_e2e.bundle_logs(self.bundle_folder, name)

    def wait_ready(self, timeout=20):
        deadline = time.monotonic() + timeout
        # Its start is complete once its log says it listens (the line names its pid and port).
        while self.port is None:
            started = [int(m.group(2)) for m in agent_e2e.START_LINE.finditer(self.log())
                       if int(m.group(1)) == self.process.pid]
            self.port = started[0] if started else None
            if self.port is None and (self.process.poll() is not None or time.monotonic() > deadline):
                raise AssertionError("the agent did not start: %s" % self.output())
            time.sleep(0.05)
        # This test runs as root: the agent believes its "pid:" claim only because the socket is root's.
        status, body = request(self.port, "GET", "/agent", headers={"pid": str(os.getpid())})
        assert status == 200, (status, body)
        answer = json.loads(body)
        assert int(answer["pid"]) == self.process.pid, ("another agent answers on port %d" % self.port, body)
        self.token = answer["authorization"]

    def run(self, mode, command):
        """The result code of one command in one mode, through the client of the agent."""
        self.process.stdin.write("%s %s\n" % (mode, json.dumps(command)))
        self.process.stdin.flush()
        return self.answers.get(timeout=60)

    def ensure(self):
        self.process.stdin.write("ensure\n")
        self.process.stdin.flush()
        return self.answers.get(timeout=60)

    def spawned(self):
        status, body = request(self.port, "GET", "/spawned", self.token)
        assert status == 200, (status, body)
        return json.loads(body).get("spawned", {})

    def stop(self):
        stop_driven(self.process, self.reader)
        for made in (self.rule, self.acknowledgement):
            if made and os.path.exists(made):
                os.remove(made)
        if self.acknowledgement:
            remove_empty_folders(SUDO_USERS)


def tree_digest(top):
    """Every entry below top with its kind, mode, owner and, for files, the hash of its bytes."""
    import hashlib
    entries = {}
    for folder, folders, files in os.walk(top):
        for name in [folder] + [os.path.join(folder, entry) for entry in folders + files]:
            status = os.lstat(name)
            digest = None
            if stat.S_ISREG(status.st_mode):
                with open(name, "rb") as f:
                    digest = hashlib.sha256(f.read()).hexdigest()
            elif stat.S_ISLNK(status.st_mode):
                digest = os.readlink(name)
            entries[os.path.relpath(name, top)] = (stat.S_IFMT(status.st_mode), stat.S_IMODE(status.st_mode),
                                                   status.st_uid, digest)
    return entries


def real_user_of(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Uid:"):
                return int(line.split()[1])
    return None


def wait_gone(pid, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open("/proc/%d/stat" % pid) as f:
                if f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X"):
                    return True
        except OSError:
            return True
        time.sleep(0.05)
    return False


@unittest.skipUnless(os.geteuid() == 0 and os.path.exists(SUDO), "the elevated agent runs as root through sudo")
class ElevatedClientTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Beside the build, or else in a folder of the system that only root may change; the test's
        # users run agents from it, so every folder above it lets others through (a checkout in
        # /root does not).
        def reachable(path):
            while True:
                if not os.stat(path).st_mode & 0o001:
                    return False
                if path == "/":
                    return True
                path = os.path.dirname(path)
        places = [os.path.dirname(os.path.realpath(PROBE)), "/var/lib"]
        place = next((p for p in places if os.path.isdir(p) and trusted(p, 0) and reachable(p)), None)
        if place is None:
            raise unittest.SkipTest("no folder that only root may change for the agents: %s" % places)
        cls.base = tempfile.mkdtemp(prefix="duvaz-elevated-client-", dir=place)
        os.chmod(cls.base, 0o755)
        cls.user = TestUser()
        cls.other = TestUser("o")  # another user of the machine
        cls.count = 0

    @classmethod
    def tearDownClass(cls):
        cls.user.remove()
        cls.other.remove()
        shutil.rmtree(cls.base, ignore_errors=True)

    def setUp(self):
        self.agents = []
        self.elevated = []
        # A folder only root may write to: the test user's agent needs the elevated one there.
        self.locked = tempfile.mkdtemp(prefix="locked-", dir=self.base)
        os.chmod(self.locked, 0o755)

    def tearDown(self):
        for agent in self.agents:
            agent.stop()
        for pid in self.elevated:
            try:
                os.kill(pid, 9)
            except OSError:
                pass
            wait_gone(pid, 5)
        for agent in self.agents:
            shutil.rmtree(agent.root, ignore_errors=True)

    def start(self, bundle, tool, idle_ms=60000, args=(), games=None):
        ElevatedClientTest.count += 1
        agent = ClientAgent(self.base, self.user, bundle, tool, idle_ms, self.count, args, games)
        self.agents.append(agent)
        agent.wait_ready()
        return agent

    def elevated_child(self, agent, timeout=15):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            children = list(agent.spawned().values())
            if children:
                (child,) = children
                child["pid"] = int(child["pid"])
                self.elevated.append(child["pid"])
                return child
            time.sleep(0.1)
        self.fail("no elevated agent registered: %s" % agent.output())

    def game_folder(self):
        game = tempfile.mkdtemp(prefix="game-", dir=self.base)
        os.chmod(game, 0o755)
        os.chown(game, self.user.uid, self.user.gid)
        return game

    def folder(self, name):
        return {"create_folder": {"folder_path": os.path.join(self.locked, name)}}

    def test_commands_of_every_mode_through_the_elevated_agent(self):
        agent = self.start(PROBE, "sudo", idle_ms=3000)
        # Here only, and the elevated agent only when it runs already: nothing can do it.
        self.assertEqual(agent.run(0, self.folder("zero")), 4)
        self.assertEqual(agent.run(2, self.folder("two")), 0)
        self.assertEqual(agent.spawned(), {}, "mode 2 never starts the elevated agent")
        # Mode 1 starts it through sudo; it registers under "/spawned" and does the command as root,
        # for the agent's user.
        self.assertEqual(agent.run(1, self.folder("one")), 3, agent.output())
        made = os.stat(os.path.join(self.locked, "one"))
        self.assertEqual(made.st_uid, self.user.uid)
        self.assertEqual(stat.S_IMODE(made.st_mode), 0o755)
        child = self.elevated_child(agent)
        self.assertIs(child["admin"], True)
        self.assertEqual(real_user_of(child["pid"]), 0)
        # Now that it runs: the other modes use it, the failing command here first.
        for mode, name in ((2, "two"), (3, "three"), (4, "four")):
            self.assertEqual(agent.run(mode, self.folder(name)), 3, name)
            self.assertEqual(os.stat(os.path.join(self.locked, name)).st_uid, self.user.uid, name)
        self.assertEqual(agent.run(1, {"create_folder": {"folder_path": "/proc/duvaz-e2e"}}), 4)
        self.assertFalse(os.path.exists(os.path.join(self.locked, "zero")))
        self.assertEqual(len(agent.spawned()), 1, "one elevated agent for every command")
        # It ends after its idle time; then there is none to use.
        self.assertTrue(wait_gone(child["pid"], 15), "the elevated agent did not end after its idle time")
        self.assertEqual(agent.spawned(), {})
        self.assertEqual(agent.run(4, self.folder("late")), 0)
        self.assertFalse(os.path.exists(os.path.join(self.locked, "late")))
        self.assertNotIn("TurnstileError", agent.log("Logs/AgentErrors"))

    def test_a_declined_prompt_and_a_missing_tool(self):
        agent = self.start(PROBE, "declines")
        self.assertEqual([agent.run(mode, self.folder("never")) for mode in range(5)], [4, 1, 0, 1, 0])
        self.assertEqual(agent.ensure(), 0)
        self.assertIn("TurnstileError: User was declined or cancelled elevation prompt.", agent.log("Logs/AgentErrors"))
        agent = self.start(PROBE, None)
        self.assertEqual([agent.run(mode, self.folder("never")) for mode in range(5)], [4, 0, 0, 0, 0])
        self.assertIn("AgentError: Failed to launch Duvaz Turnstile", agent.log("Logs/AgentErrors"))
        self.assertFalse(os.path.exists(os.path.join(self.locked, "never")))

    def test_a_declined_pkexec_prompt_deletes_nothing(self):
        agent = self.start(PROBE, "pkexec-declines")
        # A tree the agent's user may not delete by itself.
        tree = tempfile.mkdtemp(prefix="tree-", dir=self.locked)
        os.chmod(tree, 0o755)
        for name in ("a", "sub/b"):
            os.makedirs(os.path.dirname(os.path.join(tree, name)), exist_ok=True)
            with open(os.path.join(tree, name), "w") as f:
                f.write(name)
        before = tree_digest(tree)
        self.assertEqual(agent.run(1, {"delete_folder": {"folder_path": tree}}), 1)
        self.assertEqual(agent.run(3, {"delete_file": {"file_name": os.path.join(tree, "a")}}), 1)
        self.assertEqual(tree_digest(tree), before)
        with open(os.path.join(agent.root, "pkexec-asked")) as f:
            asked = f.read().split()
        self.assertEqual(asked[:2], [agent.program, "--turnstileadmin"], "pkexec runs the program itself")
        self.assertFalse(os.path.exists(os.path.join(agent.root, "sudo-asked")))
        self.assertIn("TurnstileError: User was declined or cancelled elevation prompt.", agent.log("Logs/AgentErrors"))

    def uninstall(self, agent, uid):
        """The status of the uninstall task that DELETE on the game starts, once it has ended."""
        status, body = request(agent.port, "DELETE", "/game/" + uid, agent.token, timeout=60)
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body), {"response_uri": "/uninstall/" + uid})
        deadline = time.monotonic() + 60
        while True:
            status, body = request(agent.port, "GET", "/uninstall/" + uid, agent.token)
            self.assertEqual(status, 200, body)
            answer = json.loads(body)
            if answer.get("uninstall_complete"):
                answer.pop("priority", None)
                return answer
            self.assertLess(time.monotonic(), deadline, agent.output())
            time.sleep(0.1)

    def test_uninstalls_that_cannot_be_done_keep_the_game_and_delete_nothing(self):
        # m3: its second step needs root (a folder of root's in the game), and the prompt is declined.
        game = self.game_folder()
        game_e2e.make_install(game)
        locked = os.path.join(game, "Locked")
        os.makedirs(locked)
        for name in ("a.txt", "Locked/data"):
            with open(os.path.join(game, name), "w") as f:
                f.write(name)
        for top, folders, files in os.walk(game):
            for name in [top] + [os.path.join(top, entry) for entry in folders + files]:
                if not name.startswith(locked):
                    os.lchown(name, self.user.uid, self.user.gid)
        steps = [{"delete_file": {"root": "%game%", "relative_paths": ["a.txt"]}},
                 {"delete_folder": {"root": "%game%", "relative_paths": ["Locked"]}}]
        # m5: no steps, and a folder of root's in it: the whole folder goes to the elevated agent at once.
        plain = self.game_folder()
        game_e2e.make_install(plain)
        os.makedirs(os.path.join(plain, "Locked"))
        for name in ("b.txt", "Locked/data"):
            with open(os.path.join(plain, name), "w") as f:
                f.write(name)
        for name in (os.path.join(plain, "b.txt"), os.path.join(plain, "Game.app")):
            os.lchown(name, self.user.uid, self.user.gid)
        # m4: installed in the user's home folder, which no uninstall deletes in.
        game_e2e.make_install(self.user.home)
        home_steps = [{"delete_file": {"root": "%game%", "relative_paths": ["Game.app/Contents/MacOS/Game"]}}]

        def form(folder, uninstall):
            return [(key, uninstall if key == "uninstall" else value) for key, value in game_e2e.stored_form(folder)]

        before = {game: tree_digest(game), self.user.home: tree_digest(self.user.home), plain: tree_digest(plain)}
        agent = self.start(agent_e2e.BUNDLE, "pkexec-declines", games={"m3": form(game, steps),
                                                                       "m4": form(self.user.home, home_steps),
                                                                       "m5": form(plain, [])})
        for uid in ("m3", "m4", "m5"):
            self.assertEqual(request(agent.port, "GET", "/game/" + uid, agent.token)[0], 200, uid)
        self.assertEqual(self.uninstall(agent, "m3"), {"uninstall_complete": True, "error": 2400, "failed_step": 1})
        self.assertTrue(os.path.exists(os.path.join(agent.root, "pkexec-asked")), "the user was asked")
        self.assertEqual(self.uninstall(agent, "m4"), {"uninstall_complete": True, "error": 2400, "failed_step": 0})
        request(agent.port, "DELETE", "/game/m5", agent.token, timeout=60)
        for uid in ("m3", "m4", "m5"):
            self.assertEqual(request(agent.port, "GET", "/game/" + uid, agent.token)[0], 200, "%s stays" % uid)
        self.assertEqual({folder: tree_digest(folder) for folder in before}, before, "nothing was deleted")
        log = agent.log()
        self.assertIn("Product: Failed to uninstall m3.", log)
        self.assertIn("Product: Failed to uninstall m4.", log)
        self.assertIn("Product: Failed to uninstall m5.", log)
        self.assertNotIn("Successfully uninstalled", log)
        shutil.rmtree(os.path.join(self.user.home, "Game.app"))

    def test_the_agent_starts_its_elevated_agent_on_request(self):
        agent = self.start(agent_e2e.BUNDLE, "sudo", idle_ms=2000)
        status, body = request(agent.port, "POST", "/spawned", agent.token, json.dumps({"elevate": True}), timeout=60)
        self.assertEqual((status, json.loads(body)), (200, {}), agent.output())
        child = self.elevated_child(agent)
        self.assertIs(child["admin"], True)
        self.assertEqual(child["version"], "1.0.0.1")
        self.assertEqual(real_user_of(child["pid"]), 0)
        # Asked again, it finds the one that runs.
        self.assertEqual(request(agent.port, "POST", "/spawned", agent.token, '{"elevate": true}', timeout=60)[0], 200)
        self.assertEqual(len(agent.spawned()), 1)
        self.assertTrue(wait_gone(child["pid"], 15), "the elevated agent did not end after its idle time")
        self.assertEqual(agent.spawned(), {})

    def test_commands_run_for_the_agents_user(self):
        agent = self.start(PROBE, "sudo")
        game = self.game_folder()
        made = os.path.join(game, "Data", "Saves")
        self.assertEqual(agent.run(1, {"create_folder": {"folder_path": made}}), 3, agent.output())
        for folder in (os.path.join(game, "Data"), made):
            status = os.stat(folder)
            self.assertEqual(status.st_uid, self.user.uid, folder)
            self.assertEqual(stat.S_IMODE(status.st_mode), 0o755, folder)

        # The desktop is the user's, not root's: a launcher appears there, owned by the user.
        desktop = os.path.join(self.user.home, "Desktop")
        link = {"create_link": {"target": game, "link": os.path.join(desktop, "Game")}}
        self.assertEqual(agent.run(1, link), 3)
        launcher = os.path.join(desktop, "Game.desktop")
        self.assertEqual(os.stat(launcher).st_uid, self.user.uid)
        with open(launcher) as f:
            self.assertIn("X-Duvaz-Target=%s\n" % game, f.read())

        # A link to /etc, and one to another user's home, inside the game folder are not followed by
        # the permission repair; that home is no game folder of this user either.
        os.symlink("/etc", os.path.join(game, "etc"))
        os.symlink(self.other.home, os.path.join(game, "their-home"))
        theirs = os.path.join(self.other.home, "Games", "their-game")
        os.makedirs(theirs)
        with open(os.path.join(theirs, "save"), "w") as f:
            f.write("theirs")
        os.chmod(os.path.join(theirs, "save"), 0o600)
        for name in (os.path.join(self.other.home, "Games"), theirs, os.path.join(theirs, "save")):
            os.chown(name, self.other.uid, self.other.gid)
        before = tree_digest(self.other.home)
        self.assertEqual(agent.run(1, {"fix_folder_permissions": {"folder_path": theirs, "install_path": theirs}}), 4)
        self.assertEqual(agent.run(1, {"fix_file_permissions": {"file_path": os.path.join(theirs, "save"),
                                                                "install_path": theirs}}), 4)
        etc_mode = os.stat("/etc").st_mode
        for folder in (game, made):
            os.chmod(folder, 0o500)
        self.assertEqual(agent.run(1, {"fix_folder_permissions": {"folder_path": game}}), 3)
        for folder in (game, made):
            self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700, "the user's access, nobody else's")
        self.assertEqual(os.stat("/etc").st_mode, etc_mode)
        self.assertEqual(tree_digest(self.other.home), before)
        self.assertIn("(not in a folder of the user)", agent.log("Logs/AgentErrors"))

        # Deleting under the game folder, and the desktop link to what went.
        for name in ("a.log", "Data/b.log", "Data/Saves/save1", "Data/other"):
            with open(os.path.join(game, name), "w") as f:
                f.write("x")
        deletion = {"delete_folder": {"root": game, "relative_paths": ["*.log", "Data"],
                                      "exclusions": ["Data/Saves"]}}
        self.assertEqual(agent.run(1, deletion), 3)
        self.assertFalse(os.path.exists(os.path.join(game, "a.log")))
        self.assertEqual(sorted(os.listdir(os.path.join(game, "Data"))), ["Saves"])
        self.assertEqual(os.listdir(made), ["save1"])

        # The whole game folder, as root: its links go, what they point at stays as it was.
        documents = os.path.join(self.user.home, "Documents")
        os.makedirs(documents, exist_ok=True)
        with open(os.path.join(documents, "letter"), "w") as f:
            f.write("mine")
        for name in (documents, os.path.join(documents, "letter")):
            os.chown(name, self.user.uid, self.user.gid)
        os.symlink(documents, os.path.join(game, "Data", "Documents"))
        mine, etc = tree_digest(self.user.home), os.stat("/etc")
        self.assertEqual(agent.run(1, {"delete_folder": {"folder_path": game}}), 3)
        self.assertFalse(os.path.lexists(game))
        self.assertEqual(tree_digest(self.user.home), mine)
        self.assertEqual(tree_digest(self.other.home), before)
        self.assertEqual((os.stat("/etc").st_mode, os.stat("/etc").st_uid), (etc.st_mode, etc.st_uid))

    def test_paths_of_the_system_are_refused(self):
        agent = self.start(PROBE, "sudo")
        # Commands that would change nothing even if the guard let them through.
        for body in ({"create_folder": {"folder_path": "/"}},
                     {"fix_file_attributes": {"file_path": "/etc/duvaz-e2e-missing", "file_attributes": 32}},
                     {"fix_file_attributes": {"file_path": "/usr/lib/duvaz-e2e-missing", "file_attributes": 32}},
                     {"create_folder": {"folder_path": "/proc/duvaz-e2e"}}):
            self.assertEqual(agent.run(1, body), 4, body)
        errors = agent.log("Logs/AgentErrors")
        for path in ("/", "/etc/duvaz-e2e-missing", "/usr/lib/duvaz-e2e-missing", "/proc/duvaz-e2e"):
            self.assertIn('path="%s" (a folder of the system)' % path, errors)

        # A program in a folder others may write to is not run as root.
        world = os.path.join(self.game_folder(), "world")
        os.makedirs(world)
        os.chmod(world, 0o777)
        program = os.path.join(world, "run")
        with open(program, "w") as f:
            f.write("#!/bin/sh\ntouch \"$0.ran\"\n")
        os.chmod(program, 0o755)
        self.assertEqual(agent.run(1, {"execute": {"binary_path": program, "blocking": True}}), 4)
        self.assertFalse(os.path.exists(program + ".ran"))

    def test_test_mode_ends_after_the_first_success(self):
        agent = self.start(PROBE, "sudo", args=["--testagentadmin"])
        self.assertEqual(agent.run(1, {"create_folder": {"folder_path": "/proc/duvaz-e2e"}}), 4)
        child = self.elevated_child(agent)
        self.assertFalse(wait_gone(child["pid"], 1), "a failed command does not end it")
        self.assertEqual(agent.run(1, {"ping_task": {}}), 3)
        self.assertTrue(wait_gone(child["pid"], 10))

    def test_every_command_puts_the_idle_end_off(self):
        agent = self.start(PROBE, "sudo", idle_ms=2000)
        self.assertEqual(agent.run(1, {"ping_task": {}}), 3)
        child = self.elevated_child(agent)
        for _ in range(8):  # 4 s of commands, each well inside the idle time of the one before
            self.assertEqual(agent.run(2, {"create_folder": {"folder_path": "/proc/duvaz-e2e"}}), 4)
            time.sleep(0.5)
        self.assertFalse(wait_gone(child["pid"], 0.1))
        self.assertTrue(wait_gone(child["pid"], 10))

    def test_ends_when_its_agent_ends(self):
        agent = self.start(PROBE, "sudo")
        self.assertEqual(agent.run(1, {"ping_task": {}}), 3)
        child = self.elevated_child(agent)
        agent.stop()
        gone = time.monotonic()
        self.assertTrue(wait_gone(child["pid"], 10))
        self.assertLess(time.monotonic() - gone, 5)
        self.assertIn("has ended; this agent ends too", agent.log())


if __name__ == "__main__":
    if not agent_e2e.BUNDLE or not PROBE:
        sys.exit("DUVAZ_BUNDLE and DUVAZ_PROBE_BUNDLE must name the built bundles")
    unittest.main()
