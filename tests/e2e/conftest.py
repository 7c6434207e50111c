"""Fixtures for the end-to-end tests: the real binary, run in a fresh sandbox folder.

The root dir "c:/zelkor" and the default prefix "c:/" are relative paths on Linux, so every test
runs the binary with its working directory set to a new sandbox that holds its own "c:/zelkor".
"""

import os
import shlex
import subprocess
from dataclasses import dataclass
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
EXE = os.path.abspath(os.environ.get("ZELKOR_EXE", str(REPO / "build" / "release" / "zelkor")))
# A command put before the binary, e.g. "wine64" for the Windows build.
RUNNER = shlex.split(os.environ.get("ZELKOR_RUNNER", ""))
# Under Wine (scripts/test-windows): the Wine prefix, whose drive C: becomes each sandbox's "c:".
WINE_PREFIX = os.environ.get("ZELKOR_WINE_PREFIX")
UNDER_WINE = bool(WINE_PREFIX)


def _built_with_address_sanitizer() -> bool:
    try:
        with open(EXE, "rb") as f:
            return b"__asan_init" in f.read()
    except OSError:
        return False


# The sanitizer build keeps freed memory in quarantine and adds its shadow: memory bounds are
# looser there.
SANITIZED = _built_with_address_sanitizer()


def use_as_wine_drive_c(drive: Path) -> None:
    """Points Wine's C: at `drive`, so "c:/zelkor" is the sandbox's root dir, with Wine's own
    system folders linked in (Wine cannot start without C:/windows)."""
    wine_c = Path(WINE_PREFIX) / "drive_c"
    for name in ("windows", "users", "ProgramData"):
        link = drive / name
        if not link.is_symlink():
            link.symlink_to(wine_c / name)
    device = Path(WINE_PREFIX) / "dosdevices" / "c:"
    new = device.with_name("c:.new")
    if new.is_symlink() or new.exists():
        new.unlink()
    new.symlink_to(drive.resolve())
    os.replace(new, device)


@dataclass
class Run:
    returncode: int
    stdout: str
    stderr: str

    @property
    def error(self) -> str:
        """The error message: the last line of standard error that is not one of the "caused
        by: " lines following it."""
        lines = [l for l in self.stderr.splitlines() if not l.startswith("caused by: ")]
        return lines[-1] if lines else ""


class Sandbox:
    """A working directory with its own root dir and prefix dir."""

    def __init__(self, path: Path):
        self.path = path
        self.root = path / "c:" / "zelkor"
        self.prefix = path / "c:"
        self.root.mkdir(parents=True)
        if WINE_PREFIX:
            use_as_wine_drive_c(self.prefix)

    def run(self, *args, input=None, env=None, timeout=120) -> Run:
        full_env = dict(os.environ)
        full_env.setdefault("LANG", "C.UTF-8")
        if env:
            full_env.update(env)
        if WINE_PREFIX:
            use_as_wine_drive_c(self.prefix)
        for attempt in range(2):
            proc = subprocess.run(
                RUNNER + [EXE, *args],
                cwd=self.path,
                input=input if input is not None else "",
                capture_output=True,
                text=True,
                encoding="utf-8",
                errors="replace",
                env=full_env,
                timeout=timeout,
            )
            # Every run of zelkor writes its start line or a usage message to standard error. A
            # status 1 with nothing on either stream is Wine's loader failing to start the
            # program, now and then after a killed process: start it once more.
            if not (UNDER_WINE and proc.returncode == 1 and not proc.stdout and not proc.stderr):
                break
        return Run(proc.returncode, proc.stdout, proc.stderr)

    def ok(self, *args, **kwargs) -> Run:
        """Runs and asserts exit status 0."""
        r = self.run(*args, **kwargs)
        assert r.returncode == 0, f"status {r.returncode}\nstdout:\n{r.stdout}\nstderr:\n{r.stderr}"
        return r

    def installed_json(self) -> Path:
        return self.root / "installed.json"

    def log(self) -> str:
        p = self.root / "zelkor.log"
        return p.read_text(encoding="utf-8") if p.exists() else ""

    def dir_repo(self) -> Path:
        """Makes the folder "repo" in the sandbox the only repository besides the cache. It is
        named by a relative path: under Wine an absolute POSIX path names drive C:."""
        repo = self.path / "repo"
        repo.mkdir()
        self.write_repos("repo")
        return repo

    def write_repos(self, *lines: str) -> None:
        (self.root / "repos.txt").write_text("\n".join(lines) + "\n", encoding="utf-8")


@pytest.fixture
def sandbox(tmp_path) -> Sandbox:
    return Sandbox(tmp_path / "sandbox")


@pytest.fixture
def zelkor(sandbox):
    """Runs the binary in the sandbox: zelkor("install", "foo", input="y\\n") -> Run."""
    return sandbox.run
