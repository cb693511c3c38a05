#!/usr/bin/env python3
"""The report application "Zentrova Error" end to end, without a display: the real program beside the
agent's bundle, started on a crash report with its settings and the user's consent in a private
preferences folder, sending to a capture server of this test on a free loopback port. The last tests
crash the real agent and follow its report to the server."""
import io
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zipfile
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_e2e  # noqa: E402

BUNDLE = os.environ.get("DUVAZ_BUNDLE", "")
APP_BUNDLE = os.path.join(os.path.dirname(BUNDLE), "Zentrova Error.app")
APP = os.path.join(APP_BUNDLE, "Contents", "MacOS", "Zentrova Error")
TSAN = os.environ.get("DUVAZ_TSAN") == "1"

REPORT = (b"<Veridex.ProjectId:>\r\n127\r\n<:Veridex.ProjectId>\r\n\r\n"
          b"<Veridex.Summary:>\r\nCrash in main & more\r\n<:Veridex.Summary>\r\n\r\n"
          b"<Executable:>\r\nDuvaz\r\n<:Executable>\r\n\r\n"
          b"<BadBytes:>\r\nbroken \xff\xfe bytes\r\n<:BadBytes>\r\n\r\n"
          b"<Set.Modules:>\r\nlibA\r\n<:Set.Modules>\r\n\r\n")


class CaptureServer:
    """Records every request and answers each with the status it is set to."""

    def __init__(self, status=200, context=None):
        self.requests = []
        self.status = status
        self.arrived = threading.Condition()
        capture = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                with capture.arrived:
                    capture.requests.append((self.command, self.path, dict(self.headers.items()), body))
                    capture.arrived.notify_all()
                self.send_response(capture.status)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        if context is not None:
            self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def wait_for(self, count, timeout):
        deadline = time.monotonic() + timeout
        with self.arrived:
            while len(self.requests) < count and time.monotonic() < deadline:
                self.arrived.wait(0.1)
        return list(self.requests)

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def write_preferences(config, server_url, consent=True):
    os.makedirs(config, exist_ok=True)
    with open(os.path.join(config, "com.zentrova.ZentrovaError.prefs"), "w") as prefs:
        prefs.write("$Current User\\ZentrovaError\\ReportServerURL\n%s\n" % server_url)
        prefs.write("$Current User\\ZentrovaError\\InternalProbeHost\n\n")
    if consent:
        with open(os.path.join(config, "com.zentrova.Duvaz.prefs"), "w") as prefs:
            prefs.write("#Current User\\Duvaz\\CrashReportConsent\n1\n")


def parse_multipart(headers, body):
    """The boundary and the one part's header lines and bytes, checked against the upload's layout."""
    content_type = headers.get("Content-Type", "")
    match = re.fullmatch(r"multipart/form-data; boundary=(_boundary_\d+)", content_type)
    assert match, content_type
    boundary = match.group(1)
    head = ("--%s\r\n"
            "Content-Disposition: form-data; name=\"file\"; filename=\"ZentrovaError.zip\"\r\n"
            "Content-Type: application/octet-stream\r\n"
            "Content-Transfer-Encoding: binary\r\n\r\n" % boundary).encode()
    tail = ("\r\n--%s--\r\n" % boundary).encode()
    assert body.startswith(head), body[:300]
    assert body.endswith(tail), body[-100:]
    return body[len(head):-len(tail)]


class ReportApplicationTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="zentrova-error-e2e-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.config = os.path.join(self.root, "config")
        self.temp = os.path.join(self.root, "tmp")
        os.makedirs(self.temp)
        self.report = os.path.join(self.root, "Errors", "2024-06-15 12.00.00 Crash.txt")
        os.makedirs(os.path.dirname(self.report))
        with open(self.report, "wb") as f:
            f.write(REPORT)
        self.servers = []

    def tearDown(self):
        for server in self.servers:
            server.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def serve(self, status=200, context=None):
        server = CaptureServer(status, context)
        self.servers.append(server)
        return server

    def run_app(self, *arguments, timeout=60):
        environment = {key: value for key, value in os.environ.items() if key not in ("DISPLAY", "WAYLAND_DISPLAY")}
        environment.update(HOME=self.root, XDG_CONFIG_HOME=self.config, XDG_DATA_HOME=os.path.join(self.root, "data"),
                           XDG_CACHE_HOME=os.path.join(self.root, "cache"), TMPDIR=self.temp,
                           NO_PROXY="127.0.0.1,localhost", no_proxy="127.0.0.1,localhost")
        done = subprocess.run([APP] + list(arguments), env=environment, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=timeout)
        return done.returncode, done.stdout.decode("utf-8", "replace")

    def attachment(self, name, text):
        path = os.path.join(self.root, "attached", name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        return path

    def test_an_automatic_run_posts_the_package_once(self):
        server = self.serve()
        write_preferences(self.config, "http://127.0.0.1:%d/submit" % server.port)
        first = self.attachment("first.txt", "one")
        second = self.attachment("trace.log", "two")
        status, output = self.run_app(self.report, "-simple", "-auto", "-attachment", first, "-attachment", second)
        self.assertEqual(status, 0, output)
        self.assertIn("the report was sent", output)
        requests = server.wait_for(1, 5)
        self.assertEqual(len(requests), 1, output)
        method, path, headers, body = requests[0]
        self.assertEqual((method, path), ("POST", "/submit/127"))
        package = zipfile.ZipFile(io.BytesIO(parse_multipart(headers, body)))
        infos = package.infolist()
        names = [info.filename for info in infos]
        self.assertEqual(names[:6], ["ReportedIssue.xml", os.path.basename(self.report), "first.txt", "trace.log",
                                     "SystemLog.txt", "KernelLog.txt"], names)
        self.assertRegex(names[6], r"^SystemProfile_[A-Za-z0-9]{6}\.txt$")
        self.assertEqual(names[7:], ["_rels/.rels", "[Content_Types].xml"])
        for info in infos:
            self.assertEqual(info.compress_type, zipfile.ZIP_DEFLATED, info.filename)
            self.assertTrue(info.flag_bits & 0x800, info.filename)
            self.assertEqual(info.external_attr, 0)
            self.assertEqual(info.extra, b"")
        self.assertEqual(package.read(names[1]), REPORT)
        self.assertEqual(package.read("first.txt"), b"one")
        self.assertTrue(package.read(names[6]).startswith(b"Hardware:\n"))
        targets = "".join('<Relationship Type="%s" Target="/%s" Id="R%d" />\r\n' % (
            "ReportedIssue" if i == 0 else "Attachment", name.replace("&", "&amp;"), i + 1)
            for i, name in enumerate(names[:7]))
        self.assertEqual(package.read("_rels/.rels").decode(),
                         '<?xml version="1.0" encoding="utf-8"?>\r\n'
                         '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
                         '\r\n\r\n' + targets + "</Relationships>\r\n")
        self.assertEqual(package.read("[Content_Types].xml").decode(),
                         '<?xml version="1.0" encoding="utf-8"?>\r\n'
                         '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">\r\n\r\n'
                         '<Default Extension="xml" ContentType="text/xml" />\r\n'
                         '<Default Extension="txt" ContentType="text/plain" />\r\n'
                         '<Default Extension="log" ContentType="application/octet-stream" />\r\n'
                         '<Default Extension="rels" '
                         'ContentType="application/vnd.openxmlformats-package.relationships+xml" />\r\n'
                         "</Types>\r\n")
        issue = package.read("ReportedIssue.xml").decode("utf-8")
        self.assertTrue(issue.startswith('<?xml version="1.0" encoding="utf-8"?>\r\n<ReportedIssue xmlns='), issue)
        self.assertIn("<ProjectId>127</ProjectId>\r\n", issue)
        self.assertIn("<Summary>Crash in main &amp; more</Summary>\r\n", issue)
        self.assertIn("<Name>Executable</Name>\r\n\t\t<Value>Duvaz</Value>", issue)
        self.assertIn("<Name>OS.Platform</Name>\r\n\t\t<Value>Linux</Value>", issue)
        # The key whose bytes had to be repaired is left out, and the log is marked corrupt.
        self.assertNotIn("BadBytes", issue)
        self.assertIn("<Name>ZentrovaError.CorruptLog</Name>\r\n\t\t<Value>true</Value>", issue)
        self.assertIn("<NameValueSet>\r\n\t\t<Name>Modules</Name>", issue)
        # The report stays; the files the run made are gone.
        self.assertTrue(os.path.exists(self.report))
        self.assertEqual(os.listdir(self.temp), [])

    def test_message_only_sends_nothing(self):
        server = self.serve()
        write_preferences(self.config, "http://127.0.0.1:%d/submit" % server.port)
        status, output = self.run_app(self.report, "-simple", "-auto", "-nobug")
        self.assertEqual(status, 0, output)
        self.assertEqual(server.wait_for(1, 0.5), [])
        self.assertEqual(os.listdir(self.temp), [])

    def test_only_a_success_answer_counts_and_the_report_stays(self):
        failing = self.serve(500)
        write_preferences(self.config, "http://127.0.0.1:%d/submit" % failing.port)
        status, output = self.run_app(self.report, "-simple", "-auto")
        self.assertEqual(status, 0, output)
        self.assertEqual(len(failing.wait_for(1, 5)), 1)
        self.assertIn("could not be sent (the server answered HTTP 500); it stays in %s" % self.report, output)
        self.assertNotIn("was sent", output)
        self.assertTrue(os.path.exists(self.report))

        working = self.serve(200)
        write_preferences(self.config, "http://127.0.0.1:%d/submit" % working.port)
        status, output = self.run_app(self.report, "-simple", "-auto")
        self.assertEqual(len(working.wait_for(1, 5)), 1)
        self.assertRegex(output, r"the report was sent \(Report.UUID [0-9A-F-]{36}\)")

    def test_without_consent_or_without_auto_the_report_waits_for_a_window(self):
        server = self.serve()
        write_preferences(self.config, "http://127.0.0.1:%d/submit" % server.port, consent=False)
        status, output = self.run_app(self.report, "-simple", "-auto")
        self.assertEqual(status, 0, output)
        self.assertIn("only with the user's consent (the setting CrashReportConsent)", output)
        self.assertIn("needs its dialog, and no window can be shown here; nothing was sent", output)
        write_preferences(self.config, "http://127.0.0.1:%d/submit" % server.port, consent=True)
        status, output = self.run_app(self.report, "-simple")
        self.assertIn("needs its dialog", output)
        self.assertEqual(server.wait_for(1, 0.5), [])
        self.assertTrue(os.path.exists(self.report))

    def test_an_upload_url_only_on_the_report_servers_host(self):
        server = self.serve()
        write_preferences(self.config, "http://127.0.0.1:%d/submit" % server.port)
        elsewhere = "http://localhost:%d/elsewhere" % server.port
        status, output = self.run_app(self.report, "-auto", "-httpurl", elsewhere)
        self.assertIn("-httpurl %s is not on the report server's host" % elsewhere, output)
        self.assertEqual(server.wait_for(1, 5)[0][1], "/submit/127")
        same_host = "http://127.0.0.1:%d/other?x=1" % server.port
        status, output = self.run_app(self.report, "-auto", "-httpurl", same_host)
        self.assertEqual(server.wait_for(2, 5)[1][1], "/other?x=1")

    @unittest.skipIf(shutil.which("openssl") is None, "openssl makes the server's certificate")
    def test_https_checks_the_servers_certificate(self):
        certificate = os.path.join(self.root, "server.pem")
        key = os.path.join(self.root, "server.key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                        "/CN=127.0.0.1", "-keyout", key, "-out", certificate], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(certificate, key)
        server = self.serve(200, context)
        write_preferences(self.config, "https://127.0.0.1:%d/submit" % server.port)
        status, output = self.run_app(self.report, "-auto")
        self.assertEqual(status, 0, output)
        # A certificate no authority vouches for: nothing is posted.
        self.assertIn("could not be sent (", output)
        self.assertRegex(output, r"(?i)certificate")
        self.assertEqual(server.wait_for(1, 0.5), [])


class CrashedAgent(agent_e2e.Agent):
    """An agent whose bundle folder holds the real report application, its settings pointing at a
    capture server."""

    def __init__(self, server_url, consent, **kwargs):
        root = tempfile.mkdtemp(prefix="zentrova-error-agent-")
        folder = os.path.join(root, "b")
        os.makedirs(folder)
        shutil.copytree(APP_BUNDLE, os.path.join(folder, "Zentrova Error.app"))
        write_preferences(os.path.join(root, "config"), server_url, consent)
        super().__init__(root=root, env={"NO_PROXY": "127.0.0.1,localhost", "no_proxy": "127.0.0.1,localhost"},
                         **kwargs)


@unittest.skipIf(TSAN, "the thread sanitizer holds the crash signals back")
class AgentCrashTest(agent_e2e.AgentTestCase):
    def setUp(self):
        super().setUp()
        self.server = CaptureServer()

    def tearDown(self):
        self.server.stop()
        super().tearDown()

    def crash(self, consent):
        agent = CrashedAgent("http://127.0.0.1:%d/submit" % self.server.port, consent, args=["--crashdelay=1"])
        self.agents.append(agent)
        agent.wait_ready()
        self.assertEqual(agent.wait_exit(30), 1, agent.stdout())
        return agent

    def test_a_crash_with_consent_reaches_the_report_server(self):
        agent = self.crash(consent=True)
        requests = self.server.wait_for(1, 60)
        self.assertEqual(len(requests), 1, agent.stdout())
        method, path, headers, body = requests[0]
        self.assertEqual((method, path), ("POST", "/submit/127"))
        package = zipfile.ZipFile(io.BytesIO(parse_multipart(headers, body)))
        names = package.namelist()
        self.assertRegex(names[1], r"^\d{4}-\d\d-\d\d \d\d\.\d\d\.\d\d Crash\.txt$")
        self.assertTrue(package.read(names[1]).startswith(b"<Veridex.ProjectId:>\r\n127\r\n"))
        self.assertEqual(names[2:4], ["SystemLog.txt", "KernelLog.txt"])
        issue = package.read("ReportedIssue.xml").decode("utf-8")
        self.assertIn("<ProjectId>127</ProjectId>", issue)
        self.assertIn("<Module>Duvaz</Module>", issue)
        # The report stays in "Errors/".
        self.assertEqual(len(os.listdir(os.path.join(agent.bundle_folder, "Errors"))), 1)

    def test_a_crash_without_consent_sends_nothing(self):
        agent = self.crash(consent=False)
        deadline = time.monotonic() + 60
        while "needs its dialog" not in agent.stdout() and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertIn("needs its dialog", agent.stdout())
        self.assertEqual(self.server.requests, [])
        self.assertEqual(len(os.listdir(os.path.join(agent.bundle_folder, "Errors"))), 1)


if __name__ == "__main__":
    if not BUNDLE or not os.path.exists(APP):
        print("DUVAZ_BUNDLE is not set, or the report application is not built beside it")
        sys.exit(1)
    unittest.main()
