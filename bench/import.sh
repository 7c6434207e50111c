#!/usr/bin/env bash
# One 50-package export document imported into 20 fresh root dirs at once, every run fetching
# from one nginx repository on loopback: the wall time from the first start to the last end, and
# whether all 20 ended with the same installed set and the same files (names and SHA-256 of
# everything below the prefix, the list_installed --json answer without its times). The yardstick
# (1.00) is the same work without zelkor: 20 shell loops at once, each fetching the 50 files with
# one curl call and unpacking each with unzip. One import alone is shown beside them. Within a
# run the commands take turns; the best of RUNS runs is shown.
#
# Usage: bench/import.sh [path/to/zelkor]   (default: $ZELKOR_EXE, then build/release/zelkor)
# Environment: RUNS (3), ROOTS (20), PACKAGES (50), FILES (files per package, 40), WORK.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
source "$here/bench/common.sh"
user_work="${WORK:-}"
bench_setup import "${1:-}"
runs="${RUNS:-3}"
roots="${ROOTS:-20}"
packages="${PACKAGES:-50}"
files="${FILES:-40}"
WORK="$work"
. "$here/bench/nginx.sh"
NGINX_PID=
cleanup() {
  [[ -z "$NGINX_PID" ]] || { kill "$NGINX_PID" 2>/dev/null; wait "$NGINX_PID" 2>/dev/null || true; }
  [[ -n "$user_work" ]] || rm -rf "$work"
}
trap cleanup EXIT

# The repository: PACKAGES packages of FILES files of 8 to 40 KiB (half of them compressible
# text), and a page linking them.
"$python" - "$work/www/repo" "$packages" "$files" <<'PY'
import os, random, sys, zipfile
out, packages, files = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
os.makedirs(out, exist_ok=True)
rng = random.Random(7)
links = []
for p in range(packages):
    fn = f"pkg{p:02d}-1.{p % 7}-1.zelkor.zip"
    with zipfile.ZipFile(os.path.join(out, fn), "w", zipfile.ZIP_DEFLATED) as z:
        for f in range(files):
            size = rng.randrange(8192, 40960)
            data = (rng.randbytes(size) if f % 2 else
                    (" ".join(str(rng.randrange(1000)) for _ in range(size // 4))).encode()[:size])
            z.writestr(f"pkg{p:02d}/d{f % 5}/f{f}.dat", data)
    links.append(fn)
with open(os.path.join(out, "index.html"), "w") as page:
    page.write("".join(f'<a href="/repo/{fn}">{fn}</a>\n' for fn in links))
PY
start_nginx "$work/www"
repo="http://127.0.0.1:$PORT/repo/"
bytes=$(cat "$work/www/repo"/*.zip | wc -c)
echo "workload: $packages packages, $((packages * files)) files, $bytes bytes of archives; $roots root dirs"

# sandbox DIR: a fresh working directory whose root dir lists the nginx repository.
sandbox() {
  rm -rf "$1"
  mkdir -p "$1/c:/zelkor"
  echo "$repo" >"$1/c:/zelkor/repos.txt"
}

# The document: every package installed once, then exported.
sandbox "$work/source"
names=$(cd "$work/www/repo" && ls *.zip | sed 's/-[0-9.]*-[0-9]*\.zelkor\.zip$//')
# shellcheck disable=SC2086
(cd "$work/source" && "$exe" install -y $names >/dev/null 2>&1)
(cd "$work/source" && "$exe" export --output "$work/set.json" 2>/dev/null)

# fingerprint DIR: the installed set and every file below the prefix with its SHA-256.
fingerprint() {
  (cd "$1" && "$exe" list_installed --json 2>/dev/null | grep -v '"t"'
   cd "$1/c:" && find . -path ./zelkor -prune -o -type f -print0 | sort -z | xargs -0 sha256sum)
}

imports_at_once() {
  local i
  for i in $(seq "$roots"); do sandbox "$work/r$i"; done
  local t0 t1
  t0=$(date +%s.%N)
  for i in $(seq "$roots"); do
    (cd "$work/r$i" && "$exe" import -y "$work/set.json" >/dev/null 2>"$work/r$i.err") &
  done
  wait
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc
}

one_import() {
  sandbox "$work/one"
  local t0 t1
  t0=$(date +%s.%N)
  (cd "$work/one" && "$exe" import -y "$work/set.json" >/dev/null 2>&1)
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc
}

curl_unzip_at_once() {
  local i urls=()
  local fn
  for fn in $(cd "$work/www/repo" && ls *.zip); do urls+=("-O" "$repo$fn"); done
  for i in $(seq "$roots"); do rm -rf "$work/c$i"; mkdir -p "$work/c$i/dl" "$work/c$i/out"; done
  local t0 t1
  t0=$(date +%s.%N)
  for i in $(seq "$roots"); do
    (cd "$work/c$i/dl" && curl -s --fail "${urls[@]}" &&
     for z in *.zip; do unzip -q -o "$z" -d "$work/c$i/out"; done) &
  done
  wait
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc
}

best_z=; best_c=; best_o=
for _ in $(seq "$runs"); do
  z=$(imports_at_once); c=$(curl_unzip_at_once); o=$(one_import)
  [[ -z "$best_z" || $(echo "$z < $best_z" | bc) == 1 ]] && best_z=$z
  [[ -z "$best_c" || $(echo "$c < $best_c" | bc) == 1 ]] && best_c=$c
  [[ -z "$best_o" || $(echo "$o < $best_o" | bc) == 1 ]] && best_o=$o
done

same=0
fingerprint "$work/source" >"$work/want"
for i in $(seq "$roots"); do
  fingerprint "$work/r$i" >"$work/got$i"
  if cmp -s "$work/want" "$work/got$i"; then same=$((same + 1)); else cat "$work/r$i.err" >&2; fi
done

printf '%-44s %9s %7s\n' "best of $runs runs" "seconds" "ratio"
printf '%-44s %9.2f %7.2f\n' "curl + unzip, $roots at once (yardstick)" "$best_c" 1
printf '%-44s %9.2f %7.2f\n' "zelkor import, $roots root dirs at once" "$best_z" "$(echo "$best_z / $best_c" | bc -l)"
printf '%-44s %9.2f %7.2f\n' "zelkor import, one root dir alone" "$best_o" "$(echo "$best_o / $best_c" | bc -l)"
echo "root dirs identical to the exporting one: $same of $roots"
[[ "$same" == "$roots" ]]
