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


def test_conversion_failures_keep_reference_counts():
    """Every conversion kind's refusal, the argument prefix and the range
    tests release what they took."""
    import korvendi

    pixel = b"\x01\x02\x03\xff"
    c = Comparison.from_rgba(pixel, 1, 1, pixel, 1, 1)

    class Index:
        def __index__(self):
            return 3

    class Marker:
        def __str__(self):
            return "inner"

    marker = Marker()

    class BadIndex:
        def __index__(self):
            raise TypeError(marker)  # the replaced error must be released

    index, bad_index, text = Index(), BadIndex(), "text"
    short, bad_item, as_list = (1, 2), (1, bad_index, 3), [1, 2, 3]
    bad_image = (pixel, [1, 256])
    pairs = [(pixel, pixel), bad_image]
    held = [c, marker, index, bad_index, text, short, bad_item, as_list, bad_image, pairs, pixel, None, True]
    calls = [
        lambda: c.diff_count(include_aa=1),
        lambda: c.diff_count(threshold=text),
        lambda: c.diff_count(threshold=2.0),
        lambda: c.diff_image(diff_color=short),
        lambda: c.diff_image(diff_color=bad_item),
        lambda: c.diff_image(diff_color=as_list, alpha=2.0),
        lambda: c.diff_count_capped(index),
        lambda: c.diff_count_capped(bad_index),
        lambda: c.diff_count(text=text),
        lambda: c.aligned_ssim(text),
        lambda: korvendi.ssim_batch(pairs),
        lambda: korvendi.ssim_batch([(text, pixel)]),
        lambda: Comparison(pixel, text),
        lambda: korvendi.Cluster(text),
    ]

    def run(rounds):
        for _ in range(rounds):
            for call in calls:
                try:
                    call()
                except Exception:
                    pass

    run(50)
    counts = [sys.getrefcount(o) for o in held]
    run(500)
    assert [sys.getrefcount(o) for o in held] == counts
