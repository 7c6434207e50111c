"""update: the plan, the two decision tables for new and old files, and failures midway."""

import json
import os
import stat
import sys
import time
import zipfile
from pathlib import Path

import pytest

from conftest import UNDER_WINE
from pkgtools import ENTRY_TIME, md5, parents
from pkgtools import make_zip as build_zip

ENTRY_SECONDS = time.mktime(ENTRY_TIME + (0, 0, -1))
LATER_TIME = (2023, 2, 3, 4, 5, 6)
LATER_SECONDS = time.mktime(LATER_TIME + (0, 0, -1))


def make_zip(path: Path, files: dict, backup=None, raw=None, **options):
    """A package file holding `files` and an optional backup list, or just the bytes `raw`."""
    if raw is not None:
        path.write_bytes(raw)
    else:
        build_zip(path, files, backup, **options)


class World:
    """A sandbox with a directory repository and installed state written directly."""

    def __init__(self, sandbox):
        self.sb = sandbox
        self.repo = sandbox.dir_repo()
        self.db = {}

    def offer(self, fn: str, files: dict, backup=None, raw=None, **options):
        make_zip(self.repo / fn, files, backup, raw, **options)

    def install(self, name: str, version: str, files: dict, backup=None):
        sums = {}
        for rel, data in files.items():
            for d in parents(rel):
                (self.sb.prefix / d).mkdir(parents=True, exist_ok=True)
                sums[d] = None
            (self.sb.prefix / rel).write_bytes(data)
            sums[rel] = md5(data)
        self.db[name] = {"t": 1.0, "version": version, "md5sums": sums, "backup": backup}
        self.sb.installed_json().write_text(json.dumps(self.db, indent=2))

    def recorded(self):
        return json.loads(self.sb.installed_json().read_text())

    def file(self, rel: str):
        p = self.sb.prefix / rel
        return p.read_bytes() if p.exists() else None


@pytest.fixture
def world(sandbox):
    return World(sandbox)


OLD, NEW, USER = b"old\n", b"new\n", b"user\n"

# New files: (case, file in the old record, new backup list, what the user's file holds,
# content at the target afterwards, content of the ".zelkor_new" side file afterwards).
NEW_FILE_ROWS = [
    ("target missing", True, ["a/f"], None, NEW, None),
    ("not backup-listed, changed", True, None, USER, NEW, None),
    ("backup-listed, unchanged", True, ["a/f"], OLD, NEW, None),
    ("backup-listed, already the new content", True, ["a/f"], NEW, NEW, None),
    ("backup-listed, changed", True, ["a/f"], USER, USER, NEW),
]


@pytest.mark.parametrize("case, tracked, new_backup, user, after, side", NEW_FILE_ROWS,
                         ids=[r[0] for r in NEW_FILE_ROWS])
def test_new_file_decisions(world, sandbox, case, tracked, new_backup, user, after, side):
    world.install("foo", "1.0-1", {"a/f": OLD}, backup=["a/f"])
    if user is None:
        (sandbox.prefix / "a/f").unlink()
    else:
        (sandbox.prefix / "a/f").write_bytes(user)
    world.offer("foo-1.1-1.zelkor.zip", {"a/f": NEW}, backup=new_backup)
    r = sandbox.ok("update", "-y")
    # The new file, whether moved in or found there already, carries the entry's times (looked
    # at before reading it sets the access time).
    new_at = sandbox.prefix / ("a/f.zelkor_new" if side else "a/f")
    assert (new_at.stat().st_mtime, new_at.stat().st_atime) == (ENTRY_SECONDS, ENTRY_SECONDS)
    assert world.file("a/f") == after
    assert world.file("a/f.zelkor_new") == side
    target = "c:/" + "/a/f"
    message = f"sum for file {target} changed, installing new version as {target}.zelkor_new"
    assert (message in r.stderr) == (side is not None)
    assert message not in r.stdout
    rec = world.recorded()["foo"]
    assert rec["version"] == "1.1-1"
    assert rec["md5sums"] == {"a": None, "a/f": md5(NEW)}
    assert rec["backup"] == new_backup


def test_backup_listed_file_the_old_record_does_not_track_is_replaced(world, sandbox):
    world.install("foo", "1.0-1", {"a/g": OLD})
    (sandbox.prefix / "a/f").write_bytes(USER)
    world.offer("foo-1.1-1.zelkor.zip", {"a/f": NEW, "a/g": OLD}, backup=["a/f"])
    r = sandbox.run("update", "-y")
    assert r.returncode == 101
    assert r.error == "a/f already exists but is not part of original package"
    assert world.file("a/f") == USER and world.recorded()["foo"]["version"] == "1.0-1"
    assert list((sandbox.root / "tmp").iterdir()) == []
    sandbox.ok("update", "-y", "--force")
    assert world.file("a/f") == NEW and world.file("a/f.zelkor_new") is None


# Old files the new version lacks: (case, old backup list, what the user's file holds, content
# afterwards, ".zelkor_save" afterwards, line on stderr).
OLD_FILE_ROWS = [
    ("missing", ["a/f"], None, None, None, "file c://a/f does not exist!"),
    ("not backup-listed, changed", None, USER, None, None, None),
    ("backup-listed, unchanged", ["a/f"], OLD, None, None, None),
    ("backup-listed, changed", ["a/f"], USER, None, USER, "saving changed c://a/f as c://a/f.zelkor_save"),
]


@pytest.mark.parametrize("case, old_backup, user, after, saved, line", OLD_FILE_ROWS,
                         ids=[r[0] for r in OLD_FILE_ROWS])
def test_old_file_decisions(world, sandbox, case, old_backup, user, after, saved, line):
    world.install("foo", "1.0-1", {"a/f": OLD, "a/keep": OLD}, backup=old_backup)
    if user is None:
        (sandbox.prefix / "a/f").unlink()
    else:
        (sandbox.prefix / "a/f").write_bytes(user)
    # The new backup list names the file too: membership is the old record's.
    world.offer("foo-2.0-1.zelkor.zip", {"a/keep": NEW}, backup=None if old_backup else ["a/f"])
    r = sandbox.ok("update", "-y")
    assert world.file("a/f") == after
    assert world.file("a/f.zelkor_save") == saved
    if line:
        assert line in r.stderr.splitlines()
    assert "zelkor_save" not in json.dumps(world.recorded())
    assert world.file("a/keep") == NEW


def test_plan_lines_streams_and_record(world, sandbox):
    world.install("foo", "1.0-1", {"a/b/f": OLD, "a/gone/x": OLD})
    world.offer("foo-1.0-1.zelkor.zip", {"a/b/f": OLD})
    world.offer("foo-1.2-1.zelkor.zip", {"a/b/f": NEW, ".zelkor_d/x": NEW, ".zelkor_y": NEW})
    r = sandbox.run("update", input="\n")
    assert r.returncode == 0, r.stderr
    out = r.stdout
    assert "update foo-1.0-1 -> foo-1.2-1\n" in out
    assert "continue? [Y/n] " in out
    assert "updating foo-1.0-1 -> foo-1.2-1\n" in out
    assert out.endswith("foo-1.0-1 updated to foo-1.2-1\nupdate completed\n")
    rec = world.recorded()["foo"]
    # Control files are left out; a top-level ".zelkor_" directory is still made and recorded.
    assert rec["md5sums"] == {"a": None, "a/b": None, ".zelkor_d": None, "a/b/f": md5(NEW)}
    assert rec["backup"] is None and isinstance(rec["t"], float) and rec["t"] > 1.0
    assert not (sandbox.prefix / "a/gone").exists()  # emptied old directories go
    assert (sandbox.prefix / ".zelkor_d").is_dir()
    assert not (sandbox.prefix / ".zelkor_d/x").exists()
    assert not (sandbox.prefix / ".zelkor_y").exists()
    assert list((sandbox.root / "tmp").iterdir()) == []
    assert "updating foo-1.0-1 -> foo-1.2-1" in sandbox.log()


def test_old_directory_with_user_files_stays(world, sandbox):
    world.install("foo", "1.0-1", {"d/f": OLD})
    (sandbox.prefix / "d/mine").write_bytes(USER)
    world.offer("foo-1.1-1.zelkor.zip", {"e/f": NEW})
    sandbox.ok("update", "-y")
    assert world.file("d/mine") == USER and world.file("d/f") is None
    assert world.file("e/f") == NEW


def test_nothing_to_update_and_downgrade(world, sandbox):
    world.install("foo", "2.0-1", {"f": OLD})
    world.offer("foo-2.0-1.zelkor.zip", {"f": OLD})
    r = sandbox.ok("update")
    assert r.stdout == "nothing to update\n"
    (world.repo / "foo-2.0-1.zelkor.zip").unlink()
    world.offer("foo-1.5-1.zelkor.zip", {"f": NEW})
    # -n answers no: the downgrade is shown, and nothing is downloaded or changed.
    r = sandbox.ok("update", "-n")
    assert r.stdout == "update foo-2.0-1 -> foo-1.5-1\n"
    assert world.recorded()["foo"]["version"] == "2.0-1" and world.file("f") == OLD
    assert not list((sandbox.root / "cache").iterdir())
    r = sandbox.ok("update", "-y")
    assert "update foo-2.0-1 -> foo-1.5-1" in r.stdout
    assert world.recorded()["foo"]["version"] == "1.5-1" and world.file("f") == NEW


def test_force_reinstall_same_version_keeps_changed_backup_files(world, sandbox):
    world.install("foo", "1.0-1", {"etc/c": OLD, "bin/b": OLD, "bin/same": OLD}, backup=["etc/c"])
    (sandbox.prefix / "etc/c").write_bytes(USER)
    (sandbox.prefix / "bin/b").write_bytes(USER)
    os.utime(sandbox.prefix / "bin/same", (1e9, 1e9))
    world.offer("foo-1.0-1.zelkor.zip", {"etc/c": OLD, "bin/b": OLD, "bin/same": OLD},
                backup=["etc/c"])
    r = sandbox.ok("update", "-y", "--force", "foo")
    assert "update foo-1.0-1 -> foo-1.0-1" in r.stdout
    assert world.file("etc/c") == USER and world.file("etc/c.zelkor_new") == OLD
    assert world.file("bin/b") == OLD
    # A file that is the package's own gets the package's times back.
    assert (sandbox.prefix / "bin/same").stat().st_mtime == ENTRY_SECONDS
    sandbox.ok("check")


def snapshot(p: Path):
    st = p.stat()  # before the read sets the access time
    return p.read_bytes(), st.st_mtime, st.st_atime, stat.S_IMODE(st.st_mode)


def test_unchanged_files_end_as_if_written_again(world, sandbox):
    """Between two versions most files stay the same: those are not written again, and end with
    the bytes, times and attributes that writing them again gives (a file changed in the same
    update is the measure), their directories with the time of a change."""
    same = {f"lib/same{i}": b"same %d\n" % i * 50 for i in range(100)}
    v1 = {**same, "lib/changed": b"v1" * 100, "only/same": b"alone"}
    make_zip(world.repo / "foo-1.0-1.zelkor.zip", v1)
    sandbox.ok("install", "-y", "foo")
    inodes = {rel: (sandbox.prefix / rel).stat().st_ino for rel in v1}
    v2 = {**same, "lib/changed": b"v2" * 100, "only/same": b"alone", "lib/new": b"new"}
    world.offer("foo-2.0-1.zelkor.zip", v2, date_time=LATER_TIME)
    before = time.time()
    r = sandbox.ok("update", "-y")
    assert "zelkor_new" not in r.stderr
    changed = snapshot(sandbox.prefix / "lib/changed")
    assert changed[1:3] == (LATER_SECONDS, LATER_SECONDS)
    for rel in [*same, "only/same"]:
        assert snapshot(sandbox.prefix / rel) == (v2[rel], *changed[1:]), rel
    # Left in place (only that shows the files were not written).
    assert all((sandbox.prefix / rel).stat().st_ino == inodes[rel] for rel in same)
    assert (sandbox.prefix / "lib/changed").stat().st_ino != inodes["lib/changed"]
    # A directory that only an unchanged file is in has the time of a change, as when a new copy
    # is moved in.
    assert (sandbox.prefix / "only").stat().st_mtime >= before - 2
    assert world.recorded()["foo"]["md5sums"] == {
        "lib": None, "only": None, **{rel: md5(data) for rel, data in v2.items()}}
    assert list((sandbox.root / "tmp").iterdir()) == []
    sandbox.ok("check")


def test_directories_that_are_there_end_with_the_times_of_a_new_copy(world, sandbox):
    """The files an update writes below directories that are there already go into the
    extraction dir without copies of those directories; each directory still ends with the
    times a copy gives: those of its entry when the entry comes after everything below it, else
    the update's, and the time of a change where a file goes into it."""
    old = {"d/f": b"old", "d/same": b"same", "e/sub/g": b"g", "u/h": b"h", "k/": b""}
    world.offer("foo-1.0-1.zelkor.zip", old)
    sandbox.ok("install", "-y", "foo")
    with zipfile.ZipFile(world.repo / "foo-2.0-1.zelkor.zip", "w") as zf:
        zf.writestr(zipfile.ZipInfo("u/", LATER_TIME), b"")  # before its file
        for rel, data in {"d/f": b"new", "d/same": b"same", "e/sub/g": b"g2", "u/h": b"h2"}.items():
            zf.writestr(zipfile.ZipInfo(rel, LATER_TIME), data)
        for d in ["d/", "e/sub/", "e/", "k/"]:  # after everything below them
            zf.writestr(zipfile.ZipInfo(d, LATER_TIME), b"")
    before = time.time()
    sandbox.ok("update", "-y")
    # (directory, access time, modification time): None for "during the update"
    expected = [("d", LATER_SECONDS, None), ("e", LATER_SECONDS, LATER_SECONDS),
                ("e/sub", LATER_SECONDS, None), ("u", None, None),
                ("k", LATER_SECONDS, LATER_SECONDS)]
    for rel, atime, mtime in expected:
        st = (sandbox.prefix / rel).stat()
        if not UNDER_WINE:
            assert st.st_atime == atime if atime else st.st_atime >= before - 2, rel
        assert st.st_mtime == mtime if mtime else st.st_mtime >= before - 2, rel
    assert world.file("e/sub/g") == b"g2" and world.file("d/f") == b"new"
    assert list((sandbox.root / "tmp").iterdir()) == []
    sandbox.ok("check")


def hard_link(p: Path):
    os.link(p, p.parent / "other-name")
    return p.parent / "other-name"


def symlink_to_copy(p: Path):
    copy = p.parent / "other-name"
    copy.write_bytes(p.read_bytes())
    os.utime(copy, (1e9, 1e9))
    p.unlink()
    p.symlink_to("other-name")
    return copy


def mode_changed(p: Path):
    p.chmod(0o755)
    return None


# Files whose bytes are the new ones but that a new copy would change in more than the times:
# they are written again. (case, what is done to the file, runs under Wine)
NOT_THE_SAME = [
    ("a second name", hard_link, True),
    ("a symbolic link to the same bytes", symlink_to_copy, False),
    ("other permissions", mode_changed, False),
]


@pytest.mark.parametrize("case, change, wine", NOT_THE_SAME, ids=[c[0] for c in NOT_THE_SAME])
def test_files_with_the_same_bytes_but_more_to_them_are_written_again(world, sandbox, case,
                                                                       change, wine):
    if UNDER_WINE and not wine:
        pytest.skip("POSIX file kinds and modes")
    if sys.platform == "win32":
        pytest.skip("POSIX file kinds and modes")
    world.install("foo", "1.0-1", {"a/f": OLD, "a/g": OLD})
    os.utime(sandbox.prefix / "a/f", (1e9, 1e9))
    other = change(sandbox.prefix / "a/f")
    world.offer("foo-2.0-1.zelkor.zip", {"a/f": OLD, "a/g": NEW})
    sandbox.ok("update", "-y")
    f, g = sandbox.prefix / "a/f", sandbox.prefix / "a/g"
    assert f.stat().st_mtime == ENTRY_SECONDS
    assert not f.is_symlink() and f.read_bytes() == OLD
    assert stat.S_IMODE(f.stat().st_mode) == stat.S_IMODE(g.stat().st_mode)
    if other is not None:
        # What else had those bytes keeps its own times.
        assert other.read_bytes() == OLD and other.stat().st_mtime == 1e9


def test_rename_with_dotdot(world, sandbox):
    world.install("old", "1.0-1", {"share/old.txt": OLD, "share/both": OLD})
    world.offer("new-3.0-2.zelkor.zip", {"share/both": NEW, "share/new.txt": NEW})
    r = sandbox.ok("update", "-y", "old-1.0-1..new..ignored")
    assert "update old-1.0-1 -> new-3.0-2" in r.stdout
    assert "old-1.0-1 updated to new-3.0-2" in r.stdout
    assert set(world.recorded()) == {"new"}
    assert world.file("share/old.txt") is None and world.file("share/both") == NEW


@pytest.mark.parametrize(
    "specs, message",
    [
        (["nosuch"], "package nosuch not installed"),
        (["foo-9.9..bar"], "package foo-9.9 not installed"),
        (["foo..bar"], "package bar already installed"),
        (["foo", "foo..baz"], "package foo named more than once"),
        (["foo..baz"], "package baz not available"),
        (["foo-1.7-1"], "package foo-1.7-1 not available"),
        (["bar"], "package bar not available"),
    ],
)
def test_refusals_before_any_change(world, sandbox, specs, message):
    world.install("foo", "1.0-1", {"f": OLD})
    world.install("bar", "1.0-1", {"g": OLD})
    world.offer("foo-1.1-1.zelkor.zip", {"f": NEW})
    r = sandbox.run("update", "-y", *specs)
    assert r.returncode == 101
    assert r.error == message
    assert world.file("f") == OLD and world.recorded() == world.db


def test_dotdot_to_same_name_with_version(world, sandbox):
    world.install("foo", "1.0-1", {"f": OLD})
    world.offer("foo-1.1-1.zelkor.zip", {"f": NEW})
    world.offer("foo-1.2-1.zelkor.zip", {"f": b"1.2"})
    sandbox.ok("update", "-y", "foo..foo-1.1-1")
    assert world.recorded()["foo"]["version"] == "1.1-1"


def test_declined_and_downloadonly_change_nothing(world, sandbox):
    world.install("foo", "1.0-1", {"f": OLD})
    world.offer("foo-1.1-1.zelkor.zip", {"f": NEW})
    for args, stdin in ((["update"], "n\n"), (["update", "-y", "-w"], "")):
        r = sandbox.ok(*args, input=stdin)
        assert "update completed" not in r.stdout
        assert world.file("f") == OLD and world.recorded()["foo"]["version"] == "1.0-1"


def test_failure_in_the_middle_keeps_earlier_updates(world, sandbox):
    for name in ("a", "b", "c"):
        world.install(name, "1.0-1", {f"{name}/f": OLD})
    world.offer("a-1.1-1.zelkor.zip", {"a/f": NEW})
    world.offer("b-1.1-1.zelkor.zip", {}, raw=b"PK\x03\x04 this is not a zip archive")
    world.offer("c-1.1-1.zelkor.zip", {"c/f": NEW})
    r = sandbox.run("update", "-y", "a", "b", "c")
    assert r.returncode == 101
    rec = world.recorded()
    assert rec["a"]["version"] == "1.1-1" and world.file("a/f") == NEW
    assert rec["b"]["version"] == "1.0-1" and world.file("b/f") == OLD
    assert rec["c"]["version"] == "1.0-1" and world.file("c/f") == OLD
    assert "update completed" not in r.stdout
    assert list((sandbox.root / "tmp").iterdir()) == []


# Directories new in the new version that are not there at all are moved in whole, with what is
# below them; the result must be what making them and moving the files one by one leaves: every
# new directory takes both times of its entry, and one the update put something new in was
# changed while it ran. The directory entries come after the files, so that the extracted
# directories carry the entry time too.
V1_FILES = {"app/readme.txt": b"old readme", "app/old.txt": b"dropped"}
V2_FILES = {"app/readme.txt": b"new readme", "app/bin/app.exe": b"app",
            "app/lib/x/y/z.dll": b"z" * 5000, "top.txt": b"t"}
V2_DIRS = ["app", "app/bin", "app/lib", "app/lib/x", "app/lib/x/y", "app/share",
           "app/share/empty"]


def v2_zip(path: Path):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as zf:
        for rel, data in V2_FILES.items():
            zf.writestr(zipfile.ZipInfo(rel, LATER_TIME), data)
        for d in reversed(V2_DIRS):
            zf.writestr(zipfile.ZipInfo(d + "/", LATER_TIME), b"")


@pytest.mark.parametrize("there", [[], ["app/lib"], ["app/lib/x/y"], V2_DIRS],
                         ids=["only the old dir", "a new dir made by hand", "a deep one", "every dir"])
def test_new_directories_end_as_made_one_by_one(world, sandbox, there):
    world.install("app", "1.0-1", V1_FILES)
    for d in there:
        (sandbox.prefix / d).mkdir(parents=True, exist_ok=True)
    old = {d for d in V2_DIRS if (sandbox.prefix / d).exists()}
    v2_zip(world.repo / "app-2.0-1.zelkor.zip")
    t0 = time.time()
    sandbox.ok("update", "-y")
    t1 = time.time()
    new_dirs = [d for d in V2_DIRS if d not in old]
    # Only the entries themselves are looked at (listing a directory may set its access time).
    stats = {rel: os.lstat(sandbox.prefix / rel) for rel in [*V2_FILES, *new_dirs]}
    changed = {rel.rsplit("/", 1)[0] for rel in V2_FILES if "/" in rel}
    changed |= {d.rsplit("/", 1)[0] for d in new_dirs if "/" in d}
    for rel, st in stats.items():
        if not (UNDER_WINE and rel in changed and rel in old):
            assert st.st_atime_ns == int(LATER_SECONDS) * 10**9, rel
        if rel in changed:
            assert t0 - 1 <= st.st_mtime <= t1 + 1, rel
        else:
            assert st.st_mtime_ns == int(LATER_SECONDS) * 10**9, rel
        assert stat.S_ISDIR(st.st_mode) == (rel in V2_DIRS), rel
    on_disk = {str(p.relative_to(sandbox.prefix)).replace(os.sep, "/"): p.read_bytes()
               for p in sandbox.prefix.rglob("*") if p.is_file() and "zelkor" not in p.parts}
    assert on_disk == V2_FILES
    assert sorted(p.name for p in (sandbox.prefix / "app/share").iterdir()) == ["empty"]
    assert list((sandbox.root / "tmp").iterdir()) == []
    assert world.recorded()["app"]["md5sums"] == {
        **{d: None for d in V2_DIRS}, **{rel: md5(data) for rel, data in V2_FILES.items()}}
    sandbox.ok("check")
    sandbox.ok("remove", "-y", "app")
    assert not (sandbox.prefix / "app").exists()


def test_an_error_after_a_new_directory_went_in_whole_puts_everything_back(world, sandbox):
    """The new directory app/lib goes in with one rename, then "zz" cannot be made (a file of the
    user's is in the way): app/lib goes again and the old version stays as it was."""
    world.install("app", "1.0-1", V1_FILES)
    (sandbox.prefix / "zz").write_bytes(b"the user's")
    world.offer("app-2.0-1.zelkor.zip", {"app/readme.txt": b"new", "app/lib/x/l.dll": b"l",
                                         "zz/f": b"f"})
    r = sandbox.run("update", "-y")
    assert r.returncode == 101
    assert "create_dir(" in r.stderr and "/zz)" in r.stderr, r.stderr
    assert world.recorded()["app"]["version"] == "1.0-1"
    assert not (sandbox.prefix / "app/lib").exists()
    assert world.file("app/readme.txt") == b"old readme"
    assert world.file("app/old.txt") == b"dropped"
    assert (sandbox.prefix / "zz").read_bytes() == b"the user's"
    assert list((sandbox.root / "tmp").iterdir()) == []
    sandbox.ok("check")


# Enough old files that the ones that go, and those that the changed files replace, are set
# aside on every core.
MANY_OLD = {f"m/d{i % 7}/f{i}": b"old %d\n" % i for i in range(900)}
MANY_NEW = {k: (v + b"new" if i % 2 == 0 else v) for i, (k, v) in enumerate(MANY_OLD.items())
            if i % 3 != 0}


# (case, the old file that is a directory now)
CANNOT_GO = [("a dropped file", "m/d3/f3"), ("a changed file", "m/d4/f550")]


@pytest.mark.parametrize("case, rel", CANNOT_GO, ids=[c[0] for c in CANNOT_GO])
def test_an_old_file_that_cannot_go_puts_the_whole_update_back(world, sandbox, case, rel):
    """One of the old files that go, or that a changed file replaces, is a directory now: the
    update stops with the error and every old file, set aside by then or not, is back in place
    with its bytes."""
    assert (rel in MANY_NEW) == (case == "a changed file") and MANY_NEW.get(rel) != MANY_OLD[rel]
    world.install("m", "1.0-1", MANY_OLD)
    (sandbox.prefix / rel).unlink()
    (sandbox.prefix / rel).mkdir()
    world.offer("m-2.0-1.zelkor.zip", MANY_NEW)
    r = sandbox.run("update", "-y")
    assert r.returncode == 101
    assert "not a file: " in r.stderr and rel in r.stderr, r.stderr
    assert world.recorded()["m"]["version"] == "1.0-1"
    for other, data in MANY_OLD.items():
        if other != rel:
            assert world.file(other) == data, other
    assert (sandbox.prefix / rel).is_dir()
    assert not [p for p in sandbox.prefix.rglob("*zelkor_delete*")]
    assert list((sandbox.root / "tmp").iterdir()) == []


def test_dropped_files_go_with_leftover_side_files_of_an_earlier_run(world, sandbox):
    world.install("m", "1.0-1", MANY_OLD)
    (sandbox.prefix / "m/d0/f0.zelkor_delete").write_bytes(b"leftover")
    (sandbox.prefix / "m/d6/f6.zelkor_delete").write_bytes(b"leftover")
    world.offer("m-2.0-1.zelkor.zip", MANY_NEW)
    sandbox.ok("update", "-y")
    on_disk = {str(p.relative_to(sandbox.prefix)).replace(os.sep, "/"): p.read_bytes()
               for p in sandbox.prefix.rglob("*") if p.is_file() and "zelkor" not in p.parts}
    assert on_disk == MANY_NEW
    assert world.recorded()["m"]["version"] == "2.0-1"


@pytest.mark.parametrize("refused", [False, True], ids=["done", "refused"])
def test_a_large_extraction_dir_is_removed(world, sandbox, refused):
    """An update of a package with many directories leaves them all in the extraction dir (each
    is there already); one refused after the extraction leaves every file there too. Either way
    nothing stays below tmp."""
    old = {f"w/d{i}/f": b"old %d" % i for i in range(300)}
    world.install("w", "1.0-1", old)
    new = {rel: data + b" new" for rel, data in old.items()}
    if refused:
        new["w/d0/untracked"] = b"new"
        (sandbox.prefix / "w/d0/untracked").write_bytes(b"the user's")
    world.offer("w-2.0-1.zelkor.zip", new)
    r = sandbox.run("update", "-y")
    assert r.returncode == (101 if refused else 0), r.stderr
    assert list((sandbox.root / "tmp").iterdir()) == []
    expected = old if refused else new
    assert all(world.file(rel) == data for rel, data in expected.items())
