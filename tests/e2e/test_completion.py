"""completion: the scripts print, and the bash one completes subcommands, options and package
names (installed, and in the cache) in a real bash, through a `zelkor` command on the PATH."""

import os
import shlex
import shutil
import subprocess

import pytest

import conftest
from pkgtools import make_zip, need_missing


@pytest.fixture
def bash_with_zelkor(sandbox):
    """Runs a completion in bash: complete("zelkor install t") -> the words offered."""
    if shutil.which("bash") is None:
        need_missing("bash is not installed")
    bin_dir = sandbox.path.parent / "bin"
    bin_dir.mkdir()
    wrapper = bin_dir / "zelkor"
    # The wrapper is what a user has on the PATH; under Wine it starts the .exe through Wine.
    wrapper.write_text("#!/bin/sh\nexec " + shlex.join(conftest.RUNNER + [conftest.EXE]) + ' "$@"\n')
    wrapper.chmod(0o755)
    script = sandbox.ok("completion", "bash").stdout

    def complete(line: str) -> list:
        words = line.split(" ")
        program = (
            script.replace("\r", "")  # as the README says for Git Bash
            + "COMP_WORDS=(" + " ".join(shlex.quote(w) for w in words) + ")\n"
            + f"COMP_CWORD={len(words) - 1}\n"
            + "_zelkor\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n"
        )
        if conftest.UNDER_WINE:
            conftest.use_as_wine_drive_c(sandbox.prefix)
        env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}")
        r = subprocess.run(["bash", "--norc", "--noprofile", "-c", program], cwd=sandbox.path,
                           capture_output=True, text=True, env=env, timeout=120)
        assert r.returncode == 0, r.stderr
        return [w for w in r.stdout.splitlines() if w]

    return complete


def test_bash_completes_commands_options_and_names(sandbox, bash_with_zelkor):
    complete = bash_with_zelkor
    repo = sandbox.dir_repo()
    make_zip(repo / "tool-1.0-1.zelkor.zip", {"tool/a": "a\n"})
    make_zip(sandbox.root / "cache" / "toolkit-2.0-1.zelkor.zip", {"kit/a": "a\n"})
    make_zip(repo / "tomato-1.0-1.zelkor.zip", {"tomato/a": "a\n"})  # offered, not cached
    sandbox.ok("install", "-y", "tool")
    (sandbox.root / "cache" / "junk.txt").write_text("not a package")

    assert complete("zelkor ins") == ["install"]
    assert complete("zelkor list_") == ["list_available", "list_installed", "list_files",
                                        "list_updates"]
    assert complete("zelkor --prefix c:/ up") == ["update"]
    assert complete("zelkor --d") == ["--debug"]
    assert complete("zelkor install --dr") == ["--dry-run"]
    assert complete("zelkor check --") == ["--help", "--json"]
    assert sorted(complete("zelkor install to")) == ["tool", "toolkit"]
    assert complete("zelkor remove -y too") == ["tool", "toolkit"]
    assert complete("zelkor info toolk") == ["toolkit"]
    assert complete("zelkor help cl") == ["clean_cache"]
    assert complete("zelkor completion p") == ["powershell"]
    # No word of the repository's own is offered: nothing was listed.
    assert "tomato" not in complete("zelkor install ")


def test_completion_scripts_and_names(sandbox):
    assert sandbox.ok("completion", "powershell").stdout.startswith(
        "# zelkor completion for PowerShell")
    r = sandbox.run("completion")
    assert r.returncode == 2 and "completion needs a shell: bash or powershell" in r.stderr
    assert sandbox.run("completion", "zsh").returncode == 2
    # The names: installed and cached, once each, sorted; no repository is listed.
    sandbox.write_repos("http://127.0.0.1:9/never")
    make_zip(sandbox.root / "cache" / "b-1.0-1.zelkor.zip", {"b": "b"})
    make_zip(sandbox.root / "cache" / "b-2.0-1.zelkor.zip", {"b": "b"})
    (sandbox.root / "installed.json").write_text(
        '{"a": {"t": 1.0, "version": "1-1", "md5sums": {}, "backup": null}}')
    assert sandbox.ok("completion", "--names").stdout.splitlines() == ["a", "b"]

