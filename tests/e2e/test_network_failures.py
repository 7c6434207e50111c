"""Networks that fail: bodies without end, transient failures tried again, mirrors taking over a
download, and optional repositories that cannot be listed."""

import resource
import subprocess
import time
import zipfile

import pytest

import conftest
from http_server import free_port, http_server  # noqa: F401  (fixture)
from pkgtools import make_zip
from test_download import DATA, NAME, cache, download, driver  # noqa: F401  (fixture)

BUSY = {"Retry-After": "0"}  # a transient answer that asks for no wait


def page(*names):
    return "".join(f'<a href="{n}">{n}</a>' for n in names)


def peak_child_rss_mib():
    return resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024


def run_alone(sandbox, *args):
    """Runs zelkor as the only child measured: a fresh Python process waits for it, so that the
    peak memory reported is that of this run."""
    cmd = conftest.RUNNER + [conftest.EXE, *args]
    code = (
        "import resource, subprocess, sys\n"
        "p = subprocess.run(sys.argv[1:], capture_output=True, text=True, errors='replace')\n"
        "sys.stdout.write(p.stderr)\n"
        "print(f'\\nRC {p.returncode} RSS {resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss}')\n"
    )
    out = subprocess.run(
        ["/usr/bin/python3", "-c", code, *cmd], cwd=sandbox.path, capture_output=True, text=True,
        timeout=300,
    ).stdout
    head, _, tail = out.rpartition("\nRC ")
    rc, _, rss = tail.split()
    return int(rc), head, int(rss) / 1024


def test_endless_listing_is_cut_at_64_mib(sandbox, http_server):
    http_server.route("/repo", page("foo-1-1.zelkor.zip") * 1000, endless=True)
    sandbox.write_repos(http_server.url("/repo"))
    if conftest.UNDER_WINE:
        # Wine's own memory would be counted with the program's.
        r = sandbox.run("list_available")
        rc, err, rss = r.returncode, r.stderr, 0
    else:
        rc, err, rss = run_alone(sandbox, "list_available")
    assert rc == 101
    assert f"GET {http_server.url('/repo')}: the listing page is larger than the limit of 64 MiB" in err
    # Bounded, where it grew by gigabytes before the limit.
    assert rss < (400 if conftest.SANITIZED else 100)


def test_endless_download_is_cut_and_removed(cache, http_server):
    http_server.route(f"/{NAME}", DATA, endless=True)
    url = http_server.url(f"/{NAME}")
    cmd = ["--max-unsized", str(30 << 20), "download", str(cache), url]
    before = peak_child_rss_mib()
    rc, out, err = driver(*cmd, cwd=cache.parent)
    assert rc == 1
    assert (
        f"GET {url}: the body is longer than the limit of {30 << 20} bytes for a body without a "
        "length; the partial file was removed" in err
    )
    assert list(cache.iterdir()) == []
    if not conftest.UNDER_WINE and before < 100:
        assert peak_child_rss_mib() < (400 if conftest.SANITIZED else 100)


def test_giant_response_header_is_named(cache, http_server):
    http_server.route(f"/{NAME}", DATA, headers={"X-Big": "a" * (200 << 10)})
    rc, out, err = download(cache, http_server.url(f"/{NAME}"))
    assert rc == 1
    assert "the response headers are larger than the HTTP library's limit (100 KiB a line" in err


@pytest.mark.parametrize(
    "failure",
    [dict(status=s, headers=BUSY) for s in (408, 429, 500, 502, 503, 504)]
    + [dict(cut_after=3000, accept_ranges=True), dict(stall=(100, 3), accept_ranges=True)],
    ids=["408", "429", "500", "502", "503", "504", "reset", "timeout"],
)
def test_transient_failure_is_tried_again(cache, http_server, failure):
    route = http_server.route(f"/{NAME}", DATA, accept_ranges=True)
    # A status twice; a broken body once (the HEAD asking where to go on would take the second).
    route.failures = [failure, failure] if "status" in failure else [failure]
    rc, out, err = driver("--idle-ms", "1000", "download", str(cache), http_server.url(f"/{NAME}"),
                          cwd=cache.parent)
    assert rc == 0, err
    assert (cache / NAME).read_bytes() == DATA
    assert ("attempt 3 of 4" in err) == ("status" in failure)
    assert "attempt 2 of 4" in err and "attempt 4 of 4" not in err
    gets = [r.header("Range") for r in http_server.requests if r.method == "GET"]
    if "cut_after" in failure:
        # A broken download goes on from where it stopped.
        assert gets == [None, "bytes=3000-"]


def test_failure_kept_after_the_last_attempt(sandbox, http_server):
    http_server.route("/repo", page(NAME))
    http_server.route(f"/repo/{NAME}", status=503, headers=BUSY)
    sandbox.write_repos(http_server.url("/repo"))
    r = sandbox.run("install", "-y", "foo")
    assert r.returncode == 101
    assert r.stderr.splitlines()[-3:] == [
        "Failed to download file: 503 Service Unavailable",
        f"caused by: GET {http_server.url('/repo/' + NAME)}",
        "caused by: gave up after 4 attempts",
    ]
    assert len(http_server.requests_for(f"/repo/{NAME}")) == 4
    assert sandbox.log().count("attempt ") == 3

    http_server.requests.clear()
    r = sandbox.run("install", "-y", "--retries", "0", "foo")
    assert r.stderr.splitlines()[-1] == "caused by: gave up after 1 attempt (--retries 0)"
    assert len(http_server.requests_for(f"/repo/{NAME}")) == 1
    # A status that asking again cannot mend is not asked again.
    http_server.route(f"/repo/{NAME}", status=404)
    r = sandbox.run("install", "-y", "foo")
    assert r.error == "Failed to download file: 404 Not Found"
    assert len(http_server.requests_for(f"/repo/{NAME}")) == 2


def test_listing_starts_over_and_connection_refused_is_retried(sandbox, http_server):
    route = http_server.route("/repo", page("foo-1-1.zelkor.zip"))
    route.failures = [dict(status=502, headers=BUSY), dict(cut_after=5, content_length=True)]
    sandbox.write_repos(http_server.url("/repo"))
    assert sandbox.ok("list_available").stdout.split() == ["foo"]
    assert len(http_server.requests_for("/repo")) == 3

    sandbox.write_repos("http://127.0.0.1:1/")
    start = time.monotonic()
    r = sandbox.run("list_available", "--retries", "1")
    assert r.returncode == 101
    assert time.monotonic() - start >= 0.75  # the wait before the retry: 1 s less a quarter
    assert "caused by: gave up after 2 attempts" in r.stderr.splitlines()


def test_retry_after_is_honoured(cache, http_server):
    route = http_server.route(f"/{NAME}", DATA)
    route.failures = [dict(status=429, headers={"Retry-After": "2"})]
    start = time.monotonic()
    rc, out, err = download(cache, http_server.url(f"/{NAME}"))
    assert rc == 0, err
    assert time.monotonic() - start >= 2
    assert "attempt 2 of 4 in 2.0 s" in err


def test_partial_longer_than_the_file_is_downloaded_again(cache, http_server):
    # The server announces the length but ignores ranges: a partial file that is not shorter
    # than the file is not the file.
    http_server.route(f"/{NAME}", DATA, accept_ranges=False)
    (cache / (NAME + "_")).write_bytes(b"\xee" * (len(DATA) + 1))
    rc, out, err = download(cache, http_server.url(f"/{NAME}"))
    assert rc == 0, err
    assert (cache / NAME).read_bytes() == DATA
    assert [r.method for r in http_server.requests] == ["HEAD", "GET"]


@pytest.mark.parametrize("same_length", [True, False], ids=["same-length", "other-length"])
def test_mirror_takes_over(sandbox, http_server, tmp_path, same_length):
    data = make_zip(tmp_path / "foo.zip", {"foo/a.txt": "a\n" * 5000}, compression=zipfile.ZIP_STORED)
    data = data.read_bytes()
    http_server.route("/a", page(NAME))
    http_server.route("/b", page(NAME))
    # The first repository breaks off after 300 bytes every time.
    http_server.route(f"/a/{NAME}", data, accept_ranges=True, cut_after=300)
    mirror = data if same_length else data + b"\0"
    http_server.route(f"/b/{NAME}", mirror, accept_ranges=True)
    sandbox.write_repos(http_server.url("/a"), http_server.url("/b"))
    r = sandbox.run("install", "-y", "--retries", "0", "foo")
    assert f"trying {http_server.url('/b/' + NAME)}" in r.stderr
    (get,) = [q for q in http_server.requests_for(f"/b/{NAME}") if q.method == "GET"]
    if same_length:
        assert r.returncode == 0, r.stderr
        assert get.header("Range") == "bytes=300-"
        assert (sandbox.prefix / "foo" / "a.txt").read_text() == "a\n" * 5000
    else:
        # Another length is another file: started over (and then refused as a damaged archive).
        assert get.header("Range") is None


def test_optional_repository_that_cannot_be_listed(sandbox, http_server):
    http_server.route("/repo", page("foo-1-1.zelkor.zip"))
    dead = f"http://127.0.0.1:{free_port()}/"
    sandbox.write_repos(f"{dead} optional", http_server.url("/repo"))
    r = sandbox.ok("list_available", "--retries", "0")
    assert r.stdout.split() == ["foo"]
    assert f"warning: the optional repository {dead} (c:/zelkor/repos.txt:1) could not be listed" in r.stderr
    r = sandbox.run("install", "-y", "--retries", "0", "bar")
    assert r.error == "unable to find url for package bar"
    assert r.stderr.splitlines()[-1] == f"caused by: these optional repositories could not be listed: {dead}"

    sandbox.write_repos(dead, http_server.url("/repo"))
    r = sandbox.run("list_available", "--retries", "0")
    assert r.returncode == 101
    assert (
        f"caused by: c:/zelkor/repos.txt:1: the repository {dead} could not be listed; the word "
        "optional after it lets zelkor go on without it" in r.stderr.splitlines()
    )
