"""Nothing is lost to a kill, Ctrl-C, a full disk or a second run: after any of them, and the
next changing run, every file a package put below the prefix is recorded or gone, every recorded
file is there with its sum, the tmp dir is empty and no journal is left."""

import json
import os
import signal
import subprocess
import sys
import time

import pytest

from conftest import EXE, RUNNER, UNDER_WINE, Sandbox, use_as_wine_drive_c
from pkgtools import ENTRY_TIME, make_zip, md5

JOURNAL = "journal.json"


def files_of(name, count, version=b"1"):
    return {f"{name}/d{i % 17}/f{i}.txt": b"%s %d %s\n" % (name.encode(), i, version) for i in range(count)}


def start(sb, *args, stdin=subprocess.DEVNULL):
    env = dict(os.environ, LANG="C.UTF-8")
    if UNDER_WINE:
        use_as_wine_drive_c(sb.prefix)
    return subprocess.Popen(RUNNER + [EXE, *args], cwd=sb.path, stdin=stdin,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)


def recorded(sb):
    p = sb.installed_json()
    return json.loads(p.read_text()) if p.exists() else {}


def assert_whole(sb, tops):
    """The invariants after a run that was cut short and the run that recovered it."""
    assert not (sb.root / JOURNAL).exists()
    assert list((sb.root / "tmp").iterdir()) == []
    r = sb.run("check")
    assert r.returncode == 0, r.stdout + r.stderr
    for top in tops:
        if (sb.prefix / top).exists():
            r = sb.ok("show_untracked", top)
            assert r.stdout == "", r.stdout
    for dirpath, dirnames, filenames in os.walk(sb.prefix):
        dirnames[:] = [d for d in dirnames if d not in ("zelkor", "windows", "users", "ProgramData")]
        assert not [n for n in filenames if ".zelkor_delete" in n], dirpath


def kill_at(sb, args, delay, how, stdin=subprocess.DEVNULL):
    """Runs zelkor with `args`, and `delay` seconds after the journal first appears (or after the
    start, for a negative delay) kills it with SIGKILL or interrupts it with SIGINT."""
    proc = start(sb, *args, stdin=stdin)
    t0 = time.monotonic()
    if delay >= 0:
        while proc.poll() is None and not (sb.root / JOURNAL).exists() and time.monotonic() - t0 < 30:
            time.sleep(0.0005)
        t0 = time.monotonic()
    while proc.poll() is None and time.monotonic() - t0 < abs(delay):
        time.sleep(0.0005)
    if proc.poll() is None:
        proc.send_signal(signal.SIGKILL if how == "kill" else signal.SIGINT)
    out, err = proc.communicate(timeout=60)
    return proc.returncode, out.decode("utf-8", "replace"), err.decode("utf-8", "replace")


def world(tmp_path, n, offers):
    sb = Sandbox(tmp_path / f"sb{n}")
    repo = sb.dir_repo()
    for fn, files in offers.items():
        make_zip(repo / fn, files)
    return sb


DELAYS = [-0.001, 0, 0.0005, 0.001, 0.002, 0.004, 0.007, 0.01, 0.015, 0.02, 0.03, 0.05, 0.08, 0.12]
# Under Wine every start costs tens of milliseconds and every file more than natively: fewer
# points and smaller packages still go through the lock, the control handler and the replay.
SCALE = 3 if UNDER_WINE else 1
if UNDER_WINE:
    DELAYS = [0, 0.002, 0.01, 0.04, 0.1]

# The five packages share their directories, as packages that put files into one bin dir do. Where
# BASE, which owns them, is installed first, every package moves its files in one by one, which
# keeps its journal on disk long enough for some of the kill points to fall inside.
FIVE = {f"p{i}-1.0-1.zelkor.zip": {f.replace(f"p{i}/", "share/", 1).replace("/f", f"/p{i}-"): b
                                   for f, b in files_of(f"p{i}", 300 // SCALE).items()}
        for i in range(5)}
BASE = {f"share/d{i}/base.txt": b"base" for i in range(17)}
OLD = files_of("big", 2000 // SCALE)
NEW = {**{k: v for i, (k, v) in enumerate(OLD.items()) if i % 20 != 0},
       **{k: v + b"changed" for i, (k, v) in enumerate(OLD.items()) if i % 10 == 1},
       **{f"big/new/n{i}.txt": b"new %d" % i for i in range(100)}}


@pytest.mark.parametrize("how", ["kill", "interrupt"])
def test_install_of_five_packages_cut_short(tmp_path, how):
    hits = 0
    for n, delay in enumerate(DELAYS):
        sb = world(tmp_path, n, FIVE)
        make_zip(sb.path / "repo" / "base-1.0-1.zelkor.zip", BASE)
        sb.ok("install", "-y", "base")
        status, out, err = kill_at(sb, ["install", "-y"] + [f"p{i}" for i in range(5)], delay, how)
        if how == "interrupt" and status not in (0, -signal.SIGINT):
            assert status == 130, err
            assert err.rstrip().endswith("interrupted"), err
            # Ctrl-C finishes or undoes the package in progress itself: nothing to recover.
            assert not (sb.root / JOURNAL).exists()
        done = out.count("is now installed")
        r = sb.ok("remove", "-n")
        if status == 130:
            assert "finished the interrupted" not in r.stdout
        hits += status == 130 or "finished the interrupted install of p" in r.stdout
        assert len(recorded(sb)) >= done, (delay, out)
        assert_whole(sb, ["share"])
        # The same install goes on from where it stopped.
        missing = [f"p{i}" for i in range(5) if f"p{i}" not in recorded(sb)]
        if missing:
            sb.ok("install", "-y", *missing)
        assert sorted(recorded(sb)) == ["base"] + [f"p{i}" for i in range(5)]
        assert_whole(sb, ["share"])
    # Some of the points fell inside a package's changes, or the test would prove nothing.
    assert hits > 0


NEW_TIME = (2023, 2, 3, 4, 5, 6)


@pytest.mark.parametrize("how", ["kill", "interrupt"])
def test_update_cut_short(tmp_path, how):
    hits = 0
    for n, delay in enumerate(DELAYS):
        sb = world(tmp_path, n, {"big-1.0-1.zelkor.zip": OLD})
        sb.ok("install", "-y", "big")
        # Most files keep their bytes and get only the new version's times.
        make_zip(sb.path / "repo" / "big-2.0-1.zelkor.zip", NEW, date_time=NEW_TIME)
        status, out, err = kill_at(sb, ["update", "-y", "big"], delay, how)
        if how == "interrupt" and status == 130:
            assert not (sb.root / JOURNAL).exists()
        r = sb.ok("remove", "-n")
        hits += status == 130 or "finished the interrupted update" in r.stdout
        version = recorded(sb)["big"]["version"]
        assert version in ("1.0-1", "2.0-1")
        expected = OLD if version == "1.0-1" else NEW
        assert {k for k, v in recorded(sb)["big"]["md5sums"].items() if v} == set(expected)
        # Every file has the times of the version recorded: an update put back puts them back.
        seconds = time.mktime((ENTRY_TIME if version == "1.0-1" else NEW_TIME) + (0, 0, -1))
        wrong = [k for k in expected if (sb.prefix / k).stat().st_mtime != seconds]
        assert not wrong, (version, delay, wrong[:3])
        assert_whole(sb, ["big"])
    assert hits > 0


@pytest.mark.parametrize("how", ["kill", "interrupt"])
def test_remove_cut_short(tmp_path, how):
    files = files_of("big", 3000 // SCALE)
    hits = 0
    for n, delay in enumerate(DELAYS):
        sb = world(tmp_path, n, {"big-1.0-1.zelkor.zip": files})
        sb.ok("install", "-y", "big")
        status, _, err = kill_at(sb, ["remove", "-y", "big"], delay, how)
        if how == "interrupt" and status == 130:
            # Ctrl-C lets the remove in progress finish (or stops it before its first change):
            # the package is either whole and recorded or gone, with nothing left to recover.
            assert err.rstrip().endswith("interrupted"), err
            assert not (sb.root / JOURNAL).exists()
        r = sb.ok("remove", "-n")
        if status == 130:
            assert "finished the interrupted" not in r.stdout
        hits += status == 130 or "finished the interrupted remove" in r.stdout
        if "big" not in recorded(sb):
            assert not (sb.prefix / "big").exists()
        assert_whole(sb, ["big"])
    assert hits > 0


def test_kill_after_the_third_package_keeps_three(tmp_path):
    sb = world(tmp_path, 0, FIVE)
    proc = start(sb, "install", "-y", *[f"p{i}" for i in range(5)])
    done = 0
    for line in proc.stdout:
        done += b"is now installed" in line
        if done == 3:
            proc.kill()
            break
    proc.communicate(timeout=60)
    sb.ok("remove", "-n")
    assert {"p0", "p1", "p2"} <= set(recorded(sb))
    assert_whole(sb, ["share"])


def test_two_runs_at_once_lose_nothing(tmp_path):
    offers = {"a-1.0-1.zelkor.zip": files_of("a", 400), "b-1.0-1.zelkor.zip": files_of("b", 400),
              "c-1.0-1.zelkor.zip": files_of("c", 50)}
    rounds = 4 if UNDER_WINE else 10
    for n in range(rounds):
        sb = world(tmp_path, n, offers)
        sb.ok("install", "-y", "c")
        first = start(sb, "install", "-y", "a")
        second = start(sb, "install", "-y", "b")
        third = start(sb, "remove", "-y", "c")
        for p in (first, second, third):
            out, err = p.communicate(timeout=120)
            assert p.returncode == 0, err
            assert b"completed" in out
        assert sorted(recorded(sb)) == ["a", "b"]
        assert not (sb.prefix / "c").exists()
        assert_whole(sb, ["a", "b"])


def test_a_second_run_waits_for_the_first_and_says_so(tmp_path):
    sb = world(tmp_path, 0, {"a-1.0-1.zelkor.zip": files_of("a", 3), "b-1.0-1.zelkor.zip": files_of("b", 3)})
    # The first run holds the lock while it waits for its answer.
    first = start(sb, "install", "a", stdin=subprocess.PIPE)
    while not (sb.root / "zelkor.lock").exists() or not (sb.root / "zelkor.lock").read_text().strip():
        time.sleep(0.01)
    pid = (sb.root / "zelkor.lock").read_text().strip()
    second = start(sb, "install", "-y", "b")
    t0 = time.monotonic()
    while time.monotonic() - t0 < 30:
        if "waiting for another run" in sb.log():
            break
        time.sleep(0.02)
    assert second.poll() is None
    out1, _ = first.communicate(input=b"y\n", timeout=60)
    out2, err2 = second.communicate(timeout=60)
    assert b"install completed" in out1 and b"install completed" in out2
    assert f"waiting for another run of zelkor to finish (process {pid})" in err2.decode()
    assert err2.decode().count("waiting for another run") == 1
    assert sorted(recorded(sb)) == ["a", "b"]


def test_ctrl_c_while_waiting_for_the_lock_changes_nothing(tmp_path):
    sb = world(tmp_path, 0, {"a-1.0-1.zelkor.zip": files_of("a", 3), "b-1.0-1.zelkor.zip": files_of("b", 3)})
    first = start(sb, "install", "a", stdin=subprocess.PIPE)
    while not (sb.root / "zelkor.lock").exists() or not (sb.root / "zelkor.lock").read_text().strip():
        time.sleep(0.01)
    second = start(sb, "install", "-y", "b")
    while "waiting for another run" not in sb.log():
        time.sleep(0.02)
    second.send_signal(signal.SIGINT)
    _, err = second.communicate(timeout=60)
    assert second.returncode == 130, err
    assert b"interrupted" in err
    first.communicate(input=b"n\n", timeout=60)
    assert recorded(sb) == {}
    assert not (sb.prefix / "b").exists()


# A journal whose line has a file's extracted path, which only version 3 has.
SOURCE_IN_VERSION_2 = (b'{"format":"zelkor-journal","version":2,"op":"install","prefix":"c:/",'
                       b'"extraction_dir":"c:/zelkor/tmp/.tmpQz7Rk2","old_name":"",'
                       b'"old_version":"","new_name":"a","new_version":"1.0-1","actions":1}\n'
                       b'{"record":{"t":1.5,"version":"1.0-1","md5sums":{},"backup":null}}\n'
                       b'["P","f","",0,".zelkor_flat/0"]\n')


@pytest.mark.parametrize("content", [b"garbage\n", b'{"format":"zelkor-journal","version":99}\n{}\n',
                                     SOURCE_IN_VERSION_2])
def test_a_damaged_or_unknown_journal_stops_with_a_clear_error(sandbox, content):
    repo = sandbox.dir_repo()
    make_zip(repo / "a-1.0-1.zelkor.zip", files_of("a", 3))
    (sandbox.root / JOURNAL).write_bytes(content)
    r = sandbox.run("install", "-y", "a")
    assert r.returncode == 101
    assert "c:/zelkor/journal.json" in r.stderr and "Moving it away" in r.stderr, r.stderr
    assert recorded(sandbox) == {}
    assert not (sandbox.prefix / "a").exists()
    assert (sandbox.root / JOURNAL).read_bytes() == content
    # Moved away, it is forgotten.
    (sandbox.root / JOURNAL).unlink()
    sandbox.ok("install", "-y", "a")


def test_leftovers_of_dead_runs_below_tmp_are_removed(sandbox):
    repo = sandbox.dir_repo()
    make_zip(repo / "a-1.0-1.zelkor.zip", files_of("a", 3))
    stale = sandbox.root / "tmp" / ".tmpAbC123"
    (stale / "x").mkdir(parents=True)
    (stale / "x" / "y").write_bytes(b"y" * 1000)
    keep = sandbox.root / "tmp" / "not-ours"
    keep.write_text("mine")
    sandbox.ok("install", "-y", "a")
    assert not stale.exists()
    assert keep.exists()


@pytest.mark.skipif(UNDER_WINE or sys.platform != "linux", reason="mounts a small tmpfs")
def test_disk_full_says_so_and_loses_nothing(tmp_path):
    mnt = tmp_path / "small"
    mnt.mkdir()
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(mnt)], capture_output=True)
    if r.returncode != 0:
        if os.environ.get("CI"):
            pytest.fail(f"cannot mount a tmpfs in CI: {r.stderr!r}")
        pytest.skip(f"cannot mount a tmpfs here: {r.stderr!r}")
    try:
        sb = Sandbox(mnt / "sb")
        repo = sb.dir_repo()
        make_zip(repo / "small-1.0-1.zelkor.zip", files_of("small", 3))
        make_zip(repo / "huge-1.0-1.zelkor.zip", {"huge/blob.bin": bytes(4 << 20)})
        sb.ok("install", "-y", "small")
        r = sb.run("install", "-y", "huge")
        assert r.returncode == 101
        # The unpacked size is weighed against the free space before anything is written.
        assert "unpacked size 4194304 bytes (4.0 MiB) is more than the" in r.stderr, r.stderr
        assert sorted(recorded(sb)) == ["small"]
        assert list((sb.root / "tmp").iterdir()) == []
        assert not (sb.prefix / "huge").exists()
        assert_whole(sb, ["small", "huge"])
        # Small files that pass that weighing but take a page each fill the disk while they are
        # written: said plainly, with the file, and nothing is left.
        make_zip(repo / "many-1.0-1.zelkor.zip", files_of("many", 400))
        r = sb.run("install", "-y", "many")
        assert r.returncode == 101
        assert "No space left on device" in r.stderr and "/many/" in r.stderr, r.stderr
        assert sorted(recorded(sb)) == ["small"]
        assert list((sb.root / "tmp").iterdir()) == []
        assert not (sb.prefix / "many").exists()
        assert_whole(sb, ["small", "many"])
        # The same in an update, which writes the files below directories that are there
        # apart from a copy of the tree: the file is named where it goes.
        make_zip(repo / "small-2.0-1.zelkor.zip",
                 {f"small/d{i % 3}/g{i}.txt": b"small %d 2\n" % i for i in range(400)})
        r = sb.run("update", "-y", "small")
        assert r.returncode == 101
        assert "No space left on device" in r.stderr and "/small/d" in r.stderr, r.stderr
        assert ".zelkor_flat" not in r.stderr, r.stderr
        assert recorded(sb)["small"]["version"] == "1.0-1"
        assert list((sb.root / "tmp").iterdir()) == []
        assert_whole(sb, ["small"])
        # With the disk full to the last page the change is refused and the save after it fails
        # too: both are said, the change's error first.
        make_zip(repo / "tiny-1.0-1.zelkor.zip", {"tiny/a.txt": b"a" * 5000})
        fd = os.open(mnt / "filler", os.O_WRONLY | os.O_CREAT)
        try:
            while True:
                os.write(fd, bytes(4096))
        except OSError:
            pass
        finally:
            os.close(fd)
        try:
            r = sb.run("install", "-y", "tiny")
        finally:
            (mnt / "filler").unlink()
        assert r.returncode == 101
        lines = r.stderr.splitlines()
        first = next(i for i, line in enumerate(lines) if "package tiny-1.0-1.zelkor.zip" in line)
        assert any(line.startswith("caused by: saving the installed packages failed too: ")
                   for line in lines[first + 1:]), r.stderr
        assert sorted(recorded(sb)) == ["small"]
    finally:
        subprocess.run(["umount", "-l", str(mnt)])


def test_an_error_in_the_middle_of_a_package_puts_back_what_it_did(sandbox):
    """The package's directories a and b are made, then c cannot be (a file of the user's is in
    the way): a and b go again, the earlier package stays, and nothing is recorded for this one."""
    repo = sandbox.dir_repo()
    make_zip(repo / "first-1.0-1.zelkor.zip", files_of("first", 3))
    make_zip(repo / "abc-1.0-1.zelkor.zip", {"a/1": b"1", "b/1": b"2", "c/1": b"3"})
    (sandbox.prefix / "c").write_bytes(b"the user's")
    r = sandbox.run("install", "-y", "first", "abc")
    assert r.returncode == 101
    assert "create_dir(" in r.stderr and "/c)" in r.stderr, r.stderr
    assert "first-1.0-1 is now installed" in r.stdout
    assert sorted(recorded(sandbox)) == ["first"]
    assert not (sandbox.prefix / "a").exists() and not (sandbox.prefix / "b").exists()
    assert (sandbox.prefix / "c").read_bytes() == b"the user's"
    assert_whole(sandbox, ["first", "a", "b"])


@pytest.mark.parametrize("moved", [False, True], ids=["before the move", "after the move"])
def test_a_file_extracted_flat_is_finished_by_the_next_run(sandbox, moved):
    """A run that died with the journal of an install into a directory that is there, whose
    file was extracted flat and which has no extracted copy of the directory, before or after
    the file's move: the next run finishes it, the directory with the times its action gives."""
    (sandbox.prefix / "app").mkdir()
    extraction = sandbox.root / "tmp" / ".tmpQz7Rk2"
    (extraction / ".zelkor_flat").mkdir(parents=True)
    (extraction / ".zelkor_flat" / "0").write_bytes(b"f")
    if moved:
        os.rename(extraction / ".zelkor_flat" / "0", sandbox.prefix / "app" / "f.txt")
    actions = [["M", "app", "", 0, 1600000000], ["P", "app/f.txt", "", 0, ".zelkor_flat/0"]]
    record = {"t": 1.5, "version": "1.0-1", "backup": None,
              "md5sums": {"app": None, "app/f.txt": md5(b"f")}}
    head = {"format": "zelkor-journal", "version": 3, "op": "install", "prefix": "c:/",
            "extraction_dir": "c:/zelkor/tmp/.tmpQz7Rk2", "old_name": "", "old_version": "",
            "new_name": "app", "new_version": "1.0-1", "actions": len(actions)}
    lines = [json.dumps(head), json.dumps({"record": record})] + [json.dumps(a) for a in actions]
    (sandbox.root / JOURNAL).write_text("\n".join(lines) + "\n")
    r = sandbox.ok("remove", "-n")
    assert "finished the interrupted install of app-1.0-1" in r.stdout
    assert recorded(sandbox)["app"]["md5sums"] == record["md5sums"]
    assert (sandbox.prefix / "app/f.txt").read_bytes() == b"f"
    if not UNDER_WINE:
        assert int(os.stat(sandbox.prefix / "app").st_atime) == 1600000000
    assert_whole(sandbox, ["app"])


@pytest.mark.parametrize("moved", [False, True], ids=["before the move", "after the move"])
def test_a_directory_moved_whole_is_finished_by_the_next_run(sandbox, moved):
    """A run that died with the journal of an install that moves app/ in one rename, before or
    after that rename: the next run finishes it, the times of app/ as a whole move gives them."""
    extraction = sandbox.root / "tmp" / ".tmpQz7Rk2"
    files = {"app/f.txt": b"f", "app/sub/g.txt": b"g", "top.txt": b"t"}
    for rel, data in files.items():
        (extraction / rel).parent.mkdir(parents=True, exist_ok=True)
        (extraction / rel).write_bytes(data)
    for d in ["app/sub", "app"]:
        os.utime(extraction / d, (1600000000, 1600000000))
    if moved:
        os.rename(extraction / "app", sandbox.prefix / "app")
    actions = [["M", "app", "", 4], ["M", "app/sub", "", 8], ["P", "app/f.txt", "", 8],
               ["P", "app/sub/g.txt", "", 8], ["P", "top.txt", "", 0]]
    record = {"t": 1.5, "version": "1.0-1", "backup": None,
              "md5sums": {"app": None, "app/sub": None, **{k: md5(v) for k, v in files.items()}}}
    head = {"format": "zelkor-journal", "version": 1, "op": "install", "prefix": "c:/",
            "extraction_dir": "c:/zelkor/tmp/.tmpQz7Rk2", "old_name": "", "old_version": "",
            "new_name": "app", "new_version": "1.0-1", "actions": len(actions)}
    lines = [json.dumps(head), json.dumps({"record": record})] + [json.dumps(a) for a in actions]
    (sandbox.root / JOURNAL).write_text("\n".join(lines) + "\n")
    t0 = time.time()
    r = sandbox.ok("remove", "-n")
    assert "finished the interrupted install of app-1.0-1" in r.stdout
    assert recorded(sandbox)["app"]["md5sums"] == record["md5sums"]
    for rel, data in files.items():
        assert (sandbox.prefix / rel).read_bytes() == data
    for d in ["app", "app/sub"]:
        st = os.lstat(sandbox.prefix / d)
        # The access time from the extracted directory (under Wine the replay's look for side
        # files reads the directory, which sets it), the modification time that of the move.
        if not UNDER_WINE:
            assert int(st.st_atime) == 1600000000, d
        assert st.st_mtime >= t0 - 1, d
    assert_whole(sandbox, ["app"])


def test_a_replay_that_finds_damaged_files_records_nothing(sandbox):
    """A journal whose files lost their bytes (a power cut before they reached the disk): the
    next run refuses to record them, naming the journal and the files, and changes nothing."""
    extraction = sandbox.root / "tmp" / ".tmpQz7Rk2"
    (extraction / "app").mkdir(parents=True)
    (extraction / "app" / "good.txt").write_bytes(b"good")
    (extraction / "app" / "lost.txt").write_bytes(b"")
    actions = [["M", "app", "", 0], ["P", "app/good.txt", "", 0], ["P", "app/lost.txt", "", 0]]
    record = {"t": 1.5, "version": "1.0-1", "backup": None,
              "md5sums": {"app": None, "app/good.txt": md5(b"good"), "app/lost.txt": md5(b"lost")}}
    head = {"format": "zelkor-journal", "version": 1, "op": "install", "prefix": "c:/",
            "extraction_dir": "c:/zelkor/tmp/.tmpQz7Rk2", "old_name": "", "old_version": "",
            "new_name": "app", "new_version": "1.0-1", "actions": len(actions)}
    lines = [json.dumps(head), json.dumps({"record": record})] + [json.dumps(a) for a in actions]
    (sandbox.root / JOURNAL).write_text("\n".join(lines) + "\n")
    for _ in range(2):
        r = sandbox.run("remove", "-n")
        assert r.returncode == 101, r.stdout + r.stderr
        assert "c:/zelkor/journal.json" in r.stderr and "c://app/lost.txt" in r.stderr, r.stderr
        assert "good.txt" not in r.stderr, r.stderr
        assert recorded(sandbox) == {}
        assert not (sandbox.root / "installed.changes").exists()
        assert (sandbox.root / JOURNAL).exists()


def journal_of(actions, prefix="c:/", extraction="c:/zelkor/tmp/.tmpQz7Rk2", op="install",
               record=None, run=None):
    head = {"format": "zelkor-journal", "version": 1, "op": op, "prefix": prefix,
            "extraction_dir": extraction, "old_name": "a" if op != "install" else "",
            "old_version": "1.0-1" if op != "install" else "", "new_name": "a" if op != "remove" else "",
            "new_version": "1.0-1" if op != "remove" else "", "actions": len(actions)}
    if run is not None:
        head["run"] = run
    record = record or {"t": 1.5, "version": "1.0-1", "backup": None, "md5sums": {}}
    return "\n".join([json.dumps(head), json.dumps({"record": record})] +
                     [json.dumps(a) for a in actions]) + "\n"


def record_line(paths):
    return json.dumps({"set": "evil", "record": {"t": 1.5, "version": "1.0-1", "backup": None,
                                                  "md5sums": {p: None for p in paths}}}) + "\n"


DEEP = "[" * 150000 + "]" * 150000
# Stored files as a hostile hand or a damaged disk may leave them: (file below the root dir, its
# content, the words the refusal must hold).
HOSTILE = {
    "journal deletes outside": ("journal.json", journal_of([["D", "../victim/secret.txt", "", 0]]),
                                ["journal.json", "line 3", "../victim/secret.txt"]),
    "journal keeps aside outside": ("journal.json", journal_of([["K", "a/../../victim/secret.txt",
                                                                 ".zelkor_save", 0]], op="remove",
                                                               extraction=""),
                                    ["journal.json", "line 3", '".."']),
    "journal deletes in the root dir": ("journal.json",
                                        journal_of([["D", "zelkor/repos.txt", "", 0]], op="remove",
                                                   extraction=""),
                                        ["journal.json", "line 3", "zelkor/repos.txt", "root dir"]),
    "journal of another prefix": ("journal.json",
                                  journal_of([["D", "victim/secret.txt", "", 0]], prefix="c:/zelkor/tmp",
                                             op="remove", extraction=""),
                                  ["journal.json", "line 1", "c:/zelkor/tmp"]),
    "journal extracts from elsewhere": ("journal.json",
                                        journal_of([["P", "x.txt", "", 0]], extraction="c:/victim"),
                                        ["journal.json", "line 1", "c:/victim"]),
    "journal nested deeply": ("journal.json", journal_of([]).replace('"md5sums": {}', '"md5sums": ' + DEEP),
                              ["journal.json", "line 2", "64 levels"]),
    "record log with ..": ("installed.changes", record_line(["../victim/secret.txt"]),
                           ["installed.changes", "line 1", "../victim/secret.txt"]),
    "record log with a drive": ("installed.changes", record_line(["d:/victim"]),
                                ["installed.changes", "line 1", "drive"]),
    "record log nested deeply": ("installed.changes", '{"erase":' + DEEP + "}\n",
                                 ["installed.changes", "line 1", "64 levels"]),
}


@pytest.mark.parametrize("name", list(HOSTILE))
def test_hostile_stored_files_are_refused_naming_file_and_line(tmp_path, name):
    """Every changing command stops before it touches anything, naming the file and its line;
    nothing outside the prefix dir or in the root dir is touched, and nothing of the file reaches
    installed.json."""
    sb = Sandbox(tmp_path / "sb")
    repo = sb.dir_repo()
    make_zip(repo / "a-1.0-1.zelkor.zip", files_of("a", 3))
    make_zip(repo / "b-1.0-1.zelkor.zip", files_of("b", 3))
    sb.ok("install", "-y", "a")
    victim = sb.path / "victim" / "secret.txt"
    victim.parent.mkdir()
    victim.write_bytes(b"secret")
    (sb.prefix / "victim").mkdir()
    (sb.prefix / "victim" / "secret.txt").write_bytes(b"secret")
    before = sb.installed_json().read_bytes()
    repos = (sb.root / "repos.txt").read_bytes()
    file, content, words = HOSTILE[name]
    (sb.root / file).write_text(content)
    for args in (["install", "-y", "b"], ["remove", "-y", "a"], ["update", "-y"]):
        r = sb.run(*args)
        assert r.returncode == 101, (args, r.stdout, r.stderr)
        for word in words:
            assert word in r.stderr, (args, word, r.stderr)
        assert victim.read_bytes() == b"secret"
        assert (sb.prefix / "victim" / "secret.txt").read_bytes() == b"secret"
        assert (sb.root / "repos.txt").read_bytes() == repos
        assert sb.installed_json().read_bytes() == before
        assert (sb.root / file).read_text() == content
        assert not (sb.prefix / "b").exists()


@pytest.mark.parametrize("where", ["installed.json", "installed.changes"])
def test_a_recorded_path_into_the_root_dir_is_refused_before_remove_changes_anything(sandbox, where):
    repo = sandbox.dir_repo()
    make_zip(repo / "a-1.0-1.zelkor.zip", files_of("a", 3))
    sandbox.ok("install", "-y", "a")
    repos = (sandbox.root / "repos.txt").read_bytes()
    if where == "installed.json":
        data = recorded(sandbox)
        data["a"]["md5sums"]["zelkor/repos.txt"] = md5(repos)
        sandbox.installed_json().write_text(json.dumps(data))
    else:
        rec = dict(recorded(sandbox)["a"])
        rec["md5sums"] = {**rec["md5sums"], "zelkor/repos.txt": md5(repos)}
        (sandbox.root / "installed.changes").write_text(json.dumps({"set": "a", "record": rec}) + "\n")
    r = sandbox.run("remove", "-y", "a")
    assert r.returncode == 101
    assert "zelkor/repos.txt leads into the root dir c:/zelkor" in r.stderr, r.stderr
    assert (sandbox.root / "repos.txt").read_bytes() == repos
    assert all((sandbox.prefix / f).exists() for f in files_of("a", 3))


def test_remove_below_the_root_dir_as_prefix_is_refused(sandbox):
    """A record that names repos.txt relative to the root dir, and a remove whose prefix is the
    root dir (however spelled) or lies inside it: refused before anything is deleted."""
    (sandbox.root / "p").mkdir()
    (sandbox.root / "repos.txt").write_text("# none\n")
    data = {"p": {"t": 1.5, "version": "1.0-1", "backup": None,
                  "md5sums": {"repos.txt": md5((sandbox.root / "repos.txt").read_bytes())}}}
    sandbox.installed_json().write_text(json.dumps(data))
    repos = (sandbox.root / "repos.txt").read_bytes()
    for prefix in ["c:/zelkor", "c:/zelkor/p", "c:/zelkor/../zelkor"]:
        r = sandbox.run("--prefix", prefix, "remove", "-y", "p")
        assert r.returncode == 101, r.stdout + r.stderr
        assert "is the root dir c:/zelkor or lies inside it" in r.stderr, r.stderr
        assert (sandbox.root / "repos.txt").read_bytes() == repos
        assert (sandbox.root / "zelkor.log").exists()


@pytest.mark.parametrize("op, run, said", [
    ("install", ["p0", "a-1.0-1", "p2", "p3"], "install of a-1.0-1; p2, p3 were not installed"),
    ("install", ["p0", "a"], "install of a-1.0-1"),
    ("remove", ["p0", "a", "p2"], "remove of a-1.0-1; p0, p2 were not removed"),
])
def test_the_rerun_line_names_what_the_interrupted_run_left_undone(sandbox, op, run, said):
    data = {"p0": {"t": 1.5, "version": "1.0-1", "backup": None, "md5sums": {}},
            "p2": {"t": 1.5, "version": "1.0-1", "backup": None, "md5sums": {}}}
    if op == "remove":
        data["a"] = {"t": 1.5, "version": "1.0-1", "backup": None, "md5sums": {}}
    else:
        del data["p2"]
        (sandbox.root / "tmp" / ".tmpQz7Rk2").mkdir(parents=True)
    sandbox.installed_json().write_text(json.dumps(data))
    (sandbox.root / JOURNAL).write_text(
        journal_of([], op=op, run=run, extraction="" if op == "remove" else "c:/zelkor/tmp/.tmpQz7Rk2"))
    r = sandbox.ok("remove", "-n")
    assert r.stdout.splitlines()[0] == "finished the interrupted " + said, r.stdout


def test_leftovers_that_cannot_go_are_said_and_retried_by_later_runs(sandbox):
    """An old side file of a deletion that cannot be deleted (here a directory with something in
    it stands in for a file held open) is said on standard error and listed; each later changing
    run tries it again, says so while it still cannot go, and deletes it once it can. A remove
    deletes the leftover of a file it removes first."""
    repo = sandbox.dir_repo()
    make_zip(repo / "a-1.0-1.zelkor.zip", {"a/x.txt": b"1", "a/y.txt": b"1", "a/z.txt": b"1"})
    make_zip(repo / "a-2.0-1.zelkor.zip", {"a/y.txt": b"2", "a/z.txt": b"1"})
    sandbox.ok("install", "-y", "a-1.0-1")
    stuck = sandbox.prefix / "a" / "x.txt.zelkor_delete"
    (stuck / "held").mkdir(parents=True)
    r = sandbox.ok("update", "-y", "a")
    assert "cannot delete c://a/x.txt.zelkor_delete" in r.stderr, r.stderr
    assert "the next changing run tries again" in r.stderr
    listed = sandbox.root / "leftovers.txt"
    assert listed.read_text() == "c://a/x.txt.zelkor_delete\n"
    r = sandbox.ok("remove", "-n")
    assert "cannot delete c://a/x.txt.zelkor_delete" in r.stderr, r.stderr
    (stuck / "held").rmdir()
    r = sandbox.ok("remove", "-n")
    assert "cannot delete" not in r.stderr, r.stderr
    assert not stuck.exists() and not listed.exists()
    # A remove deletes a file's leftover before the file.
    (sandbox.prefix / "a" / "y.txt.zelkor_delete").write_bytes(b"old")
    (sandbox.prefix / "a" / "y.txt.zelkor_delete_delete").write_bytes(b"older")
    sandbox.ok("remove", "-y", "a")
    assert not (sandbox.prefix / "a").exists()


def test_a_hostile_leftovers_list_deletes_nothing_but_side_files_below_the_prefix(sandbox):
    victim = sandbox.path / "victim.txt"
    victim.write_bytes(b"mine")
    mine = sandbox.prefix / "kept.txt"
    mine.write_bytes(b"mine")
    other = sandbox.prefix / "x.zelkor_delete"
    other.write_bytes(b"old")
    (sandbox.root / "leftovers.txt").write_text(
        f"{victim}\nc://kept.txt\nc://../victim.txt.zelkor_delete\nc://zelkor/repos.txt.zelkor_delete\n"
        "d:/elsewhere/f.zelkor_delete\nc://x.zelkor_delete\n")
    (sandbox.root / "repos.txt.zelkor_delete").write_bytes(b"zelkor's")
    sandbox.ok("remove", "-n")
    assert victim.read_bytes() == b"mine" and mine.read_bytes() == b"mine"
    assert (sandbox.root / "repos.txt.zelkor_delete").exists()
    assert not other.exists()
    # What belongs to other prefix dirs (or cannot be judged) stays listed for later.
    assert (sandbox.root / "leftovers.txt").read_text() == (
        "c://../victim.txt.zelkor_delete\nc://zelkor/repos.txt.zelkor_delete\n"
        "d:/elsewhere/f.zelkor_delete\n")


@pytest.mark.parametrize("reader", [["check"], ["show_untracked", "a"]])
def test_readers_wait_for_a_running_change_and_say_so_once(tmp_path, reader):
    """check and show_untracked run while a change holds the lock wait for it to end (saying
    so once), then see the packages as that change left them."""
    sb = world(tmp_path, 0, {"a-1.0-1.zelkor.zip": files_of("a", 3)})
    sb.ok("check")  # no lock file yet: nothing to wait for
    first = start(sb, "install", "a", stdin=subprocess.PIPE)
    while not (sb.root / "zelkor.lock").exists() or not (sb.root / "zelkor.lock").read_text().strip():
        time.sleep(0.01)
    pid = (sb.root / "zelkor.lock").read_text().strip()
    second = start(sb, *reader)
    t0 = time.monotonic()
    while time.monotonic() - t0 < 30 and "waiting for another run" not in sb.log():
        time.sleep(0.02)
    assert second.poll() is None
    out1, _ = first.communicate(input=b"y\n", timeout=60)
    out2, err2 = second.communicate(timeout=60)
    assert b"install completed" in out1
    assert second.returncode == 0, err2
    assert err2.decode().count(f"waiting for another run of zelkor to finish (process {pid})") == 1
    assert out2 == b""
