"""Repeated construction, attribute reads and failed calls leave reference
counts of shared objects and the process's memory where they were."""

import sys

import pytest

from korvendi import Comparison

from conftest import GARBAGE_PNG, encode_png, solid_rgba


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


def exercise(rounds, baseline, current, sentinel, pngs):
    for _ in range(rounds):
        repr(Comparison(*pngs))
        c = Comparison.from_rgba(baseline, 64, 64, current, 48, 80)
        c.width, c.height, c.baseline_size, c.current_size, c.size_mismatch, repr(c)
        try:
            Comparison.from_rgba(baseline, 64, 63, current, 48, 80)
        except ValueError:
            pass
        try:
            Comparison.from_rgba(baseline, sentinel, 64, current, 48, 80)
        except TypeError:
            pass
        try:
            Comparison.from_rgba(baseline, 64, 64, current, 48, 80, sentinel)
        except TypeError:
            pass
        try:
            Comparison(sentinel, current)
        except TypeError:
            pass
        try:
            Comparison(GARBAGE_PNG, baseline)
        except ValueError:
            pass
        try:
            Comparison.from_rgba(baseline, -1, 64, current, 48, 80)
        except OverflowError:
            pass
        for name in ("clusters", "row_alignment"):
            method = getattr(c, name, None)
            if method is not None:
                result = method()
                repr(result)
                for attr in dir(result):
                    if not attr.startswith("_"):
                        getattr(result, attr)


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")
def test_no_leaks():
    baseline = solid_rgba(64, 64)
    current = solid_rgba(48, 80, (1, 2, 3, 4))
    sentinel = "sentinel-object"
    pngs = (encode_png(64, 64, baseline), encode_png(48, 80, current))
    shared = [baseline, current, sentinel, None, True, False, Comparison, GARBAGE_PNG, *pngs]

    exercise(200, baseline, current, sentinel, pngs)  # warm caches and allocator pools
    counts = [sys.getrefcount(o) for o in shared]
    rss = rss_bytes()
    exercise(3000, baseline, current, sentinel, pngs)
    assert [sys.getrefcount(o) for o in shared] == counts
    # 3000 rounds copy ~100 MB of pixels; a leak of even one buffer per round
    # would show far above this bound.
    assert rss_bytes() - rss < 16 * 1024 * 1024
