#!/usr/bin/env python3
"""`installer_fixture.py --agent-install` as a user runs it: against a scripted agent of this test
(standard library HTTP server on a free loopback port) that registers the game before its task ends,
as the real one does. The command waits for the task's own end: an error there is its exit status,
also when the game is registered already; only an end without an error and a registered game is 0."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

TESTS = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, TESTS)
import installer_fixture  # noqa: E402

UID = installer_fixture.DEMO_UID
TASK = "/install/" + UID
GAME = "/game/" + UID


class ScriptedAgent:
    """Answers the install road: each GET of the task gives the next of its states (the last one
    stays); the game answers 200 from the given poll on."""

    def __init__(self, states, game_from):
        self.states = list(states)
        self.polls = 0
        agent = self

        class Handler(BaseHTTPRequestHandler):
            def answer(self, status, body):
                data = json.dumps(body).encode()
                self.send_response(status)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                if self.path == "/agent":
                    self.answer(200, {"authorization": "token"})
                elif self.path == TASK:
                    state = agent.states[min(agent.polls, len(agent.states) - 1)]
                    agent.polls += 1
                    self.answer(200, state)
                elif self.path == GAME:
                    self.answer(200 if game_from is not None and agent.polls > game_from else 404, {})
                else:
                    self.answer(404, {})

            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length", "0")))
                if self.path == "/install":
                    self.answer(200, {"response_uri": TASK})
                elif self.path == TASK:
                    self.answer(200, {"response_uri": TASK, "result_uri": GAME})
                else:
                    self.answer(404, {})

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class AgentInstallExitTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="duvaz-agent-install-exit-")
        self.addCleanup(shutil.rmtree, self.root, True)
        with open(os.path.join(self.root, "install.json"), "w") as f:
            json.dump({"uid": UID, "config": installer_fixture.install_configuration("", 1000)}, f)

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def run_command(self, states, game_from):
        agent = ScriptedAgent(states, game_from)
        try:
            done = subprocess.run([sys.executable, os.path.join(TESTS, "installer_fixture.py"), "--agent-install",
                                   os.path.join(self.root, "Games", "Cardhollow"), "--out", self.root,
                                   "--agent-port", str(agent.port)],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
        finally:
            agent.close()
        return done.returncode, done.stdout.decode(errors="replace")

    def test_the_exit_status_is_the_tasks_own_end(self):
        running = {"state": 1002, "progress": 0.5}
        cases = [
            # (task states, the poll from which the game answers, exit status is 0, text shown)
            ([running, running, {"state": 1200, "error": 2231, "progress": 1.0}], 0, False, "error 2231"),
            ([running, {"state": 1200, "error": 2140}], None, False, "error 2140"),
            ([running, running, {"state": 1004, "progress": 1.0}], 1, True, "installed: " + GAME),
            ([running, {"state": 1004}], None, False, "is not registered"),
        ]
        for states, game_from, succeeds, text in cases:
            with self.subTest(states=states, game_from=game_from):
                code, output = self.run_command(states, game_from)
                self.assertEqual(code == 0, succeeds, output)
                self.assertIn(text, output)
                if not succeeds:
                    self.assertNotIn("installed: ", output)


if __name__ == "__main__":
    unittest.main()
