#!/usr/bin/env python3
"""End-to-end tests of the agent program: each test starts the real binary from a private copy of its
bundle (so its port file, logs and database live in a temporary folder), on a free loopback port, with
HOME and the XDG folders pointed into that folder, and with every remote service set to 127.0.0.1."""
import fcntl
import http.client
import json
import os
import plistlib
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

BUNDLE = os.environ.get("DUVAZ_BUNDLE", "")
FEATURE_ROOTS = ["backfill", "game", "gamesession", "install", "option", "repair", "update", "register",
                 "version", "spawned", "createshortcut", "uninstall"]
SETTINGS = """<settings>
<setting name="analytics_url" value="http://127.0.0.1:9"/>
<setting name="tracker_report_modifier" value="0"/>
<setting name="tracker_stats_url" value="http://127.0.0.1:9/announce"/>
<setting name="patch_host" value="127.0.0.1"/>
<setting name="network_check_url" value="http://127.0.0.1:9/"/>
<setting name="bt_loopback_only" value="1"/>
<setting name="self_update" value="0"/>
</settings>
"""


def bundle_logs(bundle_folder, name="Logs/Duvaz"):
    """The text of every run's log of that name: each run writes its own stamped file,
    "Logs/Duvaz-<stamp>.log", in the folder of the bundle."""
    folder, stem = os.path.split(os.path.join(bundle_folder, name))
    texts = []
    for entry in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
        if entry.startswith(stem):
            # An agent starting meanwhile removes the oldest runs' logs.
            try:
                with open(os.path.join(folder, entry), errors="replace") as f:
                    texts.append(f.read())
            except FileNotFoundError:
                pass
    return "".join(texts)


def port_to_try():
    """A number for "--port=": the agent only tries it first and moves on when another process has it,
    so a test talks to the port the agent's start line names (Agent.port after wait_ready), never to
    this one."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# A line of the agent's log (and its standard output) once its start is complete.
START_LINE = re.compile(r"Duvaz \S+ \(pid (\d+)\) listens on http://127\.0\.0\.1:(\d+)/")
# The line of its standard output as soon as it listens.
LISTENING_LINE = re.compile(r"Duvaz started on port #(\d+)")


def started_port(output):
    """The port an agent's own standard output says it listens on, or None before it said so."""
    match = LISTENING_LINE.search(output)
    return int(match.group(1)) if match else None


def wait_port_file(folder, process, timeout=30):
    """The port in the agent folder's "Agent.dat", which an agent writes once it listens: for a program
    whose output comes late (a probe's, buffered), in a folder no earlier agent wrote to."""
    path = os.path.join(folder, "Agent.dat")
    deadline = time.monotonic() + timeout
    while True:
        try:
            with open(path) as f:
                text = f.read().strip()
            if text.isdigit():
                return int(text)
        except OSError:
            pass
        if process.poll() is not None:
            raise AssertionError("the agent ended with code %s before it listened" % process.returncode)
        if time.monotonic() > deadline:
            raise AssertionError("the agent never wrote its port to %s" % path)
        time.sleep(0.05)


def hold_default_ports(test):
    """Holds the machine's lock of the agent's default ports (1120, 6881 to 6999) until the test's
    clean-up, for a test whose agent is sent to them: the unit tests of the port selection, in any build
    tree, hold it while they check which of those ports an agent takes."""
    path = os.path.join(tempfile.gettempdir(), "duvaz-agent-default-ports.lock")
    try:
        lock = os.open(path, os.O_RDONLY | os.O_CREAT | os.O_CLOEXEC, 0o644)
    except PermissionError:
        # Another user made it (the superuser's run before a normal user's): a lock needs no write right,
        # and a sticky temporary folder refuses O_CREAT on another user's file.
        lock = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    fcntl.flock(lock, fcntl.LOCK_EX)
    test.addCleanup(os.close, lock)


def answering_pid(port, headers=None):
    """The pid that GET /agent on the port answers with (None when the answer is no agent's)."""
    status, body = request(port, "GET", "/agent", headers=headers)
    try:
        pid = json.loads(body).get("pid") if status == 200 else None
    except ValueError:
        return None
    return int(pid) if isinstance(pid, (int, float)) else None


class ClosedPort:
    """A loopback port bound and never listened on, held while the object lives: a connection to it is
    refused, and no other program can take it meanwhile."""

    def __init__(self):
        self.socket = socket.socket()
        self.socket.bind(("127.0.0.1", 0))
        self.port = self.socket.getsockname()[1]

    def close(self):
        self.socket.close()


def listening_socket():
    """A loopback socket listening on a port of its own, to hand to a server that cannot report the
    port it took: the port is the test's from the bind on, so no other program can have it."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(128)
    return listener


def socket_activated(argv, listener):
    """The command and the descriptors to keep that start argv with the listener as its socket-activation
    socket (descriptor 3, LISTEN_FDS=1, LISTEN_PID the program's own pid)."""
    command = ["sh", "-c", 'exec 3<&"$0"; LISTEN_PID=$$ LISTEN_FDS=1 exec "$@"', str(listener.fileno())] + list(argv)
    return command, (listener.fileno(),)


def listening_ports(pid):
    """The TCP ports the process listens on, from its socket descriptors and the kernel's tables."""
    inodes = set()
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
    except OSError:
        return set()
    ports = set()
    for table in ("/proc/%d/net/tcp" % pid, "/proc/%d/net/tcp6" % pid):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            if len(fields) > 9 and fields[3] == "0A" and fields[9] in inodes:  # 0A: LISTEN
                ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    return ports


def wait_listening(process, timeout=30, what="the server"):
    """The ports a child process listens on once it listens on one; fails when it ends first."""
    deadline = time.monotonic() + timeout
    while True:
        ports = listening_ports(process.pid)
        if ports:
            return ports
        if process.poll() is not None:
            raise AssertionError("%s ended with code %s before it listened" % (what, process.returncode))
        if time.monotonic() > deadline:
            raise AssertionError("%s never listened" % what)
        time.sleep(0.05)


def read_until_closed(sock):
    """Everything the other end sends until it closes the connection."""
    data = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return data
        data += chunk


def request(port, method, path, token=None, body=None, timeout=5, headers=None):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    headers = dict(headers or {})
    if token:
        headers["Authorization"] = token
    connection.request(method, path, body=body, headers=headers)
    response = connection.getresponse()
    data = response.read()
    connection.close()
    return response.status, data.decode("utf-8", "replace")


class Agent:
    """One agent in a folder of its own: <root>/<bundle folder>/Duvaz.app, agent folder <root>/, logs in
    <root>/<bundle folder>/Logs/ (beside the bundle). With a user id, its folder is that user's and it runs
    as that user."""

    def __init__(self, root=None, bundle_folder="b", args=(), port=None, db_path=None, user=None, env=None):
        self.root = root or tempfile.mkdtemp(prefix="duvaz-e2e-")
        try:
            self._copy_and_start(bundle_folder, args, port, db_path, user, env)
        except BaseException:
            if root is None:  # a folder of its own, which no test knows of yet
                shutil.rmtree(self.root, ignore_errors=True)
            raise

    def _copy_and_start(self, bundle_folder, args, port, db_path, user, env):
        self.bundle_folder = os.path.join(self.root, bundle_folder)
        self.bundle = os.path.join(self.bundle_folder, "Duvaz.app")
        if not os.path.exists(self.bundle):
            shutil.copytree(BUNDLE, self.bundle)
            with open(os.path.join(self.root, "Settings.xml"), "w") as f:
                f.write(SETTINGS)
        # The port asked for; the one it listens on is known once wait_ready has seen its start line.
        self.asked_port = port if port is not None else port_to_try()
        self.port = None
        self.db_path = db_path or os.path.join(self.root, "agent.db")
        environment = dict(os.environ)
        environment.update(HOME=self.root, XDG_CONFIG_HOME=os.path.join(self.root, "config"),
                           XDG_DATA_HOME=os.path.join(self.root, "data"),
                           XDG_CACHE_HOME=os.path.join(self.root, "cache"), TMPDIR=self.root)
        environment.update(env or {})
        # A file of each process's own: agents of one folder may run at once.
        descriptor, self.out_path = tempfile.mkstemp(prefix="stdout-", suffix=".txt", dir=self.root)
        self.out = os.fdopen(descriptor, "w")
        self.args = list(args)
        argv = [os.path.join(self.bundle, "Contents/MacOS/Duvaz"), "--port=%d" % self.asked_port,
                "--db_path=%s" % self.db_path] + list(args)
        as_user = {}
        if user is not None:
            for folder, _, files in os.walk(self.root):
                for name in [folder] + [os.path.join(folder, f) for f in files]:
                    os.lchown(name, user, user)
            as_user = dict(user=user, group=user, extra_groups=[])
        self.process = subprocess.Popen(argv, cwd=self.root, env=environment, stdout=self.out,
                                        stderr=subprocess.STDOUT, **as_user)

    def listened_port(self):
        """The port this process took, once it listens: the one its own output names, else the one its
        start line in the log names with its pid (an elevated agent writes nothing to its output), else
        for an elevated agent, the port the kernel shows it listening on (its start may end before
        that line, and it listens on nothing else)."""
        port = started_port(self.stdout())
        if port is not None:
            return port
        for match in START_LINE.finditer(self.log()):
            if int(match.group(1)) == self.process.pid:
                return int(match.group(2))
        if any(argument.startswith("--adminport=") for argument in self.args):
            ports = listening_ports(self.process.pid)
            return ports.pop() if len(ports) == 1 else None
        return None

    def wait_ready(self, timeout=30):
        """Waits until the agent listens and takes the port it took (the one asked for, or another when
        that one was taken) as the agent's."""
        deadline = time.monotonic() + timeout
        while True:
            port = self.listened_port()
            if port is not None:
                self.port = port
                return
            if self.process.poll() is not None:
                raise AssertionError("the agent ended at start-up: %s" % self.stdout())
            if time.monotonic() > deadline:
                raise AssertionError("the agent never said it listens: %s" % self.stdout())
            time.sleep(0.05)

    def token(self, headers=None):
        status, body = request(self.port, "GET", "/agent", headers=headers)
        assert status == 200, (status, body)
        answer = json.loads(body)
        # A test must never go on with another test's agent.
        pid = answer.get("pid")
        assert isinstance(pid, (int, float)) and int(pid) == self.process.pid, (
            "GET /agent on port %d answered with pid %s where this test's agent is %d"
            % (self.port, "%d" % pid if isinstance(pid, (int, float)) else pid, self.process.pid))
        return answer["authorization"]

    def wait_exit(self, timeout):
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def log(self, name="Logs/Duvaz"):
        return bundle_logs(self.bundle_folder, name)

    def saved_state(self):
        """What agent.db holds of "/agent"."""
        with open(self.db_path) as f:
            return json.load(f)["/agent"]["resource"]["agentroot"]

    def threads_left(self):
        """The other threads the agent found still running when it exited."""
        lines = [line for line in self.log("Shutdown").splitlines() if "Threads left at exit: " in line]
        assert len(lines) == 1, self.log("Shutdown")
        names = lines[0].split("Threads left at exit: ", 1)[1].strip()
        return [] if names == "none" else names.split(", ")

    def stdout(self):
        with open(self.out_path, errors="replace") as f:
            return f.read()

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.out.close()


class AgentTestCase(unittest.TestCase):
    """Agents started by a test are stopped and their folders removed after it."""

    def setUp(self):
        self.agents = []

    def tearDown(self):
        for agent in self.agents:
            agent.stop()
        for agent in self.agents:
            shutil.rmtree(agent.root, ignore_errors=True)

    def start(self, **kwargs):
        agent = Agent(**kwargs)
        self.agents.append(agent)
        agent.wait_ready()
        return agent


class AgentTest(AgentTestCase):
    def assert_no_thread_left(self, agent):
        # The HTTP client's download thread lives as long as the process (its name cut to 15 bytes).
        self.assertEqual([name for name in agent.threads_left() if name != "Zentrova URL Download"], [],
                         agent.log("Shutdown"))

    def test_client_sees_the_tree_and_errors(self):
        agent = self.start()
        token = agent.token()
        self.assertEqual(len(token), 32)
        status, body = request(agent.port, "GET", "/", token)
        self.assertEqual(status, 200, body)
        for name in ["agent"] + FEATURE_ROOTS:
            self.assertIn('"/%s"' % name, body)
        status, _ = request(agent.port, "GET", "/no/such/resource", token)
        self.assertEqual(status, 404)
        status, _ = request(agent.port, "PUT", "/", token, body="{}")
        self.assertEqual(status, 405)
        status, _ = request(agent.port, "GET", "/", "0" * 32)
        self.assertEqual(status, 401)
        self.assertIn("listens on http://127.0.0.1:%d/" % agent.port, agent.log())
        # The logs sit beside the bundle, not in the agent folder above it.
        self.assertIn("logs in %s/Logs/" % agent.bundle_folder, agent.log())
        self.assertFalse(os.path.exists(os.path.join(agent.root, "Logs")))

    def test_agent_resource_reports_version_and_download_child(self):
        agent = self.start()
        with open(os.path.join(BUNDLE, "Contents", "Info.plist"), "rb") as f:
            version = plistlib.load(f)["ZentrovaFileVersion"]
        self.assertRegex(version, r"^\d+\.\d+\.\d+\.\d+$")
        status, body = request(agent.port, "GET", "/agent")
        self.assertEqual(status, 200, body)
        answer = json.loads(body)
        self.assertEqual(answer["version"], version)
        # "/agent/download" is a composite: its default form lists its children (none yet).
        self.assertEqual(answer["download"], {})
        self.assertEqual(answer["pid"], agent.process.pid)

    def test_agents_asked_for_one_port_each_talk_only_to_their_own_test(self):
        # Two tests whose agents were given the same number: the second agent moves on to a port of
        # its own, and each test follows its agent there.
        hold_default_ports(self)
        first = self.start()
        second = self.start(port=first.asked_port)
        self.assertEqual(first.port, first.asked_port)
        self.assertNotEqual(second.port, first.port, second.stdout())
        for agent in (first, second):
            token = agent.token()
            status, body = request(agent.port, "GET", "/agent", token)
            self.assertEqual((status, json.loads(body)["pid"]), (200, agent.process.pid), body)
            self.assertIn("Duvaz started on port #%d" % agent.port, agent.log())
        # A test that talked to the number it asked for would reach the other test's agent: the
        # harness says so instead of going on with it.
        second.port = first.port
        with self.assertRaisesRegex(AssertionError, "answered with pid %d where this test's agent is %d"
                                    % (first.process.pid, second.process.pid)):
            second.token()

    def test_an_agent_of_another_folder_on_the_port_files_port_leaves_this_folders_agent_running(self):
        # This folder's last agent ended and an agent of another folder took its port since: the
        # folder's next agent starts all the same, and the other one runs on.
        other = self.start()
        last = self.start()
        port_file = os.path.join(last.root, "Agent.dat")
        def stored_port():
            try:
                with open(port_file) as f:
                    return f.read()
            except OSError:
                return None
        # Written once the agent listens.
        deadline = time.monotonic() + 30
        while stored_port() != str(last.port) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(stored_port(), str(last.port))
        last.process.send_signal(signal.SIGTERM)
        self.assertEqual(last.wait_exit(30), 0, last.stdout())
        with open(port_file, "w") as f:
            f.write(str(other.port))
        following = self.start(root=last.root)
        status, body = request(following.port, "GET", "/agent")
        self.assertEqual((status, json.loads(body)["pid"]), (200, following.process.pid), body)
        self.assertNotIn("already runs", following.stdout() + following.log())
        status, body = request(other.port, "GET", "/agent")
        self.assertEqual((status, json.loads(body)["pid"]), (200, other.process.pid), body)

    def test_second_agent_ends_and_leaves_the_first(self):
        first = self.start()
        token = first.token()
        # Same folder, so the same port file; no port of its own: it finds the first and ends. Its
        # database file is a copy of the first one's, so that what the first agent saves meanwhile
        # cannot hide a write of the second.
        folder = os.path.join(first.root, "second")
        os.mkdir(folder)
        db_path = os.path.join(folder, "agent.db")
        deadline = time.monotonic() + 5
        while not os.path.exists(first.db_path) and time.monotonic() < deadline:
            time.sleep(0.05)
        shutil.copy2(first.db_path, db_path)
        before = os.stat(db_path)
        with open(db_path, "rb") as f:
            content = f.read()
        second = Agent(root=first.root, port=0, db_path=db_path)
        self.agents.append(second)
        self.assertEqual(second.wait_exit(15), 0, second.stdout())
        self.assertIn("already runs on port %d" % first.port, second.stdout() + second.log())
        self.assertEqual(request(first.port, "GET", "/", token)[0], 200)
        after = os.stat(db_path)
        self.assertEqual((after.st_ino, after.st_mtime_ns), (before.st_ino, before.st_mtime_ns), "agent.db rewritten")
        with open(db_path, "rb") as f:
            self.assertEqual(f.read(), content)
        self.assertEqual(os.listdir(folder), ["agent.db"], "the second agent left files beside agent.db")

    def check_stops(self, stop):
        agent = self.start()
        token = agent.token()
        # A change just before the stop: the last save must hold it.
        status, body = request(agent.port, "POST", "/agent", token, body='{"opt_in_feedback": true}')
        self.assertEqual(status, 200, body)
        started = time.monotonic()
        stop(agent, token)
        # The stop's budget is the signal handler's: it waits 4.5 s for main to return, after which
        # the agent would exit without code 0. How much of it a loaded machine takes is no failure.
        self.assertEqual(agent.wait_exit(5), 0, agent.stdout())
        self.assertLess(time.monotonic() - started, 4.5)
        self.assertIn("Duvaz is shutting down", agent.log())
        self.assertIs(agent.saved_state()["opt_in_feedback"], True, "agent.db does not hold the last change")
        self.assert_no_thread_left(agent)
        return agent

    def test_signals_stop(self):
        for name, number in [("SIGTERM", signal.SIGTERM), ("SIGINT", signal.SIGINT), ("SIGHUP", signal.SIGHUP)]:
            with self.subTest(name):
                agent = self.check_stops(lambda a, t: a.process.send_signal(number))
                shutdown_log = agent.log("Shutdown")
                self.assertIn("ShutdownHandler called with signal = %d" % number, shutdown_log)
                self.assertIn("Exiting with code 0", shutdown_log)

    def test_settings_file_wins_over_the_saved_settings(self):
        # agent.db keeps the settings text the agent was given; an edited Settings.xml still decides.
        first = self.start()
        first.token()
        first.process.send_signal(signal.SIGTERM)
        self.assertEqual(first.wait_exit(10), 0)
        with open(first.db_path) as f:
            database = json.load(f)
        database["/agent"]["resource"]["agentroot"]["config_xml"] = (
            '<settings><setting name="http_max_body_bytes" value="16"/></settings>')
        with open(first.db_path, "w") as f:
            json.dump(database, f)
        with open(os.path.join(first.root, "Settings.xml"), "w") as f:
            f.write(SETTINGS.replace("</settings>", '<setting name="http_max_body_bytes" value="4096"/>\n</settings>'))
        second = self.start(root=first.root)
        token = second.token()
        status, body = request(second.port, "POST", "/agent", token, body='{"log_flush": true, "x": 12345678}')
        self.assertNotEqual(status, 411, body)
        second.process.send_signal(signal.SIGTERM)
        self.assertEqual(second.wait_exit(10), 0)
        # The file's text is applied, not kept: agent.db still holds the saved text.
        self.assertIn('value="16"', second.saved_state()["config_xml"])

    def test_the_default_patch_url_follows_the_patch_host_and_port(self):
        def run(root, host, port):
            with open(os.path.join(root, "Settings.xml"), "w") as f:
                f.write(SETTINGS.replace('<setting name="patch_host" value="127.0.0.1"/>',
                                         '<setting name="patch_host" value="%s"/>\n'
                                         '<setting name="patch_port" value="%d"/>' % (host, port)))
            agent = self.start(root=root)
            agent.token()
            agent.process.send_signal(signal.SIGTERM)
            self.assertEqual(agent.wait_exit(10), 0)
            self.assertIn('Setting patch_host = "%s"' % host, agent.log())
            return agent.saved_state()

        root = tempfile.mkdtemp(prefix="duvaz-e2e-")
        shutil.copytree(BUNDLE, os.path.join(root, "b", "Duvaz.app"))
        # A first start, then a start with other settings: the default URL of the earlier ones gives way.
        first = run(root, "localhost", 18119)
        self.assertRegex(first["patch_url"], r"^http://[a-z]{2}\.localhost:18119/patch$")
        self.assertTrue(first["patch_url_default"])
        label = first["patch_url"].split("//")[1].split(".")[0]
        self.assertEqual(run(root, "patch.example.test", 18120)["patch_url"],
                         "http://%s.patch.example.test:18120/patch" % label)
        # An address takes no region label.
        self.assertEqual(run(root, "127.0.0.1", 18121)["patch_url"], "http://127.0.0.1:18121/patch")
        # A URL that is not the settings' default stays whatever the settings say.
        db_path = os.path.join(root, "agent.db")
        with open(db_path) as f:
            database = json.load(f)
        database["/agent"]["resource"]["agentroot"].update(patch_url="http://eu.kept.test:1119/patch",
                                                            patch_url_default=False)
        with open(db_path, "w") as f:
            json.dump(database, f)
        kept = run(root, "localhost", 18122)
        self.assertEqual(kept["patch_url"], "http://eu.kept.test:1119/patch")
        self.assertFalse(kept["patch_url_default"])

    def test_forced_shutdown_stops(self):
        def stop(agent, token):
            status, body = request(agent.port, "DELETE", "/agent", token, body='{"forced_shutdown": true}')
            self.assertEqual(status, 200, body)
        self.check_stops(stop)

    def test_ends_alone_after_last_client(self):
        agent = self.start(args=["--autoclosedelay=3"])
        # The client is a process of its own that ends right after it was admitted.
        subprocess.run([sys.executable, "-c",
                        "import http.client as h; c=h.HTTPConnection('127.0.0.1', %d, timeout=5); "
                        "c.request('GET', '/agent'); assert c.getresponse().status == 200" % agent.port],
                       check=True)
        gone = time.monotonic()
        self.assertEqual(agent.wait_exit(25), 0, agent.stdout())
        waited = time.monotonic() - gone
        self.assertGreaterEqual(waited, 9.5)
        self.assertLessEqual(waited, 20.5)

    def test_child_registers_and_links_forward(self):
        parent = self.start()
        token = parent.token()
        # A beta child in a folder of its own (so it finds no agent of its kind on its port file).
        child = self.start(bundle_folder="Duvaz.beta.1", args=["--betaport=%d" % parent.port])
        deadline = time.monotonic() + 10
        spawned = {}
        while time.monotonic() < deadline and not spawned:
            status, body = request(parent.port, "GET", "/spawned", token)
            self.assertEqual(status, 200)
            spawned = json.loads(body).get("spawned", {})
            time.sleep(0.1)
        self.assertTrue(spawned, "the child never registered")
        (entry,) = spawned.values()
        self.assertEqual(entry["pid"], child.process.pid)
        self.assertEqual(entry["server_url"], "http://127.0.0.1:%d" % child.port)
        self.assertEqual(entry["type"], "beta")
        self.assertEqual(entry["version"], json.loads(request(parent.port, "GET", "/agent", token)[1])["version"])
        self.assertIs(entry["admin"], os.geteuid() == 0)  # believed only of a child that runs as root
        self.assertNotIn("authorization", body)

        # A child that names links: this test process registers as one with a server of its own.
        child_token = "0123456789ABCDEF0123456789ABCDEF"
        answers = []

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                ok = self.headers.get("Authorization") == child_token
                payload = json.dumps({"from": "child", "n": len(answers)}).encode()
                answers.append(self.path)
                self.send_response(200 if ok else 401)
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

            def log_message(self, *args):
                pass

        server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        try:
            registration = json.dumps({"pid": os.getpid(), "version": "1", "admin": False,
                                       "port": server.server_address[1], "authorization": child_token,
                                       "type": "retail"})
            status, body = request(parent.port, "POST", "/spawned", token, registration)
            self.assertEqual(status, 200, body)
            uri = json.loads(body)["response_uri"]
            status, body = request(parent.port, "POST", uri, token, json.dumps({"forward_links": ["/fake/status"]}))
            self.assertEqual(status, 200, body)
            status, body = request(parent.port, "GET", "/fake/status", token)
            self.assertEqual(status, 200, body)
            self.assertEqual(json.loads(body)["from"], "child")
            self.assertEqual(answers, ["/fake/status"])
            # Another process's claim to be this child is refused.
            fake = json.dumps({"pid": child.process.pid, "port": 1, "authorization": child_token})
            self.assertEqual(request(parent.port, "POST", "/spawned", token, fake)[0], 403)
        finally:
            server.shutdown()
            server.server_close()

    @unittest.skipUnless(os.geteuid() == 0, "needs the superuser to run the parent as another user")
    def test_elevated_child_registers_with_a_parent_of_a_normal_user(self):
        nobody = 65534
        parent = self.start(user=nobody)
        # This test runs as root too: like the child, it is named by its "pid:" header, which the
        # parent believes only because the kernel says the connection is root's.
        claim = {"pid": str(os.getpid())}
        self.assertEqual(request(parent.port, "GET", "/agent")[0], 401)
        token = parent.token(headers=claim)
        # The child was elevated for the parent's user (pkexec names that user to it). It runs the
        # parent's very program file (a hard link), from a beta bundle folder of its own.
        child_root = tempfile.mkdtemp(prefix="duvaz-e2e-")
        child_bundle = os.path.join(child_root, "Duvaz.beta.1", "Duvaz.app")
        shutil.copytree(BUNDLE, child_bundle)
        program = os.path.join(child_bundle, "Contents", "MacOS", "Duvaz")
        os.remove(program)
        os.link(os.path.join(parent.bundle, "Contents", "MacOS", "Duvaz"), program)
        with open(os.path.join(child_root, "Settings.xml"), "w") as f:
            f.write(SETTINGS)
        child = self.start(root=child_root, bundle_folder="Duvaz.beta.1", args=["--adminport=%d" % parent.port],
                           env={"PKEXEC_UID": str(nobody)})
        deadline = time.monotonic() + 10
        spawned = {}
        while time.monotonic() < deadline and not spawned:
            status, body = request(parent.port, "GET", "/spawned", token)
            self.assertEqual(status, 200, body)
            spawned = json.loads(body).get("spawned", {})
            time.sleep(0.1)
        self.assertTrue(spawned, "the elevated child never registered: %s" % child.stdout())
        (entry,) = spawned.values()
        self.assertEqual(entry["pid"], child.process.pid)
        self.assertIs(entry["admin"], True)
        self.assertEqual(entry["server_url"], "http://127.0.0.1:%d" % child.port)
        self.assertEqual(entry["type"], "beta")
        self.assertIsNone(child.process.poll())

    @unittest.skipUnless(os.geteuid() == 0, "needs the superuser to run the agents as another user")
    def test_an_elevated_child_registers_only_with_its_own_program(self):
        nobody = 65534
        parent = self.start(user=nobody)
        token = parent.token(headers={"pid": str(os.getpid())})
        # Another copy of the program is another file: its agent is no parent of this one.
        child = self.start(bundle_folder="Duvaz.beta.1", args=["--adminport=%d" % parent.port],
                           env={"PKEXEC_UID": str(nobody)})
        deadline = time.monotonic() + 20
        while "did not start this agent; no token is handed to it" not in child.log("Logs/AgentErrors"):
            self.assertLess(time.monotonic(), deadline, child.stdout())
            time.sleep(0.1)
        status, body = request(parent.port, "GET", "/spawned", token)
        self.assertEqual((status, json.loads(body).get("spawned", {})), (200, {}))

    def test_requests_around_a_shutdown(self):
        agent = self.start()
        token = agent.token()
        results = []
        lock = threading.Lock()
        counter = iter(range(1000))

        def client():
            while True:
                with lock:
                    n = next(counter, None)
                if n is None:
                    return
                if n == 500:
                    agent.process.send_signal(signal.SIGTERM)
                try:
                    s = socket.create_connection(("127.0.0.1", agent.port), timeout=5)
                except OSError:
                    outcome = "refused"
                else:
                    try:
                        s.sendall(("GET / HTTP/1.0\r\nAuthorization: %s\r\n\r\n" % token).encode())
                        data = read_until_closed(s)
                        if data.startswith(b"HTTP/1.0 200") and data.rstrip().endswith(b"}"):
                            outcome = "answered"
                        elif not data:
                            outcome = "not accepted"
                        else:
                            outcome = "cut: %r" % data[:80]
                    except ConnectionResetError:
                        outcome = "not accepted"
                    finally:
                        s.close()
                with lock:
                    results.append(outcome)

        threads = [threading.Thread(target=client) for _ in range(32)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(agent.wait_exit(10), 0, agent.stdout())
        self.assert_no_thread_left(agent)
        self.assertEqual(len(results), 1000)
        cut = [r for r in results if r.startswith("cut")]
        self.assertEqual(cut, [])
        self.assertGreater(results.count("answered"), 400)


if __name__ == "__main__":
    if not BUNDLE:
        sys.exit("DUVAZ_BUNDLE must name the built Duvaz.app")
    unittest.main()
