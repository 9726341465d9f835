"""A loopback stand-in of the user's transcription service with its realtime endpoint, for the
end-to-end tests: one HTTP server on 127.0.0.1 (in a thread of the test) that answers the file
upload exactly as transcription_fake.TranscriptionFake does and upgrades /v1/realtime to a
WebSocket that speaks the service's messages.

The realtime side acknowledges "session.update", then listens like a server-side voice detector:
16-bit 24 kHz audio louder than a threshold opens speech ("input_audio_buffer.speech_started"),
half a second of quiet closes it (speech_stopped, committed, then the completion with the next
scripted transcript). Scriptable: the transcripts, a slow accept, no acknowledgement, a dropped
connection after some segments, a delay before each completion, and a drain held open (speech
that never ends once the audio's tail of silence came).

    with RealtimeFake(key="sk-e2e", model="whisper-e2e") as fake:
        fake.script(transcripts=["first", "second"])
        ... settings voice_base_url = fake.base ...
        fake.wait_segments(1)

Standard library only.
"""
from __future__ import annotations

import base64
import hashlib
import json
import socket
import struct
import threading
import time
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Optional, Union

from transcription_fake import PATH as UPLOAD_PATH
from transcription_fake import Upload, check, parse_multipart

REALTIME_PATH = "/v1/realtime"
GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
RATE_HZ = 24000
TAIL_BYTES = 36000  # the client's 0.75 s of silence at the end of the audio


@dataclass
class Script:
    transcripts: list[str] = field(default_factory=lambda: ["segment"])
    ack: bool = True
    accept_delay_s: float = 0.0
    drop_after_segments: Optional[int] = None  # the connection goes without a close frame
    completion_delay_s: float = 0.0
    hold_drain: bool = False  # after the tail: speech opens and never ends
    threshold_rms: float = 600.0  # of 32767
    silence_s: float = 0.5


@dataclass
class Session:
    target: str
    headers: dict
    messages: list[dict] = field(default_factory=list)
    audio_bytes: int = 0
    segments: list[tuple[float, str]] = field(default_factory=list)  # (monotonic time, text)
    closed_by_client: bool = False
    ended: bool = False


def rms(pcm: bytes) -> float:
    n = len(pcm) // 2
    if n == 0:
        return 0.0
    samples = struct.unpack(f"<{n}h", pcm[: n * 2])
    return (sum(s * s for s in samples) / n) ** 0.5


class WebSocketPeer:
    """The server's end of one connection: unmasked frames out, masked frames in."""

    def __init__(self, sock: socket.socket, reader):
        self.sock, self.reader = sock, reader
        self.lock = threading.Lock()

    def send(self, opcode: int, payload: bytes) -> None:
        head = bytes([0x80 | opcode])
        n = len(payload)
        if n < 126:
            head += bytes([n])
        elif n < 65536:
            head += bytes([126]) + struct.pack(">H", n)
        else:
            head += bytes([127]) + struct.pack(">Q", n)
        with self.lock:
            self.sock.sendall(head + payload)

    def send_json(self, message: dict) -> None:
        self.send(1, json.dumps(message, ensure_ascii=False).encode())

    def _read(self, n: int) -> bytes:
        data = self.reader.read(n)
        if data is None or len(data) < n:
            raise ConnectionError("peer gone")
        return data

    def receive(self) -> tuple[int, bytes]:
        """One whole message (continuations joined); control frames come alone."""
        message, first_opcode = b"", None
        while True:
            b0, b1 = self._read(2)
            opcode, fin = b0 & 0x0F, b0 & 0x80
            n = b1 & 0x7F
            if n == 126:
                n, = struct.unpack(">H", self._read(2))
            elif n == 127:
                n, = struct.unpack(">Q", self._read(8))
            mask = self._read(4) if b1 & 0x80 else b"\0\0\0\0"
            payload = bytes(c ^ mask[i % 4] for i, c in enumerate(self._read(n)))
            if opcode >= 8:
                return opcode, payload
            if first_opcode is None:
                first_opcode = opcode
            message += payload
            if fin:
                return first_opcode, message

    def drop(self) -> None:
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


class RealtimeFake:
    def __init__(self, key: str, model: str):
        self.key, self.model = key, model
        self._lock = threading.Lock()
        self._script = Script()
        self._answer: tuple[int, bytes, float] = (200, b'{"text":"hello from the fake"}', 0.0)
        self._uploads: list[Upload] = []
        self._sessions: list[Session] = []
        fake = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):  # quiet
                pass

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                status, payload = fake._upload(self.path, self.headers, body)
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(payload)))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(payload)

            def do_GET(self):
                if self.path.split("?")[0] != REALTIME_PATH or \
                        self.headers.get("Upgrade", "").lower() != "websocket":
                    self.send_error(404)
                    return
                fake._realtime(self)

        self._server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)

    @property
    def base(self) -> str:
        return f"http://127.0.0.1:{self._server.server_address[1]}"

    def __enter__(self) -> "RealtimeFake":
        self._thread.start()
        return self

    def __exit__(self, *exc) -> None:
        self._server.shutdown()
        self._server.server_close()

    # ---- scripting ---------------------------------------------------------------------------

    def script(self, **kwargs) -> None:
        """The realtime behaviour of every connection from now on (see Script)."""
        with self._lock:
            self._script = Script(**kwargs)

    def answer(self, status: int, body: Union[dict, str, bytes], delay_s: float = 0.0) -> None:
        """The answer to every well-formed upload with the right key from now on."""
        if isinstance(body, dict):
            body = json.dumps(body, ensure_ascii=False)
        if isinstance(body, str):
            body = body.encode()
        with self._lock:
            self._answer = (status, body, delay_s)

    # ---- what happened -----------------------------------------------------------------------

    def uploads(self) -> list[Upload]:
        with self._lock:
            return list(self._uploads)

    def sessions(self) -> list[Session]:
        with self._lock:
            return list(self._sessions)

    def segments(self) -> list[tuple[float, str]]:
        return [s for session in self.sessions() for s in session.segments]

    def _wait(self, what: str, probe, timeout_s: float):
        deadline = time.monotonic() + timeout_s
        while time.monotonic() < deadline:
            got = probe()
            if got:
                return got
            time.sleep(0.05)
        raise AssertionError(f"no {what} within {timeout_s:.0f}s")

    def wait_upload(self, count: int = 1, timeout_s: float = 30.0) -> Upload:
        return self._wait(f"upload #{count}",
                          lambda: len(self.uploads()) >= count and self.uploads()[count - 1],
                          timeout_s)

    def wait_session(self, count: int = 1, timeout_s: float = 20.0) -> Session:
        return self._wait(f"realtime session #{count}",
                          lambda: len(self.sessions()) >= count and self.sessions()[count - 1],
                          timeout_s)

    def wait_segments(self, count: int, timeout_s: float = 30.0) -> list[tuple[float, str]]:
        return self._wait(f"{count} segments", lambda: len(self.segments()) >= count
                          and self.segments(), timeout_s)

    def wait_ended(self, count: int = 1, timeout_s: float = 30.0) -> Session:
        return self._wait(f"the end of realtime session #{count}",
                          lambda: len(self.sessions()) >= count and self.sessions()[count - 1].ended
                          and self.sessions()[count - 1], timeout_s)

    # ---- the two endpoints -------------------------------------------------------------------

    def _upload(self, path: str, headers, body: bytes) -> tuple[int, bytes]:
        if path != UPLOAD_PATH:
            return 404, b'{"message":"not found"}'
        upload = Upload(headers.get("Authorization"), [], received_at=time.monotonic())
        parts = parse_multipart(headers.get("Content-Type", ""), body)
        if parts is None:
            upload.problems.append("the body is not multipart/form-data")
        else:
            upload.parts = parts
            check(upload, self.model)
        with self._lock:
            self._uploads.append(upload)
            status, payload, delay = self._answer
        if upload.authorization != f"Bearer {self.key}":
            return 401, b'{"code":"invalid_api_key","message":"bad key"}'
        if upload.problems:
            return 400, json.dumps({"code": "bad_request", "message": upload.problems[0]}).encode()
        if delay:
            time.sleep(delay)
        return status, payload

    def _realtime(self, handler: BaseHTTPRequestHandler) -> None:
        with self._lock:
            script = self._script
        session = Session(handler.path, dict(handler.headers.items()))
        with self._lock:
            self._sessions.append(session)
        if script.accept_delay_s:
            time.sleep(script.accept_delay_s)
        if handler.headers.get("Authorization") != f"Bearer {self.key}":
            handler.send_response(401, "Unauthorized")
            handler.send_header("Content-Length", "0")
            handler.end_headers()
            session.ended = True
            return
        accept = base64.b64encode(hashlib.sha1(
            (handler.headers["Sec-WebSocket-Key"] + GUID).encode()).digest()).decode()
        handler.send_response(101, "Switching Protocols")
        handler.send_header("Upgrade", "websocket")
        handler.send_header("Connection", "Upgrade")
        handler.send_header("Sec-WebSocket-Accept", accept)
        handler.end_headers()
        handler.wfile.flush()
        handler.close_connection = True
        peer = WebSocketPeer(handler.connection, handler.rfile)
        try:
            self._converse(peer, session, script)
        except (ConnectionError, OSError):
            pass
        finally:
            session.ended = True

    def _converse(self, peer: WebSocketPeer, session: Session, script: Script) -> None:
        speaking, quiet_s, item, said = False, 0.0, 0, 0
        transcripts = list(script.transcripts)
        while True:
            opcode, payload = peer.receive()
            if opcode == 8:  # close: answered, then the connection ends
                session.closed_by_client = True
                peer.send(8, payload[:2])
                return
            if opcode == 9:
                peer.send(10, payload)
                continue
            if opcode != 1:
                continue
            message = json.loads(payload.decode())
            session.messages.append(message)
            kind = message.get("type")
            if kind == "session.update":
                if script.ack:
                    peer.send_json({"type": "session.updated"})
                continue
            if kind != "input_audio_buffer.append":
                continue
            pcm = base64.b64decode(message.get("audio", ""))
            session.audio_bytes += len(pcm)
            tail = len(pcm) == TAIL_BYTES and not any(pcm)
            if tail and script.hold_drain:
                peer.send_json({"type": "input_audio_buffer.speech_started"})
                continue
            loud = rms(pcm) > script.threshold_rms
            seconds = len(pcm) / 2 / RATE_HZ
            if loud and not speaking:
                speaking, quiet_s = True, 0.0
                peer.send_json({"type": "input_audio_buffer.speech_started"})
            elif speaking and not loud:
                quiet_s += seconds
            elif speaking:
                quiet_s = 0.0
            if speaking and quiet_s >= script.silence_s:
                speaking = False
                item += 1
                item_id = f"item_{item}"
                peer.send_json({"type": "input_audio_buffer.speech_stopped"})
                peer.send_json({"type": "input_audio_buffer.committed", "item_id": item_id})
                if script.completion_delay_s:
                    time.sleep(script.completion_delay_s)
                text = transcripts.pop(0) if transcripts else f"segment {item}"
                peer.send_json({"type": "conversation.item.input_audio_transcription.completed",
                                "item_id": item_id, "transcript": text})
                said += 1
                if text.strip():
                    session.segments.append((time.monotonic(), text))
                if script.drop_after_segments is not None and said >= script.drop_after_segments:
                    peer.drop()
                    return
