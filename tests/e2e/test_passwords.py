"""A password in a repository address is sent to the server and shown nowhere: every command
that can print an address (text, JSON, either stream, the log) masks it."""

import zipfile

from http_server import free_port, http_server  # noqa: F401  (fixture)
from pkgtools import make_zip

SECRET = "s3cr3tPW"


def test_password_is_shown_by_no_command(sandbox, http_server, tmp_path):
    old = make_zip(tmp_path / "old.zip", {"foo/a.txt": "1\n"}).read_bytes()
    new = make_zip(tmp_path / "new.zip", {"foo/a.txt": "2\n"}, compression=zipfile.ZIP_STORED)
    new = new.read_bytes()
    http_server.route(
        "/repo",
        '<a href="foo-1.0-1.zelkor.zip">.</a><a href="foo-2.0-1.zelkor.zip">.</a>'
        '<a href="gone-1-1.zelkor.zip">.</a><a href="busy-1-1.zelkor.zip">.</a>',
    )
    http_server.route("/repo/foo-1.0-1.zelkor.zip", old)
    http_server.route("/repo/foo-2.0-1.zelkor.zip", new)
    # Always busy, with no wait asked: every retry is made at once and the last one fails.
    http_server.route("/repo/busy-1-1.zelkor.zip", b"", status=503, headers={"Retry-After": "0"})
    repo = http_server.url("/repo").replace("http://", f"http://me:{SECRET}@")
    sandbox.write_repos(repo)
    masked = http_server.url("/repo/").replace("http://", "http://me:***@")

    shown = []

    def run(*args, status=0):
        r = sandbox.run("--debug", *args, input="y\n")
        assert r.returncode == status, (args, r.stdout, r.stderr)
        shown.append(r.stdout + r.stderr)
        return r

    run("list_available")
    run("list_available", "foo", "--json")
    assert masked + "foo-2.0-1.zelkor.zip" in run("info", "foo").stdout
    assert masked + "foo-2.0-1.zelkor.zip" in run("info", "foo", "--json").stdout
    run("search", "foo")
    assert masked + "foo-2.0-1.zelkor.zip" in run("search", "foo", "--json").stdout
    assert masked in run("install", "--dry-run", "foo-1.0-1").stdout
    run("install", "-y", "foo-1.0-1")
    run("list_updates")
    assert masked in run("list_updates", "--json").stdout
    assert masked in run("update", "--dry-run", "foo").stdout
    # A damaged cached copy is fetched again, naming where from.
    (sandbox.root / "cache" / "foo-2.0-1.zelkor.zip").write_bytes(new[: len(new) // 2])
    assert "downloading it again from " + masked in run("update", "-y", "foo").stderr
    # Failures name the address.
    r = run("install", "-y", "gone", status=101)
    assert "Failed to download file: 404 Not Found" in r.stderr.splitlines()
    assert f"caused by: GET {masked}gone-1-1.zelkor.zip" in r.stderr.splitlines()
    r = run("install", "-y", "busy", status=101)
    assert "Failed to download file: 503 Service Unavailable" in r.stderr.splitlines()
    # A mirror taking over, and an optional repository left out, name both addresses.
    http_server.route("/repo2", '<a href="gone-1-1.zelkor.zip">.</a>')
    http_server.route("/repo2/gone-1-1.zelkor.zip", make_zip(tmp_path / "g.zip", {"g/a": "a"}).read_bytes())
    mirror = http_server.url("/repo2").replace("http://", f"http://me:{SECRET}@")
    sandbox.write_repos(repo, mirror)
    r = run("install", "-y", "gone")
    assert f"trying {masked[:-5]}repo2/gone-1-1.zelkor.zip" in r.stderr
    dead = f"http://me:{SECRET}@127.0.0.1:{free_port()}/"
    sandbox.write_repos(repo, f"{dead} optional")
    r = run("list_available", "--retries", "0")
    assert "warning: the optional repository http://me:***@127.0.0.1:" in r.stderr
    sandbox.write_repos(repo + "/missing")
    r = run("list_available", status=101)
    assert "Failed to download listing: 404 Not Found" in r.stderr.splitlines()
    assert f"caused by: GET {masked}missing" in r.stderr.splitlines()
    sandbox.write_repos(f"http://me:{SECRET}@127.0.0.1:1/")
    r = run("search", "x", "--retries", "0", status=101)
    assert "http://me:***@127.0.0.1:1/" in r.stderr

    assert all(r.header("Authorization") for r in http_server.requests)
    assert SECRET not in "\n".join(shown) + sandbox.log()
