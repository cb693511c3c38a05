#!/usr/bin/env python3
"""End-to-end tests of the small reporter Faultpost: the real bundle under a virtual display, driven by
its GUI test hook, sending to listeners on free loopback ports (its error server is a user setting,
written here into a private preferences folder)."""
import os
import re
import shutil
import socket
import struct
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gui_harness import run_window  # noqa: E402

BUNDLE = os.environ.get("FAULTPOST_BUNDLE", "")
PROGRAM = os.path.join(BUNDLE, "Contents", "MacOS", "Faultpost")

SENT = "Thank you. The report has been sent."
ERROR_SENDING = "The report could not be sent."


def expected_wire_text(project, build, description, log, profile):
    """The report as the error server must receive it: the parts joined, every line ended by CR LF."""
    text = ("Project: %d\n" % project if project else "") + ("Build: %s\n" % build if build else "")
    text += description + "\n\n" + log + "\n\n" + profile
    lines = re.split("\r\n|[\n\r\x85\u2028\u2029]", text)
    if lines and lines[-1] == "":
        lines.pop()  # a terminator at the end opens no further line
    return "".join(line + "\r\n" for line in lines).encode("utf-8")


class Listener:
    """Accepts one connection on a free port and keeps what arrives. reset_after: reset the connection
    once that many bytes have come. refuse: bind the port without listening, so connections are refused."""

    def __init__(self, reset_after=None, refuse=False):
        self.socket = socket.socket()
        self.socket.bind(("127.0.0.1", 0))
        self.port = self.socket.getsockname()[1]
        self.data = b""
        self.closed_by_peer = False
        self.thread = None
        if not refuse:
            self.socket.listen(1)
            self.thread = threading.Thread(target=self._serve, args=(reset_after,), daemon=True)
            self.thread.start()

    def _serve(self, reset_after):
        self.socket.settimeout(60)
        try:
            connection, _ = self.socket.accept()
        except OSError:
            return
        with connection:
            while True:
                chunk = connection.recv(65536)
                if not chunk:
                    self.closed_by_peer = True
                    break
                self.data += chunk
                if reset_after is not None and len(self.data) >= reset_after:
                    connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    break

    def finish(self):
        if self.thread:
            self.thread.join(30)
        self.socket.close()
        return self.data


class FaultpostCase(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.access(PROGRAM, os.X_OK), "FAULTPOST_BUNDLE must name the built Faultpost.app")
        self.folder = tempfile.mkdtemp(prefix="faultpost-e2e-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.config = os.path.join(self.folder, "config")
        os.makedirs(self.config)

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def set_error_server(self, host, port):
        with open(os.path.join(self.config, "com.zentrova.Faultpost.prefs"), "w") as prefs:
            prefs.write("$Current User\\Faultpost\\ErrorServerHost\n%s\n" % host)
            prefs.write("#Current User\\Faultpost\\ErrorServerPort\n%d\n" % port)

    def write(self, name, data):
        path = os.path.join(self.folder, name)
        with open(path, "wb") as out:
            out.write(data if isinstance(data, bytes) else data.encode("utf-8"))
        return path

    def faultpost(self, args, script, language="en_US.UTF-8"):
        run = run_window([PROGRAM, *args], script, cwd=self.folder,
                         env={"XDG_CONFIG_HOME": self.config, "LANG": language, "LC_ALL": "", "LANGUAGE": ""})
        self.assertIsNone(run.error, run.stderr)
        return run


def log_text(size):
    """A log with LF, CR LF and lone CR line ends, of about size bytes."""
    lines, total, index = [], 0, 0
    while total < size:
        end = ["\n", "\r\n", "\r"][index % 7 % 3]
        line = "[%04d] engine: step %d of the frame loop took %d ms%s" % (index, index * 3, index % 17, end)
        lines.append(line)
        total += len(line)
        index += 1
    return "".join(lines)


class Sending(FaultpostCase):
    def test_the_report_goes_to_the_listener_in_writes_of_at_most_1024_bytes(self):
        listener = Listener()
        self.set_error_server("127.0.0.1", listener.port)
        log = log_text(3000)
        self.write("log.txt", log)
        run = self.faultpost(["-project", "5", "-build", "1.2", "log.txt"],
                             "wait sendButton; set userDescriptionTextView d; dump before; click sendButton;"
                             "wait sheet; dump sent; click sheet-ok")
        self.assertEqual(run.returncode, 0, run.stderr)
        received = listener.finish()
        self.assertTrue(listener.closed_by_peer, "the sender closes the connection")
        before, sent = run.dumps["before"], run.dumps["sent"]
        # The window shows the log as the file has it (a text view keeps every line end).
        self.assertEqual(before["logTextView.text"], log)
        self.assertIn("Hardware:", before["profileTextView.text"])
        self.assertEqual(received, expected_wire_text(5, "1.2", "d", log, before["profileTextView.text"]))
        self.assertTrue(received.startswith(b"Project: 5\r\nBuild: 1.2\r\nd\r\n\r\n[0000] engine"))
        writes = [int(size) for size in sent["sender.writes"].split(",")]
        self.assertEqual(sum(writes), len(received))
        self.assertTrue(all(size == 1024 for size in writes[:-1]) and 0 < writes[-1] <= 1024, writes)
        self.assertEqual(len(writes), (len(received) + 1023) // 1024)
        self.assertEqual(sent["sheet.message"], SENT)
        self.assertEqual(sent["sheet.kind"], "info")
        self.assertEqual(sent["sender.complete"], "1")

    def test_a_refused_connection_shows_the_failure_and_send_tries_again(self):
        refusing = Listener(refuse=True)
        self.set_error_server("127.0.0.1", refusing.port)
        self.write("log.txt", log_text(500))
        run = self.faultpost(["log.txt"],
                             "wait sendButton; click sendButton; wait sheet; dump first; click sheet-ok; gone sheet;"
                             "click sendButton; wait sheet; dump second; click sheet-ok; gone sheet; dump open;"
                             "click cancelButton")
        refusing.finish()
        self.assertEqual(run.returncode, 0, run.stderr)
        for label in ("first", "second"):
            dump = run.dumps[label]
            self.assertEqual(dump["sheet.kind"], "error", label)
            self.assertEqual(dump["sheet.message"], ERROR_SENDING, label)
            self.assertEqual(dump["sheet.detail"], "Connection refused", label)
            self.assertEqual(dump["sender.complete"], "0", label)
        self.assertEqual(run.dumps["open"]["window.title"], "Error Report", "the window stays open")
        self.assertNotIn("sheet.message", run.dumps["open"])

    def test_a_connection_reset_part_way_is_a_failure_not_sent(self):
        listener = Listener(reset_after=1024)
        self.set_error_server("127.0.0.1", listener.port)
        self.write("log.txt", log_text(20000))
        run = self.faultpost(["-project", "7", "log.txt"],
                             "wait sendButton; click sendButton; wait sheet; dump failed; click sheet-ok; gone sheet;"
                             "dump open; click cancelButton")
        received = listener.finish()
        self.assertEqual(run.returncode, 0, run.stderr)
        failed = run.dumps["failed"]
        self.assertEqual(failed["sheet.message"], ERROR_SENDING)
        self.assertNotEqual(failed["sheet.message"], SENT)
        self.assertEqual(failed["sender.complete"], "0")
        self.assertTrue(received.startswith(b"Project: 7\r\n\r\n\r\n[0000]"), received[:40])
        self.assertEqual(run.dumps["open"]["window.title"], "Error Report", "the window stays open")


class Starting(FaultpostCase):
    HELPER_TEXT = ("Faultpost sends error reports of Zentrova Game. The game starts it when something goes wrong, "
                   "so there is nothing to send now.")

    def test_without_a_log_the_helper_alert_shows_and_the_program_quits(self):
        self.write("log.txt", log_text(200))
        self.write("empty.log", "")
        # "-dialogonly" without a message shows no log either.
        for args in ([], ["missing.log"], ["empty.log"], ["-project", "5"], ["-dialogonly", "log.txt"]):
            run = self.faultpost(args, "wait alert; dump alert; click quit")
            self.assertEqual(run.returncode, 0, (args, run.stderr))
            alert = run.dumps["alert"]
            self.assertEqual(alert["alert.message"], "Error Report", args)
            self.assertEqual(alert["alert.detail"], self.HELPER_TEXT, args)
            self.assertEqual(alert["quit.label"], "Quit", args)
            self.assertNotIn("window.title", alert, "the log window is not shown")

    def test_a_log_with_ill_formed_bytes_is_shown_with_replacement_characters(self):
        self.write("log.txt", b"fine line\nbad \xff\xfe bytes and a cut \xe2\x82\nend\n")
        run = self.faultpost(["log.txt"], "wait sendButton; dump window; click cancelButton")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.dumps["window"]["logTextView.text"],
                         "fine line\nbad \ufffd\ufffd bytes and a cut \ufffd\nend\n")

    def test_a_message_with_a_log_leaves_the_log_window_open(self):
        self.write("message.txt", "Your graphics driver is out of date.\nPlease update it.")
        self.write("log.txt", log_text(200))
        run = self.faultpost(["-dialog", "message.txt", "log.txt"],
                             "wait alert; dump alert; click ok; gone alert; wait sendButton; dump window;"
                             "click cancelButton")
        self.assertEqual(run.returncode, 0, run.stderr)
        alert = run.dumps["alert"]
        self.assertEqual(alert["alert.message"], "Zentrova Game")
        self.assertEqual(alert["alert.detail"], "Your graphics driver is out of date.\nPlease update it.")
        self.assertEqual(alert["ok.label"], "OK")
        self.assertNotIn("cancel.label", alert, "without a helper program only OK is offered")
        self.assertEqual(run.dumps["window"]["window.title"], "Error Report")

    def test_message_only_quits_after_the_alert_and_ok_starts_the_helper(self):
        self.write("message.txt", "A helper can repair the game.")
        self.write("log.txt", log_text(200))
        marker = os.path.join(self.folder, "helper-ran")
        helper = self.write("helper.sh", "#!/bin/sh\necho ran > '%s'\n" % marker)
        os.chmod(helper, 0o755)
        run = self.faultpost(["-dialog", "message.txt", "-dialogexe", helper, "-dialogonly", "log.txt"],
                             "wait alert; dump alert; click ok")
        self.assertEqual(run.returncode, 0, run.stderr)
        alert = run.dumps["alert"]
        self.assertEqual((alert["cancel.label"], alert["ok.label"]), ("Cancel", "OK"))
        self.assertNotIn("window.title", alert)
        deadline = time.monotonic() + 20
        while not os.path.exists(marker) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertTrue(os.path.exists(marker), "OK starts the helper program")

    def test_cancel_starts_no_helper_and_a_message_without_a_log_ends_too(self):
        self.write("message.txt", "A helper can repair the game.")
        marker = os.path.join(self.folder, "helper-ran")
        helper = self.write("helper.sh", "#!/bin/sh\necho ran > '%s'\n" % marker)
        os.chmod(helper, 0o755)
        # No log and no "-dialogonly": nothing would be left to show, so the program ends after the alert.
        run = self.faultpost(["-dialog", "message.txt", "-dialogexe", helper], "wait alert; click cancel")
        self.assertEqual(run.returncode, 0, run.stderr)
        time.sleep(0.5)  # a helper, had one been started, would have written by now
        self.assertFalse(os.path.exists(marker))


class Languages(FaultpostCase):
    def test_the_window_speaks_the_users_language(self):
        self.write("log.txt", log_text(200))
        cases = [
            ("fr_FR.UTF-8", "Rapport d'erreur", "Envoyer le rapport", "Annuler", "Journal", "Quitter"),
            ("de_DE.UTF-8", "Fehlerbericht", "Bericht senden", "Abbrechen", "Protokoll", "Beenden"),
            ("pt_BR.UTF-8", "Error Report", "Send Report", "Cancel", "Log", "Quit"),  # not translated: English
        ]
        for language, title, send, cancel, log_tab, quit_item in cases:
            run = self.faultpost(["log.txt"], "wait sendButton; dump window; click quitMenuItem", language=language)
            self.assertEqual(run.returncode, 0, run.stderr)
            window = run.dumps["window"]
            self.assertEqual(
                (window["window.title"], window["sendButton.label"], window["cancelButton.label"],
                 window["tabs.tab0"], window["quitMenuItem.label"], window["appMenuItem.label"]),
                (title, send, cancel, log_tab, quit_item, title), language)


if __name__ == "__main__":
    unittest.main()
