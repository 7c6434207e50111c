"""The cause lines that point a mistyped or misused command at what was meant, after the message
itself; and show_untracked taking the path forms owner takes."""

import pytest

from conftest import UNDER_WINE
from pkgtools import make_zip


@pytest.fixture
def world(sandbox):
    repo = sandbox.dir_repo()
    for fn in ("tool-1.0-1", "tool-2.0-1", "editor-3.0-1"):
        make_zip(repo / f"{fn}.zelkor.zip", {f"{fn.split('-')[0]}/README.md": fn + "\n"})
    sandbox.ok("install", "-y", "tool-2.0-1")
    return sandbox


HINT_ROWS = [
    (["install", "-y", "tol"], "unable to find url for package tol", "did you mean tool?"),
    (["install", "-y", "TOOL"], "unable to find url for package TOOL", "did you mean tool?"),
    (["install", "-y", "editro"], "unable to find url for package editro", "did you mean editor?"),
    (["install", "-y", "tool-1.0-1"], "package tool already installed",
     "tool-2.0-1 is installed; zelkor update tool-1.0-1 changes it"),
    (["install", "-y", "tool"], "package tool already installed",
     "tool-2.0-1 is installed; zelkor update tool updates it"),
    (["install", "-y", "tool-2.0-1"], "package tool already installed",
     "tool-2.0-1 is installed; zelkor install -f tool-2.0-1 installs it again"),
    (["info", "--offline", "tol"], "unable to find url for package tol", "did you mean tool?"),
    (["update", "-y", "tool..edtor"], "package edtor not available", "did you mean editor?"),
    (["remove", "-y", "Tool"], "package Tool not installed", "did you mean tool?"),
    (["list_files", "tool-1.0-1"], "package tool-1.0-1 not installed", "tool-2.0-1 is installed"),
    (["check", "tol"], "tol not installed", "did you mean tool?"),
    # Nothing near: the message alone.
    (["install", "-y", "zzzzzz"], "unable to find url for package zzzzzz", None),
]


def test_hints_follow_the_message(world):
    for args, message, hint in HINT_ROWS:
        r = world.run(*args)
        assert r.returncode == 101, args
        assert r.error == message, (args, r.stderr)
        causes = [l for l in r.stderr.splitlines() if l.startswith("caused by: ")]
        assert causes == ([f"caused by: {hint}"] if hint else []), (args, r.stderr)
        # The cause lines come right after the message.
        lines = r.stderr.splitlines()
        assert lines[lines.index(message) + 1:] == causes, args
    assert world.ok("list_installed").stdout == "tool-2.0-1\n"


FORMS = ["tool", "c:/tool", "c:/tool/../tool"] + (
    ["c:\\tool", "C:\\tool\\"] if UNDER_WINE else ["./c:/tool/", "c://tool"])


def test_show_untracked_takes_the_forms_owner_takes(world):
    (world.prefix / "tool/extra").write_text("x")
    for path in FORMS:
        r = world.ok("show_untracked", path)
        assert r.stdout == "unknown: tool/extra\n", path
        owned = world.ok("owner", path.rstrip("/\\") + "/README.md")
        assert owned.stdout.endswith(": tool-2.0-1\n"), path
    outside = "d:/elsewhere/tool" if UNDER_WINE else "/etc"
    r = world.run("show_untracked", outside)
    assert r.returncode == 101
    assert r.error == f"path {outside} is not below the prefix dir c:/"
