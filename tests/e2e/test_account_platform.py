"""The account platform as a user meets it, against the loopback platform fake and a recording
default browser in the session's own XDG folders:

- sign in from the panel: the browser receives the platform's page whole (with the challenge),
  the fake completes after a few pending polls once the verifier matches, the panel shows the
  account's e-mail, the credential sits in the keyring; the portal opens the platform's site;
  signing out revokes the device's current session and the panel shows signed out again;
- a sign-in cancelled from the login dialog stops polling;
- a signed-in user without a transcription key dictates through the cloud, and a 401 there signs
  the device out ("expired").

The device credential never reaches a log."""
import signal
import sys
import time
import unittest
from pathlib import Path

from xsession import XSession, require_env, wait_for
from app_support import KEEP_OPEN_BUTTON, click_in, start_app, wait_for_panel, wait_for_diag
from dictation_support import VirtualMic, wait_for_indicator, wait_for_no_indicator

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "fakes"))
from platform_fake import (COMPLETE, DICTATE, START, PlatformFake, error_body,  # noqa: E402
                           install_fake_browser, opened_addresses)

QEL = require_env("QEL_BIN")
SCHEMA = ("xdg:schema", "io.kestrune.qel.Credential")
ENTRIES = ("platform-device-credential", "platform-credential-expiry", "platform-account-email")

# Points in the panel (window-relative), zh-CN, page at its top.
ACCOUNT_BUTTON = (378, 78)
ACCOUNT_CAPTION = (150, 58, 262, 42)  # x, y, w, h of the account button, also at its widest
SIGN_IN_BUTTON = (210, 302)           # account dialog, signed out
LOGIN_CLOSE = (346, 293)              # the login dialog's "×"
PORTAL_BUTTON = (210, 303)            # account dialog, signed in
SIGN_OUT_BUTTON = (210, 360)


def lookup(xs, entry):
    r = xs.run(["secret-tool", "lookup", *SCHEMA, "service", "kestrune-qel", "entry", entry],
               check=False)
    return r.stdout.decode() if r.returncode == 0 else None


def store(xs, entry, value):
    xs.run(["secret-tool", "store", "--label=test", *SCHEMA, "service", "kestrune-qel", "entry",
            entry], input=value.encode())


def scroll_to_top(xs, panel):
    x, y, w, h = xs.geometry(panel)
    xs.move(x + w // 2, y + h // 2)
    for _ in range(20):
        xs.xdotool("click", "4")
        time.sleep(0.02)
    time.sleep(0.5)


def account_caption(xs, panel, name):
    """The account button's caption read back from the screen (the page scrolled to its top)."""
    scroll_to_top(xs, panel)
    x, y, _, _ = xs.geometry(panel)
    cx, cy, cw, ch = ACCOUNT_CAPTION
    shot = xs.screenshot(f"{name}.png")
    crop = xs.scratch / f"{name}-caption.png"
    xs.run(["convert", str(shot), "-crop", f"{cw}x{ch}+{x + cx}+{y + cy}", "-scale", "300%",
            str(crop)])
    r = xs.run(["tesseract", str(crop), "-", "-l", "chi_sim+eng", "--psm", "7"], check=False)
    return "".join(r.stdout.decode(errors="replace").split())


def open_panel(xs, platform, extra_env=None):
    env = {"QEL_PLATFORM_BASE": platform.base, "QEL_LOG": "trace"}
    env.update(extra_env or {})
    app, diag = start_app(xs, QEL, env)
    panel = wait_for_panel(xs)
    time.sleep(1.5)
    click_in(xs, panel, KEEP_OPEN_BUTTON)
    time.sleep(0.5)
    return app, diag, panel


def secrets_stay_out(test, app, diag, secret):
    app.signal(signal.SIGTERM)
    test.assertEqual(app.wait_exit(20), 0)
    for text in (app.stdout(), app.stderr(), diag.read_text()):
        test.assertNotIn(secret, text)


class AccountPlatformTest(unittest.TestCase):
    def test_sign_in_portal_and_sign_out_from_the_panel(self):
        with XSession(wm=True, tray=True, keyring=True, name="account-sign-in") as xs, \
                PlatformFake(pending_polls=3) as platform:
            browser_log = xs.scratch / "browser.log"
            install_fake_browser(xs.env(), browser_log)
            app, diag, panel = open_panel(xs, platform)
            wait_for(lambda: "未登录" in account_caption(xs, panel, "account-before") or None, 20,
                     what="the panel signed out")

            click_in(xs, panel, ACCOUNT_BUTTON)
            time.sleep(0.8)
            click_in(xs, panel, SIGN_IN_BUTTON)
            opened = wait_for(lambda: opened_addresses(browser_log), 20, what="the browser opened")
            start = platform.starts()[0]
            self.assertEqual(start["locale"], "zh-CN")
            self.assertEqual(len(opened), 1)
            self.assertIn("&code_challenge=" + start["codeChallenge"] + "&", opened[0])
            self.assertTrue(opened[0].startswith(platform.base + "/authorize?flow=flow-1&"), opened[0])
            self.assertTrue(opened[0].endswith("&lang=zh-CN"), opened[0])

            platform.wait_for(lambda: platform.completed, 30, "the completion")
            self.assertEqual(platform.problems, [], "the verifier matched the challenge")
            wait_for_diag(diag, "sign-in complete — cloud path live", 20)
            self.assertEqual(lookup(xs, "platform-device-credential"), platform.credential)
            self.assertEqual(lookup(xs, "platform-account-email"), platform.email)
            # The login dialog closed itself; the account dialog beneath shows the account.
            time.sleep(1.0)
            click_in(xs, panel, PORTAL_BUTTON)
            wait_for(lambda: len(opened_addresses(browser_log)) == 2, 15, what="the portal")
            self.assertEqual(opened_addresses(browser_log)[1], platform.base)
            click_in(xs, panel, SIGN_OUT_BUTTON)
            wait_for_diag(diag, "credential revoked server-side", 30)
            self.assertEqual(platform.revoked, [platform.session_id])
            for entry in ENTRIES:
                self.assertIn(lookup(xs, entry), (None, ""), entry)
            wait_for(lambda: "未登录" in account_caption(xs, panel, "account-after") or None, 20,
                     what="the panel signed out again")
            secrets_stay_out(self, app, diag, platform.credential)

    def test_the_panel_shows_the_account_once_signed_in(self):
        with XSession(wm=True, tray=True, keyring=True, name="account-caption") as xs, \
                PlatformFake(pending_polls=1) as platform:
            browser_log = xs.scratch / "browser.log"
            install_fake_browser(xs.env(), browser_log)
            app, diag, panel = open_panel(xs, platform)
            click_in(xs, panel, ACCOUNT_BUTTON)
            time.sleep(0.8)
            click_in(xs, panel, SIGN_IN_BUTTON)
            wait_for_diag(diag, "sign-in complete — cloud path live", 30)
            time.sleep(1.0)
            xs.key("Escape")  # the account dialog
            caption = wait_for(
                lambda: (lambda c: c if "e2e.user@example.com" in c else None)(
                    account_caption(xs, panel, "account-signed-in")), 20,
                what="the e-mail on the account button")
            self.assertIn("e2e.user@example.com", caption)
            secrets_stay_out(self, app, diag, platform.credential)

    def test_a_sign_in_cancelled_from_the_panel_stops_polling(self):
        with XSession(wm=True, tray=True, keyring=True, name="account-cancel") as xs, \
                PlatformFake(pending_polls=10**6) as platform:
            browser_log = xs.scratch / "browser.log"
            install_fake_browser(xs.env(), browser_log)
            app, diag, panel = open_panel(xs, platform)
            click_in(xs, panel, ACCOUNT_BUTTON)
            time.sleep(0.8)
            click_in(xs, panel, SIGN_IN_BUTTON)
            wait_for(lambda: opened_addresses(browser_log), 20, what="the browser opened")
            platform.wait_for(lambda: platform.hits(COMPLETE) >= 2, 20,
                              "two polls")
            click_in(xs, panel, LOGIN_CLOSE)
            time.sleep(1.0)
            polls = platform.hits(COMPLETE)
            time.sleep(5.0)  # three poll intervals and more
            self.assertLessEqual(platform.hits(COMPLETE), polls + 1)
            self.assertEqual(platform.completed, 0)
            self.assertIn(lookup(xs, "platform-device-credential"), (None, ""))
            app.signal(signal.SIGTERM)
            self.assertEqual(app.wait_exit(20), 0)

    def test_cloud_dictation_without_a_key_and_the_refused_credential(self):
        credential = "dc_e2e_stored_9c0d"
        with XSession(wm=True, tray=True, keyring=True, name="account-cloud") as xs, \
                PlatformFake(transcription="Cloud words for you") as platform:
            platform.add_session("ses_stored", credential)
            store(xs, "platform-device-credential", credential)
            store(xs, "platform-credential-expiry", "2031-01-01T00:00:00Z")
            store(xs, "platform-account-email", "stored@example.com")
            mic = VirtualMic(xs)
            app, diag, panel = open_panel(xs, platform, mic.env())
            speech, _ = mic.speech("Testing the cloud route, one two three.")

            xs.key("alt+d")
            wait_for_indicator(xs)
            mic.play(speech)
            xs.key("alt+d")
            platform.wait_for(lambda: platform.dictations, 60, "the cloud request")
            wait_for(lambda: xs.clipboard_text() == "Cloud words for you" or None, 30,
                     what="the cloud transcript on the clipboard")
            wait_for_no_indicator(xs)
            sent = platform.dictations[0]
            self.assertEqual(sent.problems, [])
            self.assertEqual(sent.authorization, "Bearer " + credential)
            self.assertEqual(sent.audio[:4], b"RIFF")
            self.assertGreater(sent.body["durationMs"], 1000)

            platform.script(DICTATE, 401, error_body("expired", "credential expired", nested=True))
            xs.key("alt+d")
            wait_for_indicator(xs)
            mic.play(speech)
            xs.key("alt+d")
            platform.wait_for(lambda: len(platform.dictations) == 2, 60, "the second request")
            wait_for(lambda: lookup(xs, "platform-device-credential") in (None, "") or None, 30,
                     what="the credential gone from the keyring")
            for entry in ENTRIES:
                self.assertIn(lookup(xs, entry), (None, ""), entry)
            wait_for(lambda: "未登录" in account_caption(xs, panel, "account-expired") or None, 20,
                     what="the panel signed out")
            secrets_stay_out(self, app, diag, credential)


if __name__ == "__main__":
    unittest.main()
