"""export and import: the installed set carried to a fresh root dir, up and down, --exact, pins,
package files checked by SHA-256, the exported URL as a fallback, and documents refused."""

import hashlib
import json
import shutil

import pytest

from conftest import Sandbox
from http_server import http_server  # noqa: F401  (fixture)
from pkgtools import make_zip
from setstools import Shop, files_of


@pytest.fixture
def shop(sandbox):
    shop = Shop(sandbox)
    shop.offer("foo", "1.0-1", "2.0-1")
    shop.offer("bar", "1.0-1", "2.0-1")
    shop.offer("baz", "1.0-1")
    sandbox.ok("install", "-y", "foo-1.0-1", "bar-2.0-1")
    sandbox.ok("pin", "foo")
    return shop


def other(tmp_path, shop):
    """A second sandbox with a copy of the first one's repository."""
    sb = Sandbox(tmp_path / "other")
    shutil.copytree(shop.repo, sb.path / "repo")
    sb.write_repos("repo")
    return sb


def test_export_document(shop, sandbox):
    doc = json.loads(sandbox.ok("export").stdout)
    assert doc == {"format": "zelkor-export", "version": 1, "packages": [
        {"name": "bar", "version": "2.0-1", "url": "repo/bar-2.0-1.zelkor.zip",
         "sha256": shop.sha("bar", "2.0-1"), "pinned": False},
        {"name": "foo", "version": "1.0-1", "url": "repo/foo-1.0-1.zelkor.zip",
         "sha256": shop.sha("foo", "1.0-1"), "pinned": True},
    ]}


@pytest.mark.parametrize("target", ["c:/zelkor/installed.json", "c:/zelkor/../zelkor/x.json",
                                    "c:/zelkor/cache/set.json"])
def test_export_is_never_written_into_the_root_dir(shop, sandbox, target):
    before = (sandbox.root / "installed.json").read_bytes()
    r = sandbox.run("export", "--output", target)
    assert r.returncode == 101
    assert r.error == f"the export cannot be written to {target}: it lies in the root dir c:/zelkor"
    assert (sandbox.root / "installed.json").read_bytes() == before


def test_import_into_a_fresh_root_dir_gives_the_same_set(shop, sandbox, tmp_path):
    sandbox.ok("export", "--output", "set.json")
    sb = other(tmp_path, shop)
    shutil.copy(sandbox.path / "set.json", sb.path / "set.json")
    r = sb.ok("import", "-y", "set.json")
    assert r.stdout.splitlines()[:2] == ["install bar-2.0-1", "install foo-1.0-1, then pin foo"]
    assert r.stdout.endswith("import completed\n")
    strip = lambda doc: [(p["name"], p["version"]) for p in json.loads(doc)]
    assert strip(sb.ok("list_installed", "--json").stdout) == strip(sandbox.ok("list_installed", "--json").stdout)
    for name in ("foo", "bar"):
        for f in (sandbox.prefix / name).rglob("*"):
            twin = sb.prefix / f.relative_to(sandbox.prefix)
            assert twin.exists() and (f.is_dir() or twin.read_bytes() == f.read_bytes())
    assert (sb.root / "pins.txt").read_text() == "foo 1.0-1\n"
    (entry,) = json.loads(sb.ok("history", "--json").stdout)
    assert [c["op"] for c in entry["changes"]] == ["install", "install", "pin"]
    assert sb.ok("import", "-y", "set.json").stdout == "nothing to change\n"


def test_import_moves_up_and_down_and_exact_removes_the_rest(shop, sandbox):
    doc = json.loads(sandbox.ok("export").stdout)
    sandbox.ok("unpin", "foo")
    sandbox.ok("update", "-y", "foo", "bar-1.0-1")
    sandbox.ok("install", "-y", "baz")
    (sandbox.path / "set.json").write_text(json.dumps(doc))
    r = sandbox.ok("import", "--dry-run", "set.json")
    assert [l for l in r.stdout.splitlines() if not l.startswith("  ")] == [
        "dry run: update bar-1.0-1 -> bar-2.0-1 from repo/bar-2.0-1.zelkor.zip",
        "dry run: update foo-2.0-1 -> foo-1.0-1 from repo/foo-1.0-1.zelkor.zip, then pin foo",
    ]
    # Each package's plan as update --dry-run shows it.
    assert "  create dir c://foo/v1.0-1\n" in r.stdout
    assert "  delete dir c://foo/v2.0-1 (when empty)\n" in r.stdout
    assert "  record: foo-1.0-1 (2 files, 2 directories)\n" in r.stdout
    plan = json.loads(sandbox.ok("import", "--dry-run", "--json", "--exact", "set.json").stdout)
    assert [(p["action"], p["name"], p["from"], p["to"], p["pin"]) for p in plan] == [
        ("remove", "baz", "1.0-1", None, None), ("update", "bar", "1.0-1", "2.0-1", None),
        ("update", "foo", "2.0-1", "1.0-1", "pin")]
    r = sandbox.ok("import", "--json", "--exact", "set.json", input="y\n")
    assert json.loads(r.stdout) == plan
    assert "continue? [Y/n]" in r.stderr
    assert shop.installed() == {"foo": "1.0-1", "bar": "2.0-1"}
    assert (sandbox.root / "pins.txt").read_text() == "foo 1.0-1\n"


def test_a_changed_package_file_is_refused_with_both_sums(shop, sandbox, tmp_path):
    sandbox.ok("export", "--output", "set.json")
    sb = other(tmp_path, shop)
    shutil.copy(sandbox.path / "set.json", sb.path / "set.json")
    (sb.path / "repo" / "foo-1.0-1.zelkor.zip").write_bytes(b"tampered")
    r = sb.run("import", "-y", "set.json")
    assert r.returncode == 101
    assert r.error == "cannot import: 1 package file is missing or different; nothing was changed"
    assert (f"caused by: foo-1.0-1: repo/foo-1.0-1.zelkor.zip has SHA-256 "
            f"{hashlib.sha256(b'tampered').hexdigest()}, expected {shop.sha('foo', '1.0-1')}") in r.stderr
    assert json.loads(sb.ok("list_installed", "--json").stdout) == []
    assert not (sb.root / "history.jsonl").exists()


def test_the_exported_url_is_used_when_no_repository_offers_the_package(tmp_path, http_server):
    sb = Sandbox(tmp_path / "sb")
    sb.dir_repo()
    path = make_zip(tmp_path / "foo-1.0-1.zelkor.zip", files_of("foo", "1.0-1"))
    http_server.route("/files/foo-1.0-1.zelkor.zip", path.read_bytes())
    url = http_server.url("/files/foo-1.0-1.zelkor.zip")
    doc = {"format": "zelkor-export", "version": 1, "packages": [
        {"name": "foo", "version": "1.0-1", "url": url,
         "sha256": hashlib.sha256(path.read_bytes()).hexdigest(), "pinned": False}]}
    (sb.path / "set.json").write_text(json.dumps(doc))
    sb.ok("import", "-y", "set.json")
    assert (sb.prefix / "foo/foo.txt").read_text() == "foo 1.0-1\n"
    assert [c["to_url"] for c in json.loads(sb.ok("history", "--json").stdout)[0]["changes"]] == [url]


GOOD = {"name": "foo", "version": "1.0-1", "url": None, "sha256": None, "pinned": False}

# (document text, the reason the error gives)
BAD_DOCUMENTS = [
    ('{"format": "zelkor-export", "version": 2, "packages": []}',
     "format version 2 is not supported (this zelkor reads version 1)"),
    ('{"format": "zelkor-export", "version": 1, "packages": [', "not valid JSON at offset"),
    ('[]', "not a JSON object"),
    ('{"format": "other", "version": 1, "packages": []}', "not a zelkor export document"),
    (json.dumps({"format": "zelkor-export", "version": 1, "packages": [GOOD, GOOD]}),
     "entry 2 (foo): the package is named more than once"),
    (json.dumps({"format": "zelkor-export", "version": 1, "packages": [dict(GOOD, name="a/b")]}),
     "entry 1 (a/b): a/b-1.0-1 is not a valid package name and version"),
    (json.dumps({"format": "zelkor-export", "version": 1, "packages": [dict(GOOD, version="1.x")]}),
     "entry 1 (foo): foo-1.x is not a valid package name and version"),
    (json.dumps({"format": "zelkor-export", "version": 1, "packages": [dict(GOOD, url="file:///etc/x")]}),
     "entry 1 (foo): the URL file:///etc/x has a scheme other than http or https"),
    (json.dumps({"format": "zelkor-export", "version": 1, "packages": [dict(GOOD, sha256="abc")]}),
     "entry 1 (foo): sha256 is not 64 lowercase hex digits"),
]


@pytest.mark.parametrize("text, reason", BAD_DOCUMENTS)
def test_bad_documents_are_refused_naming_file_entry_and_reason(shop, sandbox, text, reason):
    (sandbox.path / "bad.json").write_text(text)
    before = (sandbox.root / "installed.json").read_bytes()
    r = sandbox.run("import", "-y", "--exact", "bad.json")
    assert r.returncode == 101
    assert r.error.startswith("cannot import bad.json: ") and reason in r.error
    assert r.error.endswith("; nothing was changed")
    assert (sandbox.root / "installed.json").read_bytes() == before
