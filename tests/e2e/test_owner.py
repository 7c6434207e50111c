"""owner: the installed package that records a path."""

import json

import pytest

import catalog
from conftest import UNDER_WINE


@pytest.fixture
def table(sandbox):
    catalog.set_up(sandbox)
    return sandbox


def lines(text):
    return text.splitlines()


def test_recorded_paths_name_their_package(table):
    r = table.ok("owner", "foo/bin/foo.exe", "old.txt", "bar")
    assert lines(r.stdout) == ["foo/bin/foo.exe: foo-1.0-1", "old.txt: old-0.9-1", "bar: bar-2.0-3"]


def test_a_directory_of_two_packages_names_both(table):
    assert lines(table.ok("owner", "share").stdout) == ["share: bar-2.0-3", "share: foo-1.0-1"]


def test_not_owned_is_status_1_after_the_other_answers(table):
    (table.prefix / "foo/untracked.txt").write_text("x")
    r = table.run("owner", "foo/untracked.txt", "foo/readme.txt", "nothing/here")
    assert r.returncode == 1
    assert lines(r.stdout) == [
        "foo/untracked.txt: not owned",
        "foo/readme.txt: foo-1.0-1",
        "nothing/here: not owned",
    ]


# Other spellings of foo/etc/foo.conf: below the prefix dir, relative to it or to the current
# directory (the sandbox, which holds the prefix dir "c:").
SPELLINGS_NATIVE = [
    "c:/foo/etc/foo.conf",
    "./c:/foo//etc/./foo.conf",
    "c:/foo/bin/../etc/foo.conf",
    "foo//etc/foo.conf/",
    "./foo/etc/foo.conf",
]
SPELLINGS_WINE = [
    "c:/foo/etc/foo.conf",
    "C:\\foo\\etc\\foo.conf",
    "c:\\foo\\bin\\..\\etc\\foo.conf",
    "\\\\?\\C:\\foo\\etc\\foo.conf",
    "foo\\etc\\foo.conf",
    "foo/etc//foo.conf",
]


@pytest.mark.parametrize("spelling", SPELLINGS_WINE if UNDER_WINE else SPELLINGS_NATIVE)
def test_paths_are_normalised_the_way_recorded_paths_are(table, spelling):
    r = table.ok("owner", spelling)
    assert lines(r.stdout) == [f"{spelling}: foo-1.0-1"]
    (answer,) = json.loads(table.ok("owner", "--json", spelling).stdout)
    assert answer["relative"] == "foo/etc/foo.conf"


@pytest.mark.skipif(UNDER_WINE, reason="POSIX paths and links")
def test_absolute_path_below_the_prefix_dir_and_through_a_link(table):
    path = str(table.prefix.resolve() / "foo" / "etc" / "foo.conf")
    assert lines(table.ok("owner", path).stdout) == [f"{path}: foo-1.0-1"]
    (table.path / "link").symlink_to(table.prefix / "foo")
    assert lines(table.ok("owner", "link/etc/foo.conf").stdout) == ["link/etc/foo.conf: foo-1.0-1"]


def test_letter_case_below_the_prefix_dir_counts(table):
    # Recorded paths compare exactly, as everywhere else.
    r = table.run("owner", "FOO/etc/foo.conf")
    assert (r.returncode, lines(r.stdout)) == (1, ["FOO/etc/foo.conf: not owned"])


def test_json_holds_the_facts_of_the_text(table):
    args = ["share", "foo/readme.txt", "nothing"]
    text = table.run("owner", *args)
    r = table.run("owner", "--json", *args)
    assert r.returncode == text.returncode == 1
    doc = json.loads(r.stdout)
    assert doc == [
        {"path": "share", "relative": "share",
         "owners": [{"name": "bar", "version": "2.0-3"}, {"name": "foo", "version": "1.0-1"}]},
        {"path": "foo/readme.txt", "relative": "foo/readme.txt",
         "owners": [{"name": "foo", "version": "1.0-1"}]},
        {"path": "nothing", "relative": "nothing", "owners": []},
    ]
    from_json = [f"{a['path']}: {o['name']}-{o['version']}" for a in doc for o in a["owners"]]
    from_json += [f"{a['path']}: not owned" for a in doc if not a["owners"]]
    assert sorted(from_json) == sorted(lines(text.stdout))


OUTSIDE = ["../elsewhere.txt", "foo/../../x"] + (["d:/foo/etc/foo.conf"] if UNDER_WINE else ["/etc/passwd"])


@pytest.mark.parametrize("path", OUTSIDE)
def test_a_path_outside_the_prefix_dir_says_so_and_prints_nothing(table, path):
    for json_args in ([], ["--json"]):
        r = table.run("owner", *json_args, "foo/readme.txt", path)
        assert (r.returncode, r.stdout) == (101, "")
        assert f"path {path} is not below the prefix dir c:/" in r.stderr


def test_paths_are_taken_below_the_prefix_dir_given(table):
    # The default prefix dir in another spelling.
    r = table.ok("--prefix", "C:\\" if UNDER_WINE else "./c:", "owner", "c:/foo/bin/foo.exe")
    assert lines(r.stdout) == ["c:/foo/bin/foo.exe: foo-1.0-1"]
    # Below c:/foo the same file is bin/foo.exe, which no package records.
    r = table.run("--prefix", "c:/foo", "owner", "c:/foo/bin/foo.exe", "--json")
    assert r.returncode == 1
    assert json.loads(r.stdout)[0]["relative"] == "bin/foo.exe"


def test_no_path_is_a_usage_error(table):
    r = table.run("owner")
    assert r.returncode == 2 and "PATHS is required" in r.stderr
