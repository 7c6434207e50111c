#!/usr/bin/python3
"""A fleet of zelkor clients behind a caching proxy, on a network that fails.

    nginx (origin)  <-  fault layer  <-  squid (caching proxy)  <-  N zelkor clients

The fault layer is a small HTTP relay: for each request it adds a delay, answers 503 to one in
ten, and for one in ten sends the headers and part of the body and then resets the connection.
Every client has its own root dir and installs the same packages at once through the proxy
(http_proxy). Printed: wall time, clients that succeeded (every installed file's sum checked),
retries the clients made, bytes the origin sent, bytes the proxy sent to the clients, and how
many times the origin served each package file.

    bench/fleet.py [--clients 50] [--packages 10] [--size-kib 1024] [--seed 1]

Needs nginx and squid (scripts/install-deps) and a built zelkor (ZELKOR_EXE, or
build/release/zelkor). tests/e2e/test_fleet.py runs a small fleet through the same code.
"""

import argparse
import collections
import hashlib
import http.client
import json
import os
import random
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time
import zipfile
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port: int, proc: subprocess.Popen, what: str, log: Path) -> None:
    deadline = time.monotonic() + 20
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            if proc.poll() is not None or time.monotonic() > deadline:
                text = log.read_text(errors="replace") if log.exists() else ""
                raise RuntimeError(f"{what} did not start: {text[-2000:]}")
            time.sleep(0.05)


class Origin:
    """nginx serving `root` with autoindex, counting every answer in its access log."""

    def __init__(self, root: Path, work: Path):
        exe = shutil.which("nginx") or "/usr/sbin/nginx"
        self.port = free_port()
        self.log = work / "origin-access.log"
        conf = work / "nginx.conf"
        conf.write_text(
            f"""
daemon off;
master_process off;
pid {work}/nginx.pid;
error_log {work}/nginx-error.log;
events {{ worker_connections 1024; }}
http {{
    log_format counted '$request_method $uri $status $body_bytes_sent "$http_range"';
    access_log {self.log} counted;
    client_body_temp_path {work}/body;
    proxy_temp_path {work}/proxy;
    fastcgi_temp_path {work}/fastcgi;
    uwsgi_temp_path {work}/uwsgi;
    scgi_temp_path {work}/scgi;
    sendfile on;
    server {{ listen 127.0.0.1:{self.port}; root {root}; autoindex on; }}
}}
"""
        )
        self.proc = subprocess.Popen([exe, "-c", str(conf), "-p", str(work)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for_port(self.port, self.proc, "nginx", work / "nginx-error.log")

    def records(self):
        """(method, path, status, body bytes, range) for every answer."""
        out = []
        for line in self.log.read_text().splitlines():
            m = re.fullmatch(r'(\S+) (\S+) (\d+) (\d+) "(.*)"', line)
            if m:
                out.append((m[1], m[2], int(m[3]), int(m[4]), m[5]))
        return out

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


# Header fields passed on from the origin's answer.
PASSED = ("content-type", "content-length", "content-range", "accept-ranges", "last-modified",
          "etag", "cache-control", "expires", "date")


class FaultLayer:
    """The relay between the proxy and the origin that makes the network fail."""

    def __init__(self, origin_port: int, seed: int, reset_rate=0.1, busy_rate=0.1,
                 delay=(0.005, 0.03)):
        self.origin_port = origin_port
        self.random = random.Random(seed)
        self.lock = threading.Lock()
        self.reset_rate, self.busy_rate, self.delay = reset_rate, busy_rate, delay
        self.counts = {"requests": 0, "busy": 0, "reset": 0, "bytes_sent": 0}
        layer = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                layer.relay(self, head=False)

            def do_HEAD(self):
                layer.relay(self, head=True)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def relay(self, h: BaseHTTPRequestHandler, head: bool) -> None:
        with self.lock:
            self.counts["requests"] += 1
            roll = self.random.random()
            wait = self.random.uniform(*self.delay)
        time.sleep(wait)
        if roll < self.busy_rate:
            with self.lock:
                self.counts["busy"] += 1
            h.send_response(503)
            h.send_header("Content-Length", "0")
            h.end_headers()
            return
        conn = http.client.HTTPConnection("127.0.0.1", self.origin_port, timeout=30)
        headers = {k: v for k, v in h.headers.items()
                   if k.lower() in ("range", "accept", "if-modified-since", "if-none-match")}
        conn.request(h.command, h.path, headers=headers)
        answer = conn.getresponse()
        body = b"" if head else answer.read()
        conn.close()
        h.send_response(answer.status)
        for key, value in answer.getheaders():
            # The body is sent whole with its own length (the origin may have sent it chunked).
            if key.lower() in PASSED and (head or key.lower() != "content-length"):
                h.send_header(key, value)
        if not head:
            h.send_header("Content-Length", str(len(body)))
        h.end_headers()
        if head:
            return
        if roll < self.busy_rate + self.reset_rate and len(body) > 1:
            with self.lock:
                self.counts["reset"] += 1
            h.wfile.write(body[: len(body) // 2])
            h.wfile.flush()
            with self.lock:
                self.counts["bytes_sent"] += len(body) // 2
            # A reset, not a clean close: linger 0 makes the close send RST.
            h.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            h.connection.close()
            h.close_connection = True
            return
        h.wfile.write(body)
        with self.lock:
            self.counts["bytes_sent"] += len(body)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Proxy:
    """squid as a memory-only caching proxy, logging what it sends to the clients."""

    def __init__(self):
        self.port = free_port()
        # Squid started as root works as the user proxy: its folder is one that user can reach
        # whatever the permissions of `work`'s parents.
        self.dir = Path(tempfile.mkdtemp(prefix="zelkor-squid-"))
        os.chmod(self.dir, 0o777)
        self.log = self.dir / "access.log"
        conf = self.dir / "squid.conf"
        user = "cache_effective_user proxy" if os.geteuid() == 0 else ""
        conf.write_text(
            f"""
http_port 127.0.0.1:{self.port}
{user}
pid_filename {self.dir}/squid.pid
access_log stdio:{self.log} squid
cache_log {self.dir}/cache.log
cache_store_log none
coredump_dir {self.dir}
netdb_filename none
cache_mem 512 MB
maximum_object_size_in_memory 64 MB
maximum_object_size 64 MB
collapsed_forwarding on
http_access allow all
shutdown_lifetime 0 seconds
refresh_pattern . 0 20% 4320
"""
        )
        self.proc = subprocess.Popen(["squid", "-N", "-f", str(conf)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for_port(self.port, self.proc, "squid", self.dir / "cache.log")

    def records(self):
        """(squid result code, bytes sent to the client, method, URL) for every request."""
        out = []
        if self.log.exists():
            for line in self.log.read_text().splitlines():
                f = line.split()
                if len(f) >= 7:
                    out.append((f[3], int(f[4]), f[5], f[6]))
        return out

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def make_packages(www: Path, count: int, size: int, seed: int) -> dict:
    """Packages p0..p{count-1}, each one stored file of random bytes; {file name: sha256}."""
    rnd = random.Random(seed)
    repo = www / "pkgs"
    repo.mkdir(parents=True)
    sums = {}
    for i in range(count):
        fn = f"p{i}-1.0-1.zelkor.zip"
        with zipfile.ZipFile(repo / fn, "w", zipfile.ZIP_STORED) as zf:
            zf.writestr(f"p{i}/data.bin", rnd.randbytes(size))
        sums[fn] = hashlib.sha256((repo / fn).read_bytes()).hexdigest()
        # Published a day ago, as files of a repository usually were: a proxy keeps an object
        # fresh for a share of its age.
        old = time.time() - 86400
        os.utime(repo / fn, (old, old))
    return sums


def run_fleet(exe: str, work: Path, clients: int, packages: int, size: int, seed: int,
              through_proxy: bool = True) -> dict:
    """One fleet run in `work`; without `through_proxy` the clients reach the fault layer
    directly, so that every request of theirs can fail."""
    www = work / "www"
    sums = make_packages(www, packages, size, seed)
    origin = Origin(www, work)
    faults = FaultLayer(origin.port, seed)
    proxy = Proxy() if through_proxy else None
    try:
        repo_url = f"http://127.0.0.1:{faults.port}/pkgs/"
        env = dict(os.environ, no_proxy="", NO_PROXY="", LANG="C.UTF-8")
        for name in ("HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"):
            env.pop(name, None)
        if proxy:
            env["http_proxy"] = f"http://127.0.0.1:{proxy.port}"
        names = [f"p{i}" for i in range(packages)]
        dirs = []
        for c in range(clients):
            d = work / f"client{c:02d}"
            (d / "c:" / "zelkor").mkdir(parents=True)
            (d / "c:" / "zelkor" / "repos.txt").write_text(repo_url + "\n")
            dirs.append(d)
        start = time.monotonic()
        procs = [subprocess.Popen([exe, "install", "-y", *names], cwd=d, env=env,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE) for d in dirs]
        outputs = [p.communicate(timeout=900) for p in procs]
        wall = time.monotonic() - start
        ok = 0
        failures = []
        retries = 0
        for d, p, (out, err) in zip(dirs, procs, outputs):
            log = (d / "c:" / "zelkor" / "zelkor.log").read_text(errors="replace")
            retries += len(re.findall(r"; attempt \d+ of \d+ in ", log))
            cache = d / "c:" / "zelkor" / "cache"
            right = all(
                (cache / fn).exists()
                and hashlib.sha256((cache / fn).read_bytes()).hexdigest() == digest
                for fn, digest in sums.items()
            )
            installed = json.loads((d / "c:" / "zelkor" / "installed.json").read_text()) \
                if (d / "c:" / "zelkor" / "installed.json").exists() else {}
            if p.returncode == 0 and right and len(installed) == packages:
                ok += 1
            else:
                failures.append(err.decode(errors="replace")[-800:])
        served = origin.records()
        per_file = {fn: sum(1 for r in served if r[0] == "GET" and r[1] == f"/pkgs/{fn}")
                    for fn in sums}
        ranged = sum(1 for r in served if r[0] == "GET" and r[4] not in ("", "-"))
        client_records = proxy.records() if proxy else []
        return {
            "clients": clients,
            "packages": packages,
            "package_bytes": size,
            "wall_s": round(wall, 2),
            "succeeded": ok,
            "retries": retries,
            "client_requests": len(client_records) if proxy else faults.counts["requests"],
            "origin_requests": len(served),
            "origin_ranged_gets": ranged,
            "origin_bytes": sum(r[3] for r in served),
            "client_bytes": sum(r[1] for r in client_records) if proxy
            else faults.counts["bytes_sent"],
            "origin_gets_per_file_max": max(per_file.values()),
            "origin_gets_per_file_mean": round(sum(per_file.values()) / len(per_file), 1),
            "proxy_results": dict(collections.Counter(r[0] for r in client_records)),
            "faults": dict(faults.counts),
            "failures": failures[:3],
        }
    finally:
        if proxy:
            proxy.close()
        faults.close()
        origin.close()


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--clients", type=int, default=50)
    ap.add_argument("--packages", type=int, default=10)
    ap.add_argument("--size-kib", type=int, default=1024)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    exe = os.path.abspath(os.environ.get("ZELKOR_EXE", str(REPO / "build" / "release" / "zelkor")))
    results = {}
    # The same fleet through squid, then straight to the failing relay (the peer it is set
    # against: what the origin and the clients go through without a caching proxy).
    for label, through in (("squid", True), ("direct", False)):
        work = Path(tempfile.mkdtemp(prefix="zelkor-fleet-"))
        try:
            results[label] = run_fleet(exe, work, args.clients, args.packages,
                                       args.size_kib * 1024, args.seed, through)
        finally:
            shutil.rmtree(work, ignore_errors=True)
    print(f"{args.clients} clients x {args.packages} packages of {args.size_kib} KiB")
    print(f"{'':28} {'squid':>14} {'direct':>14} {'squid/direct':>13}")
    for key in results["squid"]:
        a, b = results["squid"][key], results["direct"][key]
        if isinstance(a, (int, float)) and not isinstance(a, bool):
            ratio = f"{a / b:.3f}" if b else "-"
            print(f"{key:28} {a:>14} {b:>14} {ratio:>13}")
    for label, result in results.items():
        print(f"{label} faults: {result['faults']}")
        if label == "squid":
            print(f"squid results: {result['proxy_results']}")
        for failure in result["failures"]:
            print(f"{label} failure: {failure}")


if __name__ == "__main__":
    main()
