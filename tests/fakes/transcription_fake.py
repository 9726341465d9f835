"""A loopback stand-in of the user's transcription service for the end-to-end tests: an HTTP
server on 127.0.0.1 (in a thread of the test) that checks every upload to
/v1/audio/transcriptions - the bearer key, the multipart parts in their order, the model, and
that the file is a 16 kHz mono 16-bit WAV - and answers with a scripted status and body.

    with TranscriptionFake(key="sk-e2e", model="whisper-e2e") as fake:
        fake.answer(200, {"text": "hello"})
        ... settings voice_base_url = fake.base ...
        upload = fake.wait_upload()

Standard library only.
"""
from __future__ import annotations

import email.parser
import email.policy
import json
import struct
import threading
import time
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Optional, Union

PATH = "/v1/audio/transcriptions"
ORDER = ["file", "model", "response_format", "language", "prompt"]


@dataclass
class Part:
    name: str
    data: bytes
    filename: Optional[str] = None
    content_type: Optional[str] = None


@dataclass
class Upload:
    authorization: Optional[str]
    parts: list[Part]
    problems: list[str] = field(default_factory=list)
    wav_rate: int = 0
    wav_channels: int = 0
    wav_bits: int = 0
    wav_samples: int = 0
    received_at: float = 0.0

    def part(self, name: str) -> Optional[bytes]:
        return next((p.data for p in self.parts if p.name == name), None)

    @property
    def duration_s(self) -> float:
        return self.wav_samples / self.wav_rate if self.wav_rate else 0.0


def parse_multipart(content_type: str, body: bytes) -> Optional[list[Part]]:
    if not content_type.lower().startswith("multipart/form-data"):
        return None
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + content_type.encode() + b"\r\n\r\n" + body)
    if not message.is_multipart():
        return None
    parts = []
    for sub in message.iter_parts():
        disposition = sub.get("Content-Disposition", "")
        params = dict(sub.get_params(header="content-disposition") or [])
        name = params.get("name")
        if not disposition.startswith("form-data") or name is None:
            return None
        explicit_type = sub.get("Content-Type")
        parts.append(Part(name, sub.get_payload(decode=True) or b"", params.get("filename"),
                          sub.get_content_type() if explicit_type else None))
    return parts


def read_wav(data: bytes, upload: Upload) -> bool:
    if len(data) < 44 or data[0:4] != b"RIFF" or data[8:12] != b"WAVE" or data[12:16] != b"fmt " \
            or data[36:40] != b"data":
        return False
    riff_size, = struct.unpack_from("<I", data, 4)
    fmt, channels, rate = struct.unpack_from("<HHI", data, 20)
    bits, = struct.unpack_from("<H", data, 34)
    data_size, = struct.unpack_from("<I", data, 40)
    if riff_size != len(data) - 8 or data_size != len(data) - 44 or fmt != 1:
        return False
    upload.wav_channels, upload.wav_rate, upload.wav_bits = channels, rate, bits
    upload.wav_samples = data_size // 2
    return True


def check(upload: Upload, model: str) -> None:
    names = [p.name for p in upload.parts]
    expected = [n for n in ORDER if n in names]
    if names[:3] != ORDER[:3] or names != expected:
        upload.problems.append(f"parts {names} are not in the order {ORDER}")
    file = upload.parts[0] if upload.parts else None
    if file is None or file.name != "file":
        return
    if file.filename != "audio.wav":
        upload.problems.append("file name is not audio.wav")
    if file.content_type != "audio/wav":
        upload.problems.append("file type is not audio/wav")
    if not read_wav(file.data, upload):
        upload.problems.append("file is not a WAV")
    elif (upload.wav_rate, upload.wav_channels, upload.wav_bits) != (16000, 1, 16):
        upload.problems.append("WAV is not 16 kHz mono 16-bit")
    if upload.part("model") != model.encode():
        upload.problems.append(f"model is not {model}")
    if upload.part("response_format") != b"json":
        upload.problems.append("response_format is not json")


class TranscriptionFake:
    def __init__(self, key: str, model: str):
        self.key, self.model = key, model
        self._lock = threading.Lock()
        self._answer: tuple[int, bytes, float] = (200, b'{"text":"hello from the fake"}', 0.0)
        self._uploads: list[Upload] = []
        fake = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):  # quiet
                pass

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                status, payload = fake._handle(self.path, self.headers, body)
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(payload)))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(payload)

        self._server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)

    @property
    def base(self) -> str:
        return f"http://127.0.0.1:{self._server.server_address[1]}"

    def __enter__(self) -> "TranscriptionFake":
        self._thread.start()
        return self

    def __exit__(self, *exc) -> None:
        self._server.shutdown()
        self._server.server_close()

    def answer(self, status: int, body: Union[dict, str, bytes], delay_s: float = 0.0) -> None:
        """The answer to every well-formed upload with the right key from now on."""
        if isinstance(body, dict):
            body = json.dumps(body, ensure_ascii=False)
        if isinstance(body, str):
            body = body.encode()
        with self._lock:
            self._answer = (status, body, delay_s)

    def uploads(self) -> list[Upload]:
        with self._lock:
            return list(self._uploads)

    def wait_upload(self, count: int = 1, timeout_s: float = 30.0) -> Upload:
        deadline = time.monotonic() + timeout_s
        while time.monotonic() < deadline:
            ups = self.uploads()
            if len(ups) >= count:
                return ups[count - 1]
            time.sleep(0.05)
        raise AssertionError(f"no upload #{count} within {timeout_s:.0f}s")

    def _handle(self, path: str, headers, body: bytes) -> tuple[int, bytes]:
        if path != PATH:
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
