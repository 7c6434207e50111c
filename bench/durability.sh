#!/usr/bin/env bash
# What it costs that every finished package reaches disk before the next one starts.
#
# One command installs 10 small packages into a root dir whose installed.json holds 1,000,000
# md5sums entries (about 68 MB). Each finished package is appended to the record log and flushed
# to disk (one small write and one fsync), after its plan was written to the journal (one more).
# The alternative, writing the whole installed.json after every package, is estimated from the
# measured cost of one save. Runs are interleaved, RUNS rounds; medians are shown.
#
#   install 10, 1M db  the real command (one load, 10 packages, one final save)
#   install 10, empty  the same packages into an empty db: every per-package cost, durability
#                      included, without the big load and save
#   load               list_installed on the 1M db
#   load + save        remove -n on the 1M db (it loads, finds nothing to do, saves once)
#
# Usage: bench/durability.sh    Environment: BUILD_DIR (build/bench-release), RUNS (5)
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$here/build/bench-release}"
runs="${RUNS:-5}"
no_tests=()
[[ -f "$build/CMakeCache.txt" ]] || no_tests=(-DZELKOR_TESTS=OFF)
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "${no_tests[@]}" >/dev/null
cmake --build "$build" --target zelkor bench_json_bench >/dev/null

work="$(mktemp -d "${TMPDIR:-/tmp}/zelkor_bench_durability.XXXXXX")"
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir -p seed/c:/zelkor repo
"$build/bench_json_bench" generate seed/c:/zelkor/installed.json 10000 100 >/dev/null
echo repo >seed/c:/zelkor/repos.txt
/usr/bin/python3 - <<'PY'
import zipfile
for i in range(10):
    with zipfile.ZipFile(f"repo/q{i}-1.0-1.zelkor.zip", "w", zipfile.ZIP_DEFLATED) as z:
        for j in range(20):
            z.writestr(f"q{i}/f{j}.txt", f"package {i} file {j}\n")
PY

ZELKOR="$build/zelkor" RUNS="$runs" /usr/bin/python3 - <<'PY'
import os, shutil, statistics, subprocess, time
exe, runs = os.environ["ZELKOR"], int(os.environ["RUNS"])
pkgs = [f"q{i}" for i in range(10)]

def fresh(big):
    shutil.rmtree("sb", ignore_errors=True)
    os.makedirs("sb/c:/zelkor")
    if big:
        shutil.copy("seed/c:/zelkor/installed.json", "sb/c:/zelkor/installed.json")
    shutil.copy("seed/c:/zelkor/repos.txt", "sb/c:/zelkor/repos.txt")
    os.symlink(os.path.abspath("repo"), "sb/repo")

def timed(args):
    t = time.perf_counter()
    subprocess.run([exe, *args], cwd="sb", check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    return time.perf_counter() - t

cases = {
    "install 10, 1M db": (True, ["install", "-y", *pkgs]),
    "install 10, empty": (False, ["install", "-y", *pkgs]),
    "load": (True, ["list_installed"]),
    "load + save": (True, ["remove", "-n"]),
}
times = {k: [] for k in cases}
for _ in range(runs):
    for name, (big, args) in cases.items():
        fresh(big)
        times[name].append(timed(args))
med = {k: statistics.median(v) for k, v in times.items()}
for k, v in med.items():
    print(f"{k:22s} {v:8.3f} s")
save = med["load + save"] - med["load"]
run = med["install 10, 1M db"]
print(f"one save of the 1M db: {save:.3f} s")
print(f"saving after every package instead would add 9 saves: {9 * save:.3f} s, "
      f"{100 * 9 * save / run:.0f} % of the run")
# What the durability itself costs: per package a journal and a record-log line, each written
# and flushed to disk.
fresh(False)
t = time.perf_counter()
for i in range(20):
    with open(f"sb/c:/zelkor/probe{i}", "wb") as f:
        f.write(b"x" * 2048)
        f.flush()
        os.fsync(f.fileno())
fsyncs = time.perf_counter() - t
print(f"20 small writes flushed to disk (2 a package): {fsyncs:.3f} s, "
      f"{100 * fsyncs / run:.1f} % of the run")
print(f"every per-package cost of the 10 packages, durability included: "
      f"{med['install 10, empty']:.3f} s, {100 * med['install 10, empty'] / run:.1f} % of the run")
PY
