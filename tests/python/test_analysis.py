"""The analysis methods of Comparison: counts, SSIM, diff image, clusters and
thumbnails, their argument handling and their agreement with independent
computations."""

import io
import math
import threading

import pytest

import korvendi
from korvendi import Comparison

from conftest import encode_png, gradient_rgba, raises_exact, solid_rgba

np = pytest.importorskip("numpy")
Image = pytest.importorskip("PIL.Image")

THRESHOLD_RANGE = "threshold must be in the range [0.0, 1.0]"
ALPHA_RANGE = "alpha must be in the range [0.0, 1.0]"
NAN = float("nan")


def from_arrays(base, cur):
    """A Comparison of two H x W x 4 uint8 arrays."""
    (bh, bw), (ch, cw) = base.shape[:2], cur.shape[:2]
    return Comparison.from_rgba(base.tobytes(), bw, bh, cur.tobytes(), cw, ch)


def decode(data):
    img = Image.open(io.BytesIO(data))
    img.load()
    return img


def random_opaque(rng, h, w):
    img = rng.integers(0, 256, size=(h, w, 4), dtype=np.uint8)
    img[..., 3] = 255
    return img


def sparse_change(rng, base, fraction):
    """A copy of `base` with about `fraction` of its pixels given new random
    opaque colours, and the mask of the pixels whose colour really changed."""
    cur = base.copy()
    h, w = base.shape[:2]
    picked = rng.random((h, w)) < fraction
    cur[picked, :3] = rng.integers(0, 256, size=(int(picked.sum()), 3), dtype=np.uint8)
    changed = (cur != base).any(axis=2)
    return cur, changed


def grey_fade(base, alpha):
    """The faded grey of every baseline pixel, as the diff image paints
    unchanged content."""
    r, g, b, a = (base[..., c].astype(np.float64) for c in range(4))
    y = (0.29889531 * r + 0.58662247 * g) + 0.11448223 * b
    v = (a / 255.0) * ((y - 255.0) * alpha) + 255.0
    return np.trunc(np.clip(v, 0.0, 255.0)).astype(np.uint8)


@pytest.fixture
def everywhere():
    """A pair that differs in every one of its 48 pixels (black against white)."""
    w, h = 8, 6
    return Comparison.from_rgba(solid_rgba(w, h, (0, 0, 0, 255)), w, h, solid_rgba(w, h, (255, 255, 255, 255)), w, h)


@pytest.fixture
def speckled():
    rng = np.random.default_rng(5)
    base = random_opaque(rng, 40, 50)
    cur, _ = sparse_change(rng, base, 0.2)
    return from_arrays(base, cur)


# ---- Method table, docstrings, receivers ------------------------------------------

DOCS = {
    "diff_count": ("($self, threshold=0.1, include_aa=False)", "Count differing pixels."),
    "diff_count_capped": ("($self, max_diffs, threshold=0.1, include_aa=False)",
                          "Count differing pixels with early exit."),
    "ssim": ("($self)", "Compute SSIM (structural similarity) score."),
    "clusters": ("($self, threshold=0.1, include_aa=False, min_pixels=16, min_side=0, dilation=4, "
                 "max_clusters=None, merge_gap=0, merge_overlap=0.5)",
                 "Compute connected-component clusters of differing pixels."),
    "diff_image": ("($self, threshold=0.1, alpha=0.1, include_aa=False, diff_color=..., aa_color=..., "
                   "diff_color_alt=None)", "Generate the diff image as PNG bytes."),
    "current_thumbnail": ("($self, width=200, height=None, min_width=None, min_height=None)",
                          "Generate a lossless WebP thumbnail of the current image.\n\n"
                          "When scaling would make either dimension smaller than `min_width` /\n"
                          "`min_height`, the original is top-left cropped instead (no upscaling)."),
    "baseline_thumbnail": ("($self, width=200, height=None, min_width=None, min_height=None)",
                           "Generate a lossless WebP thumbnail of the baseline image."),
}


def test_method_table_order_and_docstrings():
    order = ["diff_count", "diff_count_capped", "ssim", "clusters", "diff_image", "row_alignment",
             "aligned_clusters", "aligned_diff_image", "aligned_ssim", "current_thumbnail", "baseline_thumbnail"]
    listed = [name for name in Comparison.__dict__ if name in order]
    assert listed == order
    for name, (text_signature, doc) in DOCS.items():
        m = getattr(Comparison, name)
        assert m.__text_signature__ == text_signature, name
        assert m.__doc__ == doc, name


@pytest.mark.parametrize("name", list(DOCS))
def test_receiver_must_be_a_comparison(name):
    with pytest.raises(TypeError):
        getattr(Comparison, name)(object())


def test_parsing_errors_come_first(speckled):
    raises_exact(TypeError, "Comparison.diff_count_capped() missing 1 required positional argument: 'max_diffs'",
                 speckled.diff_count_capped)
    raises_exact(TypeError, "Comparison.diff_count_capped() missing 1 required positional argument: 'max_diffs'",
                 speckled.diff_count_capped, threshold=5.0)
    raises_exact(TypeError, "Comparison.diff_count() takes from 0 to 2 positional arguments but 3 were given",
                 speckled.diff_count, 0.1, False, 1)
    raises_exact(TypeError, "Comparison.clusters() got an unexpected keyword argument 'gap'",
                 speckled.clusters, threshold=7.0, gap=1)
    raises_exact(TypeError, "Comparison.diff_image() got multiple values for argument 'threshold'",
                 speckled.diff_image, 0.1, threshold=0.2)
    raises_exact(TypeError, "Comparison.current_thumbnail() takes from 0 to 4 positional arguments but 5 were given",
                 speckled.current_thumbnail, 1, 2, 3, 4, 5)


# Every parameter list, name by name and position by position: giving the
# parameter at position i both positionally and by keyword names it in the
# matcher's error, before any conversion runs.
PARAMETERS = {
    "diff_count": ["threshold", "include_aa"],
    "diff_count_capped": ["max_diffs", "threshold", "include_aa"],
    "clusters": ["threshold", "include_aa", "min_pixels", "min_side", "dilation", "max_clusters", "merge_gap",
                 "merge_overlap"],
    "diff_image": ["threshold", "alpha", "include_aa", "diff_color", "aa_color", "diff_color_alt"],
    "row_alignment": ["threshold", "include_aa", "max_edit_ratio", "max_edit_rows"],
    "aligned_ssim": ["alignment"],
    "aligned_clusters": ["alignment", "threshold", "include_aa", "min_pixels", "min_side", "dilation",
                         "max_clusters", "merge_gap", "merge_overlap"],
    "aligned_diff_image": ["alignment", "threshold", "alpha", "include_aa", "diff_color", "aa_color",
                           "diff_color_alt"],
    "current_thumbnail": ["width", "height", "min_width", "min_height"],
    "baseline_thumbnail": ["width", "height", "min_width", "min_height"],
}


@pytest.mark.parametrize("name", list(PARAMETERS))
def test_parameter_lists(speckled, name):
    method = getattr(speckled, name)
    params = PARAMETERS[name]
    for i, param in enumerate(params):
        raises_exact(TypeError, f"Comparison.{name}() got multiple values for argument '{param}'",
                     method, *([object()] * (i + 1)), **{param: object()})
    required = 1 if params[0] in ("max_diffs", "alignment") else 0
    takes = str(len(params)) if required == len(params) else f"from {required} to {len(params)}"
    raises_exact(TypeError, f"Comparison.{name}() takes {takes} positional arguments but {len(params) + 1} were "
                 "given", method, *([object()] * (len(params) + 1)))


def test_explicit_defaults_equal_omitted_ones(speckled):
    diff = (0.1, 0.1, False, (255, 0, 0), (255, 255, 0), None)
    cluster = (0.1, False, 16, 0, 4, None, 0, 0.5)
    assert speckled.diff_count() == speckled.diff_count(0.1, False)
    assert speckled.diff_count_capped(5) == speckled.diff_count_capped(5, 0.1, False)
    assert speckled.diff_image() == speckled.diff_image(*diff)
    assert repr(speckled.clusters()) == repr(speckled.clusters(*cluster))
    assert repr(speckled.row_alignment()) == repr(speckled.row_alignment(0.1, False, 0.25, 2048))
    for name in ("current_thumbnail", "baseline_thumbnail"):
        assert getattr(speckled, name)(8) == getattr(speckled, name)(8, None, None, None)
        assert getattr(speckled, name)() == getattr(speckled, name)(200)
    shifted = from_arrays(np.zeros((6, 4, 4), np.uint8) + 255,
                          np.concatenate([np.zeros((1, 4, 4), np.uint8), np.zeros((6, 4, 4), np.uint8) + 255]))
    alignment = shifted.row_alignment()
    assert alignment.aligned
    assert shifted.aligned_diff_image(alignment) == shifted.aligned_diff_image(alignment, *diff)
    assert repr(shifted.aligned_clusters(alignment, min_pixels=1)) == repr(
        shifted.aligned_clusters(alignment, 0.1, False, 1, 0, 4, None, 0, 0.5))


def test_ssim_takes_no_arguments(speckled):
    for args, kwargs in (((1,), {}), ((None,), {}), ((), {"x": 1})):
        with pytest.raises(TypeError):
            speckled.ssim(*args, **kwargs)


# ---- Counts ----------------------------------------------------------------------------

def test_capped_count_with_zero_cap_compares_nothing(everywhere):
    assert everywhere.diff_count() == 48
    assert everywhere.diff_count_capped(0) == 0
    assert everywhere.diff_count_capped(max_diffs=0, threshold=0.0, include_aa=True) == 0
    # The range test still runs; a negative cap fails in its conversion first.
    raises_exact(ValueError, THRESHOLD_RANGE, everywhere.diff_count_capped, 0, 2.0)
    with pytest.raises(OverflowError):
        everywhere.diff_count_capped(-1, 2.0)
    with pytest.raises(OverflowError):
        everywhere.diff_count_capped(2**64, 2.0)


@pytest.mark.parametrize("threshold, include_aa", [(0.1, False), (0.0, False), (0.0, True), (0.3, True)])
def test_capped_count_against_the_full_count(speckled, threshold, include_aa):
    total = speckled.diff_count(threshold, include_aa)
    assert total > 20
    for cap in (total + 1, total + 1000, 2**64 - 1):
        assert speckled.diff_count_capped(cap, threshold, include_aa) == total
    for cap in (1, 2, total // 2, total - 1, total):
        got = speckled.diff_count_capped(cap, threshold=threshold, include_aa=include_aa)
        assert cap <= got <= total


@pytest.mark.parametrize("call", [
    lambda c, t: c.diff_count(t),
    lambda c, t: c.diff_count_capped(3, t),
    lambda c, t: c.clusters(t),
    lambda c, t: c.diff_image(t),
], ids=["diff_count", "diff_count_capped", "clusters", "diff_image"])
def test_threshold_bounds(everywhere, call):
    for ok in (0.0, -0.0, 1.0, 0, True):
        call(everywhere, ok)
    for bad in (NAN, -1e-300, 1.0000000000000002, math.inf, -math.inf, 2.0):
        raises_exact(ValueError, THRESHOLD_RANGE, call, everywhere, bad)


def test_threshold_one_counts_nothing(everywhere):
    assert everywhere.diff_count(1.0) == 0
    assert everywhere.diff_count_capped(5, 1.0) == 0
    assert len(everywhere.clusters(1.0)) == 0


def test_conversions_precede_range_tests(everywhere):
    raises_exact(TypeError, "argument 'include_aa': 'int' object cannot be converted to 'PyBool'",
                 everywhere.clusters, threshold=5.0, include_aa=1)
    raises_exact(TypeError, "argument 'include_aa': 'int' object cannot be converted to 'PyBool'",
                 everywhere.diff_count, 5.0, 1)
    with pytest.raises(OverflowError):
        everywhere.clusters(threshold=NAN, min_pixels=-1)
    with pytest.raises(TypeError) as info:
        everywhere.clusters(threshold=NAN, merge_overlap="x")
    assert str(info.value).startswith("argument 'merge_overlap': ")
    raises_exact(TypeError, "argument 'diff_color': 'list' object cannot be converted to 'PyTuple'",
                 everywhere.diff_image, threshold=2.0, diff_color=[0, 0, 0])


# ---- Diff image ------------------------------------------------------------------------

def test_diff_image_range_tests(everywhere):
    raises_exact(ValueError, THRESHOLD_RANGE, everywhere.diff_image, threshold=2.0, alpha=-1.0)
    raises_exact(ValueError, ALPHA_RANGE, everywhere.diff_image, alpha=1.5)
    raises_exact(ValueError, ALPHA_RANGE, everywhere.diff_image, alpha=NAN)
    for ok in (0.0, -0.0, 1.0):
        everywhere.diff_image(alpha=ok)


def test_diff_color_alt_none_is_omission(speckled):
    assert speckled.diff_image(diff_color_alt=None) == speckled.diff_image()
    assert speckled.diff_image(0.1, 0.1, False, (255, 0, 0), (255, 255, 0), None) == speckled.diff_image()
    assert speckled.diff_image(diff_color_alt=(0, 0, 255)) != speckled.diff_image()


@pytest.mark.parametrize("h, w", [(37, 53), (512, 512)], ids=["small", "parallel"])
@pytest.mark.parametrize("alpha, alt", [(0.1, None), (0.55, (0, 64, 255)), (1.0, (1, 2, 3)), (0.0, None)])
def test_diff_image_matches_an_independent_computation(h, w, alpha, alt):
    """Opaque images at threshold 0 with anti-aliased pixels counted: a pixel
    is counted exactly when its colour changed, painted the alternative colour
    when the baseline was the brighter one, and every other pixel is the grey
    fade of the baseline."""
    rng = np.random.default_rng(h * 1000 + w + int(alpha * 100))
    base = random_opaque(rng, h, w)
    cur, changed = sparse_change(rng, base, 0.05)
    cmp = from_arrays(base, cur)
    diff_color = (200, 10, 30)
    png = cmp.diff_image(threshold=0.0, alpha=alpha, include_aa=True, diff_color=diff_color,
                         aa_color=(9, 9, 9), diff_color_alt=alt)
    img = decode(png)
    assert img.format == "PNG" and img.mode == "RGB" and img.size == (w, h)
    got = np.asarray(img)

    expected = np.repeat(grey_fade(base, alpha)[..., None], 3, axis=2)
    expected[changed] = diff_color
    if alt is not None:
        d = base[..., :3].astype(np.float64) - cur[..., :3].astype(np.float64)
        y = (0.29889531 * d[..., 0] + 0.58662247 * d[..., 1]) + 0.11448223 * d[..., 2]
        expected[changed & (y > 0)] = alt
    np.testing.assert_array_equal(got, expected)
    assert cmp.diff_count(0.0, True) == int(changed.sum())


def test_diff_image_paints_counted_pixels_and_fades_the_rest():
    rng = np.random.default_rng(17)
    base = random_opaque(rng, 60, 70)
    cur, changed = sparse_change(rng, base, 0.1)
    cmp = from_arrays(base, cur)
    got = np.asarray(decode(cmp.diff_image(threshold=0.1, diff_color=(255, 0, 0), aa_color=(255, 255, 0))))
    fade = np.repeat(grey_fade(base, 0.1)[..., None], 3, axis=2)
    red = (got == (255, 0, 0)).all(axis=2) & changed
    yellow = (got == (255, 255, 0)).all(axis=2) & changed
    faded = (got == fade).all(axis=2)
    np.testing.assert_array_equal(faded[~changed], True)
    assert (red | yellow | faded).all()
    assert int(red.sum()) == cmp.diff_count(0.1) > 0


def test_diff_image_of_identical_images_is_all_grey():
    base = np.asarray(Image.new("RGBA", (9, 7), (255, 0, 0, 255)))
    got = np.asarray(decode(from_arrays(base, base).diff_image(threshold=0.0, alpha=1.0)))
    assert (got == 76).all()


# ---- Clusters ----------------------------------------------------------------------------

def spots_pair():
    base = np.zeros((40, 60, 4), dtype=np.uint8)
    base[..., 3] = 255
    cur = base.copy()
    cur[5:9, 5:9, :3] = 255      # 16 pixels
    cur[30:35, 40:46, :3] = 255  # 30 pixels
    cur[20, 20, :3] = 255        # 1 pixel
    return from_arrays(base, cur)


def summary(result):
    return (result.total_clusters, result.truncated,
            [(c.pixel_count, c.merged_from, c.centroid,
              (c.bbox.x, c.bbox.y, c.bbox.width, c.bbox.height)) for c in result.clusters])


def test_clusters_settings_reach_the_engine():
    cmp = spots_pair()
    default = cmp.clusters()
    assert summary(default) == summary(cmp.clusters(max_clusters=None))
    # Differing pixels grow by the dilation: the lone pixel becomes 9 x 9.
    assert [c.pixel_count for c in default.clusters] == [182, 144, 81]
    result = cmp.clusters(dilation=0)
    assert [c.pixel_count for c in result.clusters] == [30, 16]
    big = result.clusters[0]
    assert (big.bbox.x, big.bbox.y, big.bbox.width, big.bbox.height) == (40, 30, 6, 5)
    assert big.centroid == (42.5, 32.0)
    assert [c.pixel_count for c in cmp.clusters(0.1, False, 1, 0, 0).clusters] == [30, 16, 1]
    capped = cmp.clusters(dilation=0, max_clusters=1)
    assert capped.truncated is True and len(capped) == 1 and capped.total_clusters == 2
    assert [c.pixel_count for c in cmp.clusters(dilation=0, min_side=5).clusters] == [30]


@pytest.mark.parametrize("overlap, merged", [(-1.0, True), (0.0, True), (0.5, False), (NAN, False),
                                             (2.0, False), (-math.inf, True)])
def test_merge_overlap_takes_any_float(overlap, merged):
    """The two boxes share neither rows nor columns, so only an overlap ratio
    of at most 0 lets them merge across the gap."""
    result = spots_pair().clusters(dilation=0, merge_gap=100, merge_overlap=overlap)
    assert result.total_clusters == 2
    if merged:
        assert [(c.pixel_count, c.merged_from) for c in result.clusters] == [(46, 2)]
    else:
        assert [(c.pixel_count, c.merged_from) for c in result.clusters] == [(30, 1), (16, 1)]


# ---- SSIM ------------------------------------------------------------------------------

def luma(img):
    r, g, b = (img[..., c].astype(np.float64) for c in range(3))
    return (r * 0.299 + g * 0.587) + b * 0.114


def smooth_pair(rng, h, w):
    """Two smooth, correlated opaque images: bilinear blow-ups of coarse noise."""
    def smooth():
        coarse = rng.random((h // 8 + 2, w // 8 + 2, 3))
        ys, xs = np.linspace(0, coarse.shape[0] - 1.001, h), np.linspace(0, coarse.shape[1] - 1.001, w)
        y0, x0 = ys.astype(int), xs.astype(int)
        fy, fx = (ys - y0)[:, None, None], (xs - x0)[None, :, None]
        c = coarse
        v = ((c[y0][:, x0] * (1 - fx) + c[y0][:, x0 + 1] * fx) * (1 - fy)
             + (c[y0 + 1][:, x0] * (1 - fx) + c[y0 + 1][:, x0 + 1] * fx) * fy)
        return v
    a = smooth()
    b = 0.8 * a + 0.2 * smooth()
    out = []
    for v in (a, b):
        img = np.full((h, w, 4), 255, dtype=np.uint8)
        img[..., :3] = np.round(v * 255).astype(np.uint8)
        out.append(img)
    return out


def test_ssim_agrees_with_scikit_image():
    """Box windows of 11 mirrored at the border: scikit-image scores the same
    per-pixel values when given the planes mirror-padded by 5 (it crops 5
    pixels of border before averaging)."""
    metrics = pytest.importorskip("skimage.metrics")
    rng = np.random.default_rng(3)
    base, cur = smooth_pair(rng, 61, 83)
    x, y = (np.pad(luma(i), 5, mode="reflect") for i in (base, cur))
    expected = metrics.structural_similarity(x, y, win_size=11, gaussian_weights=False,
                                             use_sample_covariance=False, data_range=255)
    got = from_arrays(base, cur).ssim()
    assert 0.3 < got < 0.999
    assert got == pytest.approx(expected, abs=1e-7)


def test_ssim_of_a_small_canvas_is_one_global_window():
    rng = np.random.default_rng(8)
    base, cur = random_opaque(rng, 10, 30), random_opaque(rng, 10, 30)
    x, y = luma(base).ravel(), luma(cur).ravel()
    mx, my = x.mean(), y.mean()
    vx, vy, cxy = ((x - mx) ** 2).mean(), ((y - my) ** 2).mean(), ((x - mx) * (y - my)).mean()
    raw = ((2 * mx * my + 6.5025) * (2 * cxy + 58.5225)) / ((mx * mx + my * my + 6.5025) * (vx + vy + 58.5225))
    assert from_arrays(base, cur).ssim() == pytest.approx(min(max(raw, 0.0), 1.0), abs=1e-12)


def test_ssim_of_identical_images_is_one():
    rng = np.random.default_rng(1)
    for h, w in ((40, 30), (3, 5)):
        img = random_opaque(rng, h, w)
        assert from_arrays(img, img).ssim() == 1.0
    assert Comparison.from_rgba(b"", 0, 0, b"", 0, 0).ssim() == 1.0


# ---- Thumbnails ----------------------------------------------------------------------------

@pytest.fixture
def uneven():
    """A white 40 x 30 baseline and a gradient 20 x 50 current image: a 40 x 50 canvas."""
    base_rgba = solid_rgba(40, 30, (255, 255, 255, 255))
    cur_rgba = gradient_rgba(20, 50, 3)
    base_png, cur_png = encode_png(40, 30, base_rgba), encode_png(20, 50, cur_rgba)
    return Comparison(base_png, cur_png), base_png, cur_png, cur_rgba


def rgb_of(rgba, w, h):
    return np.frombuffer(rgba, dtype=np.uint8).reshape(h, w, 4)[..., :3]


def test_current_thumbnail_uses_the_current_image_at_its_own_size(uneven):
    cmp, _, cur_png, cur_rgba = uneven
    img = decode(cmp.current_thumbnail())
    assert img.format == "WEBP" and img.size == (20, 50)
    np.testing.assert_array_equal(np.asarray(img.convert("RGB")), rgb_of(cur_rgba, 20, 50))
    for width, height in ((200, None), (10, None), (10, 7), (200, 3)):
        assert cmp.current_thumbnail(width, height) == korvendi.thumbnail(cur_png, width, height)
    assert decode(cmp.current_thumbnail(10)).size == (10, 25)
    assert decode(cmp.current_thumbnail(10, 7)).size == (10, 7)


def test_current_thumbnail_of_an_even_pair_is_that_of_its_png():
    rgba = gradient_rgba(30, 12, 9)
    cur_png = encode_png(30, 12, rgba)
    cmp = Comparison(encode_png(30, 12, gradient_rgba(30, 12, 1)), cur_png)
    for width, height in ((200, None), (15, 4), (7, None)):
        assert cmp.current_thumbnail(width=width, height=height) == korvendi.thumbnail(cur_png, width, height)


def test_baseline_thumbnail_covers_the_canvas(uneven):
    cmp, base_png, _, _ = uneven
    img = decode(cmp.baseline_thumbnail())
    assert img.size == (40, 50)
    got = np.asarray(img.convert("RGB"))
    assert (got[:30] == 255).all()
    assert (got[30:] == 0).all()
    assert decode(korvendi.thumbnail(base_png, 20)).size == (20, 15)
    assert decode(cmp.baseline_thumbnail(20)).size == (20, 25)
    even = Comparison(base_png, base_png)
    assert even.baseline_thumbnail(20, 10) == korvendi.thumbnail(base_png, 20, 10)


def test_thumbnail_minimums_crop_instead_of_scaling():
    rgba = gradient_rgba(100, 40, 2)
    cmp = Comparison.from_rgba(rgba, 100, 40, rgba, 100, 40)
    for method in (cmp.current_thumbnail, cmp.baseline_thumbnail):
        assert decode(method(50)).size == (50, 20)
        cropped = decode(method(50, min_height=30))
        assert cropped.size == (50, 40)
        np.testing.assert_array_equal(np.asarray(cropped.convert("RGB")), rgb_of(rgba, 100, 40)[:, :50])
        assert decode(method(50, 25, min_width=60)).size == (50, 25)
        assert method(50, min_width=None, min_height=None) == method(50)


@pytest.mark.parametrize("name", ["current_thumbnail", "baseline_thumbnail"])
def test_thumbnail_limits(uneven, name):
    method = getattr(uneven[0], name)
    raises_exact(ValueError, "thumbnail max_width must be > 0", method, 0)
    raises_exact(ValueError, "thumbnail max_height must be > 0", method, height=0)
    raises_exact(ValueError, "thumbnail max_width must be > 0", method, 0, 0)
    with pytest.raises(TypeError) as info:
        method(None)
    assert str(info.value).startswith("argument 'width': ")
    with pytest.raises(OverflowError):
        method(-1)
    with pytest.raises(OverflowError):
        method(10, min_width=-1)
    assert method(height=None) == method()


# ---- Threads ------------------------------------------------------------------------------

def test_threads_share_one_comparison():
    rng = np.random.default_rng(23)
    base = random_opaque(rng, 450, 600)  # above the size at which the engine goes parallel
    cur, _ = sparse_change(rng, base, 0.01)
    cur[100:140, 200:260, :3] = 0
    cmp = from_arrays(base, cur)
    calls = {
        "diff_count": lambda: cmp.diff_count(),
        "diff_count_capped": lambda: cmp.diff_count_capped(10**9, 0.05),
        "ssim": lambda: cmp.ssim(),
        "diff_image": lambda: cmp.diff_image(),
        "clusters": lambda: summary(cmp.clusters(min_pixels=100)),
        "current_thumbnail": lambda: cmp.current_thumbnail(),
        "baseline_thumbnail": lambda: cmp.baseline_thumbnail(120, 40),
    }
    expected = {name: call() for name, call in calls.items()}
    failures = []
    start = threading.Barrier(6)

    def worker(offset):
        try:
            start.wait()
            names = list(calls)
            for i in range(len(names) * 2):
                name = names[(i + offset) % len(names)]
                if calls[name]() != expected[name]:
                    failures.append(name)
        except BaseException as e:  # noqa: BLE001 - reported below
            failures.append(repr(e))

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


# ---- Reference counts and memory ------------------------------------------------------------

def test_calls_leak_nothing():
    import sys
    if not sys.platform.startswith("linux"):
        pytest.skip("reads /proc")

    def rss():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * 4096

    rng = np.random.default_rng(31)
    base = random_opaque(rng, 64, 96)
    cur, _ = sparse_change(rng, base, 0.1)
    cmp = from_arrays(base, cur)
    colour, sentinel = (1, 2, 3), "sentinel"

    def rounds(n):
        for _ in range(n):
            cmp.diff_count(0.1, True)
            cmp.diff_count_capped(5)
            cmp.ssim()
            cmp.diff_image(diff_color=colour, diff_color_alt=colour)
            summary(cmp.clusters(min_pixels=1))
            cmp.current_thumbnail(50, 20)
            cmp.baseline_thumbnail(min_width=10)
            for call in (lambda: cmp.diff_count(sentinel), lambda: cmp.diff_image(alpha=2.0, aa_color=colour),
                         lambda: cmp.clusters(max_clusters=-1), lambda: cmp.current_thumbnail(0),
                         lambda: cmp.diff_count_capped(sentinel), lambda: Comparison.ssim(sentinel)):
                try:
                    call()
                except (TypeError, ValueError, OverflowError):
                    pass

    rounds(30)
    counts = [sys.getrefcount(o) for o in (cmp, colour, sentinel, None, True)]
    before = rss()
    rounds(500)
    assert [sys.getrefcount(o) for o in (cmp, colour, sentinel, None, True)] == counts
    assert rss() - before < 16 * 1024 * 1024
