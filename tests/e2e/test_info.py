"""info: what is known about installed and offered packages."""

import json
import time

import pytest

import catalog
from http_server import http_server  # noqa: F401  (fixture)


@pytest.fixture
def table(sandbox):
    catalog.set_up(sandbox)
    return sandbox


def blocks(text):
    """The text of info as {package header: {label: [values]}}; continuation lines (blank label)
    add a value to the label above."""
    out = {}
    for block in text.strip("\n").split("\n\n"):
        header, *rows = block.split("\n")
        fields = {}
        label = None
        for row in rows:
            assert row.startswith("  "), row
            name, value = row[2:].split(":", 1) if row[2] != " " else ("", row[2:])
            if name:
                label = name
                fields[label] = []
            fields[label].append(value.strip())
        out[header] = fields
    return out


def local(t):
    return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(t))


def test_installed_and_offered_facts(table):
    r = table.ok("info", "foo", "bar", "baz", "old")
    got = blocks(r.stdout)
    size_foo = sum(len(c) for c in catalog.FILES["foo"].values())
    assert got["foo"] == {
        "version": ["1.0-1"],
        "installed": [local(1700000000.5)],
        "files": ["4"],
        "directories": ["4"],  # foo, foo/bin, foo/etc, share
        "size": [f"{size_foo / 1024:.2f} KiB ({size_foo} bytes)"],
        "backup": ["foo/etc/foo.conf"],
        "offered": ["1.0-1, 1.1-1, 1.9-1, 1.10-1"],
        "newest": ["1.10-1"],
        # The cache dir is the first repository: its copy wins over the repository's.
        "url": [catalog.CACHE_URL + "foo-1.10-1.zelkor.zip"],
    }
    assert got["bar"]["installed"] == ["unknown"]
    assert got["bar"]["backup"] == ["none"]
    assert got["bar"]["size"] == ["6 bytes"]
    assert got["bar"]["newest"] == ["2.0-3"]
    assert got["baz (not installed)"] == {
        "offered": ["0.1-1, 0.2-1"],
        "newest": ["0.2-1"],
        "url": ["repo/baz-0.2-1.zelkor.zip"],
    }
    # Installed but no longer offered; an empty backup list shows as none.
    assert got["old"]["offered"] == ["none"]
    assert "newest" not in got["old"] and got["old"]["backup"] == ["none"]


def test_size_counts_what_is_on_disk(table):
    (table.prefix / "share/foo.txt").unlink()
    got = blocks(table.ok("info", "foo").stdout)
    assert got["foo"]["size"] == ["29 bytes"]  # the three files of foo/ alone
    assert got["foo"]["files"] == ["4"]  # recorded, whether present or not


def test_json_holds_the_facts_of_the_text(table):
    text = blocks(table.ok("info", "foo", "bar", "baz", "old").stdout)
    r = table.ok("info", "--json", "foo", "bar", "baz", "old")
    doc = json.loads(r.stdout)
    assert [p["name"] for p in doc] == ["foo", "bar", "baz", "old"]
    foo, bar, baz, old = doc
    assert foo["installed"] == {
        "version": "1.0-1",
        "t": 1700000000.5,
        "time": text["foo"]["installed"][0],
        "files": 4,
        "directories": 4,
        "size": sum(len(c) for c in catalog.FILES["foo"].values()),
        "backup": ["foo/etc/foo.conf"],
        "pinned": None,
        "provenance": None,  # recorded by hand: nothing says where it came from
    }
    assert foo["offered"] == text["foo"]["offered"][0].split(", ")
    assert (foo["newest"], foo["url"]) == (text["foo"]["newest"][0], text["foo"]["url"][0])
    assert bar["installed"]["t"] is None and bar["installed"]["time"] is None
    assert bar["installed"]["backup"] is None
    assert baz["installed"] is None and baz["offered"] == ["0.1-1", "0.2-1"]
    # null backup and [] stay apart in JSON; so do "not offered" and an offer.
    assert old["installed"]["backup"] == [] and old["installed"]["time"] == text["old"]["installed"][0]
    assert (old["offered"], old["newest"], old["url"]) == ([], None, None)


@pytest.mark.parametrize(
    "spec, header, newest",
    [
        ("foo-1.0-1", "foo", "1.0-1"),  # the installed version, also offered
        ("foo-1.9-1", "foo", "1.9-1"),  # offered; the record is shown all the same
        ("baz-0.1-1", "baz (not installed)", "0.1-1"),  # not the newest offer
        ("old-0.9-1", "old", None),  # installed, not offered
    ],
)
def test_a_version_narrows_the_answer(table, spec, header, newest):
    got = blocks(table.ok("info", spec).stdout)
    assert list(got) == [header]
    assert got[header].get("newest") == ([newest] if newest else None)
    assert got[header]["offered"] == [newest or "none"]


@pytest.mark.parametrize(
    "args, message",
    [
        (["nosuch"], "unable to find url for package nosuch"),
        (["foo", ""], "unable to find url for package \n"),  # the text holds no name
        (["foo-3.0-1"], "package foo-3.0-1 not available"),
        (["foo/bin"], "unable to find url for package foo/bin"),
    ],
)
def test_bad_names_fail_as_install_does_and_print_nothing(table, args, message):
    for json_args in ([], ["--json"]):
        r = table.run("info", *json_args, *args)
        assert r.returncode == 101
        assert r.stdout == ""
        assert message in r.stderr
    # install gives the same message for the same name.
    if "not available" not in message:
        assert message in table.run("install", "-y", args[-1]).stderr


def test_no_package_is_a_usage_error(table):
    r = table.run("info")
    assert r.returncode == 2 and "PACKAGES is required" in r.stderr


def test_offline_skips_web_repositories(table, http_server):
    http_server.route("/web", '<a href="foo-2.0-1.zelkor.zip">x</a><a href="web-1.0-1.zelkor.zip">y</a>')
    table.write_repos("repo", http_server.url("/web"))
    online = blocks(table.ok("info", "foo").stdout)["foo"]
    assert online["newest"] == ["2.0-1"]
    assert online["url"] == [http_server.url("/web") + "/foo-2.0-1.zelkor.zip"]
    offline = blocks(table.ok("info", "--offline", "foo").stdout)["foo"]
    assert offline["newest"] == ["1.10-1"]
    r = table.run("info", "--offline", "web")
    assert r.returncode == 101 and "unable to find url for package web" in r.stderr
