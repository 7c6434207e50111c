"""check: recorded files compared with the prefix dir, problems printed, error count at the end."""

import hashlib
import json
import os

import pytest

import conftest
from pkgtools import have_tool, need_missing


def md5(data: bytes) -> str:
    return hashlib.md5(data).hexdigest()


FOO_FILES = {
    "foo/bin/foo.exe": b"foo binary\n",
    "foo/etc/foo.conf": b"setting=1\n",
    "foo/readme.txt": b"read me\n",
}
BAR_FILES = {"bar/bar.dll": b"bar\n"}


def install(sandbox, packages):
    """Puts the packages' files below the prefix dir and records them in installed.json.

    packages: name -> (version, {relative path: content}, backup list or None)."""
    db = {}
    for name, (version, files, backup) in packages.items():
        sums = {}
        for rel, content in files.items():
            parts = rel.split("/")
            for i in range(1, len(parts)):
                sums["/".join(parts[:i])] = None
            path = sandbox.prefix / rel
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(content)
            sums[rel] = md5(content)
        db[name] = {"t": 1700000000.5, "version": version, "md5sums": sums, "backup": backup}
    sandbox.installed_json().write_text(json.dumps(db, indent=2), encoding="utf-8")


@pytest.fixture
def foo_bar(sandbox):
    install(
        sandbox,
        {
            "foo": ("1.0-1", FOO_FILES, ["foo/etc/foo.conf"]),
            "bar": ("2.0-3", BAR_FILES, None),
        },
    )
    return sandbox


def lines(text):
    return [line for line in text.splitlines() if line]


def test_intact_packages_check_silently(foo_bar):
    for args in [(), ("foo",), ("foo-1.0-1", "bar")]:
        r = foo_bar.ok("check", *args)
        assert r.stdout == ""


def test_problems_are_printed_and_counted(foo_bar):
    p = foo_bar.prefix
    (p / "foo/bin/foo.exe").write_bytes(b"patched\n")
    (p / "foo/readme.txt").unlink()
    (p / "foo/etc/foo.conf").write_bytes(b"setting=2\n")  # the user's, backup-listed
    (p / "bar/bar.dll").unlink()
    (p / "bar").rmdir()

    r = foo_bar.run("check", "foo-1.0-1", "bar")
    assert r.returncode == 101
    # Problem lines carry the package name as typed and the path as prefix + "/" + relative.
    assert lines(r.stdout) == [
        "foo-1.0-1: checksum difference: c://foo/bin/foo.exe",
        "foo-1.0-1: does not exist: c://foo/readme.txt",
        "bar: does not exist: c://bar",
        "bar: does not exist: c://bar/bar.dll",
    ]
    assert "error count: 4" in r.stderr


def test_missing_backup_listed_file_is_reported(foo_bar):
    (foo_bar.prefix / "foo/etc/foo.conf").unlink()
    r = foo_bar.run("check")
    assert r.returncode == 101
    assert lines(r.stdout) == ["foo: does not exist: c://foo/etc/foo.conf"]
    assert "error count: 1" in r.stderr


def test_prefix_option_is_used_as_typed(sandbox):
    install(sandbox, {"foo": ("1.0-1", FOO_FILES, None)})
    # The files live in ./c:, so "./c:" names the same prefix dir in another spelling.
    (sandbox.prefix / "foo/readme.txt").unlink()
    r = sandbox.run("--prefix", "./c:", "check", "foo")
    assert r.returncode == 101
    assert lines(r.stdout) == ["foo: does not exist: ./c:/foo/readme.txt"]


@pytest.mark.parametrize(
    "spec, message",
    [("baz", "baz not installed"), ("foo-9.9-1", "foo not installed"), ("foo-1.0", "foo not installed")],
)
def test_unknown_package_or_version_fails_before_checking(foo_bar, spec, message):
    (foo_bar.prefix / "bar/bar.dll").unlink()  # would be reported if bar were checked
    r = foo_bar.run("check", "bar", spec)
    assert r.returncode == 101
    assert r.stdout == ""
    assert message in r.stderr
    assert "error count" not in r.stderr


def test_nothing_installed_checks_nothing(sandbox):
    r = sandbox.ok("check")
    assert r.stdout == ""


@pytest.mark.parametrize("count", [1, 2])
def test_work_pool_is_sized_for_the_processors_the_process_may_use(foo_bar, monkeypatch, count):
    """Under an affinity of `count` processors the pool is sized for them (and keeps its floor of
    16 workers for reads in flight); the check itself is as ever."""
    if not have_tool("taskset"):
        need_missing("needs taskset")
    allowed = sorted(os.sched_getaffinity(0))
    if len(allowed) < count:
        pytest.skip(f"needs {count} processors")
    cpus = ",".join(str(cpu) for cpu in allowed[:count])
    monkeypatch.setattr(conftest, "RUNNER", ["taskset", "-c", cpus, *conftest.RUNNER])
    r = foo_bar.ok("check")
    assert r.stdout == ""
    plural = "" if count == 1 else "s"
    assert f"work pool: 16 threads for {count} usable processor{plural}\n" in foo_bar.log()
