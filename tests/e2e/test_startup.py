"""Start-up: root and prefix dirs, the log, repos.txt, if_installed, list_installed, statuses."""

import json
import re

import pytest

START = "starting zelkor v10.0.0"
RECORD = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} \[(ERROR|WARN|INFO|DEBUG)\] ")


def write_installed(sandbox, packages):
    sandbox.installed_json().write_text(json.dumps(packages, indent=2), encoding="utf-8")


def pkg(version):
    return {"t": 1.5, "version": version, "md5sums": {}, "backup": None}


def test_first_run_creates_cache_and_tmp_and_logs(sandbox):
    r = sandbox.ok("list_installed")
    assert r.stdout == ""
    assert r.stderr == START + "\n"
    assert (sandbox.root / "cache").is_dir() and (sandbox.root / "tmp").is_dir()
    log = sandbox.log().splitlines()
    assert RECORD.match(log[0]) and log[0].endswith("[INFO] " + START)
    assert any(l.endswith("[INFO] creating cache dir c:/zelkor/cache") for l in log)
    assert any(l.endswith("[INFO] creating tmp dir c:/zelkor/tmp") for l in log)
    debug = [l for l in log if "[DEBUG]" in l]
    assert debug and all(re.search(r"\[DEBUG\] \(\d+\) zelkor: ", l) for l in debug)
    assert any(l.endswith('repos: ["c:/zelkor/cache"]') for l in log)
    # Second run: the directories exist, nothing is created, the log only grows.
    before = sandbox.log()
    sandbox.ok("list_installed")
    after = sandbox.log()
    assert after.startswith(before) and len(after) > len(before)
    assert "creating" not in after[len(before):]


def test_missing_root_dir(tmp_path):
    from conftest import Sandbox

    sb = Sandbox(tmp_path / "s")
    sb.root.rmdir()
    r = sb.run("list_installed")
    assert r.returncode == 101
    assert r.stderr == "root dir c:/zelkor does not exist\n"
    assert not sb.root.exists()


def test_root_dir_that_is_a_file(tmp_path):
    from conftest import Sandbox

    sb = Sandbox(tmp_path / "s")
    sb.root.rmdir()
    sb.root.write_text("not a dir")
    r = sb.run("list_installed")
    assert r.returncode == 101
    assert len(r.stderr.splitlines()) == 1
    assert sb.root.read_text() == "not a dir"


def test_missing_prefix_dir(sandbox):
    r = sandbox.run("--prefix", "d:/apps", "list_installed")
    assert r.returncode == 101
    assert r.stderr == START + "\nprefix dir d:/apps does not exist\n"
    assert not (sandbox.root / "cache").exists()
    assert "[ERROR] " in sandbox.log() and "prefix dir d:/apps does not exist" in sandbox.log()


def test_unwritable_log_stops_changing_commands_only(sandbox):
    (sandbox.root / "zelkor.log").mkdir()
    r = sandbox.run("remove", "-y")
    assert r.returncode == 101
    # The root dir itself is writable: no cause line blames it.
    assert len(r.stderr.splitlines()) == 1 and START not in r.stderr
    assert r.error.startswith("Failed opening file c:/zelkor/zelkor.log")
    r = sandbox.ok("list_installed")
    notes = [l for l in r.stderr.splitlines() if l.startswith("note: ")]
    assert len(notes) == 1 and notes[0].endswith("runs without the log")


def test_debug_copies_every_record_to_stderr(sandbox):
    r = sandbox.ok("--debug", "list_installed")
    lines = r.stderr.splitlines()
    assert lines.count(START) == 1
    assert sum(1 for l in lines if l.endswith("[INFO] " + START)) == 1
    assert any("args: MainArgs {" in l for l in lines)
    assert "\x1b[" not in r.stderr  # not a console: no colour


def test_repos_txt_lines(sandbox):
    (sandbox.root / "repos.txt").write_bytes(
        b"   # indented comment\n\nhttp://example.invalid/repo \r\nsome/dir\r\n"
        b"\xe2\x80\x83x # not a comment\xc2\xa0\n#last")
    sandbox.ok("--debug", "list_installed")
    assert ('repos: ["c:/zelkor/cache", "http://example.invalid/repo", "some/dir", '
            '"x # not a comment"]') in sandbox.log()


def test_repos_txt_bom_is_kept(sandbox):
    (sandbox.root / "repos.txt").write_bytes(b"\xef\xbb\xbfdir1\n")
    sandbox.ok("--debug", "list_installed")
    assert 'repos: ["c:/zelkor/cache", "\ufeffdir1"]' in sandbox.log()


def test_repos_txt_not_utf8(sandbox):
    (sandbox.root / "repos.txt").write_bytes(b"dir\xff\n")
    r = sandbox.run("list_installed")
    assert r.returncode == 101
    assert len(r.stderr.splitlines()) == 2  # the start line and the error


def test_list_installed_prints_name_version(sandbox):
    write_installed(sandbox, {"foo": pkg("1.2-3"), "bar-baz": pkg("0.1-1")})
    r = sandbox.ok("list_installed")
    assert sorted(r.stdout.splitlines()) == ["bar-baz-0.1-1", "foo-1.2-3"]


def test_corrupt_installed_json_is_an_error_and_kept(sandbox):
    sandbox.installed_json().write_text('{"foo": {"version": "1"', encoding="utf-8")
    r = sandbox.run("list_installed")
    assert r.returncode == 101
    assert len(r.stderr.splitlines()) == 2
    assert sandbox.installed_json().read_text() == '{"foo": {"version": "1"'


@pytest.mark.parametrize(
    "value, message",
    [
        ("foo,bar-2.0", "package bar-2.0 not installed"),
        ("foo,", "package  not installed"),
        ("nosuch", "package nosuch not installed"),
        ("foo-1.0-1,bar-9", "package bar-9 not installed"),
    ],
)
@pytest.mark.parametrize("command", ["install", "update", "remove"])
def test_if_installed_failures(sandbox, command, value, message):
    write_installed(sandbox, {"foo": pkg("1.0-1"), "bar": pkg("1.0")})
    before = sandbox.installed_json().read_bytes()
    r = sandbox.run(command, "baz", "--if-installed", value, "-y")
    assert r.returncode == 101
    assert r.error == message
    assert sandbox.installed_json().read_bytes() == before


@pytest.mark.parametrize("command", [["list_installed"], ["remove", "-y"]])
def test_log_rotates_above_8_mib(sandbox, command):
    log = sandbox.root / "zelkor.log"
    old = sandbox.root / "zelkor.log.1"
    old.write_text("older\n")
    log.write_bytes(b"x" * ((8 << 20) - 4096))  # below the size with this run's records: kept
    sandbox.ok(*command)
    assert log.read_bytes().startswith(b"x") and old.read_text() == "older\n"
    log.write_bytes(b"x" * ((8 << 20) + 1))
    sandbox.ok(*command)  # above it: moved aside at start-up, the older file replaced
    assert old.read_bytes().startswith(b"x" * ((8 << 20) + 1))
    assert START in old.read_text(errors="replace")  # this run's first records went with it
    assert "the older records are in c:/zelkor/zelkor.log.1" in sandbox.log()
    assert log.stat().st_size < 4096
