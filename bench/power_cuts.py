#!/usr/bin/python3
"""Power cuts across install, a 3-package install, update and remove on LazyFS: each command is
cut after each line it prints and at random moments, the next run finishes what the journal
describes, and every recorded file is compared with its recorded sum. Prints one line per cut
and the count of damaged claims (recorded files that do not hold their recorded bytes).

Usage (root, Linux, /dev/fuse): bench/power_cuts.py path/to/zelkor [--randoms N] [--files N]
LazyFS is built once into /var/cache/zelkor-lazyfs from ../shared/tools/lazyfs beside the
checkout (ZELKOR_LAZYFS names a built binary instead)."""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
import powercut  # noqa: E402

if __name__ == "__main__":
    powercut.main()
