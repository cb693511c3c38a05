#!/usr/bin/env python3
"""End-to-end tests of what "/admin" of the elevated agent takes: the agent program runs as root with
"--adminport=", for a test user made for the run; its parent is the probe (DuvazProbe.app: the agent
with a driver) running the very same program file as that user, which takes the registration and
posts bodies the agent's own client never sends (several commands, names in other letter case) as
they are. The test reads the elevated agent's token to show that no other sender is obeyed, and a
stand-in that merely listens on a port (elevated_parent.py) is shown to be no parent. What the
elevated agent does for its agent, reached through the real client, is in elevated_client_e2e.py.
Needs root (skipped otherwise)."""
import json
import os
import pwd
import queue
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_e2e  # noqa: E402
from agent_e2e import Agent, request  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
PROBE = os.environ.get("DUVAZ_PROBE_BUNDLE", "")


def pipe_request(agent, method, path, token, body):
    """One request over the agent's pipe (named in its log); the status of the reply."""
    found = re.search(r"\(pipe (.+?)\)\.\n", agent.log())
    assert found, agent.log()
    message = b"\0".join([method.encode(), path.encode(),
                          ("Authorization:%s\npid:%d\nmimetype: JSON\n" % (token, os.getpid())).encode(),
                          body.encode()]) + b"\0"
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as client:
        client.settimeout(10)
        client.connect(found.group(1))
        client.sendall(struct.pack("=I", len(message)) + message)
        header = b""
        while len(header) < 4:
            header += client.recv(4 - len(header))
        (length,) = struct.unpack("=I", header)
        reply = b""
        while len(reply) < length:
            reply += client.recv(length - len(reply))
    return struct.unpack("=i", reply[:4])[0]


def copy_bundle(bundle, folder):
    """A copy of the bundle as folder/Duvaz.app with its program named Duvaz; the program's real path."""
    target = os.path.join(folder, "Duvaz.app")
    shutil.copytree(bundle, target, symlinks=True)
    macos = os.path.join(target, "Contents", "MacOS")
    for name in os.listdir(macos):
        if name != "Duvaz":
            os.rename(os.path.join(macos, name), os.path.join(macos, "Duvaz"))
    return os.path.realpath(os.path.join(macos, "Duvaz"))


SUDO_USERS = "/etc/duvaz/sudo-users.d"


def remove_empty_folders(folder):
    """The folder and the one above it, where nothing is left in them (another test may use them)."""
    for path in (folder, os.path.dirname(folder)):
        try:
            os.rmdir(path)
        except OSError:
            return


def stop_driven(process, reader):
    """Ends a process driven through its standard input and read by the thread reader."""
    if process.poll() is None:
        process.kill()
        process.wait()
    if not process.stdin.closed:
        process.stdin.close()
    reader.join(10)  # the end of the output ends it
    if not process.stdout.closed:
        process.stdout.close()


class TestUser:
    """An account of its own with its home in a temporary folder, removed at the end."""

    def __init__(self, suffix=""):
        self.base = tempfile.mkdtemp(prefix="duvaz-elevated-user-")
        os.chmod(self.base, 0o755)
        self.home = os.path.join(self.base, "home")
        self.name = "duvaz-e%d%s" % (os.getpid(), suffix)
        for _ in range(50):  # another test may hold the account database for a moment
            if subprocess.run(["useradd", "-M", "-N", "-g", "nogroup", "-d", self.home, "-s", "/usr/sbin/nologin",
                               self.name], stderr=subprocess.DEVNULL).returncode == 0:
                break
            time.sleep(0.1)
        entry = pwd.getpwnam(self.name)
        self.uid, self.gid = entry.pw_uid, entry.pw_gid
        os.makedirs(os.path.join(self.home, "Desktop"))
        for folder in (self.home, os.path.join(self.home, "Desktop")):
            os.chown(folder, self.uid, self.gid)

    def remove(self):
        for _ in range(50):
            if subprocess.run(["userdel", self.name], stderr=subprocess.DEVNULL).returncode == 0:
                break
            time.sleep(0.1)
        shutil.rmtree(self.base, ignore_errors=True)


class Parent:
    """The probe as the test user, from a copy of its bundle that the elevated agent runs too. Each
    post hands a body to the probe, which sends it as it is to "/admin" of its registered elevated
    agent."""

    def __init__(self, user, folder):
        self.root = folder
        self.bundle_folder = os.path.join(folder, "b")
        self.program = copy_bundle(PROBE, self.bundle_folder)
        with open(os.path.join(folder, "Settings.xml"), "w") as f:
            f.write(agent_e2e.SETTINGS)
        for top, folders, files in os.walk(folder):
            for name in [top] + [os.path.join(top, entry) for entry in folders + files]:
                os.lchown(name, user.uid, user.gid)
        asked_port = agent_e2e.port_to_try()
        self.port = None  # the probe's start line names it
        environment = dict(os.environ)
        environment.update(HOME=folder, XDG_CONFIG_HOME=os.path.join(folder, "config"),
                           XDG_DATA_HOME=os.path.join(folder, "data"), XDG_CACHE_HOME=os.path.join(folder, "cache"),
                           TMPDIR=folder, PATH=os.path.join(folder, "no-tools"))
        self.records = queue.Queue()
        self.lines = []
        self.process = subprocess.Popen(
            [self.program, "--port=%d" % asked_port, "--db_path=%s" % os.path.join(folder, "agent.db")], cwd=folder,
            env=environment, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
            user=user.uid, group=user.gid, extra_groups=[])
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        # Its output comes in blocks: the port is the one its fresh folder's port file names.
        self.port = agent_e2e.wait_port_file(folder, self.process)
        # This test runs as root: the probe believes its "pid:" claim only because the socket is root's.
        status, body = request(self.port, "GET", "/agent", headers={"pid": str(os.getpid())})
        assert status == 200, (status, body)
        answer = json.loads(body)
        assert int(answer["pid"]) == self.process.pid, ("another agent answers on port %d" % self.port, body)
        self.token = answer["authorization"]

    def _read(self):
        for line in self.process.stdout:
            self.lines.append(line)
            if line.startswith("PROBE "):
                self.records.put(json.loads(line[len("PROBE "):]))

    def children(self):
        status, body = request(self.port, "GET", "/spawned", self.token)
        assert status == 200, (status, body)
        return list(json.loads(body).get("spawned", {}).values())

    def post(self, body):
        """The status and the parsed answer of POST /admin from the parent; the token it went with
        is kept in self.sent_token."""
        self.process.stdin.write("post %s\n" % (body if isinstance(body, str) else json.dumps(body)))
        self.process.stdin.flush()
        record = self.records.get(timeout=60)
        self.sent_token = record.get("token")
        try:
            parsed = json.loads(record.get("answer") or "{}")
        except ValueError:
            parsed = record.get("answer")
        return record["code"], parsed

    def stop(self):
        stop_driven(self.process, self.reader)


class StandIn:
    """elevated_parent.py as the test user: answers GET "/agent" and takes a registration as a parent
    would, but is no agent program."""

    def __init__(self, user, folder):
        script = os.path.join(folder, "elevated_parent.py")
        shutil.copy(os.path.join(HERE, "elevated_parent.py"), script)
        os.chmod(script, 0o755)
        self.process = subprocess.Popen(
            ["setpriv", "--reuid=%d" % user.uid, "--regid=%d" % user.gid, "--clear-groups", sys.executable, script],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, cwd=folder)
        self.port = json.loads(self.process.stdout.readline())["listening"]

    def stop(self):
        """What it printed after its first line (a registration, had it got one)."""
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        if not self.process.stdout.closed:
            self.process.stdin.close()
            self.said = self.process.stdout.read()
            self.process.stdout.close()
        return self.said


@unittest.skipUnless(os.geteuid() == 0, "the elevated agent runs as root")
class ElevatedAgentTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.user = TestUser()

    @classmethod
    def tearDownClass(cls):
        cls.user.remove()

    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="duvaz-elevated-e2e-")
        self.addCleanup(shutil.rmtree, self.scratch, True)
        os.chmod(self.scratch, 0o755)
        self.game = os.path.join(self.scratch, "game")
        os.makedirs(self.game)
        os.chown(self.game, self.user.uid, self.user.gid)
        parent_folder = os.path.join(self.scratch, "parent")
        os.makedirs(parent_folder)
        self.parent = Parent(self.user, parent_folder)
        self.agents = []
        self.pids = []  # elevated agents started by others than the test

    def tearDown(self):
        for agent in self.agents:
            agent.stop()
        for pid in self.pids:
            try:
                os.kill(pid, 9)
            except OSError:
                pass
        self.parent.stop()
        for agent in self.agents:
            shutil.rmtree(agent.root, ignore_errors=True)
        shutil.rmtree(self.scratch, ignore_errors=True)

    def start_elevated(self, *args, port=None):
        """The elevated agent from the parent's own program file and folder (their logs are one), with
        the environment pkexec gives it, for the agent on port (the parent's by default)."""
        agent = Agent(root=self.parent.root, args=["--adminport=%d" % (port or self.parent.port)] + list(args),
                      env={"PKEXEC_UID": str(self.user.uid)})
        self.agents.append(agent)
        return agent

    def start_registered(self, *args):
        agent = self.start_elevated(*args)
        agent.wait_ready()
        deadline = time.monotonic() + 15
        while not self.parent.children():
            self.assertLess(time.monotonic(), deadline, agent.stdout())
            time.sleep(0.05)
        (child,) = self.parent.children()
        self.assertEqual(int(child["pid"]), agent.process.pid)
        self.assertIs(child["admin"], True)
        # Its start ends once the registration's answer came: then the idle timer is set.
        while '"forced shutdown event"' not in agent.log():
            self.assertLess(time.monotonic(), deadline, agent.stdout())
            self.assertIsNone(agent.process.poll(), agent.stdout())
            time.sleep(0.05)
        return agent

    def test_only_the_first_command_of_a_body_runs_and_names_are_exact(self):
        self.start_registered()
        made = os.path.join(self.game, "Data", "Saves")
        two = {"create_folder": {"folder_path": made}, "delete_folder": {"folder_path": self.game}}
        self.assertEqual(self.parent.post(two), (200, {}))
        self.assertTrue(os.path.isdir(made))
        # Refused with 400 (the agent's transport reports no more than that it was no success).
        self.assertNotEqual(self.parent.post({"Create_Folder": {"folder_path": os.path.join(self.game, "x")}})[0], 200)
        self.assertFalse(os.path.exists(os.path.join(self.game, "x")))

    def test_only_the_parent_is_obeyed(self):
        agent = self.start_registered()
        self.assertEqual(self.parent.post({"ping_task": {}}), (200, {}))
        token = self.parent.sent_token
        made = os.path.join(self.game, "from-the-test")
        body = json.dumps({"create_folder": {"folder_path": made}})
        # This test process holds the right token but is not the parent.
        status, _ = request(agent.port, "POST", "/admin", token, body, headers={"pid": str(self.parent.process.pid)})
        self.assertEqual(status, 403)
        # Neither is another process of the parent's user.
        curl = shutil.which("curl")
        if curl:
            result = subprocess.run(
                ["setpriv", "--reuid=%d" % self.user.uid, "--regid=%d" % self.user.gid, "--clear-groups", curl,
                 "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H", "Authorization: " + token, "--data", body,
                 "http://127.0.0.1:%d/admin" % agent.port], capture_output=True, text=True)
            self.assertIn(result.stdout, ("401", "403"))  # the front end may refuse it before "/admin" does
        # Nor over the agent's pipe, where the socket's credentials name this process.
        self.assertIn(pipe_request(agent, "POST", "/admin", token, body), (401, 403))
        self.assertFalse(os.path.exists(made))
        self.assertIn("Refused POST /admin", agent.log("Logs/AgentErrors"))
        self.assertEqual(self.parent.post(body), (200, {}))
        self.assertTrue(os.path.isdir(made))

    def wait_log(self, text, name="Logs/AgentErrors", timeout=45):
        deadline = time.monotonic() + timeout
        while text not in self.parent_log(name):
            self.assertLess(time.monotonic(), deadline, "no %r in %s" % (text, self.parent_log(name)))
            time.sleep(0.1)

    def parent_log(self, name):
        return agent_e2e.bundle_logs(self.parent.bundle_folder, name)

    def test_a_listener_that_is_not_this_program_is_no_parent(self):
        # A process of the user that answers as a parent would, on the port the elevated agent is given.
        stand_in = StandIn(self.user, self.scratch)
        try:
            self.start_elevated(port=stand_in.port)
            self.wait_log("did not start this agent; no token is handed to it")
        finally:
            said = stand_in.stop()
        self.assertNotIn("registered", said, "the stand-in got the elevated agent's token")

    def run_helper(self, command):
        """Runs the elevation helper, which must start the agent; its output goes to a file, since the
        agent it starts keeps what it inherits."""
        with tempfile.TemporaryFile() as output:
            code = subprocess.run(command + ["--turnstileadmin", "--adminport=%d" % self.parent.port],
                                  stdout=output, stderr=output, timeout=60).returncode
            output.seek(0)
            self.assertEqual(code, 0, output.read())  # it started the agent, which decides for itself

    @unittest.skipUnless(shutil.which("sudo"), "needs sudo")
    def test_a_nopasswd_rule_for_the_program_gives_its_user_nothing(self):
        # The rule an older set-up asked for: the program with any arguments, without a password.
        rule = "/etc/sudoers.d/duvaz-e2e-rule-%d" % os.getpid()
        with open(rule, "w") as f:
            f.write("%s ALL=(root) NOPASSWD: %s\n" % (self.user.name, os.path.realpath(self.parent.program)))
        os.chmod(rule, 0o440)
        stand_in = StandIn(self.user, self.scratch)
        marker = os.path.join(self.game, "ran-as-root")
        program = os.path.join(self.game, "run")
        with open(program, "w") as f:
            f.write("#!/bin/sh\nid -u > %s\n" % marker)
        os.chmod(program, 0o755)
        os.chown(program, self.user.uid, self.user.gid)
        acknowledged = None
        try:
            as_user = ["setpriv", "--reuid=%d" % self.user.uid, "--regid=%d" % self.user.gid, "--clear-groups",
                       shutil.which("sudo"), "-n", os.path.realpath(self.parent.program)]
            # Straight to an elevated agent for a listener of the user's own, or through the helper for
            # the user's real agent: neither serves.
            direct = subprocess.run(as_user + ["--adminport=%d" % stand_in.port], capture_output=True, text=True,
                                    timeout=60)
            self.assertNotEqual(direct.returncode, 0)
            self.wait_log("does not serve as an elevated agent: no file of /etc/duvaz/sudo-users.d")
            self.run_helper(as_user)  # the helper started it; the agent ends at once
            deadline = time.monotonic() + 20
            while self.parent_log("Logs/AgentErrors").count("does not serve as an elevated agent") < 2:
                self.assertLess(time.monotonic(), deadline, self.parent_log("Logs/AgentErrors"))
                time.sleep(0.1)
            self.assertEqual(self.parent.children(), [])
            for body in ({"execute": {"binary_path": program, "blocking": True}},
                         {"create_folder": {"folder_path": os.path.join(self.game, "never")}}):
                self.assertEqual(self.parent.post(body)[0], 0, "no elevated agent to post to")
            self.assertFalse(os.path.exists(marker))
            self.assertFalse(os.path.exists(os.path.join(self.game, "never")))
            self.assertNotIn("registered", stand_in.stop())

            # An administrator who names the user knowingly gives that user an elevated agent.
            os.makedirs(SUDO_USERS, mode=0o755, exist_ok=True)
            acknowledged = os.path.join(SUDO_USERS, "duvaz-e2e-%d" % os.getpid())
            with open(acknowledged, "w") as f:
                f.write("# gives root to\n%s\n" % self.user.name)
            self.run_helper(as_user)
            deadline = time.monotonic() + 20
            while not self.parent.children():
                self.assertLess(time.monotonic(), deadline, self.parent_log("Logs/AgentErrors"))
                time.sleep(0.1)
            (child,) = self.parent.children()
            self.pids.append(int(child["pid"]))
            made = os.path.join(self.game, "made-as-root")
            self.assertEqual(self.parent.post({"create_folder": {"folder_path": made}}), (200, {}))
            self.assertTrue(os.path.isdir(made))
        finally:
            stand_in.stop()
            os.remove(rule)
            if acknowledged:
                os.remove(acknowledged)
                remove_empty_folders(SUDO_USERS)

if __name__ == "__main__":
    if not agent_e2e.BUNDLE or not PROBE:
        sys.exit("DUVAZ_BUNDLE and DUVAZ_PROBE_BUNDLE must name the built bundles")
    unittest.main()
