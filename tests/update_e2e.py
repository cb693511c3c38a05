#!/usr/bin/env python3
"""End-to-end test of the on-demand update's task with the real agent program: POST "/update" of a
"patch on demand" game queues "/update/<uid>", whose status checks the version with the local patch
service and then reports what stopped it (the service's manifest here is no streaming manifest, so
streaming cannot start: 2231); the task is saved in "agent.db" as an "update" and comes back after a
SIGKILL and a restart. POST "/install" makes the install task by uid and answers its dialogue."""
import json
import os
import shutil
import signal
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_e2e  # noqa: E402
from agent_e2e import BUNDLE, request  # noqa: E402
from patch_service import PatchService, config_xml  # noqa: E402

CHECKING, FAILED = 1007, 1200


def wait_for(condition, timeout=90):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    return condition()


class UpdateTaskTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="duvaz-update-e2e-")
        self.agent = None
        self.service = PatchService()
        self.service.serve_cdn()

    def tearDown(self):
        if self.agent is not None:
            self.agent.stop()
        self.service.close()
        shutil.rmtree(self.root, ignore_errors=True)

    def add_game(self):
        folder = os.path.join(self.root, "games", "m3")
        macos = os.path.join(folder, "Game.app", "Contents", "MacOS")
        os.makedirs(macos)
        os.makedirs(os.path.join(folder, "Data"))
        with open(os.path.join(macos, "Game"), "w") as f:
            f.write("#!/bin/sh\n")
        with open(os.path.join(folder, "Game.app", "Contents", "Info.plist"), "w") as f:
            f.write("<plist><dict><key>ZentrovaFileVersion</key><string>1.0.0.15</string></dict></plist>")
        for path, _, files in os.walk(folder):
            for name in [path] + [os.path.join(path, n) for n in files]:
                os.chmod(name, 0o755)
        self.service.add_blobs("M3", {"all": {"config": {}}}, {"all": {"config": {}}})
        self.service.add_config("M3", "enUS", 15, config_xml("M3", servers=[("s1", self.service.url("/cdn"))]),
                                torrent=b"d4:infod4:name1:xee", mfil=b"manifest")
        self.form = {"product": "M3", "update_method": "patch on demand", "use_old_updater": False,
                     "install_dir": folder, "selected_locale": "enUS", "installed_locales": ["enUS"],
                     "region": "us", "patch_url": self.service.patch_url("us"), "data_dir": "Data",
                     "manifest_file_path": "Data/m3.mfil", "torrent_file_path": "Data/m3.torrent",
                     "binary_launch_path": "Game.app", "current_version": 1, "build": 1}

    def start(self, db=None):
        if db is None:
            bundle = os.path.join(self.root, "b", "Duvaz.app")
            try:
                shutil.copytree(BUNDLE, bundle, copy_function=os.link)
            except (shutil.Error, OSError):
                shutil.rmtree(os.path.join(self.root, "b"), ignore_errors=True)
                shutil.copytree(BUNDLE, bundle)
            settings = agent_e2e.SETTINGS.replace('<setting name="patch_host" value="127.0.0.1"/>\n', "")
            extra = [("url_retry", "2"), ("ListenPortMin", "0"), ("ListenPortMax", "0")]
            settings = settings.replace("</settings>", self.service.settings_xml(extra) + "</settings>")
            with open(os.path.join(self.root, "Settings.xml"), "w") as f:
                f.write(settings)
            entries = {"/game": {"resource": {"gameroot": ["m3"]}, "links": ["/game"]},
                       "/game/m3": {"resource": {"game": self.form}, "links": ["/game/m3"]}}
            db = os.path.join(self.root, "agent.db")
            with open(db, "w") as f:
                json.dump(entries, f)
        self.agent = agent_e2e.Agent(root=self.root, db_path=db, env={"NO_PROXY": "*", "no_proxy": "*"})
        self.agent.wait_ready()
        self.auth = self.agent.token()

    def get(self, path):
        status, body = request(self.agent.port, "GET", path, self.auth)
        return status, json.loads(body) if body.strip() else None

    def post(self, path, body):
        status, answer = request(self.agent.port, "POST", path, self.auth, body=json.dumps(body))
        return status, json.loads(answer) if answer.strip() else None

    def watch_until_failed(self):
        """The states the task shows until it has failed, and its last status."""
        seen = []

        def failed():
            status, body = self.get("/update/m3")
            if status != 200:
                return None
            if not seen or seen[-1] != body["state"]:
                seen.append(body["state"])
            return body if body["state"] == FAILED else None
        last = wait_for(failed)
        self.assertTrue(last, (seen, self.get("/update/m3")))
        return seen, last

    def test_the_update_task_reports_is_saved_and_comes_back(self):
        self.add_game()
        self.start()
        status, answer = self.post("/update", {"uid": "m3"})
        self.assertEqual((status, answer), (200, {"response_uri": "/update/m3", "result_uri": "/game/m3"}))
        seen, last = self.watch_until_failed()
        self.assertEqual(last["error"], 2231, last)
        for member in ("playable", "progress", "playable_progress", "download_rate", "download_remaining"):
            self.assertIn(member, last)
        self.assertIn("Updating Error: 2231", self.agent.log("Logs/AgentErrors"))
        # The refresh ran: the game's server list file was written.
        self.assertTrue(os.path.exists(os.path.join(self.root, "games", "m3", "Data", "m3.mfil")))

        db = os.path.join(self.root, "agent.db")

        def saved_task():
            with open(db) as f:
                entries = json.load(f)
            return entries.get("/update/m3")
        task = wait_for(saved_task, 30)
        self.assertTrue(task)
        (state,) = task["resource"].values()
        self.assertEqual((state["type"], state["uid"]), ("update", "m3"), task)
        self.assertNotIn("config", state, "an update saves no config")
        self.agent.process.send_signal(signal.SIGKILL)
        self.agent.process.wait()
        self.agent.stop()
        self.agent = None
        self.start(db=db)
        _, again = self.watch_until_failed()
        self.assertEqual(again["error"], 2231, again)

    def test_the_install_root_makes_the_task_by_uid(self):
        self.add_game()
        self.start()
        status, answer = self.post("/install", {"uid": "fresh"})
        self.assertEqual(status, 400, answer)
        self.assertEqual(self.get("/install/fresh")[0], 404)
        status, answer = self.post("/install", {"uid": "fresh", "update_method": "patch on demand"})
        self.assertEqual(status, 200, answer)
        self.assertEqual(answer["response_uri"], "/install/fresh")
        status, shown = self.get("/install/fresh")
        self.assertEqual(status, 200, shown)
        self.assertEqual(shown["state"], 1008, "the form is not finalized: nothing runs")


if __name__ == "__main__":
    unittest.main()
