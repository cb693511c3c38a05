#!/usr/bin/env python3
"""End-to-end tests of the agent program: each test starts the real binary from a private copy of its
bundle (so its port file, logs and database live in a temporary folder), on a free loopback port, with
HOME and the XDG folders pointed into that folder, and with every remote service set to 127.0.0.1."""
import http.client
import json
import os
import plistlib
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
</settings>
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def request(port, method, path, token=None, body=None, timeout=5):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    headers = {}
    if token:
        headers["Authorization"] = token
    connection.request(method, path, body=body, headers=headers)
    response = connection.getresponse()
    data = response.read()
    connection.close()
    return response.status, data.decode("utf-8", "replace")


class Agent:
    """One agent in a folder of its own: <root>/<bundle folder>/Duvaz.app, agent folder <root>/."""

    def __init__(self, root=None, bundle_folder="b", args=(), port=None):
        self.root = root or tempfile.mkdtemp(prefix="duvaz-e2e-")
        self.bundle = os.path.join(self.root, bundle_folder, "Duvaz.app")
        if not os.path.exists(self.bundle):
            shutil.copytree(BUNDLE, self.bundle)
            with open(os.path.join(self.root, "Settings.xml"), "w") as f:
                f.write(SETTINGS)
        self.port = port if port is not None else free_port()
        env = dict(os.environ)
        env.update(HOME=self.root, XDG_CONFIG_HOME=os.path.join(self.root, "config"),
                   XDG_DATA_HOME=os.path.join(self.root, "data"), XDG_CACHE_HOME=os.path.join(self.root, "cache"),
                   TMPDIR=self.root)
        self.out = open(os.path.join(self.root, "stdout-%d.txt" % self.port), "w")
        argv = [os.path.join(self.bundle, "Contents/MacOS/Duvaz"), "--port=%d" % self.port,
                "--db_path=%s" % os.path.join(self.root, "agent.db")] + list(args)
        self.process = subprocess.Popen(argv, cwd=self.root, env=env, stdout=self.out, stderr=subprocess.STDOUT)

    def wait_ready(self, timeout=15):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise AssertionError("the agent ended at start-up: %s" % self.stdout())
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                    return
            except OSError:
                time.sleep(0.05)
        raise AssertionError("the agent never listened")

    def token(self):
        status, body = request(self.port, "GET", "/agent")
        assert status == 200, (status, body)
        return json.loads(body)["authorization"]

    def wait_exit(self, timeout):
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def log(self, name="Logs/Duvaz"):
        # Each run writes its own stamped file, "Logs/Duvaz-<stamp>.log".
        folder, stem = os.path.split(os.path.join(self.root, name))
        texts = []
        for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
            if name.startswith(stem):
                with open(os.path.join(folder, name), errors="replace") as f:
                    texts.append(f.read())
        return "".join(texts)

    def stdout(self):
        self.out.flush()
        with open(self.out.name, errors="replace") as f:
            return f.read()

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.out.close()


class AgentTest(unittest.TestCase):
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

    def test_agent_resource_reports_version_and_download_child(self):
        agent = self.start()
        with open(os.path.join(BUNDLE, "Contents", "Info.plist"), "rb") as f:
            version = plistlib.load(f)["ZentrovaFileVersion"]
        self.assertRegex(version, r"^\d+\.\d+\.\d+\.\d+$")
        status, body = request(agent.port, "GET", "/agent")
        self.assertEqual(status, 200, body)
        answer = json.loads(body)
        self.assertEqual(answer["version"], version)
        self.assertEqual(answer["download"], {"link": "/agent/download"})
        self.assertEqual(answer["pid"], agent.process.pid)

    def test_second_agent_ends_and_leaves_the_first(self):
        first = self.start()
        token = first.token()
        # Same folder, so the same port file; no port of its own: it finds the first and ends.
        second = Agent(root=first.root, port=0)
        self.agents.append(second)
        self.assertEqual(second.wait_exit(15), 0, second.stdout())
        self.assertIn("already runs on port %d" % first.port, second.stdout() + second.log())
        self.assertEqual(request(first.port, "GET", "/", token)[0], 200)

    def check_stops(self, stop):
        agent = self.start()
        token = agent.token()
        started = time.monotonic()
        stop(agent, token)
        self.assertEqual(agent.wait_exit(5), 0, agent.stdout())
        self.assertLess(time.monotonic() - started, 1.0)
        self.assertIn("Duvaz is shutting down", agent.log())
        self.assertTrue(os.path.exists(os.path.join(agent.root, "agent.db")), "agent.db was not saved")
        return agent

    def test_sigterm_stops(self):
        agent = self.check_stops(lambda a, t: a.process.send_signal(signal.SIGTERM))
        shutdown_log = agent.log("Shutdown")
        self.assertIn("ShutdownHandler called with signal = 15", shutdown_log)
        self.assertIn("Exiting with code 0", shutdown_log)

    def test_sigint_stops(self):
        self.check_stops(lambda a, t: a.process.send_signal(signal.SIGINT))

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
                        data = b""
                        while True:
                            chunk = s.recv(65536)
                            if not chunk:
                                break
                            data += chunk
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
        self.assertEqual(len(results), 1000)
        cut = [r for r in results if r.startswith("cut")]
        self.assertEqual(cut, [])
        self.assertGreater(results.count("answered"), 400)


if __name__ == "__main__":
    if not BUNDLE:
        sys.exit("DUVAZ_BUNDLE must name the built Duvaz.app")
    unittest.main()
