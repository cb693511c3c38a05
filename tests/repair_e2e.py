#!/usr/bin/env python3
"""End-to-end test of the repair task with the real agent program, the local patch service, aria2c
seeding the game's torrent and opentracker introducing the two: once an update has brought the game
in, POST "/repair" queues "/repair/<uid>", which checks the game's data against its torrent and ends
at 1004 with the game still playable and complete; a corrupted piece of the data, of a later stage or
of stage 0, is fetched again from the seeder and the game ends whole. Killed during the
check of a large game and started again, the agent takes the repair up, checks again and ends it as
an uninterrupted one. A game of one archive made by our archive library beside loose files (its
torrent made by transmission-create, with a lighttpd web seed) is checked whole right after its update,
its progress rising within the check's step, and a corrupted piece of stage 0 leaves it unplayable
(or, fetched again before the repair stops, whole); a byte changed between the update and a repair
asked for right after it is found, and the update after that repair fetches it again into the
archive's storage. Bad bodies answer their errors and queue nothing."""
import json
import os
import shutil
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import backfill_e2e  # noqa: E402
import update_e2e  # noqa: E402
from agent_e2e import request  # noqa: E402
from backfill_e2e import bencode  # noqa: E402
from installer_e2e import ARCHIVE_TOOL, Lighttpd  # noqa: E402
from installer_fixture import FileOnDisk, write_archive  # noqa: E402
from update_e2e import wait_for  # noqa: E402

FINISHED, FAILED = 1004, 1200
REFRESHING, CHECKING, LOOSE_FILES = 1007, 1001, 1003
# Large enough that a check of it takes a while even on a fast machine: a kill lands inside it.
BIG_MIB = 384


def bdecode(data, at=0):
    """The bencoded value at data[at:] and the offset after it; dictionary keys as text."""
    kind = data[at:at + 1]
    if kind == b"i":
        end = data.index(b"e", at)
        return int(data[at + 1:end]), end + 1
    if kind in (b"l", b"d"):
        items, at = [], at + 1
        while data[at:at + 1] != b"e":
            item, at = bdecode(data, at)
            items.append(item)
        if kind == b"l":
            return items, at + 1
        return {items[i].decode(): items[i + 1] for i in range(0, len(items), 2)}, at + 1
    colon = data.index(b":", at)
    end = colon + 1 + int(data[at:colon])
    return data[colon + 1:end], end


def corrupt(path):
    """Flips one byte in the middle of the file."""
    with open(path, "r+b") as f:
        f.seek(os.path.getsize(path) // 2)
        byte = f.read(1)
        f.seek(-1, os.SEEK_CUR)
        f.write(bytes([byte[0] ^ 0xFF]))


def archive_mended(archive, original):
    """Whether the game's archive holds the original's bytes again: its data, the storage's bitfield
    and trailer that the streaming layer keeps after it aside."""
    with open(archive, "rb") as got, open(original, "rb") as want:
        data = want.read()
        return got.read(len(data)) == data


class RepairTest(unittest.TestCase):
    setUp = update_e2e.UpdateTaskTest.setUp
    tearDown = update_e2e.UpdateTaskTest.tearDown
    spawn = update_e2e.UpdateTaskTest.spawn
    make_torrent = update_e2e.UpdateTaskTest.make_torrent
    seed_torrent = update_e2e.UpdateTaskTest.seed_torrent
    add_game = update_e2e.UpdateTaskTest.add_game
    start = update_e2e.UpdateTaskTest.start
    get = update_e2e.UpdateTaskTest.get
    post = update_e2e.UpdateTaskTest.post
    downloaded_game = update_e2e.UpdateTaskTest.downloaded_game

    def follow(self, path, timeout=120):
        """Polls path until it ends; the states and progress values seen, and the last status."""
        seen = {"states": [], "progress": [], "checking": []}

        def ended():
            status, body = self.get(path)
            if status != 200:
                return None
            if not seen["states"] or seen["states"][-1] != body["state"]:
                seen["states"].append(body["state"])
            seen["progress"].append(body["progress"])
            if body["state"] == 1001:
                seen["checking"].append(body["progress"])
            return body if body["state"] in (FINISHED, FAILED) else None
        last = wait_for(ended, timeout)
        self.assertTrue(last, (seen, self.get(path)))
        return seen, last

    def assert_no_loose_file_phase(self, seen):
        """The repair went from the refresh through the check to its end, and no further."""
        states = [state for state in seen["states"] if state not in (1000, 1008)]
        self.assertNotIn(LOOSE_FILES, states, seen)
        self.assertEqual(states[-1], FINISHED, seen)
        order = [REFRESHING, CHECKING, FINISHED]
        self.assertEqual(states, sorted(states, key=order.index), seen)
        # The loose-file phase alone reports progress between 0.9 and 1.0.
        self.assertEqual([p for p in seen["progress"] if 0.9 < p < 1.0], [], seen)

    def test_bad_bodies_answer_their_errors_and_queue_nothing(self):
        self.add_game()
        self.start()
        cases = [
            ({}, 400, 2312),
            ("not json", 400, 2311),
            ({"uid": "nobody"}, 200, 2421),
        ]
        for body, status, error in cases:
            got, answer = self.post("/repair", body)
            self.assertEqual((got, answer.get("error")), (status, error), (body, answer))
            self.assertNotIn("response_uri", answer, body)
        self.assertEqual(self.get("/repair/nobody")[0], 404)

    def test_a_repair_during_an_update_is_refused(self):
        self.downloaded_game()
        self.start()
        # Slow enough that the update still runs when the repair is asked for.
        self.assertEqual(self.post("/agent/download", {"down_limit": 1000, "up_limit": 1000})[0], 200)
        self.assertEqual(self.post("/update", {"uid": "m3"})[0], 200)
        status, answer = self.post("/repair", {"uid": "m3"})
        self.assertEqual((status, answer.get("error"), answer.get("conflict_uri")), (200, 2410, "/update/m3"), answer)
        self.assertEqual(self.get("/repair/m3")[0], 404)

    def test_a_repair_checks_the_game_and_finds_a_corrupted_piece(self):
        folder = self.downloaded_game()
        self.start()
        self.assertEqual(self.post("/update", {"uid": "m3"})[0], 200)
        _, updated = self.follow("/update/m3")
        self.assertEqual(updated["state"], FINISHED, (updated, self.agent.log("Logs/AgentErrors")))

        status, answer = self.post("/repair", {"uid": "m3", "priority": 5})
        self.assertEqual((status, answer), (200, {"response_uri": "/repair/m3", "result_uri": "/game/m3"}))
        seen, last = self.follow("/repair/m3")
        self.assertEqual(last["state"], FINISHED, (seen, last, self.agent.log("Logs/AgentErrors")))
        self.assertEqual((last["progress"], last["playable"], last["download_complete"]), (1.0, True, True), last)
        self.assertNotIn("error", last)
        self.assertEqual(seen["progress"], sorted(seen["progress"]), "progress fell")
        for progress in seen["checking"]:
            self.assertTrue(0.01 <= progress <= 0.9, seen)

        payload = os.path.join(folder, "payload.bin")
        with open(payload, "r+b") as f:
            f.seek(os.path.getsize(payload) // 2)
            byte = f.read(1)
            f.seek(-1, os.SEEK_CUR)
            f.write(bytes([byte[0] ^ 0xFF]))
        self.assertEqual(self.post("/repair", {"uid": "m3"})[1]["response_uri"], "/repair/m3")
        _, mended = self.follow("/repair/m3")
        self.assertEqual(mended["state"], FINISHED, (mended, self.agent.log("Logs/AgentErrors")))
        # The repair fetched the damaged piece again from the seeder: the game is whole.
        self.assertEqual((mended["playable"], mended["download_complete"]), (True, True), mended)
        self.assertNotIn("error", mended)
        with open(payload, "rb") as f:
            f.seek(os.path.getsize(payload) // 2)
            self.assertEqual(f.read(1), byte)

    def test_a_corrupted_piece_clears_the_flags_of_its_stage(self):
        for program in ("aria2c", "opentracker"):
            if shutil.which(program) is None:
                self.skipTest(program + " is not installed")
        piece, size = backfill_e2e.PIECE, backfill_e2e.SIZE
        data = bytes((i * 7 + 1) % 256 for i in range(size))
        # As the update's test splits it: pieces 44 to 47 stage 0, the first 4 stage 1, the rest stage 2.
        levels = {"type": "streaming", "streamVersion": 1, "tags": ["enUS"], "priorityVersion": 0,
                  "priorities": [0, 4 * piece, 44 * piece]}
        self.add_game(self.make_torrent([("payload.kvr", data, levels)]), manifest=b"version=2\n",
                      xml_extra={"thresholds": [(0, 0, 1)]})
        self.start()
        self.assertEqual(self.post("/update", {"uid": "m3"})[0], 200)
        self.assertEqual(self.follow("/update/m3")[1]["state"], FINISHED)
        payload = os.path.join(self.root, "games", "m3", "Data", "payload.kvr")
        # A corrupted piece of a later stage and one of stage 0: each repair fetches it again from the
        # seeder, and the game ends whole and playable; the last repair finds nothing wrong.
        for corrupted in (10, 45, None):
            if corrupted is not None:
                with open(payload, "r+b") as f:
                    f.seek(corrupted * piece + 3)
                    byte = f.read(1)
                    f.seek(-1, os.SEEK_CUR)
                    f.write(bytes([byte[0] ^ 0xFF]))
            self.assertEqual(self.post("/repair", {"uid": "m3"})[0], 200)
            seen, last = self.follow("/repair/m3")
            self.assertEqual(last["state"], FINISHED, (corrupted, last, self.agent.log("Logs/AgentErrors")))
            self.assertEqual((last["playable"], last["download_complete"]), (True, True), (corrupted, last))
            with open(payload, "rb") as f:
                # The torrent's bytes, where the file holds them (the streaming storage writes more after).
                self.assertEqual(f.read(len(data)), data, corrupted)

    def repair_after_an_update(self, timeout=120):
        """The update brings the game in; its task is deleted (left in place, the finished update would
        come back first after a restart and hold the game) and a repair is queued. Answers agent.db."""
        self.start()
        self.assertEqual(self.post("/update", {"uid": "m3"})[0], 200)
        self.assertEqual(self.follow("/update/m3", timeout)[1]["state"], FINISHED)
        self.assertEqual(request(self.agent.port, "DELETE", "/update/m3", self.auth)[0], 200)
        self.assertEqual(self.post("/repair", {"uid": "m3"})[0], 200)
        return os.path.join(self.root, "agent.db")

    def saved_repair(self, db):
        """The repair task as agent.db holds it, else None."""
        # The agent replaces the file as it saves, so for a moment there may be none, or a new one not
        # yet complete: read it as the agent loads it, the newest complete one of ".new", the file and
        # ".old".
        for path in (db + ".new", db, db + ".old"):
            try:
                with open(path) as f:
                    return json.load(f).get("/repair/m3")
            except (OSError, ValueError):
                continue
        return None

    def kill_and_restart(self, db):
        """Kills the agent with SIGKILL once the saved repair is as it should be, and starts it again."""
        task = self.saved_repair(db)
        self.assertTrue(task)
        (state,) = task["resource"].values()
        self.assertEqual((state["type"], state["uid"]), ("hdfile_repairondemand", "m3"), task)
        self.assertNotIn("config", state, "a repair saves no config")
        self.agent.process.send_signal(signal.SIGKILL)
        self.agent.process.wait()
        self.agent.stop()
        self.agent = None
        self.start(db=db)

    def test_a_killed_repair_comes_back_after_a_restart(self):
        self.downloaded_game()
        db = self.repair_after_an_update()
        self.assertTrue(wait_for(lambda: self.saved_repair(db), 60))
        self.kill_and_restart(db)
        _, last = self.follow("/repair/m3")
        self.assertEqual(last["state"], FINISHED, (last, self.agent.log("Logs/AgentErrors")))
        self.assertEqual((last["progress"], last["playable"], last["download_complete"]), (1.0, True, True), last)

    def archive_game(self, archive_mib):
        """A game of one KVR archive made by our archive library (archive_mib MiB stored in it beside
        two small compressed entries) and two loose files, already whole in its folder. Its torrent,
        made by transmission-create, is announced to opentracker, seeded by aria2c and names a lighttpd
        web seed of the same files; the configuration's thresholds put every piece in stage 0.
        Answers the archive's path in the game's folder."""
        for program in ("aria2c", "opentracker", "transmission-create"):
            if shutil.which(program) is None:
                self.skipTest(program + " is not installed")
        if not (shutil.which("lighttpd") or os.path.exists("/usr/sbin/lighttpd")):
            self.skipTest("lighttpd is not installed")
        if not os.path.exists(ARCHIVE_TOOL):
            self.skipTest("the archive tool is not built")
        seed = os.path.join(self.root, "seed")
        data = os.path.join(seed, "Data")
        scratch = os.path.join(self.root, "scratch")
        os.makedirs(os.path.join(data, "Sounds"))
        os.makedirs(scratch)
        # Random bytes of this run (so that no other run's seeder serves it), repeated: the check still
        # reads and hashes every piece.
        block = os.urandom(1 << 20)
        bulk = os.path.join(scratch, "bulk")
        with open(bulk, "wb") as f:
            for i in range(archive_mib):
                f.write(block[i:] + block[:i])
        write_archive(ARCHIVE_TOOL, os.path.join(data, "Game.KVR"), [
            ("Textures\\World.tex", FileOnDisk(bulk, archive_mib << 20, ""), "stored"),
            ("Scripts\\Main.lua", b"print('the game')\n" * 4000, "zlib"),
            ("Interface\\Strings.txt", b"".join(b"STRING_%d=%d\n" % (i, i * i) for i in range(5000)), "bzip2"),
        ], scratch)
        shutil.rmtree(scratch)
        for name, size in (("readme.txt", 20000), ("Sounds/ambient.wav", 300000)):
            with open(os.path.join(data, name), "wb") as f:
                f.write(os.urandom(size))
        made = os.path.join(self.root, "made.torrent")
        subprocess.run(["transmission-create", "-o", made, "-s", "32", "-t", "http://127.0.0.1:1/announce", data],
                       check=True, stdout=subprocess.DEVNULL)
        with open(made, "rb") as f:
            info = bdecode(f.read())[0]["info"]
        web_folder = os.path.join(self.root, "web")
        os.makedirs(web_folder)
        web = Lighttpd(web_folder, seed)
        self.addCleanup(web.stop)
        # seed_torrent announces the torrent to a tracker of its own; the web seed is the torrent's too.
        torrent, _ = bdecode(self.seed_torrent(info, seed))
        torrent["url-list"] = [web.url()]
        # The manifest names the archive by its path below the install folder, as the refresh checks it.
        manifest = "version=2\nfile=Data/Game.KVR\n\tsize=%d\n" % os.path.getsize(os.path.join(data, "Game.KVR"))
        self.add_game(bencode(torrent), manifest=manifest.encode(), xml_extra={"thresholds": [(0, 0, 1)]})
        game = os.path.join(self.root, "games", "m3", "Data")
        shutil.copytree(data, game, dirs_exist_ok=True)
        return os.path.join(game, "Game.KVR")

    def test_a_game_of_our_archive_and_loose_files_is_checked_whole(self):
        archive = self.archive_game(BIG_MIB)
        # Right after the update's task is deleted: the repair checks the whole game all the same.
        self.repair_after_an_update(timeout=180)
        seen, last = self.follow("/repair/m3", timeout=180)
        self.assertEqual(last["state"], FINISHED, (seen, last, self.agent.log("Logs/AgentErrors")))
        self.assertEqual((last["progress"], last["playable"], last["download_complete"],
                          last["patch_application_complete"]), (1.0, True, True, True), last)
        self.assertNotIn("error", last)
        checking = seen["checking"]
        self.assertTrue(checking and all(0.01 <= p <= 0.9 for p in checking), seen)
        self.assertEqual(checking, sorted(checking), seen)
        self.assertGreater(checking[-1], checking[0], ("the check's progress never rose", seen))

        # One byte in the middle of the archive's stored entry, a piece of stage 0.
        corrupt(archive)
        self.assertEqual(self.post("/repair", {"uid": "m3"})[0], 200)
        seen, broken = self.follow("/repair/m3", timeout=180)
        self.assertEqual(broken["state"], FINISHED, (broken, self.agent.log("Logs/AgentErrors")))
        self.assertNotIn("error", broken)
        if not self.assert_found_or_mended(broken, archive):
            self.assert_no_loose_file_phase(seen)

    def test_a_repair_right_after_an_update_checks_the_data_again(self):
        # The update's torrent may still be leaving the engine as the repair adds the same one: the
        # repair still finds a byte changed since the update checked it.
        archive = self.archive_game(16)
        self.start()
        self.assertEqual(self.post("/update", {"uid": "m3"})[0], 200)
        self.assertEqual(self.follow("/update/m3")[1]["state"], FINISHED)
        corrupt(archive)
        self.assertEqual(request(self.agent.port, "DELETE", "/update/m3", self.auth)[0], 200)
        self.assertEqual(self.post("/repair", {"uid": "m3"})[0], 200)
        seen, last = self.follow("/repair/m3")
        self.assertEqual(last["state"], FINISHED, (seen, last, self.agent.log("Logs/AgentErrors")))
        self.assert_found_or_mended(last, archive)

    def assert_found_or_mended(self, last, archive):
        """A repair of a damaged piece of stage 0: the game not playable and not complete, or the piece
        fetched again in the moment between the check and the repair's stop, and the game whole.
        Answers whether the repair reported it whole."""
        mended = archive_mended(archive, os.path.join(self.root, "seed", "Data", "Game.KVR"))
        flags = (last.get("playable"), last.get("download_complete"))
        # A piece that came in after the repair's verdict leaves the flags cleared: the next update
        # checks it again.
        self.assertIn(flags, [(True, True), (False, False)] if mended else [(False, False)], last)
        return flags == (True, True)

    def test_an_update_after_a_repair_that_found_damage_fetches_it_again(self):
        archive = self.archive_game(64)
        original = os.path.join(self.root, "seed", "Data", "Game.KVR")
        self.start()
        self.assertEqual(self.post("/update", {"uid": "m3"})[0], 200)
        self.assertEqual(self.follow("/update/m3")[1]["state"], FINISHED)
        self.assertEqual(request(self.agent.port, "DELETE", "/update/m3", self.auth)[0], 200)
        corrupt(archive)
        self.assertEqual(self.post("/repair", {"uid": "m3"})[0], 200)
        _, broken = self.follow("/repair/m3")
        self.assertEqual(broken["state"], FINISHED, broken)
        self.assert_found_or_mended(broken, archive)
        self.assertEqual(request(self.agent.port, "DELETE", "/repair/m3", self.auth)[0], 200)
        # What the repair found outlives a restart.
        self.agent.stop()
        self.agent = None
        self.start(db=os.path.join(self.root, "agent.db"))

        self.assertEqual(self.post("/update", {"uid": "m3"})[0], 200)
        _, last = self.follow("/update/m3")
        # The update fetches the damaged piece again into the archive's storage and ends whole.
        self.assertEqual((last["state"], last.get("error")), (FINISHED, None), (last, self.agent.log("Logs/AgentErrors")))
        self.assertIs(last.get("playable"), True, last)
        self.assertTrue(archive_mended(archive, original), "the update reported a damaged archive whole")
        _, game = self.get("/game/m3")
        self.assertEqual((game.get("playable"), game.get("download_complete")), (True, True), game)

    def big_game(self):
        """A game of one BIG_MIB MiB file, already complete in its folder, seeded by aria2c."""
        for program in ("aria2c", "opentracker"):
            if shutil.which(program) is None:
                self.skipTest(program + " is not installed")
        # Random bytes of this run (so that no other run's seeder serves it), repeated: the check
        # still reads and hashes every piece.
        block = os.urandom(1 << 20)
        data = b"".join(block[i:] + block[:i] for i in range(BIG_MIB))
        self.add_game(self.make_torrent([("big.kvr", data, {})]), manifest=b"version=2\n")
        with open(os.path.join(self.root, "games", "m3", "Data", "big.kvr"), "wb") as f:
            f.write(data)

    def test_a_repair_killed_during_its_check_comes_back_and_ends_as_an_uninterrupted_one(self):
        self.big_game()
        db = self.repair_after_an_update(timeout=180)
        seen = []

        def checking():
            status, body = self.get("/repair/m3")
            seen.append((status, body and body["state"], body and body["progress"]))
            # The check runs in this state; its first progress report may come only a second in.
            return status == 200 and body["state"] == CHECKING and body["progress"] < 0.8 and body
        self.assertTrue(wait_for(checking, 120), (sorted(set(seen)), self.agent.log("Logs/AgentErrors")[-2000:]))
        self.kill_and_restart(db)
        seen, last = self.follow("/repair/m3", timeout=180)
        self.assertIn(CHECKING, seen["states"], "the repair ran again")
        self.assertEqual(last["state"], FINISHED, (last, self.agent.log("Logs/AgentErrors")))
        self.assertEqual((last["progress"], last["playable"], last["download_complete"]), (1.0, True, True), last)
        self.assertNotIn("error", last)


if __name__ == "__main__":
    unittest.main()
