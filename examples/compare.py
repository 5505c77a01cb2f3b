"""Compares two screenshots with korvendi and writes the diff image and
thumbnails next to the current screenshot.

    python examples/compare.py [BASELINE.png CURRENT.png]

Without arguments it compares the two sample screenshots shipped beside this
script.
"""
import sys
from pathlib import Path

import korvendi

HERE = Path(__file__).resolve().parent


def main(argv: list[str]) -> int:
    if len(argv) not in (0, 2):
        print(__doc__, file=sys.stderr)
        return 2
    baseline_path, current_path = (
        (Path(argv[0]), Path(argv[1])) if argv else (HERE / "baseline.png", HERE / "current.png")
    )
    cmp = korvendi.Comparison(baseline_path.read_bytes(), current_path.read_bytes())
    print(f"korvendi {korvendi.__version__}: {cmp!r}")
    print(f"baseline {cmp.baseline_size}, current {cmp.current_size}, canvas {cmp.width}x{cmp.height}")
    print(f"differing pixels: {cmp.diff_count()}")
    print(f"SSIM: {cmp.ssim():.4f}")

    clusters = cmp.clusters()
    print(f"clusters: {len(clusters)} of {clusters.total_clusters}")
    for c in clusters.clusters:
        print(f"  {c!r}")

    # A banner pushing a short page down costs its rows twice (inserted at
    # the top, deleted at the bottom) on top of the rows that really changed,
    # which the default budget of a quarter of all rows does not cover.
    alignment = cmp.row_alignment(max_edit_ratio=0.5)
    print(f"row alignment: {alignment!r}")
    if alignment.aligned:
        for band in alignment.bands:
            print(f"  {band!r}")
        print(f"shift-aware SSIM: {cmp.aligned_ssim(alignment):.4f}")
        print(f"shift-aware clusters: {len(cmp.aligned_clusters(alignment))}")

    out = current_path.with_name(current_path.stem + ".diff.png")
    out.write_bytes(cmp.diff_image())
    print("wrote", out)
    if alignment.aligned:
        out = current_path.with_name(current_path.stem + ".aligned-diff.png")
        out.write_bytes(cmp.aligned_diff_image(alignment))
        print("wrote", out)
    for name, data in (("baseline", cmp.baseline_thumbnail()), ("current", cmp.current_thumbnail())):
        out = current_path.with_name(f"{current_path.stem}.{name}-thumb.webp")
        out.write_bytes(data)
        print("wrote", out, f"({len(data)} bytes)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
