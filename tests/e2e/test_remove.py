"""remove: validation, the question (default no), files and side files, directories, failures."""

import json

import pytest

from pkgtools import make_zip, md5, parents

FOO = {"foo/bin/foo.exe": "foo binary\n", "foo/etc/foo.conf": "setting=1\n", "foo/readme.txt": "hi"}
BAR = {"bar/bar.dll": "bar\n"}


class World:
    """A sandbox with a directory repository; packages installed through the binary or written
    straight into installed.json."""

    def __init__(self, sandbox):
        self.sb = sandbox
        sandbox.dir_repo()

    def install(self, fn, files, backup=None):
        make_zip(self.sb.path / "repo" / fn, files, backup=backup)
        self.sb.ok("install", "-y", fn.split("-")[0])

    def record(self, name, version, files, backup=None, extra_dirs=()):
        """Writes files and a record by hand (for records an install would not make)."""
        db = self.recorded()
        sums = {d: None for d in extra_dirs}
        for rel, data in files.items():
            for d in parents(rel):
                (self.sb.prefix / d).mkdir(parents=True, exist_ok=True)
                sums[d] = None
            (self.sb.prefix / rel).write_text(data)
            sums[rel] = md5(data)
        db[name] = {"t": 1.5, "version": version, "md5sums": sums, "backup": backup}
        self.sb.installed_json().write_text(json.dumps(db))

    def recorded(self):
        p = self.sb.installed_json()
        return json.loads(p.read_text()) if p.exists() else {}

    def exists(self, rel):
        return (self.sb.prefix / rel).exists()


@pytest.fixture
def world(sandbox):
    return World(sandbox)


def test_remove_takes_files_and_emptied_directories(world, sandbox):
    world.install("foo-1.0-1.zelkor.zip", FOO)
    world.install("bar-2.0-1.zelkor.zip", BAR)
    r = sandbox.ok("remove", "-y", "foo")
    assert r.stdout == "remove foo-1.0-1\nremove completed\n"
    assert [line for line in r.stderr.splitlines() if line] == ["starting zelkor v10.0.0"]
    assert not world.exists("foo")
    assert sandbox.prefix.is_dir()
    assert list(world.recorded()) == ["bar"]
    assert world.exists("bar/bar.dll")
    assert "removing foo-1.0-1" in sandbox.log()


# (flags, answer, removed, question shown)
CONFIRMATION_ROWS = [
    (("--no",), "", False, False),
    (("--yes", "--no"), "", False, False),
    ((), "\n", False, True),
    ((), "", False, True),
    ((), "n\n", False, True),
    ((), "y\n", True, True),
    (("--yes",), "", True, False),
]


@pytest.mark.parametrize("flags, answer, removed, asked", CONFIRMATION_ROWS)
def test_confirmation_defaults_to_no_and_no_wins(world, sandbox, flags, answer, removed, asked):
    world.install("foo-1.0-1.zelkor.zip", FOO)
    r = sandbox.ok("remove", *flags, "foo", input=answer)
    assert r.stdout.startswith("remove foo-1.0-1\n")
    assert ("continue? [y/N] " in r.stdout) == asked
    assert ("remove completed" in r.stdout) == removed
    assert world.exists("foo/readme.txt") != removed
    assert ("foo" in world.recorded()) != removed


@pytest.mark.parametrize("flags, answer, stdout", [
    (("-y",), "", "remove completed\n"),
    ((), "y\n", "continue? [y/N] remove completed\n"),
    ((), "", "continue? [y/N] "),
])
def test_empty_list_still_asks(world, sandbox, flags, answer, stdout):
    r = sandbox.ok("remove", *flags, input=answer)
    assert r.stdout == stdout


@pytest.mark.parametrize("specs, message", [
    (["nope"], "package nope not installed"),
    (["foo-1.0"], "package foo-1.0 not installed"),
    (["foo", "bar", "nope"], "package nope not installed"),
])
def test_validation_failures_change_nothing(world, sandbox, specs, message):
    world.record("foo", "2.0", FOO)
    world.record("bar", "1.0-1", BAR)
    before = world.recorded()
    r = sandbox.run("remove", "-y", *specs)
    assert r.returncode == 101
    assert r.error == message
    assert world.recorded() == before
    assert all(world.exists(rel) for rel in {**FOO, **BAR})


def test_same_package_twice_is_removed_once(world, sandbox):
    world.install("foo-1.0-1.zelkor.zip", FOO)
    r = sandbox.ok("remove", "-y", "foo", "foo-1.0-1", "foo")
    assert r.stdout == "remove foo-1.0-1\nremove completed\n"
    assert world.recorded() == {}


def test_backup_listed_changed_file_is_kept_aside(world, sandbox):
    world.install("foo-1.0-1.zelkor.zip", FOO, backup=["foo/etc/foo.conf", "foo/readme.txt"])
    (sandbox.prefix / "foo/etc/foo.conf").write_text("user setting\n")
    (sandbox.prefix / "foo/etc/foo.conf.zelkor_backup").write_text("an older backup\n")
    # Changed but not backup-listed: deleted like any other file.
    (sandbox.prefix / "foo/bin/foo.exe").write_text("patched")
    r = sandbox.ok("remove", "-y", "foo")
    line = "c://foo/etc/foo.conf changed, saving as c://foo/etc/foo.conf.zelkor_backup"
    assert line in r.stderr.splitlines() and line not in r.stdout and line in sandbox.log()
    assert (sandbox.prefix / "foo/etc/foo.conf.zelkor_backup").read_text() == "user setting\n"
    assert not world.exists("foo/etc/foo.conf")
    assert not world.exists("foo/readme.txt")  # backup-listed, unchanged
    assert not world.exists("foo/readme.txt.zelkor_backup")
    assert not world.exists("foo/bin")
    # The side file keeps its directories.
    assert world.exists("foo/etc")
    assert world.recorded() == {}


def test_missing_entries_are_reported_and_the_removal_goes_on(world, sandbox):
    world.install("foo-1.0-1.zelkor.zip", FOO, backup=["foo/etc/foo.conf"])
    (sandbox.prefix / "foo/etc/foo.conf").unlink()
    (sandbox.prefix / "foo/etc").rmdir()
    (sandbox.prefix / "foo/readme.txt").unlink()
    r = sandbox.ok("remove", "-y", "foo")
    err = r.stderr.splitlines()
    for target in ["c://foo/etc/foo.conf", "c://foo/etc", "c://foo/readme.txt"]:
        assert f"{target} does not exist!" in err
        assert f"{target} does not exist!" not in r.stdout
    log = sandbox.log()
    assert "file c://foo/etc/foo.conf does not exist!" in log
    assert "dir c://foo/etc does not exist!" in log
    assert not world.exists("foo")
    assert world.recorded() == {}


def test_directories_holding_other_files_stay_silently(world, sandbox):
    world.install("foo-1.0-1.zelkor.zip", {"shared/deep/er/foo.txt": "f", "shared/x/foo2.txt": "g"})
    world.install("bar-1.0-1.zelkor.zip", {"shared/bar.txt": "b"})
    (sandbox.prefix / "shared/x/user.txt").write_text("mine")
    r = sandbox.ok("remove", "-y", "foo")
    assert "does not exist" not in r.stderr
    assert not world.exists("shared/deep")
    assert world.exists("shared/x/user.txt") and world.exists("shared/bar.txt")
    sandbox.ok("remove", "-y", "bar")
    assert world.exists("shared/x/user.txt") and not world.exists("shared/bar.txt")


# A key with ".." ("a/..") is refused when the database is read (test_package_rules).
@pytest.mark.parametrize("key", ["", "."])
def test_prefix_dir_itself_is_never_removed(world, sandbox, key):
    world.record("foo", "1.0", {"a/f": "x"}, extra_dirs=[key])
    sandbox.ok("remove", "-y", "foo")
    assert sandbox.prefix.is_dir()
    assert world.recorded() == {}


def test_failure_in_second_package_keeps_its_record(world, sandbox):
    world.install("foo-1.0-1.zelkor.zip", FOO)
    # bar records bar/x as a file, but a directory is there: deleting it fails.
    world.record("bar", "1.0", {"bar/a.txt": "a"})
    db = world.recorded()
    db["bar"]["md5sums"]["bar/x"] = md5("x")
    sandbox.installed_json().write_text(json.dumps(db))
    (sandbox.prefix / "bar/x").mkdir()
    r = sandbox.run("remove", "-y", "foo", "bar")
    assert r.returncode == 101
    assert r.error == "not a file: c://bar/x"
    assert not world.exists("foo")
    assert list(world.recorded()) == ["bar"]
    assert world.exists("bar/x")
    # Nothing is left to finish: the next run starts afresh, and once the cause is mended the
    # package goes, whatever of it the failed run deleted already.
    assert not (sandbox.root / "journal.json").exists()
    (sandbox.prefix / "bar/x").rmdir()
    (sandbox.prefix / "bar/x").write_text("x")
    r = sandbox.ok("remove", "-y", "bar")
    assert "finished the interrupted" not in r.stdout
    assert world.recorded() == {}
    assert not world.exists("bar")


def test_deletions_failing_in_several_batches_name_the_first_in_plan_order(world, sandbox):
    """The files of a large package are deleted in batches on every core: with files that cannot
    be deleted (directories in their place) in several batches, the error names the first of
    them in the record's order, every file before it is gone, and the package stays recorded."""
    files = {f"big/f{i:04}": "x" for i in range(500)}
    world.record("big", "1.0", files)
    failing = [17, 150, 290, 333, 480]
    for i in failing:
        (sandbox.prefix / f"big/f{i:04}").unlink()
        (sandbox.prefix / f"big/f{i:04}/sub").mkdir(parents=True)
    r = sandbox.run("remove", "-y", "big")
    assert r.returncode == 101
    assert r.error == "not a file: c://big/f0017"
    assert not any(world.exists(f"big/f{i:04}") for i in range(17))
    assert all(world.exists(f"big/f{i:04}/sub") for i in failing)
    assert list(world.recorded()) == ["big"]
    assert not (sandbox.root / "journal.json").exists()
