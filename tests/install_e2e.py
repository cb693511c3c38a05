#!/usr/bin/env python3
"""End-to-end tests of the install operations: the agent, its patch service settings pointed at the local
patch service (tests/patch_service.py), answers POST "/install" with the install task's installer form,
takes the form's answers on "/install/<uid>" until it is finalized and queued, keeps a finalized form
across a SIGKILL and a restart, refuses bad bodies without registering, queueing or writing anything, and
adopts games other agents installed. The agent runs with a HOME of its own inside the test's folder."""
import json
import os
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_e2e  # noqa: E402
from agent_e2e import request  # noqa: E402
from patch_service import PatchService  # noqa: E402

UID = "m3_enus"
LOCALE_REGEX = r"/Data/(?<locale_name>[a-z]{2}[A-Z]{2})/locale\.mpq$"
# The running system as the agent's setting names it.
RUNNING_OS = "10.6.2"


def product_config(product="m3"):
    return {"product": product, "update_method": "patch on demand", "binary_launch_path": "Game.app",
            "binary_version_path": "Game.app/Contents/MacOS/Game"}


def install_config(min_spec=None):
    """An install configuration: the product keys and the form's sections."""
    config = dict(product_config())
    config["form"] = {"eula": {"url": "http://eula"},
                      "game_dir": {"default": "Applications", "required_space": 1},
                      "language": {"list": ["enUS", "deDE"]}}
    config["min_spec"] = min_spec or {"default_required_ram": 1}
    return config


class InstallTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="duvaz-install-e2e-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.service = PatchService()
        self.service.serve_cdn()
        self.agent_root = os.path.join(self.root, "agent")
        shutil.copytree(agent_e2e.BUNDLE, os.path.join(self.agent_root, "b", "Duvaz.app"), symlinks=True)
        settings = agent_e2e.SETTINGS.replace('<setting name="patch_host" value="127.0.0.1"/>\n', "")
        extra = [("url_retry", "2"), ("min_spec_os_version", RUNNING_OS)]
        settings = settings.replace("</settings>", self.service.settings_xml(extra) + "</settings>")
        with open(os.path.join(self.agent_root, "Settings.xml"), "w") as f:
            f.write(settings)
        self.agent = None
        self.start()

    def tearDown(self):
        self.agent.stop()
        self.service.close()
        shutil.rmtree(self.root, ignore_errors=True)

    # ---- Helpers --------------------------------------------------------------------------------------
    def start(self):
        self.agent = agent_e2e.Agent(root=self.agent_root)
        self.agent.wait_ready()
        self.token = self.agent.token()

    def post(self, path, body):
        status, text = request(self.agent.port, "POST", path, self.token, json.dumps(body), timeout=30)
        return status, (json.loads(text) if text.strip() else {})

    def get(self, path):
        status, text = request(self.agent.port, "GET", path, self.token, timeout=30)
        return status, (json.loads(text) if text.strip() else {})

    def game_folder(self, relative, marker=None):
        """A copy of a game: its launch binary, an English locale file, and an ".agent.db" when given."""
        folder = os.path.join(self.root, relative)
        os.makedirs(os.path.join(folder, "Game.app", "Contents", "MacOS"))
        os.makedirs(os.path.join(folder, "Data", "enUS"))
        with open(os.path.join(folder, "Game.app", "Contents", "MacOS", "Game"), "w") as f:
            f.write("game")
        with open(os.path.join(folder, "Data", "enUS", "locale.mpq"), "w") as f:
            f.write("x")
        if marker is not None:
            with open(os.path.join(folder, ".agent.db"), "w") as f:
                json.dump(marker, f)
        return folder

    def good_answers(self):
        return {"eula": True, "game_dir": os.path.join(self.root, "Games", "New Game"), "language": ["enus"],
                "selected_locale": "enUS", "tome_path": "", "tome_torrent": "installer.torrent"}

    def saved(self):
        """agent.db as it is on the disk."""
        with open(os.path.join(self.agent_root, "agent.db")) as f:
            return json.load(f)

    def queue_log(self):
        """The queue's lines of every run (an install task, admitted by no game, is queued unnamed)."""
        return self.agent.log("Logs/Queue")

    def flushes(self):
        return self.agent.log().count('Handle Event: "database flush event"')

    def wait_for(self, condition, what, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if condition():
                return
            time.sleep(0.05)
        raise AssertionError("%s never happened\n%s" % (what, self.agent.stdout()[-3000:]))

    def start_install(self, config=None):
        status, answer = self.post("/install", {"uid": UID, "config": config or install_config()})
        self.assertEqual(status, 201, answer)
        self.assertEqual(answer["response_uri"], "/install/" + UID)
        self.assertIn("form", answer)
        return answer

    # ---- Tests ----------------------------------------------------------------------------------------
    def test_the_dialogue_answers_wrong_answers_in_their_sections_until_the_form_is_finalized(self):
        answer = self.start_install()
        form = answer["form"]
        self.assertEqual(form["eula"], {"url": "http://eula", "eula": False, "error": 701})
        self.assertEqual(form["tome_path"], {"error": 702})
        # The default folder is the user's games folder, ~/Games (HOME is the agent's folder here), made.
        games = os.path.join(self.agent_root, "Games")
        self.assertEqual(form["game_dir"], {"default": games + "/", "required_space": 1, "error": 703})
        self.assertEqual(os.stat(games).st_mode & 0o7777, 0o755)
        self.assertEqual(form["language"], {"list": ["enUS", "deDE"], "error": 704})
        self.assertEqual(form["min_spec"], {"required_os": "Mac OS X " + RUNNING_OS, "required_ram": 1})
        self.assertIs(form["finalized"], False)

        task = "/install/" + UID
        wrong = [
            ({"game_dir": "/usr/games/New"}, "game_dir", 804),
            ({"game_dir": "/var/games/New"}, "game_dir", 804),
            ({"game_dir": "/tmp"}, "game_dir", 804),
            ({"game_dir": self.agent_root}, "game_dir", 804),  # the home and temporary folder here
            ({"game_dir": os.path.join(self.root, "Games", "New\nGame")}, "game_dir", 800),
            ({"game_dir": "/" + "g" * 1100}, "game_dir", 808),
            ({"tome_path": os.path.join(self.root, "missing.kvr")}, "tome_path", 807),
            ({"language": ["frFR"]}, "language", 704),
        ]
        for body, section, error in wrong:
            status, answer = self.post(task, dict(self.good_answers(), finalized=True, **body))
            self.assertEqual(status, 201, (body, answer))
            self.assertEqual(answer["form"][section].get("error"), error, (body, answer))
            self.assertNotIn("result_uri", answer)

        # Memory below the minimum only warns: a new configuration for the task asks for more than any
        # machine has.
        status, answer = self.post("/install", {"uid": UID, "config": install_config(
            {"default_required_ram": 1 << 40})})
        self.assertEqual(status, 201, answer)
        self.assertEqual(answer["form"]["min_spec"]["error"], 2512, answer)
        self.assertEqual(self.queue_log().count("Queuing"), 0)

        # While the install is under way its folder is not registered.
        folder = self.game_folder("Games/New Game")
        status, registered = self.post("/register", dict(
            uid="ignored", config=product_config(), install_dir=folder, locale_regex=LOCALE_REGEX,
            uid_format_string="m3_%s", supported_locales=["enUS"]))
        self.assertNotIn("result_uri", registered, registered)
        self.assertEqual(self.get("/game/" + UID)[0], 404)

        status, answer = self.post(task, dict(self.good_answers(), finalized=True))
        self.assertEqual(status, 200, answer)
        self.assertEqual(answer, {"response_uri": task, "result_uri": "/game/" + UID})
        self.wait_for(lambda: "Queuing" in self.queue_log(), "the queuing of the install")

    def test_the_games_folder_setting_moves_the_default_folder(self):
        self.agent.stop()
        shelf = os.path.join(self.root, "shelf")
        path = os.path.join(self.agent_root, "Settings.xml")
        with open(path) as f:
            settings = f.read()
        with open(path, "w") as f:
            f.write(settings.replace("</settings>", '<setting name="games_folder" value="%s"/>\n</settings>' % shelf))
        self.start()
        answer = self.start_install()
        self.assertEqual(answer["form"]["game_dir"]["default"], shelf + "/")
        self.assertTrue(os.path.isdir(shelf))
        self.assertFalse(os.path.exists(os.path.join(self.agent_root, "Games")))

    def test_the_system_version_setting_decides_the_minimum_system(self):
        answer = self.start_install(install_config({"10.6": {"required_subversion": "4"}}))
        self.assertEqual(answer["form"]["min_spec"]["error"], 2511, answer)
        status, answer = self.post("/install/" + UID, dict(self.good_answers(), finalized=True))
        self.assertEqual(status, 201, answer)
        self.assertEqual(answer["form"]["min_spec"]["error"], 2511)
        self.assertIn("Minimum specfication error for operating system (%s)" % RUNNING_OS,
                      self.agent.log("Logs/AgentErrors"))

    def test_a_blob_configuration_starts_the_form(self):
        blob = json.dumps({"config": install_config()})
        path = self.service.add_named("/blobs", "m3_install_", ".blob", blob)
        url = "http://us.localhost:%d%s" % (self.service.port, path)
        status, answer = self.post("/install", {"uid": UID, "blob_url": url})
        self.assertEqual(status, 201, answer)
        self.assertEqual(answer["response_uri"], "/install/" + UID)
        self.assertEqual(answer["form"]["eula"]["url"], "http://eula")
        self.assertIn(path, self.service.gets())

    def test_the_remote_configuration_starts_the_form_with_the_sections_of_the_dataset(self):
        config = install_config()
        beta = {"form": {"eula": {"url": "http://beta-eula"}}}
        self.service.add_blobs("m3", {"all": {"config": config}, "beta": {"config": beta}}, {"config": {}})
        # A blob that cannot be fetched falls back to the remote configuration.
        missing = "http://us.localhost:%d/blobs/m3_install_%s.blob" % (self.service.port, "0" * 31 + "1")
        status, answer = self.post("/install", {"uid": UID, "blob_url": missing,
                                                "instructions_patch_url": self.service.patch_url("us"),
                                                "instructions_product": "m3", "instructions_dataset": ["BETA"]})
        self.assertEqual(status, 201, answer)
        self.assertEqual(answer["form"]["eula"]["url"], "http://beta-eula")
        self.assertEqual(answer["form"]["language"]["list"], ["enUS", "deDE"])

    def test_a_finalized_form_stays_finalized_across_a_kill_and_a_restart(self):
        self.start_install()
        task = "/install/" + UID
        status, answer = self.post(task, dict(self.good_answers(), finalized=True))
        self.assertEqual(status, 200, answer)
        saved = self.saved()
        self.assertIn(task, saved)
        self.assertIs(saved[task]["resource"]["async_task"]["config"]["finalized"], True, saved[task])
        queued = self.queue_log().count("Queuing")
        self.agent.stop()  # SIGKILL

        self.start()
        status, body = self.get(task)
        self.assertEqual(status, 200, body)
        self.wait_for(lambda: self.queue_log().count("Queuing") > queued, "the queuing of the restored install")
        # Nothing is asked again: finalizing alone completes the form.
        status, answer = self.post(task, {"finalized": True})
        self.assertEqual(status, 200, answer)
        self.assertEqual(answer, {"response_uri": task, "result_uri": "/game/" + UID})

    def test_bad_bodies_register_queue_and_write_nothing(self):
        known = self.game_folder("known", {"uid": "m3_known", "config": product_config()})
        status, answer = self.post("/install", {"uid": "m3_known", "install_dir": known})
        self.assertEqual((status, answer), (200, {}))
        foreign = self.game_folder("foreign", {"uid": "someone_else", "config": product_config()})
        bare = self.game_folder("bare")
        empty = self.service.add_named("/blobs", "m3_install_", ".blob", "")
        untrusted = self.service.add_named("/blobs", "m3_other_", ".blob", json.dumps({"config": install_config()}))
        cases = [
            ("no uid", {"install_dir": bare}, 2312, []),
            ("'<' in install_dir", {"uid": "n1", "install_dir": bare + "/a<b"}, 800, ["install_dir"]),
            ("no state file", {"uid": "n1", "install_dir": bare}, 2424, ["file"]),
            ("a foreign state file", {"uid": "n1", "install_dir": foreign}, 2424, ["file"]),
            ("a move to no state file", {"uid": "m3_known", "install_dir": bare}, 2424, ["file"]),
            ("a move to a foreign state file", {"uid": "m3_known", "install_dir": foreign}, 2424, ["file"]),
            ("a known game without force", {"uid": "m3_known", "config": install_config()}, 2410, ["conflict_uri"]),
            ("an empty blob", {"uid": "n1", "blob_url": "http://us.localhost:%d%s" % (self.service.port, empty)},
             2211, ["error_details"]),
            ("an untrusted blob host", {"uid": "n1", "blob_url": self.service.url(untrusted)}, 2311,
             ["error_details"]),
        ]
        flushes = self.flushes()
        for name, body, error, members in cases:
            status, answer = self.post("/install", body)
            self.assertEqual(status, 200, name)
            self.assertEqual(answer.get("error"), error, (name, answer))
            self.assertEqual(sorted(answer), sorted(["error"] + members), (name, answer))
        self.assertEqual(self.get("/game/m3_known")[1]["install_dir"], known)
        self.assertEqual(self.get("/game/n1")[0], 404)
        self.assertNotIn(untrusted, self.service.gets())

        # A section member of a wrong type: the form takes nothing and no task stays.
        status, answer = self.post("/install", {"uid": "n2", "config": dict(
            product_config(), form={"eula": {"eula": 1}})})
        self.assertNotIn("response_uri", answer)
        self.assertEqual(self.get("/install/n2")[0], 404)

        self.assertEqual(self.queue_log().count("Queuing"), 0)
        self.wait_for(lambda: self.flushes() > flushes, "a save of the database")
        saved = self.saved()
        self.assertEqual([uri for uri in saved if uri.startswith("/install/")], [])
        self.assertEqual([uri for uri in saved if uri.startswith("/game/")], ["/game/m3_known"])

    def test_bad_bodies_of_install_update_and_repair_say_what_was_wrong(self):
        known = self.game_folder("known", {"uid": "m3_known", "config": product_config()})
        self.assertEqual(self.post("/install", {"uid": "m3_known", "install_dir": known}), (200, {}))
        huge = "u" * (20 << 20)
        cases = [("/install", "{}", 200, 2312), ("/install", "", 200, 2312)]
        for uid in (5, None, "", "../../etc", "u" * 1024, huge):
            cases.append(("/install", json.dumps({"uid": uid}), 200, 2312))
        cases += [
            ("/install", json.dumps({"uid": "n1", "config": {"product": "m3"}}), 400, 2312),  # no method
            ("/install", json.dumps({"uid": "n1"}), 400, 2312),
            ("/install", json.dumps({"uid": "n1", "config": 5}), 400, 2311),
            ("/install", json.dumps({"uid": "n1", "install_dir": 7}), 400, 2311),
            ("/install", json.dumps({"uid": "n1", "force_install": "yes", "config": install_config()}), 400, 2311),
            ("/install", json.dumps({"uid": "n1", "instructions_dataset": [1], "config": install_config()}), 400,
             2311),
        ]
        for root in ("/update", "/repair"):
            for uid in (5, None, "u" * 1024, huge):
                cases.append((root, json.dumps({"uid": uid}), 400, 2312))
            cases += [(root, "{}", 400, 2312), (root, "not json", 400, 2311),
                      (root, json.dumps({"uid": "n1"}), 200, 2421)]
        for path, body, status, error in cases:
            shown = (path, body[:80])
            answer_status, text = request(self.agent.port, "POST", path, self.token, body, timeout=60)
            self.assertEqual(answer_status, status, (shown, text[:200]))
            answer = json.loads(text)
            self.assertEqual(answer.get("error"), error, (shown, text[:200]))
        self.assertEqual(self.get("/install/n1")[0], 404)
        self.assertEqual(self.get("/game/n1")[0], 404)
        self.assertEqual(self.queue_log().count("Queuing"), 0)

    def test_imports_a_folder_another_agent_installed(self):
        folder = self.game_folder("Other Agent/Game", {"uid": UID, "config": product_config(), "preinstalled": True})
        status, answer = self.post("/install", {"uid": UID, "install_dir": folder + "/"})
        self.assertEqual((status, answer), (200, {}))
        status, game = self.get("/game/" + UID)
        self.assertEqual(status, 200, game)
        self.assertEqual(game["install_dir"], folder)

        flushes = self.flushes()
        status, answer = self.post("/install", {"uid": UID, "install_dir": folder})
        self.assertEqual((status, answer), (200, {}))
        self.wait_for(lambda: self.flushes() > flushes, "the flush of the same folder's import")

    def test_a_preinstalled_form_is_ready_at_once(self):
        config = dict(product_config(), preinstalled=True)
        status, answer = self.post("/install", {"uid": "p1", "config": config})
        self.assertEqual((status, answer), (200, {"response_uri": "/install/p1", "result_uri": "/game/p1"}))


if __name__ == "__main__":
    if not agent_e2e.BUNDLE:
        print("DUVAZ_BUNDLE is not set: skipped")
        sys.exit(0)
    unittest.main()
