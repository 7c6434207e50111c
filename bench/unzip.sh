#!/bin/sh
# Extraction throughput: unzip_to with MD5 sums against `unzip -q` followed by `md5sum` of every
# extracted file, on a 20,000-file archive generated the same way every time; then the peak
# memory of both on an archive holding one 300 MB entry. Warm page cache, best of 3 runs.
# Usage: bench/unzip.sh [work dir]   (default: a fresh directory below /tmp)
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=build/bench
WORK=${1:-$(mktemp -d /tmp/zelkor_unzip_bench.XXXXXX)}
mkdir -p "$WORK"
RUNS=3

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELKOR_TESTS=OFF >/dev/null
cmake --build "$BUILD" --target bench_unzip_bench >/dev/null
BENCH="$ROOT/$BUILD/bench_unzip_bench"

# The trees: 20,000 files of text-like content in 600 directories (sizes drawn from an
# exponential distribution, mean 4 KB), and one file of 300 MB. Fixed seed, fixed times.
if [ ! -f "$WORK/many.zip" ] || [ ! -f "$WORK/big.zip" ]; then
  /usr/bin/python3 - "$WORK" <<'PY'
import os, random, sys
work = sys.argv[1]
rnd = random.Random(20000)
words = ["".join(rnd.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rnd.randint(2, 9)))
         for _ in range(3000)]
pool = " ".join(rnd.choice(words) for _ in range(400000)).encode()
def content(size):
    at = rnd.randrange(len(pool) - size - 1)
    return pool[at:at + size]
tree = os.path.join(work, "many")
for i in range(20000):
    d = os.path.join(tree, "pkg", "d%03d" % (i // 100), "s%d" % (i % 3))
    os.makedirs(d, exist_ok=True)
    p = os.path.join(d, "f%05d.txt" % i)
    with open(p, "wb") as f:
        f.write(content(min(int(rnd.expovariate(1 / 4000)) + 1, 200000)))
    os.utime(p, (1600000000, 1600000000))
big = os.path.join(work, "big")
os.makedirs(big, exist_ok=True)
with open(os.path.join(big, "big.bin"), "wb") as f:
    for _ in range(300):
        f.write(content(1 << 20))
PY
  (cd "$WORK/many" && zip -q -r -X "$WORK/many.zip" .)
  (cd "$WORK/big" && zip -q -X "$WORK/big.zip" big.bin)
  rm -rf "$WORK/many" "$WORK/big"
fi

best() {  # best COMMAND...: runs COMMAND $RUNS times on a fresh output dir, prints best time
  best_s=""
  i=0
  while [ $i -lt $RUNS ]; do
    rm -rf "$WORK/out"; mkdir -p "$WORK/out"
    /usr/bin/time -f "%e" "$@" >/dev/null 2>"$WORK/time.txt" || { cat "$WORK/time.txt"; exit 1; }
    s=$(tail -1 "$WORK/time.txt")
    if [ -z "$best_s" ] || awk -v a="$s" -v b="$best_s" 'BEGIN { exit !(a < b) }'; then
      best_s=$s
    fi
    i=$((i + 1))
  done
  echo "$best_s"
}

peak_kb() {  # peak_kb COMMAND...: the peak resident set size of COMMAND in KiB
  rm -rf "$WORK/out"; mkdir -p "$WORK/out"
  /usr/bin/time -f "%M" "$@" >/dev/null 2>"$WORK/time.txt"
  tail -1 "$WORK/time.txt"
}

MANY_FILES=$(unzip -Z1 "$WORK/many.zip" | grep -vc '/$')
MANY_MB=$(du -m "$WORK/many.zip" | cut -f1)
echo "archive: $MANY_FILES files, $MANY_MB MB compressed ($WORK/many.zip)"
T_OURS=$(best "$BENCH" "$WORK/many.zip" "$WORK/out/t")
T_PEER=$(best sh -c 'unzip -q "$1" -d "$2" && find "$2" -type f -print0 | xargs -0 md5sum >/dev/null' _ "$WORK/many.zip" "$WORK/out/t")
printf '%-34s %8s s\n' "unzip_to with MD5 sums" "$T_OURS"
printf '%-34s %8s s\n' "unzip -q + md5sum of the tree" "$T_PEER"
awk -v a="$T_PEER" -v b="$T_OURS" 'BEGIN { printf "speed-up: %.2fx\n", a / b }'

echo "archive: one 300 MB entry ($(du -m "$WORK/big.zip" | cut -f1) MB compressed)"
T_OURS=$(best "$BENCH" "$WORK/big.zip" "$WORK/out/t")
T_PEER=$(best sh -c 'unzip -q "$1" -d "$2" && md5sum "$2"/big.bin >/dev/null' _ "$WORK/big.zip" "$WORK/out/t")
M_OURS=$(peak_kb "$BENCH" "$WORK/big.zip" "$WORK/out/t")
M_PEER=$(peak_kb unzip -q "$WORK/big.zip" -d "$WORK/out/t")
printf '%-34s %8s s  peak RSS %6s KiB\n' "unzip_to with MD5 sums" "$T_OURS" "$M_OURS"
printf '%-34s %8s s  peak RSS %6s KiB (unzip alone)\n' "unzip -q + md5sum" "$T_PEER" "$M_PEER"
rm -rf "$WORK/out"
