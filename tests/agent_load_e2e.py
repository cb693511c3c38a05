#!/usr/bin/env python3
"""End-to-end tests of the agent under real use: admission of other users' clients, one agent per
folder, changes that survive a kill right after their reply, a full disk, a burst of clients, and a
stop with the analytics service out of reach. Each test starts the real bundle in temporary folders,
as agent_e2e.py does."""
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agent_e2e import (BUNDLE, SETTINGS, Agent, AgentTestCase, hold_default_ports, port_to_try,  # noqa: E402
                       read_until_closed, request)

NOBODY = 65534


def prepared_root(extra_settings="", analytics_url=None):
    """An agent folder with its own copy of the bundle and settings (with extra setting elements)."""
    root = tempfile.mkdtemp(prefix="duvaz-load-")
    shutil.copytree(BUNDLE, os.path.join(root, "b", "Duvaz.app"))
    text = SETTINGS.replace("</settings>", extra_settings + "</settings>")
    if analytics_url is not None:
        text = text.replace('name="analytics_url" value="http://127.0.0.1:9"',
                            'name="analytics_url" value="%s"' % analytics_url)
    with open(os.path.join(root, "Settings.xml"), "w") as f:
        f.write(text)
    return root


def setting(name, value):
    return '<setting name="%s" value="%s"/>\n' % (name, value)


def pipe_of(agent, timeout=10):
    """The path of the agent's pipe, once it has made it (just after its HTTP port listens)."""
    deadline = time.monotonic() + timeout
    while True:
        names = [name for name in os.listdir(agent.root) if name.endswith(".%d.pipe" % agent.port)]
        if names or time.monotonic() > deadline:
            assert len(names) == 1, os.listdir(agent.root)
            return os.path.join(agent.root, names[0])
        time.sleep(0.02)


def count_entries(folder):
    try:
        return len(os.listdir(folder))
    except FileNotFoundError:
        return -1


class LoadTest(AgentTestCase):
    def setUp(self):
        super().setUp()
        self.roots = []

    def tearDown(self):
        super().tearDown()
        for root in self.roots:
            shutil.rmtree(root, ignore_errors=True)

    def root(self, extra_settings="", analytics_url=None):
        root = prepared_root(extra_settings, analytics_url)
        self.roots.append(root)
        return root

    def kill(self, agent):
        agent.process.kill()
        agent.process.wait()
        agent.out.close()
        self.agents.remove(agent)

    @unittest.skipUnless(os.geteuid() == 0, "needs the superuser to run a client as another user")
    def test_a_client_of_another_user_is_refused(self):
        agent = self.start(root=self.root())
        # curl, a program any user may run, asks for a token.
        client = ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "http://127.0.0.1:%d/agent" % agent.port]
        as_nobody = subprocess.run(client, user=NOBODY, group=NOBODY, extra_groups=[], capture_output=True,
                                   text=True, timeout=30)
        self.assertEqual(as_nobody.stdout.strip(), "401", as_nobody.stderr)
        self.assertIn("Refused a client of another user: process ", agent.log("Logs/AgentErrors"))
        self.assertIn("runs as user %d" % NOBODY, agent.log("Logs/AgentErrors"))
        # The agent's own user is admitted.
        as_root = subprocess.run(client, capture_output=True, text=True, timeout=30)
        self.assertEqual(as_root.stdout.strip(), "200", as_root.stderr)

    @unittest.skipUnless(os.geteuid() == 0, "needs the superuser to run the agent as another user")
    def test_the_superusers_client_is_admitted_by_a_normal_users_agent(self):
        agent = self.start(root=self.root(), user=NOBODY)
        # This process is the superuser's: the agent cannot see its open files, so it names itself.
        status, body = request(agent.port, "GET", "/agent", headers={"pid": str(os.getpid())})
        self.assertEqual(status, 200, body)
        token = json.loads(body)["authorization"]
        self.assertEqual(request(agent.port, "GET", "/", token=token)[0], 200)
        # One that does not name itself is refused, with a line that says how to be admitted.
        client = ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "http://127.0.0.1:%d/agent" % agent.port]
        unnamed = subprocess.run(client, capture_output=True, text=True, timeout=30)
        self.assertEqual(unnamed.stdout.strip(), "401", unnamed.stderr)
        self.assertIn("Refused a client of user 0: its process cannot be found (a client of the superuser names "
                      "its process id in a \"pid:\" header)", agent.log("Logs/AgentErrors"))
        # Another user's client is refused and named, whether or not it names a process.
        daemon = 1
        for extra in ([], ["-H", "pid: %d" % os.getpid()]):
            other = subprocess.run(client + extra, user=daemon, group=daemon, extra_groups=[], capture_output=True,
                                   text=True, timeout=30)
            self.assertEqual(other.stdout.strip(), "401", other.stderr)
        self.assertIn("Refused a client of user %d: its process cannot be found; this agent admits only its own user "
                      "and the superuser." % daemon, agent.log("Logs/AgentErrors"))

    def test_two_agents_started_together_leave_one(self):
        root = self.root()
        port = port_to_try()
        for attempt in range(20):
            with self.subTest(attempt=attempt):
                pair = [Agent(root=root, port=port) for _ in range(2)]
                self.agents.extend(pair)
                deadline = time.monotonic() + 20
                while all(a.process.poll() is None for a in pair) and time.monotonic() < deadline:
                    time.sleep(0.02)
                ended = [a for a in pair if a.process.poll() is not None]
                running = [a for a in pair if a.process.poll() is None]
                self.assertEqual((len(ended), len(running)), (1, 1), [a.stdout() for a in pair])
                self.assertEqual(ended[0].process.returncode, 0, ended[0].stdout())
                running[0].wait_ready()
                self.assertIn("already runs on port %d" % running[0].port, ended[0].stdout())
                status, body = request(running[0].port, "GET", "/agent")
                self.assertEqual(status, 200, body)
                self.assertEqual(json.loads(body)["pid"], running[0].process.pid)
                running[0].process.send_signal(signal.SIGTERM)
                self.assertEqual(running[0].wait_exit(10), 0, running[0].stdout())
                for agent in pair:
                    agent.stop()

    def test_a_killed_agents_pipe_is_removed_by_the_next(self):
        root = self.root()
        first = self.start(root=root)
        first_pipe = pipe_of(first)
        self.kill(first)
        self.assertTrue(os.path.exists(first_pipe), "a killed agent leaves its pipe behind")
        second = self.start(root=root)
        pipe_of(second)
        self.assertFalse(os.path.exists(first_pipe))

    def test_acknowledged_changes_survive_a_kill(self):
        root = self.root()
        # One port asked for throughout; between a kill and the next start another test's agent may
        # take it, and the next agent then listens elsewhere: the test follows the agent, not the number.
        port = port_to_try()
        db_path = os.path.join(root, "agent.db")
        expected = None
        for attempt in range(50):
            with self.subTest(attempt=attempt):
                told, expected = expected, None  # unknown until this attempt's change is told 200
                try:
                    expected = self.change_and_kill(root, port, db_path, told, attempt % 2 == 0)
                finally:
                    # A failed attempt's agent would hold the folder and fail every later one.
                    for agent in [a for a in self.agents if a.root == root]:
                        self.kill(agent)

    def change_and_kill(self, root, port, db_path, expected, value):
        agent = self.start(root=root, port=port, db_path=db_path)
        token = agent.token()
        status, body = request(agent.port, "GET", "/agent", token)
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body)["pid"], agent.process.pid)
        if expected is not None:
            self.assertIs(json.loads(body)["opt_in_feedback"], expected, "a change told 200 was lost")
        status, body = request(agent.port, "POST", "/agent", token, body=json.dumps({"opt_in_feedback": value}))
        self.assertEqual(status, 200, body)
        self.kill(agent)  # at once after the reply
        self.assertIs(agent.saved_state()["opt_in_feedback"], value)
        return value

    def test_a_change_survives_a_kill_when_another_agent_took_the_port_meanwhile(self):
        # Between a kill and the next start the port is free, and another test's agent may take it:
        # the next agent of this folder moves on to another port and holds the change; the agent on
        # the old number, which a test that trusted the number would ask, knows nothing of it.
        hold_default_ports(self)  # the next agent moves on to them
        root = self.root()
        db_path = os.path.join(root, "agent.db")
        first = self.start(root=root, db_path=db_path)
        token = first.token()
        status, body = request(first.port, "POST", "/agent", token, body='{"opt_in_feedback": true}')
        self.assertEqual(status, 200, body)
        self.kill(first)
        other = self.start(root=self.root(), port=first.port)
        following = self.start(root=root, port=other.port, db_path=db_path)
        self.assertNotEqual(following.port, other.port)
        status, body = request(following.port, "GET", "/agent", following.token())
        self.assertEqual((status, json.loads(body)["pid"]), (200, following.process.pid), body)
        self.assertIs(json.loads(body)["opt_in_feedback"], True, "a change told 200 was lost")
        status, body = request(other.port, "GET", "/agent", other.token())
        self.assertIsNot(json.loads(body).get("opt_in_feedback"), True, body)

    @unittest.skipUnless(os.geteuid() == 0, "needs the superuser to mount a small file system")
    def test_a_full_disk_answers_500_and_keeps_agent_db(self):
        root = self.root()
        disk = os.path.join(root, "disk")
        os.mkdir(disk)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", disk], capture_output=True)
        if mounted.returncode != 0:
            self.skipTest("cannot mount a tmpfs here: %s" % mounted.stderr.decode(errors="replace").strip())
        try:
            db_path = os.path.join(disk, "agent.db")
            agent = self.start(root=root, db_path=db_path)
            token = agent.token()
            status, body = request(agent.port, "POST", "/agent", token, body='{"opt_in_feedback": true}')
            self.assertEqual(status, 200, body)
            with open(db_path, "rb") as f:
                saved = f.read()
            filler = os.path.join(disk, "filler")
            descriptor = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o644)
            try:
                while True:
                    os.write(descriptor, b"x" * 4096)
            except OSError:
                pass
            finally:
                os.close(descriptor)
            status, body = request(agent.port, "POST", "/agent", token, body='{"opt_in_feedback": false}')
            self.assertEqual(status, 500, body)
            errors = agent.log("Logs/AgentErrors")
            self.assertIn("Could not save the database: the write of %s.new failed: No space left on device" %
                          db_path, errors)
            self.assertIn("POST /agent answers 500", errors)
            with open(db_path, "rb") as f:
                self.assertEqual(f.read(), saved, "agent.db changed")
            self.assertIs(json.loads(saved)["/agent"]["resource"]["agentroot"]["opt_in_feedback"], True)
            self.assertEqual(sorted(os.listdir(disk)), ["agent.db", "filler"], "a torn .new was left")
            # Room again: the next change is saved (with the one that failed before it).
            os.remove(filler)
            status, body = request(agent.port, "POST", "/agent", token, body='{"opt_in_feedback": false}')
            self.assertEqual(status, 200, body)
            self.assertIs(agent.saved_state()["opt_in_feedback"], False)
            agent.stop()
        finally:
            for agent in self.agents:
                agent.stop()
            subprocess.run(["umount", disk], capture_output=True)

    def test_after_a_burst_of_clients_threads_and_descriptors_return_to_idle(self):
        agent = self.start(root=self.root(setting("http_worker_idle_ms", 300)))
        token = agent.token()
        task = "/proc/%d/task" % agent.process.pid
        fd = "/proc/%d/fd" % agent.process.pid
        for _ in range(20):  # whatever the agent makes at its first requests exists from here on
            self.assertEqual(request(agent.port, "GET", "/agent", token)[0], 200)
        time.sleep(1)
        idle = (count_entries(task), count_entries(fd))

        # 500 clients at once, each holding a worker with a request that is not complete yet.
        clients = []
        for _ in range(500):
            s = socket.create_connection(("127.0.0.1", agent.port), timeout=10)
            s.sendall(("GET /agent HTTP/1.0\r\nAuthorization: %s\r\n" % token).encode())
            clients.append(s)
        deadline = time.monotonic() + 10
        while count_entries(task) < idle[0] + 400 and time.monotonic() < deadline:
            time.sleep(0.05)
        busy = count_entries(task)
        self.assertGreaterEqual(busy, idle[0] + 400)
        answered = 0
        for s in clients:
            s.sendall(b"\r\n")
        for s in clients:
            answered += read_until_closed(s).startswith(b"HTTP/1.0 200")
            s.close()
        self.assertEqual(answered, 500)

        deadline = time.monotonic() + 60
        while (count_entries(task), count_entries(fd)) != idle and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual((count_entries(task), count_entries(fd)), idle, "threads, descriptors after the burst")

    def test_a_stop_with_10000_queued_reports_and_no_network_ends_within_5s(self):
        # The analytics service takes connections and never answers.
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(1)
        try:
            agent = self.start(root=self.root(analytics_url="http://127.0.0.1:%d" % silent.getsockname()[1]))
            # Every refused request reports; the pipe refuses 10,000 of them in a few seconds.
            s = socket.socket(socket.AF_UNIX)
            s.connect(pipe_of(agent))
            message = b"GET\0/\0\0"
            for _ in range(10000):
                s.sendall(struct.pack("<I", len(message)) + message)
                length = struct.unpack("<I", s.recv(4, socket.MSG_WAITALL))[0]
                self.assertEqual(struct.unpack("<i", s.recv(length, socket.MSG_WAITALL))[0], 401)
            s.close()
            started = time.monotonic()
            agent.process.send_signal(signal.SIGTERM)
            self.assertEqual(agent.wait_exit(10), 0, agent.stdout())
            self.assertLess(time.monotonic() - started, 5.0)
            self.assertIn("Usage reports dropped: ", agent.log())
        finally:
            silent.close()


if __name__ == "__main__":
    if not BUNDLE:
        sys.exit("DUVAZ_BUNDLE must name the built Duvaz.app")
    unittest.main()
