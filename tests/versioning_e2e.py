#!/usr/bin/env python3
"""End-to-end tests of versioning: the agent, started with an "agent.db" that holds its games and with
its patch service settings pointed at the local patch service (tests/patch_service.py), runs versioning
commands through a driver of its own (DuvazVersioningProbe.app, the agent program with a thread that
reads JSON commands on standard input); the service records the exact bytes the agent sent."""
import json
import os
import queue
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_e2e  # noqa: E402
from agent_e2e import port_to_try, request  # noqa: E402
from patch_service import PatchService, answer_document, answer_record, config_xml, md5_hex  # noqa: E402

PROBE = os.path.join(os.path.dirname(agent_e2e.BUNDLE), "DuvazVersioningProbe.app")


def stored_game(install_dir, product, method, patch_url, locale="enUS"):
    return {"product": product, "update_method": method, "install_dir": install_dir, "selected_locale": locale,
            "installed_locales": [locale], "region": "us", "patch_url": patch_url, "data_dir": "Data",
            "manifest_file_path": "Data/%s.mfil" % product, "torrent_file_path": "Data/%s.torrent" % product,
            "priority_file_path": "Data/priority", "priority_file_layout": "layout",
            "binary_launch_path": "Game.app", "current_version": 1}


class ProbeAgent:
    """The probe in a folder of its own as the agent "b/Duvaz.app", with the games in its agent.db."""

    def __init__(self, root, service, games):
        self.root = root
        bundle = os.path.join(root, "b", "Duvaz.app")
        shutil.copytree(PROBE, bundle, symlinks=True)
        macos = os.path.join(bundle, "Contents", "MacOS")
        for name in os.listdir(macos):
            os.rename(os.path.join(macos, name), os.path.join(macos, "Duvaz"))
        settings = agent_e2e.SETTINGS.replace('<setting name="patch_host" value="127.0.0.1"/>\n', "")
        settings = settings.replace("</settings>", service.settings_xml([("url_retry", "3")]) + "</settings>")
        with open(os.path.join(root, "Settings.xml"), "w") as f:
            f.write(settings)
        entries = {"/game": {"resource": {"gameroot": list(games)}, "links": ["/game"]}}
        for uid, form in games.items():
            entries["/game/" + uid] = {"resource": {"game": form}, "links": ["/game/" + uid]}
        self.db_path = os.path.join(root, "agent.db")
        with open(self.db_path, "w") as f:
            json.dump(entries, f)
        self.port = None  # the probe's start line names it
        environment = dict(os.environ, HOME=root, XDG_CONFIG_HOME=os.path.join(root, "config"),
                           XDG_DATA_HOME=os.path.join(root, "data"), XDG_CACHE_HOME=os.path.join(root, "cache"),
                           TMPDIR=root, NO_PROXY="*", no_proxy="*")
        self.process = subprocess.Popen(
            [os.path.join(macos, "Duvaz"), "--port=%d" % port_to_try(), "--db_path=%s" % self.db_path], cwd=root,
            env=environment, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.answers = queue.Queue()
        self.output = []
        threading.Thread(target=self._read, daemon=True).start()
        # Its output comes in blocks: the port is the one its fresh folder's port file names.
        self.port = agent_e2e.wait_port_file(root, self.process)
        probe = agent_e2e.Agent.__new__(agent_e2e.Agent)
        probe.process, probe.port, probe.out = self.process, self.port, None
        # This test's process stays a client, so the agent does not end itself meanwhile; the answer
        # must come from this probe.
        agent_e2e.Agent.token(probe)

    def _read(self):
        for line in self.process.stdout:
            self.output.append(line)
            if line.startswith("PROBE "):
                self.answers.put(json.loads(line[len("PROBE "):]))

    def run(self, **command):
        self.process.stdin.write(json.dumps(command) + "\n")
        self.process.stdin.flush()
        try:
            return self.answers.get(timeout=120)
        except queue.Empty:
            raise AssertionError("no answer to %s:\n%s" % (command, "".join(self.output[-50:])))

    def stop(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()


class VersioningTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="duvaz-versioning-e2e-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.service = PatchService()
        self.installs = {}
        games = {}
        for uid, product, method in (("m3game", "m3", "patch on demand"), ("toolgame", "App", "client update")):
            folder = os.path.join(self.root, "games", uid)
            os.makedirs(os.path.join(folder, "Data"))
            os.makedirs(os.path.join(folder, "Game.app", "Contents", "MacOS"))
            self.installs[uid] = folder
            games[uid] = stored_game(folder, product, method, self.service.patch_url("us"))
        self.agent = ProbeAgent(self.root, self.service, games)

    def tearDown(self):
        self.agent.stop()
        self.service.close()
        shutil.rmtree(self.root, ignore_errors=True)

    def publish_on_demand(self, build, xml, torrent=b"torrent"):
        self.service.serve_cdn()
        self.service.add_blobs("m3", {"all": {"config": {}}}, {"all": {"config": {}}})
        return self.service.add_config("m3", "enUS", build, xml, torrent=torrent, mfil=b"manifest")

    def test_the_on_demand_request_carries_the_locale_in_the_region_slot(self):
        self.publish_on_demand(15, config_xml("m3", servers=[("s", self.service.url("/cdn1"))]))
        answer = self.agent.run(op="ondemand", uid="m3game")
        self.assertEqual(answer["code"], 0, answer)
        posts = self.service.posts()
        self.assertEqual(len(posts), 1)
        self.assertRegex(posts[0].decode(), r'^<version program="m3"><record program="Rero" component="cdn" '
                         r'version="1" /><record program="m3" component="enUS" version="1" /><record '
                         r'program="m3" component="blob" version="[0-3]" /></version>\r\n$')
        self.assertEqual(answer["build"], 15)
        self.assertEqual(answer["content_servers"], [self.service.url()])
        self.assertEqual(self.service.requests[0].path, "/patch")

        # An answer record whose attributes come as program, version, component sets no value: the
        # configuration answer is missing and the answer is refused.
        self.service.queue_posts(answer_document([
            answer_record("Rero", "cdn", self.service.host),
            '<record program="m3" version="1" component="enUS">%s</record>' % "http://x/c.xml;%s;%s;99"
            % ("0" * 32, "1" * 32),
            answer_record("m3", "blob", "")]))
        answer = self.agent.run(op="ondemand", uid="m3game")
        self.assertEqual(answer["code"], 2222, answer)
        self.assertEqual(answer["config_url"], "")
        self.assertEqual(answer["build"], 0)

    def test_blob_urls_remote_configuration_and_the_game_blob(self):
        self.service.serve_cdn()
        install = {"all": {"config": {"who": "install", "list": [1]}}}
        game = {"all": {"config": {"who": "game", "list": [2]}}, "mac": {"config": {"mac": True}}}
        x = md5_hex(json.dumps(install)).lower()
        y = md5_hex(json.dumps(game))
        self.service.add_blobs("App", install, game, install_digest=x, game_digest=y)
        self.service.add_blobs("m3", install, game, install_digest=x, game_digest=y)
        base = self.service.url("/blobs")

        answer = self.agent.run(op="tool", uid="toolgame")
        self.assertEqual(answer["code"], 0, answer)
        self.assertEqual(answer["install_url"], base + "/app_install_" + x + ".blob")
        self.assertEqual(answer["game_url"], base + "/app_game_" + y + ".blob")

        answer = self.agent.run(op="remote_config", url=self.service.patch_url("us"), product="m3",
                                tags=["enUS", "Mac"])
        self.assertEqual(answer["code"], 0, answer)
        self.assertEqual(answer["config"], {"who": "install", "list": [2, 1], "mac": True,
                                            "patch_url": self.service.patch_url("us")})
        self.assertEqual(len(self.service.gets("/blobs/m3_install_" + x + ".blob")), 1)
        self.assertEqual(len(self.service.gets("/blobs/m3_game_" + y + ".blob")), 1)

        # The game blob of an answer is fetched alone.
        self.service.clear_requests()
        answer = self.agent.run(op="game_blob", uid="toolgame")
        self.assertEqual(answer["code"], 0, answer)
        self.assertEqual(json.loads(answer["text"]), game)
        self.assertEqual(self.service.gets(), ["/blobs/app_game_" + y + ".blob"])

        # Served bytes that do not match the MD5 of their name.
        self.service.add_blobs("m3", install, "{}", game_digest=y)
        answer = self.agent.run(op="remote_config", url=self.service.patch_url("us"), product="m3", tags=["enUS"])
        self.assertEqual(answer["code"], 2211, answer)
        self.assertEqual(answer["config"], {})
        self.service.add_blobs("App", install, "{}", game_digest=y)
        self.agent.run(op="tool", uid="toolgame")
        self.assertEqual(self.agent.run(op="game_blob", uid="toolgame")["code"], 2211)
        # A blob named with an all-zero digest is not fetched unchecked.
        self.service.add_blobs("m3", install, "{}", game_digest="0" * 32)
        answer = self.agent.run(op="remote_config", url=self.service.patch_url("us"), product="m3", tags=[])
        self.assertEqual(answer["code"], 2214, answer)
        self.assertEqual(self.service.gets("/blobs/m3_game_" + "0" * 32 + ".blob"), [])

    def test_the_version_report_retries_and_logs(self):
        url = self.service.url("/patch")
        self.service.answer("GL2", "1Plr", "answer&text")
        records = [["GL2", "1Plr", "1.0&<2>"], ["RoA", "Game", "3"]]
        self.service.queue_posts(500, 500)
        answer = self.agent.run(op="report", url=url, records=records)
        self.assertTrue(answer["ok"], answer)
        self.assertEqual(answer["log"][0], "--http_patch_success_after_failure_200\n%s\n3" % url)
        self.assertEqual(answer["log"][1], "--Post to Patch Service succeeded (3 attempts).")
        self.assertEqual(answer["answers"], {"GL2/1Plr": "answer&text"})
        posts = self.service.posts()
        self.assertEqual(len(posts), 3)
        self.assertTrue(posts[0].startswith(
            b'<version program="'), posts[0])
        self.assertIn(b'<record program="GL2" component="1Plr" version="1.0&amp;&lt;2&gt;" />'
                      b'<record program="RoA" component="Game" version="3" /></version>', posts[0])
        self.assertEqual(posts[0], posts[2])

        self.service.clear_requests()
        self.service.queue_posts(*[500] * 10)
        answer = self.agent.run(op="report", url=url, records=records)
        self.assertFalse(answer["ok"])
        self.assertEqual(len(self.service.posts()), 10)
        self.assertEqual(answer["log"][:3], ["--http_patch_error_500\n%s\n10" % url,
                                             "--Post to Patch Service failed (10 attempts).",
                                             "--URL: %s -- Status: 1" % url])
        self.assertTrue(answer["log"][3].startswith("--Post Data: <version program="), answer["log"])
        self.assertEqual(len(answer["log"]), 4)
        self.assertEqual(answer["answers"], {})
        self.assertEqual(answer["status"], 1)

    def test_the_configuration_xml_is_read_and_a_malformed_one_is_not_adopted(self):
        priority = b"priority data"
        priority_path = self.service.add_named("/cdn1/pri", "enUS-", ".pri", priority)
        xml = config_xml("m3", servers=[("s1", self.service.url("/cdn1")), ("s2", "http://127.0.0.1:9/x/")],
                         thresholds=[(100, 1, 2), (300, 5, 6)], settings=[("PortRangeMin", "7000")],
                         priority_files=[("layout", "enUS", priority_path[len("/cdn1/"):])], other_products=["o"])
        self.publish_on_demand(15, xml, torrent=b"d8:announce0:e")
        self.assertEqual(self.agent.run(op="ondemand", uid="m3game")["code"], 0)
        answer = self.agent.run(op="config_xml", uid="m3game")
        self.assertEqual(answer["code"], 0, answer)
        adopted = answer["product"]
        self.assertEqual(adopted["servers"], ["s1=%s/" % self.service.url("/cdn1"), "s2=http://127.0.0.1:9/x/"])
        self.assertEqual(adopted["thresholds"], [[300, 5, 6], [100, 1, 2]])
        self.assertEqual(adopted["settings"], {"PortRangeMin": "7000"})
        self.assertEqual(adopted["priority_files"], [priority_path[len("/cdn1/"):]])
        self.assertEqual(adopted["build"], 15)

        # The patch files of the adopted record: the ".mfil" text, the torrent from the XML's server.
        answer = self.agent.run(op="patch_files", uid="m3game")
        self.assertEqual(answer, {"mfil": True, "fetched": True})
        data = os.path.join(self.installs["m3game"], "Data")
        with open(os.path.join(data, "m3.mfil")) as f:
            self.assertEqual(f.read(), "version=2\nserver=s1\n\tlocation=%s/\nserver=s2\n\tlocation=http://127.0.0.1:9/x/\n"
                             "manifest_partial=m3-15-%s.mfil" % (self.service.url("/cdn1"), md5_hex(b"manifest")))
        with open(os.path.join(data, "m3.torrent"), "rb") as f:
            self.assertEqual(f.read(), b"d8:announce0:e")
        with open(os.path.join(data, "priority"), "rb") as f:
            self.assertEqual(f.read(), priority)
        self.assertEqual(self.service.gets("/cdn1/m3-15-%s.torrent" % md5_hex(b"d8:announce0:e")),
                         ["/cdn1/m3-15-%s.torrent" % md5_hex(b"d8:announce0:e")])

        # A malformed configuration of a new build: false (2999), and the game keeps its record.
        self.publish_on_demand(16, "<config><version product=\"m3\"><server id=\"n\" url=\"http://n/\"/>")
        self.assertEqual(self.agent.run(op="ondemand", uid="m3game")["code"], 0)
        answer = self.agent.run(op="config_xml", uid="m3game")
        self.assertEqual(answer["code"], 2999, answer)
        self.assertEqual(answer["product"]["build"], 15)
        self.assertEqual(answer["product"]["servers"], adopted["servers"])
        self.assertEqual(answer["product"]["config_url"], adopted["config_url"])


if __name__ == "__main__":
    unittest.main()
