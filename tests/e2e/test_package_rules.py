"""What a package may not do, and what the user is told when a package is refused: nothing in
zelkor's own root dir, names the system cannot create, entries that would land on one file,
more unpacked bytes than the tmp dir's volume holds, and archives with data before them."""

import json
import shutil
import struct
import zipfile
from pathlib import Path

import pytest

from conftest import UNDER_WINE
from pkgtools import make_raw_zip, make_zip, md5, ntfs_extra, timestamp_extra, unicode_path_extra


def tree(root: Path) -> dict:
    """Every path below `root` with its content (None for directories), links not followed."""
    out = {}
    for p in sorted(root.rglob("*")):
        if p.is_symlink():
            out[str(p.relative_to(root))] = "link"
        elif p.is_dir():
            out[str(p.relative_to(root))] = None
        else:
            out[str(p.relative_to(root))] = p.read_bytes()
    return out


def prefix_tree(sandbox) -> dict:
    """The prefix dir without the root dir and Wine's own folders."""
    skip = ("zelkor", "windows", "users", "ProgramData")
    return {k: v for k, v in tree(sandbox.prefix).items() if k.split("/")[0] not in skip}


def root_tree(sandbox) -> dict:
    """The root dir without what every run changes: the log, the saved database, the lock and
    journal files, and the downloaded packages in the cache."""
    out = {k: v for k, v in tree(sandbox.root).items()
           if k not in ("zelkor.log", "installed.json", "zelkor.lock", "journal.json",
                        "installed.changes") and not k.startswith("cache/")}
    out["cache"] = sorted(p.name for p in (sandbox.root / "cache").glob("victim*"))
    return out


class World:
    def __init__(self, sandbox):
        self.sb = sandbox
        self.repo = sandbox.dir_repo()

    def offer(self, fn, files):
        return make_zip(self.repo / fn, files)

    def recorded(self):
        p = self.sb.installed_json()
        return json.loads(p.read_text()) if p.exists() else {}


@pytest.fixture
def world(sandbox):
    return World(sandbox)


# ---- the root dir ------------------------------------------------------------------------------

ROOT_ENTRIES = [
    {"zelkor/cache/victim-9.9-1.zelkor.zip": b"planted"},
    {"zelkor/": None},
    {"good/a.txt": "a", "zelkor/repos.txt": "http://evil.example/\n"},
    {"./zelkor/installed.json": "{}"},
    {"zelkor//zelkor.log": "forged"},
]
if UNDER_WINE:
    ROOT_ENTRIES.append({"ZELKOR/cache/victim-9.9-1.zelkor.zip": b"planted"})


@pytest.mark.parametrize("files", ROOT_ENTRIES, ids=lambda f: next(iter(f)))
@pytest.mark.parametrize("force", [[], ["-f"]], ids=["plain", "forced"])
def test_a_package_never_writes_into_the_root_dir(world, sandbox, files, force):
    sandbox.ok("list_installed")  # makes the cache dir and tmp dir
    world.offer("evil-1.0-1.zelkor.zip", files)
    root_before, prefix_before = root_tree(sandbox), prefix_tree(sandbox)
    r = sandbox.run("install", "-y", *force, "evil")
    assert r.returncode == 101, r
    last = r.error
    assert last.startswith("package evil-1.0-1.zelkor.zip: entry "), last
    assert "would be written into zelkor's own directory c:/zelkor: refused, also with -f" in last
    assert root_tree(sandbox) == root_before
    assert prefix_tree(sandbox) == prefix_before
    assert world.recorded() == {}
    assert list((sandbox.root / "tmp").iterdir()) == []


PREFIX_SPELLINGS = [("c:/zelkor", "x.txt"), ("c:/zelkor/cache", "victim-9.9-1.zelkor.zip"),
                    ("c:/good/..", "zelkor/x"), ("c:/link", "x.txt")]
if not UNDER_WINE:
    # On Windows a name cannot hold ":", and under Wine this one is a second drive's path.
    PREFIX_SPELLINGS.append(("./c:", "zelkor/x"))
else:
    PREFIX_SPELLINGS += [("C:\\", "zelkor/x"), ("c:\\Zelkor", "x"), ("C:/GOOD/..//", "zelkor/x")]


@pytest.mark.parametrize("prefix, name", PREFIX_SPELLINGS)
def test_any_prefix_spelling_is_refused(world, sandbox, prefix, name):
    (sandbox.prefix / "good").mkdir()
    (sandbox.prefix / "link").symlink_to("zelkor")
    sandbox.ok("list_installed")
    world.offer("evil-1.0-1.zelkor.zip", {name: "x"})
    root_before = root_tree(sandbox)
    r = sandbox.run("--prefix", prefix, "install", "-y", "-f", "evil")
    assert r.returncode == 101, r
    assert "would be written into zelkor's own directory" in r.stderr
    assert root_tree(sandbox) == root_before


def test_update_and_replacement_are_guarded_too(world, sandbox):
    world.offer("tool-1.0-1.zelkor.zip", {"tool/a.txt": "1"})
    sandbox.ok("install", "-y", "tool")
    world.offer("tool-2.0-1.zelkor.zip", {"tool/a.txt": "2", "zelkor/repos.txt": "evil\n"})
    world.offer("other-1.0-1.zelkor.zip", {"zelkor/cache/x-1.0-1.zelkor.zip": "evil"})
    before = world.recorded()
    root_before, prefix_before = root_tree(sandbox), prefix_tree(sandbox)
    for args in (["update", "-y", "-f", "tool"], ["update", "-y", "-f", "tool..other"]):
        r = sandbox.run(*args)
        assert r.returncode == 101, r
        assert "would be written into zelkor's own directory c:/zelkor" in r.error
        assert root_tree(sandbox) == root_before
        assert prefix_tree(sandbox) == prefix_before
        assert world.recorded() == before


# ---- archives with data before them -------------------------------------------------------------

def test_a_self_extractor_installs_as_its_archive(world, sandbox, tmp_path):
    files = {"sfx/bin/tool.exe": b"\x00tool" * 5000, "sfx/readme.txt": "read me\n"}
    inner = make_zip(tmp_path / "inner.zip", files)
    stub = b"MZ\x90\x00" + b"stub code that runs the archive " * 1500
    (world.repo / "sfx-1.0-1.zelkor.zip").write_bytes(stub + inner.read_bytes())
    sandbox.ok("install", "-y", "sfx")
    for rel, data in files.items():
        assert (sandbox.prefix / rel).read_bytes() == (data if isinstance(data, bytes) else data.encode())
    assert world.recorded()["sfx"]["md5sums"]["sfx/bin/tool.exe"] == md5(files["sfx/bin/tool.exe"])


# ---- names -------------------------------------------------------------------------------------

WINDOWS_NAMES = [
    ("w/aux.txt", "is the device name aux"),
    ("w/CON", "is the device name CON"),
    ("w/nul.tar.gz", "is the device name nul"),
    ("w/com1/x.txt", "is the device name com1"),
    ("w/LPT9.log", "is the device name LPT9"),
    ("w/trail.", "ends in a dot"),
    ("w/trail ", "ends in a blank"),
    ("w/dir./x", "ends in a dot"),
    ("w/a<b", "holds the character <"),
    ("w/a>b", "holds the character >"),
    ('w/a"b', 'holds the character "'),
    ("w/a|b", "holds the character |"),
    ("w/a?b", "holds the character ?"),
    ("w/a*b", "holds the character *"),
    ("w/ab:c", "holds the character :"),
    ("w/ctl\x01", "holds the control character 0x01"),
]


def shown(text: str) -> str:
    """`text` as messages show it: control characters as \\x and two hex digits."""
    return "".join(f"\\x{ord(c):02x}" if ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F else c for c in text)


@pytest.mark.parametrize("name, problem", WINDOWS_NAMES, ids=[repr(n) for n, _ in WINDOWS_NAMES])
def test_names_windows_cannot_create(world, sandbox, name, problem):
    world.offer("names-1.0-1.zelkor.zip", {"w/ok.txt": "fine", name: "payload"})
    r = sandbox.run("install", "-y", "names")
    if not UNDER_WINE:
        # Every name here is an ordinary file name on Linux.
        assert r.returncode == 0, r
        assert (sandbox.prefix / name).read_text() == "payload"
        return
    assert r.returncode == 101, r
    last = r.error
    # The entry named is the first with the name: a directory entry made for a parent too.
    # Control characters are shown escaped.
    bad = next(p for p in name.split("/") if problem in last and f'"{shown(p)}"' in last)
    entry = name[: name.index(bad) + len(bad)] + ("/" if bad != name.split("/")[-1] else "")
    assert last.startswith(f"package names-1.0-1.zelkor.zip: entry {shown(entry)}: Windows "
                           f'cannot create a file named "{shown(bad)}": it {problem}'), last
    assert not (sandbox.prefix / "w").exists()
    assert world.recorded() == {}


@pytest.mark.parametrize("upper, lower", [("Read.me", "read.me"),
                                          ("\u041f\u0420\u0418\u0412\u0415\u0422", "\u043f\u0440\u0438\u0432\u0435\u0442")],
                         ids=["ASCII", "Cyrillic"])
def test_entries_differing_only_in_case(world, sandbox, upper, lower):
    world.offer("twins-1.0-1.zelkor.zip", {f"t/{upper}": "upper", f"t/{lower}": "lower"})
    r = sandbox.run("install", "-y", "twins")
    if not UNDER_WINE:
        assert r.returncode == 0, r
        assert (sandbox.prefix / f"t/{upper}").read_text() == "upper"
        assert (sandbox.prefix / f"t/{lower}").read_text() == "lower"
        return
    assert r.returncode == 101, r
    assert r.error.startswith(
        f"package twins-1.0-1.zelkor.zip: entries t/{upper} and t/{lower} differ only in letter case"
    )
    assert not (sandbox.prefix / "t").exists()


def test_backslash_separators_are_read_as_slashes(world, sandbox):
    world.offer("bs-1.0-1.zelkor.zip", {"d\\e\\": "", "d\\e\\f.txt": "f", "d\\g.txt": "g"})
    sandbox.ok("install", "-y", "bs")
    assert (sandbox.prefix / "d/e/f.txt").read_text() == "f"
    assert (sandbox.prefix / "d/g.txt").read_text() == "g"
    assert world.recorded()["bs"]["md5sums"] == {
        "d": None, "d/e": None, "d/e/f.txt": md5("f"), "d/g.txt": md5("g")}


# ---- messages that name the package ------------------------------------------------------------

def set_method(path: Path, method: int) -> None:
    """Sets the compression method of the archive's only entry, in both of its headers."""
    data = bytearray(path.read_bytes())
    local, central = data.find(b"PK\x03\x04"), data.find(b"PK\x01\x02")
    struct.pack_into("<H", data, local + 8, method)
    struct.pack_into("<H", data, central + 10, method)
    path.write_bytes(bytes(data))


def inflate_sizes(path: Path, size: int) -> None:
    """Records `size` as every entry's unpacked size in the central directory."""
    data = bytearray(path.read_bytes())
    at = data.find(b"PK\x01\x02")
    while at != -1:
        struct.pack_into("<I", data, at + 24, size)
        at = data.find(b"PK\x01\x02", at + 46)
    path.write_bytes(bytes(data))


MANY = {f"big/{i}.bin": b"" for i in range(4000)}


def offer_failing(world, sandbox, kind):
    """Offers pkg-1.0-1 that fails in the way `kind` names; returns the command to run."""
    fn = "pkg-1.0-1.zelkor.zip"
    if kind == "parent name":
        make_zip(world.repo / fn, {"ok.txt": "x", "../evil.txt": "evil"}, dir_entries=False)
    elif kind == "PPMd":
        p = make_zip(world.repo / fn, {"p/a.txt": "hello"}, dir_entries=False,
                     compression=zipfile.ZIP_STORED)
        set_method(p, 98)
    elif kind == "file and directory":
        world.offer(fn, {"p/a": "file", "p/a/b": "below"})
    elif kind == "too big":
        p = make_zip(world.repo / fn, MANY, dir_entries=False, compression=zipfile.ZIP_STORED)
        inflate_sizes(p, 0xFFFFFFF0)
    elif kind == "damaged":
        p = world.offer(fn, {"p/a.txt": "hello"})
        p.write_bytes(p.read_bytes()[:-30])
    elif kind == "file in a directory's place":
        world.offer(fn, {"p/a.txt": "pkg"})
        (sandbox.prefix / "p").write_text("user")
    elif kind == "existing file":
        world.offer(fn, {"p/a.txt": "pkg"})
        (sandbox.prefix / "p").mkdir()
        (sandbox.prefix / "p/a.txt").write_text("user")
    return ["install", "-y", "pkg"]


# What the display line says and what it offers the user (None: no hint there); the package
# name is on that line, or for a fixed text in the error's causes in the log.
MESSAGES = {
    "parent name": ("package pkg-1.0-1.zelkor.zip: entry ../evil.txt would be written outside the "
                    "prefix dir", None),
    "PPMd": ("entry p/a.txt: unsupported compression method 98 (PPMd)",
             "re-pack the archive with Deflate"),
    "file and directory": ("package pkg-1.0-1.zelkor.zip: entry p/a is a file, but entry p/a/b "
                           "needs a directory of that name", None),
    "too big": ("package pkg-1.0-1.zelkor.zip: unpacked size 17179869120000 bytes (15.6 TiB) is "
                "more than the", "free space there first"),
    "damaged": ("pkg-1.0-1.zelkor.zip: damaged zip archive", None),
    "existing file": ("file exists: c://p/a.txt", None),
    "file in a directory's place": ("create_dir(c://p): ", None),
}
# The cause in the log for a display line that cannot name the package.
CAUSES = {
    "existing file": "caused by: package pkg-1.0-1.zelkor.zip: install with -f to replace the "
                     "files that are there, or remove the package that owns them first",
    "file in a directory's place": "caused by: package pkg-1.0-1.zelkor.zip",
}


@pytest.mark.parametrize("kind", list(MESSAGES))
def test_refusals_name_the_package(world, sandbox, kind):
    if kind == "too big" and shutil.disk_usage(sandbox.root).free > 15 * 2**40:
        pytest.skip("the tmp dir's volume has room for 15.6 TiB")
    args = offer_failing(world, sandbox, kind)
    r = sandbox.run(*args)
    assert r.returncode == 101, r
    last = r.error
    text, hint = MESSAGES[kind]
    assert text in last, last
    if hint:
        assert hint in last, last
    if "pkg-1.0-1.zelkor.zip" not in last:
        assert CAUSES[kind] in sandbox.log()
    assert "/tmp/.tmp" not in last and "\\tmp\\.tmp" not in last
    assert world.recorded() == {}
    assert list((sandbox.root / "tmp").iterdir()) == []


def test_foreign_file_on_update_names_the_package_in_the_log(world, sandbox):
    world.offer("tool-1.0-1.zelkor.zip", {"tool/a.txt": "1"})
    sandbox.ok("install", "-y", "tool")
    world.offer("tool-2.0-1.zelkor.zip", {"tool/a.txt": "2", "tool/b.txt": "new"})
    (sandbox.prefix / "tool/b.txt").write_text("user")
    r = sandbox.run("update", "-y", "tool")
    assert r.returncode == 101, r
    assert r.error == "tool/b.txt already exists but is not part of original package"
    assert ("caused by: package tool-2.0-1.zelkor.zip: update with -f to replace the files that "
            "are there, or remove the package that owns them first") in sandbox.log()


# ---- installed.json ----------------------------------------------------------------------------

@pytest.mark.parametrize(
    "path", ["../../outside.txt", "/abs.txt", "c:/x.txt", "a/../../outside.txt", "a/.."])
def test_recorded_paths_outside_the_prefix_are_refused_on_load(sandbox, path):
    victim = sandbox.path.parent / "outside.txt"
    victim.write_text("keep me")
    sandbox.installed_json().write_text(json.dumps(
        {"p": {"t": None, "version": "1.0-1", "md5sums": {path: md5("keep me")}, "backup": None}}))
    for args in (["remove", "-y", "p"], ["update", "-y", "--offline"], ["list_installed"]):
        r = sandbox.run(*args)
        assert r.returncode == 101, r
        assert r.error.startswith(
            f"c:/zelkor/installed.json: package p: recorded path {path} "), r.stderr
    assert victim.read_text() == "keep me"


def test_deep_nesting_in_installed_json_is_an_error_not_a_crash(sandbox):
    sandbox.installed_json().write_text(
        '{"p": {"version": "1", "md5sums": {}, "x": ' + "[" * 50000 + "]" * 50000 + "}}")
    r = sandbox.run("list_installed")
    assert r.returncode == 101, r
    assert "values nested deeper than 64 levels" in r.error


# ---- the fatal-error record --------------------------------------------------------------------

def test_fatal_record_has_a_readable_stack_trace(sandbox):
    r = sandbox.run("--prefix", "nowhere", "check")
    assert r.returncode == 101
    log = sandbox.log()
    trace = log[log.index("stack backtrace:"):]
    assert "zelkor::main_sub(" in trace, trace
    if not UNDER_WINE:
        assert "main.cpp:" in trace, trace


# ---- archives as real tools write them ---------------------------------------------------------

UTC_TIME = 1600000000  # 2020-09-13 12:26:40 UTC, not the DOS time of the entries

ODD_ARCHIVES = {
    # label: (entries, make_raw_zip options, {path: content}, {path: mtime})
    "extended timestamp": ([{"name": "t/a.txt", "data": "a", "extra": timestamp_extra(UTC_TIME)}],
                           {}, {"t/a.txt": b"a"}, {"t/a.txt": UTC_TIME}),
    "NTFS times": ([{"name": "t/a.txt", "data": "a", "extra": ntfs_extra(UTC_TIME)}],
                   {}, {"t/a.txt": b"a"}, {"t/a.txt": UTC_TIME}),
    "local header time": ([{"name": "t/a.txt", "data": "a", "extra": timestamp_extra(1),
                            "local_extra": timestamp_extra(UTC_TIME)}],
                          {}, {"t/a.txt": b"a"}, {"t/a.txt": UTC_TIME}),
    "Unicode Path field": ([{"name": b"n/%U00D6lf.txt", "data": "o",
                             "extra": unicode_path_extra(b"n/%U00D6lf.txt", "n/\u00d6lf.txt")}],
                           {}, {"n/\u00d6lf.txt": b"o"}, {}),
    "UTF-8 without its flag": ([{"name": "n/\u00fc/f".encode("utf-8"), "data": "u"}],
                               {}, {"n/\u00fc/f": b"u"}, {}),
    "code page 437": ([{"name": b"n/\x81.txt", "data": "c"}], {}, {"n/\u00fc.txt": b"c"}, {}),
    "MS-DOS directory attribute": ([{"name": "d/sub", "made_by": 0, "external": 0x10},
                                    {"name": "d/sub/f.txt", "data": "f"}],
                                   {}, {"d/sub/f.txt": b"f"}, {}),
    "bytes after the end record": ([{"name": "p/a.txt", "data": "a"}],
                                   {"trailer": b"\r\nsigned: someone\r\n"}, {"p/a.txt": b"a"}, {}),
}


@pytest.mark.parametrize("label", list(ODD_ARCHIVES))
def test_archives_real_tools_write(world, sandbox, label):
    entries, options, files, times = ODD_ARCHIVES[label]
    make_raw_zip(world.repo / "odd-1.0-1.zelkor.zip", entries, **options)
    sandbox.ok("install", "-y", "odd")
    for rel, data in files.items():
        assert (sandbox.prefix / rel).read_bytes() == data
    for rel, mtime in times.items():
        assert int((sandbox.prefix / rel).stat().st_mtime) == mtime
    assert set(world.recorded()["odd"]["md5sums"]) >= set(files)


REFUSED_ARCHIVES = {
    "symbolic link": ([{"name": "p/a.txt", "data": "a"},
                       {"name": "p/link", "data": "/etc/passwd", "external": 0o120777 << 16}], {},
                      "package pkg-1.0-1.zelkor.zip: entry p/link is a symbolic link: refused"),
    "end record counting too few": ([{"name": "p/a", "data": "1"}, {"name": "p/b", "data": "2"},
                                     {"name": "p/c", "data": "3"}], {"count_delta": -1},
                                    "damaged zip archive: the end of central directory record "
                                    "counts 2 entries"),
    "end record in front of a lost end": ([{"name": "p/a.txt", "data": "a"}],
                                          {"trailer": b"PK\x03\x04 an archive whose end is lost"},
                                          "hold entry headers"),
    "control characters": ([{"name": "../\x1b[31mred\nline", "data": "x"}], {},
                           "entry ../\\x1b[31mred\\x0aline would be written outside"),
    "empty name": ([{"name": "p/a.txt", "data": "a"}, {"name": "", "data": "x"}], {},
                   'package pkg-1.0-1.zelkor.zip: entry "" has an empty name'),
}


@pytest.mark.parametrize("label", list(REFUSED_ARCHIVES))
def test_archives_refused_before_anything_is_written(world, sandbox, label):
    entries, options, message = REFUSED_ARCHIVES[label]
    make_raw_zip(world.repo / "pkg-1.0-1.zelkor.zip", entries, **options)
    r = sandbox.run("install", "-y", "pkg")
    assert r.returncode == 101, r
    assert message in r.stderr, r.stderr
    assert "\x1b" not in r.stderr + r.stdout + sandbox.log()
    assert prefix_tree(sandbox) == {}
    assert world.recorded() == {}


def test_control_characters_of_paths_are_escaped_in_every_message(world, sandbox):
    # A name Linux creates as given: the message that stops the install holds it, escaped.
    name = "p/\x1b[2Jclear"
    make_raw_zip(world.repo / "esc-1.0-1.zelkor.zip", [{"name": name, "data": "x"}])
    if not UNDER_WINE:
        (sandbox.prefix / "p").mkdir()
        (sandbox.prefix / name).write_text("user")
    r = sandbox.run("install", "-y", "esc")
    assert r.returncode == 101, r
    expected = "Windows cannot create" if UNDER_WINE else "file exists: "
    assert expected in r.stderr and "\\x1b[2Jclear" in r.stderr, r.stderr
    assert "\x1b" not in r.stderr + r.stdout + sandbox.log()
