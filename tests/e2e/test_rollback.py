"""rollback: the inverse of history entries, old package files checked against the history's
sums, refused as a whole; its own entry; clean_cache keeping what rollback needs."""

import json
import shutil

import pytest

from http_server import http_server  # noqa: F401  (fixture)

from setstools import Shop


@pytest.fixture
def shop(sandbox):
    shop = Shop(sandbox)
    shop.offer("foo", "1.0-1", "2.0-1")
    shop.offer("bar", "1.0-1")
    shop.offer("baz", "1.0-1")
    sandbox.ok("install", "-y", "foo-1.0-1", "bar")  # 1
    sandbox.ok("update", "-y", "foo")                 # 2
    sandbox.ok("remove", "-y", "bar")                 # 3
    sandbox.ok("install", "-y", "baz")                # 4
    return shop


def test_each_kind_undone_newest_first(shop, sandbox):
    r = sandbox.ok("rollback", "-y")
    assert r.stdout.startswith("remove baz-1.0-1\n")
    assert shop.installed() == {"foo": "2.0-1"}
    sandbox.ok("rollback", "-y", "3")  # the remove (3), the install (4) and the rollback (5)
    assert shop.installed() == {"foo": "2.0-1", "bar": "1.0-1"}
    assert shop.files("bar") == ["bar/bar.txt", "bar/v1.0-1", "bar/v1.0-1/mark"]


def test_a_range_goes_back_before_its_first_entry(shop, sandbox):
    sandbox.ok("rollback", "-y", "2")
    assert shop.installed() == {"foo": "1.0-1", "bar": "1.0-1"}
    assert (sandbox.prefix / "foo/foo.txt").read_text() == "foo 1.0-1\n"
    entry = shop.history()[-1]
    assert entry["command"] == "zelkor rollback -y 2"
    assert sorted(shop.changes(entry)) == ["install bar-1.0-1", "remove baz-1.0-1",
                                           "update foo 2.0-1 -> 1.0-1"]
    sandbox.ok("rollback", "-y")  # undoing the rollback
    assert shop.installed() == {"foo": "2.0-1", "baz": "1.0-1"}


def test_dry_run_shows_the_plan_and_changes_nothing(shop, sandbox):
    before = (sandbox.root / "history.jsonl").read_bytes()
    r = sandbox.ok("rollback", "--dry-run", "2")
    assert "  delete c://baz/baz.txt\n  delete c://baz/v1.0-1/mark\n" in r.stdout
    assert "  record: bar-1.0-1 (2 files, 2 directories)\n" in r.stdout
    assert [l for l in r.stdout.splitlines() if not l.startswith("  ")] == [
        "dry run: remove baz-1.0-1",
        "dry run: update foo-2.0-1 -> foo-1.0-1 from repo/foo-1.0-1.zelkor.zip",
        "dry run: install bar-1.0-1 from repo/bar-1.0-1.zelkor.zip",
    ]
    assert shop.installed() == {"foo": "2.0-1", "baz": "1.0-1"}
    assert (sandbox.root / "history.jsonl").read_bytes() == before


@pytest.mark.parametrize("dry", [False, True])
def test_refused_as_a_whole_naming_each_missing_or_different_file(shop, sandbox, dry):
    (shop.repo / "bar-1.0-1.zelkor.zip").unlink()
    (shop.repo / "foo-1.0-1.zelkor.zip").write_bytes(b"other bytes")
    r = sandbox.run("rollback", "--dry-run" if dry else "-y", "2")
    assert r.returncode == 101
    assert r.error == "cannot roll back: 2 package files are missing or different; nothing was changed"
    assert "caused by: bar-1.0-1: no repository offers it" in r.stderr
    want = shop.history()[0]["changes"][0]["to_sha256"]
    assert (f"caused by: foo-1.0-1: repo/foo-1.0-1.zelkor.zip has SHA-256 "
            f"{shop.sha('foo', '1.0-1')}, expected {want}") in r.stderr
    assert shop.installed() == {"foo": "2.0-1", "baz": "1.0-1"}
    assert len(shop.history()) == 4


def test_pins_come_back(shop, sandbox):
    sandbox.ok("pin", "foo")    # 5
    sandbox.ok("remove", "-y", "foo")  # 6: clears the pin
    assert not (sandbox.root / "pins.txt").exists()
    sandbox.ok("rollback", "-y")
    assert (sandbox.root / "pins.txt").read_text() == "foo 2.0-1\n"
    sandbox.ok("rollback", "-y", "5")
    assert shop.installed()["foo"] == "2.0-1"
    assert not (sandbox.root / "pins.txt").exists()


@pytest.mark.parametrize("args, error", [
    (("rollback", "9"), "there is no history entry 9 to roll back (the entries are 1 to 4)"),
])
def test_an_unknown_entry_is_refused(shop, sandbox, args, error):
    r = sandbox.run(*args)
    assert (r.returncode, r.error) == (101, error)


def test_empty_history(sandbox):
    r = sandbox.run("rollback")
    assert (r.returncode, r.error) == (101, "there is no history entry to roll back (the history is empty)")
    for word in ("0", "x", "-1", "99999999999999999999"):
        r = sandbox.run("rollback", word)
        assert r.returncode == 2, word


def test_clean_cache_keeps_what_rollback_needs(sandbox, http_server):
    shop = Shop(sandbox)
    shop.offer("foo", "1.0-1", "2.0-1")
    shop.offer("bar", "1.0-1")
    for fn in ("foo-1.0-1.zelkor.zip", "foo-2.0-1.zelkor.zip", "bar-1.0-1.zelkor.zip"):
        http_server.route(f"/r/{fn}", (shop.repo / fn).read_bytes())
    http_server.route("/r", "".join(f'<a href="{fn}">x</a>' for fn in
                                     ("foo-1.0-1.zelkor.zip", "foo-2.0-1.zelkor.zip", "bar-1.0-1.zelkor.zip")))
    shutil.rmtree(shop.repo)
    sandbox.write_repos(http_server.url("/r"))
    sandbox.ok("install", "-y", "foo-1.0-1", "bar")
    sandbox.ok("update", "-y", "foo")
    cache = sandbox.root / "cache"
    r = sandbox.ok("clean_cache")
    kept = (cache / "foo-1.0-1.zelkor.zip").stat().st_size
    assert r.stdout == (f"kept 1 package file ({kept} bytes) that rolling back the last 10 history "
                        "entries needs; clean_cache --all removes them too\n")
    assert sorted(p.name for p in cache.iterdir()) == ["foo-1.0-1.zelkor.zip"]
    sandbox.ok("rollback", "-y", "--offline")
    assert shop.installed() == {"foo": "1.0-1", "bar": "1.0-1"}
    sandbox.ok("clean_cache", "--all")
    assert list(cache.iterdir()) == []
