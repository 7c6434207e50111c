"""list_updates: installed packages for which a newer version is offered."""

import json

import pytest

import catalog
from http_server import http_server  # noqa: F401  (fixture)


@pytest.fixture
def table(sandbox):
    catalog.set_up(sandbox)
    return sandbox


def test_only_strictly_newer_offers_in_name_order(table):
    # bar is current, old is not offered, down is offered only older, eq only at a version
    # that orders equal to the installed one.
    r = table.ok("list_updates")
    assert r.stdout == "foo 1.0-1 -> 1.10-1\n"


def test_json_holds_the_facts_of_the_text(table):
    (table.path / "repo" / "bar-2.0-10.zelkor.zip").write_bytes(b"x")
    text = table.ok("list_updates").stdout
    doc = json.loads(table.ok("list_updates", "--json").stdout)
    assert doc == [
        {"name": "bar", "installed": "2.0-3", "newest": "2.0-10", "url": "repo/bar-2.0-10.zelkor.zip",
         "pinned": False},
        {"name": "foo", "installed": "1.0-1", "newest": "1.10-1",
         "url": catalog.CACHE_URL + "foo-1.10-1.zelkor.zip", "pinned": False},
    ]
    assert text == "".join(f"{u['name']} {u['installed']} -> {u['newest']}\n" for u in doc)


def test_all_current_prints_nothing(sandbox):
    assert sandbox.ok("list_updates").stdout == ""
    assert json.loads(sandbox.ok("list_updates", "--json").stdout) == []


def test_offline_skips_web_repositories(table, http_server):
    http_server.route("/web", '<a href="bar-3.0-1.zelkor.zip">x</a>')
    table.write_repos("repo", http_server.url("/web"))
    assert table.ok("list_updates").stdout == "bar 2.0-3 -> 3.0-1\nfoo 1.0-1 -> 1.10-1\n"
    assert table.ok("list_updates", "--offline").stdout == "foo 1.0-1 -> 1.10-1\n"


def test_failing_repository_fails_and_prints_nothing(table, http_server):
    http_server.route("/web", status=404)
    table.write_repos("repo", http_server.url("/web"))
    r = table.run("list_updates", "--json")
    assert (r.returncode, r.stdout) == (101, "")
    assert "404" in r.stderr
