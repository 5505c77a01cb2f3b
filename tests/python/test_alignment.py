"""Row alignment and the shift-aware analyses: row_alignment, aligned_ssim,
aligned_clusters and aligned_diff_image."""

import math
import random
import struct
import sys
import threading

import pytest

from korvendi import Comparison, RowAlignment

from conftest import encode_png, raises_exact

NOT_ALIGNED = "images could not be row-aligned"
FOREIGN = "alignment does not belong to this image pair"
THRESHOLD = "threshold must be in the range [0.0, 1.0]"
ALPHA = "alpha must be in the range [0.0, 1.0]"
RATIO = "max_edit_ratio must be in the range [0.0, 1.0]"

W = 32


def noise_rows(count, seed, width=W):
    rng = random.Random(seed)
    rows = []
    for _ in range(count):
        row = bytearray(rng.randbytes(width * 4))
        row[3::4] = b"\xff" * width
        rows.append(bytes(row))
    return rows


def flat_row(colour, width=W):
    return bytes(colour) * width


def rgba(rows):
    return b"".join(rows)


def comparison(base_rows, cur_rows, width=W):
    return Comparison.from_rgba(rgba(base_rows), width, len(base_rows), rgba(cur_rows), width, len(cur_rows))


def png_size(data):
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    return struct.unpack(">II", data[16:24])


SHIFT_AWARE = ("aligned_ssim", "aligned_clusters", "aligned_diff_image")


@pytest.fixture
def page():
    """40 distinct rows, and the same page with 6 new rows inserted at the top."""
    rows = noise_rows(40, seed=3)
    inserted = [flat_row((200, 30, 30, 255))] * 3 + [flat_row((30, 30, 200, 255))] * 3
    return rows, inserted + rows


# ---- Pushed-down content -----------------------------------------------------------------

def test_pushed_down_content(page):
    base, cur = page
    c = comparison(base, cur)
    a = c.row_alignment()
    assert a.aligned is True
    assert (a.edit_distance, a.inserted_rows, a.deleted_rows, a.changed_rows, a.residual_count) == (6, 6, 0, 0, 0)
    assert [(s.kind, s.baseline_start, s.current_start, s.len) for s in a.segments] == [
        ("insert", 0, 0, 6), ("equal", 0, 6, 40)]
    assert [(b.kind, b.y, b.rows) for b in a.bands] == [("inserted", 0, 6)]

    # The plain analyses see a page that changed everywhere; the shifted ones do not.
    assert c.ssim() < 0.5
    assert len(c.clusters()) > 0
    assert c.aligned_ssim(a) == 1.0
    clusters = c.aligned_clusters(a)
    assert len(clusters) == 0 and clusters.total_clusters == 0 and repr(clusters) == "ClustersResult(0)"
    # In current-image coordinates: the current image's own height.
    assert png_size(c.aligned_diff_image(a)) == (W, 46)


def test_a_real_change_below_a_shift_is_found_in_current_coordinates(page):
    base, cur = page
    cur = list(cur)
    for y in range(30, 34):  # baseline rows 24..27
        cur[y] = flat_row((0, 255, 0, 255))
    c = comparison(base, cur)
    a = c.row_alignment()
    assert a.aligned and a.inserted_rows == 6 and a.changed_rows == 4
    assert a.residual_count > 0
    result = c.aligned_clusters(a)
    assert len(result) == 1
    bbox = result.clusters[0].bbox
    assert bbox.y <= 30 and bbox.y + bbox.height >= 34
    assert c.aligned_ssim(a) < 1.0
    # The alignment's threshold only decides its residual count; the rows it
    # pairs, and so the diff image, are the same.
    loose = c.row_alignment(threshold=1.0)
    assert loose.residual_count == 0
    assert c.aligned_diff_image(a) == c.aligned_diff_image(loose)


def test_deleted_rows_band(page):
    base, _ = page
    cur = base[:10] + base[15:]
    a = comparison(base, cur).row_alignment()
    assert (a.inserted_rows, a.deleted_rows) == (0, 5)
    assert [(b.kind, b.y, b.rows) for b in a.bands] == [("deleted", 10, 5)]
    assert repr(a.bands[0]) == "ShiftBand(kind=deleted, y=10, rows=5)"


# ---- Alignments that failed ------------------------------------------------------------------

def test_different_widths_are_a_result_not_an_error():
    base = rgba(noise_rows(6, seed=1, width=4))
    cur = rgba(noise_rows(6, seed=1, width=5))
    c = Comparison.from_rgba(base, 4, 6, cur, 5, 6)
    a = c.row_alignment()
    assert a.aligned is False
    assert (a.edit_distance, a.inserted_rows, a.deleted_rows, a.changed_rows, a.residual_count) == (0, 0, 0, 0, 0)
    assert a.segments == [] and a.bands == []
    assert repr(a) == "RowAlignment(aligned=False)"
    # Refused also by Comparisons that never computed their fingerprint.
    for name in SHIFT_AWARE:
        fresh = Comparison.from_rgba(base, 4, 6, cur, 5, 6)
        raises_exact(ValueError, NOT_ALIGNED, getattr(fresh, name), a)


def test_exhausted_budget_is_refused_the_same_way(page):
    base, cur = page
    c = comparison(base, cur)
    a = c.row_alignment(max_edit_rows=0)
    assert a.aligned is False and repr(a) == "RowAlignment(aligned=False)"
    for name in SHIFT_AWARE:
        raises_exact(ValueError, NOT_ALIGNED, getattr(c, name), a)
    # A budget large enough aligns.
    assert c.row_alignment(max_edit_rows=6).aligned is True
    assert c.row_alignment(max_edit_ratio=0.0, max_edit_rows=10**6).aligned is False


# ---- Which pair an alignment belongs to --------------------------------------------------------

def test_foreign_alignments_are_refused(page):
    base, cur = page
    a = comparison(base, cur).row_alignment()
    other_content = list(cur)
    other_content[20] = flat_row((1, 2, 3, 255))
    strangers = [
        comparison(base, other_content),        # same sizes, other rows
        comparison(base, cur[:-1]),             # another current height
        comparison(base[1:], cur),              # another baseline height
        comparison(noise_rows(40, 9, width=16), noise_rows(46, 9, width=16), width=16),  # another width
    ]
    for c in strangers:
        for name in SHIFT_AWARE:
            raises_exact(ValueError, FOREIGN, getattr(c, name), a)


def test_alignments_travel_between_comparisons_of_the_same_pngs(page):
    base, cur = page
    base_png = encode_png(W, len(base), rgba(base))
    cur_png = encode_png(W, len(cur), rgba(cur))
    first = Comparison(base_png, cur_png)
    second = Comparison(base_png, cur_png)
    a = first.row_alignment()
    assert second.aligned_ssim(a) == first.aligned_ssim(a) == 1.0
    assert second.aligned_diff_image(a) == first.aligned_diff_image(a)
    assert repr(second.aligned_clusters(a)) == repr(first.aligned_clusters(a))
    b = second.row_alignment()
    assert first.aligned_diff_image(b) == first.aligned_diff_image(a)


# ---- Call order ------------------------------------------------------------------------

def shift_aware_results(c, a):
    clusters = c.aligned_clusters(a, min_pixels=1)
    return (c.aligned_ssim(a), c.aligned_diff_image(a),
            [(repr(x), repr(x.bbox), x.centroid) for x in clusters.clusters], clusters.total_clusters)


def test_call_order_does_not_change_results(page):
    base, cur = page
    cur = list(cur)
    cur[12] = flat_row((9, 9, 9, 255))
    donor = comparison(base, cur).row_alignment()

    analysis_first = comparison(base, cur)
    early = shift_aware_results(analysis_first, donor)
    own = analysis_first.row_alignment()

    alignment_first = comparison(base, cur)
    own_first = alignment_first.row_alignment()
    late = shift_aware_results(alignment_first, own_first)

    assert early == late == shift_aware_results(analysis_first, own) == shift_aware_results(alignment_first, donor)
    assert repr(own) == repr(own_first) == repr(donor)


def test_row_alignment_twice_gives_equal_alignments(page):
    base, cur = page
    c = comparison(base, cur)
    first, second = c.row_alignment(), c.row_alignment()
    assert first is not second
    for name in ("aligned", "edit_distance", "inserted_rows", "deleted_rows", "changed_rows", "residual_count"):
        assert getattr(first, name) == getattr(second, name)
    assert [repr(s) for s in first.segments] == [repr(s) for s in second.segments]
    assert [repr(b) for b in first.bands] == [repr(b) for b in second.bands]
    assert c.aligned_ssim(first) == c.aligned_ssim(second) == 1.0


def test_threads_share_one_fingerprint(page):
    base, cur = page
    a = comparison(base, cur).row_alignment()
    c = comparison(base, cur)
    results = [None] * 6

    def work(i):
        results[i] = (c.aligned_ssim(a), c.aligned_diff_image(a))

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(results))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(r == results[0] for r in results) and results[0][0] == 1.0


# ---- Arguments -------------------------------------------------------------------------

@pytest.fixture
def aligned(page):
    base, cur = page
    c = comparison(base, cur)
    return c, c.row_alignment()


@pytest.fixture
def unaligned():
    c = Comparison.from_rgba(b"\0" * 16, 2, 2, b"\0" * 12, 3, 1)
    return c, c.row_alignment()


@pytest.mark.parametrize("name", SHIFT_AWARE)
@pytest.mark.parametrize("value, type_name", [(None, "NoneType"), ([], "list"), (0, "int")])
def test_alignment_must_be_a_row_alignment(aligned, name, value, type_name):
    c, _ = aligned
    raises_exact(TypeError, f"argument 'alignment': '{type_name}' object cannot be converted to 'RowAlignment'",
                 getattr(c, name), value)


def test_alignment_argument_errors(aligned):
    c, a = aligned
    raises_exact(TypeError, "argument 'alignment': 'Comparison' object cannot be converted to 'RowAlignment'",
                 c.aligned_ssim, c)
    raises_exact(TypeError, "Comparison.aligned_ssim() missing 1 required positional argument: 'alignment'",
                 c.aligned_ssim)
    raises_exact(TypeError, "Comparison.aligned_ssim() takes 1 positional arguments but 2 were given",
                 c.aligned_ssim, a, a)
    raises_exact(TypeError, "Comparison.aligned_clusters() got multiple values for argument 'alignment'",
                 c.aligned_clusters, a, alignment=a)
    raises_exact(TypeError, "Comparison.aligned_diff_image() got an unexpected keyword argument 'shift'",
                 c.aligned_diff_image, a, shift=1)
    assert c.aligned_ssim(alignment=a) == 1.0
    # Through the class, a receiver that is no Comparison is refused.
    for fn, args in ((Comparison.aligned_ssim, (object(), a)), (Comparison.row_alignment, (a,))):
        with pytest.raises(TypeError):
            fn(*args)


def test_row_alignment_argument_order(aligned):
    c, _ = aligned
    for bad in (1.5, -0.1, math.nan, math.inf):
        raises_exact(ValueError, RATIO, c.row_alignment, max_edit_ratio=bad)
    raises_exact(ValueError, THRESHOLD, c.row_alignment, threshold=2.0, max_edit_ratio=1.5)
    raises_exact(ValueError, THRESHOLD, c.row_alignment, threshold=math.nan)
    with pytest.raises(OverflowError):
        c.row_alignment(max_edit_rows=-1)
    with pytest.raises(OverflowError):
        c.row_alignment(threshold=2.0, max_edit_rows=-1)
    with pytest.raises(TypeError) as info:
        c.row_alignment(max_edit_rows=1.5)
    assert str(info.value).startswith("argument 'max_edit_rows': ")
    with pytest.raises(TypeError) as info:
        c.row_alignment(max_edit_ratio=None)
    assert str(info.value).startswith("argument 'max_edit_ratio': ")
    raises_exact(TypeError, "argument 'include_aa': 'int' object cannot be converted to 'PyBool'",
                 c.row_alignment, threshold=5.0, include_aa=1)
    for ok in (0.0, -0.0, 1.0):
        assert c.row_alignment(threshold=ok, max_edit_ratio=ok, max_edit_rows=True) is not None
    assert c.row_alignment(0.1, False, 0.25, 2**64 - 1).aligned is True


def test_shift_aware_range_tests_come_before_the_alignment(aligned, unaligned):
    c, a = aligned
    u, bad = unaligned
    raises_exact(ValueError, THRESHOLD, u.aligned_clusters, bad, threshold=2.0)
    raises_exact(ValueError, THRESHOLD, u.aligned_diff_image, bad, threshold=2.0, alpha=2.0)
    raises_exact(ValueError, ALPHA, u.aligned_diff_image, bad, alpha=2.0)
    raises_exact(ValueError, ALPHA, c.aligned_diff_image, a, alpha=math.nan)
    # Conversions come before range tests, the alignment first of all.
    raises_exact(TypeError, "argument 'alignment': 'NoneType' object cannot be converted to 'RowAlignment'",
                 c.aligned_clusters, None, threshold=2.0)
    raises_exact(TypeError, "argument 'diff_color': 'list' object cannot be converted to 'PyTuple'",
                 c.aligned_diff_image, a, diff_color=[1, 2, 3], alpha=5.0)
    with pytest.raises(OverflowError):
        c.aligned_clusters(a, threshold=2.0, min_pixels=-1)
    # The cluster settings have no range of their own.
    for overlap in (-1.0, math.nan, 7.0):
        assert len(c.aligned_clusters(a, merge_overlap=overlap, merge_gap=3)) == 0
    assert repr(c.aligned_clusters(a, max_clusters=None)) == repr(c.aligned_clusters(a))


def test_diff_image_options_reach_the_image(page):
    base, cur = page
    cur = list(cur)
    cur[20] = flat_row((0, 0, 0, 255))
    c = comparison(base, cur)
    a = c.row_alignment()
    plain = c.aligned_diff_image(a)
    assert c.aligned_diff_image(a, diff_color_alt=None) == plain
    assert c.aligned_diff_image(a, 0.1, 0.1, False, (255, 0, 0), (255, 255, 0), None) == plain
    assert c.aligned_diff_image(a, diff_color=(0, 0, 255)) != plain
    assert c.aligned_diff_image(a, alpha=1.0) != plain


# ---- Result objects -------------------------------------------------------------------

def test_reprs_and_attributes(page):
    base, cur = page
    a = comparison(base, cur).row_alignment()
    assert isinstance(a, RowAlignment)
    assert repr(a) == ("RowAlignment(edit_distance=6, inserted_rows=6, deleted_rows=0, changed_rows=0, "
                       "residual_count=0)")
    assert [repr(s) for s in a.segments] == [
        "RowSegment(kind=insert, baseline_start=0, current_start=0, len=6)",
        "RowSegment(kind=equal, baseline_start=0, current_start=6, len=40)"]
    assert [repr(b) for b in a.bands] == ["ShiftBand(kind=inserted, y=0, rows=6)"]

    for name in ("segments", "bands"):
        first, second = getattr(a, name), getattr(a, name)
        assert type(first) is list and first is not second
        assert all(x is y for x, y in zip(first, second, strict=True))
        first.clear()
        assert len(getattr(a, name)) == len(second)
    # An element outlives the alignment it came from.
    band = a.bands[0]
    del a
    assert repr(band) == "ShiftBand(kind=inserted, y=0, rows=6)"


def test_docstrings_and_signatures():
    assert Comparison.row_alignment.__text_signature__ == (
        "($self, threshold=0.1, include_aa=False, max_edit_ratio=0.25, max_edit_rows=2048)")
    assert Comparison.aligned_ssim.__text_signature__ == "($self, alignment)"
    assert Comparison.aligned_clusters.__text_signature__ == (
        "($self, alignment, threshold=0.1, include_aa=False, min_pixels=16, min_side=0, dilation=4, "
        "max_clusters=None, merge_gap=0, merge_overlap=0.5)")
    assert Comparison.aligned_diff_image.__text_signature__ == (
        "($self, alignment, threshold=0.1, alpha=0.1, include_aa=False, diff_color=..., aa_color=..., "
        "diff_color_alt=None)")
    assert Comparison.row_alignment.__doc__ == (
        "Align the rows of the two images to tell a vertical shift from real changes.\n\n"
        "`aligned` is False when the pair could not be aligned \u2014 the edit budget\n"
        "was exceeded, or the widths differ, since alignment is vertical only.\n"
        "Every other field is then zero or empty.")
    assert Comparison.aligned_ssim.__doc__ == (
        "Compute SSIM over the matched rows only, so a shift does not lower the score.")
    assert Comparison.aligned_clusters.__doc__.startswith("Cluster the changed content, ignoring the shifted rows.\n\n")
    assert Comparison.aligned_clusters.__doc__.endswith("failed or came from another image pair.")
    assert Comparison.aligned_diff_image.__doc__ == (
        "Generate the shift-aware diff image as PNG bytes, in current-image coordinates.")
    names = [n for n in vars(Comparison) if not n.startswith("_")]
    assert names.index("row_alignment") < names.index("aligned_clusters") < names.index("aligned_diff_image") \
        < names.index("aligned_ssim")


def test_the_alignment_is_released_on_every_path(aligned, unaligned):
    c, a = aligned
    u, bad = unaligned
    before = sys.getrefcount(a), sys.getrefcount(bad)
    for _ in range(50):
        c.aligned_ssim(a)
        c.aligned_clusters(a)
        c.aligned_diff_image(a)
        for name in SHIFT_AWARE:
            with pytest.raises(ValueError):
                getattr(u, name)(bad)
            with pytest.raises(ValueError):
                getattr(u, name)(a)
        with pytest.raises(ValueError):
            c.aligned_clusters(a, threshold=2.0)
        with pytest.raises(OverflowError):
            c.aligned_diff_image(a, diff_color=(256, 0, 0))
    assert (sys.getrefcount(a), sys.getrefcount(bad)) == before
