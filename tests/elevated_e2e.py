#!/usr/bin/env python3
"""End-to-end tests of the elevated agent: the real agent program runs as root with "--adminport=",
for a test user made for the run; its parent is a stand-in (elevated_parent.py) that runs as that
user, takes the registration and sends "/admin" commands. Every file the commands touch lies in
temporary folders; paths the agent must refuse are sent only with commands that would change
nothing even if they got through. Needs root (skipped otherwise)."""
import json
import os
import pwd
import re
import shutil
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_e2e  # noqa: E402
from agent_e2e import Agent, request  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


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


class TestUser:
    """An account of its own with its home in a temporary folder, removed at the end."""

    def __init__(self):
        self.base = tempfile.mkdtemp(prefix="duvaz-elevated-user-")
        os.chmod(self.base, 0o755)
        self.home = os.path.join(self.base, "home")
        self.name = "duvaz-e%d" % os.getpid()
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
    """elevated_parent.py as the test user."""

    def __init__(self, user, folder):
        script = os.path.join(folder, "elevated_parent.py")
        shutil.copy(os.path.join(HERE, "elevated_parent.py"), script)
        os.chmod(script, 0o755)
        self.process = subprocess.Popen(
            ["setpriv", "--reuid=%d" % user.uid, "--regid=%d" % user.gid, "--clear-groups", sys.executable, script],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, cwd=folder)
        self.listening = self.read()
        self.port = self.listening["listening"]

    def read(self):
        line = self.process.stdout.readline()
        assert line, "the stand-in parent ended"
        return json.loads(line)

    def post(self, body):
        """The status and the parsed answer of POST /admin from the parent."""
        self.process.stdin.write((body if isinstance(body, str) else json.dumps(body)) + "\n")
        self.process.stdin.flush()
        answer = self.read()
        try:
            parsed = json.loads(answer["body"]) if answer["body"] else {}
        except ValueError:
            parsed = answer["body"]
        return answer["status"], parsed

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.process.stdin.close()
        self.process.stdout.close()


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
        os.chmod(self.scratch, 0o755)
        self.game = os.path.join(self.scratch, "game")
        os.makedirs(self.game)
        os.chown(self.game, self.user.uid, self.user.gid)
        self.parent = Parent(self.user, self.scratch)
        self.agents = []

    def tearDown(self):
        for agent in self.agents:
            agent.stop()
        self.parent.stop()
        for agent in self.agents:
            shutil.rmtree(agent.root, ignore_errors=True)
        shutil.rmtree(self.scratch, ignore_errors=True)

    def start_elevated(self, *args, idle_ms=None):
        root = tempfile.mkdtemp(prefix="duvaz-e2e-")
        shutil.copytree(agent_e2e.BUNDLE, os.path.join(root, "b", "Duvaz.app"))
        settings = agent_e2e.SETTINGS
        if idle_ms is not None:
            settings = settings.replace("</settings>", '<setting name="admin_idle_ms" value="%d"/>\n</settings>' % idle_ms)
        with open(os.path.join(root, "Settings.xml"), "w") as f:
            f.write(settings)
        # The elevation tool names the user it elevated for.
        agent = Agent(root=root, args=["--adminport=%d" % self.parent.port] + list(args),
                      env={"PKEXEC_UID": str(self.user.uid)})
        self.agents.append(agent)
        agent.wait_ready()
        registration = self.parent.read()
        self.assertEqual(registration["registered"], agent.process.pid)
        self.assertIs(registration["admin"], True)
        # Its start ends once the registration's answer came: then the idle timer is set.
        deadline = time.monotonic() + 15
        while '"forced shutdown event"' not in agent.log():
            self.assertLess(time.monotonic(), deadline, agent.stdout())
            self.assertIsNone(agent.process.poll(), agent.stdout())
            time.sleep(0.05)
        return agent, registration["token"]

    def test_commands_of_the_parent_run_as_its_user(self):
        agent, _ = self.start_elevated()
        made = os.path.join(self.game, "Data", "Saves")
        self.assertEqual(self.parent.post({"create_folder": {"folder_path": made}}), (200, {}))
        for folder in (os.path.join(self.game, "Data"), made):
            status = os.stat(folder)
            self.assertEqual(status.st_uid, self.user.uid, folder)
            self.assertEqual(stat.S_IMODE(status.st_mode), 0o755, folder)

        # Only the first command of a body runs; names are exact.
        two = {"create_folder": {"folder_path": os.path.join(self.game, "one")},
               "delete_folder": {"folder_path": made}}
        self.assertEqual(self.parent.post(two), (200, {}))
        self.assertTrue(os.path.isdir(made))
        self.assertEqual(self.parent.post({"Create_Folder": {"folder_path": made}}), (400, {"error": 2311}))

        # The desktop is the user's, not root's: a launcher appears there, owned by the user.
        desktop = os.path.join(self.user.home, "Desktop")
        link = {"create_link": {"target": self.game, "link": os.path.join(desktop, "Game")}}
        self.assertEqual(self.parent.post(link), (200, {}))
        launcher = os.path.join(desktop, "Game.desktop")
        self.assertEqual(os.stat(launcher).st_uid, self.user.uid)
        with open(launcher) as f:
            self.assertIn("X-Duvaz-Target=%s\n" % self.game, f.read())

        # A link to /etc inside the game folder is not followed by the permission repair.
        os.symlink("/etc", os.path.join(self.game, "etc"))
        etc_mode = os.stat("/etc").st_mode
        self.assertEqual(self.parent.post({"fix_folder_permissions": {"folder_path": self.game}}), (200, {}))
        self.assertEqual(stat.S_IMODE(os.stat(made).st_mode), 0o777)
        self.assertEqual(os.stat("/etc").st_mode, etc_mode)

        # Deleting under the game folder, and the desktop link to what went.
        for name in ("a.log", "Data/b.log", "Data/Saves/save1", "Data/other"):
            with open(os.path.join(self.game, name), "w") as f:
                f.write("x")
        deletion = {"delete_folder": {"root": self.game, "relative_paths": ["*.log", "Data"],
                                      "exclusions": ["Data/Saves"]}}
        self.assertEqual(self.parent.post(deletion), (200, {}))
        self.assertFalse(os.path.exists(os.path.join(self.game, "a.log")))
        self.assertEqual(sorted(os.listdir(os.path.join(self.game, "Data"))), ["Saves"])
        self.assertEqual(os.listdir(made), ["save1"])
        self.assertIsNone(agent.process.poll())

    def test_paths_of_the_system_are_refused(self):
        agent, _ = self.start_elevated()
        # Commands that would change nothing even if the guard let them through.
        for body in ({"create_folder": {"folder_path": "/"}},
                     {"fix_file_attributes": {"file_path": "/etc/duvaz-e2e-missing", "file_attributes": 32}},
                     {"fix_file_attributes": {"file_path": "/usr/lib/duvaz-e2e-missing", "file_attributes": 32}},
                     {"create_folder": {"folder_path": "/proc/duvaz-e2e"}}):
            self.assertEqual(self.parent.post(body), (200, {"error": 2115}), body)
        errors = agent.log("Logs/AgentErrors")
        for path in ("/", "/etc/duvaz-e2e-missing", "/usr/lib/duvaz-e2e-missing", "/proc/duvaz-e2e"):
            self.assertIn('path="%s" (a folder of the system)' % path, errors)

        # A program in a folder others may write to is not run as root.
        world = os.path.join(self.scratch, "world")
        os.makedirs(world)
        os.chmod(world, 0o777)
        program = os.path.join(world, "run")
        with open(program, "w") as f:
            f.write("#!/bin/sh\ntouch \"$0.ran\"\n")
        os.chmod(program, 0o755)
        self.assertEqual(self.parent.post({"execute": {"binary_path": program, "blocking": True}}),
                         (200, {"error": 2115}))
        self.assertFalse(os.path.exists(program + ".ran"))

    def test_only_the_parent_is_obeyed(self):
        agent, token = self.start_elevated()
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
        self.assertEqual(pipe_request(agent, "POST", "/admin", token, body), 403)
        self.assertFalse(os.path.exists(made))
        self.assertIn("Refused POST /admin", agent.log("Logs/AgentErrors"))
        self.assertEqual(self.parent.post(body), (200, {}))
        self.assertTrue(os.path.isdir(made))

    def test_test_mode_ends_after_the_first_success(self):
        agent, _ = self.start_elevated("--testagentadmin")
        self.assertEqual(self.parent.post({"create_folder": {"folder_path": "/proc/duvaz-e2e"}}),
                         (200, {"error": 2115}))
        self.assertIsNone(agent.wait_exit(1))
        self.assertEqual(self.parent.post({"ping_task": {}}), (200, {}))
        self.assertEqual(agent.wait_exit(10), 0, agent.stdout())

    def test_every_command_puts_the_idle_end_off(self):
        agent, _ = self.start_elevated(idle_ms=2000)
        for _ in range(8):  # 4 s of commands, each well inside the idle time of the one before
            self.assertEqual(self.parent.post({"create_folder": {"folder_path": "/proc/duvaz-e2e"}}),
                             (200, {"error": 2115}))
            time.sleep(0.5)
        self.assertIsNone(agent.process.poll())
        self.assertEqual(agent.wait_exit(10), 0, agent.stdout())

    def test_ends_when_the_parent_ends(self):
        agent, _ = self.start_elevated()
        self.parent.stop()
        gone = time.monotonic()
        self.assertEqual(agent.wait_exit(10), 0, agent.stdout())
        self.assertLess(time.monotonic() - gone, 5)
        self.assertIn("has ended; this agent ends too", agent.log())


if __name__ == "__main__":
    if not agent_e2e.BUNDLE:
        sys.exit("DUVAZ_BUNDLE must name the built Duvaz.app")
    unittest.main()
