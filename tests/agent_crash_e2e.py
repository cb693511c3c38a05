#!/usr/bin/env python3
"""The agent with its crash handler armed: a stub report application "Zentrova Error.app" beside the
bundle records the argument vector it is started with. Stop signals still give a clean shutdown with
no crash report; a crash (--crashdelay=) and SIGQUIT write "Errors/<stamp> Crash.txt" beside the bundle,
start the application and end the agent with 1."""
import os
import shutil
import re
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_e2e  # noqa: E402

STUB = """#!/bin/sh
for a in "$0" "$@"; do printf '%s\\n' "$a"; done > "$(dirname "$0")/../../../args.part"
mv "$(dirname "$0")/../../../args.part" "$(dirname "$0")/../../../args.txt"
"""


class ArmedAgent(agent_e2e.Agent):
    """An agent whose bundle folder also holds the stub report application."""

    def __init__(self, **kwargs):
        import tempfile
        given = kwargs.pop("root", None)
        root = given or tempfile.mkdtemp(prefix="duvaz-crash-e2e-")
        try:
            folder = os.path.join(root, kwargs.get("bundle_folder", "b"))
            program = os.path.join(folder, "Zentrova Error.app", "Contents", "MacOS")
            os.makedirs(program)
            path = os.path.join(program, "Zentrova Error")
            with open(path, "w") as f:
                f.write(STUB)
            os.chmod(path, 0o755)
            self.stub = path
            super().__init__(root=root, **kwargs)
        except BaseException:
            if given is None:
                shutil.rmtree(root, ignore_errors=True)
            raise

    def errors(self):
        folder = os.path.join(self.bundle_folder, "Errors")
        return sorted(os.listdir(folder)) if os.path.isdir(folder) else []

    def launched(self, timeout=5):
        path = os.path.join(self.bundle_folder, "args.txt")
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if os.path.exists(path):
                with open(path) as f:
                    return f.read().splitlines()
            time.sleep(0.05)
        return None


class ArmedAgentTest(agent_e2e.AgentTest):
    def start(self, **kwargs):
        agent = ArmedAgent(**kwargs)
        self.agents.append(agent)
        agent.wait_ready()
        return agent

    def assert_no_thread_left(self, agent):
        # The crash handler's signal thread lives as long as the process, like the HTTP client's.
        left = [name for name in agent.threads_left() if name not in ("Zentrova URL Download", "Async Signal Handler")]
        self.assertEqual(left, [], agent.log("Shutdown"))

    @unittest.skipIf(os.environ.get("DUVAZ_TSAN") == "1",
                     "the thread sanitizer slows the hang test past the budget of a stop")
    def test_stop_signals_shut_down_cleanly_without_a_report(self):
        for name, number in [("SIGTERM", signal.SIGTERM), ("SIGINT", signal.SIGINT), ("SIGHUP", signal.SIGHUP)]:
            with self.subTest(name):
                agent = self.check_stops(lambda a, t: a.process.send_signal(number))
                shutdown_log = agent.log("Shutdown")
                self.assertIn("ShutdownHandler called with signal = %d" % number, shutdown_log)
                self.assertIn("Exiting with code 0", shutdown_log)
                self.assertEqual(agent.errors(), [])
                self.assertIsNone(agent.launched(timeout=0.2))

    def check_report(self, agent):
        self.assertEqual(agent.wait_exit(15), 1, agent.stdout())
        names = agent.errors()
        self.assertEqual(len(names), 1, names)
        self.assertRegex(names[0], r"^\d{4}-\d\d-\d\d \d\d\.\d\d\.\d\d Crash\.txt$")
        path = os.path.join(agent.bundle_folder, "Errors", names[0])
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
        self.assertEqual(os.stat(os.path.dirname(path)).st_mode & 0o777, 0o700)
        with open(path, newline="") as f:
            text = f.read()
        self.assertTrue(text.startswith("<Veridex.ProjectId:>\r\n127\r\n<:Veridex.ProjectId>\r\n\r\n"), text[:200])
        self.assertIn("<Executable:>\r\nDuvaz\r\n", text)
        self.assertIn("<Veridex.Module:>\r\nDuvaz\r\n", text)
        self.assertIn("<Veridex.Platform:>\r\nAll Mac\r\n", text)
        self.assertNotIn("Veridex.Language", text)
        # No consent given: the application is started without "-auto".
        self.assertEqual(agent.launched(), [agent.stub, path, "-simple"])
        return text

    def test_a_crash_writes_the_report_and_starts_the_application(self):
        agent = self.start(args=["--crashdelay=1"])
        text = self.check_report(agent)
        self.assertRegex(text, r"<Veridex.HashBlock:>\r\nMac\nEXC_BAD_ACCESS\nKERN_INVALID_ADDRESS at 0x[0-9A-F]{8,}\n")
        self.assertIn("\"Duvaz\"", text)
        self.assertIn("<Veridex.DebugModules:>\r\n0x", text)

    def test_quit_to_a_running_agent_is_a_report_without_a_crashed_thread(self):
        agent = self.start()
        agent.process.send_signal(signal.SIGQUIT)
        text = self.check_report(agent)
        self.assertTrue(re.search(r"<Veridex.HashBlock:>\r\nMac\nSIGQUIT\nQuit from [^\n]+\[%d\]\n=+\n\r\n" % os.getpid(),
                                  text), text[:2000])


# Only the tests above: the base class's own tests run in agent_e2e.py.
for attribute in list(vars(agent_e2e.AgentTest)):
    if attribute.startswith("test_"):
        setattr(ArmedAgentTest, attribute, None)

if __name__ == "__main__":
    if not agent_e2e.BUNDLE:
        print("DUVAZ_BUNDLE is not set")
        sys.exit(1)
    unittest.main()
