"""Scaling of compare_batch over the worker pool.

Runs compare_batch (diff PNG and thumbnail included) over 64 screenshot-like
pairs with KORVENDI_NUM_THREADS = 1, 2, 4 and all CPUs, each in its own
process (the pool size is fixed at first use), and prints the speed-up of each
against the single-thread run of the same invocation.

Then the cost of fork() with an idle pool (its workers are joined before the
fork and started again by the next call), against a fork of the same process
before the pool ever started, and the first small call after such a fork
against the same call on a running pool.

    PYTHONPATH=build python benchmarks/batch_bench.py [--pairs 64] [--repeat 5]
"""

import argparse
import io
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
from PIL import Image

WIDTH, HEIGHT = 1280, 800


def screenshot(rng, width=WIDTH, height=HEIGHT):
    """A flat page with a header bar, cards, text-like rows and an image."""
    img = np.empty((height, width, 4), np.uint8)
    img[...] = (246, 247, 249, 255)
    img[:56, :, :3] = (32, 48, 72)
    y = 80
    while y < height - 120:
        card_h = int(rng.integers(90, 220))
        x0 = int(rng.integers(24, 80))
        x1 = width - int(rng.integers(24, 300))
        img[y:y + card_h, x0:x1, :3] = 255
        img[y:y + 1, x0:x1, :3] = 220
        # Rows of "glyphs": short dark runs with gaps, anti-aliased edges.
        for ty in range(y + 14, y + card_h - 14, 18):
            x = x0 + 16
            while x < x1 - 40:
                run = int(rng.integers(3, 40))
                shade = int(rng.integers(40, 120))
                img[ty:ty + 9, x:x + run, :3] = shade
                img[ty:ty + 9, x + run:x + run + 1, :3] = (shade + 255) // 2
                x += run + int(rng.integers(4, 12))
        y += card_h + int(rng.integers(16, 40))
    # A photo-like block.
    ph, pw = 140, 220
    yy, xx = np.mgrid[0:ph, 0:pw]
    block = np.stack([(xx * 255 // pw), (yy * 255 // ph), ((xx + yy) * 127 // (pw + ph)) + 64], -1)
    block = block + rng.integers(0, 12, block.shape)
    img[90:90 + ph, width - 260:width - 260 + pw, :3] = np.clip(block, 0, 255)
    return img


def changed(rng, img):
    """The same page with a shifted block and some edited text."""
    out = img.copy()
    y0 = int(rng.integers(100, HEIGHT // 2))
    out[y0 + 12:HEIGHT - 20] = img[y0:HEIGHT - 32]
    for _ in range(int(rng.integers(1, 4))):
        y = int(rng.integers(60, HEIGHT - 40))
        x = int(rng.integers(20, WIDTH - 200))
        out[y:y + 10, x:x + int(rng.integers(20, 160)), :3] = int(rng.integers(0, 90))
    return out


def png_bytes(img):
    buf = io.BytesIO()
    Image.fromarray(img, "RGBA").save(buf, format="PNG", compress_level=6)
    return buf.getvalue()


def make_pairs(directory, count):
    rng = np.random.default_rng(1234)
    for i in range(count):
        base = screenshot(rng)
        cur = changed(rng, base)
        with open(os.path.join(directory, f"{i:03d}_a.png"), "wb") as f:
            f.write(png_bytes(base))
        with open(os.path.join(directory, f"{i:03d}_b.png"), "wb") as f:
            f.write(png_bytes(cur))


CHILD = r"""
import os, sys, time
import korvendi
directory, count, repeat = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
def read(p):
    with open(p, "rb") as f:
        return f.read()
pairs = [(read(os.path.join(directory, f"{i:03d}_a.png")), read(os.path.join(directory, f"{i:03d}_b.png")))
         for i in range(count)]
korvendi.compare_batch(pairs[:4], return_diff=True, thumbnail_width=200)  # starts the pool
times = []
for _ in range(repeat):
    t = time.perf_counter()
    rows = korvendi.compare_batch(pairs, return_diff=True, thumbnail_width=200)
    times.append(time.perf_counter() - t)
assert len(rows) == count
times.sort()
print(times[len(times) // 2])
"""


def run_child(directory, count, repeat, threads):
    env = dict(os.environ, KORVENDI_NUM_THREADS=str(threads))
    out = subprocess.run([sys.executable, "-c", CHILD, directory, str(count), str(repeat)], env=env,
                         capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(f"child with {threads} threads failed:\n{out.stderr}")
    return float(out.stdout.strip())


FORK_CHILD = r"""
import os, sys, time
import korvendi
directory, repeat = sys.argv[1], int(sys.argv[2])
def read(p):
    with open(p, "rb") as f:
        return f.read()
pair = [(read(os.path.join(directory, "000_a.png")), read(os.path.join(directory, "000_b.png")))]
def fork_time():
    t = time.perf_counter()
    pid = os.fork()
    if pid == 0:
        os._exit(0)
    elapsed = time.perf_counter() - t
    os.waitpid(pid, 0)
    return elapsed
def median(xs):
    xs = sorted(xs)
    return xs[len(xs) // 2]
plain = median([fork_time() for _ in range(repeat)])
def call_time():
    t = time.perf_counter()
    korvendi.diff_count_batch(pair)
    return time.perf_counter() - t
call_time()  # starts the pool
steady = median([call_time() for _ in range(repeat)])
idle, first = [], []
for _ in range(repeat):
    idle.append(fork_time())
    first.append(call_time())
print(plain, median(idle), steady, median(first))
"""


def fork_costs(directory, repeat):
    env = {k: v for k, v in os.environ.items() if k != "KORVENDI_NUM_THREADS"}
    out = subprocess.run([sys.executable, "-c", FORK_CHILD, directory, str(repeat)], env=env,
                         capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(f"fork measurement failed:\n{out.stderr}")
    return [float(v) for v in out.stdout.split()]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pairs", type=int, default=64)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()

    cpus = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    counts = sorted({n for n in (1, 2, 4, cpus) if n <= cpus})
    with tempfile.TemporaryDirectory() as directory:
        make_pairs(directory, args.pairs)
        median = {n: run_child(directory, args.pairs, args.repeat, n) for n in counts}
        plain, idle, steady, first = fork_costs(directory, max(args.repeat, 21))

    print(f"compare_batch, {args.pairs} pairs of {WIDTH}x{HEIGHT} (diff PNG + 200 px thumbnail), "
          f"median of {args.repeat}")
    print(f"{'threads':>8} {'speed-up':>9} {'goal':>6} {'per thread':>11}")
    for n in counts:
        speedup = median[1] / median[n]
        print(f"{n:>8} {speedup:>8.2f}x {0.8 * n:>5.1f}x {speedup / n:>10.2f}")
    print(f"\nfork() with an idle pool of {cpus}: {idle * 1e3:.2f} ms, {idle / plain:.2f}x a fork before the pool "
          f"started ({plain * 1e3:.2f} ms)")
    print(f"first diff_count_batch of one pair after that fork: {first / steady:.2f}x the same call on a running "
          f"pool ({steady * 1e3:.2f} ms)")


if __name__ == "__main__":
    main()
