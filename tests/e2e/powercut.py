"""Power cuts on LazyFS, a FUSE file system that keeps written data in its own cache until the
writer syncs it and drops every byte not yet synced when told to: what a power cut does to a file
system with delayed allocation. Used by test_power_cut.py and bench/power_cuts.py.

Each cut: zelkor runs in a sandbox on the LazyFS mount and is killed at a chosen moment (after a
line on standard output, or after a delay), LazyFS drops what was not synced, the file system is
mounted afresh, and the next run (`remove -n`) finishes what the journal describes. Then every
recorded file must hold its recorded sum and no file below the packages' dirs may lack a record.
"""

import json
import os
import random
import shutil
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from pkgtools import make_zip  # noqa: E402

# Where LazyFS is built from and into: its source beside the repository's checkout, as the
# project's machines have it, and a cache shared by the runs.
LAZYFS_SOURCE = Path(os.environ.get("ZELKOR_LAZYFS_SOURCE",
                                    HERE.parents[2] / "shared" / "tools" / "lazyfs"))
LAZYFS_CACHE = Path(os.environ.get("ZELKOR_LAZYFS_CACHE", "/var/cache/zelkor-lazyfs"))


def missing():
    """Why power cuts cannot be made here, or None."""
    if not sys.platform.startswith("linux"):
        return "LazyFS runs on Linux only"
    if os.geteuid() != 0:
        return "mounting LazyFS needs root"
    if not os.path.exists("/dev/fuse"):
        return "there is no /dev/fuse"
    if shutil.which("fusermount3") is None and not (LAZYFS_SOURCE / "build").exists():
        return "fusermount3 is missing (Debian package fuse3)"
    if lazyfs_binary() is None and not (LAZYFS_SOURCE / "build").exists():
        return f"LazyFS is not built and its source is not at {LAZYFS_SOURCE}"
    return None


def lazyfs_binary():
    given = os.environ.get("ZELKOR_LAZYFS")
    if given:
        return Path(given)
    built = LAZYFS_CACHE / "lazyfs" / "build" / "lazyfs"
    return built if built.exists() else None


def build_lazyfs():
    """The LazyFS binary, built once into the cache with its own build script."""
    exe = lazyfs_binary()
    if exe is None:
        subprocess.run([str(LAZYFS_SOURCE / "build"), str(LAZYFS_CACHE)], check=True,
                       stdout=subprocess.DEVNULL)
        exe = lazyfs_binary()
    return exe


class LazyFS:
    """A LazyFS mount at WORK/mnt over WORK/back."""

    def __init__(self, exe, work: Path):
        self.exe = exe
        self.work = work
        self.mnt = work / "mnt"
        self.back = work / "back"
        self.fifo = work / "faults.fifo"
        self.log = work / "lazyfs.log"
        self.proc = None
        for d in (self.mnt, self.back):
            d.mkdir(parents=True, exist_ok=True)
        # LazyFS ignores a config path that holds "-o" anywhere (pytest's temporary dirs do).
        import tempfile
        self.config = Path(tempfile.mkdtemp(prefix="zelkorlazyfs", dir="/tmp")) / "lazyfs.toml"
        self.config.write_text(
            f'[faults]\nfifo_path="{self.fifo}"\n[cache]\napply_eviction=false\n'
            f'[cache.simple]\ncustom_size="256mb"\nblocks_per_page=1\n'
            f'[filesystem]\nlog_all_operations=false\nlogfile="{self.log}"\n')

    def mount(self):
        self.log.write_text("")
        self.proc = subprocess.Popen(
            [str(self.exe), str(self.mnt), "--config-path", str(self.config), "-o", "allow_other",
             "-o", "modules=subdir", "-o", f"subdir={self.back}", "-s", "-f"],
            stdout=subprocess.DEVNULL, stderr=open(self.work / "lazyfs.err", "wb"))
        self._wait(lambda: os.path.ismount(self.mnt) and "waiting for fault commands" in
                   self.log.read_text(errors="replace"), "LazyFS to mount")

    def _wait(self, done, what, timeout=60):
        t0 = time.monotonic()
        while not done():
            if self.proc.poll() is not None:
                raise RuntimeError(f"LazyFS ended while waiting for {what}: " +
                                   (self.work / "lazyfs.err").read_text(errors="replace")[-2000:])
            if time.monotonic() - t0 > timeout:
                raise RuntimeError(f"timed out waiting for {what}")
            time.sleep(0.01)

    def _command(self, command, said):
        before = self.log.read_text(errors="replace").count(said)
        with open(self.fifo, "w") as f:
            f.write(command + "\n")
        self._wait(lambda: self.log.read_text(errors="replace").count(said) > before, command)

    def checkpoint(self):
        """Everything written so far reaches the backing dir, as after a clean shutdown."""
        self._command("lazyfs::cache-checkpoint", "checkpoint")

    def cut(self):
        """The power cut: what was not synced is dropped, and the file system unmounted."""
        self._command("lazyfs::clear-cache", "cache is cleared")
        self.unmount()

    def close(self):
        self.unmount()
        shutil.rmtree(self.config.parent, ignore_errors=True)

    def unmount(self):
        if self.proc is None:
            return
        subprocess.run(["fusermount3", "-u", str(self.mnt)], check=False)
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc = None


def write_synced(path: Path, data: bytes):
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())


def files_of(name, count, version):
    return {f"{name}/d{i % 13}/f{i}.txt": (b"%s %d %s\n" % (name.encode(), i, version)) * (1 + i % 40)
            for i in range(count)}


def make_repo(repo: Path, count):
    """app 1.0 and 2.0 (a third of the files changed, some gone, some new), and a, b, c."""
    old = files_of("app", count, b"1")
    new = {k: (v + b"2" if i % 3 == 0 else v) for i, (k, v) in enumerate(old.items()) if i % 10 != 5}
    new.update({f"app/new/n{i}.txt": b"new %d\n" % i * 30 for i in range(count // 10)})
    make_zip(repo / "app-1.0-1.zelkor.zip", old)
    make_zip(repo / "app-2.0-1.zelkor.zip", new)
    for name in "abc":
        make_zip(repo / f"{name}-1.0-1.zelkor.zip", files_of(name, count // 2, b"1"))


# What is cut: (name, the state set up first, the command cut short).
SCENARIOS = {
    "install": ([], ["install", "-y", "app"]),
    "install3": ([], ["install", "-y", "a", "b", "c"]),
    "update": ([["install", "-y", "app-1.0-1"]], ["update", "-y", "app"]),
    "remove": ([["install", "-y", "app-1.0-1"]], ["remove", "-y", "app"]),
}
TOPS = ["app", "a", "b", "c"]


def run(exe, cwd, *args, timeout=300):
    return subprocess.run([str(exe), *args], cwd=cwd, capture_output=True, text=True,
                          errors="replace", timeout=timeout, env=dict(os.environ, LANG="C.UTF-8"))


def run_cut_short(exe, cwd, args, after_line=None, delay=None, in_change=False):
    """Runs zelkor and kills it after its stdout line number `after_line` (1-based), after
    `delay` seconds, or (`in_change`) as soon as a journal is there: inside a package's change;
    returns whether it was killed before it ended."""
    proc = subprocess.Popen([str(exe), *args], cwd=cwd, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, env=dict(os.environ, LANG="C.UTF-8"))
    killed = threading.Event()

    def kill():
        if proc.poll() is None:
            proc.send_signal(signal.SIGKILL)
            killed.set()

    if delay is not None:
        timer = threading.Timer(delay, kill)
        timer.start()
    if in_change:
        journal = Path(cwd) / "c:" / "zelkor" / "journal.json"

        def watch():
            while proc.poll() is None and not journal.exists():
                time.sleep(0.0002)
            kill()

        threading.Thread(target=watch, daemon=True).start()
    lines = 0
    for _ in iter(proc.stdout.readline, b""):
        lines += 1
        if after_line is not None and lines == after_line:
            kill()
            break
    proc.wait()
    if delay is not None:
        timer.cancel()
    proc.stdout.close()
    return killed.is_set()


def one_cut(exe, lazy: LazyFS, repo: Path, scenario, after_line=None, delay=None,
            in_change=False):
    """Sets up `scenario`, cuts its command short, recovers, and returns what is wrong: a list
    of damaged claims (recorded files without their sum) and a list of files without a record,
    with what the recovering run said."""
    setup, command = SCENARIOS[scenario]
    lazy.mount()
    try:
        sb = lazy.mnt / "sb"
        if sb.exists():
            shutil.rmtree(sb)
        (sb / "c:" / "zelkor").mkdir(parents=True)
        write_synced(sb / "c:" / "zelkor" / "repos.txt", f"{repo}\n".encode())
        for args in setup:
            r = run(exe, sb, *args)
            assert r.returncode == 0, r.stdout + r.stderr
        lazy.checkpoint()
        cut = run_cut_short(exe, sb, command, after_line, delay, in_change)
    finally:
        lazy.cut()
    lazy.mount()
    try:
        sb = lazy.mnt / "sb"
        recovered = run(exe, sb, "remove", "-n")
        r = run(exe, sb, "check", "--json")
        try:
            problems = json.loads(r.stdout) if r.stdout.strip() else []
        except ValueError:
            problems = [{"problem": "unreadable", "path": r.stdout + r.stderr}]
        damaged = [f"{p['problem']}: {p['path']}" for p in problems]
        tops = [t for t in TOPS if (sb / "c:" / t).exists()]
        untracked = []
        if tops:
            u = run(exe, sb, "show_untracked", *tops)
            untracked = [line for line in u.stdout.splitlines() if line.strip()]
        return {"cut": cut, "recovery": recovered.returncode, "said": recovered.stdout + recovered.stderr,
                "damaged": damaged, "untracked": untracked}
    finally:
        lazy.unmount()


def cut_all(exe, work: Path, files, randoms, seed=1, report=None):
    """Cuts every scenario after each of its stdout lines (until a run ends before that line,
    which is then a cut after a finished run), once as its journal appears, and at `randoms`
    random moments; returns the
    results, each with its scenario and moment. `report` (when given) is called with each."""
    rng = random.Random(seed)
    repo = work / "repo"
    repo.mkdir(parents=True, exist_ok=True)
    make_repo(repo, files)
    lazy = LazyFS(build_lazyfs(), work / "lazyfs")
    results = []

    def one(scenario, **how):
        result = one_cut(exe, lazy, repo, scenario, **how)
        result.update(scenario=scenario, how=how)
        results.append(result)
        if report:
            report(result)
        return result

    try:
        for scenario in SCENARIOS:
            line = 1
            while one(scenario, after_line=line)["cut"] and line < 20:
                line += 1
            one(scenario, in_change=True)
            for _ in range(randoms):
                one(scenario, delay=rng.uniform(0.0, 0.4))
    finally:
        lazy.close()
    return results


def main():
    """bench/power_cuts.py runs this: every scenario cut after each of its output lines and at
    RANDOMS random moments; prints one line per cut and the totals."""
    import argparse
    import tempfile
    parser = argparse.ArgumentParser()
    parser.add_argument("zelkor")
    parser.add_argument("--randoms", type=int, default=6, help="random cuts per scenario")
    parser.add_argument("--files", type=int, default=600)
    parser.add_argument("--seed", type=int, default=1)
    a = parser.parse_args()
    why = missing()
    if why:
        sys.exit(f"cannot cut power here: {why}")

    def report(r):
        print(f"{len(seen) + 1:3d} {r['scenario']:8s} {r['how']}: killed={r['cut']} "
              f"recovery={r['recovery']} damaged={len(r['damaged'])} "
              f"untracked={len(r['untracked'])}", flush=True)
        seen.append(r)

    seen = []
    with tempfile.TemporaryDirectory(prefix="zelkor-power-cuts-") as tmp:
        results = cut_all(Path(a.zelkor).resolve(), Path(tmp), a.files, a.randoms, a.seed, report)
    damaged = sum(len(r["damaged"]) for r in results)
    untracked = sum(len(r["untracked"]) for r in results)
    refused = sum(r["recovery"] != 0 for r in results)
    finished = sum("finished the interrupted" in r["said"] for r in results)
    print(f"{len(results)} cuts: {damaged} damaged claims, {untracked} files without a record, "
          f"{refused} recoveries refused, {finished} interrupted changes finished by the next run")


if __name__ == "__main__":
    main()
