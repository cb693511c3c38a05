#!/usr/bin/env python3
"""The demo's update and repair roads under SIGKILL, through the real agent: version 1 of the demo
(tests/installer_fixture.py) installed from its local tome, then version 2 brought in by a forced
re-install ("force_install" and version 2's tome) or by POST "/update" (version 2's data from a lighttpd
web seed), and a repair of a damaged file. The agent is killed at a few points of each road and started
again; every case ends with the game version 1 or version 2 whole (a repair: mended, or reported not
playable and not complete), no "*.temp" file and no install journal left, and no engine temporary
folder of a dead process."""
import json
import os
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import agent_e2e  # noqa: E402
import demo_e2e  # noqa: E402
import installer_fixture  # noqa: E402
from installer_e2e import Lighttpd, wait_for  # noqa: E402
from patch_service import PatchService  # noqa: E402

BUILD = os.path.dirname(os.environ.get("DUVAZ_BUNDLE", "")) or os.environ.get("DUVAZ_BUILD", "")
ARCHIVE_TOOL = os.path.join(BUILD, "tests", "tools", "archive_tool")
UID = installer_fixture.DEMO_UID
FINISHED, FAILED = 1004, 1200
ENGINE_TEMPORARY = "Zentrova Installer Temporary Data - "
# Stored, so that the engine's run lasts long enough to be killed in.
EXTRA = 48 << 20


@unittest.skipUnless(agent_e2e.BUNDLE and os.path.exists(ARCHIVE_TOOL), "the agent and the archive tool are not built")
@unittest.skipUnless(shutil.which("transmission-create") and (shutil.which("lighttpd") or os.path.exists("/usr/sbin/lighttpd")),
                     "transmission-create or lighttpd is not installed")
class RoadsUnderKillsTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="duvaz-roads-e2e-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.agent = None
        self.service = PatchService()
        self.addCleanup(self.stop_all)
        self.served = os.path.join(self.root, "served")
        os.makedirs(self.served)
        self.web = Lighttpd(self.root, self.served)
        self.addCleanup(self.web.stop)
        base = self.web.url()
        self.v1 = installer_fixture.make_demo(os.path.join(self.served, "v1"), ARCHIVE_TOOL, extra_bytes=EXTRA,
                                              extra_compression="stored", base_url=base + "v1/",
                                              service_url=self.service.url())
        self.v2 = installer_fixture.make_demo(os.path.join(self.served, "v2"), ARCHIVE_TOOL, version=2,
                                              extra_bytes=EXTRA, extra_compression="stored",
                                              base_url=base + "v2/", service_url=self.service.url())
        self.load(self.v1)
        self.game = os.path.join(self.root, "Games", "Cardhollow")

    def stop_all(self):
        if self.agent is not None:
            self.agent.stop()
        self.service.close()
        shutil.rmtree(self.root, ignore_errors=True)

    def load(self, demo):
        with open(os.path.join(demo.folder, "service.json")) as f:
            self.service.load_script(json.load(f))

    # The demo's agent of its own folder, started again over the same folder after a kill.
    start_agent = demo_e2e.DemoAgentTest.start_agent
    call = demo_e2e.DemoAgentTest.call

    def restart(self):
        self.agent.stop()  # SIGKILL
        self.start_agent()

    def post_install(self, force=False):
        body = {"uid": UID, "instructions_patch_url": self.service.patch_url("us"),
                "instructions_product": installer_fixture.DEMO_PROGRAM}
        if force:
            body["force_install"] = True
        status, answer = self.call("POST", "/install", body)
        self.assertEqual(status, 201, answer)
        return answer["response_uri"]

    def answer_form(self, task, demo):
        body = {"eula": True, "game_dir": self.game, "language": ["enUS"], "selected_locale": "enUS",
                "tome_path": demo.download, "finalized": True}
        status, answer = self.call("POST", task, body)
        self.assertEqual(status, 200, answer)
        self.assertEqual(answer.get("result_uri"), "/game/" + UID, answer)

    def follow(self, task, timeout=300):
        """The task's states until it ended (finished or failed); the last status."""
        seen = []

        def ended():
            status, state = self.call("GET", task)
            if status != 200:
                seen.append(status)
                return None
            if not seen or seen[-1] != state.get("state"):
                seen.append(state.get("state"))
            return state if state.get("state") in (FINISHED, FAILED) else None
        last = wait_for(ended, timeout)
        self.assertTrue(last, (task, seen, self.agent.log("Logs/AgentErrors")[-3000:]))
        return ended() or last

    def install_v1(self):
        self.start_agent()
        task = self.post_install()
        self.answer_form(task, self.v1)
        last = self.follow(task)
        self.assertEqual((last["state"], last.get("error")), (FINISHED, None), last)
        self.assertEqual(installer_fixture.verify_install(self.game, self.v1.folder), [])
        self.assertEqual(self.call("DELETE", task)[0], 200)

    def version(self):
        """1 or 2 when the game is that version whole, else the differences from both."""
        problems = {}
        for number, demo in ((1, self.v1), (2, self.v2)):
            problems[number] = installer_fixture.verify_install(self.game, demo.folder)
            if not problems[number]:
                # Nothing of the other version left over either.
                other = self.v2 if number == 1 else self.v1
                with open(os.path.join(demo.folder, "expected.json")) as f:
                    mine = set(json.load(f))
                with open(os.path.join(other.folder, "expected.json")) as f:
                    extra = [name for name in set(json.load(f)) - mine if os.path.exists(os.path.join(self.game, name))]
                if not extra:
                    return number
                problems[number] = ["left: " + name for name in extra]
        return problems

    def assert_nothing_left(self):
        left = []
        for top in (os.path.dirname(self.game), os.path.join(self.root, "agent")):
            for path, folders, files in os.walk(top):
                for name in folders + files:
                    if name.endswith(".temp") or (os.path.basename(path) == "InstallJournals"):
                        left.append(os.path.relpath(os.path.join(path, name), self.root))
        self.assertEqual(left, [])
        self.assertEqual(self.working_files(), [])
        cache = os.path.join(self.root, "agent", "cache")
        engines = [name for name in os.listdir(cache) if name.startswith(ENGINE_TEMPORARY)] if os.path.isdir(cache) else []
        # "<prefix><pid, hexadecimal>-<start>-<unique>": only the running agent may hold one.
        dead = [name for name in engines
                if int(name[len(ENGINE_TEMPORARY):].split("-")[0], 16) != self.agent.process.pid]
        self.assertEqual(dead, [], engines)

    def assert_whole(self, want=None):
        version = self.version()
        self.assertIn(version, (1, 2) if want is None else (want,), version)
        self.assert_nothing_left()
        return version

    def wait_state(self, task, states, timeout=120):
        return wait_for(lambda: self.call("GET", task)[1].get("state") in states, timeout)

    def working_files(self):
        """The engine's and the download's working files in the game folder."""
        return [os.path.relpath(os.path.join(path, name), self.game) for path, _, names in os.walk(self.game)
                for name in names if name.endswith((".temp", ".part")) or ".copy-" in name]

    def downloading(self):
        return any(name.endswith(".part") for name in self.working_files())

    def engine_writing(self):
        """Whether the engine's working files ("*.temp" beside the game's) are there."""
        return any(name.endswith(".temp") for name in self.working_files())

    # ---- the forced re-install ----

    def forced_reinstall_killed(self, kill_when):
        self.install_v1()
        self.load(self.v2)
        task = self.post_install(force=True)
        if kill_when == "before the form":
            self.restart()
            # The task waits for its form again, and the form answered now starts the run it asks for.
            status, answer = self.call("GET", task)
            self.assertEqual(status, 200, answer)
            self.answer_form(task, self.v2)
            last = self.follow(task)
            self.assertEqual((last["state"], last.get("error")), (FINISHED, None), last)
            self.assert_whole(2)
            return
        self.answer_form(task, self.v2)
        if kill_when == "installing":
            self.assertTrue(self.wait_state(task, (1002, FINISHED, FAILED)))
        if kill_when == "writing":
            self.assertTrue(wait_for(lambda: self.engine_writing() or
                                     self.call("GET", task)[1].get("state") in (FINISHED, FAILED), 120))
        self.restart()
        status, last = self.call("GET", task)
        if status == 200:
            last = self.follow(task)
            # A clear end: finished as version 2, or failed with its error.
            self.assertIn(last["state"], (FINISHED, FAILED), last)
            if last["state"] == FAILED:
                self.assertTrue(last.get("error"), last)
        version = self.assert_whole()
        if status == 200 and last["state"] == FINISHED and not last.get("error"):
            self.assertEqual(version, 2, last)

    def test_a_forced_reinstall_killed_before_its_form_is_answered(self):
        self.forced_reinstall_killed("before the form")

    def test_a_forced_reinstall_killed_as_it_starts(self):
        self.forced_reinstall_killed("at once")

    def test_a_forced_reinstall_killed_as_the_engine_runs(self):
        self.forced_reinstall_killed("installing")

    def test_a_forced_reinstall_killed_while_the_engine_writes(self):
        self.forced_reinstall_killed("writing")

    # ---- the update ----

    def update_killed(self, kill_when):
        self.install_v1()
        self.load(self.v2)
        status, answer = self.call("POST", "/update", {"uid": UID})
        self.assertEqual(status, 200, answer)
        task = answer["response_uri"]
        if kill_when == "downloading":
            # The download's working files of the changed data are there.
            self.assertTrue(wait_for(lambda: self.downloading() or
                                     self.call("GET", task)[1].get("state") in (FINISHED, FAILED), 120))
        self.restart()
        status, last = self.call("GET", task)
        if status == 200:
            last = self.follow(task)
            self.assertIn(last["state"], (FINISHED, FAILED), last)
        version = self.assert_whole()
        if status == 200 and last["state"] == FINISHED and not last.get("error"):
            self.assertEqual(version, 2, last)
            _, game = self.call("GET", "/game/" + UID)
            self.assertEqual(game.get("local_version"), "2.0.0.2", game)

    def test_an_update_killed_as_it_starts(self):
        self.update_killed("at once")

    def test_an_update_killed_while_it_downloads(self):
        self.update_killed("downloading")

    # ---- the repair ----

    def test_a_repair_killed_as_it_checks(self):
        self.install_v1()
        damaged = os.path.join(self.game, "Data", "Notes.txt")
        with open(damaged, "r+b") as f:
            f.write(b"damaged by the test")
        status, answer = self.call("POST", "/repair", {"uid": UID})
        self.assertEqual(status, 200, answer)
        task = answer["response_uri"]
        self.restart()
        status, last = self.call("GET", task)
        if status == 200:
            last = self.follow(task)
            self.assertEqual(last["state"], FINISHED, last)
        _, game = self.call("GET", "/game/" + UID)
        if installer_fixture.verify_install(self.game, self.v1.folder):
            # Not mended: then never reported whole (the file is of a later stage: still playable).
            self.assertIs(game.get("download_complete"), False, game)
            if status == 200:
                self.assertIs(last.get("download_complete"), False, last)
        self.assert_nothing_left()


if __name__ == "__main__":
    unittest.main()
