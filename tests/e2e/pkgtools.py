"""Package files for tests: zip archives built from a dict of files.

`files` maps a relative path to its content (bytes or str); a path ending in "/" is a directory
entry. Python's zipfile writes the archive by default; `build_with_tool` runs the real `zip` or
`7z` over a folder made from the same dict.
"""

import hashlib
import os
import shutil
import subprocess
import tempfile
import time
import zipfile
from pathlib import Path
from typing import Optional

import pytest

# A fixed entry time, so that tests can compare file times.
ENTRY_TIME = (2021, 6, 15, 12, 30, 10)


def md5(data) -> str:
    return hashlib.md5(as_bytes(data)).hexdigest()


def as_bytes(data) -> bytes:
    return data.encode("utf-8") if isinstance(data, str) else data


def parents(rel: str) -> list:
    """The directories above a relative path, outermost first: a/b/c -> [a, a/b]."""
    parts = rel.rstrip("/").split("/")[:-1]
    return ["/".join(parts[: i + 1]) for i in range(len(parts))]


def with_backup(files: dict, backup: Optional[list]) -> dict:
    """`files` plus a ".zelkor_backup" control file listing `backup` (None: no such file)."""
    out = dict(files)
    if backup is not None:
        out[".zelkor_backup"] = "".join(line + "\n" for line in backup)
    return out


def make_zip(
    path: Path,
    files: dict,
    backup: Optional[list] = None,
    dir_entries: bool = True,
    compression: int = zipfile.ZIP_DEFLATED,
    date_time: tuple = ENTRY_TIME,
) -> Path:
    """Writes a package archive with Python's zipfile; directory entries first when asked."""
    files = with_backup(files, backup)
    path.parent.mkdir(parents=True, exist_ok=True)
    with zipfile.ZipFile(path, "w", compression) as zf:
        if dir_entries:
            dirs = sorted({d for rel in files for d in parents(rel)} - set(files))
            for d in dirs:
                zf.writestr(zipfile.ZipInfo(d + "/", date_time), b"")
        for rel, data in files.items():
            info = zipfile.ZipInfo(rel, date_time)
            info.compress_type = compression
            zf.writestr(info, b"" if rel.endswith("/") else as_bytes(data))
    return path


def write_tree(root: Path, files: dict, mtime: Optional[float] = None) -> None:
    """Writes `files` below `root` (directories for paths ending in "/")."""
    for rel, data in files.items():
        p = root / rel
        if rel.endswith("/"):
            p.mkdir(parents=True, exist_ok=True)
            continue
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(as_bytes(data))
    if mtime is not None:
        for p in root.rglob("*"):
            os.utime(p, (mtime, mtime))


def build_with_tool(path: Path, files: dict, tool: str, backup: Optional[list] = None, password=None) -> Path:
    """Writes a package archive with the real `zip` or `7z` (in zip format) from a folder."""
    files = with_backup(files, backup)
    path.parent.mkdir(parents=True, exist_ok=True)
    if path.exists():
        path.unlink()
    with tempfile.TemporaryDirectory() as src:
        write_tree(Path(src), files, mtime=time.mktime(ENTRY_TIME + (0, 0, -1)))
        if tool == "zip":
            cmd = ["zip", "-q", "-r"]
            if password is not None:
                cmd += ["-P", password]
            cmd += [str(path.resolve()), "."]
        elif tool == "7z":
            cmd = ["7z", "a", "-tzip", "-bd", "-bso0", "-bsp0"]
            if password is not None:
                cmd += [f"-p{password}"]
            cmd += [str(path.resolve()), "."]
        else:
            raise ValueError(tool)
        subprocess.run(cmd, cwd=src, check=True)
    return path


def have_tool(tool: str) -> bool:
    return shutil.which(tool) is not None


def need_missing(reason: str) -> None:
    """Ends the running test because something it needs from outside (a tool) is missing: a
    failure in CI (CI set, as CI sets it), where it means a broken machine; elsewhere a skip that
    gives the reason."""
    if os.environ.get("CI", "") not in ("", "0", "false"):
        pytest.fail(f"{reason} (a missing tool fails the tests in CI)")
    pytest.skip(reason)


def recorded_sums(files: dict) -> dict:
    """The md5sums an install records for `files`: every parent directory with None, every file
    with its sum; control files left out."""
    sums = {}
    for rel, data in files.items():
        for d in parents(rel):
            sums[d] = None
        if rel.startswith(".zelkor_"):
            continue
        if rel.endswith("/"):
            sums[rel.rstrip("/")] = None
        else:
            sums[rel] = md5(data)
    return sums


def make_raw_zip(path: Path, entries: list, trailer: bytes = b"", count_delta: int = 0) -> Path:
    """Writes an archive of stored entries byte by byte, for forms no tool here writes. Each entry
    is a dict: "name" (bytes or str), "data" (bytes or str), and optionally "flags", "extra"
    (both headers), "local_extra" (local header only), "made_by" (the host byte: 0 MS-DOS, 3
    Unix), "external" (external attributes), "date_time". `trailer` is written after the end
    record; `count_delta` is added to the entry count the end record gives."""
    import struct
    import zlib

    out = bytearray()
    central = bytearray()
    for e in entries:
        name = e["name"].encode("utf-8") if isinstance(e["name"], str) else e["name"]
        data = as_bytes(e.get("data", b""))
        extra = e.get("extra", b"")
        local_extra = e.get("local_extra", extra)
        y, mo, d, h, mi, s = e.get("date_time", ENTRY_TIME)
        dos_date = ((y - 1980) << 9) | (mo << 5) | d
        dos_time = (h << 11) | (mi << 5) | (s // 2)
        crc = zlib.crc32(data)
        offset = len(out)
        flags = e.get("flags", 0)
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, flags, 0, dos_time, dos_date, crc,
                           len(data), len(data), len(name), len(local_extra))
        out += name + local_extra + data
        central += struct.pack("<IBBHHHHHIIIHHHHHII", 0x02014B50, 30, e.get("made_by", 3), 20,
                               flags, 0, dos_time, dos_date, crc, len(data), len(data), len(name),
                               len(extra), 0, 0, 0, e.get("external", 0), offset)
        central += name + extra
    cd_offset = len(out)
    out += central
    count = len(entries) + count_delta
    out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count, len(central), cd_offset, 0)
    out += trailer
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(bytes(out))
    return path


def timestamp_extra(mtime: int) -> bytes:
    """An extended timestamp extra field (0x5455) holding the modification time."""
    import struct

    return struct.pack("<HHBi", 0x5455, 5, 1, mtime)


def ntfs_extra(mtime: int) -> bytes:
    """An NTFS extra field (0x000a) whose three times are `mtime`."""
    import struct

    ticks = (mtime + 11644473600) * 10_000_000
    return struct.pack("<HHIHHQQQ", 0x000A, 32, 0, 1, 24, ticks, ticks, ticks)


def unicode_path_extra(header_name: bytes, name: str) -> bytes:
    """A Unicode Path extra field (0x7075) for an entry whose header holds `header_name`."""
    import struct
    import zlib

    utf8 = name.encode("utf-8")
    return struct.pack("<HHBI", 0x7075, 5 + len(utf8), 1, zlib.crc32(header_name)) + utf8
