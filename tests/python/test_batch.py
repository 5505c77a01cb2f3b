"""thumbnail() and the batch callables: argument handling, result shapes,
the first-error rule, input order and behaviour under concurrent use."""

import gc
import math
import os
import random
import struct
import subprocess
import sys
import threading

import pytest

import korvendi
from korvendi import Comparison

from conftest import GARBAGE_PNG, TRUNCATED_PNG, encode_png, gradient_rgba, raises_exact, solid_rgba

BATCHES = {
    "diff_batch": korvendi.diff_batch,
    "diff_count_batch": korvendi.diff_count_batch,
    "ssim_batch": korvendi.ssim_batch,
    "compare_batch": korvendi.compare_batch,
    "Comparison.batch": Comparison.batch,
}


def decode_error(data):
    with pytest.raises(ValueError) as info:
        Comparison(data, data)
    return str(info.value)


def webp_size(data):
    """Width and height of a lossless WebP (RIFF + VP8L)."""
    assert data[:4] == b"RIFF" and data[8:12] == b"WEBP" and data[12:16] == b"VP8L"
    assert data[20] == 0x2F
    bits = struct.unpack("<I", data[21:25])[0]
    return (bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1


def png_of(width, height, seed=0):
    return encode_png(width, height, gradient_rgba(width, height, seed))


@pytest.fixture(scope="module")
def pair():
    baseline = png_of(24, 16, 0)
    rgba = bytearray(gradient_rgba(24, 16, 0))
    rgba[4 * 30:4 * 40] = b"\x00\xff\x00\xff" * 10
    return baseline, encode_png(24, 16, bytes(rgba))


# ---- Arguments ----------------------------------------------------------------------


@pytest.mark.parametrize("name", BATCHES)
def test_empty_pairs(name):
    assert BATCHES[name]([]) == []
    assert BATCHES[name](()) == []


def test_range_checks_before_any_pair():
    raises_exact(ValueError, "threshold must be in the range [0.0, 1.0]", korvendi.diff_batch, [], threshold=2.0)
    raises_exact(ValueError, "alpha must be in the range [0.0, 1.0]", korvendi.diff_batch, [], alpha=-0.5)
    raises_exact(ValueError, "threshold must be in the range [0.0, 1.0]", korvendi.compare_batch, [],
                 threshold=math.nan, alpha=math.nan)
    raises_exact(ValueError, "alpha must be in the range [0.0, 1.0]", korvendi.compare_batch, [], alpha=math.nan)
    raises_exact(ValueError, "threshold must be in the range [0.0, 1.0]", korvendi.diff_count_batch, [],
                 threshold=math.nan)
    # The pairs are not looked at: a bad PNG does not get to speak first.
    raises_exact(ValueError, "threshold must be in the range [0.0, 1.0]", korvendi.diff_count_batch,
                 [(GARBAGE_PNG, GARBAGE_PNG)], 1.5)
    for t in (0.0, -0.0, 1.0):
        assert korvendi.diff_count_batch([], t) == []
        assert korvendi.diff_batch([], t, t) == []
        assert korvendi.compare_batch([], t, t) == []
    # Conversion precedes the range tests.
    with pytest.raises(TypeError, match="^argument 'diff_color': "):
        korvendi.compare_batch([], threshold=5.0, diff_color=[1, 2, 3])


def gen():
    yield (b"", b"")


PAIRS_REFUSALS = [
    ("text", TypeError, "argument 'pairs': "),
    (gen(), TypeError, "argument 'pairs': 'generator' object cannot be converted to 'Sequence'"),
    ({1: 2}, TypeError, "argument 'pairs': 'dict' object cannot be converted to 'Sequence'"),
    (None, TypeError, "argument 'pairs': 'NoneType' object cannot be converted to 'Sequence'"),
    ([[b"", b""]], TypeError, "argument 'pairs': 'list' object cannot be converted to 'PyTuple'"),
    ([(b"", "text")], TypeError, "argument 'pairs': "),
    ([(b"", 5)], TypeError, "argument 'pairs': 'int' object cannot be converted to 'Sequence'"),
    ([(b"", [1.5])], TypeError, "argument 'pairs': "),
    ([(b"",)], ValueError, "expected tuple of length 2, but got tuple of length 1"),
    ([(b"", b"", b"")], ValueError, "expected tuple of length 2, but got tuple of length 3"),
    ([(b"", b""), ()], ValueError, "expected tuple of length 2, but got tuple of length 0"),
    ([([256], b"")], OverflowError, "out of range integral type conversion attempted"),
    ([(b"", [0, -1])], OverflowError, "out of range integral type conversion attempted"),
]


@pytest.mark.parametrize("name", BATCHES)
@pytest.mark.parametrize("pairs,exc,text", PAIRS_REFUSALS)
def test_pairs_refused(name, pairs, exc, text):
    with pytest.raises(BaseException) as info:
        BATCHES[name](pairs)
    assert type(info.value) is exc, repr(info.value)
    assert str(info.value).startswith(text), str(info.value)


@pytest.mark.parametrize("name", BATCHES)
def test_pairs_accept_byte_sequences(name, pair):
    baseline, current = pair
    as_bytes = BATCHES[name]([(baseline, current)])
    copied = BATCHES[name]([(bytearray(baseline), list(current)), (tuple(baseline), memoryview(current))])
    if name == "Comparison.batch":
        as_bytes = [repr(c) for c in as_bytes]
        copied = [repr(c) for c in copied]
    assert copied == as_bytes * 2


class ClaimsHugeLength:
    """A sequence whose __len__ promises far more items than it yields."""

    def __init__(self, items, claimed):
        self.items, self.claimed = list(items), claimed

    def __len__(self):
        return self.claimed

    def __getitem__(self, i):
        return self.items[i]


def test_reported_length_is_only_a_hint(pair):
    baseline, current = pair
    expected = korvendi.diff_count_batch([(baseline, current)])
    pairs = ClaimsHugeLength([(ClaimsHugeLength(baseline, 2**40), current)], 10**18)
    assert korvendi.diff_count_batch(pairs) == expected


def test_later_argument_errors_after_pairs():
    with pytest.raises(TypeError, match="^argument 'threshold': "):
        korvendi.diff_count_batch([], threshold=None)
    with pytest.raises(TypeError, match="^argument 'return_diff': "):
        korvendi.compare_batch([], return_diff=1)
    # thumbnail_height is converted even without thumbnail_width.
    with pytest.raises(OverflowError):
        korvendi.compare_batch([], thumbnail_height=-1)
    # pairs comes first: its error wins over a later one.
    with pytest.raises(TypeError, match="^argument 'pairs': "):
        korvendi.diff_count_batch("text", threshold=None)


BATCH_PARAMETERS = {
    korvendi.thumbnail: ("thumbnail()", ["png_bytes", "width", "height"]),
    korvendi.diff_batch: ("diff_batch()", ["pairs", "threshold", "alpha", "include_aa", "diff_color", "aa_color",
                                           "diff_color_alt"]),
    korvendi.diff_count_batch: ("diff_count_batch()", ["pairs", "threshold", "include_aa"]),
    korvendi.ssim_batch: ("ssim_batch()", ["pairs"]),
    korvendi.compare_batch: ("compare_batch()", ["pairs", "threshold", "alpha", "include_aa", "diff_color",
                                                 "aa_color", "diff_color_alt", "return_diff", "thumbnail_width",
                                                 "thumbnail_height"]),
    Comparison.batch: ("Comparison.batch()", ["pairs"]),
}


@pytest.mark.parametrize("fn", BATCH_PARAMETERS, ids=lambda f: f.__name__)
def test_parameter_lists(fn):
    # The parameter at position i, given positionally and by keyword, is named
    # by the matcher before anything is converted.
    shown, params = BATCH_PARAMETERS[fn]
    for i, param in enumerate(params):
        raises_exact(TypeError, f"{shown} got multiple values for argument '{param}'",
                     fn, *([object()] * (i + 1)), **{param: object()})
    takes = f"from 1 to {len(params)}" if len(params) > 1 else "1"
    raises_exact(TypeError, f"{shown} takes {takes} positional arguments but {len(params) + 1} were given",
                 fn, *([object()] * (len(params) + 1)))


def test_explicit_defaults_equal_omitted_ones(pair):
    diff = (0.1, 0.1, False, (255, 0, 0), (255, 255, 0), None)
    assert korvendi.diff_batch([pair]) == korvendi.diff_batch([pair], *diff)
    assert korvendi.diff_count_batch([pair]) == korvendi.diff_count_batch([pair], 0.1, False)
    assert korvendi.compare_batch([pair]) == korvendi.compare_batch([pair], *diff, False, None, None)
    assert korvendi.thumbnail(pair[0]) == korvendi.thumbnail(pair[0], 200, None)


def test_docstrings():
    expected = {
        korvendi.thumbnail: (
            "(png_bytes, width=200, height=None)",
            "Create a lossless WebP thumbnail from a PNG image.\n\n"
            "Scales down to `width`, preserving aspect ratio. If `height` is set,\n"
            "crops from the top after resizing \u2014 useful for fixed-size grid cells.\n"
            "Images already within bounds are re-encoded without resizing."),
        korvendi.diff_batch: (
            "(pairs, threshold=0.1, alpha=0.1, include_aa=False, diff_color=..., aa_color=..., "
            "diff_color_alt=None)",
            "Diff multiple image pairs in parallel."),
        korvendi.diff_count_batch: ("(pairs, threshold=0.1, include_aa=False)",
                                    "Count mismatched pixels for multiple image pairs in parallel."),
        korvendi.ssim_batch: ("(pairs)", "Compute SSIM for multiple image pairs in parallel."),
        korvendi.compare_batch: (
            "(pairs, threshold=0.1, alpha=0.1, include_aa=False, diff_color=..., aa_color=..., "
            "diff_color_alt=None, return_diff=False, thumbnail_width=None, thumbnail_height=None)",
            "Compare multiple image pairs in parallel (diff count + SSIM per pair).\n\n"
            "Batch version of `compare()`. Set `thumbnail_width` to generate a\nthumbnail per pair."),
        Comparison.batch: ("(pairs)", "Decode multiple PNG pairs in parallel."),
    }
    for fn, (signature, doc) in expected.items():
        assert fn.__text_signature__ == signature
        assert fn.__doc__ == doc


# ---- Results --------------------------------------------------------------------------


def test_results_agree_across_callables(pair):
    baseline, current = pair
    pairs = [(baseline, current), (current, current), (png_of(10, 20, 1), png_of(20, 10, 2))]
    diffs = korvendi.diff_batch(pairs, diff_color_alt=(0, 0, 255))
    counts = korvendi.diff_count_batch(pairs)
    scores = korvendi.ssim_batch(pairs)
    plain = korvendi.compare_batch(pairs, diff_color_alt=(0, 0, 255))
    full = korvendi.compare_batch(pairs, diff_color_alt=(0, 0, 255), return_diff=True, thumbnail_width=64)

    assert [c[1:] for c in counts] == [(24, 16), (24, 16), (20, 20)]
    assert counts[0][0] == 10 and counts[1][0] == 0
    assert all(type(s) is float for s in scores) and scores[1] == 1.0 and scores[0] < 1.0
    for d, c, s, p, f, (b, cur) in zip(diffs, counts, scores, plain, full, pairs):
        assert len(d) == 4 and type(d[0]) is bytes and d[0][:8] == b"\x89PNG\r\n\x1a\n"
        assert d[1:] == (c[0],) + c[1:]
        assert p == (c[0], s, c[1], c[2], None, None)
        assert f[:4] == (d[1], s, c[1], c[2])
        assert f[4] == d[0]
        # The thumbnail of the current image at its own size, as thumbnail() makes it.
        assert f[5] == korvendi.thumbnail(cur, 64)
    # The size-mismatched pair: a 20 x 20 canvas, a 20 x 10 thumbnail.
    assert webp_size(full[2][5]) == (20, 10)


def test_thumbnail_requests(pair):
    baseline, current = pair
    wide = png_of(200, 100, 3)
    rows = korvendi.compare_batch([(baseline, current), (baseline, wide)], thumbnail_width=64)
    assert [r[4] for r in rows] == [None, None]
    assert webp_size(rows[0][5]) == (24, 16)
    assert webp_size(rows[1][5]) == (64, 32)
    rows = korvendi.compare_batch([(baseline, wide)], thumbnail_width=64, thumbnail_height=20)
    assert webp_size(rows[0][5]) == (64, 20)
    # A height alone asks for nothing.
    rows = korvendi.compare_batch([(baseline, current)], thumbnail_height=50)
    assert rows[0][4:] == (None, None)
    # Zero limits are refused per pair, so an empty batch passes.
    assert korvendi.compare_batch([], thumbnail_width=0) == []
    raises_exact(ValueError, "thumbnail max_width must be > 0", korvendi.compare_batch, [(baseline, current)],
                 thumbnail_width=0)
    raises_exact(ValueError, "thumbnail max_height must be > 0", korvendi.compare_batch, [(baseline, current)],
                 thumbnail_width=10, thumbnail_height=0)
    # A decoding error comes before the refused request.
    raises_exact(ValueError, decode_error(GARBAGE_PNG), korvendi.compare_batch, [(GARBAGE_PNG, current)],
                 thumbnail_width=0)


def test_comparison_batch_matches_constructor(pair):
    pairs = [pair, (png_of(100, 50, 4), png_of(80, 70, 5)), (png_of(5, 5, 6), png_of(5, 5, 6))]
    made = Comparison.batch(pairs)
    assert len(made) == 3
    for c, (b, cur) in zip(made, pairs):
        ref = Comparison(b, cur)
        assert type(c) is Comparison
        for attr in ("width", "height", "baseline_size", "current_size", "size_mismatch"):
            assert getattr(c, attr) == getattr(ref, attr), attr
        assert repr(c) == repr(ref)
        if hasattr(c, "diff_count"):
            assert c.diff_count() == ref.diff_count()
            assert c.ssim() == ref.ssim()
    assert len({id(c) for c in made}) == 3


@pytest.mark.parametrize("name", BATCHES)
def test_one_bad_pair_raises_its_decode_error(name, pair):
    baseline, current = pair
    garbage, truncated = decode_error(GARBAGE_PNG), decode_error(TRUNCATED_PNG)
    assert garbage != truncated and garbage.startswith("failed to decode PNG: ")
    fn = BATCHES[name]
    raises_exact(ValueError, garbage, fn, [pair, (GARBAGE_PNG, current), pair])
    raises_exact(ValueError, truncated, fn, [pair, pair, (baseline, TRUNCATED_PNG)])
    # Both images bad: the baseline's error.
    raises_exact(ValueError, truncated, fn, [(TRUNCATED_PNG, GARBAGE_PNG)])
    raises_exact(ValueError, garbage, fn, [(GARBAGE_PNG, TRUNCATED_PNG)])


def test_single_worker_raises_first_failing_pair():
    """With one worker the pairs run in input order, so the first bad pair's
    error is the one raised."""
    script = (
        "import sys\n"
        "sys.path.insert(0, sys.argv[1])\n"
        "import korvendi\n"
        "from conftest import encode_png, solid_rgba, GARBAGE_PNG, TRUNCATED_PNG\n"
        "good = encode_png(3, 3, solid_rgba(3, 3))\n"
        "pairs = [(good, good)] * 5 + [(GARBAGE_PNG, good)] + [(good, good)] * 5 + [(good, TRUNCATED_PNG)]\n"
        "msgs = set()\n"
        "for _ in range(20):\n"
        "    try:\n"
        "        korvendi.ssim_batch(pairs)\n"
        "    except ValueError as e:\n"
        "        msgs.add(str(e))\n"
        "print(sorted(msgs))\n"
    )
    env = dict(os.environ, KORVENDI_NUM_THREADS="1")
    out = subprocess.run([sys.executable, "-c", script, os.path.dirname(__file__)], env=env, capture_output=True,
                         text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == repr([decode_error(GARBAGE_PNG)])


def test_input_order_kept_on_large_shuffled_batch():
    rng = random.Random(7)
    sizes = [(w, h) for w in range(1, 21) for h in range(1, 11)]
    rng.shuffle(sizes)
    pngs = {s: png_of(*s, seed=s[0] * 31 + s[1]) for s in sizes}
    # Narrow images are paired with their transposed twin, the others with
    # themselves, so every canvas size tells which pair it came from.
    pairs, expected = [], []
    for w, h in sizes:
        if w <= 10:
            pairs.append((pngs[(w, h)], pngs[(h, w)]))
            expected.append((max(w, h), max(w, h)))
        else:
            pairs.append((pngs[(w, h)], pngs[(w, h)]))
            expected.append((w, h))
    counts = korvendi.diff_count_batch(pairs)
    assert [c[1:] for c in counts] == expected
    rows = korvendi.compare_batch(pairs, thumbnail_width=8)
    assert [r[2:4] for r in rows] == expected
    assert [r[0] for r in rows] == [c[0] for c in counts]
    assert [r[5] for r in rows] == [korvendi.thumbnail(current, 8) for _, current in pairs]
    scores = korvendi.ssim_batch(pairs)
    assert scores == [r[1] for r in rows]
    assert scores[:20] == [korvendi.ssim_batch([p])[0] for p in pairs[:20]]
    made = Comparison.batch(pairs)
    assert [(c.width, c.height) for c in made] == expected


# ---- thumbnail() ------------------------------------------------------------------------


def test_thumbnail():
    data = png_of(100, 50, 8)
    assert webp_size(korvendi.thumbnail(data)) == (100, 50)
    assert webp_size(korvendi.thumbnail(data, 40)) == (40, 20)
    assert webp_size(korvendi.thumbnail(data, 40, 7)) == (40, 7)
    assert webp_size(korvendi.thumbnail(png_bytes=data, height=30)) == (100, 30)
    raises_exact(ValueError, "thumbnail max_width must be > 0", korvendi.thumbnail, data, 0)
    raises_exact(ValueError, "thumbnail max_height must be > 0", korvendi.thumbnail, data, 10, 0)
    raises_exact(ValueError, decode_error(GARBAGE_PNG), korvendi.thumbnail, GARBAGE_PNG, 0)
    with pytest.raises(TypeError, match="^argument 'png_bytes': 'bytearray' object cannot be converted"):
        korvendi.thumbnail(bytearray(data))


# ---- Concurrency -------------------------------------------------------------------------


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")
def test_stress_from_several_threads():
    rng = random.Random(11)
    good = [png_of(w, h, seed=w + h) for w, h in ((6, 6), (8, 5), (5, 9), (12, 4))]
    pairs = [(rng.choice(good), rng.choice(good)) for _ in range(300)]
    clean_pairs = list(pairs)
    for i in rng.sample(range(300), 5):
        pairs[i] = (GARBAGE_PNG, pairs[i][1]) if i % 2 else (pairs[i][0], TRUNCATED_PNG)
    errors = {decode_error(GARBAGE_PNG), decode_error(TRUNCATED_PNG)}
    expected_counts = korvendi.diff_count_batch(clean_pairs)
    expected_scores = korvendi.ssim_batch(clean_pairs)
    calls = [
        (lambda p: korvendi.diff_count_batch(p), expected_counts),
        (lambda p: korvendi.ssim_batch(p), expected_scores),
        (lambda p: [r[:4] for r in korvendi.compare_batch(p, thumbnail_width=4)],
         [(c[0], s, c[1], c[2]) for c, s in zip(expected_counts, expected_scores)]),
        (lambda p: [(c.width, c.height) for c in Comparison.batch(p)], [c[1:] for c in expected_counts]),
    ]
    failures = []

    def worker(seed, rounds):
        local = random.Random(seed)
        for _ in range(rounds):
            fn, expected = local.choice(calls)
            use_bad = local.random() < 0.5
            try:
                got = fn(pairs if use_bad else clean_pairs)
            except ValueError as e:
                if not use_bad or str(e) not in errors:
                    failures.append(("unexpected error", str(e)))
                continue
            if use_bad:
                failures.append(("no error for a bad batch",))
            elif got != expected:
                failures.append(("wrong results",))

    def run(rounds):
        threads = [threading.Thread(target=worker, args=(s, rounds)) for s in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    run(5)  # warm up the pool and the allocator
    gc.collect()
    before = rss_bytes()
    run(60)
    gc.collect()
    grown = rss_bytes() - before
    assert failures == []
    assert grown < 64 * 1024 * 1024, grown
