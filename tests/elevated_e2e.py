#!/usr/bin/env python3
"""End-to-end tests of what "/admin" of the elevated agent takes: the real agent program runs as root
with "--adminport=", for a test user made for the run; its parent is a stand-in (elevated_parent.py)
that runs as that user, takes the registration and sends bodies the agent's own client never sends
(several commands, names in other letter case), and lets the test hold the elevated agent's token to
show that no other sender is obeyed. What the elevated agent does for its agent, reached through the
real client, is in elevated_client_e2e.py. Needs root (skipped otherwise)."""
import json
import os
import pwd
import re
import shutil
import socket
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

    def test_only_the_first_command_of_a_body_runs_and_names_are_exact(self):
        self.start_elevated()
        made = os.path.join(self.game, "Data", "Saves")
        two = {"create_folder": {"folder_path": made}, "delete_folder": {"folder_path": self.game}}
        self.assertEqual(self.parent.post(two), (200, {}))
        self.assertTrue(os.path.isdir(made))
        self.assertEqual(self.parent.post({"Create_Folder": {"folder_path": os.path.join(self.game, "x")}}),
                         (400, {"error": 2311}))
        self.assertFalse(os.path.exists(os.path.join(self.game, "x")))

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

if __name__ == "__main__":
    if not agent_e2e.BUNDLE:
        sys.exit("DUVAZ_BUNDLE must name the built Duvaz.app")
    unittest.main()
