# Sourced by the set-up scripts: apt_get, which runs apt-get and, while another process holds
# the package system's lock (an unattended upgrade, another set-up script), waits for it, saying
# so once, for at most ZELKOR_APT_LOCK_WAIT seconds (default 600), instead of failing at once.
# A run refused for the lock has changed nothing, so it is simply started again.

apt_get() {
  _limit=${ZELKOR_APT_LOCK_WAIT:-600}
  _waited=0
  _said=""
  _err=$(mktemp)
  while :; do
    _status=0
    apt-get "$@" 2>"$_err" || _status=$?
    if [ "$_status" -ne 0 ] && grep -qE 'Could not get lock|Unable to lock|Unable to acquire the dpkg frontend lock' "$_err" &&
      [ "$_waited" -lt "$_limit" ]; then
      if [ -z "$_said" ]; then
        echo "waiting (at most ${_limit} s) for the package lock, which another process holds:" >&2
        grep -m1 -E 'Could not get lock|Unable to lock|Unable to acquire' "$_err" >&2
        _said=1
      fi
      sleep 2
      _waited=$((_waited + 2))
      continue
    fi
    cat "$_err" >&2
    rm -f "$_err"
    if [ "$_status" -ne 0 ] && [ -n "$_said" ] && [ "$_waited" -ge "$_limit" ]; then
      echo "gave up waiting for the package lock after ${_limit} s" >&2
    fi
    return "$_status"
  done
}
