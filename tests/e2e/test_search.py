"""search: offered package names that contain a text."""

import json

import pytest

import catalog


@pytest.fixture
def table(sandbox):
    catalog.set_up(sandbox)
    return sandbox


@pytest.mark.parametrize(
    "text, found",
    [
        ("foo", ["FooTools 1.0-1", "foo 1.10-1"]),  # any letter case, byte order of names
        ("OOT", ["FooTools 1.0-1"]),
        ("a", ["bar 2.0-3", "baz 0.2-1"]),
        ("old", []),  # installed, not offered
        ("o.t", []),  # the text is not a pattern
        ("", ["FooTools 1.0-1", "bar 2.0-3", "baz 0.2-1", "down 1.0-1", "eq 1.01-1", "foo 1.10-1"]),
    ],
)
def test_names_containing_the_text_with_their_newest_version(table, text, found):
    assert table.ok("search", text).stdout.splitlines() == found


def test_letter_case_beyond_ascii(table):
    (table.path / "repo" / "Élan-1.0-1.zelkor.zip").write_bytes(b"x")
    assert table.ok("search", "éL").stdout == "Élan 1.0-1\n"


def test_json_holds_the_facts_of_the_text(table):
    text = table.ok("search", "o").stdout
    doc = json.loads(table.ok("search", "--json", "o").stdout)
    assert text == "".join(f"{h['name']} {h['newest']}\n" for h in doc)
    assert {h["name"]: h["url"] for h in doc}["foo"] == catalog.CACHE_URL + "foo-1.10-1.zelkor.zip"


@pytest.mark.parametrize("args", [[], ["a", "b"]])
def test_exactly_one_text(table, args):
    r = table.run("search", *args)
    assert r.returncode == 2 and r.stdout == ""
