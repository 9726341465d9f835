"""What a user sees when dictation cannot finish: without a key the panel says that voice is
unavailable, and each failure status of the transcription service shows its own message (read
from the panel's toast by tesseract). The key comes and goes through the developer file, which is
read afresh at every press. A failed upload keeps its recording in one file of the data folder,
named in the toast, that plays back as what was said."""
import array
import math
import time
import unittest
import wave

from xsession import XSession, require_env, wait_for
from app_support import (APP_ID, KEEP_OPEN_BUTTON, click_in, config_dir, start_app, wait_for_panel,
                         write_settings)
from dictation_support import (TranscriptionFake, VirtualMic, indicator, squeeze, toast_text,
                               wait_for_indicator, wait_for_no_indicator)

QEL = require_env("QEL_BIN")
KEY = "sk-e2e-fail-5be2"
MODEL = "whisper-e2e"

# status, body, what the toast must hold (white space and underscores removed)
CASES = [
    (401, {"code": "expired"}, "Kestrune"),
    (403, {"message": "quota used up"}, "quotausedup"),
    (422, {"code": "audio too short"}, "audiotooshort"),
    (503, {"message": "maintenance window"}, "maintenancewindow"),
    (500, {"error": {"message": "internal failure"}}, "internalfailure"),
]


class DictationFailureTest(unittest.TestCase):
    def test_missing_key_and_each_service_failure_show_their_text(self):
        with XSession(wm=True, tray=True, monitors=1, name="dict-failures") as xs, \
                TranscriptionFake(KEY, MODEL) as fake:
            mic = VirtualMic(xs)
            write_settings(xs, {"voice_base_url": fake.base, "voice_model": MODEL, "ui_language": "en-US"})
            app, _ = start_app(xs, QEL, mic.env())
            panel = wait_for_panel(xs)
            time.sleep(1.5)
            click_in(xs, panel, KEEP_OPEN_BUTTON)

            xs.key("alt+d")
            time.sleep(0.8)
            self.assertIn("Voiceunavailable", toast_text(xs, panel, "no-key"))
            self.assertIsNone(indicator(xs), "nothing started")
            self.assertEqual(fake.uploads(), [])

            (config_dir(xs) / "qel-dev.env").write_text(f"QEL_WHISPER_KEY={KEY}\n")
            speech, _ = mic.speech("One two three.")
            for i, (status, body, expected) in enumerate(CASES):
                with self.subTest(status=status):
                    fake.answer(status, body)
                    time.sleep(5.5)  # the previous toast has gone
                    xs.key("alt+d")
                    wait_for_indicator(xs)
                    mic.play(speech)
                    xs.key("alt+d")
                    fake.wait_upload(i + 1)
                    wait_for_no_indicator(xs)
                    time.sleep(0.6)
                    text = toast_text(xs, panel, f"status-{status}")
                    self.assertIn(squeeze(expected), text, f"{status}: {text}")
            self.assertTrue(app.alive())

    def test_a_failed_upload_keeps_the_recording(self):
        with XSession(wm=True, tray=True, monitors=1, name="dict-kept") as xs, \
                TranscriptionFake(KEY, MODEL) as fake:
            mic = VirtualMic(xs)
            write_settings(xs, {"voice_base_url": fake.base, "voice_model": MODEL})
            env = mic.env()
            env["QEL_WHISPER_KEY"] = KEY
            app, diag = start_app(xs, QEL, env)
            panel = wait_for_panel(xs)
            time.sleep(1.5)
            click_in(xs, panel, KEEP_OPEN_BUTTON)
            speech, seconds = mic.speech("One two three four five.")
            fake.answer(500, {"error": {"message": "internal failure"}})
            xs.key("alt+d")
            wait_for_indicator(xs)
            mic.play(speech)
            xs.key("alt+d")
            upload = fake.wait_upload()
            wait_for_no_indicator(xs)
            kept = wait_for(lambda: next(xs.home.rglob("failed-dictation.wav"), None), 10,
                            what="the kept recording")
            self.assertIn(APP_ID, str(kept), "in the program's own folder")
            self.assertEqual(kept.stat().st_mode & 0o777, 0o600)
            self.assertIn("failed recording kept", diag.read_text())
            # What the service was sent is what is kept, and it holds the speech.
            self.assertEqual(kept.read_bytes(), upload.part("file"))
            with wave.open(str(kept)) as w:
                frames = w.readframes(w.getnframes())
                self.assertEqual((w.getnchannels(), w.getsampwidth()), (1, 2))
                self.assertGreaterEqual(w.getnframes() / w.getframerate(), seconds - 0.3)
            samples = array.array("h", frames)
            rms = math.sqrt(sum(v * v for v in samples) / max(1, len(samples)))
            self.assertGreater(rms, 300, "speech, not silence")
            # The toast names the file (its folder is long: the name is enough to find it).
            self.assertIn("dictation.wav", toast_text(xs, panel, "kept"))


if __name__ == "__main__":
    unittest.main()
