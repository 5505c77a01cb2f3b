"""Comparison construction from PNG bytes and from RGBA buffers, its
attributes and repr."""

import threading

import pytest

from korvendi import Comparison

from conftest import GARBAGE_PNG, TRUNCATED_PNG, encode_png, gradient_rgba, solid_rgba


def value_error(fn, *args):
    with pytest.raises(ValueError) as info:
        fn(*args)
    assert type(info.value) is ValueError
    return str(info.value)


def test_same_size_pngs(png):
    c = Comparison(png(6, 4), png(6, 4, solid_rgba(6, 4)))
    assert (c.width, c.height) == (6, 4)
    assert c.baseline_size == c.current_size == (6, 4)
    assert c.size_mismatch is False
    assert repr(c) == "Comparison(6x4, 24 pixels)"


def test_different_sizes(png):
    c = Comparison(baseline_png=png(100, 50), current_png=png(80, 70))
    assert (c.width, c.height) == (100, 70)
    assert c.baseline_size == (100, 50)
    assert c.current_size == (80, 70)
    assert c.size_mismatch is True
    assert repr(c) == "Comparison(100x70, 7000 pixels)"


@pytest.mark.parametrize("baseline, current", [((100, 50), (100, 60)), ((7, 5), (3, 5)), ((3, 3), (5, 6))])
def test_any_size_difference_is_a_mismatch(png, baseline, current):
    c = Comparison(png(*baseline), png(*current))
    assert c.size_mismatch is True
    assert (c.width, c.height) == (max(baseline[0], current[0]), max(baseline[1], current[1]))


def test_png_and_rgba_construction_agree(png):
    rgba = gradient_rgba(5, 3)
    a = Comparison(encode_png(5, 3, rgba), png(2, 7))
    b = Comparison.from_rgba(rgba, 5, 3, gradient_rgba(2, 7), 2, 7)
    for attr in ("width", "height", "baseline_size", "current_size", "size_mismatch"):
        assert getattr(a, attr) == getattr(b, attr)
    assert repr(a) == repr(b)


def test_decode_errors_baseline_first(png):
    good = png(2, 2)
    truncated_text = value_error(Comparison, TRUNCATED_PNG, good)
    garbage_text = value_error(Comparison, good, GARBAGE_PNG)
    assert truncated_text.startswith("failed to decode PNG: ")
    assert garbage_text.startswith("failed to decode PNG: ")
    assert truncated_text != garbage_text, "fixtures must fail differently"
    assert value_error(Comparison, TRUNCATED_PNG, GARBAGE_PNG) == truncated_text
    assert value_error(Comparison, GARBAGE_PNG, TRUNCATED_PNG) == value_error(Comparison, GARBAGE_PNG, good)
    assert value_error(Comparison, b"", b"").startswith("failed to decode PNG: ")


def test_from_rgba_empty():
    c = Comparison.from_rgba(b"", 0, 0, b"", 0, 0)
    assert (c.width, c.height) == (0, 0)
    assert c.baseline_size == c.current_size == (0, 0)
    assert c.size_mismatch is False
    assert repr(c) == "Comparison(0x0, 0 pixels)"


def test_from_rgba_empty_baseline_and_real_current():
    c = Comparison.from_rgba(b"", 0, 0, bytes(range(24)), 2, 3)
    assert (c.width, c.height) == (2, 3)
    assert c.baseline_size == (0, 0) and c.current_size == (2, 3)
    assert c.size_mismatch is True


def test_zero_area_sides_still_count():
    # 5x0 and 0x3 are both empty buffers; the canvas is 5x3.
    c = Comparison.from_rgba(b"", 5, 0, b"", 0, 3)
    assert (c.width, c.height) == (5, 3)
    assert c.size_mismatch is True


@pytest.mark.parametrize("baseline, current, canvas", [
    ((0, 3), (0, 5), (0, 5)),
    ((0, 5), (0, 3), (0, 5)),
    ((4, 0), (2, 0), (4, 0)),
])
def test_canvas_without_pixels(baseline, current, canvas):
    # The canvas has a zero side, yet the smaller image is still padded to it.
    c = Comparison.from_rgba(b"", *baseline, b"", *current)
    assert (c.width, c.height) == canvas
    assert c.baseline_size == baseline and c.current_size == current
    assert c.size_mismatch is True
    assert repr(c) == f"Comparison({canvas[0]}x{canvas[1]}, 0 pixels)"
    assert c.diff_count(0.0) == 0


@pytest.mark.parametrize("baseline, current, expected", [
    ((b"\0" * 15, 2, 2), (b"\0" * 16, 2, 2), "invalid RGBA buffer length: expected 16 bytes for 2x2, got 15"),
    ((b"\0" * 15, 2, 2), (b"\0" * 3, 1, 1), "invalid RGBA buffer length: expected 16 bytes for 2x2, got 15"),
    ((b"\0" * 16, 2, 2), (b"\0" * 3, 1, 1), "invalid RGBA buffer length: expected 4 bytes for 1x1, got 3"),
    ((b"", 2**32, 2**32), (b"", 0, 0), "image dimensions overflowed"),
    ((b"", 2**31, 2**31), (b"\0", 1, 1), "image dimensions overflowed"),
    ((b"", 0, 0), (b"", 2**64 - 1, 2**64 - 1), "image dimensions overflowed"),
    # Each side alone is empty and valid; the common canvas is too large.
    ((b"", 2**40, 0), (b"", 0, 2**40), "image dimensions overflowed"),
])
def test_from_rgba_errors(baseline, current, expected):
    assert value_error(Comparison.from_rgba, *baseline, *current) == expected


def test_large_repr():
    data = bytes(1920 * 1080 * 4)
    c = Comparison.from_rgba(data, 1920, 1080, data, 1920, 1080)
    assert repr(c) == "Comparison(1920x1080, 2073600 pixels)"


def test_construction_from_many_threads(png):
    # The lock is released while decoding; several threads build at once.
    a, b = png(40, 30), png(30, 40)
    results, errors = [], []

    def work():
        try:
            for _ in range(5):
                results.append(repr(Comparison(a, b)))
                with pytest.raises(ValueError):
                    Comparison(GARBAGE_PNG, b)
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert results == ["Comparison(40x40, 1600 pixels)"] * 20


def test_getters_build_new_tuples():
    c = Comparison.from_rgba(b"\0" * 4, 1, 1, b"\0" * 8, 2, 1)
    assert c.current_size == (2, 1)
    assert c.current_size is not c.current_size
    assert type(c.width) is int and type(c.size_mismatch) is bool


def pad(rgba, width, height, to_width, to_height):
    rows = [rgba[y * width * 4:(y + 1) * width * 4] + bytes((to_width - width) * 4) for y in range(height)]
    return b"".join(rows) + bytes(to_width * 4 * (to_height - height))


@pytest.mark.parametrize("baseline, current", [((10, 5), (8, 7)), ((3, 3), (6, 4)), ((6, 2), (6, 5)), ((0, 0), (2, 3))])
def test_canvases_are_padded_with_transparent_black(baseline, current):
    """A pair of different sizes compares exactly like the same pair padded
    by hand to the common canvas."""
    (bw, bh), (cw, ch) = baseline, current
    w, h = max(bw, cw), max(bh, ch)
    b, c = gradient_rgba(bw, bh, 1), gradient_rgba(cw, ch, 90)
    uneven = Comparison.from_rgba(b, bw, bh, c, cw, ch)
    padded = Comparison.from_rgba(pad(b, bw, bh, w, h), w, h, pad(c, cw, ch, w, h), w, h)
    for threshold in (0.0, 0.05, 0.5):
        assert uneven.diff_count(threshold) == padded.diff_count(threshold)
    assert uneven.diff_image() == padded.diff_image()
