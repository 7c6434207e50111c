"""--json of the listing commands, and what every read-only command leaves alone."""

import json

import pytest

import catalog


@pytest.fixture
def table(sandbox):
    catalog.set_up(sandbox)
    return sandbox


def test_list_installed(table):
    text = table.ok("list_installed").stdout.splitlines()
    doc = json.loads(table.ok("list_installed", "--json").stdout)
    assert [p["name"] for p in doc] == sorted(catalog.VERSIONS)
    assert sorted(f"{p['name']}-{p['version']}" for p in doc) == sorted(text)
    assert {p["name"]: p["t"] for p in doc} == {n: catalog.TIMES.get(n) for n in catalog.VERSIONS}


@pytest.mark.parametrize("names", [[], ["foo", "baz"]])
def test_list_available(table, names):
    text = table.ok("list_available", *names).stdout.splitlines()
    doc = json.loads(table.ok("list_available", "--json", *names).stdout)
    assert [p["name"] if p["version"] is None else f"{p['name']}-{p['version']}" for p in doc] == text
    # Without names only the names are listed; with names every offered file, duplicates kept.
    assert all((p["version"] is None) == (not names) for p in doc)


def test_check(table):
    p = table.prefix
    (p / "foo/bin/foo.exe").write_bytes(b"patched\n")
    (p / "bar/bar.dll").unlink()
    text = table.run("check", "foo-1.0-1", "bar")
    r = table.run("check", "--json", "foo-1.0-1", "bar")
    # The answer is written, and the run ends as check does when it finds problems.
    assert r.returncode == text.returncode == 101
    assert "error count: 2" in r.stderr
    doc = json.loads(r.stdout)
    assert doc == [
        {"package": "foo-1.0-1", "problem": "checksum difference", "path": "c://foo/bin/foo.exe"},
        {"package": "bar", "problem": "does not exist", "path": "c://bar/bar.dll"},
    ]
    assert text.stdout.splitlines() == [f"{d['package']}: {d['problem']}: {d['path']}" for d in doc]


def test_check_all_intact(table):
    assert json.loads(table.ok("check", "--json").stdout) == []


def test_show_untracked(table):
    p = table.prefix
    (p / "foo/new.txt").write_text("x")
    (p / "share/extra").mkdir()
    text = table.ok("show_untracked", "foo", "share").stdout.splitlines()
    doc = json.loads(table.ok("show_untracked", "--json", "foo", "share").stdout)
    assert doc == [{"path": "foo/new.txt"}, {"path": "share/extra"}]
    assert text == [f"unknown: {d['path']}" for d in doc]


@pytest.mark.parametrize(
    "args, message",
    [
        (["check", "--json", "foo", "nosuch"], "nosuch not installed"),
        (["show_untracked", "--json", "foo", "missing"], "missing"),
        (["list_available", "--json", "nosuch"], "package nosuch not available"),
        (["info", "--json", "nosuch"], "unable to find url for package nosuch"),
        (["list_files", "--json", "nosuch"], "package nosuch not installed"),
        (["owner", "--json", "../x"], "is not below the prefix dir"),
    ],
)
def test_an_error_prints_nothing_on_stdout(table, args, message):
    (table.prefix / "foo/new.txt").write_text("x")  # show_untracked would report it first
    r = table.run(*args)
    assert (r.returncode, r.stdout) == (101, "")
    assert message in r.stderr


def test_a_broken_database_prints_nothing(table):
    table.installed_json().write_text("{", encoding="utf-8")
    for command in ["list_installed", "check", "show_untracked", "list_updates"]:
        r = table.run(command, "--json")
        assert (r.returncode, r.stdout) == (101, ""), command


# (arguments, whether the command lists the repositories)
READ_ONLY = [
    (["info", "foo", "baz"], True),
    (["info", "--json", "foo"], True),
    (["list_files", "foo"], False),
    (["owner", "share", "nothing"], False),
    (["list_updates"], True),
    (["search", "o"], True),
    (["list_installed", "--json"], False),
    (["list_available", "--json"], True),
    (["check", "--json"], False),
    (["show_untracked", "--json"], False),
]


def records_of(sandbox, *args):
    """The log records above debug level that one run adds."""
    before = sandbox.log()
    r = sandbox.run(*args)
    return r, [rec for rec in catalog.new_log_records(before, sandbox.log()) if not rec.startswith("[DEBUG]")]


@pytest.mark.parametrize("args, lists", READ_ONLY, ids=lambda a: " ".join(a) if isinstance(a, list) else "")
def test_read_only_commands_change_nothing(table, args, lists):
    # The cache dir and the tmp dir exist from now on; the listing's own records are known.
    table.ok("list_installed")
    _, listing = records_of(table, "list_available")
    before = catalog.snapshot(table.path)
    r, records = records_of(table, *args)
    assert r.returncode in (0, 1)
    assert catalog.snapshot(table.path) == before
    # The log gains what list_installed, or list_available for a command that reads the
    # repositories, writes: the start record, the listing's records and debug records.
    # The repositories are listed in parallel, so their records come in any order.
    assert sorted(records) == sorted(listing if lists else ["[INFO] starting zelkor v10.0.0"])
