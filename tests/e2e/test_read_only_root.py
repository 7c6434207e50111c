"""A root dir that cannot be written: the commands that change nothing run without the log, the
changing ones fail saying why. The root dir is made read-only with a read-only bind mount of
itself, which Wine meets as a read-only drive."""

import contextlib
import os
import subprocess

import pytest

from pkgtools import make_zip, need_missing

NOTE = "; this command changes nothing and runs without the log"
CAUSE = "caused by: the root dir c:/zelkor is not writable"


@contextlib.contextmanager
def read_only(path):
    """Mounts `path` read-only over itself for the block."""
    if os.geteuid() != 0:
        need_missing("a read-only bind mount needs root")
    if subprocess.run(["mount", "--bind", str(path), str(path)], capture_output=True).returncode:
        need_missing("mount --bind is not allowed here")
    try:
        if subprocess.run(["mount", "-o", "remount,ro,bind", str(path)],
                          capture_output=True).returncode:
            need_missing("a bind mount cannot be made read-only here")
        yield
    finally:
        subprocess.run(["umount", str(path)], check=True)


READ_ONLY_COMMANDS = [
    (["list_installed"], 0, "tool-1.0-1\n"),
    (["list_installed", "--json"], 0, None),
    (["check"], 0, ""),
    (["info", "--offline", "tool"], 0, None),
    (["list_files", "tool"], 0, "tool\ntool/a\n"),
    (["owner", "tool/a"], 0, "tool/a: tool-1.0-1\n"),
    (["list_available"], 0, "tool\n"),
    (["list_updates", "--offline"], 0, ""),
    (["search", "to"], 0, None),
    (["show_untracked"], 0, None),
    (["install", "--dry-run", "-f", "tool"], 0, None),
    (["update", "--dry-run", "tool"], 0, "nothing to update\n"),
    (["remove", "--dry-run", "tool"], 0, None),
]


@pytest.mark.parametrize("fresh", [False, True], ids=["used", "fresh"])
def test_read_only_root(sandbox, fresh):
    repo = sandbox.dir_repo()
    make_zip(repo / "tool-1.0-1.zelkor.zip", {"tool/a": "a\n"})
    if not fresh:
        sandbox.ok("install", "-y", "tool")
    else:
        # Made by someone else, used by nobody yet: no cache or tmp dir, no log.
        (sandbox.root / "installed.json").write_text(
            '{"tool": {"t": 1.5, "version": "1.0-1", "md5sums": {"tool": null, "tool/a": '
            '"60b725f10c9c85c70d97880dfe8191b3"}, "backup": null}}', encoding="utf-8")
        (sandbox.prefix / "tool").mkdir()
        (sandbox.prefix / "tool/a").write_text("a\n")
    log = sandbox.log()
    with read_only(sandbox.root):
        for args, status, stdout in READ_ONLY_COMMANDS:
            r = sandbox.run(*args)
            assert r.returncode == status, (args, r.stderr)
            if stdout is not None:
                assert r.stdout == stdout, args
            notes = [l for l in r.stderr.splitlines() if l.endswith(NOTE)]
            assert len(notes) == 1, (args, r.stderr)
            assert notes[0].startswith("note: Failed opening file c:/zelkor/zelkor.log"), args
        for args in (["install", "-y", "-f", "tool"], ["remove", "-y", "tool"], ["clean_cache"]):
            r = sandbox.run(*args)
            assert r.returncode == 101, args
            assert r.error.startswith("Failed opening file c:/zelkor/zelkor.log for writing")
            assert any(l.startswith(CAUSE) for l in r.stderr.splitlines()), r.stderr
            assert NOTE not in r.stderr
    assert sandbox.log() == log
    assert (sandbox.prefix / "tool/a").exists()
    # Writable again: everything as before.
    sandbox.ok("remove", "-y", "tool")
