"""Downloads and the cache mend themselves: a damaged cached archive from a web repository is
thrown away and fetched again once; a file of a directory repository is never deleted."""

import json
import zipfile

import pytest

from http_server import http_server, nginx  # noqa: F401  (fixtures)
from pkgtools import make_zip

FN = "foo-1.0-1.zelkor.zip"
PAYLOAD = bytes(range(256)) * 64  # stored as is, so that a byte of it can be changed
FILES = {"foo/data.bin": PAYLOAD, "foo/readme.txt": "hello\n"}


def good_archive(path):
    return make_zip(path, FILES, compression=zipfile.ZIP_STORED).read_bytes()


def damage(data: bytes, how: str) -> bytes:
    if how == "truncated":
        return data[: len(data) // 2]
    if how == "no-end-record":
        return data[: len(data) - 22]
    at = data.find(PAYLOAD) + 1000  # a byte of the stored file: its CRC no longer matches
    return data[:at] + bytes([data[at] ^ 0xFF]) + data[at + 1 :]


def installed(sandbox):
    return json.loads(sandbox.installed_json().read_text())


@pytest.mark.parametrize("how", ["truncated", "no-end-record", "crc"])
@pytest.mark.parametrize("command", ["install", "update"])
def test_damaged_cached_file_is_fetched_again(sandbox, nginx, how, command):
    data = good_archive(nginx.root / FN)
    cache = sandbox.root / "cache"
    cache.mkdir()
    if command == "update":
        old = sandbox.path / "old"
        make_zip(old / "foo-0.9-1.zelkor.zip", {"foo/readme.txt": "old\n"})
        sandbox.write_repos("old")
        sandbox.ok("install", "-y", "foo")
    (cache / FN).write_bytes(damage(data, how))
    sandbox.write_repos(nginx.url())
    r = sandbox.ok(command, "-y", "foo")
    assert "the cached file " in r.stderr and f"cache/{FN} is damaged and was removed" in r.stderr
    assert f"downloading it again from {nginx.url()}/{FN}" in r.stderr
    assert (cache / FN).read_bytes() == data
    assert installed(sandbox)["foo"]["version"] == "1.0-1"
    assert (sandbox.prefix / "foo" / "data.bin").read_bytes() == PAYLOAD


def test_still_damaged_after_fetching_again(sandbox, http_server):
    data = damage(good_archive(sandbox.path / "good" / FN), "crc")
    http_server.route(f"/repo/{FN}", data)
    http_server.route("/repo", f'<a href="{FN}">')
    url = http_server.url(f"/repo/{FN}")
    sandbox.write_repos(http_server.url("/repo"))
    r = sandbox.run("install", "-y", "foo")
    assert r.returncode == 101
    assert f"{FN} downloaded from {url} is damaged, also after downloading it again" in r.stderr
    # Fetched twice: the first download and the one fresh try.
    assert len([q for q in http_server.requests_for(f"/repo/{FN}") if q.method == "GET"]) == 2
    assert not (sandbox.root / "cache" / FN).exists()
    assert not sandbox.installed_json().exists() or "foo" not in installed(sandbox)


def test_damaged_file_of_a_directory_repository_is_kept(sandbox):
    repo = sandbox.dir_repo()
    data = damage(good_archive(repo / FN), "truncated")
    (repo / FN).write_bytes(data)
    r = sandbox.run("install", "-y", "foo")
    assert r.returncode == 101
    assert f"repo/{FN}: damaged zip archive" in r.stderr.replace("\\", "/")
    assert "downloading it again" not in r.stderr
    assert (repo / FN).read_bytes() == data


def test_damaged_cached_file_offline_is_kept(sandbox, nginx):
    data = good_archive(nginx.root / FN)
    cache = sandbox.root / "cache"
    cache.mkdir()
    (cache / FN).write_bytes(damage(data, "truncated"))
    sandbox.write_repos(nginx.url())
    # Offline no web repository is listed, so there is nothing to fetch it from again.
    r = sandbox.run("install", "-y", "--offline", "foo")
    assert r.returncode == 101
    assert f"{FN}: damaged zip archive" in r.stderr
    assert (cache / FN).exists()
