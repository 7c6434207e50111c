"""pin and unpin: update passes pinned packages by, refuses to move them, remove clears the pin."""

import json

import pytest

from setstools import Shop

PINNED = "package foo is pinned at 1.0-1 (zelkor unpin foo to change it)"


@pytest.fixture
def shop(sandbox):
    shop = Shop(sandbox)
    shop.offer("foo", "1.0-1", "2.0-1")
    shop.offer("bar", "1.0-1", "2.0-1")
    sandbox.ok("install", "-y", "foo-1.0-1", "bar-1.0-1")
    assert sandbox.ok("pin", "foo").stdout == "pinned foo-1.0-1\n"
    return shop


def test_update_of_all_skips_the_pinned_package(shop, sandbox):
    r = sandbox.ok("update", "-y")
    assert r.stdout.splitlines()[:2] == ["foo-1.0-1 is pinned; not updated",
                                         "update bar-1.0-1 -> bar-2.0-1"]
    assert shop.installed() == {"foo": "1.0-1", "bar": "2.0-1"}
    assert sandbox.ok("update", "-y").stdout == "foo-1.0-1 is pinned; not updated\nnothing to update\n"


@pytest.mark.parametrize("args", [
    ("update", "foo"), ("update", "-f", "foo"), ("update", "foo-2.0-1"), ("update", "foo..bar"),
    ("install", "-f", "foo-2.0-1"), ("install", "foo-2.0-1"), ("install", "-f", "foo"),
    ("update", "--dry-run", "foo"), ("install", "-w", "foo-2.0-1"),
])
def test_moving_a_pinned_package_is_refused_before_any_download(shop, sandbox, args):
    r = sandbox.run(*args, "-y") if "--dry-run" not in args else sandbox.run(*args)
    assert r.returncode == 101, r.stderr
    assert r.error == PINNED
    assert shop.installed()["foo"] == "1.0-1"
    assert not list((sandbox.root / "cache").iterdir())


def test_reinstall_at_the_pinned_version_is_allowed(shop, sandbox):
    sandbox.ok("update", "-y", "-f", "foo-1.0-1")
    sandbox.ok("install", "-y", "-f", "foo-1.0-1")
    assert shop.installed()["foo"] == "1.0-1"


def test_marks_in_list_updates_and_info(shop, sandbox):
    assert sandbox.ok("list_updates").stdout == "bar 1.0-1 -> 2.0-1\nfoo 1.0-1 -> 2.0-1 (pinned)\n"
    doc = json.loads(sandbox.ok("list_updates", "--json").stdout)
    assert [(u["name"], u["pinned"]) for u in doc] == [("bar", False), ("foo", True)]
    assert "  pinned:      at 1.0-1\n" in sandbox.ok("info", "foo").stdout
    assert "pinned" not in sandbox.ok("info", "bar").stdout
    info = json.loads(sandbox.ok("info", "--json", "foo", "bar").stdout)
    assert [i["installed"]["pinned"] for i in info] == ["1.0-1", None]


def test_unpin_releases_and_remove_clears_the_pin(shop, sandbox):
    assert sandbox.ok("pin", "foo").stdout == "foo-1.0-1 is already pinned\n"
    assert sandbox.ok("unpin", "foo", "bar").stdout == "unpinned foo-1.0-1\nbar is not pinned\n"
    sandbox.ok("update", "-y", "foo")
    assert shop.installed()["foo"] == "2.0-1"
    sandbox.ok("pin", "foo", "bar")
    sandbox.ok("remove", "-y", "foo")
    assert (sandbox.root / "pins.txt").read_text() == "bar 1.0-1\n"
    sandbox.ok("install", "-y", "foo-1.0-1")
    sandbox.ok("update", "-y", "foo")  # a new install is not pinned
    assert shop.installed()["foo"] == "2.0-1"


@pytest.mark.parametrize("args, error", [
    (("pin", "nope"), "package nope not installed"),
    (("pin", "foo-2.0-1"), "package foo-2.0-1 not installed"),
    (("unpin", "nope"), "package nope not installed"),
])
def test_pin_names_installed_packages_only(shop, sandbox, args, error):
    r = sandbox.run(*args)
    assert (r.returncode, r.error) == (101, error)
    assert (sandbox.root / "pins.txt").read_text() == "foo 1.0-1\n"


def test_a_damaged_pins_file_is_named(shop, sandbox):
    (sandbox.root / "pins.txt").write_text("foo 1.0-1\nbroken\n")
    r = sandbox.run("update", "-y")
    assert r.returncode == 101
    assert r.error.endswith("pins.txt:2: not a pin (a package name and its version)")
