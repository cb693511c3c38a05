#!/usr/bin/env python3
"""End-to-end tests of "/version": the real agent program, started on an "agent.db" that holds one game of
each update method and with its patch service settings pointed at the local patch service
(tests/patch_service.py), answers POST "/version" with a task resource, refreshes the game through the
versioner of its update method, and shows the versions and the answer on "/version/<uid>" and "/game/<uid>"."""
import json
import os
import shutil
import signal
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_e2e  # noqa: E402
from agent_e2e import BUNDLE, ClosedPort, request  # noqa: E402
from patch_service import PatchService, config_xml, md5_hex  # noqa: E402

CHECKING, DONE = 1007, 1004
STATUS_MEMBERS = ["state", "local_version", "playable", "needs_rebase", "current_version", "build",
                  "patch_application_complete", "download_complete", "background_download_available",
                  "background_download_complete"]


def wait_for(condition, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.02)
    return condition()


class VersionTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="duvaz-version-e2e-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.service = PatchService()
        self.service.serve_cdn()
        self.agent = None
        self.games = {}

    def tearDown(self):
        if self.agent is not None:
            self.agent.stop()
        self.service.close()
        shutil.rmtree(self.root, ignore_errors=True)

    # ---- The agent and its games -----------------------------------------------------------------
    def add_game(self, uid, product, method, build=None, **members):
        """A game in <root>/games/<uid> whose launch binary reports build (none: no version to read)."""
        folder = os.path.join(self.root, "games", uid)
        macos = os.path.join(folder, "Game.app", "Contents", "MacOS")
        os.makedirs(macos)
        os.makedirs(os.path.join(folder, "Data"))
        with open(os.path.join(macos, "Game"), "w") as f:
            f.write("#!/bin/sh\n")
        if build is not None:
            with open(os.path.join(folder, "Game.app", "Contents", "Info.plist"), "w") as f:
                f.write("<plist><dict><key>ZentrovaFileVersion</key><string>1.0.0.%d</string></dict></plist>"
                        % build)
        # The refresh checks that the agent may read, write and run everything of the install.
        for path, folders, files in os.walk(folder):
            for name in [path] + [os.path.join(path, n) for n in files]:
                os.chmod(name, 0o755)
        form = {"product": product, "update_method": method, "install_dir": folder, "selected_locale": "enUS",
                "installed_locales": ["enUS"], "region": "us", "patch_url": self.service.patch_url("us"),
                "data_dir": "Data", "manifest_file_path": "Data/%s.mfil" % product.lower(),
                "torrent_file_path": "Data/%s.torrent" % product.lower(), "priority_file_path": "Data/priority",
                "binary_launch_path": "Game.app", "current_version": 1, "build": 1}
        form.update(members)
        self.games[uid] = form
        return folder

    def start(self):
        bundle = os.path.join(self.root, "b", "Duvaz.app")
        shutil.copytree(BUNDLE, bundle)
        settings = agent_e2e.SETTINGS.replace('<setting name="patch_host" value="127.0.0.1"/>\n', "")
        settings = settings.replace("</settings>", self.service.settings_xml([("url_retry", "2")]) + "</settings>")
        with open(os.path.join(self.root, "Settings.xml"), "w") as f:
            f.write(settings)
        entries = {"/game": {"resource": {"gameroot": list(self.games)}, "links": ["/game"]}}
        for uid, form in self.games.items():
            entries["/game/" + uid] = {"resource": {"game": form}, "links": ["/game/" + uid]}
        db_path = os.path.join(self.root, "agent.db")
        with open(db_path, "w") as f:
            json.dump(entries, f)
        self.agent = agent_e2e.Agent(root=self.root, db_path=db_path, env={"NO_PROXY": "*", "no_proxy": "*"})
        self.agent.wait_ready()
        self.auth = self.agent.token()

    def stop(self):
        self.agent.process.send_signal(signal.SIGTERM)
        self.assertEqual(self.agent.wait_exit(30), 0, self.agent.stdout())
        self.agent.stop()
        with open(self.agent.db_path) as f:
            return json.load(f)

    def get(self, path):
        status, body = request(self.agent.port, "GET", path, self.auth)
        return status, json.loads(body) if body.strip() else None

    def post(self, path, body):
        text = body if isinstance(body, str) else json.dumps(body)
        status, answer = request(self.agent.port, "POST", path, self.auth, body=text)
        return status, json.loads(answer) if answer.strip() else None

    def refresh(self, uid):
        """POST "/version" for uid; the task's status once it has run."""
        status, answer = self.post("/version", {"uid": uid})
        self.assertEqual((status, answer), (200, {"response_uri": "/version/" + uid}))
        return self.finished(uid)

    def finished(self, uid):
        status = wait_for(lambda: self.done("/version/" + uid))
        self.assertTrue(status, self.get("/version/" + uid))
        return status

    def done(self, uri):
        status, body = self.get(uri)
        return body if status == 200 and body.get("state") == DONE else None

    def assert_status(self, status, error=None, **values):
        members = [name for name in status if name != "priority"]
        self.assertEqual(members, (["error"] if error is not None else []) + STATUS_MEMBERS, status)
        self.assertEqual(status.get("error"), error, status)
        for name, value in values.items():
            self.assertEqual(status[name], value, (name, status))

    def version_posts(self, program):
        return [r for r in self.service.requests
                if r.method == "POST" and ('<version program="%s">' % program).encode() in r.body]

    def errors_log(self):
        return self.agent.log("Logs/AgentErrors")

    # ---- The tests ---------------------------------------------------------------------------------
    def test_tool_versioned_games(self):
        # "simple update", up to date and without a game blob: playable.
        self.add_game("up", "Up", "simple update", build=20)
        self.service.answer("Up", "Mac", "inc;full;20;1;1")
        self.service.answer("Up", "blob", "")
        # Up to date too, but its answer brings a new game blob, which changes a definition key and leaves
        # the game to be checked by an update.
        self.add_game("app", "App", "simple update", build=20, playable=True)
        self.service.answer("App", "Mac", "inc;full;20;1;1")
        game_blob = {"all": {"config": {"supports_offline": True}}}
        self.service.add_blobs("App", {"all": {"config": {"who": "install"}}}, game_blob)
        # "client update" with feedback: asked at the patch URL and at the beta one.
        self.add_game("tool", "Tool", "client update", opt_in_feedback=True,
                      patch_url_beta=self.service.patch_url("public-test"), playable=True)
        self.service.answer("Tool", "Mac", "inc;full;30;1;1")
        # One whose patch service does not answer: a port this test holds bound and never listens on.
        closed = ClosedPort()
        self.addCleanup(closed.close)
        self.add_game("lost", "Lost", "simple update", build=5, patch_url="http://127.0.0.1:%d/patch" % closed.port)
        self.start()

        status = self.refresh("up")
        self.assert_status(status, local_version="1.0.0.20", playable=True, current_version=20)
        self.assertEqual(len(self.version_posts("Up")), 1)
        self.assertIn(b'<record program="Up" component="Mac" version="20" />', self.version_posts("Up")[0].body)
        # Within the minute a second request reuses the answer: the task runs again, nothing is asked.
        self.service.clear_requests()
        self.assert_status(self.refresh("up"), current_version=20, playable=True)
        self.assertEqual(self.service.requests, [])

        status = self.refresh("app")
        self.assert_status(status, local_version="1.0.0.20", playable=False, current_version=20)
        # Only the game blob is fetched.
        self.assertEqual(self.service.gets(), ["/blobs/app_game_%s.blob" % md5_hex(json.dumps(game_blob))])
        _, game = self.get("/game/app")
        self.assertIs(game["supports_offline"], True)
        self.assertEqual(game["current_version"], 20)
        _, listing = self.get("/version")
        self.assertEqual(listing, {"up": {"link": "/version/up"}, "app": {"link": "/version/app"}})

        status = self.refresh("tool")
        self.assert_status(status, playable=False, current_version=30)
        hosts = sorted(r.headers.get("Host") for r in self.version_posts("Tool"))
        self.assertEqual(hosts, sorted(["us.localhost:%d" % self.service.port,
                                        "public-test.localhost:%d" % self.service.port]))

        status = self.refresh("lost")
        self.assert_status(status, error=2220, current_version=1, local_version="1.0.0.5")
        self.assertIn("PatchService communication - Failed to get remote version info for 'lost'.",
                      self.errors_log())

        saved = self.stop()
        self.assertEqual(saved["/game/up"]["resource"]["game"]["current_version"], 20)
        self.assertEqual(saved["/game/app"]["resource"]["game"]["game_data"], json.dumps(game_blob))
        self.assertEqual(saved["/game/tool"]["resource"]["game"]["current_version"], 30)
        self.assertFalse([uri for uri in saved if uri.startswith("/version/")], list(saved))

    def test_on_demand_games(self):
        cdn = self.service.url("/cdn")
        xml = config_xml("M3", servers=[("s1", cdn)])
        blob = {"all": {"config": {"supports_offline": True}}}
        self.add_game("m3", "M3", "patch on demand", build=15)
        self.service.add_blobs("M3", {"all": {"config": {}}}, blob)
        config_url = self.service.add_config("M3", "enUS", 15, xml, torrent=b"torrent", mfil=b"manifest")
        # A game blob whose bytes miss its MD5: the answer is not adopted.
        self.add_game("m4", "M4", "patch on demand", build=1)
        self.service.add_blobs("M4", "{}", json.dumps(blob), game_digest=md5_hex("other bytes"))
        self.service.add_config("M4", "enUS", 15, config_xml("M4", servers=[("s1", cdn)]))
        # A malformed configuration XML: the answer is not adopted.
        self.add_game("m5", "M5", "patch on demand", build=1)
        self.service.add_blobs("M5", "{}", json.dumps(blob))
        broken = '<config><version product="M5"><server id="s1" url="%s"/>' % cdn
        broken_url = self.service.add_config("M5", "enUS", 16, broken)
        self.start()

        # While the service has not answered yet the task is checking.
        gate = threading.Event()
        self.service.on_request = lambda r: gate.wait(60) if r.method == "POST" else None
        status, answer = self.post("/version", {"uid": "m3"})
        self.assertEqual((status, answer), (200, {"response_uri": "/version/m3"}))
        status, checking = self.get("/version/m3")
        self.assertEqual(status, 200)
        self.assert_status(checking, state=CHECKING)
        gate.set()
        status = self.finished("m3")
        self.service.on_request = None
        self.assert_status(status, local_version="1.0.0.15", current_version=15, build=15, playable=False)
        # The configuration XML and the game blob were fetched, nothing else; the ".mfil" was written.
        fetched = self.service.gets()
        self.assertEqual(sorted(fetched), sorted([config_url[len(self.service.url()):],
                                                  "/blobs/m3_game_%s.blob" % md5_hex(json.dumps(blob))]))
        with open(os.path.join(self.root, "games", "m3", "Data", "m3.mfil")) as f:
            self.assertEqual(f.read(), "version=2\nserver=s1\n\tlocation=%s/\nmanifest_partial=m3-15-%s.mfil"
                             % (cdn, md5_hex(b"manifest")))
        _, game = self.get("/game/m3")
        self.assertEqual((game["config_url"], game["current_version"], game["torrent_hash"]),
                         (config_url, 15, md5_hex(b"torrent")))
        self.assertIs(game["supports_offline"], True)

        status = self.refresh("m4")
        self.assert_status(status, error=2211, build=1, current_version=1, playable=False)
        _, game = self.get("/game/m4")
        self.assertEqual(game["config_url"], "")
        self.assertIs(game["supports_offline"], False)

        status = self.refresh("m5")
        self.assert_status(status, error=2211, build=1, current_version=1)
        self.assertIn("Failed to parse Config xml file (%s). Contents:\n*********\n%s\n********\n"
                      % (broken_url, broken), self.errors_log())
        _, game = self.get("/game/m5")
        self.assertEqual(game["config_url"], "")

        saved = self.stop()["/game/m3"]["resource"]["game"]
        self.assertEqual((saved["build"], saved["config_url"], saved["config_xml"]), (15, config_url, xml))

    def test_games_the_agent_does_not_version(self):
        self.add_game("manual", "Man", "manual update")
        self.add_game("mixed", "Mix", "Manual Update", build=3)
        self.add_game("other", "Oth", "custom updater", build=3)
        self.start()

        # A manual update is answered with its method and gets no task.
        status, answer = self.post("/version", {"uid": "manual"})
        self.assertEqual((status, answer), (200, {"error": 2426, "update method": "manual update"}))
        self.assertEqual(self.get("/version/manual")[0], 404)
        # The method is compared exactly; other words get a task whose versioner asks nothing.
        for uid in ("mixed", "other"):
            self.assert_status(self.refresh(uid), local_version="1.0.0.3", current_version=1)
        self.assertEqual(self.service.requests, [])

        self.assertEqual(self.post("/version", {"uid": "nobody"}), (200, {"error": 2421}))
        self.assertEqual(self.post("/version", {}), (400, {"error": 2312}))
        self.assertEqual(self.post("/version", "not json"), (400, {"error": 2311}))
        self.assertEqual(self.get("/version"), (200, {"mixed": {"link": "/version/mixed"},
                                                       "other": {"link": "/version/other"}}))


if __name__ == "__main__":
    unittest.main()
