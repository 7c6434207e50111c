"""The command line of the query subcommands and of --json: help, usage errors, the debug dump."""

import pytest

NEW_SUBCOMMANDS = [
    ("info", "Show an installed or offered package"),
    ("list_files", "List the files and directories of installed packages"),
    ("owner", "Show the installed package that owns each path"),
    ("list_updates", "List installed packages with a newer version offered"),
    ("search", "List offered packages whose name contains the text"),
]


def test_top_level_help_lists_them_after_the_others(sandbox):
    out = sandbox.ok("--help").stdout
    positions = [out.index("\n  " + name + " ") for name in ["clean_cache"] + [n for n, _ in NEW_SUBCOMMANDS]]
    assert positions == sorted(positions)
    for name, text in NEW_SUBCOMMANDS:
        assert any(line.split()[:1] == [name] and text in line for line in out.splitlines()), name


@pytest.mark.parametrize(
    "command, shows",
    [
        ("info", ["PACKAGES...", "--offline", "--unverified-ssl", "--json"]),
        ("list_files", ["PACKAGES...", "--json"]),
        ("owner", ["PATHS...", "--json"]),
        ("list_updates", ["--offline", "--unverified-ssl", "--json"]),
        ("search", ["TEXT", "--offline", "--json"]),
        ("list_installed", ["--json"]),
        ("list_available", ["--json"]),
        ("check", ["--json"]),
        ("show_untracked", ["--json"]),
    ],
)
def test_subcommand_help(sandbox, command, shows):
    for args in (["help", command], [command, "--help"]):
        r = sandbox.ok(*args)
        for piece in shows + ["Print the answer as one JSON document"]:
            assert piece in r.stdout, (args, piece)


@pytest.mark.parametrize(
    "args",
    [
        ["info", "--yes", "foo"],
        ["list_files", "--offline", "foo"],  # reads no repository
        ["owner", "-1"],
        ["list_updates", "foo"],
        ["search", "--json", "--json", "x"],
        ["list_installed", "--json=false"],
        ["clean_cache", "--json"],  # prints nothing to put in a document
        ["install", "--json", "foo"],
    ],
)
def test_usage_errors(sandbox, args):
    r = sandbox.run(*args)
    assert r.returncode == 2 and r.stdout == ""
    assert "Usage: zelkor" in r.stderr
    assert list(sandbox.root.iterdir()) == []


@pytest.mark.parametrize(
    "args, dump",
    [
        (["info", "--offline", "a", "b"], ["Info(", "InfoArgs {", 'packages: ["a", "b"]', "offline: true", "json: false"]),
        (["list_files", "--json", "a"], ["ListFiles(", "json: true"]),
        (["owner", "x/y"], ["Owner(", 'paths: ["x/y"]']),
        (["list_updates", "--unverified-ssl"], ["ListUpdates(", "unverified_ssl: true"]),
        (["search", "--json", "ab"], ["Search(", 'text: "ab"', "json: true"]),
        (["list_installed", "--json"], ["ListInstalled(", "json: true"]),
        (["check", "--json"], ["Check(", "json: true"]),
    ],
)
def test_parse_results_in_the_debug_dump(sandbox, args, dump):
    sandbox.run("--debug", *args)
    log = sandbox.log()
    for piece in dump:
        assert piece in log, piece
