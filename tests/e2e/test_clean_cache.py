"""clean_cache empties the cache dir and names every entry it deletes."""


def test_empty_cache_writes_nothing(sandbox):
    (sandbox.root / "cache").mkdir(parents=True)
    r = sandbox.ok("clean_cache")
    assert "D " not in r.stderr
    assert r.stdout == ""


def test_deletes_package_and_partial_files(sandbox):
    cache = sandbox.root / "cache"
    cache.mkdir(parents=True)
    for name in ["a.zelkor.zip", "a.zelkor.zip_", "other.txt"]:
        (cache / name).write_bytes(b"x")
    r = sandbox.ok("clean_cache")
    deleted = sorted(line for line in r.stderr.splitlines() if line.startswith("D "))
    assert deleted == ["D a.zelkor.zip", "D a.zelkor.zip_", "D other.txt"]
    assert list(cache.iterdir()) == []


def test_subdirectory_fails(sandbox):
    cache = sandbox.root / "cache"
    (cache / "sub").mkdir(parents=True)
    (cache / "sub" / "keep").write_bytes(b"x")
    r = sandbox.run("clean_cache")
    assert r.returncode == 101
    assert (cache / "sub" / "keep").exists()
