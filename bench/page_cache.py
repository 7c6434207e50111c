#!/usr/bin/env python3
"""Puts files into the page cache or takes them out of it, for warm and cold benchmark runs.

Usage: page_cache.py warm|cold PATH...

  warm: reads every file below the paths, so that their pages are cached
  cold: writes back and then drops the cached pages of every file below the paths
        (fsync, then posix_fadvise POSIX_FADV_DONTNEED): the next read of them goes to the
        disk, while the rest of the machine's page cache stays as it is

Directories are walked; symbolic links are not followed.
"""

import os
import sys


def files(paths):
    for p in paths:
        if os.path.isdir(p) and not os.path.islink(p):
            for root, _, names in os.walk(p):
                for n in names:
                    yield os.path.join(root, n)
        elif os.path.isfile(p):
            yield p


def main() -> None:
    mode, paths = sys.argv[1], sys.argv[2:]
    for f in files(paths):
        fd = os.open(f, os.O_RDONLY)
        try:
            if mode == "warm":
                while os.read(fd, 1 << 20):
                    pass
            else:
                os.fsync(fd)
                os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)


if __name__ == "__main__":
    main()
