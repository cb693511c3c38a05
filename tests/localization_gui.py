#!/usr/bin/env python3
"""End-to-end tests of the report applications' localisation: a window laid out from a GtkBuilder file
whose texts hold key references, localised for a "-locale" code from string tables of four
localisations (UTF-8, UTF-8 with a byte-order mark, UTF-16), shown under a virtual display and read
back through the GUI test hook."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gui_harness import run_window  # noqa: E402

PROBE = os.environ.get("LOCALIZATION_PROBE", "")
TESTDATA = os.environ.get("LOCALIZATION_TESTDATA", "")
RESOURCES = os.path.join(TESTDATA, "Resources")
LAYOUT = os.path.join(TESTDATA, "probe.ui")
ICON_FOLDER = os.environ.get("LOCALIZATION_ICON_FOLDER", "")  # holds Warning.icns


class Localised(unittest.TestCase):
    def window(self, code, system_language="en_US.UTF-8", icon=None):
        argv = [PROBE, RESOURCES, code, LAYOUT] + ([icon, ICON_FOLDER] if icon else [])
        run = run_window(argv, "wait window; dump window; click quitItem",
                         env={"LANG": system_language, "LC_ALL": "", "LC_MESSAGES": "", "LANGUAGE": ""})
        self.assertIsNone(run.error, run.stderr)
        self.assertEqual(run.returncode, 0, run.stderr)
        return run.dumps["window"]

    def test_two_locales_give_their_texts_with_key_references_expanded(self):
        french = self.window("frFR")
        german = self.window("deDE")
        self.assertEqual(french["localizer.language"], "fr")
        self.assertEqual(german["localizer.language"], "de")
        expected = {
            "window.title": ("Rapport de problème", "Fehlerbericht"),
            "localizer.index0": ("Rapport de problème", "Fehlerbericht"),
            "titleLabel.text": ("Rapport de problème x", "Fehlerbericht x"),
            "reopenButton.label": ("Relancer", "Neu starten"),
            "reopenButton.tooltip": ("Relance le jeu après l'envoi", "Startet das Spiel nach dem Senden neu"),
            "tabs.tab0": ("Résumé", "Übersicht"),
            "tabs.tab1": ("Détails", "Einzelheiten"),
            "fileList.column0": ("Nom", "Name"),
            "fileList.column1": ("Taille", "Größe"),
            "fileMenu.label": ("Fichier", "Datei"),
            "quitItem.label": ("Quitter « Rapport de problème »", "Fehlerbericht beenden"),
            "entry.text": ("le jeu", "das Spiel"),
            # A text that holds a reference is expanded in turn; one that refers to itself stops there.
            "nestedLabel.text": ("<Rapport de problème> encore @{LOOP}", "<Fehlerbericht> noch einmal @{LOOP}"),
        }
        for name, (in_french, in_german) in expected.items():
            self.assertEqual((french[name], german[name]), (in_french, in_german), name)
        # At signs that start no complete reference, and a bare brace pair, stay as they are.
        self.assertEqual(french["plainLabel.text"], "mail a@b, {APP_TITLE} and @{")

    def test_a_missing_key_falls_back_to_the_system_language_then_the_key(self):
        french = self.window("frFR", system_language="en_GB.UTF-8")
        self.assertEqual(french["fallbackLabel.text"], "only in English / NOWHERE")
        self.assertEqual(french["closeButton.label"], "CLOSE_BUTTON_NAME")
        # fr-CA holds only two texts: the rest come from the system's language, not from fr.
        canadian = self.window("frCA", system_language="de_DE.UTF-8")
        self.assertEqual(canadian["localizer.language"], "fr-CA")
        self.assertEqual(canadian["window.title"], "Rapport de pépin")
        self.assertEqual(canadian["entry.text"], "le jeu (Canada)")
        self.assertEqual(canadian["reopenButton.label"], "Neu starten")
        self.assertEqual(canadian["reopenButton.tooltip"], "Startet le jeu (Canada) nach dem Senden neu")

    def test_a_code_whose_language_the_bundle_lacks_leaves_the_system_language(self):
        german = self.window("jaJP", system_language="de_DE.UTF-8")
        self.assertEqual(german["localizer.language"], "")
        self.assertEqual(german["window.title"], "Fehlerbericht")
        english = self.window("jaJP", system_language="C.UTF-8")
        self.assertEqual(english["window.title"], "Problem Report", "the development region")
        self.assertEqual(english["fallbackLabel.text"], "only in English / NOWHERE")

    def test_the_icon_composite_is_shown(self):
        window = self.window("enUS", icon=os.path.join(TESTDATA, "crashed.png"))
        self.assertEqual(window["iconView.image"], "256x256")
        plain = self.window("enUS", icon=os.path.join(tempfile.gettempdir(), "no-such-image.png"))
        self.assertNotIn("iconView.image", plain, "no image, no composite")


if __name__ == "__main__":
    unittest.main()
