"""A power cut at any moment of install, update or remove loses nothing that is recorded: after
the cut and the next run, every recorded file holds its recorded sum and no file below the
packages' dirs lacks a record. On LazyFS (see powercut.py); bench/power_cuts.py makes more cuts."""

import os
import sys

import pytest

from conftest import EXE, UNDER_WINE
import powercut


def test_power_cuts_lose_nothing_recorded(tmp_path):
    if UNDER_WINE:
        pytest.skip("the power cuts are made on Linux only")
    why = powercut.missing()
    if why:
        if os.environ.get("CI") and sys.platform.startswith("linux"):
            pytest.fail(f"cannot cut power in CI: {why}")
        pytest.skip(f"cannot cut power here: {why}")
    results = powercut.cut_all(EXE, tmp_path, files=200, randoms=2)
    assert len(results) >= 20
    bad = [r for r in results if r["damaged"] or r["untracked"] or r["recovery"] != 0]
    assert bad == [], bad[:3]
    # The cuts made as a journal appeared fell inside a change, which the next run finished.
    inside = [r for r in results if r["how"] == {"in_change": True}]
    assert sum("finished the interrupted" in r["said"] for r in inside) >= 2, inside
