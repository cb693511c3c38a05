#!/usr/bin/env python3
"""End-to-end tests of the games an agent knows: the real agent program, started from a private copy of
its bundle with an "agent.db" written before it starts (a client cannot make a game with POST "/game"),
answers "/game/<uid>" over its loopback HTTP server, keeps what it stores across restarts, and hides a
game whose volume is away instead of forgetting it."""
import hashlib
import json
import os
import plistlib
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_e2e  # noqa: E402  (the agent runner of the agent's own end-to-end tests)
from agent_e2e import BUNDLE, request  # noqa: E402

PATCH_PORT = 18119
# A named host, so that the regional URLs carry their region's label (an address takes none).
SETTINGS = agent_e2e.SETTINGS.replace('name="patch_host" value="127.0.0.1"', 'name="patch_host" value="localhost"').replace(
    "</settings>", '<setting name="patch_port" value="%d"/>\n</settings>' % PATCH_PORT)

CLIENT_MEMBERS = [
    "uid_override", "install_dir", "binary_launch_path", "binary_launch_path64", "selected_locale",
    "selected_asset_locale", "expansion_level", "current_version", "local_version", "opaque_product_specific",
    "supports_multibox", "turnstile", "use_sparse", "operations", "playable", "ever_playable", "last_played",
    "update_progress", "needs_rebase", "product", "update_method", "region", "patch_url", "patch_url_beta",
    "config_url", "mfil_hash", "torrent_hash", "alternate", "supports_offline", "opt_in_feedback",
    "installed_locales", "display_locales", "patch_application_complete", "download_complete",
    "background_download_available", "background_download_complete", "perform_ogg_to_wav", "baseline"]


def md5(text):
    return hashlib.md5(text.encode()).hexdigest().upper()


def patch_url(label):
    return "http://%s.localhost:%d/patch" % (label, PATCH_PORT)


def stored_form(install_dir):
    """A game's stored form with every member set, in the order the agent writes it."""
    config_xml = "<config/>"
    game_data = '{"a": 1}'
    return [
        ("uid_override", ""), ("expansion_level", 2), ("migration_required_build", -1), ("ptr", False),
        ("beta", False), ("opaque_product_specific", {"launcher": {"tab": "news"}}), ("supports_multibox", False),
        ("fullpath_hash", True), ("archive_override_subpath", "Data/Override"), ("data_dir", "Data"),
        ("turnstile", False), ("use_sparse", 3), ("side_by_side_patching", True), ("universal_patch_id", -1),
        ("base_update_files_dir", "Base"), ("region", "eu"), ("patch_url", patch_url("eu")),
        ("patch_url_beta", patch_url("public-test")), ("priority_file_layout", "layout"), ("product", "m3"),
        ("updater_product", ""), ("update_identifier", "m3"), ("update_method", "patch on demand"),
        ("update_regex", ""), ("torrent_file_path", "Data/m3.torrent"), ("manifest_file_path", "Data/m3.mfil"),
        ("priority_file_path", "Data/priority"), ("binary_version_path", ""), ("binary_launch_path", "Game.app"),
        ("binary_launch_path64", ""), ("shortcut_target_path", ""), ("uninstall_path", "Uninstall.app"),
        ("alternate", False), ("supports_offline", True), ("installed_locales", ["enUS", "deDE", "frFR"]),
        ("display_locales", ["enUS", "deDE"]), ("launch_arguments", ["-windowed"]),
        ("bgdl_mediakey_urls", ["http://keys/1"]), ("install_dir", install_dir), ("current_version", 17),
        ("playable", True), ("ever_playable", True), ("selected_locale", "deDE"),
        ("selected_asset_locale", "frFR"), ("update_progress", 1), ("update_playable_progress", 1),
        ("last_played", 631152000000000000), ("opt_in_feedback", False),
        ("config_url", "http://cdn/m3-config-%s.xml" % md5(config_xml)), ("mfil_hash", "0123456789ABCDEF" * 2),
        ("torrent_hash", "FEDCBA9876543210" * 2), ("build", 17), ("config_xml", config_xml),
        ("game_data_hash", md5(game_data)), ("game_data", game_data), ("patch_application_complete", True),
        ("download_complete", True), ("background_download_available", False),
        ("background_download_complete", False), ("perform_ogg_to_wav", False), ("baseline", "base-1"),
        # What no game blob brings back: "frFR" above is not a supported locale, and is kept.
        ("use_old_updater", False), ("supported_locales", ["enUS", "deDE"]),
        ("migration_info", {"patch_path": "Updates/m.kvr", "uri": "mig-1", "patch_size": 1234}),
        ("rebase_info", {"patch_path": "Updates/r.kvr", "uri": "base-1", "patch_size": 5678}),
        ("uninstall", [{"delete_folder": {"path": "Data"}}])]


def database(games):
    """An agent.db text holding the games ({uid: stored form pairs}) under "/game"."""
    entries = {"/game": {"resource": {"gameroot": list(games)}, "links": ["/game"]}}
    for uid, form in games.items():
        entries["/game/" + uid] = {"resource": {"game": dict(form)}, "links": ["/game/" + uid]}
    return json.dumps(entries, indent=1)


def make_install(folder):
    os.makedirs(os.path.join(folder, "Game.app", "Contents", "MacOS"), exist_ok=True)
    with open(os.path.join(folder, "Game.app", "Contents", "MacOS", "Game"), "w") as f:
        f.write("#!/bin/sh\n")


def mount_point_of(path):
    """The deepest mount that holds the existing path, as /proc/self/mountinfo names it."""
    path = os.path.realpath(path)
    best = "/"
    with open("/proc/self/mountinfo") as f:
        for line in f:
            point = line.split()[4].encode().decode("unicode_escape")
            if (path == point or path.startswith(point.rstrip("/") + "/")) and len(point) >= len(best):
                best = point
    return best


def seen_form(install_dir, mount_point=None):
    """The stored form once the agent has seen the game's folder: its mount point is kept too."""
    return stored_form(install_dir) + [("install_mount_point", mount_point or mount_point_of(install_dir))]


def pairs(obj):
    return list(obj.items())


class GameTest(unittest.TestCase):
    def setUp(self):
        self.agents = []
        self.root = tempfile.mkdtemp(prefix="duvaz-game-e2e-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.mounts = []

    def tearDown(self):
        for agent in self.agents:
            agent.stop()
        for mount in reversed(self.mounts):
            subprocess.run(["umount", "-l", mount], stderr=subprocess.DEVNULL)
        shutil.rmtree(self.root, ignore_errors=True)

    def start(self, games, bundle_folder="b", args=(), port=None):
        """An agent in self.root whose agent.db holds the games (on a free port of its own by default)."""
        bundle = os.path.join(self.root, bundle_folder, "Duvaz.app")
        if not os.path.exists(bundle):
            shutil.copytree(BUNDLE, bundle)
        with open(os.path.join(self.root, "Settings.xml"), "w") as f:
            f.write(SETTINGS)
        db_path = os.path.join(self.root, "agent.db")
        if games is not None:
            with open(db_path, "w") as f:
                f.write(database(games))
        agent = agent_e2e.Agent(root=self.root, bundle_folder=bundle_folder, args=args, port=port, db_path=db_path)
        self.agents.append(agent)
        agent.wait_ready()
        agent.auth = agent.token()
        return agent

    def stop(self, agent):
        agent.process.send_signal(signal.SIGTERM)
        self.assertEqual(agent.wait_exit(10), 0, agent.stdout())
        agent.stop()

    def get(self, agent, path):
        status, body = request(agent.port, "GET", path, agent.auth)
        return status, json.loads(body) if body.strip() else None

    def post(self, agent, path, body):
        status, text = request(agent.port, "POST", path, agent.auth, body=json.dumps(body))
        return status, json.loads(text) if text.strip() else None

    def saved_games(self, agent):
        with open(agent.db_path) as f:
            top = json.load(f, object_pairs_hook=dict)
        return {uri: entry["resource"]["game"] for uri, entry in top.items() if "game" in entry["resource"]}

    def mount_tmpfs(self, folder):
        os.makedirs(folder, exist_ok=True)
        if os.geteuid() != 0:
            self.skipTest("mounting a tmpfs needs the superuser")
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", folder],
                          stderr=subprocess.DEVNULL).returncode != 0:
            self.skipTest("this machine does not let us mount a tmpfs")
        self.mounts.append(folder)

    def unmount(self, folder):
        subprocess.run(["umount", folder], check=True)
        self.mounts.remove(folder)

    def test_get_and_post_of_a_game(self):
        install = os.path.join(self.root, "games", "m3")
        make_install(install)
        agent = self.start({"m3": stored_form(install)})
        status, game = self.get(agent, "/game/m3")
        self.assertEqual(status, 200, game)
        # "opt_in_feedback" is written only when it is true.
        self.assertEqual(list(game), [name for name in CLIENT_MEMBERS if name != "opt_in_feedback"])
        self.assertEqual(game["install_dir"], install)
        self.assertEqual(game["local_version"], "<invalid>")
        self.assertIs(game["use_sparse"], True)
        self.assertIs(game["needs_rebase"], False)
        self.assertEqual(game["operations"], [])
        self.assertEqual(game["torrent_hash"], "FEDCBA9876543210" * 2)
        status, listing = self.get(agent, "/game")
        self.assertEqual((status, listing), (200, {"m3": {"link": "/game/m3"}}))

        # The first bad member ends the walk (400, 2311) and is named by its JSON type; those before stay.
        status, answer = self.post(agent, "/game/m3", {"alternate": True, "foo": 1, "opt_in_feedback": True})
        self.assertEqual((status, answer), (400, {"invalid_type": "foo", "error": 2311}))
        status, answer = self.post(agent, "/game/m3", {"opt_in_feedback": True, "bar": "x"})
        self.assertEqual((status, answer), (400, {"invalid_key": "bar", "error": 2311}))
        status, answer = self.post(agent, "/game/m3", {"selected_locale": "ruRU"})
        self.assertEqual((status, answer), (400, {"selected_locale": "ruRU", "error": 2311}))
        status, answer = self.post(agent, "/game/m3", {"selected_asset_locale": "en/../US"})
        self.assertEqual((status, answer), (400, {"selected_asset_locale": "en/../US", "error": 2311}))
        status, answer = self.post(agent, "/game/m3", {"active_data_sets": []})
        self.assertEqual((status, answer), (400, {"error": 2311}))
        status, game = self.get(agent, "/game/m3")
        self.assertEqual(list(game), CLIENT_MEMBERS)
        self.assertIs(game["alternate"], True)
        self.assertIs(game["opt_in_feedback"], True)
        self.assertEqual(game["selected_asset_locale"], "frFR")

        # A locale's region and its patch URLs, on the patch service's port of the settings.
        for text, word, own, test in [("enUS", "us", "us", "public-test"), ("ptBR", "us", "us", "public-test"),
                                      ("deDE", "eu", "eu", "public-test"), ("koKR", "kr", "kr", "public-test"),
                                      ("zhCN", "cn", "cn", "cn-test"), ("public-test", "xx", "public-test",
                                                                        "public-test"),
                                      ("europe", "xx", "public-test", "public-test"),
                                      ("", "xx", "public-test", "public-test"), ("zhTW", "tw", "tw", "public-test")]:
            status, answer = self.post(agent, "/game/m3", {"region": text})
            self.assertEqual((status, answer), (200, {}), text)
            status, game = self.get(agent, "/game/m3")
            self.assertEqual((game["region"], game["patch_url"], game["patch_url_beta"]),
                             (word, patch_url(own), patch_url(test)), text)
        self.assertEqual(request(agent.port, "POST", "/game", agent.auth, body="{}")[0], 405)

    def test_the_local_version_comes_from_the_game_bundle(self):
        # The bundle's Info.plist in the binary form, as another writer of the format makes it.
        install = os.path.join(self.root, "games", "m3")
        make_install(install)
        with open(os.path.join(install, "Game.app", "Contents", "Info.plist"), "wb") as f:
            plistlib.dump({"CFBundleExecutable": "Game", "CFBundleVersion": "3.4.5.678"}, f, fmt=plistlib.FMT_BINARY)
        form = [(key, 1000 if key == "migration_required_build" else value) for key, value in stored_form(install)]
        agent = self.start({"m3": form})
        status, game = self.get(agent, "/game/m3")
        self.assertEqual(status, 200, game)
        self.assertEqual(game["local_version"], "3.4.5.678")
        self.assertIs(game["needs_rebase"], True)  # build 678 is below the build a migration needs

    def test_stored_members_survive_restarts(self):
        install = os.path.join(self.root, "games", "m3")
        make_install(install)
        written = stored_form(install)
        agent = self.start({"m3": written})
        self.assertEqual(self.get(agent, "/game/m3")[0], 200)
        self.stop(agent)
        first = self.saved_games(agent)
        self.assertEqual(list(first), ["/game/m3"])
        self.assertEqual(pairs(first["/game/m3"]), seen_form(install))
        agent = self.start(None)
        self.assertEqual(self.get(agent, "/game/m3")[0], 200)
        self.stop(agent)
        self.assertEqual(pairs(self.saved_games(agent)["/game/m3"]), seen_form(install))

    def test_whole_records_only_on_a_debug_build(self):
        install = os.path.join(self.root, "games", "m3")
        make_install(install)
        retail = self.start({"m3": stored_form(install)}, bundle_folder="Duvaz.1", args=["--allowgamepost"])
        status, answer = self.post(retail, "/game/m3", {"expansion_level": 4})
        self.assertEqual((status, answer), (400, {"invalid_type": "expansion_level", "error": 2311}))
        self.assertIn("--allowgamepost is ignored", retail.log())
        self.stop(retail)
        debug = self.start({"m3": stored_form(install)}, args=["--allowgamepost"])
        status, answer = self.post(debug, "/game/m3", {"expansion_level": 4, "product": "m4"})
        self.assertEqual(status, 200, answer)
        status, game = self.get(debug, "/game/m3")
        self.assertEqual((game["expansion_level"], game["product"]), (4, "m4"))

    def test_a_deleted_game_goes_and_a_game_on_an_absent_volume_stays(self):
        volume = os.path.join(self.root, "volume")
        self.mount_tmpfs(volume)
        on_volume = os.path.join(volume, "m3")
        make_install(on_volume)
        deleted = os.path.join(self.root, "games", "m4")
        make_install(deleted)
        make_install(os.path.join(self.root, "games", "other"))
        agent = self.start({"m3": stored_form(on_volume), "m4": stored_form(deleted)})
        self.assertEqual(self.get(agent, "/game/m3")[0], 200)
        self.assertEqual(self.get(agent, "/game/m4")[0], 200)

        shutil.rmtree(deleted)
        self.assertEqual(self.get(agent, "/game/m4")[0], 404)
        self.assertEqual(self.get(agent, "/game")[1], {"m3": {"link": "/game/m3"}})
        # The only game of a folder: deleted, it leaves that folder empty, and it goes all the same.
        lonely = os.path.join(self.root, "Games", "m5")
        make_install(lonely)
        self.stop(agent)
        agent = self.start({"m3": stored_form(on_volume), "m5": stored_form(lonely)})
        self.assertEqual(self.get(agent, "/game/m3")[0], 200)  # seen on its volume
        self.assertEqual(self.get(agent, "/game/m5")[0], 200)
        shutil.rmtree(lonely)
        self.assertEqual(os.listdir(os.path.dirname(lonely)), [])
        self.assertEqual(self.get(agent, "/game/m5")[0], 404)
        self.assertEqual(self.get(agent, "/game")[1], {"m3": {"link": "/game/m3"}})

        self.unmount(volume)
        self.assertEqual(self.get(agent, "/game/m3")[0], 404)
        self.assertEqual(self.post(agent, "/game/m3", {"alternate": True})[0], 404)
        self.assertEqual(self.get(agent, "/game")[1], {"m3": {"link": "/game/m3"}})
        # What is stored does not change while the volume is away, across a restart too.
        self.stop(agent)
        saved = self.saved_games(agent)
        self.assertEqual(list(saved), ["/game/m3"])
        self.assertEqual(pairs(saved["/game/m3"]), seen_form(on_volume, volume))
        agent = self.start(None)
        self.assertEqual(self.get(agent, "/game/m3")[0], 404)

        # The volume returns, and the game with it.
        self.mount_tmpfs(volume)
        make_install(on_volume)
        status, game = self.get(agent, "/game/m3")
        self.assertEqual(status, 200, game)
        self.assertIs(game["alternate"], False)
        self.stop(agent)
        self.assertEqual(pairs(self.saved_games(agent)["/game/m3"]), seen_form(on_volume, volume))


if __name__ == "__main__":
    if not BUNDLE:
        sys.exit("DUVAZ_BUNDLE must name the built Duvaz.app")
    unittest.main()
