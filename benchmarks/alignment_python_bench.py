"""Row alignment through the Python surface on a long page: a 1280 x 8000
screenshot-like page against the same page with 40 rows inserted near the top.

Prints each timing as a ratio to diff_count of the same pair, measured in the
same run, so the figures compare across machines.

    PYTHONPATH=build python benchmarks/alignment_python_bench.py [repeats]
"""

import os
import sys
import time

from korvendi import Comparison

WIDTH, HEIGHT, INSERTED, AT = 1280, 8000, 40, 200


def page(width, height):
    """Lines of noise 'text' (12 rows) separated by white gaps (8 rows)."""
    white = b"\xff" * (width * 4)
    rows = []
    for y in range(height):
        if y % 20 < 12:
            row = bytearray(os.urandom(width * 4))
            row[3::4] = b"\xff" * width
            rows.append(bytes(row))
        else:
            rows.append(white)
    return rows


def best_of(repeats, fn):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    rows = page(WIDTH, HEIGHT)
    banner = [bytes([40, 90, 200, 255]) * WIDTH] * INSERTED
    baseline = b"".join(rows)
    current = b"".join(rows[:AT] + banner + rows[AT:HEIGHT - INSERTED])
    c = Comparison.from_rgba(baseline, WIDTH, HEIGHT, current, WIDTH, HEIGHT)

    alignment = c.row_alignment()
    assert alignment.aligned and alignment.inserted_rows == INSERTED, repr(alignment)

    peer = best_of(repeats, c.diff_count)
    timings = {
        "row_alignment": best_of(repeats, c.row_alignment),
        "aligned_ssim": best_of(repeats, lambda: c.aligned_ssim(alignment)),
        "aligned_clusters": best_of(repeats, lambda: c.aligned_clusters(alignment)),
        "aligned_diff_image": best_of(repeats, lambda: c.aligned_diff_image(alignment)),
        "ssim": best_of(repeats, c.ssim),
    }
    print(f"{WIDTH}x{HEIGHT}, {INSERTED} rows inserted at row {AT}; {alignment!r}")
    for name, seconds in timings.items():
        print(f"{name:>20}: {seconds / peer:6.2f} x diff_count")


if __name__ == "__main__":
    main()
