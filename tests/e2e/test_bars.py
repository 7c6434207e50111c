"""What a console shows while bars run: the program in a tmux pane (natively, and under Wine on
its console), the pane read with capture-pane while downloads run and after they end."""

import shlex
import shutil
import subprocess
import time
import uuid

import pytest

import conftest
from http_server import http_server  # noqa: F401  (fixture)

pytestmark = pytest.mark.skipif(shutil.which("tmux") is None, reason="needs tmux")

SIZE = 256 * 1024


class Pane:
    """A detached tmux pane of its own server running one command."""

    def __init__(self, cwd, command: list, env: dict):
        self.socket = f"zelkor-test-{uuid.uuid4().hex[:8]}"
        assignments = [f"{k}={v}" for k, v in env.items()]
        line = shlex.join(["env", *assignments, *command]) + "; echo EXIT=$?; sleep 60"
        subprocess.run(
            ["tmux", "-L", self.socket, "-f", "/dev/null", "new-session", "-d", "-x", "100", "-y", "30",
             "-c", str(cwd), line],
            check=True,
        )

    def screen(self) -> list:
        out = subprocess.run(
            ["tmux", "-L", self.socket, "capture-pane", "-p"], capture_output=True, text=True, check=True
        ).stdout
        return out.splitlines()

    def wait_for(self, text: str, timeout: float = 60) -> list:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            screen = self.screen()
            if any(text in line for line in screen):
                return screen
            time.sleep(0.2)
        raise AssertionError(f"{text!r} never shown:\n" + "\n".join(self.screen()))

    def close(self):
        subprocess.run(["tmux", "-L", self.socket, "kill-server"], capture_output=True)


def test_bars_redraw_in_place_on_a_console(sandbox, http_server):
    names = ["foo-1.0-1.zelkor.zip", "bar-2.0-1.zelkor.zip"]
    # The page comes without Content-Length: its bar shows what arrived and the rate.
    http_server.route("/repo", "".join(f'<a href="{n}">' for n in names), content_length=False)
    for n in names:
        # About 2.5 seconds each: long enough to be seen while running.
        http_server.route(f"/repo/{n}", bytes(SIZE), trickle=(8192, 0.08))
    sandbox.write_repos(http_server.url("/repo"))
    env = {"LANG": "C.UTF-8", "TERM": "xterm"}
    if conftest.UNDER_WINE:
        conftest.use_as_wine_drive_c(sandbox.prefix)
        env.update(WINEPREFIX=conftest.WINE_PREFIX, WINEDEBUG="-all")
    pane = Pane(sandbox.path, conftest.RUNNER + [conftest.EXE, "install", "-y", "-w", "foo", "bar"], env)
    try:
        running = pane.wait_for("KiB/256.00 KiB")
        final = pane.wait_for("EXIT=")
    finally:
        pane.close()
    for screen in (running, final):
        text = "\n".join(screen)
        # One line per bar, redrawn where it stands: never a second copy scrolled below it.
        assert sum(" foo [" in line for line in screen) == 1, text
        assert sum(" bar [" in line for line in screen) == 1, text
        assert "[K" not in text and "\x1b" not in text and "[2A" not in text, text
    text = "\n".join(final)
    assert "EXIT=0" in text, text
    assert any(line.startswith("  foo [#") and "256.00 KiB/256.00 KiB" in line for line in final), text
    page_bar = next(line for line in final if "/repo [" in line)
    assert " 0 B/0 B" not in page_bar and " B/" in page_bar, text


def start_pane(sandbox, args, env, raw=None):
    env = {"LANG": "C.UTF-8", **env}
    if conftest.UNDER_WINE:
        conftest.use_as_wine_drive_c(sandbox.prefix)
        env.update(WINEPREFIX=conftest.WINE_PREFIX, WINEDEBUG="-all")
    command = conftest.RUNNER + [conftest.EXE, *args]
    if raw is not None:
        # A moment for pipe-pane to start copying every byte the pane is sent.
        command = ["sh", "-c", 'sleep 0.5; exec "$@"', "sh", *command]
    pane = Pane(sandbox.path, command, env)
    if raw is not None:
        subprocess.run(["tmux", "-L", pane.socket, "pipe-pane", "-o", f"cat >> {shlex.quote(str(raw))}"],
                       check=True)
    return pane


@pytest.mark.parametrize("env", [{"TERM": "dumb"}, {"TERM": "xterm", "NO_COLOR": "1"}],
                         ids=["dumb", "no_color"])
def test_plain_terminal_gets_final_lines_only(sandbox, http_server, env, tmp_path):
    http_server.route("/repo", '<a href="foo-1.0-1.zelkor.zip">', content_length=False)
    http_server.route("/repo/foo-1.0-1.zelkor.zip", bytes(SIZE), trickle=(32768, 0.05))
    (sandbox.path / "dir").mkdir()
    for n in ("a-1.0-1.zelkor.zip", "b-1.0-1.zelkor.zip"):
        (sandbox.path / "dir" / n).write_bytes(b"")
    sandbox.write_repos(http_server.url("/repo"), "dir")
    raw = tmp_path / "raw"
    pane = start_pane(sandbox, ["install", "-y", "-w", "foo"], env, raw)
    try:
        final = pane.wait_for("EXIT=")
    finally:
        pane.close()
    text = "\n".join(final)
    assert "EXIT=0" in text, text
    assert sum(" foo [" in line for line in final) == 1, text
    assert any(line.startswith("  foo [#") and "256.00 KiB/256.00 KiB" in line for line in final), text
    # A directory repository counts the package files it holds.
    assert any(line.startswith("  dir [#") and line.endswith("] 2 files") for line in final), text
    if not conftest.UNDER_WINE:  # Wine's own console draws with escape sequences
        sent = raw.read_bytes()
        assert b"\x1b" not in sent and b"\r" not in sent.replace(b"\r\n", b""), sent


def test_ctrl_c_stops_a_bar_where_it_is(sandbox, http_server):
    http_server.route("/repo", '<a href="foo-1.0-1.zelkor.zip">')
    # About ten seconds: Ctrl-C comes long before the end.
    http_server.route("/repo/foo-1.0-1.zelkor.zip", bytes(SIZE), trickle=(2048, 0.08))
    sandbox.write_repos(http_server.url("/repo"))
    pane = start_pane(sandbox, ["install", "-y", "-w", "foo"], {"TERM": "xterm"})
    try:
        pane.wait_for("KiB/256.00 KiB")
        subprocess.run(["tmux", "-L", pane.socket, "send-keys", "C-c"], check=True)
        final = pane.wait_for("EXIT=")
    finally:
        pane.close()
    text = "\n".join(final)
    assert "interrupted" in text and "EXIT=130" in text, text
    bar = next(line for line in final if " foo [" in line)
    assert "256.00 KiB/256.00 KiB" not in bar and "-]" in bar, text
