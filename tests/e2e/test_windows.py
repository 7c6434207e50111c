"""Windows file semantics under Wine: files another program holds open, read-only files and
paths beyond 260 characters, during install, check, update and remove.

A Windows file that another program has open can be renamed only when that program shared it
for deletion, and its deletion then waits until the program lets go; a file shared without
deletion can be neither renamed nor deleted; a read-only file cannot be deleted. The
".zelkor_delete" side name exists for these cases.
"""

import json
import os
import stat
import subprocess

import pytest

from conftest import EXE, RUNNER, UNDER_WINE
from pkgtools import make_zip, md5

pytestmark = pytest.mark.skipif(
    not UNDER_WINE,
    reason="Windows sharing and read-only rules exist only under Wine; the native run covers "
    "try_delete's side names through files it cannot delete (test_remove, files_test)",
)

HOLD = os.environ.get("ZELKOR_HOLD_FILE", os.path.join(os.path.dirname(EXE), "hold_file.exe"))

OLD = b"old content\n"
NEW = b"new content\n"


class World:
    """A sandbox with a directory repository; installs and updates go through the binary."""

    def __init__(self, sandbox):
        self.sb = sandbox
        self.repo = sandbox.dir_repo()

    def offer(self, fn, files):
        make_zip(self.repo / fn, files)

    def install(self, fn, files):
        self.offer(fn, files)
        self.sb.ok("install", "-y", fn.split("-")[0])

    def recorded(self):
        return json.loads(self.sb.installed_json().read_text())

    def path(self, rel):
        return self.sb.prefix / rel

    def leftovers(self, rel):
        """The side files next to `rel`, by name."""
        p = self.path(rel)
        if not p.parent.is_dir():
            return []
        return sorted(q.name for q in p.parent.iterdir() if q.name.startswith(p.name + "."))


class Holder:
    """hold_file.exe keeping a file of the sandbox open, as another Windows program would."""

    def __init__(self, sandbox, rel, share_delete=True):
        args = [HOLD] + ([] if share_delete else ["--no-share-delete"]) + ["c:/" + rel]
        self.proc = subprocess.Popen(
            RUNNER + args,
            cwd=sandbox.path,
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )
        line = self.proc.stdout.readline()
        if line.strip() != b"ready":
            self.proc.kill()
            raise AssertionError(f"hold_file did not start: {line!r} {self.proc.stderr.read()!r}")

    def release(self) -> bytes:
        """Lets go of the file; returns what the holder read through its handle at the end."""
        out, err = self.proc.communicate(timeout=60)
        assert self.proc.returncode == 0, err
        return out

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.communicate()


@pytest.fixture
def world(sandbox):
    return World(sandbox)


@pytest.fixture
def hold(sandbox):
    """hold(rel, share_delete=True) -> Holder; every holder ends with the test."""
    holders = []

    def start(rel, share_delete=True):
        holders.append(Holder(sandbox, rel, share_delete))
        return holders[-1]

    yield start
    for h in holders:
        h.kill()


FOO = {"foo/bin/foo.exe": OLD, "foo/readme.txt": b"read me\n"}
FOO_NEW = {"foo/bin/foo.exe": NEW, "foo/readme.txt": b"read me\n"}
HELD = "foo/bin/foo.exe"


def assert_gone_or_aside(world, rel):
    """Nothing is left under `rel`; at most ".zelkor_delete" side files are."""
    assert not world.path(rel).exists()
    assert all(n.startswith(os.path.basename(rel) + ".zelkor_delete") for n in world.leftovers(rel))


def test_remove_while_another_program_holds_a_file(world, sandbox, hold):
    world.install("foo-1.0-1.zelkor.zip", FOO)
    holder = hold(HELD)
    r = sandbox.ok("remove", "-y", "foo")
    assert "remove completed" in r.stdout
    assert "foo" not in world.recorded()
    assert_gone_or_aside(world, HELD)
    assert not world.path("foo/readme.txt").exists()
    # The other program still reads the old content through its handle.
    assert holder.release() == OLD
    # Once it lets go, nothing of the file remains but at most the side file, which the next
    # install and remove of the same path clear.
    world.install("foo-1.0-1.zelkor.zip", FOO)
    sandbox.ok("remove", "-y", "foo")
    assert world.leftovers(HELD) == []
    assert not world.path("foo").exists()


def test_update_while_another_program_holds_a_file(world, sandbox, hold):
    world.install("foo-1.0-1.zelkor.zip", FOO)
    world.offer("foo-1.1-1.zelkor.zip", FOO_NEW)
    holder = hold(HELD)
    r = sandbox.ok("update", "-y", "foo")
    assert "update completed" in r.stdout
    assert world.recorded()["foo"]["version"] == "1.1-1"
    assert world.path(HELD).read_bytes() == NEW
    assert all(n.startswith("foo.exe.zelkor_delete") for n in world.leftovers(HELD))
    assert holder.release() == OLD
    sandbox.ok("check", "foo")


# A second deletion of a file whose deletion is pending may be reported as done while the name
# stays taken: try_delete must look again before it reuses the side name.
def test_update_twice_while_a_file_is_held_keeps_going(world, sandbox, hold):
    """A side file that is still in use when the next update comes gets a longer side name."""
    world.install("foo-1.0-1.zelkor.zip", FOO)
    world.offer("foo-1.1-1.zelkor.zip", FOO_NEW)
    first = hold(HELD)
    sandbox.ok("update", "-y", "foo")
    world.offer("foo-1.2-1.zelkor.zip", {**FOO_NEW, HELD: b"newer\n"})
    second = hold(HELD)
    sandbox.ok("update", "-y", "foo")
    assert world.path(HELD).read_bytes() == b"newer\n"
    assert first.release() == OLD
    assert second.release() == NEW
    sandbox.ok("remove", "-y", "foo")
    assert_gone_or_aside(world, HELD)


@pytest.mark.parametrize("command", ["remove", "update"])
def test_file_held_without_sharing_deletion_fails_cleanly(world, sandbox, hold, command):
    """Such a file can be neither renamed nor deleted: the command stops with an error that
    names the file, and the file and the record stay as they were."""
    world.install("foo-1.0-1.zelkor.zip", FOO)
    world.offer("foo-1.1-1.zelkor.zip", FOO_NEW)
    holder = hold(HELD, share_delete=False)
    r = sandbox.run(command, "-y", "foo")
    assert r.returncode == 101, r.stderr
    assert "foo.exe" in r.stderr and "completed" not in r.stdout
    assert world.path(HELD).read_bytes() == OLD
    assert world.leftovers(HELD) == []
    assert world.recorded()["foo"]["version"] == "1.0-1"
    assert holder.release() == OLD


def make_read_only(path):
    # Wine shows a file without write permission as one with the read-only attribute.
    path.chmod(stat.S_IRUSR | stat.S_IRGRP | stat.S_IROTH)


@pytest.mark.parametrize("command", ["remove", "update"])
def test_read_only_installed_file(world, sandbox, command):
    """A read-only file can be renamed but not deleted: the command goes on, the name is free
    for the new version (or for nothing), and what cannot be deleted stays as a side file that
    still holds the old content. Doing it again goes on the same way."""
    world.install("foo-1.0-1.zelkor.zip", FOO)
    world.offer("foo-1.1-1.zelkor.zip", FOO_NEW)
    for round in range(2):
        if round == 1:
            world.offer("foo-1.2-1.zelkor.zip", FOO)
        make_read_only(world.path(HELD))
        if command == "remove":
            r = sandbox.ok("remove", "-y", "foo")
            assert "remove completed" in r.stdout and "foo" not in world.recorded()
            assert_gone_or_aside(world, HELD)
            world.install("foo-1.0-1.zelkor.zip", FOO)
        else:
            sandbox.ok("update", "-y", "foo")
            assert world.path(HELD).read_bytes() == (NEW if round == 0 else OLD)
        names = world.leftovers(HELD)
        assert all(n.startswith("foo.exe.zelkor_delete") for n in names)
        for n in names:
            assert (world.path(HELD).parent / n).read_bytes() in (OLD, NEW)


def test_paths_beyond_260_characters(world, sandbox):
    # c:/ + some 330 characters: beyond MAX_PATH in the prefix dir and in the extraction dir.
    deep = "/".join(f"level{i:02d}_" + "d" * 40 for i in range(7))
    rel = f"deep/{deep}/file.txt"
    assert len("c:/" + rel) > 300
    files = {rel: OLD, "deep/short.txt": b"short\n"}
    world.install("deep-1.0-1.zelkor.zip", files)
    assert world.path(rel).read_bytes() == OLD
    assert world.recorded()["deep"]["md5sums"][rel] == md5(OLD)
    # The extraction dir, as deep as the package, was removed again.
    assert list((sandbox.root / "tmp").iterdir()) == []
    assert sandbox.ok("check", "deep").stdout == ""
    world.offer("deep-1.1-1.zelkor.zip", {rel: NEW, "deep/short.txt": b"short\n"})
    sandbox.ok("update", "-y", "deep")
    assert world.path(rel).read_bytes() == NEW
    sandbox.ok("remove", "-y", "deep")
    assert not world.path("deep").exists()
