"""A loopback stand-in of the account platform for the end-to-end tests: an HTTP server on
127.0.0.1 (in a thread of the test) with the identity gateway's native sign-in (start, then
completion polls answered "pending" a set number of times before the credential is issued, the
PKCE verifier checked against the start's S256 challenge), the device sessions and their
revocation, and the domain gateway's cloud transcription under the issued credential. Any
endpoint's answer can be scripted; every request is recorded.

    with PlatformFake(pending_polls=3) as platform:
        ... QEL_PLATFORM_BASE = platform.base ...
        platform.wait_for(lambda: platform.completed)

And a fake browser: install_fake_browser(home_env, log) makes a desktop entry in the test's own
XDG data folder the default handler of http and https; it writes each address it is started
with to `log`, one line each.

Standard library only.
"""
from __future__ import annotations

import base64
import hashlib
import json
import stat
import threading
import time
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import Callable, Optional

IDENTITY = "/api/gateway/core-authn"
DOMAIN = "/api/gateway/domain-commerce"
START = IDENTITY + "/v1/identity/auth/native/start"
COMPLETE = IDENTITY + "/v1/identity/auth/native/complete"
SESSIONS = IDENTITY + "/v1/identity/me/sessions"
DICTATE = DOMAIN + "/v1/software/me/voice/dictate"
REDIRECT = "http://127.0.0.1:53682/callback"


def s256(verifier: str) -> str:
    return base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).rstrip(b"=").decode()


def error_body(code: str, message: str, nested: bool = False) -> dict:
    flat = {"code": code, "message": message}
    return {"error": flat} if nested else flat


@dataclass
class Recorded:
    method: str
    path: str
    headers: dict
    body: bytes
    at: float

    def json(self):
        try:
            return json.loads(self.body)
        except ValueError:
            return None


@dataclass
class Session:
    id: str
    credential: str
    revoked: bool = False


@dataclass
class Dictation:
    authorization: Optional[str]
    audio: bytes
    body: dict
    problems: list[str] = field(default_factory=list)


class PlatformFake:
    def __init__(self, pending_polls: int = 3, credential: str = "dc_e2e_credential_5e1f",
                 email: Optional[str] = "e2e.user@example.com",
                 expires_at: str = "2031-06-30T12:00:00Z", session_id: str = "ses_e2e_1",
                 transcription: Optional[str] = "cloud transcript from the fake"):
        self.pending_polls = pending_polls
        self.credential, self.email, self.expires_at = credential, email, expires_at
        self.session_id = session_id
        self.transcription = transcription
        self.lock = threading.Lock()
        self.requests: list[Recorded] = []
        self.problems: list[str] = []
        self.flows: dict[str, dict] = {}
        self.sessions: list[Session] = []
        self.revoked: list[str] = []
        self.dictations: list[Dictation] = []
        self.completed = 0
        self.scripts: dict[str, list] = {}
        self._next_flow = 1
        fake = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):  # quiet
                pass

            def _serve(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                path = self.path.split("?", 1)[0]
                rec = Recorded(self.command, path, {k.lower(): v for k, v in self.headers.items()},
                               body, time.monotonic())
                with fake.lock:
                    fake.requests.append(rec)
                status, answer = fake._route(rec)
                data = answer if isinstance(answer, bytes) else json.dumps(answer).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            do_GET = _serve
            do_POST = _serve

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    # ---- lifecycle ----------------------------------------------------------------------
    def __enter__(self) -> "PlatformFake":
        self.thread.start()
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def close(self) -> None:
        self.server.shutdown()
        self.server.server_close()

    @property
    def base(self) -> str:
        return f"http://127.0.0.1:{self.server.server_address[1]}"

    # ---- scripting and looking ----------------------------------------------------------
    def script(self, path: str, status: int, body, times: int = -1) -> None:
        """`path` answers `status` and `body` (a dict, or raw bytes) `times` times (-1: always)."""
        with self.lock:
            self.scripts[path] = [status, body, times]

    def hits(self, path: str, method: Optional[str] = None) -> int:
        with self.lock:
            return sum(1 for r in self.requests
                       if r.path == path and (method is None or r.method == method))

    def requests_to(self, path: str) -> list[Recorded]:
        with self.lock:
            return [r for r in self.requests if r.path == path]

    def starts(self) -> list[dict]:
        return [r.json() for r in self.requests_to(START)]

    def wait_for(self, predicate: Callable[[], object], timeout_s: float = 30, what: str = "the platform"):
        end = time.monotonic() + timeout_s
        while time.monotonic() < end:
            value = predicate()
            if value:
                return value
            time.sleep(0.1)
        raise AssertionError(f"timed out waiting for {what}")

    def add_session(self, session_id: str, credential: str) -> None:
        with self.lock:
            self.sessions.append(Session(session_id, credential))

    # ---- routes -------------------------------------------------------------------------
    def _scripted(self, path: str):
        with self.lock:
            entry = self.scripts.get(path)
            if not entry:
                return None
            status, body, times = entry
            if times > 0:
                entry[2] -= 1
                if entry[2] == 0:
                    del self.scripts[path]
            return status, body

    def _problem(self, text: str) -> None:
        with self.lock:
            self.problems.append(text)

    def _live(self, rec: Recorded) -> Optional[str]:
        auth = rec.headers.get("authorization", "")
        if not auth.startswith("Bearer "):
            return None
        value = auth[len("Bearer "):]
        with self.lock:
            for s in self.sessions:
                if s.credential == value and not s.revoked:
                    return value
        return None

    def _route(self, rec: Recorded):
        scripted = self._scripted(rec.path)
        if rec.path == START and rec.method == "POST":
            return scripted or self._start(rec)
        if rec.path == COMPLETE and rec.method == "POST":
            return scripted or self._complete(rec)
        if rec.path == SESSIONS and rec.method == "GET":
            return scripted or self._sessions(rec)
        if rec.path.startswith(SESSIONS + "/") and rec.path.endswith("/revoke") and rec.method == "POST":
            return scripted or self._revoke(rec, rec.path[len(SESSIONS) + 1:-len("/revoke")])
        if rec.path == DICTATE and rec.method == "POST":
            return self._dictate(rec, scripted)
        return 404, error_body("not_found", "no such route")

    def _start(self, rec: Recorded):
        body = rec.json()
        if not isinstance(body, dict):
            self._problem("start: not a JSON object")
            return 400, error_body("bad_request", "not JSON")
        if "authorization" in rec.headers:
            self._problem("start: carries an Authorization header")
        for name, want in (("clientId", "kestrune-qel"), ("redirectUri", REDIRECT),
                           ("codeChallengeMethod", "S256")):
            if body.get(name) != want:
                self._problem(f"start: {name} is {body.get(name)!r}")
        state = body.get("state", "")
        if not (isinstance(state, str) and len(state) == 32
                and all(c.isascii() and (c.isalnum() or c in "-_") for c in state)):
            self._problem("start: state is not 32 URL-safe Base64 characters")
        challenge = body.get("codeChallenge", "")
        if len(challenge) != 43:
            self._problem("start: the challenge is not 43 characters")
        with self.lock:
            flow = f"flow-{self._next_flow}"
            self._next_flow += 1
            self.flows[flow] = {"challenge": challenge, "polls": 0, "state": body.get("state", "")}
        page = (f"{self.base}/authorize?flow={flow}&code_challenge={challenge}"
                f"&state={body.get('state', '')}&lang={body.get('locale', '')}")
        return 200, {"flowId": flow, "authorizationUrl": page}

    def _complete(self, rec: Recorded):
        body = rec.json()
        if not isinstance(body, dict):
            self._problem("complete: not a JSON object")
            return 400, error_body("bad_request", "not JSON")
        for name, want in (("clientId", "kestrune-qel"), ("redirectUri", REDIRECT)):
            if body.get(name) != want:
                self._problem(f"complete: {name} is {body.get(name)!r}")
        # The platform knows a fixed list of device platforms; this program is "windows".
        device = body.get("device")
        if not isinstance(device, dict) or device.get("devicePlatform") != "windows":
            self._problem("complete: device.devicePlatform is not 'windows'")
        with self.lock:
            flow = self.flows.get(body.get("flowId", ""))
            if flow is None:
                return 400, error_body("unknown_flow", "no such flow", nested=True)
            if s256(body.get("codeVerifier", "")) != flow["challenge"]:
                self.problems.append("complete: the verifier does not match the challenge")
                return 400, error_body("invalid_grant", "PKCE verification failed", nested=True)
            flow["polls"] += 1
            if flow["polls"] <= self.pending_polls:
                return 200, {"status": "pending"}
            del self.flows[body["flowId"]]
            self.sessions.append(Session(self.session_id, self.credential))
            self.completed += 1
        answer = {
            "status": "complete",
            "session": {"sessionId": self.session_id, "status": "active",
                        "expiresAt": self.expires_at},
            "deviceCredential": {"value": self.credential, "audience": "qel",
                                 "expiresAt": self.expires_at},
        }
        if self.email:
            answer["subject"] = {"profile": {"email": self.email}}
        return 200, answer

    def _sessions(self, rec: Recorded):
        caller = self._live(rec)
        if caller is None:
            return 401, error_body("unauthorized", "credential refused")
        with self.lock:
            listed = [{"sessionId": s.id, "current": s.credential == caller, "deviceName": "desk"}
                      for s in self.sessions if not s.revoked]
        return 200, {"sessions": listed}

    def _revoke(self, rec: Recorded, session_id: str):
        if self._live(rec) is None:
            return 401, error_body("unauthorized", "credential refused")
        if (rec.json() or {}).get("reason") != "user_sign_out":
            self._problem("revoke: reason")
        with self.lock:
            for s in self.sessions:
                if s.id == session_id and not s.revoked:
                    s.revoked = True
                    self.revoked.append(session_id)
                    return 200, {"revoked": True}
        return 404, error_body("not_found", "no such session")

    def _dictate(self, rec: Recorded, scripted):
        body = rec.json()
        problems = []
        audio = b""
        if not isinstance(body, dict):
            problems.append("not a JSON object")
            body = {}
        else:
            try:
                audio = base64.b64decode(body.get("audioBase64", ""), validate=True)
            except ValueError:
                problems.append("audioBase64 is not standard Base64")
            if body.get("mimeType") != "audio/wav":
                problems.append("mimeType")
            rid = body.get("requestId", "")
            if not (rid.startswith("qel-") and len(rid) == 28):
                problems.append("requestId")
            if not isinstance(body.get("durationMs"), int):
                problems.append("durationMs")
        if rec.headers.get("content-type") != "application/json":
            problems.append("content type")
        with self.lock:
            self.dictations.append(Dictation(rec.headers.get("authorization"), audio, body, problems))
        if scripted:
            return scripted
        if self._live(rec) is None:
            return 401, error_body("unauthorized", "credential refused", nested=True)
        return 200, {"transcription": self.transcription, "detectedLanguage": "en"}


BROWSER_SCRIPT = """#!/bin/sh
# The test's default browser: it only writes down the address it was given.
for a in "$@"; do printf '%s\\n' "$a" >> '{log}'; done
"""


def install_fake_browser(env: dict, log: Path) -> Path:
    """Makes a recording desktop entry the default http and https handler of the session whose
    environment is `env` (its XDG_DATA_HOME and XDG_CONFIG_HOME)."""
    data = Path(env["XDG_DATA_HOME"])
    config = Path(env["XDG_CONFIG_HOME"])
    apps = data / "applications"
    apps.mkdir(parents=True, exist_ok=True)
    script = data / "qel-e2e-browser"
    script.write_text(BROWSER_SCRIPT.format(log=log))
    script.chmod(script.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
    (apps / "qel-e2e-browser.desktop").write_text(
        "[Desktop Entry]\nType=Application\nName=E2E browser\n"
        f"Exec={script} %u\n"
        "MimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n")
    config.mkdir(parents=True, exist_ok=True)
    (config / "mimeapps.list").write_text(
        "[Default Applications]\n"
        "x-scheme-handler/https=qel-e2e-browser.desktop\n"
        "x-scheme-handler/http=qel-e2e-browser.desktop\n")
    return script


def opened_addresses(log: Path) -> list[str]:
    if not log.exists():
        return []
    return [line for line in log.read_text(encoding="utf-8").splitlines() if line]
