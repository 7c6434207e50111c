"""install: selection, the question, the download stage, files put in place and recorded, failures."""

import json
import os
import shutil
import stat
import time
import uuid
import zipfile
from pathlib import Path

import pytest

from conftest import UNDER_WINE
from http_server import http_server  # noqa: F401  (fixture)
from pkgtools import (ENTRY_TIME, build_with_tool, have_tool, make_zip, md5, need_missing,
                      recorded_sums)

FOO = {"foo/bin/foo.exe": b"foo binary\n", "foo/etc/foo.conf": "setting=1\n", "foo/readme.txt": ""}
BAR = {"bar/bar.dll": b"bar\x00\xff" * 1000, "bar/empty/": None}
ENTRY_SECONDS = time.mktime(ENTRY_TIME + (0, 0, -1))


class Repo:
    """A directory repository in the sandbox, named by a relative path in repos.txt."""

    def __init__(self, sandbox):
        self.sb = sandbox
        self.dir = sandbox.dir_repo()

    def offer(self, fn, files, **kwargs) -> Path:
        return make_zip(self.dir / fn, files, **kwargs)

    def recorded(self) -> dict:
        p = self.sb.installed_json()
        return json.loads(p.read_text()) if p.exists() else {}

    def tmp_entries(self) -> list:
        return sorted(p.name for p in (self.sb.root / "tmp").iterdir())


@pytest.fixture
def repo(sandbox):
    return Repo(sandbox)


def out_lines(text):
    return [line for line in text.splitlines() if line]


BUILDERS = ["python", "python-no-dir-entries", "zip", "7z"]


@pytest.mark.parametrize("builder", BUILDERS)
def test_two_packages_installed_in_order_and_recorded(repo, sandbox, builder):
    for fn, files in [("foo-1.0-1.zelkor.zip", FOO), ("bar-2.0-1.zelkor.zip", BAR)]:
        if builder in ("zip", "7z"):
            if not have_tool(builder):
                need_missing(f"{builder} is not installed")
            build_with_tool(repo.dir / fn, files, builder)
        else:
            repo.offer(fn, files, dir_entries=builder == "python")
    r = sandbox.ok("install", "-y", "foo", "bar")
    assert r.stdout.splitlines() == [
        "install foo-1.0-1",
        "install bar-2.0-1",
        "installing foo-1.0-1",
        "foo-1.0-1 is now installed",
        "installing bar-2.0-1",
        "bar-2.0-1 is now installed",
        "install completed",
    ]
    assert out_lines(r.stderr) == ["starting zelkor v10.0.0"]
    before = time.time()
    db = repo.recorded()
    assert set(db) == {"foo", "bar"}
    for name, version, files in [("foo", "1.0-1", FOO), ("bar", "2.0-1", BAR)]:
        rec = db[name]
        assert rec["version"] == version
        assert rec["backup"] is None
        assert rec["md5sums"] == recorded_sums(files)
        assert isinstance(rec["t"], float) and before - 60 < rec["t"] <= before
    for rel, data in {**FOO, **BAR}.items():
        p = sandbox.prefix / rel
        if data is None:
            assert p.is_dir()
        else:
            assert p.read_bytes() == (data.encode() if isinstance(data, str) else data)
            # Moved, not copied: the file keeps the time extraction gave it.
            assert p.stat().st_mtime == ENTRY_SECONDS
    if builder != "python-no-dir-entries":
        # A directory nothing is put into keeps the time of its entry.
        assert (sandbox.prefix / "bar/empty").stat().st_mtime == ENTRY_SECONDS
    assert repo.tmp_entries() == []
    for line in ["installing foo-1.0-1", "install completed"]:
        assert line in sandbox.log()


# (flags, answer on stdin, installed afterwards, question shown)
CONFIRMATION_ROWS = [
    ((), "n\n", False, True),
    ((), "\n", True, True),
    ((), "y\n", True, True),
    (("--yes",), "", True, False),
    (("--no",), "", False, False),
    (("--yes", "--no"), "", False, False),
]


@pytest.mark.parametrize("flags, answer, done, asked", CONFIRMATION_ROWS)
def test_confirmation(repo, sandbox, flags, answer, done, asked):
    repo.offer("foo-1.0-1.zelkor.zip", FOO)
    r = sandbox.ok("install", *flags, "foo", input=answer)
    assert ("continue? [Y/n] " in r.stdout) == asked
    assert ("install completed" in r.stdout) == done
    assert (sandbox.prefix / "foo/readme.txt").exists() == done
    assert ("foo" in repo.recorded()) == done


@pytest.mark.parametrize("flags, stdout", [
    ((), "continue? [Y/n] install completed\n"),
    (("-y",), "install completed\n"),
    (("-n",), ""),
])
def test_empty_list_asks_and_completes(repo, sandbox, flags, stdout):
    r = sandbox.ok("install", *flags)
    assert r.stdout == stdout


@pytest.mark.parametrize("specs, message", [
    (["nope"], "unable to find url for package nope"),
    (["foo-9.9"], "package foo-9.9 not available"),
    (["foo", "nope"], "unable to find url for package nope"),
    (["foo-1.0-1", "foo-2.0-1"], "package foo is asked for twice, as foo-1.0-1.zelkor.zip and as foo-2.0-1.zelkor.zip"),
    (["foo", "foo-1.0-1"], "package foo is asked for twice, as foo-2.0-1.zelkor.zip and as foo-1.0-1.zelkor.zip"),
])
def test_selection_failures_change_nothing(repo, sandbox, specs, message):
    repo.offer("foo-1.0-1.zelkor.zip", FOO)
    repo.offer("foo-2.0-1.zelkor.zip", FOO)
    r = sandbox.run("install", "-y", *specs)
    assert r.returncode == 101
    assert r.error == message
    assert "installing" not in r.stdout and "completed" not in r.stdout
    assert not (sandbox.prefix / "foo").exists()
    assert repo.recorded() == {}


@pytest.mark.parametrize("specs, chosen", [
    (["foo", "foo"], "foo-2.0-1"),
    (["foo-1.0-1", "foo-1.0-1"], "foo-1.0-1"),
    (["foo", "foo-2.0-1", "foo"], "foo-2.0-1"),
])
def test_the_same_file_chosen_twice_is_installed_once(repo, sandbox, specs, chosen):
    repo.offer("foo-1.0-1.zelkor.zip", FOO)
    repo.offer("foo-2.0-1.zelkor.zip", FOO)
    r = sandbox.ok("install", "-y", *specs)
    assert r.stdout.splitlines() == [
        f"install {chosen}",
        f"installing {chosen}",
        f"{chosen} is now installed",
        "install completed",
    ]
    assert repo.recorded()["foo"]["version"] == chosen[len("foo-"):]


def test_installed_package_is_refused_unless_forced(repo, sandbox):
    repo.offer("foo-1.0-1.zelkor.zip", {**FOO, "foo/old.txt": "old"})
    sandbox.ok("install", "-y", "foo")
    first = repo.recorded()["foo"]
    r = sandbox.run("install", "-y", "foo")
    assert r.returncode == 101
    assert r.error == "package foo already installed"
    assert repo.recorded()["foo"] == first

    # A new archive of the same name without old.txt: forced, the record is replaced and the
    # file the new package lacks stays on disk, unrecorded.
    repo.offer("foo-1.0-1.zelkor.zip", {**FOO, "foo/readme.txt": "new"})
    sandbox.ok("install", "-y", "--force", "foo")
    rec = repo.recorded()["foo"]
    assert rec["md5sums"] == recorded_sums({**FOO, "foo/readme.txt": "new"})
    assert rec["t"] > first["t"]
    assert (sandbox.prefix / "foo/old.txt").read_text() == "old"
    assert (sandbox.prefix / "foo/readme.txt").read_text() == "new"


def test_existing_file_stops_the_package_without_force(repo, sandbox):
    repo.offer("foo-1.0-1.zelkor.zip", FOO)
    # An existing directory does not count.
    (sandbox.prefix / "foo/etc").mkdir(parents=True)
    (sandbox.prefix / "foo/etc/mine.txt").write_text("mine")
    sandbox.ok("install", "-y", "foo")
    sandbox.ok("remove", "-y", "foo")
    assert (sandbox.prefix / "foo/etc/mine.txt").read_text() == "mine"

    for existing in ["foo/readme.txt", "foo/bin/foo.exe/"]:
        (sandbox.prefix / existing).mkdir(parents=True) if existing.endswith("/") else (
            sandbox.prefix / existing).write_text("user")
        r = sandbox.run("install", "-y", "foo")
        assert r.returncode == 101
        assert r.error == f"file exists: c://{existing.rstrip('/')}"
        # The message stays as it is; the line after it names the package and what to do.
        lines = r.stderr.splitlines()
        cause = lines[lines.index(r.error) + 1]
        assert cause.startswith("caused by: package foo-1.0-1.zelkor.zip: ") and "-f" in cause
        assert not (sandbox.prefix / "foo/etc/foo.conf").exists()
        assert repo.recorded() == {}
        assert repo.tmp_entries() == []
        shutil.rmtree(sandbox.prefix / "foo/bin", ignore_errors=True)
        (sandbox.prefix / "foo/readme.txt").unlink(missing_ok=True)


def test_existing_backup_listed_file_also_stops_the_package_without_force(repo, sandbox):
    # The backup list matters only when forced: without -f the user's file stops the package
    # like any other, and nothing is moved aside.
    repo.offer("foo-1.0-1.zelkor.zip", FOO, backup=["foo/etc/foo.conf"])
    (sandbox.prefix / "foo/etc").mkdir(parents=True)
    (sandbox.prefix / "foo/etc/foo.conf").write_text("user setting\n")
    r = sandbox.run("install", "-y", "foo")
    assert r.returncode == 101
    assert r.error == "file exists: c://foo/etc/foo.conf"
    assert (sandbox.prefix / "foo/etc/foo.conf").read_text() == "user setting\n"
    assert sorted(p.name for p in (sandbox.prefix / "foo").rglob("*")) == ["etc", "foo.conf"]
    assert repo.recorded() == {}
    assert repo.tmp_entries() == []


def test_force_replaces_existing_files_and_saves_backup_listed_ones(repo, sandbox):
    repo.offer("foo-1.0-1.zelkor.zip", FOO, backup=["foo/etc/foo.conf"])
    (sandbox.prefix / "foo/etc").mkdir(parents=True)
    (sandbox.prefix / "foo/etc/foo.conf").write_text("user setting\n")
    (sandbox.prefix / "foo/etc/foo.conf.zelkor_save").write_text("an older save\n")
    (sandbox.prefix / "foo/readme.txt").write_text("user readme\n")
    r = sandbox.ok("install", "-y", "--force", "foo")
    line = "saving untracked c://foo/etc/foo.conf as c://foo/etc/foo.conf.zelkor_save"
    assert out_lines(r.stderr).count(line) == 1
    assert line not in r.stdout and line in sandbox.log()
    assert (sandbox.prefix / "foo/etc/foo.conf").read_text() == "setting=1\n"
    assert (sandbox.prefix / "foo/etc/foo.conf.zelkor_save").read_text() == "user setting\n"
    assert (sandbox.prefix / "foo/readme.txt").read_text() == ""
    assert not (sandbox.prefix / "foo/readme.txt.zelkor_save").exists()
    rec = repo.recorded()["foo"]
    assert rec["md5sums"] == recorded_sums(FOO)
    assert rec["backup"] == ["foo/etc/foo.conf"]


@pytest.mark.parametrize("backup, recorded", [
    (None, None),
    (["# only a comment", ""], []),
    (["  foo/etc/foo.conf  ", "# c", "foo/none"], ["foo/etc/foo.conf", "foo/none"]),
])
def test_backup_list_recorded(repo, sandbox, backup, recorded):
    repo.offer("foo-1.0-1.zelkor.zip", FOO, backup=backup)
    sandbox.ok("install", "-y", "foo")
    assert repo.recorded()["foo"]["backup"] == recorded


def test_control_files_are_left_out_but_their_directories_are_made(repo, sandbox):
    files = {
        "a/f.txt": "f",
        ".zelkor_meta/info.txt": "meta",
        ".zelkor_other": "x",
        "a/.zelkor_kept": "a file below a normal directory is a package file",
    }
    repo.offer("foo-1.0-1.zelkor.zip", files, backup=["a/f.txt"])
    sandbox.ok("install", "-y", "foo")
    assert sorted(repo.recorded()["foo"]["md5sums"]) == [".zelkor_meta", "a", "a/.zelkor_kept", "a/f.txt"]
    assert repo.recorded()["foo"]["md5sums"][".zelkor_meta"] is None
    assert (sandbox.prefix / ".zelkor_meta").is_dir()
    assert list((sandbox.prefix / ".zelkor_meta").iterdir()) == []
    assert not (sandbox.prefix / ".zelkor_other").exists()
    assert not (sandbox.prefix / ".zelkor_backup").exists()
    assert (sandbox.prefix / "a/.zelkor_kept").exists()


def valid_zip_bytes(tmp_path, files=None) -> bytes:
    p = make_zip(tmp_path / "valid.zip", files or {"bad/data.bin": bytes(range(256)) * 400})
    return p.read_bytes()


def damaged(tmp_path, compression) -> bytes:
    """A valid archive whose one entry has bytes changed in the middle of its stored data."""
    p = make_zip(tmp_path / "valid.zip", {"bad/data.bin": bytes(range(256)) * 400},
                 dir_entries=False, compression=compression)
    with zipfile.ZipFile(p) as zf:
        info = zf.infolist()[0]
    data = bytearray(p.read_bytes())
    name_len, extra_len = int.from_bytes(data[info.header_offset + 26:info.header_offset + 28], "little"), \
        int.from_bytes(data[info.header_offset + 28:info.header_offset + 30], "little")
    start = info.header_offset + 30 + name_len + extra_len + info.compress_size // 2
    for i in range(start, start + 8):
        data[i] ^= 0x5A
    return bytes(data)


def with_names(tmp_path, names) -> bytes:
    p = tmp_path / "names.zip"
    with zipfile.ZipFile(p, "w") as zf:
        zf.writestr("bad/ok.txt", "ok")
        for name in names:
            zf.writestr(zipfile.ZipInfo(name, ENTRY_TIME), "evil")
    return p.read_bytes()


def encrypted(tmp_path) -> bytes:
    if not have_tool("zip"):
        need_missing("zip is not installed")
    return build_with_tool(tmp_path / "enc.zip", {"bad/secret.txt": "secret"}, "zip", password="pw").read_bytes()


BAD_ARCHIVES = {
    "not a zip": lambda tmp: b"this is not a zip archive\n" * 10,
    "empty file": lambda tmp: b"",
    "truncated": lambda tmp: valid_zip_bytes(tmp)[:-30],
    "damaged deflate data": lambda tmp: damaged(tmp, zipfile.ZIP_DEFLATED),
    "damaged stored data (CRC)": lambda tmp: damaged(tmp, zipfile.ZIP_STORED),
    "encrypted": encrypted,
    "parent name": lambda tmp: with_names(tmp, ["../evil.txt"]),
    "deep parent name": lambda tmp: with_names(tmp, ["bad/../../evil.txt"]),
    "absolute name": lambda tmp: with_names(tmp, ["/tmp/evil.txt"]),
}


@pytest.mark.parametrize("kind", list(BAD_ARCHIVES))
def test_bad_second_package_leaves_the_first_installed(repo, sandbox, tmp_path, kind):
    repo.offer("good-1.0-1.zelkor.zip", {"good/g.txt": "good"})
    (repo.dir / "bad-1.0-1.zelkor.zip").write_bytes(BAD_ARCHIVES[kind](tmp_path))
    r = sandbox.run("install", "-y", "good", "bad")
    assert r.returncode == 101, r.stdout + r.stderr
    assert r.stdout.splitlines()[-2:] == ["good-1.0-1 is now installed", "installing bad-1.0-1"]
    assert r.error.strip()
    db = repo.recorded()
    assert list(db) == ["good"]
    assert (sandbox.prefix / "good/g.txt").read_text() == "good"
    assert not (sandbox.prefix / "bad").exists()
    assert repo.tmp_entries() == []
    assert not list(sandbox.path.rglob("evil.txt"))
    assert not Path("/tmp/evil.txt").exists() or Path("/tmp/evil.txt").read_text() != "evil"


def test_existing_file_in_second_package_leaves_the_first_installed(repo, sandbox):
    repo.offer("good-1.0-1.zelkor.zip", {"good/g.txt": "good"})
    repo.offer("bad-1.0-1.zelkor.zip", {"bad/new.txt": "new", "shared/taken.txt": "pkg"})
    (sandbox.prefix / "shared").mkdir()
    (sandbox.prefix / "shared/taken.txt").write_text("user")
    r = sandbox.run("install", "-y", "good", "bad")
    assert r.returncode == 101
    assert r.error == "file exists: c://shared/taken.txt"
    assert list(repo.recorded()) == ["good"]
    assert not (sandbox.prefix / "bad").exists()
    assert (sandbox.prefix / "shared/taken.txt").read_text() == "user"
    assert repo.tmp_entries() == []


def test_prefix_on_another_volume_fails_with_the_system_error(repo, sandbox):
    other = Path("/dev/shm")
    if not other.is_dir() or other.stat().st_dev == sandbox.root.stat().st_dev:
        pytest.skip("no second volume")
    prefix = other / f"zelkor-test-{uuid.uuid4().hex}"
    prefix.mkdir()
    try:
        repo.offer("foo-1.0-1.zelkor.zip", FOO)
        r = sandbox.run("--prefix", str(prefix), "install", "-y", "foo")
        assert r.returncode == 101
        # POSIX says EXDEV, Windows ERROR_NOT_SAME_DEVICE (Wine: "Not same device").
        last = r.error
        assert any(m in last for m in ("cross-device", "same device", "different disk drive")), last
        assert repo.recorded() == {}
        assert [p for p in prefix.rglob("*") if p.is_file()] == []
        assert repo.tmp_entries() == []
    finally:
        shutil.rmtree(prefix)


def test_install_and_download_only_through_http(sandbox, http_server):  # noqa: F811
    zips = {}
    for fn, files in [("foo-1.0-1.zelkor.zip", FOO), ("bar-2.0-1.zelkor.zip", BAR)]:
        zips[fn] = make_zip(sandbox.path / "build" / fn, files).read_bytes()
        http_server.route("/" + fn, zips[fn])
    http_server.route("/", "".join(f'<a href="{fn}">{fn}</a>' for fn in zips))
    sandbox.write_repos(http_server.url())

    r = sandbox.ok("install", "-w", "-y", "foo")
    assert r.stdout == "download foo-1.0-1\n"
    assert (sandbox.root / "cache/foo-1.0-1.zelkor.zip").read_bytes() == zips["foo-1.0-1.zelkor.zip"]
    assert not (sandbox.prefix / "foo").exists()
    assert json.loads(sandbox.installed_json().read_text()) == {}

    r = sandbox.ok("install", "-y", "foo", "bar")
    assert "bar-2.0-1 is now installed" in r.stdout and "install completed" in r.stdout
    assert (sandbox.prefix / "bar/bar.dll").read_bytes() == BAR["bar/bar.dll"]
    assert len(http_server.requests_for("/foo-1.0-1.zelkor.zip")) == 1
    assert json.loads(sandbox.installed_json().read_text())["bar"]["md5sums"] == recorded_sums(BAR)

    # Download only passes over the installed check and asks the question.
    r = sandbox.ok("install", "-w", "foo", input="y\n")
    assert r.stdout == "download foo-1.0-1\ncontinue? [Y/n] "



# A directory of the package that is not there at all is moved in whole, with everything below
# it; the result must be what making the directories and moving the files one by one leaves:
# every directory takes both times of its entry, and one the install put something new in was
# changed while it ran. The directory entries come after the files, so that the extracted
# directories carry the entry time too.
DEEP_FILES = {"app/bin/app.exe": b"app", "app/lib/x/y/z.dll": b"z" * 5000, "app/readme.txt": b"r",
              "top.txt": b"t"}
DEEP_DIRS = ["app", "app/bin", "app/lib", "app/lib/x", "app/lib/x/y", "app/share", "app/share/empty"]


def deep_zip(path):
    path.parent.mkdir(parents=True, exist_ok=True)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as zf:
        for rel, data in DEEP_FILES.items():
            zf.writestr(zipfile.ZipInfo(rel, ENTRY_TIME), data)
        for d in reversed(DEEP_DIRS):
            zf.writestr(zipfile.ZipInfo(d + "/", ENTRY_TIME), b"")


@pytest.mark.parametrize("there", [[], ["app"], ["app/lib"], ["app/lib/x/y"], DEEP_DIRS],
                         ids=["nothing", "top dir", "two levels", "a deep dir", "every dir"])
def test_new_directories_end_as_made_one_by_one(sandbox, there):
    deep_zip(sandbox.dir_repo() / "app-1.0-1.zelkor.zip")
    for d in there:
        (sandbox.prefix / d).mkdir(parents=True, exist_ok=True)
    old = {d for d in DEEP_DIRS if (sandbox.prefix / d).exists()}
    t0 = time.time()
    sandbox.ok("install", "-y", "app")
    t1 = time.time()
    # Only the entries themselves are looked at (listing a directory may set its access time).
    stats = {rel: os.lstat(sandbox.prefix / rel) for rel in [*DEEP_FILES, *DEEP_DIRS]}
    changed = {rel.rsplit("/", 1)[0] for rel in DEEP_FILES if "/" in rel}
    changed |= {d.rsplit("/", 1)[0] for d in DEEP_DIRS if "/" in d and d not in old}
    for rel, st in stats.items():
        # (Under Wine, looking up a new name in a directory reads it, which sets its access time.)
        if not (UNDER_WINE and rel in changed and rel in old):
            assert st.st_atime_ns == int(ENTRY_SECONDS) * 10**9, rel
        if rel in changed:
            assert t0 - 1 <= st.st_mtime <= t1 + 1, rel
        else:
            assert st.st_mtime_ns == int(ENTRY_SECONDS) * 10**9, rel
        assert stat.S_ISDIR(st.st_mode) == (rel in DEEP_DIRS), rel
    on_disk = {str(p.relative_to(sandbox.prefix)).replace(os.sep, "/"): p.read_bytes()
               for p in sandbox.prefix.rglob("*") if p.is_file() and "zelkor" not in p.parts}
    assert on_disk == DEEP_FILES
    assert sorted(p.name for p in (sandbox.prefix / "app/share").iterdir()) == ["empty"]
    assert list((sandbox.root / "tmp").iterdir()) == []
    sandbox.ok("check")
    sandbox.ok("remove", "-y", "app")
    assert not (sandbox.prefix / "app").exists()


@pytest.mark.parametrize("command", ["install", "update"])
def test_forced_file_has_one_owner(repo, sandbox, command):
    # tool owns tool/README.md; clash, installed or updated over it with -f, takes it over.
    repo.offer("tool-2.0-1.zelkor.zip", {"tool/README.md": "tool\n", "tool/bin": "b\n"})
    sandbox.ok("install", "-y", "tool")
    if command == "update":
        repo.offer("clash-0.9-1.zelkor.zip", {"clash/x": "x\n"})
        sandbox.ok("install", "-y", "clash")
    repo.offer("clash-1.0-1.zelkor.zip", {"tool/README.md": "clash\n", "clash/x": "x\n"})
    line = "c://tool/README.md now belongs to clash-1.0-1, no longer to tool-2.0-1"
    dry = sandbox.ok(command, "-f", "--dry-run", "clash")
    assert "  " + line in dry.stdout.splitlines()
    assert "tool/README.md" in repo.recorded()["tool"]["md5sums"]
    r = sandbox.ok(command, "-y", "-f", "clash")
    assert line in r.stdout.splitlines()
    assert "tool/README.md" not in repo.recorded()["tool"]["md5sums"]
    assert sandbox.run("owner", "tool/README.md").stdout == "tool/README.md: clash-1.0-1\n"
    sandbox.ok("check", "tool")
    sandbox.ok("remove", "-y", "clash")
    assert not (sandbox.prefix / "tool/README.md").exists()
    sandbox.ok("check", "tool")
    assert (sandbox.prefix / "tool/bin").exists()


@pytest.mark.parametrize("command", [["install", "foo"], ["install", "-w", "foo"], ["update"]])
def test_no_downloads_nothing(sandbox, http_server, command):  # noqa: F811
    # Answered no: the listing is read, the package file is never asked for.
    old = make_zip(sandbox.path / "old.zip", FOO)
    new = make_zip(sandbox.path / "new.zip", {**FOO, "foo/readme.txt": "2\n"})
    http_server.route("/foo-1.0-1.zelkor.zip", old.read_bytes())
    http_server.route("/foo-2.0-1.zelkor.zip", new.read_bytes())
    http_server.route("/", '<a href="foo-1.0-1.zelkor.zip"></a>')
    sandbox.write_repos(http_server.url())
    if command[0] == "update":
        sandbox.ok("install", "-y", "foo")
        http_server.route("/", '<a href="foo-2.0-1.zelkor.zip"></a>')
    cache = sandbox.root / "cache"
    cached = sorted(p.name for p in cache.iterdir()) if cache.exists() else []
    r = sandbox.ok(*command[:1], "-n", *command[1:])
    assert "continue?" not in r.stdout and "completed" not in r.stdout
    assert http_server.requests_for("/foo-2.0-1.zelkor.zip") == []
    if command[0] == "install":
        assert http_server.requests_for("/foo-1.0-1.zelkor.zip") == []
    assert sorted(p.name for p in cache.iterdir()) == cached
    readme = sandbox.prefix / "foo/readme.txt"
    if command[0] == "update":
        assert readme.read_text() == "" and "1.0-1" in sandbox.ok("list_installed").stdout
    else:
        assert not readme.exists()
