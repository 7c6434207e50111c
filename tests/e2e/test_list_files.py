"""list_files: every path an installed package records."""

import json

import pytest

import catalog


@pytest.fixture
def table(sandbox):
    catalog.set_up(sandbox)
    return sandbox


def test_every_recorded_path_once_per_package_in_argument_order(table):
    r = table.ok("list_files", "bar", "foo-1.0-1")
    lines = r.stdout.splitlines()
    bar = catalog.recorded(catalog.FILES["bar"])
    foo = catalog.recorded(catalog.FILES["foo"])
    # The map's order is not fixed, but each package's paths come as one run.
    assert sorted(lines[: len(bar)]) == sorted(bar)
    assert sorted(lines[len(bar):]) == sorted(foo)
    # Relative to the prefix dir, in the recorded form.
    assert "share" in lines and "foo/bin/foo.exe" in lines


def test_json_gives_the_same_paths_in_the_same_order_with_their_sums(table):
    text = table.ok("list_files", "foo", "old").stdout.splitlines()
    doc = json.loads(table.ok("list_files", "--json", "foo", "old").stdout)
    assert [(p["name"], p["version"]) for p in doc] == [("foo", "1.0-1"), ("old", "0.9-1")]
    assert [e["path"] for p in doc for e in p["entries"]] == text
    assert {e["path"]: e["md5"] for e in doc[0]["entries"]} == catalog.recorded(catalog.FILES["foo"])


def test_files_on_disk_do_not_matter(table):
    (table.prefix / "foo/readme.txt").unlink()
    assert "foo/readme.txt" in table.ok("list_files", "foo").stdout.splitlines()


@pytest.mark.parametrize(
    "spec, message",
    [
        ("baz", "package baz not installed"),  # offered, not installed
        ("foo-1.1-1", "package foo-1.1-1 not installed"),
        ("", "package  not installed"),
    ],
)
def test_not_installed_fails_as_remove_does_and_prints_nothing(table, spec, message):
    for json_args in ([], ["--json"]):
        r = table.run("list_files", *json_args, "foo", spec)
        assert (r.returncode, r.stdout) == (101, "")
        assert message + "\n" in r.stderr
    assert message in table.run("remove", "-y", spec).stderr


def test_no_package_is_a_usage_error(table):
    r = table.run("list_files")
    assert r.returncode == 2 and "PACKAGES is required" in r.stderr
