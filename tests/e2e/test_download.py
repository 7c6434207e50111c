"""The download stage and download_package_if_needed, driven through the bench_repos program
(built beside the zelkor binary) against the scriptable server and nginx."""

import os
import subprocess
from pathlib import Path

import pytest

import conftest
from http_server import http_server, nginx  # noqa: F401  (fixtures)

DRIVER = Path(conftest.EXE).parent / ("bench_repos" + Path(conftest.EXE).suffix)

pytestmark = pytest.mark.skipif(not DRIVER.exists(), reason=f"{DRIVER} is not built")

DATA = bytes(range(256)) * 40  # 10240 bytes, every offset distinguishable
NAME = "foo-1.0-1.zelkor.zip"


def driver(*args, cwd, timeout=60):
    proc = subprocess.run(
        conftest.RUNNER + [str(DRIVER), *args],
        cwd=cwd,
        capture_output=True,
        text=True,
        encoding="utf-8",
        errors="replace",
        timeout=timeout,
    )
    return proc.returncode, proc.stdout, proc.stderr


@pytest.fixture
def cache(tmp_path) -> Path:
    path = tmp_path / "cache"
    path.mkdir()
    return path


def download(cache: Path, *urls):
    return driver("download", str(cache), *urls, cwd=cache.parent)


def test_fresh_download_then_cached(cache, http_server):
    http_server.route(f"/repo/{NAME}", DATA)
    url = http_server.url(f"/repo/{NAME}")
    rc, out, err = download(cache, url)
    assert rc == 0, err
    assert out.splitlines() == [f"{cache}/{NAME}"]
    assert (cache / NAME).read_bytes() == DATA
    assert not (cache / (NAME + "_")).exists()
    assert f"downloading {url} to {cache}/{NAME}_" in err
    (request,) = http_server.requests
    assert request.method == "GET" and request.header("Range") is None

    # Served from the cache, for any URL with that file name, without a request.
    rc, out, err = download(cache, http_server.url(f"/other/{NAME}"))
    assert rc == 0, err
    assert f"using cached {cache}/{NAME}" in err
    assert len(http_server.requests) == 1


def test_local_path_is_returned_unchanged(cache, tmp_path):
    local = tmp_path / "repo" / NAME
    rc, out, err = download(cache, str(local))
    assert rc == 0, err
    assert out.splitlines() == [str(local)]
    assert list(cache.iterdir()) == []


def test_resume_with_range(cache, http_server):
    http_server.route(f"/{NAME}", DATA, accept_ranges=True)
    (cache / (NAME + "_")).write_bytes(DATA[:1000])
    rc, out, err = download(cache, http_server.url(f"/{NAME}"))
    assert rc == 0, err
    assert "resuming from 1000" in err
    assert (cache / NAME).read_bytes() == DATA
    head, get = http_server.requests
    assert head.method == "HEAD"
    assert get.method == "GET" and get.header("Range") == "bytes=1000-"


def test_cache_dir_beyond_260_characters(tmp_path, http_server):
    # A cache dir beyond MAX_PATH on Windows: the partial file is appended to (a resumed download)
    # and written anew (a fresh one) through the platform open, as every other file is.
    deep = tmp_path.joinpath(*(f"level{i:02d}_" + "d" * 40 for i in range(6)))
    deep.mkdir(parents=True)
    assert len(str(deep / NAME)) > 300
    other = "bar-1.0-1.zelkor.zip"
    http_server.route(f"/{NAME}", DATA, accept_ranges=True)
    http_server.route(f"/{other}", DATA[::-1])
    (deep / (NAME + "_")).write_bytes(DATA[:1000])
    # From a short working directory: Wine cannot start in one this deep.
    urls = (http_server.url(f"/{NAME}"), http_server.url(f"/{other}"))
    rc, out, err = driver("download", str(deep), *urls, cwd=tmp_path)
    assert rc == 0, err
    assert "resuming from 1000" in err
    assert (deep / NAME).read_bytes() == DATA
    assert (deep / other).read_bytes() == DATA[::-1]
    assert sorted(p.name for p in deep.iterdir()) == sorted([NAME, other])


@pytest.mark.parametrize(
    "route, ranged",
    [
        (dict(accept_ranges=False), False),
        (dict(accept_ranges=True, head_status=405), False),
        # Announces ranges, then answers the ranged GET with 200 and the whole file.
        (dict(accept_ranges=True, honour_range=False), True),
    ],
    ids=["no-accept-ranges", "head-rejected", "200-instead-of-206"],
)
def test_partial_file_started_over(cache, http_server, route, ranged):
    http_server.route(f"/{NAME}", DATA, **route)
    # Wrong bytes: appending to them would corrupt the file.
    (cache / (NAME + "_")).write_bytes(b"\xee" * 3000)
    rc, out, err = download(cache, http_server.url(f"/{NAME}"))
    assert rc == 0, err
    assert (cache / NAME).read_bytes() == DATA
    get = http_server.requests[-1]
    assert (get.header("Range") == "bytes=3000-") == ranged


@pytest.mark.parametrize(
    "route, partial, message",
    [
        (dict(status=404), None, "Failed to download file: 404 Not Found"),
        (
            dict(accept_ranges=True, status=206, headers={"Content-Range": "bytes 5-10239/10240"}),
            DATA[:1000],
            "Failed to download file: unexpected Content-Range bytes 5-10239/10240",
        ),
    ],
    ids=["404", "wrong-content-range"],
)
def test_download_failures(cache, http_server, route, partial, message):
    http_server.route(f"/{NAME}", DATA, **route)
    if partial is not None:
        (cache / (NAME + "_")).write_bytes(partial)
    rc, out, err = download(cache, http_server.url(f"/{NAME}"))
    assert rc == 1
    assert message in err
    assert not (cache / NAME).exists()
    # A partial file is left as it was; none is created for a refused download.
    if partial is None:
        assert not (cache / (NAME + "_")).exists()
    else:
        assert (cache / (NAME + "_")).read_bytes() == partial


def test_broken_download_resumes(cache, http_server):
    http_server.route(f"/{NAME}", DATA, accept_ranges=True, cut_after=4096)
    url = http_server.url(f"/{NAME}")
    rc, out, err = driver("--retries", "0", "download", str(cache), url, cwd=cache.parent)
    assert rc == 1
    assert (cache / (NAME + "_")).read_bytes() == DATA[:4096]

    http_server.route(f"/{NAME}", DATA, accept_ranges=True)
    rc, out, err = download(cache, url)
    assert rc == 0, err
    assert "resuming from 4096" in err
    assert (cache / NAME).read_bytes() == DATA


def test_stage_keeps_input_order_and_fails_with_a_download_error(cache, http_server):
    names = [f"p{i}-1-1.zelkor.zip" for i in range(4)]
    for i, name in enumerate(names):
        # The first answers last.
        http_server.route(f"/{name}", name.encode() * 100, delay=0.2 * (3 - i))
    urls = [http_server.url(f"/{name}") for name in names]
    rc, out, err = download(cache, *urls)
    assert rc == 0, err
    assert out.splitlines() == [f"{cache}/{name}" for name in names]

    http_server.route("/bad-1-1.zelkor.zip", status=500)
    http_server.route("/late-1-1.zelkor.zip", b"late", delay=0.5)
    rc, out, err = driver("--retries", "0", "download", str(cache), http_server.url("/bad-1-1.zelkor.zip"),
                          http_server.url("/late-1-1.zelkor.zip"), cwd=cache.parent)
    assert rc == 1
    assert "Failed to download file: 500 Internal Server Error" in err
    # The running download was let finish.
    assert (cache / "late-1-1.zelkor.zip").read_bytes() == b"late"


def test_credentials_hidden_in_log(cache, http_server):
    http_server.route(f"/{NAME}", DATA)
    url = http_server.url(f"/{NAME}").replace("http://", "http://me:pa55@")
    rc, out, err = download(cache, url)
    assert rc == 0, err
    assert "me:***@127.0.0.1" in err
    assert "pa55" not in err + out


def test_nginx_resumed_download(cache, nginx):
    (nginx.root / NAME).write_bytes(DATA * 10)
    (cache / (NAME + "_")).write_bytes((DATA * 10)[:12345])
    rc, out, err = download(cache, nginx.url(f"/{NAME}"))
    assert rc == 0, err
    assert "resuming from 12345" in err
    assert (cache / NAME).read_bytes() == DATA * 10


@pytest.mark.parametrize(
    "route, ok",
    [
        (dict(delay=2.5), False),  # no headers within the wait
        (dict(stall=(100, 2.5)), False),  # the body stops
        (dict(trickle=(64, 0.3)), True),  # slow but steady: longer than the wait in total
    ],
    ids=["headers-late", "body-stalls", "slow-but-steady"],
)
def test_idle_timeout(tmp_path, http_server, route, ok):
    http_server.route("/slow", DATA[:640], **route)
    rc, out, err = driver("--idle-ms", "1000", "get", http_server.url("/slow"), cwd=tmp_path)
    if ok:
        assert rc == 0, err
        assert out.split() == ["200", "640"]
    else:
        assert rc == 1
        assert "Timeout was reached" in err


@pytest.mark.parametrize(
    "route, partial, requests",
    [
        # The HEAD answer's Content-Length is the partial file's size: no GET at all.
        (dict(accept_ranges=False), DATA, ["HEAD"]),
        (dict(accept_ranges=True), DATA, ["HEAD"]),
        # No length on HEAD: the ranged GET is answered 416 with "bytes */10240".
        (dict(accept_ranges=True, content_length=False), DATA, ["HEAD", "GET"]),
    ],
    ids=["head-length", "head-length-ranges", "416-content-range"],
)
def test_complete_partial_file_is_finished(cache, http_server, route, partial, requests):
    http_server.route(f"/{NAME}", DATA, **route)
    (cache / (NAME + "_")).write_bytes(partial)
    rc, out, err = download(cache, http_server.url(f"/{NAME}"))
    assert rc == 0, err
    assert (cache / NAME).read_bytes() == DATA
    assert not (cache / (NAME + "_")).exists()
    assert "already holds the whole file" in err
    assert [r.method for r in http_server.requests] == requests


def test_416_of_another_size_starts_over(cache, http_server):
    http_server.route(f"/{NAME}", DATA, accept_ranges=True, content_length=False)
    (cache / (NAME + "_")).write_bytes(b"\xee" * 12000)  # longer than the file
    rc, out, err = download(cache, http_server.url(f"/{NAME}"))
    assert rc == 0, err
    assert (cache / NAME).read_bytes() == DATA
    head, ranged, fresh = http_server.requests
    assert ranged.header("Range") == "bytes=12000-"
    assert fresh.header("Range") is None


def test_nginx_complete_partial_file(cache, nginx):
    (nginx.root / NAME).write_bytes(DATA * 10)
    (cache / (NAME + "_")).write_bytes(DATA * 10)
    rc, out, err = download(cache, nginx.url(f"/{NAME}"))
    assert rc == 0, err
    assert (cache / NAME).read_bytes() == DATA * 10


@pytest.mark.parametrize("partial", [None, DATA[:1000]], ids=["fresh", "resumed"])
def test_unrequested_content_encoding_is_refused(cache, http_server, partial):
    import gzip

    http_server.route(f"/{NAME}", gzip.compress(DATA), accept_ranges=True, honour_range=False,
                      headers={"Content-Encoding": "gzip"})
    if partial is not None:
        (cache / (NAME + "_")).write_bytes(partial)
    url = http_server.url(f"/{NAME}")
    rc, out, err = download(cache, url)
    assert rc == 1
    assert f"GET {url}: the server sent the body with Content-Encoding gzip, which was not asked for" in err
    assert not (cache / NAME).exists()
    # The partial file is left as it was (none is made for a fresh download).
    if partial is None:
        assert not (cache / (NAME + "_")).exists()
    else:
        assert (cache / (NAME + "_")).read_bytes() == partial
    assert all(r.header("Accept-Encoding") is None for r in http_server.requests)


@pytest.mark.parametrize("command", ["download", "list"])
def test_transfer_below_the_low_speed_limit_fails(cache, http_server, command):
    # 64 bytes every 0.2 s: 320 bytes a second, never idle for long, far below 1 KiB/s.
    body = DATA if command == "download" else (b"<a href='x-1-1.zelkor.zip'>" + b" " * 10000)
    http_server.route(f"/{NAME}", body, accept_ranges=True, trickle=(64, 0.2))
    url = http_server.url(f"/{NAME}")
    args = ["download", str(cache), url] if command == "download" else ["list", url]
    rc, out, err = driver("--retries", "0", "--low-speed-ms", "1500", *args, cwd=cache.parent)
    assert rc == 1
    assert f"GET {url}: the transfer was too slow (below 1024 bytes a second for 1.5 seconds)" in err
    if command == "download":
        # Kept for resuming.
        kept = (cache / (NAME + "_")).read_bytes()
        assert 0 < len(kept) < len(DATA) and DATA.startswith(kept)


def test_fast_transfer_passes_a_short_low_speed_limit(cache, nginx):
    (nginx.root / NAME).write_bytes(DATA * 1000)
    rc, out, err = driver("--low-speed-ms", "300", "download", str(cache), nginx.url(f"/{NAME}"),
                          cwd=cache.parent)
    assert rc == 0, err
    assert (cache / NAME).read_bytes() == DATA * 1000
