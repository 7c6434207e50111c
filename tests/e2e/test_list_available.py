"""list_available against directory repositories, the scriptable HTTP server and nginx."""

import shutil
import subprocess

import pytest

from http_server import http_server, nginx  # noqa: F401  (fixtures)


def page(*links: str) -> str:
    return "<html><body>\n" + "\n".join(links) + "\n</body></html>\n"


def touch(path, data=b"x"):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)


def lines(text: str) -> list:
    return text.splitlines()


def test_web_repository_link_forms_and_request_headers(sandbox, http_server):
    http_server.route(
        "/repo",
        page(
            '<a href="dq-1.0-1.zelkor.zip">double</a>',
            "<a href='sq-1.0-1.zelkor.zip'>single</a>",
            "<a href=nq-1.0-1.zelkor.zip>none</a>",
            '<A HREF="caps-1.0-1.zelkor.zip">caps</A>',
            '<a href="query-1.0-1.zelkor.zip?x=1">query</a>',
            '<a href="sp ace-1.0-1.zelkor.zip">space</a>',
            '<a href="noversion.zelkor.zip">invalid</a>',
            '<a href="readme.txt">other</a>',
        ),
    )
    sandbox.write_repos(http_server.url("/repo"))
    r = sandbox.ok("list_available")
    assert lines(r.stdout) == ["caps", "dq", "nq", "sq"]
    assert "noversion.zelkor.zip not a valid package filename" in sandbox.log()

    (request,) = http_server.requests_for("/repo")
    assert request.method == "GET"
    assert request.header("Accept") == "*/*"
    assert request.header("User-Agent") is None
    assert request.header("Accept-Encoding") is None

    r = sandbox.ok("list_available", "dq", "nq")
    assert lines(r.stdout) == ["dq-1.0-1", "nq-1.0-1"]


def test_page_without_content_length_and_redirect_chain(sandbox, http_server):
    http_server.route("/plain", page('<a href="foo-1-1.zelkor.zip">'), content_length=False)
    for i in range(3):
        http_server.route(f"/hop{i}", redirect_to=http_server.url(f"/hop{i + 1}"))
    http_server.route("/hop3", page('<a href="bar-1-1.zelkor.zip">'))
    sandbox.write_repos(http_server.url("/plain"), http_server.url("/hop0"))
    r = sandbox.ok("list_available")
    assert lines(r.stdout) == ["bar", "foo"]


@pytest.mark.parametrize(
    "setup, message",
    [
        (lambda s: s.route("/repo", status=404), "Failed to download listing: 404 Not Found"),
        (lambda s: s.route("/repo", status=503), "Failed to download listing: 503 Service Unavailable"),
        (lambda s: s.route("/repo", b'<a href="x-1-1.zelkor.zip">\xff</a>'), "not valid UTF-8"),
        (
            lambda s: [s.route(f"/repo" if i == 0 else f"/r{i}", redirect_to=s.url(f"/r{i + 1}")) for i in range(12)],
            "redirect",
        ),
    ],
    ids=["404", "503", "invalid-utf8", "too-many-redirects"],
)
def test_listing_failures(sandbox, http_server, setup, message):
    setup(http_server)
    http_server.route("/r12", page('<a href="x-1-1.zelkor.zip">'))
    sandbox.write_repos(http_server.url("/repo"))
    r = sandbox.run("list_available", "--retries", "0")
    assert r.returncode == 101
    assert message in r.stderr
    assert r.stdout == ""


def test_ten_redirects_are_followed(sandbox, http_server):
    for i in range(10):
        http_server.route("/repo" if i == 0 else f"/r{i}", redirect_to=http_server.url(f"/r{i + 1}"))
    http_server.route("/r10", page('<a href="x-1-1.zelkor.zip">'))
    sandbox.write_repos(http_server.url("/repo"))
    assert lines(sandbox.ok("list_available").stdout) == ["x"]


def test_unsafe_names_are_dropped_with_a_warning(sandbox, http_server):
    http_server.route(
        "/repo",
        page(
            '<a href="..\\..\\evil-1-1.zelkor.zip">',
            '<a href="c:evil-1-1.zelkor.zip">',
            '<a href="con.evil-1-1.zelkor.zip">',
            '<a href="esc\x1b[31mred-1-1.zelkor.zip">',
            '<a href="sub/good-1-1.zelkor.zip">',
        ),
    )
    sandbox.write_repos(http_server.url("/repo"))
    r = sandbox.ok("list_available")
    assert lines(r.stdout) == ["good"]
    log = sandbox.log()
    assert "con.evil-1-1.zelkor.zip not a valid package filename" in log
    # A file name holding a separator or a control character is no file name: the link is skipped.
    assert "its file name ..\\..\\evil-1-1.zelkor.zip is no file name" in log
    assert "skipping link esc\\x1b[31mred-1-1.zelkor.zip of " in log
    assert "the link holds control characters" in log
    # "c:" is a scheme, and only http and https links are followed.
    assert "skipping link c:evil-1-1.zelkor.zip of " in log
    assert "\x1b" not in log + r.stdout + r.stderr


def test_credentials_are_used_but_never_shown(sandbox, http_server):
    http_server.route("/repo", page('<a href="foo-1-1.zelkor.zip">'))
    repo = http_server.url("/repo").replace("http://", "http://user:s3cret@")
    http_server.route("/missing", status=404)
    sandbox.write_repos(repo)
    r = sandbox.ok("--debug", "list_available", "foo")
    assert lines(r.stdout) == ["foo-1-1"]
    (request,) = http_server.requests_for("/repo")
    assert request.header("Authorization") == "Basic dXNlcjpzM2NyZXQ="  # user:s3cret
    log = sandbox.log()
    assert "user:***@127.0.0.1" in log
    assert "s3cret" not in log + r.stdout + r.stderr

    # Errors name the address too.
    sandbox.write_repos(repo.replace("/repo", "/missing"), "http://user:s3cret@127.0.0.1:1/x")
    r = sandbox.run("list_available", "--retries", "0")
    assert r.returncode == 101
    assert "s3cret" not in sandbox.log() + r.stdout + r.stderr


@pytest.mark.skipif(shutil.which("script") is None, reason="needs script(1) for a terminal")
@pytest.mark.skipif(
    __import__("conftest").UNDER_WINE,
    reason="Wine's console redraws the screen cell by cell, so the terminal's bytes are not what "
    "the program wrote",
)
def test_bar_prefix_hides_the_password(sandbox, http_server):
    http_server.route("/repo", page('<a href="foo-1-1.zelkor.zip">'), delay=0.5)
    repo = http_server.url("/repo").replace("http://", "http://user:s3cret@")
    sandbox.write_repos(repo)
    import conftest

    cmd = " ".join(conftest.RUNNER + [conftest.EXE, "list_available"])
    out = subprocess.run(
        ["script", "-qec", cmd, "/dev/null"], cwd=sandbox.path, capture_output=True, timeout=60
    ).stdout.decode("utf-8", "replace")
    assert "user:***@127.0.0.1" in out
    assert "s3cret" not in out


def test_offline_skips_web_repositories(sandbox, http_server, tmp_path):
    touch(sandbox.root / "cache" / "cached-1-1.zelkor.zip")
    touch(tmp_path / "dir" / "local-1-1.zelkor.zip")
    http_server.route("/repo", page('<a href="web-1-1.zelkor.zip">'))
    # Port 1 refuses connections: listing it would fail.
    sandbox.write_repos(http_server.url("/repo"), str(tmp_path / "dir"), "http://127.0.0.1:1/")
    r = sandbox.ok("list_available", "--offline")
    assert lines(r.stdout) == ["cached", "local"]
    assert http_server.requests == []
    assert sandbox.run("list_available", "--retries", "0").returncode == 101


def test_results_joined_in_repository_order(sandbox, http_server):
    # The first repository answers last, the last one first.
    for i, delay in enumerate([1.2, 0.6, 0.0]):
        http_server.route(f"/r{i}", page(f'<a href="foo-{i + 1}-1.zelkor.zip">'), delay=delay)
    sandbox.write_repos(*(http_server.url(f"/r{i}") for i in range(3)))
    r = sandbox.ok("list_available", "foo")
    assert lines(r.stdout) == ["foo-1-1", "foo-2-1", "foo-3-1"]


def test_directory_repositories(sandbox, tmp_path):
    cache = sandbox.root / "cache"
    touch(cache / "foo-1.0-1.zelkor.zip")
    touch(cache / "part-1-1.zelkor.zip_")
    touch(tmp_path / "repo" / "a" / "b" / "deep-2-1.zelkor.zip")
    touch(tmp_path / "repo" / "foo-1.0-1.zelkor.zip")
    touch(tmp_path / "repo" / "UPPER-1-1.ZELKOR.ZIP")
    touch(tmp_path / "repo" / "bare.zelkor.zip")
    touch(tmp_path / "single" / "one-3-1.zelkor.zip")
    sandbox.write_repos(
        "# a comment",
        str(tmp_path / "repo"),
        str(tmp_path / "single" / "one-3-1.zelkor.zip"),
    )
    r = sandbox.ok("list_available")
    assert lines(r.stdout) == ["deep", "foo", "one"]
    assert "bare.zelkor.zip not a valid package filename" in sandbox.log()
    r = sandbox.ok("list_available", "foo")
    assert lines(r.stdout) == ["foo-1.0-1", "foo-1.0-1"]

    r = sandbox.run("list_available", "foo-1.0")
    assert r.returncode == 101
    assert "package foo-1.0 not available" in r.stderr
    assert r.stdout == ""


def test_capitalised_scheme_is_a_directory(sandbox):
    sandbox.write_repos("HTTP://127.0.0.1:1/repo")
    r = sandbox.run("list_available", "--offline")
    assert r.returncode == 101


def test_nothing_offered_prints_nothing(sandbox):
    r = sandbox.ok("list_available")
    assert r.stdout == ""
    assert r.stderr.endswith("\n\n")  # the empty line below the listing bars


def test_nginx_autoindex_repository(sandbox, nginx):
    for name in ["foo-1.0-1.zelkor.zip", "bar-2-1.zelkor.zip", "notes.txt"]:
        touch(nginx.root / "repo" / name)
    sandbox.write_repos(nginx.url("/repo/"))
    r = sandbox.ok("list_available", "foo")
    assert lines(r.stdout) == ["foo-1.0-1"]
    assert lines(sandbox.ok("list_available").stdout) == ["bar", "foo"]


def test_proxy_from_upper_case_environment(sandbox, http_server):
    # The test server plays the proxy: it sees the absolute address in the request line.
    target = "http://zelkor-test.invalid/repo"
    http_server.route(target, page('<a href="proxied-1-1.zelkor.zip">'))
    sandbox.write_repos(target)
    r = sandbox.ok("list_available", env={"HTTP_PROXY": http_server.url()})
    assert lines(r.stdout) == ["proxied"]
    assert [q.path for q in http_server.requests] == [target]

    r = sandbox.run(
        "list_available", env={"HTTP_PROXY": http_server.url(), "NO_PROXY": "zelkor-test.invalid"}
    )
    assert r.returncode == 101
    assert len(http_server.requests) == 1
