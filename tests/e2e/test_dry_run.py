"""--dry-run of install, update and remove: the plan is printed, nothing changes, and the real run
that follows does what the plan said."""

import json
import os

from http_server import http_server  # noqa: F401
from pkgtools import make_zip

OLD = {"app/bin/run": b"run 1\n", "app/etc/app.conf": b"conf 1\n", "app/old/gone.txt": b"gone\n",
       "app/share/same.txt": b"same\n"}
NEW = {"app/bin/run": b"run 2\n", "app/etc/app.conf": b"conf 2\n", "app/share/same.txt": b"same\n",
       "app/lib/new.so": b"new\n"}


def snapshot(sb):
    """Every file and directory of the sandbox with its content, the log left out."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(sb.path):
        dirnames[:] = [d for d in dirnames if d not in ("windows", "users", "ProgramData")]
        for d in dirnames:
            out[os.path.relpath(os.path.join(dirpath, d), sb.path)] = None
        for f in filenames:
            p = os.path.join(dirpath, f)
            if f != "zelkor.log":
                out[os.path.relpath(p, sb.path)] = open(p, "rb").read()
    return out


def plan_lines(stdout):
    return [line[2:] for line in stdout.splitlines() if line.startswith("  ")]


def target(sb, shown):
    """The sandbox path of a target shown as "c://app/..."."""
    assert shown.startswith("c:/"), shown
    return sb.prefix / shown[3:].lstrip("/")


def check_plan_happened(sb, lines, new_files):
    for line in lines:
        verb, _, rest = line.partition(" ")
        if verb in ("add", "replace"):
            path = rest.split(" ")[0]
            rel = path[3:].lstrip("/")
            assert target(sb, path).exists(), line
            if rel in new_files:
                assert target(sb, path).read_bytes() == new_files[rel], line
        elif line.startswith("keep "):
            _, old, _, side = line.split(" ")
            assert target(sb, side).exists(), line
        elif line.startswith("delete dir "):
            d = target(sb, line.split(" ")[2])
            assert not d.exists() or any(d.iterdir()), line
        elif verb == "delete":
            assert not target(sb, rest).exists(), line
        elif line.startswith("create dir "):
            assert target(sb, rest[4:]).is_dir(), line


def test_install_update_and_remove_plans_match_the_real_runs(sandbox):
    repo = sandbox.dir_repo()
    make_zip(repo / "app-1.0-1.zelkor.zip", OLD, backup=["app/etc/app.conf"])
    make_zip(repo / "app-2.0-1.zelkor.zip", NEW, backup=["app/etc/app.conf"])
    sandbox.ok("list_installed")  # start-up makes the cache and tmp dirs

    before = snapshot(sandbox)
    r = sandbox.ok("install", "--dry-run", "app-1.0-1")
    assert snapshot(sandbox) == before
    assert "continue?" not in r.stdout
    lines = plan_lines(r.stdout)
    assert "create dir c://app/bin" in lines
    assert "add c://app/bin/run" in lines
    assert lines[-1] == "record: app-1.0-1 (4 files, 5 directories)"
    sandbox.ok("install", "-y", "app-1.0-1")
    check_plan_happened(sandbox, lines, OLD)

    # The user changes the backup-listed file: the update keeps it and puts the new one beside.
    (sandbox.prefix / "app/etc/app.conf").write_bytes(b"mine\n")
    before = snapshot(sandbox)
    r = sandbox.ok("update", "--dry-run", "app")
    assert snapshot(sandbox) == before
    lines = plan_lines(r.stdout)
    assert "add c://app/etc/app.conf.zelkor_new (the changed c://app/etc/app.conf stays)" in lines
    assert "replace c://app/bin/run" in lines
    assert "delete c://app/old/gone.txt" in lines
    assert "delete dir c://app/old (when empty)" in lines
    assert "add c://app/lib/new.so" in lines and "create dir c://app/lib" in lines
    assert lines[-1] == "record: app-2.0-1 (4 files, 5 directories)"
    sandbox.ok("update", "-y", "app")
    check_plan_happened(sandbox, lines, {**NEW, "app/etc/app.conf.zelkor_new": NEW["app/etc/app.conf"]})
    assert (sandbox.prefix / "app/etc/app.conf").read_bytes() == b"mine\n"

    before = snapshot(sandbox)
    r = sandbox.ok("remove", "--dry-run", "app")
    assert snapshot(sandbox) == before
    lines = plan_lines(r.stdout)
    assert "keep c://app/etc/app.conf as c://app/etc/app.conf.zelkor_backup" in lines
    assert "delete c://app/bin/run" in lines
    assert lines[-1] == "record: app removed"
    sandbox.ok("remove", "-y", "app")
    check_plan_happened(sandbox, lines, {})
    assert json.loads(sandbox.installed_json().read_text()) == {}


def test_refusals_and_errors(sandbox):
    repo = sandbox.dir_repo()
    make_zip(repo / "app-1.0-1.zelkor.zip", OLD)
    (sandbox.prefix / "app/bin").mkdir(parents=True)
    (sandbox.prefix / "app/bin/run").write_bytes(b"not mine\n")
    r = sandbox.ok("install", "--dry-run", "app")
    assert "  refused: file exists: c://app/bin/run" in r.stdout.splitlines()
    r = sandbox.ok("install", "--dry-run", "-f", "app")
    assert "  replace c://app/bin/run" in r.stdout.splitlines()
    # Validation errors are those of the real command.
    r = sandbox.run("remove", "--dry-run", "app")
    assert r.returncode == 101 and "package app not installed" in r.stderr
    r = sandbox.run("install", "--dry-run", "nothere")
    assert r.returncode == 101 and "unable to find url for package nothere" in r.stderr


def test_a_package_not_yet_downloaded_is_said_so(sandbox, http_server):  # noqa: F811
    data = make_zip(sandbox.path / "build" / "web-1.0-1.zelkor.zip", {"web/a": b"a"}).read_bytes()
    http_server.route("/web-1.0-1.zelkor.zip", data)
    http_server.route("/", '<a href="web-1.0-1.zelkor.zip">web</a>')
    sandbox.write_repos(http_server.url())
    r = sandbox.ok("install", "--dry-run", "web")
    assert "the package file is not in the cache" in r.stdout
    assert http_server.requests_for("/web-1.0-1.zelkor.zip") == []
    assert not (sandbox.root / "cache" / "web-1.0-1.zelkor.zip").exists()
    # Once it is in the cache, the plan is complete.
    sandbox.ok("install", "-w", "-y", "web")
    r = sandbox.ok("install", "--dry-run", "web")
    assert "  add c://web/a" in r.stdout.splitlines()
