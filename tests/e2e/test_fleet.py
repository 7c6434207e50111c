"""A few clients install the same packages at once through a caching proxy (squid) in front of
a relay that resets connections and answers 503, in front of nginx: every client succeeds with
the right files, and the proxy's cache spares the origin. bench/fleet.py runs the large fleet."""

import shutil
import sys

import pytest

import conftest

sys.path.insert(0, str(conftest.REPO / "bench"))
import fleet  # noqa: E402

pytestmark = [
    pytest.mark.skipif(conftest.UNDER_WINE, reason="the fleet runs on Linux"),
    pytest.mark.skipif(not shutil.which("squid") and not shutil.which("/usr/sbin/squid"),
                       reason="squid is not installed (scripts/install-deps)"),
]


def test_fleet_behind_a_caching_proxy(tmp_path):
    clients, packages = 4, 3
    result = fleet.run_fleet(conftest.EXE, tmp_path, clients, packages, 48 * 1024, seed=7)
    assert result["succeeded"] == clients, result["failures"]
    # Each package file crossed from the origin fewer times than it reached the clients.
    assert result["origin_gets_per_file_max"] < clients, result
    assert result["origin_bytes"] < result["client_bytes"] / 2, result
