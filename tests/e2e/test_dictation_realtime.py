"""Live dictation as a user does it: the virtual microphone hears espeak-ng speech, the program
streams it to the loopback realtime service, and each confirmed segment is shown on the panel and
typed into the focused field while the user is still speaking; the second press drains the
session, copies the whole text and types nothing twice, also when the user still holds Alt as the
last segment comes. A live session that brings no text falls back to the upload; one whose
connection drops has the whole recording uploaded. The panel's cancel at every phase (opening,
recording, draining, uploading) delivers nothing, hides the indicator and leaves the next press
free."""
import time
import unittest

from xsession import XSession, require_env, wait_for
from app_support import KEEP_OPEN_BUTTON, click_in, start_app, wait_for_panel, write_settings
from dictation_support import VirtualMic, indicator, wait_for_indicator, wait_for_no_indicator
from realtime_fake import RealtimeFake

QEL = require_env("QEL_BIN")
KEY = "sk-e2e-live-5b0c9e"
MODEL = "whisper-e2e"
ENTRY_TITLE = "QEL entry fixture"


def ocr_words(xs, wid, name):
    """The words tesseract reads in a window, with their centres in screen coordinates."""
    x, y, w, h = xs.geometry(wid)
    shot = xs.screenshot(f"{name}.png")
    crop = xs.scratch / f"{name}-crop.png"
    xs.run(["convert", str(shot), "-crop", f"{w}x{h}+{x}+{y}", "-scale", "300%", str(crop)])
    r = xs.run(["tesseract", str(crop), "-", "-l", "chi_sim+eng", "--psm", "11", "tsv"],
               check=False)
    words = []
    for line in r.stdout.decode(errors="replace").splitlines()[1:]:
        cols = line.split("\t")
        if len(cols) == 12 and cols[11].strip():
            left, top, width, height = (int(v) for v in cols[6:10])
            words.append((cols[11].strip(), x + (left + width // 2) // 3, y + (top + height // 2) // 3))
    return words


def panel_reads(xs, panel, text, name):
    squeezed = "".join(w for w, _, _ in ocr_words(xs, panel, name)).lower()
    return "".join(text.split()).lower() in squeezed


class Desk:
    """The program with its endpoint on the fake, its panel kept open, and a focused text field
    on the second monitor."""

    def __init__(self, xs, fake, test, base=None, wm=True):
        self.xs, self.fake = xs, fake
        self.mic = VirtualMic(xs)
        write_settings(xs, {"voice_base_url": base or fake.base, "voice_model": MODEL})
        env = self.mic.env()
        env["QEL_WHISPER_KEY"] = KEY
        self.app, self.diag = start_app(xs, QEL, env)
        self.panel = wait_for_panel(xs)
        time.sleep(1.5)
        click_in(xs, self.panel, KEEP_OPEN_BUTTON)
        self.out = xs.scratch / f"entry-{test}.txt"
        entry = xs.start([require_env("QEL_DESK_ENTRY"), str(self.out)], name=f"entry-{test}")
        entry.wait_for_line("ready")
        self.field = xs.wait_for_window(name=ENTRY_TITLE)
        xs.xdotool("windowmove", str(self.field), "2400", "300")
        if wm:
            xs.xdotool("windowactivate", "--sync", str(self.field))
            wait_for(lambda: xs.active_window() == self.field or None, 10, what="the entry focused")
        else:
            # No window manager to activate it: the input focus is set directly.
            xs.xdotool("windowfocus", "--sync", str(self.field))
            wait_for(lambda: xs.xdotool("getwindowfocus").strip() == str(self.field) or None, 10,
                     what="the entry focused")

    def typed(self):
        return self.out.read_text(encoding="utf-8") if self.out.exists() else ""

    def say(self, text, name):
        path, _ = self.mic.speech(text, name)
        self.mic.play(path)

    def log(self):
        return self.app.stdout() + self.app.stderr() + \
            (self.diag.read_text() if self.diag.exists() else "")

    def find_cancel(self, name):
        """Where the dictation bar's cancel button is, found by the text it shows."""
        def find():
            for word, cx, cy in ocr_words(self.xs, self.panel, name):
                if word in ("取消", "取", "消"):
                    return cx, cy
            return None
        return wait_for(find, 20, interval_s=0.3, what="the cancel button on the panel")

    def cancel_from_panel(self, name):
        self.xs.click(*self.find_cancel(name))


class RealtimeDictationTest(unittest.TestCase):
    def test_segments_are_typed_while_speaking_and_the_stop_types_nothing_twice(self):
        with XSession(wm=True, tray=True, name="rt-live") as xs, RealtimeFake(KEY, MODEL) as fake:
            fake.script(transcripts=["alpha bravo", "charlie delta"])
            desk = Desk(xs, fake, "live")
            xs.key("alt+d")
            wait_for_indicator(xs)
            session = fake.wait_session()
            self.assertEqual(session.headers.get("Authorization"), f"Bearer {KEY}")
            self.assertIn("model=whisper-e2e&intent=transcription", session.target)
            self.assertNotIn(KEY, session.target)

            desk.say("Alpha bravo.", "first")
            wait_for(lambda: desk.typed() == "alpha bravo", 15, what="the first segment typed")
            self.assertIsNotNone(indicator(xs), "typed while still recording")
            wait_for(lambda: panel_reads(xs, desk.panel, "alpha bravo", "partial-1"), 15,
                     interval_s=0.5, what="the first segment on the panel")

            desk.say("Charlie delta.", "second")
            wait_for(lambda: desk.typed() == "alpha bravo charlie delta", 15,
                     what="the second segment typed")
            self.assertEqual(len(fake.wait_segments(2)), 2)

            xs.key("alt+d")
            wait_for_no_indicator(xs)
            wait_for(lambda: xs.clipboard_text() == "alpha bravo charlie delta", 15,
                     what="the whole text on the clipboard")
            fake.wait_ended()
            time.sleep(1.0)
            self.assertEqual(desk.typed(), "alpha bravo charlie delta", "nothing typed twice")
            self.assertEqual(fake.uploads(), [], "a live result needs no upload")
            log = desk.log()
            self.assertIn("session ended", log)
            self.assertNotIn(KEY, log)

    def test_an_empty_live_session_falls_back_to_the_upload(self):
        with XSession(wm=True, tray=True, name="rt-fallback") as xs, \
                RealtimeFake(KEY, MODEL) as fake:
            fake.script(transcripts=["", ""])  # speech heard, nothing recognised
            fake.answer(200, {"text": "from the upload"})
            desk = Desk(xs, fake, "fallback")
            xs.key("alt+d")
            wait_for_indicator(xs)
            fake.wait_session()
            desk.say("Echo foxtrot.", "speech")
            xs.key("alt+d")
            upload = fake.wait_upload()
            self.assertEqual(upload.problems, [])
            wait_for(lambda: desk.typed() == "from the upload", 20, what="the uploaded text typed")
            wait_for(lambda: xs.clipboard_text() == "from the upload", 10, what="the clipboard")
            wait_for_no_indicator(xs)
            self.assertIn("fallback to batch", desk.log())

    def test_a_dropped_connection_has_the_whole_recording_transcribed(self):
        with XSession(wm=True, tray=True, name="rt-drop") as xs, RealtimeFake(KEY, MODEL) as fake:
            fake.script(transcripts=["golf hotel"], drop_after_segments=1)
            fake.answer(200, {"text": "golf hotel india juliet"})
            desk = Desk(xs, fake, "drop")
            xs.key("alt+d")
            wait_for_indicator(xs)
            desk.say("Golf hotel.", "first")
            wait_for(lambda: desk.typed() == "golf hotel", 15, what="the segment typed")
            fake.wait_ended()
            desk.say("India juliet.", "after-the-drop")
            xs.key("alt+d")
            upload = fake.wait_upload()
            self.assertEqual(upload.problems, [])
            self.assertGreater(upload.duration_s, 1.5, "the whole recording, both sentences")
            wait_for_no_indicator(xs)
            wait_for(lambda: xs.clipboard_text() == "golf hotel india juliet", 15,
                     what="the whole speech copied")
            wait_for(lambda: panel_reads(xs, desk.panel, "golf hotel india juliet", "drop-panel"),
                     15, interval_s=0.5, what="the whole speech on the panel")
            time.sleep(1.0)
            self.assertEqual(desk.typed(), "golf hotel", "the typed part is left alone")

    def stop_while_alt_is_held(self, wm):
        name = "rt-alt-held" if wm else "rt-alt-held-no-wm"
        with XSession(wm=wm, tray=True, name=name) as xs, RealtimeFake(KEY, MODEL) as fake:
            text = "kilo lima mike november oscar papa"
            fake.script(transcripts=[text])
            desk = Desk(xs, fake, name, wm=wm)
            xs.key("alt+d")
            wait_for_indicator(xs)
            fake.wait_session()
            desk.say("Kilo lima mike november oscar papa.", "speech")
            # Stopped at once, as a person does: Alt goes down, D, and Alt comes up a little
            # later. The segment is confirmed with the closing audio, while Alt is still down.
            pressed = time.monotonic()
            xs.xdotool("keydown", "alt")
            xs.xdotool("key", "d")
            time.sleep(0.25)
            xs.xdotool("keyup", "alt")
            segment = fake.wait_segments(1)[0]
            self.assertGreater(segment[0], pressed, "the segment came after the stop began")
            wait_for_no_indicator(xs)
            wait_for(lambda: xs.clipboard_text() == text, 15, what="the text copied")
            wait_for(lambda: desk.typed() == text, 15, what="the whole text typed")
            time.sleep(1.0)
            self.assertEqual(desk.typed(), text, "every character exactly once")
            self.assertEqual(fake.uploads(), [])

    def test_a_stop_with_alt_still_held_types_every_character_once(self):
        self.stop_while_alt_is_held(wm=True)

    def test_a_stop_with_alt_still_held_without_a_window_manager(self):
        self.stop_while_alt_is_held(wm=False)

    def test_a_localhost_endpoint_gets_realtime(self):
        with XSession(wm=True, tray=True, name="rt-localhost") as xs, \
                RealtimeFake(KEY, MODEL) as fake:
            fake.script(transcripts=["quebec romeo"])
            base = fake.base.replace("127.0.0.1", "localhost")
            self.assertIn("localhost", base)
            desk = Desk(xs, fake, "localhost", base=base)
            xs.key("alt+d")
            wait_for_indicator(xs)
            fake.wait_session()
            desk.say("Quebec romeo.", "speech")
            wait_for(lambda: desk.typed() == "quebec romeo", 15, what="the live segment typed")
            xs.key("alt+d")
            wait_for_no_indicator(xs)
            self.assertEqual(fake.uploads(), [])


class RealtimeCancelTest(unittest.TestCase):
    def cancel_at(self, phase):
        with XSession(wm=True, tray=True, name=f"rt-cancel-{phase}") as xs, \
                RealtimeFake(KEY, MODEL) as fake:
            fake.script(transcripts=["", ""], accept_delay_s=4.0 if phase == "opening" else 0.0,
                        hold_drain=phase == "draining")
            # The upload's answer would come long after this test: the cancel must not wait for it.
            fake.answer(200, {"text": "too late"}, delay_s=60.0 if phase == "uploading" else 4.0)
            desk = Desk(xs, fake, phase)
            xs.set_clipboard_text("before")
            wait_for(lambda: xs.clipboard_text() == "before", 10, what="the clipboard set")
            xs.key("alt+d")
            wait_for_indicator(xs)
            if phase != "opening":
                fake.wait_session()
                desk.say("Kilo lima.", "speech")
            if phase == "draining":
                # The drain has a ceiling of its own: the button is found while recording (the
                # bar keeps it through the stop), so that the click lands well inside the drain
                # however slowly the screen is read.
                button = desk.find_cancel(f"cancel-{phase}")
                xs.key("alt+d")
                time.sleep(1.0)
                xs.click(*button)
            else:
                if phase == "uploading":
                    xs.key("alt+d")
                    fake.wait_upload()
                desk.cancel_from_panel(f"cancel-{phase}")
            wait_for_no_indicator(xs)
            wait_for(lambda: "cancel (superseded=" in desk.log(), 10, what="the cancel line")
            time.sleep(5.0)  # whatever was on its way has arrived by now
            self.assertEqual(desk.typed(), "")
            self.assertEqual(xs.clipboard_text(), "before")
            self.assertIsNone(indicator(xs))
            self.assertNotIn("delivery done", desk.log())
            if phase != "uploading":
                self.assertEqual(fake.uploads(), [], "a cancelled recording is not uploaded")
            # The toggle is free: the next press starts a new session at once.
            xs.key("alt+d")
            wait_for_indicator(xs, timeout_s=10)

    def test_cancel_while_opening(self):
        self.cancel_at("opening")

    def test_cancel_while_recording(self):
        self.cancel_at("recording")

    def test_cancel_while_draining(self):
        self.cancel_at("draining")

    def test_cancel_while_uploading(self):
        self.cancel_at("uploading")


if __name__ == "__main__":
    unittest.main()
