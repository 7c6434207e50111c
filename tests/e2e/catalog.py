"""One table of installed and offered packages for the read-only query commands.

Installed (files written below the prefix dir, records in installed.json):

| name | version | files                                   | backup           | t            |
|------|---------|-----------------------------------------|------------------|--------------|
| foo  | 1.0-1   | foo/bin/foo.exe, foo/etc/foo.conf,      | foo/etc/foo.conf | 1700000000.5 |
|      |         | foo/readme.txt, share/foo.txt           |                  |              |
| bar  | 2.0-3   | bar/bar.dll, share/bar.txt              | none             | none         |
| old  | 0.9-1   | old.txt (top level)                     | []               | 1600000000.0 |
| down | 2.0-1   | down/d.txt                              | none             | none         |
| eq   | 1.1-1   | eq/e.txt                                | none             | none         |

The directory "share" is recorded by foo and bar.

Offered by the directory repository "repo" (and foo-1.10-1 also in the cache dir, which comes
first): foo 1.0-1, 1.1-1, 1.9-1, 1.10-1; bar 1.5-1, 2.0-3; baz 0.2-1, 0.1-1; FooTools 1.0-1;
down 1.0-1 (older than installed); eq 1.01-1 (orders equal to the installed 1.1-1).
"""

import hashlib
import json
import os
from pathlib import Path


FILES = {
    "foo": {
        "foo/bin/foo.exe": b"foo binary\n",
        "foo/etc/foo.conf": b"setting=1\n",
        "foo/readme.txt": b"read me\n",
        "share/foo.txt": b"f" * 3000,
    },
    "bar": {"bar/bar.dll": b"bar\n", "share/bar.txt": b"b\n"},
    "old": {"old.txt": b"old\n"},
    "down": {"down/d.txt": b"d\n"},
    "eq": {"eq/e.txt": b"e\n"},
}
VERSIONS = {"foo": "1.0-1", "bar": "2.0-3", "old": "0.9-1", "down": "2.0-1", "eq": "1.1-1"}
BACKUP = {"foo": ["foo/etc/foo.conf"], "old": []}
TIMES = {"foo": 1700000000.5, "old": 1600000000.0}

REPO_FILES = [
    "foo-1.0-1", "foo-1.9-1", "foo-1.10-1", "foo-1.1-1",
    "bar-2.0-3", "bar-1.5-1",
    "baz-0.2-1", "baz-0.1-1",
    "FooTools-1.0-1",
    "down-1.0-1",
    "eq-1.01-1",
]
CACHE_FILES = ["foo-1.10-1"]
# The cache dir "c:/zelkor/cache" as a directory listing renders it in package URLs, the same on
# every system.
CACHE_URL = "c:/zelkor/cache/"


def md5(data: bytes) -> str:
    return hashlib.md5(data).hexdigest()


def recorded(files: dict) -> dict:
    sums = {}
    for rel, content in files.items():
        parts = rel.split("/")
        for i in range(1, len(parts)):
            sums["/".join(parts[:i])] = None
        sums[rel] = md5(content)
    return sums


def set_up(sandbox) -> None:
    db = {}
    for name, files in FILES.items():
        for rel, content in files.items():
            path = sandbox.prefix / rel
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(content)
        db[name] = {
            "t": TIMES.get(name),
            "version": VERSIONS[name],
            "md5sums": recorded(files),
            "backup": BACKUP.get(name),
        }
    sandbox.installed_json().write_text(json.dumps(db, indent=2), encoding="utf-8")
    repo = sandbox.dir_repo()
    for stem in REPO_FILES:
        (repo / (stem + ".zelkor.zip")).write_bytes(b"not read by the queries")
    cache = sandbox.root / "cache"
    cache.mkdir(exist_ok=True)
    for stem in CACHE_FILES:
        (cache / (stem + ".zelkor.zip")).write_bytes(b"not read by the queries")


def snapshot(top: Path) -> dict:
    """Every entry below `top` except the log, with its content and modification time."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(top):
        for d in dirnames:
            p = Path(dirpath) / d
            if not p.is_symlink():
                out[str(p)] = ("dir", p.stat().st_mtime_ns)
        for f in filenames:
            p = Path(dirpath) / f
            if p.name == "zelkor.log" or p.is_symlink():
                continue
            out[str(p)] = (p.read_bytes(), p.stat().st_mtime_ns)
        # Wine's own folders, linked into the sandbox's drive C:, are not the sandbox's.
        dirnames[:] = [d for d in dirnames if not (Path(dirpath) / d).is_symlink()]
    return out


def new_log_records(before: str, after: str) -> list:
    """The records a run appended to the log, without their time stamps."""
    assert after.startswith(before)
    return [line.split(" ", 2)[2] for line in after[len(before):].splitlines() if line[:1].isdigit()]
