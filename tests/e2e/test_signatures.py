"""Keyed repositories: packages signed with minisign are verified before anything is extracted,
refusals say why in one line, the cache keeps the signature, and the provenance record says what
verified each package. Keys and signatures are made by the real minisign."""

import hashlib
import json
import shutil
import subprocess
from pathlib import Path

import pytest

from http_server import nginx  # noqa: F401
from pkgtools import make_zip, need_missing

FILES = {"tool/bin/tool.exe": b"tool 1\n", "tool/README.md": b"read me\n"}
PKG = "tool-1.0-1.zelkor.zip"


def minisign(*args):
    subprocess.run(["minisign", *args], check=True, capture_output=True, stdin=subprocess.DEVNULL)


class Key:
    """A minisign key pair without a password."""

    def __init__(self, where: Path):
        self.pub = where / "key.pub"
        self.sec = where / "key.sec"
        where.mkdir(parents=True)
        minisign("-G", "-W", "-p", str(self.pub), "-s", str(self.sec))
        lines = self.pub.read_text().splitlines()
        self.text = lines[1]
        self.id = lines[0].rsplit(" ", 1)[1]

    def sign(self, package: Path, *extra: str) -> Path:
        minisign("-S", "-s", str(self.sec), "-m", str(package), *extra)
        return Path(str(package) + ".minisig")


@pytest.fixture(scope="module")
def keys(tmp_path_factory):
    if shutil.which("minisign") is None:
        need_missing("minisign is not installed")
    base = tmp_path_factory.mktemp("keys")
    return Key(base / "one"), Key(base / "two")


def installed(sb):
    p = sb.installed_json()
    return json.loads(p.read_text()) if p.exists() else {}


def info_json(sb, name="tool"):
    return json.loads(sb.ok("info", "--json", "--offline", name).stdout)[0]["installed"]


def test_signed_packages_install_from_a_keyed_web_and_a_keyed_directory_repository(
    sandbox, nginx, keys
):
    one, two = keys
    web = nginx.root / "repo"
    make_zip(web / PKG, FILES)
    one.sign(web / PKG, "-t", "tool release")
    directory = sandbox.path / "dir repo"
    make_zip(directory / "other-2.0-1.zelkor.zip", {"other/o.txt": b"o\n"})
    two.sign(directory / "other-2.0-1.zelkor.zip", "-l")
    (sandbox.path / "two.pub").write_bytes(two.pub.read_bytes())
    # A directory path with a blank, then the key as a file path beside the repos.txt text.
    sandbox.write_repos(f"{nginx.url('/repo/')} minisign={one.text}",
                        f"dir repo minisign=two.pub")

    r = sandbox.ok("install", "--dry-run", "tool", "other")
    assert f"  signature: verified before extraction by key {one.id}" in r.stdout.splitlines()
    assert f"  signature: verified before extraction by key {two.id}" in r.stdout.splitlines()

    sandbox.ok("install", "-y", "tool", "other")
    assert (sandbox.prefix / "tool/bin/tool.exe").read_bytes() == b"tool 1\n"
    cache = sandbox.root / "cache"
    assert (cache / (PKG + ".minisig")).read_bytes() == (web / (PKG + ".minisig")).read_bytes()

    p = info_json(sandbox)["provenance"]
    assert p["sha256"] == hashlib.sha256((web / PKG).read_bytes()).hexdigest()
    assert p["key_id"] == one.id
    assert p["trusted_comment"] == "tool release"
    assert p["repository"] == nginx.url("/repo/")
    assert p["file"].startswith(nginx.url("/repo/")) and p["file"].endswith("/" + PKG)
    assert p["prefix"] == "c:/"
    p = info_json(sandbox, "other")["provenance"]
    assert p["key_id"] == two.id
    assert p["repository"] == "dir repo"
    text = sandbox.ok("info", "--offline", "tool").stdout
    assert f"signed by:   key {one.id}" in text and "trusted:     tool release" in text

    # The cached copy is verified again on its next use, offline too; clean_cache takes both.
    sandbox.ok("remove", "-y", "tool")
    assert "tool" not in json.loads((sandbox.root / "provenance.json").read_text())["packages"]
    sandbox.ok("install", "-y", "--offline", "tool")
    assert info_json(sandbox)["provenance"]["key_id"] == one.id
    # What a rollback of the remove needs stays, with its signature; --all takes both.
    sandbox.ok("clean_cache")
    assert sorted(f.name for f in cache.iterdir()) == [PKG, PKG + ".minisig"]
    sandbox.ok("clean_cache", "--all")
    assert not any(cache.iterdir())


def sig_of(key, pkg, *extra):
    return key.sign(pkg, *extra)


def truncate(sig: Path):
    sig.write_bytes(sig.read_bytes()[:100])


def edit_comment(sig: Path):
    lines = sig.read_text().splitlines(keepends=True)
    lines[2] = lines[2].replace("trusted comment: ", "trusted comment: edited ")
    sig.write_text("".join(lines))


# (case, how the repository is set up, the refusal's reason or None for an install)
CASES = [
    ("no signature file", lambda one, two, pkg: None, "there is no signature file"),
    ("another key", lambda one, two, pkg: two.sign(pkg), "signed by key {two}, which the "
     "repository does not trust"),
    ("changed after signing",
     lambda one, two, pkg: (one.sign(pkg), make_zip(pkg, {"tool/bin/tool.exe": b"evil\n"})),
     "the signature does not verify"),
    ("truncated signature", lambda one, two, pkg: truncate(one.sign(pkg)),
     "the signature does not verify ("),
    ("trusted comment edited", lambda one, two, pkg: edit_comment(one.sign(pkg)),
     "the trusted comment was altered"),
    ("signature of megabytes",
     lambda one, two, pkg: Path(str(pkg) + ".minisig").write_bytes(b"x" * (3 << 20)),
     "is larger than 16384 bytes"),
    ("legacy signature", lambda one, two, pkg: one.sign(pkg, "-l"), None),
    ("pre-hashed signature", lambda one, two, pkg: one.sign(pkg), None),
    ("second trusted key signs", lambda one, two, pkg: two.sign(pkg), None),
]


@pytest.mark.parametrize("case,setup,reason", CASES, ids=[c[0] for c in CASES])
def test_signatures_refused_and_accepted(sandbox, nginx, keys, case, setup, reason):
    one, two = keys
    pkg = nginx.root / PKG
    make_zip(pkg, FILES)
    setup(one, two, pkg)
    trusted = f"minisign={one.text}"
    if case == "second trusted key signs":
        trusted += f" minisign={two.text}"
    sandbox.write_repos(f"{nginx.url('/')} {trusted}")
    r = sandbox.run("install", "-y", "tool")
    if reason is None:
        assert r.returncode == 0, r.stderr
        signer = two if case == "second trusted key signs" else one
        assert info_json(sandbox)["provenance"]["key_id"] == signer.id
        return
    assert r.returncode == 101, r.stderr
    expected = reason.format(two=two.id)
    assert r.error.startswith(f"package tool-1.0-1 from {nginx.url('/')} refused: "), r.stderr
    assert expected in r.error, r.stderr
    assert installed(sandbox) == {}
    assert not (sandbox.prefix / "tool").exists()
    # The refused download is not kept.
    assert sorted(p.name for p in (sandbox.root / "cache").iterdir()) == []


def test_a_directory_repository_without_signature_file_is_refused(sandbox, keys):
    one, _ = keys
    repo = sandbox.dir_repo()
    make_zip(repo / PKG, FILES)
    sandbox.write_repos(f"repo minisign={one.text}")
    r = sandbox.run("install", "-y", "tool")
    assert r.returncode == 101
    assert r.error == (f"package tool-1.0-1 from repo refused: there is no signature file "
                       f"repo/{PKG}.minisig")
    assert (repo / PKG).exists()  # a directory repository's file is never deleted


def test_an_unkeyed_repository_behaves_as_before(sandbox, nginx):
    make_zip(nginx.root / PKG, FILES)
    sandbox.write_repos(nginx.url("/"))
    r = sandbox.ok("install", "--dry-run", "tool")
    assert "  signature: not checked (the repository has no minisign key)" in r.stdout
    sandbox.ok("install", "-y", "tool")
    p = info_json(sandbox)["provenance"]
    assert p["key_id"] is None and p["trusted_comment"] is None
    assert p["sha256"] == hashlib.sha256((nginx.root / PKG).read_bytes()).hexdigest()
    assert not (sandbox.root / "cache" / (PKG + ".minisig")).exists()
    assert "signed by:   not verified" in sandbox.ok("info", "--offline", "tool").stdout


def test_a_cached_package_altered_on_disk_is_refused_and_fetched_again(sandbox, nginx, keys):
    one, _ = keys
    make_zip(nginx.root / PKG, FILES)
    one.sign(nginx.root / PKG)
    sandbox.write_repos(f"{nginx.url('/')} minisign={one.text}")
    sandbox.ok("install", "-y", "--downloadonly", "tool")
    cached = sandbox.root / "cache" / PKG
    make_zip(cached, {"tool/bin/tool.exe": b"altered\n", "tool/README.md": b"read me\n"})
    r = sandbox.ok("install", "-y", "tool")
    assert "was refused (the signature does not verify) and removed; downloading it again" in r.stderr
    assert (sandbox.prefix / "tool/bin/tool.exe").read_bytes() == b"tool 1\n"
    assert cached.read_bytes() == (nginx.root / PKG).read_bytes()


@pytest.mark.parametrize(
    "value,why",
    [("RWQnot-a-key", "is neither a minisign public key nor an existing key file"),
     ("missing.pub", "is neither a minisign public key nor an existing key file"),
     ("bad.pub", "is not a minisign public key file")],
)
def test_a_bad_key_names_the_file_and_line(sandbox, value, why):
    (sandbox.path / "bad.pub").write_text("untrusted comment: no\nRWQshort\n")
    repo = sandbox.dir_repo()
    make_zip(repo / PKG, FILES)
    sandbox.write_repos("# keys", f"repo minisign={value}")
    for args in (["install", "-y", "tool"], ["install", "--dry-run", "tool"]):
        r = sandbox.run(*args)
        assert r.returncode == 101
        assert r.error.startswith("c:/zelkor/repos.txt:2: minisign="), r.stderr
        assert why in r.error
    assert installed(sandbox) == {}


def test_update_verifies_the_new_version_and_keeps_the_old_one_when_refused(sandbox, keys):
    one, two = keys
    repo = sandbox.dir_repo()
    make_zip(repo / PKG, FILES)
    one.sign(repo / PKG)
    new = repo / "tool-2.0-1.zelkor.zip"
    make_zip(new, {"tool/bin/tool.exe": b"tool 2\n", "tool/README.md": b"read me\n"})
    two.sign(new)
    sandbox.write_repos(f"repo minisign={one.text}")
    sandbox.ok("install", "-y", "tool-1.0-1")
    r = sandbox.ok("update", "--dry-run", "tool")
    assert f"  signature: verified before extraction by key {one.id}" in r.stdout.splitlines()
    r = sandbox.run("update", "-y", "tool")
    assert r.returncode == 101
    assert r.error == (f"package tool-2.0-1 from repo refused: it is signed by key {two.id}, "
                       "which the repository does not trust")
    assert (sandbox.prefix / "tool/bin/tool.exe").read_bytes() == b"tool 1\n"
    # The publisher's new key is trusted beside the old one: the update goes through.
    sandbox.write_repos(f"repo minisign={one.text} minisign={two.text}")
    sandbox.ok("update", "-y", "tool")
    assert (sandbox.prefix / "tool/bin/tool.exe").read_bytes() == b"tool 2\n"
    p = info_json(sandbox)["provenance"]
    assert (p["key_id"], p["file"]) == (two.id, "repo/tool-2.0-1.zelkor.zip")


def test_passwords_are_masked_in_refusals_and_in_the_record(sandbox, nginx, keys):
    one, two = keys
    make_zip(nginx.root / PKG, FILES)
    two.sign(nginx.root / PKG)
    repo = nginx.url("/").replace("http://", "http://user:secret@")
    sandbox.write_repos(f"{repo} minisign={one.text}")
    r = sandbox.run("install", "-y", "tool")
    assert r.returncode == 101
    assert r.error.startswith("package tool-1.0-1 from http://user:***@127.0.0.1:"), r.stderr
    assert "secret" not in r.stderr
    sandbox.write_repos(f"{repo} minisign={one.text} minisign={two.text}")
    sandbox.ok("install", "-y", "tool")
    record = (sandbox.root / "provenance.json").read_text()
    assert "secret" not in record and "user:***@" in record


def test_import_and_rollback_verify_as_install_and_update_do(sandbox, keys):
    one, two = keys
    repo = sandbox.dir_repo()
    make_zip(repo / PKG, FILES)
    one.sign(repo / PKG)
    new = repo / "tool-2.0-1.zelkor.zip"
    make_zip(new, {"tool/bin/tool.exe": b"tool 2\n", "tool/README.md": b"read me\n"})
    two.sign(new)
    sandbox.write_repos(f"repo minisign={one.text}")
    sandbox.ok("install", "-y", "tool-1.0-1")
    doc = json.loads(sandbox.ok("export").stdout)
    doc["packages"][0].update(version="2.0-1", url=None,
                              sha256=hashlib.sha256(new.read_bytes()).hexdigest())
    (sandbox.path / "doc.json").write_text(json.dumps(doc))

    # The document's sum matches, but the repository does not trust the key that signed it.
    r = sandbox.run("import", "-y", "doc.json")
    assert r.returncode == 101
    assert r.error == (f"package tool-2.0-1 from repo refused: it is signed by key {two.id}, "
                       "which the repository does not trust")
    assert installed(sandbox)["tool"]["version"] == "1.0-1"

    sandbox.write_repos(f"repo minisign={one.text} minisign={two.text}")
    sandbox.ok("import", "-y", "doc.json")
    assert info_json(sandbox)["provenance"]["key_id"] == two.id

    # Going back to 1.0-1 needs its signature checked too: by a key no longer trusted, refused.
    sandbox.write_repos(f"repo minisign={two.text}")
    r = sandbox.run("rollback", "-y")
    assert r.returncode == 101
    assert f"it is signed by key {one.id}, which the repository does not trust" in r.error
    assert installed(sandbox)["tool"]["version"] == "2.0-1"
    sandbox.write_repos(f"repo minisign={one.text}")
    sandbox.ok("rollback", "-y")
    assert info_json(sandbox)["provenance"]["key_id"] == one.id


def test_info_shows_minisigns_own_trusted_comment_with_blanks(sandbox, keys):
    one, _ = keys
    repo = sandbox.dir_repo()
    make_zip(repo / PKG, FILES)
    one.sign(repo / PKG)  # minisign's own comment: "timestamp:…<tab>file:…<tab>hashed"
    sandbox.write_repos(f"repo minisign={one.text}")
    sandbox.ok("install", "-y", "tool")
    line = next(l for l in sandbox.ok("info", "--offline", "tool").stdout.splitlines()
                if l.startswith("  trusted:"))
    assert line.endswith(f" file:{PKG} hashed"), line
    assert "\t" not in line and "\\x" not in line
    assert "\t" in info_json(sandbox)["provenance"]["trusted_comment"]
