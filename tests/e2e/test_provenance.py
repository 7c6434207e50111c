"""The provenance record: each installed package remembers its repository, package file,
SHA-256 and the prefix dir it was installed under; commands on a package installed under another
prefix dir are refused before anything changes."""

import hashlib
import json

from pkgtools import make_zip

PKG = "editor-1.0-1.zelkor.zip"
FILES = {"editor/editor.exe": b"edit\n", "editor/README.md": b"read\n"}


def provenance(sb):
    return json.loads((sb.root / "provenance.json").read_text())["packages"]


def test_the_record_follows_install_update_and_remove(sandbox):
    repo = sandbox.dir_repo()
    make_zip(repo / PKG, FILES)
    make_zip(repo / "editor-2.0-1.zelkor.zip", FILES)
    sandbox.ok("install", "-y", "editor-1.0-1")
    entry = provenance(sandbox)["editor"]
    assert entry == {
        "version": "1.0-1",
        "repository": "repo",
        "file": "repo/" + PKG,
        "sha256": hashlib.sha256((repo / PKG).read_bytes()).hexdigest(),
        "key_id": "",
        "trusted_comment": "",
        "prefix": "c:/",
    }
    sandbox.ok("update", "-y", "editor")
    assert provenance(sandbox)["editor"]["version"] == "2.0-1"
    assert provenance(sandbox)["editor"]["file"] == "repo/editor-2.0-1.zelkor.zip"
    sandbox.ok("remove", "-y", "editor")
    assert provenance(sandbox) == {}
    # installed.json keeps its own format: nothing of the record is in it.
    assert "sha256" not in sandbox.installed_json().read_text()


def test_a_package_of_another_prefix_is_refused_before_anything_changes(sandbox):
    repo = sandbox.dir_repo()
    make_zip(repo / PKG, FILES)
    (sandbox.prefix / "p2").mkdir()
    sandbox.ok("--prefix", "c:/p2", "install", "-y", "editor")
    assert (sandbox.prefix / "p2/editor/editor.exe").exists()
    before = sandbox.installed_json().read_bytes()
    message = "package editor was installed under c:/p2; run with --prefix c:/p2"
    for args in (["remove", "-y", "editor"], ["remove", "--dry-run", "editor"],
                 ["update", "-y", "-f", "editor"], ["check", "editor"], ["list_files", "editor"],
                 ["owner", "editor/editor.exe"]):
        r = sandbox.run(*args)
        assert r.returncode == 101, (args, r.stderr)
        assert r.error == message, (args, r.stderr)
    assert sandbox.installed_json().read_bytes() == before
    assert (sandbox.prefix / "p2/editor/editor.exe").exists()
    # With no package named, check and update take the packages of their own prefix dir only.
    sandbox.ok("check")
    assert "nothing to update" in sandbox.ok("update", "-y").stdout
    # Under its own prefix everything works; info shows where it lives, and from where.
    sandbox.ok("--prefix", "c:/p2", "check", "editor")
    text = sandbox.ok("info", "--offline", "editor").stdout
    assert "  prefix:      c:/p2" in text and "  size:        10 bytes" in text
    sandbox.ok("--prefix", "c:/p2", "remove", "-y", "editor")
    assert not (sandbox.prefix / "p2/editor").exists()


def test_import_and_rollback_refuse_a_package_of_another_prefix(sandbox):
    repo = sandbox.dir_repo()
    make_zip(repo / PKG, FILES)
    make_zip(repo / "editor-2.0-1.zelkor.zip", FILES)
    (sandbox.prefix / "p2").mkdir()
    sandbox.ok("--prefix", "c:/p2", "install", "-y", "editor-1.0-1")
    doc = json.loads(sandbox.ok("export").stdout)
    doc["packages"][0].update(version="2.0-1", url=None, sha256=None)
    (sandbox.path / "doc.json").write_text(json.dumps(doc))
    before = sandbox.installed_json().read_bytes()
    message = "package editor was installed under c:/p2; run with --prefix c:/p2"
    for args in (["import", "-y", "doc.json"], ["import", "--dry-run", "doc.json"],
                 ["rollback", "-y"]):
        r = sandbox.run(*args)
        assert r.returncode == 101, (args, r.stderr)
        assert r.error == message, (args, r.stderr)
    assert sandbox.installed_json().read_bytes() == before
    # Under its own prefix dir the same document goes through.
    sandbox.ok("--prefix", "c:/p2", "import", "-y", "doc.json")
    assert json.loads(sandbox.installed_json().read_text())["editor"]["version"] == "2.0-1"


def test_a_package_without_a_remembered_prefix_behaves_as_before(sandbox):
    repo = sandbox.dir_repo()
    make_zip(repo / PKG, FILES)
    (sandbox.prefix / "p2").mkdir()
    sandbox.ok("--prefix", "c:/p2", "install", "-y", "editor")
    (sandbox.root / "provenance.json").unlink()
    sandbox.ok("--prefix", "c:/p2", "check", "editor")
    sandbox.ok("list_files", "editor")
    info = json.loads(sandbox.ok("info", "--json", "--offline", "editor").stdout)[0]
    assert info["installed"]["provenance"] is None


def test_a_damaged_record_is_reported_and_nothing_changes(sandbox):
    repo = sandbox.dir_repo()
    make_zip(repo / PKG, FILES)
    sandbox.ok("install", "-y", "editor")
    (sandbox.root / "provenance.json").write_text("{not json")
    r = sandbox.run("remove", "-y", "editor")
    assert r.returncode == 101
    assert r.error.startswith("the provenance record c:/zelkor/provenance.json cannot be read")
    assert (sandbox.prefix / "editor/editor.exe").exists()
