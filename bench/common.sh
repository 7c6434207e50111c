# What the bash bench scripts share; sourced once `here` (the checkout) is set.

# bench_setup NAME [EXE]: sets `exe`, the zelkor measured (EXE, else $ZELKOR_EXE, else
# build/release/zelkor), `baseline` (BASELINE, or empty), `baselines` (the words of BASELINES), all made absolute, `python`
# (/usr/bin/python3 where it is, else python3) and `work`: WORK, made if need be and kept, or
# else a temporary dir named after NAME that is removed when the script ends.
bench_setup() {
  exe="$(realpath "${2:-${ZELKOR_EXE:-$here/build/release/zelkor}}")"
  baseline="${BASELINE:-}"
  [[ -z "$baseline" ]] || baseline="$(realpath "$baseline")"
  # BASELINES: more builds still, measured beside the first as "zelkor baseline 2", 3 ...
  baselines=()
  local b
  for b in ${BASELINES:-}; do baselines+=("$(realpath "$b")"); done
  python=/usr/bin/python3
  [[ -x "$python" ]] || python=python3
  if [[ -n "${WORK:-}" ]]; then
    work="$WORK"
    mkdir -p "$work"
  else
    work="$(mktemp -d "${TMPDIR:-/tmp}/zelkor_bench_$1.XXXXXX")"
    trap 'rm -rf "$work"' EXIT
  fi
}

# run_timed FILE CMD...: runs CMD under GNU time, behind the processor pinning in the array
# `pin` (empty, or a taskset command), and appends "seconds max_rss_kib" to FILE. A failing
# CMD ends the script with its standard error.
run_timed() {
  local out="$1"
  shift
  /usr/bin/time -f '%e %M' -o "$out.one" "${pin[@]}" "$@" >/dev/null 2>"$out.err" || {
    echo "failed: $*" >&2
    cat "$out.err" >&2
    exit 1
  }
  cat "$out.one" >>"$out"
}

# best FILE: the least time and the greatest peak memory of the runs in FILE.
best() { sort -g "$1" | awk 'NR == 1 {t = $1} {if ($2 > m) m = $2} END {printf "%s %s\n", t, m}'; }

# dpkg_root DIR: an empty dpkg database in DIR/root.
dpkg_root() {
  mkdir -p "$1/root/var/lib/dpkg/info" "$1/root/var/lib/dpkg/updates"
  touch "$1/root/var/lib/dpkg/status" "$1/root/var/lib/dpkg/available"
}
