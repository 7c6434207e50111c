#!/usr/bin/env python3
"""Writes the update workload, deterministically: two versions of the 20,000-file package.

Usage: update_workload.py OUT_DIR

  v1/pkg-1.0-1.zelkor.zip   the 20,000-file tree of install_workload.py's "many" layout
  v2/pkg-1.1-1.zelkor.zip   the same tree with 10 % of the files changed, 5 % dropped, 5 % new
  deb/pkg_1.0-1_all.deb     the two versions as .deb packages (files below opt/), when dpkg-deb
  deb/pkg_1.1-1_all.deb     is there
"""

import hashlib
import random
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from install_workload import content, layout  # noqa: E402


def write_zip(path: Path, files: dict) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    dirs = sorted({rel.rsplit("/", 1)[0] for rel in files} | {"pkg"})
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=6) as zf:
        for d in dirs:
            zf.writestr(d + "/", b"")
        for rel, data in files.items():
            zf.writestr(rel, data)


def write_deb(path: Path, version: str, files: dict) -> None:
    staging = path.parent / ("staging-" + version)
    shutil.rmtree(staging, ignore_errors=True)
    (staging / "DEBIAN").mkdir(parents=True)
    (staging / "DEBIAN/control").write_text(
        f"Package: pkg\nVersion: {version}\nArchitecture: all\n"
        "Maintainer: bench <bench@localhost>\nDescription: benchmark package\n"
    )
    (staging / "DEBIAN/md5sums").write_text(
        "".join(f"{hashlib.md5(data).hexdigest()}  opt/{rel}\n" for rel, data in files.items())
    )
    for rel, data in files.items():
        p = staging / "opt" / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(data)
    subprocess.run(["dpkg-deb", "--root-owner-group", "-Zgzip", "-z6", "--build", str(staging),
                    str(path)], check=True, stdout=subprocess.DEVNULL)
    shutil.rmtree(staging)


def main() -> None:
    out = Path(sys.argv[1])
    if (out / "done").exists():
        return
    rng = random.Random("update")
    v1 = {rel: content(rng, size, i) for i, (rel, size) in enumerate(layout("many"))}
    names = sorted(v1)
    rng.shuffle(names)
    n = len(names)
    changed, dropped = names[: n // 10], names[n // 10 : n // 10 + n // 20]
    v2 = dict(v1)
    for i, rel in enumerate(changed):
        v2[rel] = content(rng, len(v1[rel]), 100000 + i)
    for rel in dropped:
        del v2[rel]
    for i in range(n // 20):
        v2[f"pkg/new{i // 40:03d}/n{i:05d}.bin"] = content(rng, 4096 + 16 * i, 200000 + i)
    write_zip(out / "v1" / "pkg-1.0-1.zelkor.zip", v1)
    write_zip(out / "v2" / "pkg-1.1-1.zelkor.zip", v2)
    if shutil.which("dpkg-deb"):
        (out / "deb").mkdir(exist_ok=True)
        write_deb(out / "deb" / "pkg_1.0-1_all.deb", "1.0-1", v1)
        write_deb(out / "deb" / "pkg_1.1-1_all.deb", "1.1-1", v2)
    (out / "done").write_text(f"{len(changed)} changed, {len(dropped)} dropped, {n // 20} new\n")


if __name__ == "__main__":
    main()
