#!/usr/bin/env python3
"""The report application's dialogs end to end: the real "Zentrova Error" bundle under a virtual display,
driven by its GUI test hook, on a crash report with field lists of this test, sending to a capture server
on a free loopback port. "Inside the maker's network" is the probe host localhost (it resolves to
127.0.0.1); outside, the probe host is empty."""
import io
import os
import shutil
import sys
import tempfile
import time
import unittest
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gui_harness import run_window  # noqa: E402
from zentrova_error_e2e import CaptureServer, parse_multipart  # noqa: E402

APP_BUNDLE = os.environ.get("ZENTROVA_ERROR_BUNDLE", "")
APP = os.path.join(APP_BUNDLE, "Contents", "MacOS", "Zentrova Error")

DEFAULT_MESSAGE = "Something went wrong. Please tell us what you were doing, so that we can fix it."
VALIDATION_TEXT = "Please enter a summary of the problem."


def crash_report(issue_type, summary="Crash on start"):
    fields = [("Veridex.ProjectId", "127"), ("Veridex.IssueType", issue_type), ("Veridex.Summary", summary),
              ("Veridex.Steps", "Start the game"), ("Veridex.Comments", "Every time"),
              ("Veridex.Module", "audio"), ("Veridex.Assignments", "ann,bob"), ("Executable", "Duvaz")]
    return "".join("<%s:>\r\n%s\r\n<:%s>\r\n\r\n" % (name, value, name) for name, value in fields
                   if value is not None).encode()


FIELD_LISTS = {
    "module.xml": '<FieldOfDefaultFieldInfo><FieldValue id="1" name="Graphics"/>'
                  '<FieldValue id="2" name="Audio engine"/><FieldValue id="3" name="Network" default="true"/>'
                  '</FieldOfDefaultFieldInfo>',
    "Priorities.xml": "<ArrayOfIssueProperty><IssueProperty><Id>7</Id><Name>High</Name><Default>true</Default>"
                      "</IssueProperty><IssueProperty><Id>8</Id><Name>Low</Name></IssueProperty>"
                      "</ArrayOfIssueProperty>",
    "account.xml": '<FieldOfDefaultFieldInfo><FieldValue id="11" name="ann"/><FieldValue id="12" name="bob"/>'
                   '<FieldValue id="13" name="carol"/><FieldValue id="14" name="client.qa"/>'
                   '</FieldOfDefaultFieldInfo>',
    "Field1.xml": '<FieldOfDefaultFieldInfo><FieldValue id="21" name="S1"/><FieldValue id="22" name="S2"/>'
                  '</FieldOfDefaultFieldInfo>',
    "CustomFieldNames.xml": '<Fields><Field1 Name="Severity" Bug="true"/></Fields>',
}
TEAM = ["client.triage", "client.dev", "client.qa", "client.producer"]


class DialogCase(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.access(APP, os.X_OK), "ZENTROVA_ERROR_BUNDLE must name the built Zentrova Error.app")
        self.root = tempfile.mkdtemp(prefix="zentrova-error-gui-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.config = os.path.join(self.root, "config")
        self.temp = os.path.join(self.root, "tmp")
        self.fields = os.path.join(self.root, "fields")
        for folder in (self.config, self.temp, self.fields, os.path.join(self.root, "Errors")):
            os.makedirs(folder)
        for name, text in FIELD_LISTS.items():
            with open(os.path.join(self.fields, name), "w") as out:
                out.write(text)
        self.server = CaptureServer()

    def tearDown(self):
        self.server.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def write_report(self, issue_type="Bug", summary="Crash on start"):
        path = os.path.join(self.root, "Errors", "2026-12-19 10.00.00 Crash.txt")
        with open(path, "wb") as out:
            out.write(crash_report(issue_type, summary))
        return path

    def marker(self, name):
        return os.path.join(self.root, name)

    def run_app(self, arguments, script, inside=False, status=200):
        self.server.status = status
        with open(os.path.join(self.config, "com.zentrova.ZentrovaError.prefs"), "w") as prefs:
            prefs.write("$Current User\\ZentrovaError\\ReportServerURL\nhttp://127.0.0.1:%d/submit\n" % self.server.port)
            prefs.write("$Current User\\ZentrovaError\\InternalProbeHost\n%s\n" % ("localhost" if inside else ""))
        run = run_window([APP, "-veridexfields", self.fields, *arguments], script, cwd=self.root,
                         env={"XDG_CONFIG_HOME": self.config, "TMPDIR": self.temp, "LANG": "C.UTF-8",
                              "LC_ALL": "", "LANGUAGE": "", "NO_PROXY": "127.0.0.1,localhost"})
        self.assertIsNone(run.error, run.stderr)
        self.assertEqual(run.returncode, 0, run.stderr)
        return run

    def posted_issue(self, run):
        """The ReportedIssue.xml of the one report posted."""
        requests = self.server.wait_for(1, 5)
        self.assertEqual(len(requests), 1, run.stderr)
        _, path, headers, body = requests[0]
        self.assertEqual(path, "/submit/127")
        package = zipfile.ZipFile(io.BytesIO(parse_multipart(headers, body)))
        return package.read("ReportedIssue.xml").decode("utf-8"), package.namelist()

    def assert_fits_a_small_screen(self, shown):
        width, height = (int(side) for side in shown["dialog.size"].split("x"))
        self.assertTrue(0 < width <= 1000 and 0 < height <= 740, "the dialog is %dx%d" % (width, height))

    def assert_nothing_posted(self, run):
        time.sleep(0.2)
        self.assertEqual(self.server.requests, [], run.stderr)

    def assert_launched(self, name, launched=True):
        path = self.marker(name)
        deadline = time.monotonic() + 10
        while launched and not os.path.exists(path) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(os.path.exists(path), launched, name)


class Layouts(DialogCase):
    def test_the_bug_layout_shows_every_field_of_the_report(self):
        report = self.write_report("Bug")
        run = self.run_app([report, "-from", "sam"],
                           "wait closeButton; dump shown; choose assignmentController carol; dump carol;"
                           "choose assignmentController client.qa; dump team; choose moduleController Graphics;"
                           "click closeButton", inside=True)
        shown = run.dumps["shown"]
        self.assertEqual(shown["dialog.layout"], "BugDialog")
        self.assert_fits_a_small_screen(shown)
        self.assertEqual(shown["window.title"], "Zentrova Error - Bug")
        self.assertEqual(shown["summaryText.text"], "[Mac] Crash on start")
        self.assertEqual(shown["stepsTextView.text"], "Start the game")
        self.assertEqual(shown["additionalInfoTextView.text"], "Every time")
        self.assertEqual(shown["dialog.stepsTextView.placeholder"], "What did you do before the problem appeared?")
        self.assertEqual(shown["accountTextField.text"], "sam")
        self.assertEqual(shown["message.text"], DEFAULT_MESSAGE)
        self.assertRegex(shown["reportUUID.text"], r"^[0-9A-Fa-f-]{36}$")
        # Pop-ups: the report's text as the list entry it stands for, else the list's default; a list
        # without entries leaves its key unset.
        self.assertEqual(shown["moduleController.active"], "Audio engine")
        self.assertEqual(shown["dialog.moduleController.items"], "Graphics|Audio engine|Network")
        self.assertEqual(shown["priorityController.active"], "High")
        self.assertEqual(shown["featureController.active"], "")
        self.assertNotIn("dialog.featuresSelection", shown)
        self.assertEqual(shown["dialog.assignmentController.items"], " |ann|bob|carol|client.qa")
        self.assertEqual(shown["assignmentController.active"], " ")
        self.assertEqual(shown["customField1Title.text"], "Severity")
        self.assertEqual(shown["customField1Row.visible"], "1")
        self.assertEqual(shown["customField1Controller.active"], "S1")
        self.assertEqual(shown["customField2Row.visible"], "0")
        self.assertEqual(shown["dialog.customField2Hidden"], "1")
        self.assertEqual(shown["dialog.assignees"], "ann*|bob")
        self.assertEqual(shown["dialog.attachments"].split("|")[0], report)
        self.assertEqual(shown["sendCheckBox.active"], "1")
        self.assertEqual(shown["optionalButton1.visible"], "0")
        # The accounts pop-up assigns; a member of the team brings the whole team.
        self.assertEqual(run.dumps["carol"]["dialog.assignees"], "ann*|bob|carol")
        self.assertEqual(run.dumps["team"]["dialog.assignees"], "|".join(["ann*", "bob", "carol"] + TEAM))
        issue, names = self.posted_issue(run)
        self.assertIn("<Summary>[Mac] Crash on start</Summary>", issue)
        self.assertIn("<Module>1</Module>", issue)  # the chosen entry's id
        self.assertIn("<Priority>7</Priority>", issue)
        self.assertIn("<Assignments>%s</Assignments>" % ",".join(["ann", "bob", "carol"] + TEAM), issue)
        self.assertIn("<PrimaryAssignment>ann</PrimaryAssignment>", issue)
        self.assertIn("<ReportedBy>sam</ReportedBy>", issue)
        self.assertEqual(names[1], os.path.basename(report))

    def test_an_exception_uses_the_bug_layout_untagged_and_its_sent_alert(self):
        report = self.write_report("Exception")
        run = self.run_app([report, "-product", "Game X"],
                           "wait closeButton; dump shown; click closeButton; wait alert; dump sent; click alert-ok",
                           inside=True)
        shown = run.dumps["shown"]
        self.assertEqual(shown["dialog.layout"], "BugDialog")
        self.assertEqual(shown["window.title"], "Game X - Exception")
        self.assertEqual(shown["summaryText.text"], "Crash on start")
        sent = run.dumps["sent"]
        self.assertEqual(sent["alert.message"], "Success")
        self.assertIn("Issue sent to Veridex with Report.UUID:\n\n" + shown["reportUUID.text"], sent["alert.detail"])
        self.assertEqual(sent["alert-open.label"], "Open Veridex")
        self.posted_issue(run)

    def test_the_suggestion_and_task_layouts(self):
        for issue_type, layout, shows, lacks in (
                ("Suggestion", "SuggestionDialog", ["featureController", "attachedFilesTableView"],
                 ["stepsTextView", "milestonesController", "platformsController"]),
                ("Task", "TaskDialog", ["milestonesController", "stepsTextView", "qateamsController"],
                 ["reproducibilityController", "platformsController"])):
            with self.subTest(issue_type):
                report = self.write_report(issue_type, summary="[mac] already tagged")
                run = self.run_app([report, "-from", "sam"],
                                   "wait closeButton; dump shown; click sendCheckBox; click closeButton", inside=True)
                shown = run.dumps["shown"]
                self.assertEqual(shown["dialog.layout"], layout)
                self.assert_fits_a_small_screen(shown)
                self.assertEqual(shown["window.title"], "Zentrova Error - " + issue_type)
                self.assertEqual(shown["summaryText.text"], "[mac] already tagged")
                self.assertEqual(shown["additionalInfoTextView.text"], "Every time")
                self.assertEqual(shown["moduleController.active"], "Audio engine")
                self.assertEqual(shown["dialog.assignees"], "ann*|bob")
                for widget in shows:
                    self.assertIn(widget + ".visible", shown, widget)
                for widget in lacks:
                    self.assertNotIn(widget + ".visible", shown, widget)
                self.assert_nothing_posted(run)

    def test_the_external_layout_outside_the_network(self):
        report = self.write_report("Bug")
        run = self.run_app([report, "-from", "sam", "-message", "It broke"],
                           "wait closeButton; dump shown; click sendCheckBox; click closeButton")
        shown = run.dumps["shown"]
        self.assertEqual(shown["dialog.layout"], "ExternalDialog")
        self.assertEqual(shown["window.title"], "Zentrova Error")
        self.assertEqual(shown["message.text"], "It broke")
        self.assertEqual(shown["summaryText.text"], "[Mac] Crash on start")
        self.assertEqual(shown["stepsTextView.text"], "Start the game")
        self.assertEqual(shown["accountTextField.text"], "sam")
        self.assertNotIn("moduleController.visible", shown)
        self.assertEqual(shown["dialog.attachments"], "", "a simple dialog leaves the files alone")
        self.assert_nothing_posted(run)

    def test_tab_leaves_a_text_view_and_alt_tab_types_a_tab(self):
        report = self.write_report("Bug")
        run = self.run_app([report],
                           "wait closeButton; set stepsTextView ; focus stepsTextView; dump before;"
                           "key stepsTextView <Alt>Tab; dump typed; key stepsTextView Tab; dump forward;"
                           "focus additionalInfoTextView; key additionalInfoTextView <Shift>ISO_Left_Tab; dump back;"
                           "click sendCheckBox; click closeButton")
        self.assertEqual(run.dumps["before"]["window.focus"], "stepsTextView")
        self.assertEqual(run.dumps["typed"]["stepsTextView.text"], "\t")
        self.assertEqual(run.dumps["typed"]["window.focus"], "stepsTextView")
        self.assertEqual(run.dumps["forward"]["window.focus"], "additionalInfoTextView")
        self.assertEqual(run.dumps["forward"]["stepsTextView.text"], "\t", "Tab typed nothing")
        self.assertEqual(run.dumps["back"]["window.focus"], "stepsTextView")

    def test_the_message_layout(self):
        run = self.run_app(["-nobug", "-reopen", "/usr/bin/touch " + self.marker("reopened")],
                           "wait closeButton; dump shown; click closeButton")
        shown = run.dumps["shown"]
        self.assertEqual(shown["dialog.layout"], "MessageDialog")
        self.assertEqual(shown["message.text"], DEFAULT_MESSAGE)
        self.assertEqual(shown["optionalButton1.label"], "Reopen")
        self.assertEqual(shown["optionalButton1.tooltip"], "Start the program again")
        self.assertEqual(shown["optionalButton2.visible"], "0")
        self.assertNotIn("sendCheckBox.visible", shown)
        self.assertNotIn("summaryText.visible", shown)
        self.assert_launched("reopened", False)
        self.assert_nothing_posted(run)


class Results(DialogCase):
    """Each result as its effects: 1 to 3 send, 2 and 4 reopen, 3 and 5 repair, 0 does nothing."""

    def run_result(self, options, clicks):
        report = self.write_report("Bug")
        reopen = ["-reopen", "/usr/bin/touch " + self.marker("reopened")] if "reopen" in options else []
        repair = ["-repair", "/usr/bin/touch " + self.marker("repaired")] if "repair" in options else []
        return self.run_app([report, *reopen, *repair], "wait closeButton; dump shown; " + clicks)

    def test_every_result(self):
        cases = [
            (0, ["reopen", "repair"], "click sendCheckBox; click closeButton", False, False, False),
            (1, [], "click closeButton", True, False, False),
            (2, ["reopen"], "click optionalButton1", True, True, False),
            (3, ["repair"], "click optionalButton1", True, False, True),
            (4, ["reopen", "repair"], "click sendCheckBox; click optionalButton1", False, True, False),
            (5, ["reopen", "repair"], "click sendCheckBox; click optionalButton2", False, False, True),
        ]
        for result, options, clicks, sent, reopened, repaired in cases:
            with self.subTest(result=result):
                self.server.requests.clear()
                for name in ("reopened", "repaired"):
                    if os.path.exists(self.marker(name)):
                        os.remove(self.marker(name))
                run = self.run_result(options, clicks)
                shown = run.dumps["shown"]
                if options == ["repair"]:
                    self.assertEqual(shown["optionalButton1.label"], "Repair")
                    self.assertEqual(shown["optionalButton2.visible"], "0")
                if options == ["reopen", "repair"]:
                    self.assertEqual(shown["optionalButton2.label"], "Repair")
                    self.assertEqual(shown["optionalButton2.tooltip"], "Check the installation and repair it")
                if sent:
                    self.posted_issue(run)
                else:
                    self.assert_nothing_posted(run)
                self.assert_launched("reopened", reopened)
                self.assert_launched("repaired", repaired)

    def test_the_window_close_button_is_result_0(self):
        run = self.run_result(["reopen"], "close closeButton")
        self.assert_nothing_posted(run)
        self.assert_launched("reopened", False)

    def test_the_simple_dialog_stores_only_its_texts(self):
        report = self.write_report("Bug")
        run = self.run_app([report, "-from", "sam"],
                           "wait closeButton; set accountTextField kim; set summaryText Freeze in menu;"
                           "set stepsTextView Open the menu\\nWait; set additionalInfoTextView Twice; click closeButton")
        issue, names = self.posted_issue(run)
        self.assertIn("<Summary>Freeze in menu</Summary>", issue)
        self.assertRegex(issue, r"<Steps>Open the menu\r?\nWait</Steps>")
        self.assertIn("<Comments>Twice</Comments>", issue)
        self.assertIn("<ReportedBy>kim</ReportedBy>", issue)
        self.assertIn("<Module>2</Module>", issue, "the normalised module stays")
        self.assertEqual(names[1], os.path.basename(report), "the files stay")
        self.assertIn("SystemLog.txt", names)

    def test_after_a_failed_send_inside_the_dialog_comes_back_with_what_was_entered(self):
        report = self.write_report("Bug")
        run = self.run_app([report, "-from", "sam"],
                           "wait closeButton; set summaryText Second try; click closeButton; wait alert; dump alert;"
                           "click alert-retry; wait closeButton; dump again; click closeButton; wait alert;"
                           "click alert-ok", inside=True, status=500)
        alert = run.dumps["alert"]
        self.assertEqual(alert["alert.message"], "The report could not be sent")
        self.assertEqual(alert["alert.detail"], "Check the network connection, then send the report again.")
        self.assertEqual(alert["alert-ok.label"], "OK")
        self.assertEqual(alert["alert-retry.label"], "Retry")
        again = run.dumps["again"]
        self.assertEqual(again["summaryText.text"], "[Mac] Second try")
        # Retry sent it again; OK ended the attempts.
        self.assertEqual(len(self.server.wait_for(2, 5)), 2)


class Validation(DialogCase):
    def test_an_empty_summary_is_refused_for_a_send_and_the_dialog_stays(self):
        report = self.write_report("Bug")
        run = self.run_app([report],
                           "wait closeButton; set summaryText ; click closeButton; wait validationSheet; dump sheet;"
                           "click validationSheet-ok; gone validationSheet; dump open; set summaryText Fixed;"
                           "click closeButton")
        sheet = run.dumps["sheet"]
        self.assertEqual(sheet["validationSheet.message"], "")
        self.assertEqual(sheet["validationSheet.detail"], VALIDATION_TEXT)
        self.assertEqual(sheet["validationSheet-ok.label"], "OK")
        self.assertEqual(run.dumps["open"]["closeButton.visible"], "1", "the dialog stays open")
        issue, _ = self.posted_issue(run)
        self.assertIn("<Summary>Fixed</Summary>", issue)

    def test_results_that_do_not_send_close_without_a_summary(self):
        for clicks, reopened in (("click sendCheckBox; click optionalButton1", True),
                                 ("click sendCheckBox; click closeButton", False)):
            with self.subTest(clicks):
                if os.path.exists(self.marker("reopened")):
                    os.remove(self.marker("reopened"))
                report = self.write_report("Bug")
                run = self.run_app([report, "-reopen", "/usr/bin/touch " + self.marker("reopened")],
                                   "wait closeButton; set summaryText ; " + clicks)
                self.assert_nothing_posted(run)
                self.assert_launched("reopened", reopened)

    def test_without_cancel_the_send_box_is_hidden_and_the_window_stays(self):
        report = self.write_report("Bug")
        run = self.run_app([report, "-nocancel"],
                           "wait closeButton; close closeButton; dump open; click closeButton")
        shown = run.dumps["open"]
        self.assertEqual(shown["sendCheckBox.visible"], "0")
        self.assertEqual(shown["closeButton.visible"], "1", "the window's close button does nothing")
        self.posted_issue(run)


if __name__ == "__main__":
    unittest.main()
