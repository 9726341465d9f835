"""Settings through the real panel: settings.json is read at start (the page shows its language),
the page's save sends back the record that settings_get gave it, the file is written whole in the
pretty form, and switching start at logon writes the autostart entry."""
import json
import time
import unittest

from xsession import XSession, require_env, wait_for
from app_support import (AUTOSTART_BOX_SCROLLED, KEEP_OPEN_BUTTON, SAVE_BUTTON_SCROLLED, click_in,
                         config_dir, scroll_to_end, start_app, wait_for_no_toast, wait_for_panel, write_settings)

QEL = require_env("QEL_BIN")


class SettingsRoundTripTest(unittest.TestCase):
    def test_save_writes_back_what_settings_get_gave_the_page(self):
        with XSession(wm=True, tray=True, name="app-settings") as xs:
            path = write_settings(xs, {
                "ui_language": "en-US",
                "voice_model": "custom-model",  # not shown on the panel: must come back as read
                "zoh_email": "a@example.com",
                "unknown_key": {"kept": False},
            })
            app, _ = start_app(xs, QEL)
            wid = wait_for_panel(xs)
            time.sleep(1.0)
            click_in(xs, wid, KEEP_OPEN_BUTTON)
            scroll_to_end(xs, wid)
            wait_for_no_toast(xs, wid)
            click_in(xs, wid, AUTOSTART_BOX_SCROLLED)
            click_in(xs, wid, SAVE_BUTTON_SCROLLED)

            entry = xs.home / ".config" / "autostart" / "KestruneQEL.desktop"
            wait_for(lambda: "unknown_key" not in path.read_text(), 20, what="settings.json to be saved")
            text = path.read_text()
            saved = json.loads(text)
            self.assertEqual(saved["ui_language"], "en-US")
            self.assertEqual(saved["voice_model"], "custom-model")
            self.assertEqual(saved["zoh_email"], "a@example.com")
            self.assertTrue(saved["auto_start"])
            self.assertEqual(len(saved), 13)
            self.assertTrue(text.startswith('{\n  "zoh_base_url": '), text[:40])
            self.assertTrue(text.endswith('    "scroll_ocr": false\n  }\n}'), text[-40:])
            self.assertEqual(sorted(p.name for p in config_dir(xs).iterdir()), ["settings.json"])

            self.assertTrue(entry.exists(), "the autostart entry should be written")
            desktop = entry.read_text()
            self.assertIn('Exec="' + QEL + '"\n', desktop)
            self.assertIn("Type=Application\n", desktop)
            self.assertTrue(app.alive())

    def test_invalid_file_gives_defaults_and_is_kept_beside_the_first_save(self):
        with XSession(wm=True, tray=True, name="app-settings-invalid") as xs:
            broken = '{"ui_language": "en-US",}'
            path = write_settings(xs, {})
            path.write_text(broken)
            app, _ = start_app(xs, QEL)
            wid = wait_for_panel(xs)
            time.sleep(1.0)
            self.assertEqual(path.read_text(), broken, "loading must not touch the file")
            click_in(xs, wid, KEEP_OPEN_BUTTON)
            scroll_to_end(xs, wid)
            wait_for_no_toast(xs, wid)
            click_in(xs, wid, SAVE_BUTTON_SCROLLED)
            wait_for(lambda: path.read_text() != broken, 20, what="settings.json to be saved")
            self.assertEqual(json.loads(path.read_text())["ui_language"], "zh-CN")
            self.assertEqual((path.parent / "settings.json.invalid").read_text(), broken)
            self.assertTrue(app.alive())


if __name__ == "__main__":
    unittest.main()
