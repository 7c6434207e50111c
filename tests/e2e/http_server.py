"""Test servers on 127.0.0.1: a scriptable HTTP server and Debian's nginx.

Python's http.server ignores Range and always sends Content-Length, so the handler here does
the parts the tests need by hand: HEAD, Accept-Ranges on or off, Range answered with 206 (or, on
request, ignored with 200), any status, bodies cut short after N bytes, redirect chains, bodies
without Content-Length, delays and stalls, and a record of every request with its headers.

Use the `http_server` and `nginx` fixtures (import them into the test module), or start one by
hand with `HttpServer()` / `Nginx(root)`.
"""

import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import Optional

import pytest

from pkgtools import need_missing


@dataclass
class Route:
    body: bytes = b""
    status: int = 200
    # Announce "Accept-Ranges: bytes" on HEAD and GET.
    accept_ranges: bool = False
    # Answer a Range request with 206 and the rest; False answers it with 200 and the whole body.
    honour_range: bool = True
    # Status of HEAD requests, when it differs from `status`.
    head_status: Optional[int] = None
    # Send Content-Length (otherwise the body ends when the connection closes).
    content_length: bool = True
    # Send only this many body bytes, then close the connection.
    cut_after: Optional[int] = None
    # Answer 302 with this Location.
    redirect_to: Optional[str] = None
    # Seconds to wait before the status line.
    delay: float = 0.0
    # (bytes, seconds): send that many body bytes, then wait before sending the rest.
    stall: Optional[tuple] = None
    # (chunk size, seconds): send the body in chunks with a pause after each.
    trickle: Optional[tuple] = None
    headers: dict = field(default_factory=dict)
    # Send the body over and over without end (no Content-Length).
    endless: bool = False
    # Overrides for the next requests, one dict of the fields above per request, used up in order:
    # [dict(status=503), dict(cut_after=100)] fails the first two requests, then answers as set.
    failures: list = field(default_factory=list)


@dataclass
class Request:
    method: str
    path: str
    headers: list  # (name, value) pairs as received

    def header(self, name: str) -> Optional[str]:
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    server_version = "test"
    sys_version = ""

    def log_message(self, *args):
        pass

    def do_GET(self):
        self._answer(head=False)

    def do_HEAD(self):
        self._answer(head=True)

    def _answer(self, head: bool):
        owner: HttpServer = self.server.owner
        owner.requests.append(Request(self.command, self.path, list(self.headers.items())))
        route = owner.routes.get(self.path)
        if route is None:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if route.failures:
            import dataclasses

            route = dataclasses.replace(route, failures=[], **route.failures.pop(0))
        if route.delay:
            time.sleep(route.delay)
        if route.redirect_to is not None:
            self.send_response(302)
            self.send_header("Location", route.redirect_to)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return

        status = route.head_status if head and route.head_status is not None else route.status
        body = route.body
        extra = dict(route.headers)
        wanted = self.headers.get("Range")
        match = re.fullmatch(r"bytes=(\d+)-", wanted or "")
        if not head and match and route.accept_ranges and route.honour_range and status == 200:
            start = int(match.group(1))
            if start >= len(body):
                status, body = 416, b""
                extra["Content-Range"] = f"bytes */{len(route.body)}"
            else:
                status = 206
                extra["Content-Range"] = f"bytes {start}-{len(body) - 1}/{len(body)}"
                body = body[start:]

        self.send_response(status)
        if route.accept_ranges:
            self.send_header("Accept-Ranges", "bytes")
        if route.content_length and not route.endless:
            self.send_header("Content-Length", str(len(body)))
        for key, value in extra.items():
            self.send_header(key, value)
        self.end_headers()
        if head:
            return
        if route.cut_after is not None:
            body = body[: route.cut_after]
        try:
            if route.endless:
                piece = (body or b"x") * max(1, (1 << 20) // max(1, len(body)))
                while True:
                    self.wfile.write(piece)
            if route.stall is not None:
                first, seconds = route.stall
                self.wfile.write(body[:first])
                self.wfile.flush()
                time.sleep(seconds)
                body = body[first:]
            if route.trickle is not None:
                size, seconds = route.trickle
                for i in range(0, len(body), size):
                    self.wfile.write(body[i : i + size])
                    self.wfile.flush()
                    time.sleep(seconds)
            else:
                self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            pass
        self.close_connection = True


class HttpServer:
    """The scriptable server: `route(path, ...)` sets what a path answers."""

    def __init__(self):
        self.routes: dict = {}
        self.requests: list = []
        self._server = ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
        self._server.daemon_threads = True
        self._server.owner = self
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    def url(self, path: str = "") -> str:
        return f"http://127.0.0.1:{self.port}{path}"

    def route(self, path: str, body=b"", **kwargs) -> Route:
        if isinstance(body, str):
            body = body.encode("utf-8")
        self.routes[path] = Route(body=body, **kwargs)
        return self.routes[path]

    def requests_for(self, path: str) -> list:
        return [r for r in self.requests if r.path == path]

    def close(self):
        self._server.shutdown()
        self._server.server_close()


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def find_nginx() -> Optional[str]:
    return shutil.which("nginx") or next(
        (p for p in ("/usr/sbin/nginx", "/sbin/nginx") if os.access(p, os.X_OK)), None
    )


class Nginx:
    """nginx serving `root` with autoindex on, on a free loopback port, config in a temp dir."""

    def __init__(self, root: Path):
        exe = find_nginx()
        if exe is None:
            raise RuntimeError("nginx is not installed")
        self.port = free_port()
        self._dir = Path(tempfile.mkdtemp(prefix="nginx-"))
        conf = self._dir / "nginx.conf"
        tmp = self._dir
        conf.write_text(
            f"""
daemon off;
master_process off;
pid {tmp}/nginx.pid;
error_log {tmp}/error.log;
events {{ worker_connections 64; }}
http {{
    access_log off;
    client_body_temp_path {tmp}/body;
    proxy_temp_path {tmp}/proxy;
    fastcgi_temp_path {tmp}/fastcgi;
    uwsgi_temp_path {tmp}/uwsgi;
    scgi_temp_path {tmp}/scgi;
    sendfile on;
    server {{
        listen 127.0.0.1:{self.port};
        root {root};
        autoindex on;
    }}
}}
"""
        )
        self._proc = subprocess.Popen(
            [exe, "-c", str(conf), "-p", str(tmp)],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                break
            except OSError:
                if self._proc.poll() is not None or time.monotonic() > deadline:
                    log = (tmp / "error.log").read_text(errors="replace") if (tmp / "error.log").exists() else ""
                    self.close()
                    raise RuntimeError(f"nginx did not start: {log}")
                time.sleep(0.05)

    def url(self, path: str = "") -> str:
        return f"http://127.0.0.1:{self.port}{path}"

    def close(self):
        if self._proc.poll() is None:
            self._proc.terminate()
            try:
                self._proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self._proc.kill()
                self._proc.wait()
        shutil.rmtree(self._dir, ignore_errors=True)


@pytest.fixture
def http_server():
    server = HttpServer()
    yield server
    server.close()


@pytest.fixture
def nginx(tmp_path):
    """An nginx serving tmp_path / "www" (created empty)."""
    if find_nginx() is None:
        need_missing("nginx is not installed")
    root = tmp_path / "www"
    root.mkdir()
    server = Nginx(root)
    server.root = root
    yield server
    server.close()


if __name__ == "__main__":
    # A manual check: serve a directory listing page until interrupted.
    s = HttpServer()
    s.route("/", '<a href="foo-1.0-1.zelkor.zip">foo</a>')
    print(s.url("/"))
    threading.Event().wait()
