"""show_untracked: files and directories below the prefix dir that no installed package records."""

import json

import pytest


@pytest.fixture
def foo(sandbox):
    """foo records the directory tools and its file, the file foo.txt at the top level, and
    share/foo with its file."""
    p = sandbox.prefix
    (p / "tools").mkdir(parents=True)
    (p / "tools/foo.exe").write_bytes(b"exe\n")
    (p / "foo.txt").write_bytes(b"top\n")
    (p / "share/foo").mkdir(parents=True)
    (p / "share/foo/doc.txt").write_bytes(b"doc\n")
    sums = {
        "tools": None,
        "tools/foo.exe": "0" * 32,  # sums do not matter here
        "foo.txt": "0" * 32,
        "share": None,
        "share/foo": None,
        "share/foo/doc.txt": "0" * 32,
    }
    db = {"foo": {"t": None, "version": "1.0-1", "md5sums": sums, "backup": None}}
    sandbox.installed_json().write_text(json.dumps(db, indent=2), encoding="utf-8")
    return sandbox


def lines(text):
    return [line for line in text.splitlines() if line]


def test_everything_recorded_prints_nothing(foo):
    assert foo.ok("show_untracked").stdout == ""
    assert foo.ok("show_untracked", "tools", "foo.txt").stdout == ""


def test_untracked_entries_below_recorded_directories(foo):
    p = foo.prefix
    (p / "tools/extra.dll").write_bytes(b"x")
    (p / "tools/plugins").mkdir()
    (p / "tools/plugins/p.dll").write_bytes(b"x")
    (p / "tools/foo.exe.zelkor_new").write_bytes(b"x")
    (p / "unrelated").mkdir()  # not below a first-level entry of any package: never walked
    (p / "unrelated/x").write_bytes(b"x")

    r = foo.ok("show_untracked")
    out = lines(r.stdout)
    # Directories of a walk path come before its files.
    assert out[0] == "unknown: tools/plugins"
    assert sorted(out[1:]) == [
        "unknown: tools/extra.dll",
        "unknown: tools/foo.exe.zelkor_new",
        "unknown: tools/plugins/p.dll",
    ]


def test_given_paths_are_walked_as_typed(foo):
    p = foo.prefix
    (p / "unrelated/sub").mkdir(parents=True)
    (p / "unrelated/sub/x").write_bytes(b"x")
    # The walk path itself is not reported, even though no package records it.
    assert lines(foo.ok("show_untracked", "unrelated").stdout) == [
        "unknown: unrelated/sub",
        "unknown: unrelated/sub/x",
    ]
    # A trailing "/" keeps every reported path from matching a recorded one.
    assert lines(foo.ok("show_untracked", "tools/").stdout) == ["unknown: tools//foo.exe"]


def test_missing_walk_path_fails_after_earlier_output(foo):
    (foo.prefix / "tools/extra.dll").write_bytes(b"x")
    r = foo.run("show_untracked", "tools", "gone", "share")
    assert r.returncode == 101
    assert lines(r.stdout) == ["unknown: tools/extra.dll"]


def test_deleted_first_level_directory_fails_without_arguments(foo):
    import shutil

    shutil.rmtree(foo.prefix / "share")
    assert foo.run("show_untracked").returncode == 101


def test_nothing_installed_prints_nothing(sandbox):
    r = sandbox.ok("show_untracked")
    assert r.stdout == ""


def test_first_level_entries_are_logged(foo):
    foo.ok("show_untracked")
    log = foo.log()
    line = next(l for l in log.splitlines() if "first_dirs: " in l)
    listed = line.split("first_dirs: ", 1)[1]
    assert listed.startswith("[") and listed.endswith("]")
    assert sorted(x.strip().strip('"') for x in listed[1:-1].split(",")) == [
        "foo.txt",
        "share",
        "tools",
    ]
