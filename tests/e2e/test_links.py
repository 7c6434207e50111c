"""Listing pages as real web servers write them: Apache-style directory pages with their own
href encoding, release pages of absolute, scheme-relative and root-relative links, <base href>,
and links that are never followed."""

import json
from pathlib import Path

import pytest

from http_server import http_server, nginx  # noqa: F401  (fixtures)
from pkgtools import make_zip

def pkg(path: Path) -> Path:
    """A package archive at `path` whose one file lies in a folder named after the file."""
    return make_zip(path, {f"{path.name.split('-')[0]}/readme.txt": "hi\n"})


def apache_row(href: str, text: str) -> str:
    # mod_autoindex writes the name HTML-escaped ("&" as "&amp;") in a double-quoted href and
    # leaves "'" as it is.
    return (
        '<tr><td valign="top"><img src="/icons/compressed.gif" alt="[   ]"></td>'
        f'<td><a href="{href}">{text}</a></td><td align="right">2026-12-21 10:00  </td>'
        '<td align="right">1.2K</td><td>&nbsp;</td></tr>'
    )


def apache_page(*rows: str) -> str:
    return (
        "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 3.2 Final//EN\">\n<html>\n<head>\n"
        "<title>Index of /repo</title>\n</head>\n<body>\n<h1>Index of /repo</h1>\n<table>\n"
        '<tr><th valign="top"><img src="/icons/blank.gif" alt="[ICO]"></th>'
        '<th><a href="?C=N;O=D">Name</a></th><th><a href="?C=M;O=A">Last modified</a></th></tr>\n'
        '<tr><td valign="top"><img src="/icons/back.gif" alt="[PARENTDIR]"></td>'
        '<td><a href="/">Parent Directory</a></td></tr>\n' + "\n".join(rows) + "\n</table>\n</body></html>\n"
    )


def test_apache_style_page(sandbox, http_server):
    names = ["quote's-1.0-1.zelkor.zip", "r&d-1.0-1.zelkor.zip", "plain-1.0-1.zelkor.zip"]
    rows = [apache_row(n.replace("&", "&amp;"), n.replace("&", "&amp;")) for n in names]
    http_server.route("/repo", apache_page(*rows))
    for n in names:
        http_server.route(f"/repo/{n}", pkg(sandbox.path / "files" / n).read_bytes())
    sandbox.write_repos(http_server.url("/repo"))
    r = sandbox.ok("list_available")
    assert r.stdout.splitlines() == ["plain", "quote's", "r&d"]
    sandbox.ok("install", "-y", "r&d")
    assert [q.path for q in http_server.requests if q.method == "GET"][-1] == "/repo/r&d-1.0-1.zelkor.zip"
    assert (sandbox.root / "cache" / "r&d-1.0-1.zelkor.zip").exists()
    assert "r&d" in json.loads(sandbox.installed_json().read_text())


def test_page_of_absolute_links(sandbox, http_server, nginx):
    # A release page on one server whose links lead to files on another.
    pkg(nginx.root / "files" / "abs-1.0-1.zelkor.zip")
    pkg(nginx.root / "files" / "up-2.0-1.zelkor.zip")
    pkg(nginx.root / "root-3.0-1.zelkor.zip")
    host = nginx.url().split("://", 1)[1]
    http_server.route(
        "/releases",
        "<html><body>"
        f'<a href="{nginx.url("/files/abs-1.0-1.zelkor.zip")}">abs</a>'
        f'<a href="HTTP://{host}/files/sub/../up-2.0-1.zelkor.zip">up</a>'
        f'<a href="//{host}/root-3.0-1.zelkor.zip">scheme-relative</a>'
        "</body></html>",
    )
    sandbox.write_repos(http_server.url("/releases"))
    r = sandbox.ok("list_available")
    assert r.stdout.splitlines() == ["abs", "root", "up"]
    sandbox.ok("install", "-y", "abs", "up", "root")
    for fn in ["abs-1.0-1.zelkor.zip", "up-2.0-1.zelkor.zip", "root-3.0-1.zelkor.zip"]:
        assert (sandbox.root / "cache" / fn).exists()


def test_root_relative_links_and_base_href(sandbox, http_server, nginx):
    pkg(nginx.root / "dl" / "based-1.0-1.zelkor.zip")
    http_server.route("/site/page", '<a href="/files/rooted-1.0-1.zelkor.zip">')
    http_server.route("/files/rooted-1.0-1.zelkor.zip", pkg(sandbox.path / "r" / "rooted-1.0-1.zelkor.zip").read_bytes())
    http_server.route("/based", f'<head><base href="{nginx.url("/ignored/")}"></head><a href="/dl/based-1.0-1.zelkor.zip">')
    sandbox.write_repos(http_server.url("/site/page"), http_server.url("/based"))
    r = sandbox.ok("list_available")
    assert r.stdout.splitlines() == ["based", "rooted"]
    sandbox.ok("install", "-y", "based", "rooted")
    assert (sandbox.root / "cache" / "based-1.0-1.zelkor.zip").exists()
    assert (sandbox.root / "cache" / "rooted-1.0-1.zelkor.zip").exists()


def test_links_never_followed_are_skipped_with_a_debug_record(sandbox, http_server):
    long_link = "a" * 9000 + "-1-1.zelkor.zip"
    http_server.route(
        "/repo",
        '<a href="javascript:get(\'x-1-1.zelkor.zip\')//x-1-1.zelkor.zip">'
        '<a href="file:///etc/f-1-1.zelkor.zip">'
        '<a href="/get?f=/q-1-1.zelkor.zip">'
        f'<a href="{long_link}">'
        '<a href="ok-1-1.zelkor.zip">',
    )
    sandbox.write_repos(http_server.url("/repo"))
    r = sandbox.ok("list_available")
    assert r.stdout.splitlines() == ["ok"]
    log = sandbox.log()
    assert "only http and https links are followed" in log
    assert "skipping link file:///etc/f-1-1.zelkor.zip of " in log
    assert "the link has a query or fragment" in log
    assert "the link is longer than 8 KiB" in log
    assert len(max(log.splitlines(), key=len)) < 1000  # the long link is shortened in the record


def test_password_of_an_absolute_link_is_never_shown(sandbox, http_server):
    target = http_server.url("/f/x-1-1.zelkor.zip").replace("http://", "http://me:pa55@")
    http_server.route("/repo", f'<a href="{target}">')
    http_server.route("/f/x-1-1.zelkor.zip", pkg(sandbox.path / "x" / "x-1-1.zelkor.zip").read_bytes())
    sandbox.write_repos(http_server.url("/repo"))
    r = sandbox.ok("--debug", "install", "-y", "x")
    get = [q for q in http_server.requests if q.path == "/f/x-1-1.zelkor.zip"][-1]
    assert get.header("Authorization") == "Basic bWU6cGE1NQ=="  # me:pa55
    assert "me:***@127.0.0.1" in sandbox.log()
    assert "pa55" not in sandbox.log() + r.stdout + r.stderr


def test_proxy_that_cannot_be_reached_is_named(sandbox, http_server):
    from http_server import free_port

    http_server.route("/repo", '<a href="x-1-1.zelkor.zip">')
    proxy = f"http://pu:ps3cret@127.0.0.1:{free_port()}"
    sandbox.write_repos(http_server.url("/repo"))
    env = {"http_proxy": proxy, "HTTP_PROXY": proxy, "no_proxy": "", "NO_PROXY": ""}
    r = sandbox.run("list_available", "--retries", "0", env=env)
    assert r.returncode == 101
    shown = proxy.replace("ps3cret", "***")
    assert f"cannot reach the proxy {shown}" in r.stderr
    assert "ps3cret" not in r.stderr + sandbox.log()
    # A host the NO_PROXY list names is reached directly, and its failures are its own.
    env.update(no_proxy="127.0.0.1", NO_PROXY="127.0.0.1")
    assert sandbox.ok("list_available", env=env).stdout.splitlines() == ["x"]


def test_escaped_names_upper_case_attributes_and_base_href(sandbox, http_server):
    # Attribute names in any letter case; names percent-escaped as most servers write them.
    http_server.route(
        "/rel/",
        '<A HREF="with%20space-1.0-1.zelkor.zip">a</A>'
        "<a Href='r%26d-1.0-1.zelkor.zip'>b</a>"
        '<a href="a%2Fb-1.0-1.zelkor.zip">slash</a>'
        '<a href="c%1bx-1.0-1.zelkor.zip">escape</a>'
        '<a href="\x1b[2J/raw-1.0-1.zelkor.zip">raw</a>',
    )
    for n in ["with%20space-1.0-1.zelkor.zip", "r%26d-1.0-1.zelkor.zip"]:
        http_server.route(f"/rel/{n}", pkg(sandbox.path / "files" / n).read_bytes())
    # A relative name below a <base href> lies where a browser finds it.
    http_server.route("/based", '<head><BASE HREF="/files/v2/"></head><a href="based-1.0-1.zelkor.zip">')
    http_server.route("/files/v2/based-1.0-1.zelkor.zip", pkg(sandbox.path / "files" / "based-1.0-1.zelkor.zip").read_bytes())
    # The repository line ends in "/": no "/" is doubled.
    sandbox.write_repos(http_server.url("/rel/"), http_server.url("/based"))
    r = sandbox.ok("--debug", "list_available")
    assert r.stdout.splitlines() == ["based", "r&d", "with space"]
    assert "its file name a/b-1.0-1.zelkor.zip is no file name" in r.stderr
    assert "its file name c\\x1bx-1.0-1.zelkor.zip is no file name" in r.stderr
    assert "skipping link \\x1b[2J/raw-1.0-1.zelkor.zip of " in r.stderr
    assert "the link holds control characters" in r.stderr
    assert "\x1b" not in r.stderr and "\x1b" not in sandbox.log()
    sandbox.ok("install", "-y", "with space", "r&d", "based")
    gets = [q.path for q in http_server.requests if q.method == "GET" and q.path.endswith(".zip")]
    # The address sent keeps the server's escapes.
    assert sorted(gets) == [
        "/files/v2/based-1.0-1.zelkor.zip",
        "/rel/r%26d-1.0-1.zelkor.zip",
        "/rel/with%20space-1.0-1.zelkor.zip",
    ]
    for fn in ["with space-1.0-1.zelkor.zip", "r&d-1.0-1.zelkor.zip", "based-1.0-1.zelkor.zip"]:
        assert (sandbox.root / "cache" / fn).exists()
    assert set(json.loads(sandbox.installed_json().read_text())) == {"with space", "r&d", "based"}
    # From the cache, offline, by the same names.
    sandbox.ok("remove", "-y", "with space")
    sandbox.ok("install", "-y", "--offline", "with space")
