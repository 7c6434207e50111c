"""history: one entry per changing run that changed something, with the package files' sums,
written whole even when the run is killed; damaged history files."""

import json
import subprocess

import pytest

from setstools import Shop
from test_transactions import recorded, start


@pytest.fixture
def shop(sandbox):
    shop = Shop(sandbox)
    shop.offer("foo", "1.0-1", "2.0-1")
    shop.offer("bar", "1.0-1")
    return shop


def test_entries_of_install_update_remove(shop, sandbox):
    sandbox.ok("install", "-y", "foo-1.0-1", "bar")
    sandbox.ok("update", "-y", "foo")
    sandbox.ok("update", "-y", "foo")  # nothing to update: no entry
    sandbox.ok("remove", "-y", "bar")
    sandbox.run("remove", "-y", "nope")  # failed: no entry
    doc = shop.history()
    assert [e["number"] for e in doc] == [1, 2, 3]
    assert [e["command"] for e in doc] == ["zelkor install -y foo-1.0-1 bar", "zelkor update -y foo",
                                           "zelkor remove -y bar"]
    assert [shop.changes(e) for e in doc] == [["install foo-1.0-1", "install bar-1.0-1"],
                                              ["update foo 1.0-1 -> 2.0-1"], ["remove bar-1.0-1"]]
    install, update, remove = (e["changes"] for e in doc)
    assert install[0]["to_sha256"] == shop.sha("foo", "1.0-1")
    assert install[0]["to_url"] == "repo/foo-1.0-1.zelkor.zip"
    assert (update[0]["from_sha256"], update[0]["to_sha256"]) == (shop.sha("foo", "1.0-1"),
                                                                  shop.sha("foo", "2.0-1"))
    assert remove[0]["from_sha256"] == shop.sha("bar", "1.0-1")
    text = sandbox.ok("history").stdout.splitlines()
    assert text[0].startswith("1  ") and text[0].endswith("  zelkor install -y foo-1.0-1 bar")
    assert text[1] == f"  install foo-1.0-1  sha256 {shop.sha('foo', '1.0-1')}"
    assert f"  update foo 1.0-1 -> 2.0-1  sha256 {shop.sha('foo', '1.0-1')} -> " in "\n".join(text)


def test_a_killed_run_leaves_an_entry_that_matches_what_is_installed(tmp_path, sandbox):
    shop = Shop(sandbox)
    names = [f"p{i}" for i in range(5)]
    for n in names:
        shop.offer(n, "1.0-1")
    proc = start(sandbox, "install", "-y", *names)
    done = 0
    for line in proc.stdout:
        done += b"is now installed" in line
        if done == 2:
            proc.kill()
            break
    proc.communicate(timeout=60)
    sandbox.ok("remove", "-n")  # finishes an interrupted package, if any
    lines = (sandbox.root / "history.jsonl").read_text().splitlines()
    entries = [json.loads(l) for l in lines]  # every line whole
    logged = [c["name"] for e in entries for c in e["changes"]]
    assert sorted(logged) == sorted(recorded(sandbox))
    assert len(set(logged)) == len(logged)


def test_a_damaged_line_is_named_and_runs_append_after_it(shop, sandbox):
    sandbox.ok("install", "-y", "foo-1.0-1")
    path = sandbox.root / "history.jsonl"
    path.write_text(path.read_text() + "{not json\n")
    r = sandbox.ok("history")
    assert "history.jsonl:2: not a history entry (not valid JSON at column 2" in r.stderr
    sandbox.ok("install", "-y", "bar")
    assert [e["number"] for e in shop.history()] == [1, 2]
    assert path.read_text().splitlines()[1] == "{not json"


@pytest.mark.parametrize("damage, why", [
    (b'{"number": 1, "changes": [', "its last line is not finished"),
    (b'\xff\xfe\n', "cannot be read"),
])
def test_an_unreadable_history_is_left_alone_and_the_change_still_runs(shop, sandbox, damage, why):
    path = sandbox.root / "history.jsonl"
    path.write_bytes(damage)
    r = sandbox.ok("install", "-y", "foo")
    assert why in r.stderr
    assert "Move it away (rename it) to start a new history" in r.stderr
    assert shop.installed() == {"foo": "2.0-1"}
    assert path.read_bytes() == damage
