"""Dictation as a user does it, against a virtual microphone fed with espeak-ng speech and the
loopback transcription service: the hotkey records (the indicator at the bottom centre of the
primary monitor, its bars following the speech), the second press uploads a 16 kHz mono WAV,
the transcript is typed into the focused field and left on the clipboard, and the panel shows it
and copies it; the tray's middle double click and the panel's button toggle the same session."""
import signal
import time
import unittest

from xsession import XSession, require_env, wait_for
from app_support import KEEP_OPEN_BUTTON, click_in, start_app, wait_for_panel, write_settings
from dictation_support import (TranscriptionFake, VirtualMic, blue_pixels, indicator, region_pixels,
                               wait_for_indicator, wait_for_no_indicator)

QEL = require_env("QEL_BIN")
KEY = "sk-e2e-7d41c2f09b"
MODEL = "whisper-e2e"
TRANSCRIPT = "Hello from the fake, 你好世界"
SCHEMA = ("xdg:schema", "io.kestrune.qel.Credential")
SPEECH = "Hello, this is a test of the virtual microphone. One two three four five six."

# Points in the panel (window-relative) with the page scrolled to its top.
DICTATE_BUTTON = (210, 140)
COPY_RESULT_BUTTON = (357, 477)  # once the result card is shown


def scroll_to_top(xs, wid):
    x, y, w, h = xs.geometry(wid)
    xs.move(x + w // 2, y + h // 2)
    for _ in range(20):
        xs.xdotool("click", "4")
        time.sleep(0.02)
    time.sleep(0.5)


def bar_levels(xs, wid, samples, pause_s=0.15):
    x, y, w, h = xs.geometry(wid)
    out = []
    for _ in range(samples):
        out.append(blue_pixels(region_pixels(xs, x, y, w, h)))
        time.sleep(pause_s)
    return out


class DictationSessionTest(unittest.TestCase):
    def test_hotkey_dictation_types_into_the_focused_field(self):
        entry_bin = require_env("QEL_DESK_ENTRY")
        with XSession(wm=True, tray=True, keyring=True, name="dict-hotkey") as xs, \
                TranscriptionFake(KEY, MODEL) as fake:
            fake.answer(200, {"text": "  " + TRANSCRIPT + "\n"})
            mic = VirtualMic(xs)
            xs.run(["secret-tool", "store", "--label=test", *SCHEMA, "service", "kestrune-qel",
                    "entry", "whisper-key"], input=KEY.encode())
            write_settings(xs, {"voice_base_url": fake.base, "voice_model": MODEL})
            env = mic.env()
            env["QEL_LOG"] = "trace"
            app, diag = start_app(xs, QEL, env)
            panel = wait_for_panel(xs)
            time.sleep(1.5)
            click_in(xs, panel, KEEP_OPEN_BUTTON)

            out = xs.scratch / "entry.txt"
            entry = xs.start([entry_bin, str(out)], name="entry")
            entry.wait_for_line("ready")
            field = xs.wait_for_window(name="QEL entry fixture")
            wait_for(lambda: xs.active_window() == field or None, 10, what="the entry focused")

            xs.key("alt+d")
            rec = wait_for_indicator(xs)
            self.assertEqual(xs.geometry(rec), (910, 940, 100, 34))
            time.sleep(0.6)
            quiet = bar_levels(xs, rec, 3)
            speech, seconds = mic.speech(SPEECH)
            player = mic.play(speech, wait=False)
            time.sleep(0.8)
            loud = bar_levels(xs, rec, 6)
            player.wait(timeout=60)
            self.assertEqual(xs.active_window(), field, "the indicator takes no focus")
            # Silence gives flat bars; speech raises them, and they move with it.
            self.assertGreater(min(loud), max(quiet) * 2, (quiet, loud))
            self.assertGreater(len(set(loud)), 1, loud)

            xs.key("alt+d")
            upload = fake.wait_upload()
            self.assertEqual(upload.problems, [])
            self.assertEqual((upload.wav_rate, upload.wav_channels, upload.wav_bits), (16000, 1, 16))
            self.assertGreater(upload.duration_s, seconds)
            self.assertLess(upload.duration_s, seconds + 10)
            typed = wait_for(lambda: out.exists() and out.read_text(encoding="utf-8") == TRANSCRIPT
                             and out.read_text(encoding="utf-8"), 20, what="the typed transcript")
            self.assertEqual(typed, TRANSCRIPT)
            self.assertEqual(xs.clipboard_text(), TRANSCRIPT)
            wait_for_no_indicator(xs)

            # The panel shows the result and copies it again.
            xs.set_clipboard_text("something else")
            wait_for(lambda: xs.clipboard_text() == "something else", 10, what="the clipboard replaced")
            scroll_to_top(xs, panel)
            click_in(xs, panel, COPY_RESULT_BUTTON)
            wait_for(lambda: xs.clipboard_text() == TRANSCRIPT, 10, what="the panel's copy")

            app.signal(signal.SIGTERM)
            self.assertEqual(app.wait_exit(20), 0)
            log = app.stdout() + app.stderr() + diag.read_text()
            self.assertIn("batch request start (duration_ms=", log)
            self.assertNotIn(KEY, log, "the key never reaches a log line")
            self.assertNotIn("你好世界", log, "the transcript never reaches a log line")

    def test_tray_and_panel_toggle_the_same_session(self):
        with XSession(wm=True, tray=True, name="dict-tray-panel") as xs, \
                TranscriptionFake(KEY, MODEL) as fake:
            fake.answer(200, {"text": "from the panel"})
            mic = VirtualMic(xs)
            write_settings(xs, {"voice_base_url": fake.base, "voice_model": MODEL})
            env = mic.env()
            env["QEL_WHISPER_KEY"] = KEY
            app, _ = start_app(xs, QEL, env)
            panel = wait_for_panel(xs)
            time.sleep(1.5)
            click_in(xs, panel, KEEP_OPEN_BUTTON)
            xs.set_clipboard_text("before")

            x, y = xs.tray_icon_position()
            xs.click(x, y, button=2, repeat=2)
            rec = wait_for_indicator(xs)
            self.assertEqual(xs.geometry(rec), (910, 940, 100, 34))
            speech, _ = mic.speech("One two three.")
            mic.play(speech)

            scroll_to_top(xs, panel)
            click_in(xs, panel, DICTATE_BUTTON)
            upload = fake.wait_upload()
            self.assertEqual(upload.problems, [])
            wait_for_no_indicator(xs)
            # Stopped from the panel: copied and shown, not typed.
            wait_for(lambda: xs.clipboard_text() == "from the panel", 15, what="the transcript copied")

            # The panel's button starts the next session, the tray stops it.
            fake.answer(200, {"text": "second session"})
            click_in(xs, panel, DICTATE_BUTTON)
            wait_for_indicator(xs)
            mic.play(speech)
            xs.click(x, y, button=2, repeat=2)
            fake.wait_upload(2)
            wait_for(lambda: xs.clipboard_text() == "second session", 15, what="the second transcript")
            wait_for_no_indicator(xs)

    def test_indicator_placement_without_a_window_manager(self):
        with XSession(wm=False, tray=True, name="dict-no-wm") as xs, TranscriptionFake(KEY, MODEL) as fake:
            mic = VirtualMic(xs)
            write_settings(xs, {"voice_base_url": fake.base, "voice_model": MODEL,
                                "show_panel_on_start": False})
            env = mic.env()
            env["QEL_WHISPER_KEY"] = KEY
            app, diag = start_app(xs, QEL, env)
            wait_for(lambda: diag.exists() and "=== session start ===" in diag.read_text(), 60,
                     what="the session start")
            time.sleep(1.0)
            xs.key("alt+d")
            rec = wait_for_indicator(xs)
            self.assertEqual(xs.geometry(rec), (910, 940, 100, 34))
            speech, _ = mic.speech("One two three.")
            mic.play(speech)
            xs.key("alt+d")
            self.assertEqual(fake.wait_upload().problems, [])
            wait_for_no_indicator(xs)
            wait_for(lambda: xs.clipboard_text() == "hello from the fake", 15, what="the transcript copied")


if __name__ == "__main__":
    unittest.main()
