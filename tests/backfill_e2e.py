#!/usr/bin/env python3
"""End-to-end test of the background download: the real agent program, a game that the local patch
service versions on demand (its answer brings the game's torrent), Debian's aria2c seeding that
torrent and opentracker introducing the two. POST "/backfill" queues "/backfill/<uid>", which
refreshes the game and downloads the rest of it in the background at the background limits; a
client's pauses and resumes hold nothing back, and a SIGTERM mid-download and a restart resume it
from what is on disk; a restart that finds it complete says so. A torrent with a streamed archive
beside a loose file downloads the archive into the streaming storage's partial file. Every change
posted to the task is saved before its answer: a SIGKILL just after the answer loses none."""
import hashlib
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_e2e  # noqa: E402
from agent_e2e import BUNDLE, request  # noqa: E402
from installer_fixture import bencode  # noqa: E402
from patch_service import PatchService, config_xml  # noqa: E402

RUNNING, ENDED = 1005, 1009
# A resumed download goes on well inside this; libtorrent would wait a minute to try again a seeder
# whose connection attempt a pause cut short.
RESUME_WAIT = 30
PIECE = 32768
SIZE = 48 * PIECE


def wait_for(condition, timeout=90):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    return condition()


class BackfillTest(unittest.TestCase):
    def setUp(self):
        for program in ("aria2c", "opentracker"):
            if shutil.which(program) is None:
                self.skipTest(program + " is not installed")
        self.root = tempfile.mkdtemp(prefix="duvaz-backfill-e2e-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.children = []
        self.agent = None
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

    # ---- The torrent, its tracker and its seeder -------------------------------------------------
    def make_torrent(self, files=None):
        """A torrent of payload.bin, or of files (path under Data, bytes, extra keys of the file entry)
        in the folder Data; seeded by aria2c."""
        # Bytes of this run alone: another run of this test on the machine (another checkout's) has a
        # torrent of its own, so no agent of it can take this one's place at the seeder.
        self.data = os.urandom(SIZE)
        if files is None:
            pieces = b"".join(hashlib.sha1(self.data[at:at + PIECE]).digest() for at in range(0, SIZE, PIECE))
            info = {"name": "payload.bin", "length": SIZE, "piece length": PIECE, "pieces": pieces}
        else:
            whole = b"".join(data for _, data, _ in files)
            pieces = b"".join(hashlib.sha1(whole[at:at + PIECE]).digest() for at in range(0, len(whole), PIECE))
            entries = [dict(extra, path=[name], length=len(data)) for name, data, extra in files]
            info = {"name": "Data", "files": entries, "piece length": PIECE, "pieces": pieces}
        seed = os.path.join(self.root, "seed")
        os.makedirs(os.path.join(seed, "Data"))
        for name, data, _ in files or [("../payload.bin", self.data, {})]:
            with open(os.path.join(seed, "Data", name), "wb") as f:
                f.write(data)
        return self.seed_torrent(info, seed)

    def seed_torrent(self, info, seed):
        """The torrent of info, announced to an opentracker of its own and seeded by aria2c from the
        folder seed; answers once the tracker knows the seed."""
        tracker_folder = os.path.join(self.root, "tracker")
        os.makedirs(tracker_folder)
        self.info_hash = hashlib.sha1(bencode(info)).digest()
        with open(os.path.join(tracker_folder, "whitelist"), "w") as f:
            f.write(self.info_hash.hex() + "\n")
        whitelist = "/whitelist" if os.geteuid() == 0 else os.path.join(tracker_folder, "whitelist")
        # Port 0: the tracker takes a port of the kernel's, read back from its socket.
        tracker = self.spawn(["opentracker", "-i", "127.0.0.1", "-p", "0", "-f", "/dev/null",
                              "-d", tracker_folder, "-w", whitelist])
        (self.tracker_port,) = agent_e2e.wait_listening(tracker, 30, "opentracker")
        torrent = bencode({"announce": "http://127.0.0.1:%d/announce" % self.tracker_port, "info": info})
        torrent_path = os.path.join(self.root, "seed.torrent")
        with open(torrent_path, "wb") as f:
            f.write(torrent)
        # A range: aria2c takes the first port of it that is free and announces that one.
        self.spawn(["aria2c", "--dir=" + seed, "--listen-port=20000-32000", "--enable-dht=false",
                    "--enable-dht6=false", "--bt-enable-lpd=false", "--enable-peer-exchange=false",
                    "--seed-ratio=0.0", "--summary-interval=0", "--console-log-level=error",
                    "--bt-external-ip=127.0.0.1", "--disable-ipv6=true", "--check-integrity=true",
                    "--bt-seed-unverified=false", torrent_path])
        scrape = "http://127.0.0.1:%d/scrape?info_hash=%s" % (self.tracker_port, urllib.parse.quote(self.info_hash))
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))

        def seeded():
            try:
                answer = opener.open(scrape, timeout=2).read()
            except OSError:
                return False
            at = answer.find(b"8:completei")
            return at >= 0 and not answer[at + 11:].startswith(b"0e")
        self.assertTrue(wait_for(seeded, 30), "aria2c never announced its seed")
        return torrent

    # ---- The agent ---------------------------------------------------------------------------------
    def add_game(self, torrent):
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
                                torrent=torrent, mfil=b"manifest")
        self.form = {"product": "M3", "update_method": "patch on demand", "install_dir": folder,
                     "selected_locale": "enUS", "installed_locales": ["enUS"], "region": "us",
                     "patch_url": self.service.patch_url("us"), "data_dir": "Data",
                     "manifest_file_path": "Data/m3.mfil", "torrent_file_path": "Data/m3.torrent",
                     "binary_launch_path": "Game.app", "current_version": 1, "build": 1}
        return folder

    def start(self, db=None):
        if db is None:
            bundle = os.path.join(self.root, "b", "Duvaz.app")
            # Hard links: the bundle's place is the copy's, and the disk holds one program.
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

    def stop(self):
        self.agent.process.send_signal(signal.SIGTERM)
        self.assertEqual(self.agent.wait_exit(60), 0, self.agent.stdout())
        self.agent.stop()
        self.agent = None

    def get(self, path):
        status, body = request(self.agent.port, "GET", path, self.auth)
        return status, json.loads(body) if body.strip() else None

    def post(self, path, body):
        status, answer = request(self.agent.port, "POST", path, self.auth, body=json.dumps(body))
        return status, json.loads(answer) if answer.strip() else None

    def download_log(self):
        return self.agent.log("Logs/AgentDownload")

    def toggle_pause(self):
        """POST a pause, wait until the torrent is paused, POST the resume; the status follows."""
        pauses = self.download_log().count(" paused\n")
        self.assertEqual(self.post("/backfill/m3", {"paused": True})[0], 200)
        self.assertIs(self.status()["paused"], True)
        self.assertTrue(wait_for(lambda: self.download_log().count(" paused\n") > pauses, 30), self.download_log())
        self.assertEqual(self.post("/backfill/m3", {"paused": False})[0], 200)
        self.assertIs(self.status()["paused"], False)

    def status(self):
        status, body = self.get("/backfill/m3")
        self.assertEqual(status, 200, body)
        return body

    # ---- The tests ---------------------------------------------------------------------------------
    def test_changes_to_the_task_are_saved_before_their_answer(self):
        """Thirty changes posted to "/backfill/<uid>", each followed a few milliseconds after its 200 by
        a SIGKILL of the agent: every restarted agent's task holds the change."""
        self.add_game(self.make_torrent())
        self.start()
        status, answer = self.post("/backfill", {"uid": "m3", "paused": True})
        self.assertEqual(status, 200, answer)
        self.assertTrue(wait_for(lambda: self.get("/backfill/m3")[0] == 200, 30))
        db = os.path.join(self.root, "agent.db")
        timing = random.Random(4212)
        for run in range(30):
            # Slow limits: a resumed run fetches little before the next kill, and the task stays.
            change = {"paused": run % 3 != 0, "download_limit": 2000 + 100 * run}
            status, answer = self.post("/backfill/m3", change)
            self.assertEqual(status, 200, (run, answer))
            time.sleep(timing.uniform(0.001, 0.01))
            self.agent.process.send_signal(signal.SIGKILL)
            self.agent.process.wait()
            self.agent.stop()
            self.start(db=db)
            status, shown = self.get("/backfill/m3")
            self.assertEqual(status, 200, (run, shown))
            self.assertEqual((shown["paused"], shown.get("download_limit")),
                             (change["paused"], change["download_limit"]), (run, shown))

    def test_a_background_download_runs_survives_a_restart_and_completes(self):
        folder = self.add_game(self.make_torrent())
        self.start()
        # Slow enough to be stopped halfway: 48 pieces at 64 KiB/s.
        self.assertEqual(self.post("/agent/download", {"backfill_down_limit": 65536, "backfill_up_limit": 65536}),
                         (200, {}))
        # A pause posted with the request holds the download from its start.
        status, answer = self.post("/backfill", {"uid": "m3", "paused": True})
        self.assertEqual((status, answer), (200, {"response_uri": "/backfill/m3", "result_uri": "/game/m3"}))
        held = wait_for(lambda: (lambda s: s if s["state"] == RUNNING else None)(self.status()))
        self.assertTrue(held, self.status())
        self.assertIs(held["paused"], True, held)
        self.assertEqual(held["download_limit"], 65536, "the background row when the task was made")

        status, refused = self.post("/backfill/m3", {"set_thresholds": [10]})
        self.assertEqual((status, refused["error"], refused["set_thresholds"]), (400, 2311, [10]), refused)
        status, refused = self.post("/backfill/m3", {"paused": True, "download_limit": "x"})
        self.assertEqual((status, refused["error"], refused["download_limit"]), (400, 2311, "x"), refused)
        self.assertIs(self.status()["paused"], True)
        self.assertEqual(self.status()["progress"], 0, "nothing comes while held")
        self.assertEqual(self.post("/backfill/m3", {"paused": False})[0], 200)
        # A client that changes its mind: paused again while the agent connects to the seeder that
        # the tracker named (over uTP first, which aria2c does not speak), and resumed.
        self.assertTrue(wait_for(lambda: "received peers" in self.download_log(), 30), self.download_log())
        time.sleep(1.5)  # inside the connection attempt; the test holds wherever the pause falls
        self.toggle_pause()

        running = wait_for(lambda: (lambda s: s if s.get("progress", 0) > 0 else None)(self.status()), RESUME_WAIT)
        self.assertTrue(running, self.status())
        self.assertEqual((running["state"], running["paused"]), (RUNNING, False), running)
        _, downloads = self.get("/agent/download")
        self.assertEqual(downloads["backfill_down_limit"], 65536)
        self.assertGreater(downloads["m3"]["total"], 0, downloads)

        # Paused and resumed mid-download, it goes on at once.
        self.toggle_pause()
        halfway = wait_for(lambda: (lambda s: s if s["progress"] > 0.3 else None)(self.status()), RESUME_WAIT)
        self.assertTrue(halfway, self.status())
        self.assertLess(halfway["progress"], 1.0, "too fast to stop halfway")
        self.stop()
        with open(os.path.join(self.root, "agent.db")) as f:
            saved = json.load(f)
        self.assertEqual(saved["/agent/download"]["resource"]["download"]["backfill_down_limit"], 65536, saved)

        # After the restart the saved task runs again from the pieces already on disk.
        self.start(db=os.path.join(self.root, "agent.db"))
        self.post("/agent/download", {"backfill_down_limit": 0})
        # Nothing verified before the stop is fetched again: the progress starts where it was.
        resumed = wait_for(lambda: (lambda s: s if s.get("progress", 0) > 0 else None)(self.status()), 120)
        self.assertTrue(resumed, self.status())
        self.assertGreaterEqual(resumed["progress"], halfway["progress"], (resumed, halfway))
        done = wait_for(lambda: (lambda s: s if s.get("download_complete") else None)(self.status()), 120)
        self.assertTrue(done, self.status())
        self.assertEqual(done["state"], ENDED, done)
        self.assertEqual(done["progress"], 1.0, done)
        with open(os.path.join(folder, "payload.bin"), "rb") as f:
            self.assertEqual(f.read(), self.data)
        _, game = self.get("/game/m3")
        self.assertIs(game["download_complete"], True, game)

        # A restart that finds the download complete on disk says so: all there, and ended.
        self.stop()
        self.start(db=os.path.join(self.root, "agent.db"))
        ended = wait_for(lambda: (lambda s: s if s["state"] == ENDED else None)(self.status()), 120)
        self.assertTrue(ended, self.status())
        self.assertEqual((ended["progress"], ended.get("download_complete")), (1.0, True), ended)


    def test_a_streamed_archive_downloads_into_its_partial_file_beside_a_loose_file(self):
        loose = bytes((i * 5) % 256 for i in range(10 * PIECE + 1000))
        archive = bytes((i * 11 + 3) % 256 for i in range(20 * PIECE + 77))
        # The archive starts inside a piece; a streamed file whose tags the download excludes stays off
        # the disk.
        folder = self.add_game(self.make_torrent([
            ("loose.bin", loose, {}),
            ("common.kvr", archive, {"type": "streaming", "streamVersion": 1, "tags": ["enUS"]}),
            ("deDE.kvr", bytes(5000), {"type": "streaming", "streamVersion": 1, "tags": ["deDE"]})]))
        self.start()
        self.assertEqual(self.post("/agent/download", {"backfill_down_limit": 65536, "backfill_up_limit": 65536}),
                         (200, {}))
        self.assertEqual(self.post("/backfill", {"uid": "m3"})[0], 200)
        partway = wait_for(lambda: (lambda s: s if s["progress"] > 0.2 else None)(self.status()), 90)
        self.assertTrue(partway, self.status())
        # Stopped partway and restarted: the partial file keeps what came.
        self.stop()
        self.start(db=os.path.join(self.root, "agent.db"))
        self.post("/agent/download", {"backfill_down_limit": 0})
        done = wait_for(lambda: (lambda s: s if s["state"] == ENDED else None)(self.status()), 120)
        self.assertTrue(done, self.status())
        self.assertEqual((done["progress"], done.get("download_complete"), done.get("error")), (1.0, True, None), done)
        data = os.path.join(folder, "Data")
        with open(os.path.join(data, "loose.bin"), "rb") as f:
            self.assertEqual(f.read(), loose)
        # The partial file: the archive's bytes, then its chunk bits and the 24-byte "ptv3" trailer.
        with open(os.path.join(data, "common.kvr"), "rb") as f:
            stored = f.read()
        self.assertEqual(stored[:len(archive)], archive)
        self.assertEqual(stored[-24:-20], b"ptv3")
        self.assertFalse(os.path.exists(os.path.join(data, "deDE.kvr")))
        self.assertEqual([n for n in os.listdir(data) if n.endswith(".part")], [])


if __name__ == "__main__":
    unittest.main()
