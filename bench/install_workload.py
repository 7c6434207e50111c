#!/usr/bin/env python3
"""Writes one install workload, deterministically, and the same tree in every peer's format.

Usage: install_workload.py OUT_DIR many|big

  many: 20,000 files of 1-64 KiB (most of them small) in 500 folders, about 310 MB
  big:  40 files of 25.6 MiB, 1 GiB in all

Every file is half random bytes and half repeated text, so the archives compress partly. Below
OUT_DIR it writes:
  tree/pkg/...                    the unpacked tree
  repo/pkg-1.0-1.zelkor.zip       the package (Deflate, level 6)
  pkg-1.0-py3-none-any.whl        a wheel of the same tree (the same zip plus dist-info)
  pkg_1.0-1_all.deb               a .deb of the same tree below opt/ (gzip, level 6)
  sums.md5                        md5sum -c input for the tree
"""

import base64
import hashlib
import os
import random
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

KIB = 1024


def content(rng: random.Random, size: int, index: int) -> bytes:
    half = size // 2
    line = f"line of file {index:05d}: the quick brown fox jumps over the lazy dog\n".encode()
    text = (line * (size // len(line) + 1))[: size - half]
    return rng.randbytes(half) + text


def layout(kind: str):
    """(relative path, size) of every file."""
    rng = random.Random(5020)
    if kind == "many":
        files = []
        for i in range(20000):
            # Skewed towards small files: the mean is about 15.5 KiB.
            size = KIB + int(63 * KIB * rng.random() ** 3.3)
            files.append((f"pkg/d{i // 40:03d}/f{i:05d}.bin", size))
        return files
    if kind == "big":
        return [(f"pkg/big/part{i:02d}.bin", (1 << 30) // 40) for i in range(40)]
    raise SystemExit(f"unknown workload {kind}")


def main() -> None:
    out, kind = Path(sys.argv[1]), sys.argv[2]
    if (out / "done").exists():
        return
    tree = out / "tree"
    shutil.rmtree(out, ignore_errors=True)
    tree.mkdir(parents=True)
    rng = random.Random(kind)
    files = layout(kind)
    total = 0
    sums = []
    record = []
    for i, (rel, size) in enumerate(files):
        data = content(rng, size, i)
        p = tree / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(data)
        total += size
        sums.append(f"{hashlib.md5(data).hexdigest()}  {rel}\n")
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        record.append(f"{rel},sha256={digest},{size}\n")
    (out / "sums.md5").write_text("".join(sums))

    repo = out / "repo"
    repo.mkdir()
    zip_path = repo / "pkg-1.0-1.zelkor.zip"
    dirs = sorted({os.path.dirname(rel) for rel, _ in files} | {"pkg"})
    with zipfile.ZipFile(zip_path, "w", zipfile.ZIP_DEFLATED, compresslevel=6) as zf:
        for d in dirs:
            zf.write(tree / d, d + "/")
        for rel, _ in files:
            zf.write(tree / rel, rel)

    wheel = out / "pkg-1.0-py3-none-any.whl"
    shutil.copyfile(zip_path, wheel)
    info = "pkg-1.0.dist-info"
    meta = {
        f"{info}/METADATA": "Metadata-Version: 2.1\nName: pkg\nVersion: 1.0\n",
        f"{info}/WHEEL": "Wheel-Version: 1.0\nGenerator: bench\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
    }
    with zipfile.ZipFile(wheel, "a", zipfile.ZIP_DEFLATED) as zf:
        for name, text in meta.items():
            zf.writestr(name, text)
            data = text.encode()
            digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
            record.append(f"{name},sha256={digest},{len(data)}\n")
        record.append(f"{info}/RECORD,,\n")
        zf.writestr(f"{info}/RECORD", "".join(record))

    staging = out / "deb"
    (staging / "DEBIAN").mkdir(parents=True)
    (staging / "DEBIAN/control").write_text(
        "Package: pkg\nVersion: 1.0-1\nArchitecture: all\nMaintainer: bench <bench@localhost>\n"
        "Description: benchmark package\n"
    )
    (staging / "DEBIAN/md5sums").write_text(
        "".join(line.replace("  pkg/", "  opt/pkg/") for line in sums)
    )
    (staging / "opt").mkdir()
    # Hard links: the staging tree costs no second copy of the data.
    shutil.copytree(tree / "pkg", staging / "opt/pkg", copy_function=os.link)
    subprocess.run(
        ["dpkg-deb", "--root-owner-group", "-Zgzip", "-z6", "--build", str(staging),
         str(out / "pkg_1.0-1_all.deb")],
        check=True, stdout=subprocess.DEVNULL,
    )
    shutil.rmtree(staging)
    (out / "done").write_text(f"{len(files)} files in {len(dirs)} folders, {total} bytes\n")


if __name__ == "__main__":
    main()
