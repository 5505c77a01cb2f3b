"""Argument matching, conversion kinds, the argument prefix and the entry
guard, exercised through the constructors (and through the analysis methods
and module functions once they exist)."""

import pytest

import korvendi
from korvendi import Comparison

from conftest import encode_png, raises_exact, solid_rgba

PIXEL = b"\x01\x02\x03\xff"
ONE = (PIXEL, 1, 1, PIXEL, 1, 1)


# ---- Matching ------------------------------------------------------------------------

@pytest.mark.parametrize("call, message", [
    (lambda: Comparison(),
     "Comparison.__new__() missing 2 required positional arguments: 'baseline_png' and 'current_png'"),
    (lambda: Comparison(b""),
     "Comparison.__new__() missing 1 required positional argument: 'current_png'"),
    (lambda: Comparison(current_png=b""),
     "Comparison.__new__() missing 1 required positional argument: 'baseline_png'"),
    (lambda: Comparison.from_rgba(b""),
     "Comparison.from_rgba() missing 5 required positional arguments: 'baseline_width', 'baseline_height', "
     "'current_rgba', 'current_width', and 'current_height'"),
    (lambda: Comparison.from_rgba(b"", 0, current_width=0),
     "Comparison.from_rgba() missing 3 required positional arguments: 'baseline_height', 'current_rgba', "
     "and 'current_height'"),
    (lambda: Comparison(b"", b"", b""),
     "Comparison.__new__() takes 2 positional arguments but 3 were given"),
    (lambda: Comparison.from_rgba(*ONE, 7),
     "Comparison.from_rgba() takes 6 positional arguments but 7 were given"),
    (lambda: Comparison(b"", baseline_png=b""),
     "Comparison.__new__() got multiple values for argument 'baseline_png'"),
    (lambda: Comparison(b"", b"", size=1),
     "Comparison.__new__() got an unexpected keyword argument 'size'"),
    # An unknown keyword is reported before a missing argument.
    (lambda: Comparison(size=1),
     "Comparison.__new__() got an unexpected keyword argument 'size'"),
    # Matching comes before any conversion.
    (lambda: Comparison("not bytes", b"", extra=None),
     "Comparison.__new__() got an unexpected keyword argument 'extra'"),
    # Keyword names must match exactly.
    (lambda: Comparison.from_rgba(*ONE[:5], Current_Height=1),
     "Comparison.from_rgba() got an unexpected keyword argument 'Current_Height'"),
])
def test_matching_errors(call, message):
    raises_exact(TypeError, message, call)


def test_keywords_in_any_order_and_mixed_with_positionals():
    c = Comparison.from_rgba(PIXEL, 1, current_height=1, current_width=1, baseline_height=1, current_rgba=PIXEL)
    assert c.width == 1 and c.height == 1


def test_optional_parameters_in_messages():
    thumbnail = getattr(korvendi, "thumbnail", None)
    if thumbnail is None:
        pytest.skip("thumbnail() not built yet")
    raises_exact(TypeError, "thumbnail() missing 1 required positional argument: 'png_bytes'", thumbnail)
    raises_exact(TypeError, "thumbnail() takes from 1 to 3 positional arguments but 4 were given",
                 thumbnail, b"", 1, 2, 3)
    raises_exact(TypeError, "thumbnail() got multiple values for argument 'png_bytes'", thumbnail, b"", png_bytes=b"")


# ---- Conversions through the constructors --------------------------------------------

@pytest.mark.parametrize("value, name", [
    ("text", "str"), (bytearray(b"x"), "bytearray"), (memoryview(b"x"), "memoryview"), (None, "NoneType"),
    ([1, 2], "list"),
])
def test_bytes_kind_refusals(value, name):
    raises_exact(TypeError, f"argument 'baseline_png': '{name}' object cannot be converted to 'PyBytes'",
                 Comparison, value, b"")
    raises_exact(TypeError, f"argument 'current_rgba': '{name}' object cannot be converted to 'PyBytes'",
                 Comparison.from_rgba, PIXEL, 1, 1, value, 1, 1)


def test_bytes_subclass_accepted():
    class B(bytes):
        pass
    c = Comparison.from_rgba(B(PIXEL), 1, 1, B(PIXEL), 1, 1)
    assert c.size_mismatch is False


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.mark.parametrize("value", [1, True, Index(1)])
def test_count_kind_accepts_ints_bools_and_index(value):
    c = Comparison.from_rgba(PIXEL, value, 1, PIXEL, 1, value)
    assert c.baseline_size == (1, 1)


@pytest.mark.parametrize("value", [-1, 2**64, -(2**70)])
def test_count_out_of_range_is_overflow_without_prefix(value):
    with pytest.raises(OverflowError) as info:
        Comparison.from_rgba(PIXEL, value, 1, PIXEL, 1, 1)
    assert type(info.value) is OverflowError
    assert not str(info.value).startswith("argument")


@pytest.mark.parametrize("value", [None, 1.0, "1", Index(1.5)])
def test_count_wrong_type_is_prefixed_type_error(value):
    with pytest.raises(TypeError) as info:
        Comparison.from_rgba(PIXEL, 1, value, PIXEL, 1, 1)
    assert str(info.value).startswith("argument 'baseline_height': ")


def test_largest_count_converts():
    # 2**64 - 1 is a valid size; the RGBA rule then refuses it.
    raises_exact(ValueError, "image dimensions overflowed", Comparison.from_rgba, b"", 2**64 - 1, 2, b"", 0, 0)


def test_first_failing_argument_wins_and_later_ones_are_not_examined():
    touched = []

    class Spy:
        def __index__(self):
            touched.append(True)
            return 1

    with pytest.raises(OverflowError):
        Comparison.from_rgba(PIXEL, -1, Spy(), PIXEL, Spy(), Spy())
    assert touched == []
    raises_exact(TypeError, "argument 'baseline_rgba': 'str' object cannot be converted to 'PyBytes'",
                 Comparison.from_rgba, "x", -1, None, None, None, None)


def test_prefix_keeps_the_cause_of_the_replaced_error():
    root = KeyError("root")

    class Bad:
        def __index__(self):
            raise TypeError("inner text") from root

    with pytest.raises(TypeError) as info:
        Comparison.from_rgba(PIXEL, Bad(), 1, PIXEL, 1, 1)
    assert str(info.value) == "argument 'baseline_width': inner text"
    assert info.value.__cause__ is root


def test_prefix_only_for_exact_type_error():
    class MyTypeError(TypeError):
        pass

    class Bad:
        def __index__(self):
            raise MyTypeError("own")

    with pytest.raises(MyTypeError) as info:
        Comparison.from_rgba(PIXEL, Bad(), 1, PIXEL, 1, 1)
    assert str(info.value) == "own"

    class Fails:
        def __index__(self):
            raise ValueError("plain")

    raises_exact(ValueError, "plain", Comparison.from_rgba, PIXEL, Fails(), 1, PIXEL, 1, 1)


# ---- Engine errors, internal faults, memory ------------------------------------------

def internal_fault():
    """A canvas of 2**61 pixels passes the RGBA rule but its byte size does
    not fit the address space: a broken invariant, raised as the internal
    fault."""
    with pytest.raises(BaseException) as info:
        Comparison.from_rgba(b"", 2**31, 0, b"", 0, 2**30)
    return info.value


def test_internal_fault_is_not_an_exception():
    fault = internal_fault()
    assert not isinstance(fault, Exception)
    assert type(fault).__bases__ == (BaseException,)
    assert str(fault) == "canvas size exceeds the address space"
    assert fault.args == ("canvas size exceeds the address space",)
    assert type(fault).__name__ not in korvendi.__dict__
    # One class for the process.
    assert type(internal_fault()) is type(fault)


def test_internal_fault_from_a_conversion_continues_as_fault():
    fault_type = type(internal_fault())

    class Faulty:
        def __index__(self):
            raise fault_type("deep text")

    with pytest.raises(BaseException) as info:
        Comparison.from_rgba(PIXEL, Faulty(), 1, PIXEL, 1, 1)
    assert type(info.value) is fault_type
    assert str(info.value) == "deep text"


def test_refused_allocation_is_memory_error():
    with pytest.raises(MemoryError):
        Comparison.from_rgba(b"", 2**30, 0, b"", 0, 2**30)


def test_engine_errors_are_value_errors():
    raises_exact(ValueError, "invalid RGBA buffer length: expected 4 bytes for 1x1, got 3",
                 Comparison.from_rgba, b"abc", 1, 1, PIXEL, 1, 1)


# ---- Kinds reached through the Comparison methods ------------------------------------

@pytest.fixture
def comparison():
    data = solid_rgba(4, 4)
    return Comparison.from_rgba(data, 4, 4, data, 4, 4)


def method(obj, name):
    return getattr(obj, name)


def test_bool_kind(comparison):
    diff_count = method(comparison, "diff_count")
    raises_exact(TypeError, "argument 'include_aa': 'int' object cannot be converted to 'PyBool'",
                 diff_count, include_aa=1)
    raises_exact(TypeError, "argument 'include_aa': 'NoneType' object cannot be converted to 'PyBool'",
                 diff_count, include_aa=None)
    assert diff_count(include_aa=True) == 0
    np = pytest.importorskip("numpy")
    assert diff_count(include_aa=np.bool_(True)) == 0


def numpy_named(name, **namespace):
    """A class that passes for a numpy bool scalar type by its names alone."""
    return type(name, (), {"__module__": "numpy", **namespace})


def test_numpy_bool_rule(comparison):
    diff_count = method(comparison, "diff_count")
    assert diff_count(include_aa=numpy_named("bool_", __bool__=lambda self: True)()) == 0
    assert diff_count(include_aa=numpy_named("bool", __bool__=lambda self: False)()) == 0
    raises_exact(TypeError,
                 "argument 'include_aa': object of type '<class 'numpy.bool_'>' does not define a '__bool__' "
                 "conversion", diff_count, include_aa=numpy_named("bool_")())
    raises_exact(TypeError, "argument 'include_aa': 'int' object cannot be converted to 'PyBool'",
                 diff_count, include_aa=numpy_named("bool", __bool__=lambda self: 1)())
    # Only the two names count, and only in the numpy module.
    raises_exact(TypeError, "argument 'include_aa': 'int8' object cannot be converted to 'PyBool'",
                 diff_count, include_aa=numpy_named("int8", __bool__=lambda self: True)())
    other = type("bool_", (), {"__module__": "numpyx", "__bool__": lambda self: True})
    raises_exact(TypeError, "argument 'include_aa': 'bool_' object cannot be converted to 'PyBool'",
                 diff_count, include_aa=other())


def test_texts_with_lone_surrogates_still_give_the_type_error(comparison):
    """A keyword name, an error text or a type name that has no UTF-8 form is
    quoted with U+FFFD in its place, never turned into a UnicodeEncodeError."""
    class Bad:
        def __index__(self):
            raise TypeError("bad \udc80 text")

    odd = type("Odd", (), {})
    odd.__qualname__ = "Odd\udc80"
    lost = "\ufffd" * 3  # the three bytes of the surrogate, each unreadable
    raises_exact(TypeError, f"Comparison.diff_count() got an unexpected keyword argument '{lost}'",
                 comparison.diff_count, **{"\udc80": 1})
    raises_exact(TypeError, f"Comparison.__new__() got an unexpected keyword argument 'x{lost}'",
                 Comparison, **{"x\udc80": 1})
    raises_exact(TypeError, f"argument 'baseline_width': bad {lost} text", Comparison.from_rgba, PIXEL, Bad(), 1,
                 PIXEL, 1, 1)
    raises_exact(TypeError, f"argument 'baseline_png': 'Odd{lost}' object cannot be converted to 'PyBytes'",
                 Comparison, odd(), b"")


def test_prefixed_error_chains_to_the_exception_being_handled(comparison):
    diff_count = method(comparison, "diff_count")
    handled = KeyError("handled")
    try:
        raise handled
    except KeyError:
        with pytest.raises(TypeError) as info:
            diff_count(threshold=None)
    assert str(info.value).startswith("argument 'threshold': ")
    assert info.value.__context__ is handled
    assert info.value.__cause__ is None


def test_float_kind_and_threshold_range(comparison):
    diff_count = method(comparison, "diff_count")
    with pytest.raises(TypeError) as info:
        diff_count(threshold=None)
    assert str(info.value).startswith("argument 'threshold': ")
    for ok in (-0.0, 0.0, 1.0, 0, 1, True):
        assert diff_count(threshold=ok) == 0
    for bad in (float("nan"), 1.0000000000000002, -1e-300, float("inf")):
        raises_exact(ValueError, "threshold must be in the range [0.0, 1.0]", diff_count, threshold=bad)
    with pytest.raises(OverflowError):
        diff_count(threshold=10**400)


def test_colour_kind(comparison):
    diff_image = method(comparison, "diff_image")
    raises_exact(TypeError, "argument 'diff_color': 'list' object cannot be converted to 'PyTuple'",
                 diff_image, diff_color=[1, 2, 3], alpha=5.0)
    raises_exact(ValueError, "expected tuple of length 3, but got tuple of length 2", diff_image, diff_color=(1, 2))
    raises_exact(OverflowError, "out of range integral type conversion attempted", diff_image, diff_color=(1, 256, 0))
    raises_exact(OverflowError, "out of range integral type conversion attempted", diff_image, aa_color=(-1, 0, 0))
    with pytest.raises(TypeError) as info:
        diff_image(diff_color=(1, 1.5, 0))
    assert str(info.value).startswith("argument 'diff_color': ")
    raises_exact(ValueError, "threshold must be in the range [0.0, 1.0]", diff_image, threshold=2.0, alpha=-1.0)
    raises_exact(ValueError, "alpha must be in the range [0.0, 1.0]", diff_image, alpha=1.5)
    assert diff_image(diff_color_alt=None) == diff_image()


def test_optional_count_kind():
    thumbnail = getattr(korvendi, "thumbnail", None)
    if thumbnail is None:
        pytest.skip("thumbnail() not built yet")
    data = encode_png(4, 4, solid_rgba(4, 4))
    assert thumbnail(data, 200, None) == thumbnail(data)
    with pytest.raises(TypeError) as info:
        thumbnail(data, None)
    assert str(info.value).startswith("argument 'width': ")
    with pytest.raises(OverflowError):
        thumbnail(data, -1)


def test_pairs_kind():
    batch = getattr(korvendi, "ssim_batch", None)
    if batch is None:
        pytest.skip("ssim_batch() not built yet")
    assert batch([]) == []
    assert batch(()) == []

    def gen():
        yield (b"", b"")

    for bad in ("text", gen(), [[b"", b""]], [(b"", "text")], {1: 2}):
        with pytest.raises(TypeError) as info:
            batch(bad)
        assert str(info.value).startswith("argument 'pairs': "), str(info.value)
    raises_exact(ValueError, "expected tuple of length 2, but got tuple of length 1", batch, [(b"",)])
    raises_exact(ValueError, "expected tuple of length 2, but got tuple of length 3", batch, [(b"", b"", b"")])
    with pytest.raises(OverflowError):
        batch([([256], b"")])
    data = encode_png(2, 2, solid_rgba(2, 2))
    assert batch([(data, bytearray(data)), (list(data), data)]) == [1.0, 1.0]


def test_alignment_kind(comparison):
    aligned_ssim = method(comparison, "aligned_ssim")
    raises_exact(TypeError, "argument 'alignment': 'NoneType' object cannot be converted to 'RowAlignment'",
                 aligned_ssim, None)


def test_receiver_test(comparison):
    with pytest.raises(TypeError):
        Comparison.diff_count(object())
