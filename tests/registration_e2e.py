#!/usr/bin/env python3
"""End-to-end tests of game registration and uninstall: the agent, its patch service settings pointed at
the local patch service (tests/patch_service.py), finds fake installs laid out in a temporary folder
through POST "/register" and removes games through DELETE "/game/<uid>". The agent runs with a HOME of
its own inside the test's folder."""
import json
import os
import shutil
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_e2e  # noqa: E402
from agent_e2e import request  # noqa: E402
from patch_service import PatchService  # noqa: E402

LOCALE_REGEX = r"/Data/(?<locale_name>[a-z]{2}[A-Z]{2})/locale\.mpq$"


def product_config(product):
    return {"product": product, "update_method": "patch on demand", "binary_launch_path": "Game.app",
            "binary_version_path": "Game.app/Contents/MacOS/Game"}


def game_blob(product, search_dirs, valid_uids=()):
    info = {"valid_uids": list(valid_uids), "search_dirs": list(search_dirs), "locale_regex": LOCALE_REGEX,
            "uid_format_string": product + "_%s", "supported_locales": ["enUS", "deDE"]}
    config = dict(product_config(product), register_game_info=info)
    return {"all": {"config": config}}


class RegistrationTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="duvaz-registration-e2e-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.service = PatchService()
        self.service.serve_cdn()
        agent_root = os.path.join(self.root, "agent")
        shutil.copytree(agent_e2e.BUNDLE, os.path.join(agent_root, "b", "Duvaz.app"), symlinks=True)
        settings = agent_e2e.SETTINGS.replace('<setting name="patch_host" value="127.0.0.1"/>\n', "")
        settings = settings.replace("</settings>", self.service.settings_xml([("url_retry", "2")]) + "</settings>")
        with open(os.path.join(agent_root, "Settings.xml"), "w") as f:
            f.write(settings)
        self.agent = agent_e2e.Agent(root=agent_root)
        self.agent.wait_ready()
        self.token = self.agent.token()

    def tearDown(self):
        self.agent.stop()
        self.service.close()
        shutil.rmtree(self.root, ignore_errors=True)

    # ---- Helpers --------------------------------------------------------------------------------------
    def post(self, path, body):
        status, text = request(self.agent.port, "POST", path, self.token, json.dumps(body), timeout=30)
        return status, (json.loads(text) if text.strip() else {})

    def get(self, path):
        status, text = request(self.agent.port, "GET", path, self.token, timeout=30)
        return status, (json.loads(text) if text.strip() else {})

    def install(self, relative, locales=(), marker_uid=None):
        """A fake copy of a game: its version file, locale files, and an ".agent.db" marker."""
        folder = os.path.join(self.root, relative)
        os.makedirs(os.path.join(folder, "Game.app", "Contents", "MacOS"))
        with open(os.path.join(folder, "Game.app", "Contents", "MacOS", "Game"), "w") as f:
            f.write("game")
        os.chmod(os.path.join(folder, "Game.app", "Contents", "MacOS", "Game"), 0o755)
        for locale in locales:
            os.makedirs(os.path.join(folder, "Data", locale))
            with open(os.path.join(folder, "Data", locale, "locale.mpq"), "w") as f:
                f.write("x")
        if marker_uid:
            with open(os.path.join(folder, ".agent.db"), "w") as f:
                json.dump({"uid": marker_uid, "config": {}}, f)
        return folder

    def wait_status(self, uri, done, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            status, body = self.get(uri)
            if status == 200 and done(body):
                return body
            time.sleep(0.05)
        raise AssertionError("%s never reached the state: %s\n%s" % (uri, body, self.agent.stdout()[-3000:]))

    def hold(self, matches):
        """Holds the first request that matches until the returned event is set; the second event
        says it is held."""
        release, held = threading.Event(), threading.Event()

        def on_request(req):
            if not held.is_set() and matches(req):
                held.set()
                release.wait(60)

        self.service.on_request = on_request
        return release, held

    # ---- Tests ----------------------------------------------------------------------------------------
    def test_an_empty_body_is_refused(self):
        status, body = self.post("/register", {})
        self.assertEqual((status, body), (400, {"error": 2311}))
        self.assertIn("warning: no uid found", self.agent.log())

    def test_a_game_blob_registration_finds_the_installs(self):
        games = os.path.join(self.root, "games")
        english = self.install("games/English", ["enUS", "frFR"])
        marked = self.install("games/Marked", [], marker_uid="m3_marked")
        os.makedirs(os.path.join(games, "Empty"))
        self.service.add_blobs("m3", {"config": {}}, game_blob("m3", [games], ["m3_marked"]))
        release, held = self.hold(lambda r: r.method == "GET" and r.path.startswith("/blobs/m3_game_"))
        status, body = self.post("/register", {"instructions_patch_url": self.service.patch_url("us"),
                                               "instructions_product": "m3"})
        self.assertEqual((status, body), (200, {"response_uri": "/register/m3_undetermined_"}))
        self.assertTrue(held.wait(30), (self.agent.log()[-3000:], [r.path for r in self.service.requests][-20:]))
        self.assertEqual(self.get("/register/m3_undetermined_"), (200, {"status": 1001}))
        release.set()
        body = self.wait_status("/register/m3_undetermined_", lambda b: b.get("status") == 1009)
        # The marked copy sorts first; the locale-detected one gets the uid its locale forms.
        self.assertEqual(body, {"result_uri": "/game/m3_marked", "region": "us", "product_code": "m3",
                                "install_dir": marked, "status": 1009})
        status, game = self.get("/game/m3_enus")
        self.assertEqual(status, 200, game)
        self.assertEqual(game["install_dir"], english)
        self.assertEqual(game["selected_locale"], "enUS")
        self.assertEqual(game["region"], "us")
        self.assertEqual(self.get("/game/m3_marked")[0], 200)
        self.assertIn("New game m3_enus is registered at %s." % english, self.agent.log())

    def test_a_game_list_registers_every_product_and_a_cancel_stops_it(self):
        self.service.add_blobs("dgst", {"config": {}}, {"config": {"product_codes_to_register": ["m3", "s2"]}})
        for product in ("m3", "s2"):
            folder = os.path.join(self.root, product)
            self.install(product + "/Copy", ["deDE"])
            self.service.add_blobs(product, {"config": {}}, game_blob(product, [folder]))
        status, body = self.post("/register", {"instructions_patch_url": self.service.patch_url("eu")})
        self.assertEqual((status, body), (200, {"response_uri": "/register/locate_all"}))
        body = self.wait_status("/register/locate_all", lambda b: b.get("status") == 1009)
        self.assertEqual([g["result_uri"] for g in body["games"]], ["/game/m3_dede", "/game/s2_dede"])
        self.assertEqual(self.get("/game/s2_dede")[0], 200)

        # Again for two new products, cancelled while the first one's game blob is on its way.
        self.service.add_blobs("dgst", {"config": {}}, {"config": {"product_codes_to_register": ["a1", "b1"]}})
        for product in ("a1", "b1"):
            folder = os.path.join(self.root, product)
            self.install(product + "/Copy", ["deDE"])
            self.service.add_blobs(product, {"config": {}}, game_blob(product, [folder]))
        release, held = self.hold(lambda r: r.method == "GET" and r.path.startswith("/blobs/a1_game_"))
        self.post("/register", {"instructions_patch_url": self.service.patch_url("eu")})
        self.assertTrue(held.wait(30), (self.agent.log()[-3000:], [r.path for r in self.service.requests][-20:]))
        self.assertEqual(request(self.agent.port, "DELETE", "/register/locate_all", self.token)[0], 200)
        release.set()
        deadline = time.monotonic() + 60
        while "Register - Cancelled before product 'b1'" not in self.agent.log():
            self.assertLess(time.monotonic(), deadline, self.agent.stdout()[-3000:])
            time.sleep(0.05)
        self.assertEqual(self.get("/game/a1_dede")[0], 200)
        self.assertEqual(self.get("/game/b1_dede")[0], 404)
        self.assertFalse([r for r in self.service.requests if "b1_" in r.path or b'"b1"' in r.body])

    def test_inline_instructions_answer_at_once(self):
        folder = self.install("inline/Game", ["enUS"])
        body = dict(uid="ignored", config=product_config("m3"), install_dir=folder, locale_regex=LOCALE_REGEX,
                    uid_format_string="m3_%s", supported_locales=["enUS"])
        status, answer = self.post("/register", body)
        self.assertEqual(status, 200)
        self.assertEqual(answer, {"result_uri": "/game/m3_enus", "region": "us", "product_code": "m3",
                                  "install_dir": folder})
        self.assertEqual(self.get("/register/ignored")[0], 404)

    def test_an_instructions_url_on_a_foreign_host_reaches_nothing(self):
        self.service.add_file("/i.json", json.dumps({"valid_uids": []}))
        for body in ({"uid": "m3", "instructions_url": self.service.url("/i.json")},
                     {"instructions_patch_url": self.service.url("/patch")},
                     {"instructions_patch_url": "http://evil.test:%d/patch" % self.service.port,
                      "instructions_product": "m3"}):
            self.assertEqual(self.post("/register", body), (400, {"error": 2311}))
        self.assertEqual(self.service.requests, [])
        # On the regional endpoint the same document is fetched.
        url = "http://us.localhost:%d/i.json" % self.service.port
        status, answer = self.post("/register", {"uid": "m3", "instructions_url": url})
        self.assertEqual((status, answer), (200, {"response_uri": "/register/m3", "result_uri": "/game/m3"}))
        body = self.wait_status("/register/m3", lambda b: b.get("status") == 1009)
        self.assertEqual(body, {"error": 2800, "status": 1009})
        self.assertEqual(self.service.gets("/i.json"), ["/i.json"])

    def test_uninstall_deletes_only_the_game_folder(self):
        folder = self.install("games/Doomed", ["enUS"])
        sentinel = os.path.join(self.root, "games", "sentinel")
        with open(sentinel, "w") as f:
            f.write("keep")
        body = dict(uid="x", config=product_config("m3"), install_dir=folder, locale_regex=LOCALE_REGEX,
                    uid_format_string="m3_%s", supported_locales=["enUS"])
        self.assertEqual(self.post("/register", body)[0], 200)
        status, text = request(self.agent.port, "DELETE", "/game/m3_enus", self.token)
        self.assertEqual(status, 200, text)
        self.assertFalse(os.path.exists(folder))
        self.assertTrue(os.path.exists(sentinel))
        self.assertEqual(self.get("/game/m3_enus")[0], 404)
        self.assertIn("Product: Successfully uninstalled m3_enus.", self.agent.log())
        self.assertEqual(request(self.agent.port, "POST", "/uninstall", self.token, "{}")[0], 405)

        # The agent's own home holds the game's files: it is never deleted.
        home = self.agent.root
        os.makedirs(os.path.join(home, "Game.app", "Contents", "MacOS"), exist_ok=True)
        with open(os.path.join(home, "Game.app", "Contents", "MacOS", "Game"), "w") as f:
            f.write("game")
        os.chmod(os.path.join(home, "Game.app", "Contents", "MacOS", "Game"), 0o755)
        with open(os.path.join(home, "Data.txt"), "w") as f:
            f.write("mine")
        body = dict(uid="y", config=dict(product_config("m3"), region="us"), install_dir=home, locale_regex="nothing",
                    uid_format_string="home", supported_locales=[], valid_uids=["home"])
        with open(os.path.join(home, ".agent.db"), "w") as f:
            json.dump({"uid": "y", "config": {}}, f)
        status, answer = self.post("/register", body)
        self.assertEqual(answer.get("result_uri"), "/game/y", answer)
        status, text = request(self.agent.port, "DELETE", "/game/y", self.token)
        self.assertEqual(status, 200, text)
        self.assertTrue(os.path.exists(os.path.join(home, "Data.txt")))
        self.assertEqual(self.get("/game/y")[0], 200, self.agent.stdout()[-4000:])
        self.assertIn('Product: Refusing to delete "%s".' % home, self.agent.log("Logs/AgentErrors"))

    def register_with_steps(self, relative, steps):
        folder = self.install(relative, ["enUS"])
        os.makedirs(os.path.join(folder, "Data", "Cache"))
        with open(os.path.join(folder, "Data", "a.txt"), "w") as f:
            f.write("a")
        config = dict(product_config("m3"), uninstall=steps)
        body = dict(uid="x", config=config, install_dir=folder, locale_regex=LOCALE_REGEX,
                    uid_format_string="m3_%s", supported_locales=["enUS"])
        self.assertEqual(self.post("/register", body)[0], 200)
        return folder

    def test_uninstall_steps_run_inside_the_game_only(self):
        sentinel = os.path.join(self.root, "sentinel.txt")
        with open(sentinel, "w") as f:
            f.write("keep")
        steps = [{"delete_file": {"root": "%game%", "relative_paths": ["Data/a.txt"], "install_path": "/"}},
                 {"delete_folder": {"folder_path": os.path.join(self.root, "steps", "Game", "Data", "Cache")}},
                 {"delete_file": {"file_name": sentinel}},
                 {"delete_file": {"root": "%game%", "relative_paths": ["../../sentinel.txt"]}},
                 {"move_path": {"old_path": sentinel, "new_path": sentinel + ".moved"}}]
        folder = self.register_with_steps("steps/Game", steps)
        status, text = request(self.agent.port, "DELETE", "/game/m3_enus", self.token)
        self.assertEqual((status, json.loads(text)), (200, {"response_uri": "/uninstall/m3_enus"}))
        body = self.wait_status("/uninstall/m3_enus", lambda b: b.get("uninstall_complete"))
        self.assertEqual(body, {"uninstall_complete": True})
        self.assertEqual(self.get("/game/m3_enus")[0], 404)
        self.assertFalse(os.path.exists(os.path.join(folder, "Data", "a.txt")))
        self.assertFalse(os.path.exists(os.path.join(folder, "Data", "Cache")))
        self.assertTrue(os.path.exists(sentinel))
        self.assertTrue(os.path.exists(os.path.join(folder, "Game.app")))
        self.assertIn("Uninstall: step 2 of m3_enus is skipped", self.agent.log("Logs/AgentErrors"))

    def test_a_failed_uninstall_step_keeps_the_game(self):
        # "delete_file" of a folder fails.
        steps = [{"delete_file": {"root": "%game%", "relative_paths": ["Data/Cache"]}},
                 {"delete_file": {"root": "%game%", "relative_paths": ["Data/a.txt"]}}]
        folder = self.register_with_steps("failing/Game", steps)
        request(self.agent.port, "DELETE", "/game/m3_enus", self.token)
        body = self.wait_status("/uninstall/m3_enus", lambda b: "uninstall_complete" in b and b["uninstall_complete"])
        self.assertEqual(body, {"uninstall_complete": True, "error": 2400, "failed_step": 0})
        self.assertFalse(os.path.exists(os.path.join(folder, "Data", "a.txt")))
        self.assertEqual(self.get("/game/m3_enus")[0], 200)
        # A second DELETE is admitted.
        status, text = request(self.agent.port, "DELETE", "/game/m3_enus", self.token)
        self.assertEqual((status, json.loads(text)), (200, {"response_uri": "/uninstall/m3_enus"}))

    def test_a_shortcut_goes_on_the_users_desktop(self):
        folder = self.install("short/Game", ["enUS"])
        body = dict(uid="x", config=product_config("m3"), install_dir=folder, locale_regex=LOCALE_REGEX,
                    uid_format_string="m3_%s", supported_locales=["enUS"])
        self.assertEqual(self.post("/register", body)[0], 200)
        desktop = os.path.join(self.agent.root, "Desktop")
        os.makedirs(desktop, exist_ok=True)
        self.assertEqual(self.post("/createshortcut", {"uid": "m3_enus", "title": "Morvane: III"}), (200, {"error": 0}))
        with open(os.path.join(desktop, "Morvane.desktop")) as f:
            self.assertIn("X-Duvaz-Target=" + os.path.join(folder, "Game Launcher.app"), f.read())
        for title in ("", ".", "..", ":x"):
            self.assertEqual(self.post("/createshortcut", {"uid": "m3_enus", "title": title}), (200, {"error": 2400}))
        self.assertEqual(sorted(os.listdir(desktop)), ["Morvane.desktop"])
        self.assertEqual(self.post("/createshortcut", {"uid": "nope", "title": "x"}), (200, {"error": 2421}))
        self.assertEqual(self.post("/createshortcut", {"title": "x"}), (400, {"error": 2312}))


if __name__ == "__main__":
    unittest.main()
