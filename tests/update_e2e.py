#!/usr/bin/env python3
"""End-to-end test of the on-demand update's task with the real agent program, the local patch
service, Debian's aria2c seeding the game's torrent and opentracker introducing the two: POST
"/update" of a "patch on demand" game queues "/update/<uid>", which checks the version, prepares its
steps and downloads the torrent (its manifest streams nothing, so the one loose file is all the update
brings) to "state" 1004 with progress that never falls, and the game then shows "download_complete"
and "patch_application_complete". The task is saved in "agent.db" as an "update": killed with
SIGKILL mid-download and started again, the agent takes it up and finishes it with the file right.
With the torrent's three priority levels under a download limit, the game turns playable once
stage 0 is in while stage 2 still downloads. A manifest that is none fails the update with 2231,
and the failed task too comes back after a restart.
A game whose manifest names the patcher's archives of builds 100 to 102 (already on the disk) ends
with every patched file, as build 102 has it, in its cache archive; so does one whose archives are
not on the disk at all: their torrent, split into the three stages by a priority file, downloads under
a download limit while the manifest streams the same archives from a range server, and the game turns
playable while stage 2 still downloads; killed with SIGKILL mid-patching, the agent leaves every
cache archive whole and, started again, takes the task up and ends with every file right. POST "/install" makes the install
task by uid and answers its dialogue."""
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_e2e  # noqa: E402
import backfill_e2e  # noqa: E402
from agent_e2e import BUNDLE, request  # noqa: E402
from patch_service import PatchService, config_xml  # noqa: E402

CHECKING, FAILED = 1007, 1200
FIXTURE_TOOL = os.path.join(os.path.dirname(BUNDLE), "Duvaz", "OnDemand", "Updater", "duvaz_update_fixture")
# The fixture's archives of builds 100 to 102, below the game's Data folder.
ARCHIVES = ["game-update-100.KVR", "enUS/game-update-enUS-101.KVR", "enUS/game-update-enUS-102.KVR"]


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
        self.addCleanup(shutil.rmtree, self.root, True)
        self.agent = None
        self.children = []
        self.service = PatchService()
        self.service.serve_cdn()

    def tearDown(self):
        if self.agent is not None:
            self.agent.stop()
        for child in self.children:
            child.kill()
            child.wait()
        self.service.close()
        shutil.rmtree(self.root, ignore_errors=True)

    def spawn(self, arguments):
        child = subprocess.Popen(arguments, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.children.append(child)
        return child

    # The torrent of one loose file, its tracker and its seeder, as the background download's test makes them.
    make_torrent = backfill_e2e.BackfillTest.make_torrent
    seed_torrent = backfill_e2e.BackfillTest.seed_torrent

    def add_game(self, torrent=b"d4:infod4:name1:xee", manifest=b"manifest", build=15, xml_extra=None):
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
        self.service.add_config("M3", "enUS", build, config_xml("M3", servers=[("s1", self.service.url("/cdn"))], **(xml_extra or {})),
                                torrent=torrent, mfil=manifest)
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

    def follow_update(self, until, timeout=120):
        """Polls "/update/m3" until until(status) holds; the states and progress values seen, the last status."""
        seen = {"states": [], "progress": [], "playable": []}

        def check():
            status, body = self.get("/update/m3")
            if status != 200:
                return None
            if not seen["states"] or seen["states"][-1] != body["state"]:
                seen["states"].append(body["state"])
            seen["progress"].append(body["progress"])
            seen["playable"].append(body["playable"])
            return body if until(body) else None
        last = wait_for(check, timeout)
        self.assertTrue(last, (seen["states"], self.get("/update/m3")))
        return seen, last

    def downloaded_game(self):
        for program in ("aria2c", "opentracker"):
            if shutil.which(program) is None:
                self.skipTest(program + " is not installed")
        # A manifest that streams nothing: the torrent's one loose file is all the update brings.
        self.add_game(self.make_torrent(), manifest=b"version=2\n")
        return os.path.join(self.root, "games", "m3")

    def check_finished(self, folder, last):
        self.assertEqual(last["state"], 1004, (last, self.agent.log("Logs/AgentErrors")))
        self.assertEqual((last["progress"], last["playable"]), (1.0, True), last)
        self.assertIs(last.get("download_complete"), True, last)
        self.assertIs(last.get("patch_application_complete"), True, last)
        _, game = self.get("/game/m3")
        self.assertIs(game["download_complete"], True, game)
        self.assertIs(game["patch_application_complete"], True, game)
        self.assertEqual(game["update_progress"], 1.0, game)
        with open(os.path.join(folder, "payload.bin"), "rb") as f:
            self.assertEqual(f.read(), self.data)

    def test_an_update_checks_prepares_downloads_and_ends_finished(self):
        folder = self.downloaded_game()
        self.start()
        status, answer = self.post("/update", {"uid": "m3"})
        self.assertEqual(status, 200, answer)
        seen, last = self.follow_update(lambda s: s["state"] in (1004, FAILED))
        self.check_finished(folder, last)
        self.assertEqual([s for s in seen["states"] if s in (1003, 1004)], [1003, 1004], seen["states"])
        self.assertEqual(seen["progress"], sorted(seen["progress"]), "progress fell")
        self.assertIn("OnComponentInit: Finished Initializing", self.agent.log("Logs/AgentUpdate"))

    def update_playable_before_the_last_stage(self, limit):
        """Runs the update under a download limit of limit bytes a second until the game is playable
        while stage 2 still downloads, then without the limit to 1004 with progress that never fell;
        the status seen when it turned playable and every state shown."""
        self.assertEqual(self.post("/agent/download", {"down_limit": limit, "up_limit": limit})[0], 200)
        self.assertEqual(self.post("/update", {"uid": "m3"})[0], 200)

        def playable_early(status):
            current, total = status.get("download_current"), status.get("download_total")
            return status["playable"] and current and total and current[2] < total[2]
        seen, early = self.follow_update(lambda s: playable_early(s) or s["state"] in (1004, FAILED))
        self.assertTrue(playable_early(early), (early, self.agent.log("Logs/AgentErrors")))
        self.assertIn(False, seen["playable"], "not playable before stage 0 was in")
        self.post("/agent/download", {"down_limit": 0, "up_limit": 0})
        more, last = self.follow_update(lambda s: s["state"] in (1004, FAILED))
        self.assertEqual(last["state"], 1004, (last, self.agent.log("Logs/AgentErrors")))
        progress = seen["progress"] + more["progress"]
        self.assertEqual(progress, sorted(progress), "progress fell")
        return early, seen["states"] + more["states"]

    def test_the_game_is_playable_while_its_last_stage_still_downloads(self):
        """The torrent's three priority levels and the configuration's thresholds split it into the three
        stages: the game turns playable once stage 0 is in, while stage 2 still downloads."""
        for program in ("aria2c", "opentracker"):
            if shutil.which(program) is None:
                self.skipTest(program + " is not installed")
        piece, size = backfill_e2e.PIECE, backfill_e2e.SIZE
        data = bytes((i * 7 + 1) % 256 for i in range(size))
        # The file's three ranges as the thresholds (0, 1) put them: pieces 44 to 47 in stage 0, the
        # first 4 in stage 1, the 40 between in stage 2.
        levels = {"type": "streaming", "streamVersion": 1, "tags": ["enUS"], "priorityVersion": 0,
                  "priorities": [0, 4 * piece, 44 * piece]}
        self.add_game(self.make_torrent([("payload.kvr", data, levels)]), manifest=b"version=2\n",
                      xml_extra={"thresholds": [(0, 0, 1)]})
        self.start()
        # Slow enough for the stages to come apart: 1.5 MiB at 100 kB/s.
        early, _ = self.update_playable_before_the_last_stage(100000)
        self.assertEqual(early["download_total"], [4 * piece, 4 * piece, size - 8 * piece], early)
        self.assertEqual(early["download_current"][0], 4 * piece, early)
        # The streamed file is the streaming storage's partial file: the data, then its chunk bits.
        with open(os.path.join(self.root, "games", "m3", "Data", "payload.kvr"), "rb") as f:
            self.assertEqual(f.read()[:size], data)

    def kill_the_saving_agent(self):
        """Kills the agent with SIGKILL once its "agent.db" holds the update task; answers the file."""
        db = os.path.join(self.root, "agent.db")
        with open(db) as f:
            self.assertIn("/update/m3", json.load(f))
        self.agent.process.send_signal(signal.SIGKILL)
        self.agent.process.wait()
        self.agent.stop()
        self.agent = None
        return db

    def test_an_update_killed_mid_download_comes_back_and_finishes(self):
        folder = self.downloaded_game()
        self.start()
        # Slow enough to be killed partway: 1.5 MiB at 100 kB/s.
        self.assertEqual(self.post("/agent/download", {"down_limit": 100000, "up_limit": 100000})[0], 200)
        self.assertEqual(self.post("/update", {"uid": "m3"})[0], 200)
        self.follow_update(lambda s: sum(s.get("download_current", [0])) > 0.2 * backfill_e2e.SIZE)
        self.start(db=self.kill_the_saving_agent())
        self.post("/agent/download", {"down_limit": 0, "up_limit": 0})
        _, last = self.follow_update(lambda s: s["state"] in (1004, FAILED))
        self.check_finished(folder, last)

    def write_update_fixture(self, *arguments):
        """The update fixture tool's archives and expected files in a folder of their own (skips
        without the programs it needs)."""
        for program in ("aria2c", "opentracker", "bsdiff"):
            if shutil.which(program) is None:
                self.skipTest(program + " is not installed")
        if not os.path.exists(FIXTURE_TOOL):
            self.skipTest("the update fixture tool is not built")
        fixture = os.path.join(self.root, "fixture")
        subprocess.run([FIXTURE_TOOL, fixture] + list(arguments), check=True)
        return fixture

    def check_cache(self, fixture):
        """The cache archive of build 102 holds every patched file as the fixture expects it."""
        cache = os.path.join(self.root, "games", "m3", "Data", "Cache", "enUS", "patch-enUS-102.KVR")
        self.assertEqual(subprocess.run([FIXTURE_TOOL, "check", cache, os.path.join(fixture, "expected")]).returncode,
                         0, self.agent.log("Logs/AgentUpdate"))

    def patched_game(self):
        """The patcher's three builds of archives, in a torrent seeded by aria2c, named by the manifest."""
        fixture = self.write_update_fixture()
        files = []
        for name in ARCHIVES:
            with open(os.path.join(fixture, "Data", name), "rb") as f:
                files.append((name, f.read()))
        torrent = self.make_archive_torrent(files)
        manifest = "".join("file=%s\n\tsize=%d\n\tflags=4\n" % (name, len(data)) for name, data in files)
        self.add_game(torrent, manifest=manifest.encode(), build=102)
        self.form.update({"update_regex": "(?P<prefix>game-update-?(?P<dataset>[A-Za-z]*))-(?P<build>\\d+)\\.KVR$",
                          "update_identifier": "game-update", "base_update_files_dir": ""})
        return fixture

    def make_archive_torrent(self, files):
        """A torrent "Data" of files (path below Data, bytes, and optionally the file entry's extra keys)
        in 16 KiB pieces, seeded by aria2c."""
        self.data = b""
        piece = 16384
        files = [(entry[0], entry[1], entry[2] if len(entry) > 2 else {}) for entry in files]
        whole = b"".join(data for _, data, _ in files)
        pieces = b"".join(hashlib.sha1(whole[at:at + piece]).digest() for at in range(0, len(whole), piece))
        info = {"name": "Data", "piece length": piece, "pieces": pieces,
                "files": [dict(extra, path=name.split("/"), length=len(data)) for name, data, extra in files]}
        seed = os.path.join(self.root, "seed", "Data")
        for name, data, _ in files:
            os.makedirs(os.path.dirname(os.path.join(seed, name)), exist_ok=True)
            with open(os.path.join(seed, name), "wb") as f:
                f.write(data)
        return self.seed_torrent(info, os.path.join(self.root, "seed"))

    def test_an_update_patches_the_archives_into_their_caches(self):
        fixture = self.patched_game()
        # The archives are on the disk already (an earlier download): the download checks them, and
        # the patcher opens them from the start.
        shutil.copytree(os.path.join(fixture, "Data"), os.path.join(self.root, "games", "m3", "Data"),
                        dirs_exist_ok=True)
        self.start()
        self.assertEqual(self.post("/update", {"uid": "m3"})[0], 200)
        _, last = self.follow_update(lambda s: s["state"] in (1004, FAILED))
        self.assertEqual(last["state"], 1004, (last, self.agent.log("Logs/AgentErrors")))
        self.assertIs(last.get("patch_application_complete"), True, last)
        self.check_cache(fixture)
        _, game = self.get("/game/m3")
        self.assertEqual((game["patch_application_complete"], game["download_complete"]), (True, True), game)

    def start_range_server(self, folder):
        """Our range server over folder on a free port; answers its base URL."""
        server = subprocess.Popen([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                   "range_server.py"), "--root", folder],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.children.append(server)
        line = server.stdout.readline().split()
        server.stdout.close()
        self.assertEqual(line[:1], ["PORT"], "the range server did not start")
        return "http://127.0.0.1:%s" % line[1]

    def streamed_patched_game(self):
        """The update's archives in a torrent seeded by aria2c and nowhere on the game's disk, split by a
        three-level priority file (base archive, then 101, then 102) into the three stages; the manifest
        streams the same archives from a range server, so the patcher opens them at once and patches as
        pieces come. Answers the fixture folder and the range server's URL."""
        # About 60 KiB a file: the archives span many pieces.
        fixture = self.write_update_fixture("2500")
        piece = 16384
        files, records, manifest = [], [], ""
        content = os.path.join(self.root, "content", "files")
        os.makedirs(content)
        for level, name in enumerate(ARCHIVES):
            with open(os.path.join(fixture, "Data", name), "rb") as f:
                data = f.read()
            # Streamed files, version 1 as the manifest's "fileversion"; a "priorities" key lets the
            # priority file's levels apply.
            files.append((name, data, {"type": "streaming", "streamVersion": 1, "priorities": [0]}))
            chunks = (len(data) + piece - 1) // piece
            records.append("[FileName=Data/%s]\n[FileSizeBytes=%d]\n[ChunkSizeBytes=%d]\n[PriorityCount=1]\n"
                           "<0;%d>:%d;\n" % (name, len(data), piece, chunks, level))
            base = os.path.basename(name)
            shutil.copy(os.path.join(fixture, "Data", name), os.path.join(content, base))
            manifest += "file=Data/%s\n\tname=%s\n\tsize=%d\n\tpath=files\n\tfileversion=1\n\tflags=4\n" % (
                name, base, len(data))
        server = self.start_range_server(os.path.join(self.root, "content"))
        manifest = "version=2\nserver=main\n\tlocation=%s\nserverpath=files\n\tpath=files/\n%s" % (server, manifest)
        torrent = self.make_archive_torrent(files)
        priority = "".join(records).encode()
        priority_path = self.service.add_named("/cdn/pri", "enUS-", ".pri", priority)
        self.add_game(torrent, manifest=manifest.encode(), build=102, xml_extra={
            "thresholds": [(0, 0, 1)],
            "priority_files": [("layout", "enUS", priority_path[len("/cdn/"):])]})
        self.form.update({"update_regex": "(?P<prefix>game-update-?(?P<dataset>[A-Za-z]*))-(?P<build>\\d+)\\.KVR$",
                          "update_identifier": "game-update", "base_update_files_dir": "",
                          "priority_file_layout": "layout", "priority_file_path": "Data/priority"})
        return fixture, server

    def test_a_new_torrent_of_the_archives_is_patched_while_it_downloads(self):
        fixture, server = self.streamed_patched_game()
        self.start()
        # 360 KiB at 40 kB/s.
        _, states = self.update_playable_before_the_last_stage(40000)
        states = [s for s in states if s in (1003, 1004)]
        self.assertEqual(sorted(set(states)), [1003, 1004], states)
        self.assertEqual(states, sorted(states), "back to 1003 after 1004")
        self.check_cache(fixture)
        _, game = self.get("/game/m3")
        self.assertEqual((game["patch_application_complete"], game["download_complete"]), (True, True), game)
        # The archives opened before their pieces came: the streaming storage read them from the server.
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        asked = opener.open(server + "/_control/requests", timeout=10).read().decode()
        self.assertIn("/files/game-update-100.KVR", asked)

    def test_an_update_killed_mid_patching_comes_back_and_finishes(self):
        fixture, _ = self.streamed_patched_game()
        self.start()
        self.assertEqual(self.post("/agent/download", {"down_limit": 40000, "up_limit": 40000})[0], 200)
        self.assertEqual(self.post("/update", {"uid": "m3"})[0], 200)

        caches = os.path.join(self.root, "games", "m3", "Data", "Cache", "enUS")

        def patching(status):
            # The earlier builds' caches are written, build 102's patch is not through.
            begun = os.path.exists(os.path.join(caches, "patch-enUS-100.KVR"))
            done = status.get("update_current", [0, 0, 0])[2] >= 2
            return (begun and not done) or status["state"] in (1004, FAILED)
        _, busy = self.follow_update(patching)
        self.assertEqual(busy["state"], 1003, busy)
        self.assertFalse(busy.get("patch_application_complete"), busy)
        db = self.kill_the_saving_agent()
        # Each cache archive the killed agent left opens whole, old or new.
        nothing = os.path.join(self.root, "nothing-expected")
        os.makedirs(nothing)
        for name in sorted(os.listdir(caches)):
            if name.endswith(".KVR"):
                self.assertEqual(subprocess.run([FIXTURE_TOOL, "check", os.path.join(caches, name), nothing]).returncode,
                                 0, name + " does not open after the kill")
        self.start(db=db)
        self.post("/agent/download", {"down_limit": 0, "up_limit": 0})
        _, last = self.follow_update(lambda s: s["state"] in (1004, FAILED))
        self.assertEqual(last["state"], 1004, (last, self.agent.log("Logs/AgentErrors")))
        self.assertIs(last.get("patch_application_complete"), True, last)
        self.check_cache(fixture)

    def test_the_install_root_makes_the_task_by_uid(self):
        self.add_game()
        self.start()
        status, answer = self.post("/install", {"uid": "fresh"})
        self.assertEqual(status, 400, answer)
        self.assertEqual(self.get("/install/fresh")[0], 404)
        status, answer = self.post("/install", {"uid": "fresh", "config": {"update_method": "patch on demand"}})
        self.assertEqual(status, 201, answer)
        self.assertEqual(answer["response_uri"], "/install/fresh")
        status, shown = self.get("/install/fresh")
        self.assertEqual(status, 200, shown)
        self.assertEqual(shown["state"], 1008, "the form is not finalized: nothing runs")


if __name__ == "__main__":
    unittest.main()
