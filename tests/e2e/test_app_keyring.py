"""Start-up against a real Secret Service (a private unlocked gnome-keyring): the legacy password
entry is deleted, the other entries stay, and the stored credential never reaches a log."""
import signal
import unittest

from xsession import XSession, require_env
from app_support import start_app, wait_for_diag

QEL = require_env("QEL_BIN")
SCHEMA = ("xdg:schema", "io.kestrune.qel.Credential")
SECRET = "dc-7f3a9c-secret-credential"


def store(xs, entry, value):
    xs.run(["secret-tool", "store", "--label=test", *SCHEMA, "service", "kestrune-qel", "entry",
            entry], input=value.encode())


def lookup(xs, entry):
    r = xs.run(["secret-tool", "lookup", *SCHEMA, "service", "kestrune-qel", "entry", entry],
               check=False)
    return r.stdout.decode() if r.returncode == 0 else None


class KeyringStartupTest(unittest.TestCase):
    def test_legacy_entry_goes_others_stay_and_no_secret_is_logged(self):
        with XSession(wm=True, tray=True, keyring=True, name="app-keyring") as xs:
            store(xs, "zoh-password", "old-password")
            store(xs, "platform-device-credential", SECRET)
            store(xs, "platform-account-email", "user@example.com")
            store(xs, "whisper-key", "sk-test-key")
            self.assertEqual(lookup(xs, "zoh-password"), "old-password")

            app, diag = start_app(xs, QEL, {"QEL_LOG": "trace"})
            wait_for_diag(diag, "=== session start ===", 60)
            self.assertIn(lookup(xs, "zoh-password"), (None, ""))
            self.assertEqual(lookup(xs, "platform-device-credential"), SECRET)
            self.assertEqual(lookup(xs, "whisper-key"), "sk-test-key")

            app.signal(signal.SIGTERM)
            self.assertEqual(app.wait_exit(20), 0)
            for text in (app.stdout(), app.stderr(), diag.read_text()):
                self.assertNotIn(SECRET, text)
                self.assertNotIn("sk-test-key", text)


if __name__ == "__main__":
    unittest.main()
