"""korvendi against general-purpose peers (numpy, Pillow, scikit-image).

Generates screenshot-like 1920x1080 pairs (identical; 1% of the pixels changed
in blocks; text-like content shifted one pixel to the right; a page with 40
rows inserted near the top), times each operation of korvendi and of a peer
that does the same or a comparable job, best of N in the same run, and prints
the speed-up peer / korvendi. Only the ratios mean anything; nothing is
asserted about speed.

    PYTHONPATH=build python benchmarks/peers_bench.py [--repeat 5] [--pairs 32]

Notes on what is compared:
- SSIM: skimage.metrics.structural_similarity on the two luma planes, which
  are computed before the clock starts (korvendi's time includes its own luma
  conversion). skimage reflects at the borders without mirroring about the
  edge pixel, uses the sample covariance and leaves the border out of the
  mean, so its score differs slightly; both scores are printed.
- exact count: korvendi diff_count(threshold=0.0) against numpy on the
  already decoded arrays; Pillow's ImageChops.difference + getbbox answers
  "where" rather than "how many", so its bounding box is printed instead.
- PNG encode: korvendi diff_image() computes the diff image and encodes it;
  Pillow only encodes the same diff image (decoded as RGB beforehand).
- thumbnail: Pillow writes lossless WebP with method 1 and quality 20, the
  effort korvendi's encoder uses.
"""

import argparse
import io
import os
import time

import numpy as np
from PIL import Image, ImageChops
from skimage.metrics import structural_similarity

import korvendi

WIDTH, HEIGHT = 1920, 1080
THUMB_WIDTH = 200


def screenshot(rng):
    """A flat page: header bar, side bar, cards holding rows of glyph-like
    runs with anti-aliased right edges, and a photo-like block."""
    img = np.empty((HEIGHT, WIDTH, 3), np.uint8)
    img[...] = (246, 247, 249)
    img[:64] = (32, 48, 72)
    img[64:, :240] = (236, 238, 242)
    # Navigation "text" in the side bar and the header.
    for y in range(96, HEIGHT - 40, 32):
        n = int(rng.integers(60, 180))
        img[y:y + 10, 24:24 + n] = (90, 96, 110)
    for x in range(320, WIDTH - 200, 140):
        img[26:38, x:x + int(rng.integers(40, 110))] = (220, 226, 236)

    y = 96
    while y < HEIGHT - 80:
        card_h = min(int(rng.integers(120, 300)), HEIGHT - 40 - y)
        x0 = 280 + int(rng.integers(0, 40))
        x1 = WIDTH - int(rng.integers(40, 420))
        img[y:y + card_h, x0:x1] = 255
        img[y, x0:x1] = 220
        img[y + card_h - 1, x0:x1] = 220
        # Rows of glyphs: random dark runs, each followed by a half-tone
        # column, laid out with vectorised run lengths per text row.
        for ty in range(y + 16, y + card_h - 20, 20):
            runs = rng.integers(2, 14, 200)
            gaps = rng.integers(1, 4, 200)
            shades = rng.integers(30, 110, 200)
            starts = x0 + 16 + np.concatenate(([0], np.cumsum(runs + gaps)[:-1]))
            keep = starts + runs + 1 < x1 - 24
            for sx, run, shade in zip(starts[keep], runs[keep], shades[keep]):
                img[ty:ty + 11, sx:sx + run] = shade
                img[ty:ty + 11, sx + run] = (int(shade) + 255) // 2
        y += card_h + int(rng.integers(20, 48))

    ph, pw = 260, 360
    yy, xx = np.mgrid[0:ph, 0:pw]
    block = np.stack([xx * 255 // pw, yy * 255 // ph, (xx + yy) * 127 // (pw + ph) + 64], -1)
    block = block + rng.integers(0, 24, block.shape)
    img[120:120 + ph, WIDTH - 400:WIDTH - 400 + pw] = np.clip(block, 0, 255)
    return img


def blocks_changed(rng, img, fraction=0.01):
    """About `fraction` of the pixels recoloured in 48x48 blocks."""
    out = img.copy()
    side = 48
    for _ in range(round(WIDTH * HEIGHT * fraction / (side * side))):
        y = int(rng.integers(0, HEIGHT - side))
        x = int(rng.integers(0, WIDTH - side))
        out[y:y + side, x:x + side] = rng.integers(0, 256, 3)
    return out


def shifted_one_pixel(img):
    """Everything right of the side bar moved one pixel to the right."""
    out = img.copy()
    out[64:, 241:] = img[64:, 240:-1]
    return out


def rows_inserted(img, at=80, rows=40):
    """A 40-row banner inserted near the top; the page's bottom rows drop off."""
    banner = np.empty((rows, WIDTH, 3), np.uint8)
    banner[...] = (255, 236, 179)
    banner[14:26, 300:900] = (120, 80, 0)
    return np.concatenate([img[:at], banner, img[at:HEIGHT - rows]])


def png(img):
    buf = io.BytesIO()
    Image.fromarray(img, "RGB").save(buf, format="PNG", compress_level=6)
    return buf.getvalue()


def best_of(repeat, fn):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def rgba_array(png_bytes):
    return np.asarray(Image.open(io.BytesIO(png_bytes)).convert("RGBA"))


def luma(rgba):
    """The same luma korvendi scores: (R*0.299 + G*0.587) + B*0.114."""
    f = rgba[..., :3].astype(np.float64)
    return (f[..., 0] * 0.299 + f[..., 1] * 0.587) + f[..., 2] * 0.114


class Table:
    def __init__(self):
        self.rows = []

    def add(self, operation, ours, peer, peer_name, note=""):
        self.rows.append((operation, ours, peer, peer_name, note))

    def print(self):
        w_op = max(len(r[0]) for r in self.rows)
        w_peer = max(len(r[3]) for r in self.rows)
        print(f"{'operation':<{w_op}}  {'korvendi':>9}  {'peer':>9}  {'speed-up':>8}  {'peer':<{w_peer}}  result")
        for op, ours, peer, name, note in self.rows:
            print(f"{op:<{w_op}}  {ours * 1e3:7.2f}ms  {peer * 1e3:7.2f}ms  {peer / ours:7.2f}x  {name:<{w_peer}}  {note}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5, help="best of N (SSIM uses fewer)")
    parser.add_argument("--pairs", type=int, default=32, help="pairs in the batch")
    args = parser.parse_args()
    repeat = max(1, args.repeat)
    ssim_repeat = max(1, min(repeat, 3))

    rng = np.random.default_rng(20261214)
    base = screenshot(rng)
    scenarios = {
        "identical": base.copy(),
        "1% blocks": blocks_changed(rng, base),
        "1px shift": shifted_one_pixel(base),
        "40 rows in": rows_inserted(base),
    }
    base_png = png(base)
    pngs = {name: (base_png, png(img)) for name, img in scenarios.items()}

    cpus = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    print(f"korvendi {korvendi.__version__}, {WIDTH}x{HEIGHT} RGB PNGs "
          f"({len(base_png) // 1024} KiB baseline), {cpus} CPUs "
          f"(KORVENDI_NUM_THREADS={os.environ.get('KORVENDI_NUM_THREADS', 'unset')}), best of {repeat} (SSIM {ssim_repeat})")
    table = Table()

    # Warm the pool (created on first use) outside every timing.
    korvendi.Comparison(*pngs["1% blocks"]).diff_count()

    for name, (a_png, b_png) in pngs.items():
        c = korvendi.Comparison(a_png, b_png)
        a, b = rgba_array(a_png), rgba_array(b_png)
        la, lb = luma(a), luma(b)

        ours_score = c.ssim()
        peer_score = structural_similarity(la, lb, gaussian_weights=False, win_size=11, data_range=255)
        table.add(f"ssim [{name}]", best_of(ssim_repeat, c.ssim),
                  best_of(ssim_repeat, lambda: structural_similarity(
                      la, lb, gaussian_weights=False, win_size=11, data_range=255)),
                  "skimage SSIM on luma", f"{ours_score:.6f} vs {peer_score:.6f}")

        ours_count = c.diff_count(threshold=0.0)
        numpy_count = int((a != b).any(axis=2).sum())
        ours_time = best_of(repeat, lambda: c.diff_count(threshold=0.0))
        table.add(f"exact count [{name}]", ours_time,
                  best_of(repeat, lambda: (a != b).any(axis=2).sum()),
                  "numpy (a != b).any(2).sum()", f"{ours_count} vs {numpy_count}")

        ia, ib = Image.fromarray(a, "RGBA"), Image.fromarray(b, "RGBA")
        bbox = ImageChops.difference(ia, ib).getbbox(alpha_only=False)
        table.add(f"exact count [{name}]", ours_time,
                  best_of(repeat, lambda: ImageChops.difference(ia, ib).getbbox(alpha_only=False)),
                  "Pillow difference+getbbox", f"{ours_count} vs bbox {bbox}")

    a_png, b_png = pngs["1% blocks"]

    def pillow_decode():
        Image.open(io.BytesIO(a_png)).convert("RGBA")
        Image.open(io.BytesIO(b_png)).convert("RGBA")

    table.add("decode pair [1% blocks]", best_of(repeat, lambda: korvendi.Comparison(a_png, b_png)),
              best_of(repeat, pillow_decode), "Pillow open+convert RGBA x2")

    c = korvendi.Comparison(a_png, b_png)
    diff_png = c.diff_image()
    diff_rgb = Image.open(io.BytesIO(diff_png)).convert("RGB")

    def pillow_encode():
        diff_rgb.save(io.BytesIO(), format="PNG", compress_level=6)

    peer_png = io.BytesIO()
    diff_rgb.save(peer_png, format="PNG", compress_level=6)
    table.add("diff image PNG [1% blocks]", best_of(repeat, c.diff_image), best_of(repeat, pillow_encode),
              "Pillow save PNG level 6 (encode only)",
              f"{len(diff_png) // 1024} KiB vs {len(peer_png.getvalue()) // 1024} KiB")

    # Pillow resizes to the size korvendi picked, so both write the same pixels' worth.
    ours_thumb = korvendi.thumbnail(b_png, THUMB_WIDTH)
    ours_size = Image.open(io.BytesIO(ours_thumb)).size

    def pillow_thumbnail():
        im = Image.open(io.BytesIO(b_png)).resize(ours_size, Image.LANCZOS)
        out = io.BytesIO()
        im.save(out, format="WEBP", lossless=True, method=1, quality=20)
        return out.getvalue()

    peer_thumb = pillow_thumbnail()
    table.add("thumbnail WebP [1% blocks]", best_of(repeat, lambda: korvendi.thumbnail(b_png, THUMB_WIDTH)),
              best_of(repeat, pillow_thumbnail), "Pillow open+LANCZOS+WebP m1",
              f"{ours_size[0]}x{ours_size[1]}, {len(ours_thumb)} B vs {len(peer_thumb)} B")

    # The batch cycles through the four scenarios.
    pairs = [list(pngs.values())[i % len(pngs)] for i in range(args.pairs)]
    batch_repeat = max(1, min(repeat, 3))
    ours_rows = korvendi.diff_count_batch(pairs)
    loop_counts = [korvendi.Comparison(x, y).diff_count() for x, y in pairs]
    same = [row[0] for row in ours_rows] == loop_counts
    table.add(f"diff_count_batch [{args.pairs} pairs]", best_of(batch_repeat, lambda: korvendi.diff_count_batch(pairs)),
              best_of(batch_repeat, lambda: [korvendi.Comparison(x, y).diff_count() for x, y in pairs]),
              "Python loop of Comparison().diff_count()", "same counts" if same else "COUNTS DIFFER")

    print()
    table.print()


if __name__ == "__main__":
    main()
