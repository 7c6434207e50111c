"""The command line: statuses, streams, help and usage errors."""

import pytest

SUBCOMMANDS = [
    ("install", "Install packages"),
    ("update", "Update packages"),
    ("remove", "Remove packages"),
    ("check", "Check packages"),
    ("list_available", "List available packages"),
    ("list_installed", "List installed packages"),
    ("show_untracked", "Show untracked files"),
    ("clean_cache", "Clean cache"),
]


def test_no_arguments_prints_help_on_stderr_with_status_2(sandbox):
    r = sandbox.run()
    assert r.returncode == 2
    assert r.stdout == ""
    for name, help_text in SUBCOMMANDS:
        assert any(line.split() and line.split()[0] == name and help_text in line
                   for line in r.stderr.splitlines()), name
    # Subcommands are listed in their fixed order.
    positions = [r.stderr.index("\n  " + name + " ") for name, _ in SUBCOMMANDS]
    assert positions == sorted(positions)
    assert not (sandbox.root / "zelkor.log").exists()


@pytest.mark.parametrize("args", [["--version"], ["-V"]])
def test_version_on_stdout(sandbox, args):
    r = sandbox.run(*args)
    assert (r.returncode, r.stdout, r.stderr) == (0, "zelkor 10.0.0\n", "")


@pytest.mark.parametrize(
    "args, shows",
    [
        (["--help"], "Enable debug mode"),
        (["-h"], "--prefix PREFIX"),
        (["help"], "list_available"),
        (["help", "install"], "Only perform install/update/remove if listed packages are installed"),
        (["install", "--help"], "Only download packages, don't install/update anything"),
        (["check", "-h"], "PACKAGES"),
        (["show_untracked", "--help"], "PATHS"),
        (["list_available", "--help"], "Don't verify ssl certificate validity"),
    ],
)
def test_help_on_stdout(sandbox, args, shows):
    r = sandbox.run(*args)
    assert r.returncode == 0 and r.stderr == ""
    assert shows in r.stdout


@pytest.mark.parametrize(
    "args",
    [
        ["--debug"],                          # no subcommand
        ["install", "foo", "--debug"],        # top-level option after the subcommand
        ["check", "--prefix", "x"],
        ["install", "-y", "-y"],              # a switch twice
        ["install", "--yes", "--yes"],
        ["--debug", "--debug", "list_installed"],
        ["install", "--yes=false"],           # switches take no value
        ["install", "--if-installed"],        # option without its value
        ["install", "--if-installed", "-y"],
        ["install", "-1.0"],                  # a hyphen word naming no option
        ["update", "-d"],
        ["list_available", "-y"],             # not an option of list_available
        ["list_installed", "foo"],
        ["clean_cache", "--force"],
        ["Install"],                          # no aliases, no case folding
        ["list-available"],
        ["inst"],
        ["help", "nosuch"],
    ],
)
def test_usage_errors_exit_2_before_touching_anything(sandbox, args):
    r = sandbox.run(*args)
    assert r.returncode == 2, r
    assert r.stdout == ""
    assert "Usage: zelkor" in r.stderr
    assert list(sandbox.root.iterdir()) == []


@pytest.mark.parametrize(
    "args, message",
    [
        (["instal", "foo"], "unrecognized subcommand 'instal'; did you mean 'install'?"),
        (["--debug", "updaet"], "unrecognized subcommand 'updaet'; did you mean 'update'?"),
        (["--prefix", "install", "lst_installed"],
         "unrecognized subcommand 'lst_installed'; did you mean 'list_installed'?"),
        (["cleancache"], "unrecognized subcommand 'cleancache'; did you mean 'clean_cache'?"),
        (["instll_all"], "unrecognized subcommand 'instll_all'\n"),  # no name within two edits
        (["serach", "x"], "unrecognized subcommand 'serach'; did you mean 'search'?"),
        (["frobnicate"], "unrecognized subcommand 'frobnicate'\n"),
        (["help", "chekc"], "unrecognized subcommand 'chekc'; did you mean 'check'?"),
        (["install", "--forec", "foo"], "unrecognized option '--forec'; did you mean '--force'?"),
        (["update", "--if-instaled=a"],
         "unrecognized option '--if-instaled'; did you mean '--if-installed'?"),
        (["--prefx", "c:/", "check"], "unrecognized option '--prefx'; did you mean '--prefix'?"),
        (["list_available", "--offlin"],
         "unrecognized option '--offlin'; did you mean '--offline'?"),
        (["list_available", "--force"], "unrecognized option '--force'\n"),
        (["install", "foo", "--debug"], "option '--debug' belongs before the subcommand"),
    ],
)
def test_typos_name_the_word_and_the_nearest_name(sandbox, args, message):
    r = sandbox.run(*args)
    assert r.returncode == 2, r
    assert r.stderr.startswith("error: " + message), r.stderr
    assert "Usage: zelkor" in r.stderr
    assert list(sandbox.root.iterdir()) == []


def test_missing_subcommand_message(sandbox):
    r = sandbox.run("--debug")
    assert "requires a subcommand but one was not provided" in r.stderr


@pytest.mark.parametrize(
    "args, dump, status, error",
    [
        # Nothing is installed or offered in the sandbox: the runs that get past parsing end
        # with the status and message that say so.
        (["install"], ["Install(", "packages: []", "if_installed: None"], 0, None),
        (["update", "-y", "-w"], ["Update(", "yes: true", "downloadonly: true", "force: false"],
         0, None),
        (["install", "foo", "--if-installed", "bar,baz-1.0"],
         ['packages: ["foo"]', 'if_installed: Some("bar,baz-1.0")'], 101,
         "package bar not installed"),
        (["install", "--if-installed=a", "x", "-f", "y"],
         ['packages: ["x", "y"]', 'if_installed: Some("a")', "force: true"], 101,
         "package a not installed"),
        (["--prefix", "c:/", "check"], ['prefix: "c:/"', "Check("], 0, None),
        (["list_available", "--offline", "foo"], ["ListAvailable(", "offline: true"], 101,
         "package foo not available"),
        (["remove", "foo", "--unverified-ssl", "--no", "--offline"],
         ["Remove(", "unverified_ssl: true", "no: true"], 101, "package foo not installed"),
        # The walk paths do not exist below the prefix dir.
        (["show_untracked", "a", "b"], ['paths: ["a", "b"]'], 101, None),
    ],
)
def test_parse_results_in_the_debug_dump(sandbox, args, dump, status, error):
    r = sandbox.run("--debug", *args, input="n\n")
    assert r.returncode == status, r.stderr
    if error is not None:
        assert error + "\n" in r.stderr
    log = sandbox.log()
    assert "args: MainArgs {" in log
    for piece in dump:
        assert piece in log, piece


def test_default_prefix(sandbox):
    sandbox.ok("--debug", "list_installed")
    assert 'prefix: "c:/"' in sandbox.log()
