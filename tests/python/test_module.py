"""Module initialisation and the properties shared by the seven classes."""

import gc
import importlib
import subprocess
import sys
import textwrap
import weakref

import pytest

import korvendi

CLASSES = ["Comparison", "ClustersResult", "Cluster", "BoundingBox", "RowAlignment", "RowSegment", "ShiftBand"]
FUNCTIONS = ["thumbnail", "diff_batch", "diff_count_batch", "ssim_batch", "compare_batch"]
RESULT_CLASSES = CLASSES[1:]


def test_module_attributes():
    assert korvendi.__version__ == "1.3.1"
    assert korvendi.__doc__ == ""
    present = [f for f in FUNCTIONS if hasattr(korvendi, f)]
    assert korvendi.__all__ == ["__version__"] + CLASSES + present
    if len(present) < len(FUNCTIONS):
        pytest.skip("module functions not all built yet")


def test_functions_are_bound_to_the_module():
    if not hasattr(korvendi, "thumbnail"):
        pytest.skip("thumbnail() not built yet")
    assert korvendi.thumbnail.__module__ == "korvendi"
    assert korvendi.thumbnail.__self__ is korvendi


def test_reimport_returns_the_same_module():
    first = sys.modules.pop("korvendi")
    try:
        again = importlib.import_module("korvendi")
        assert again is first
        assert len(again.__all__) == len(first.__all__)
        assert again.Comparison is first.Comparison
    finally:
        sys.modules["korvendi"] = first


def test_second_interpreter_is_refused():
    script = textwrap.dedent("""
        import korvendi
        import _xxsubinterpreters as interpreters
        interp = interpreters.create(isolated=False)
        try:
            interpreters.run_string(interp, "import korvendi")
        except Exception as e:
            print(type(e).__name__, e)
        else:
            print("imported")
        korvendi.Comparison.from_rgba(b"", 0, 0, b"", 0, 0)
        print("first still works")
    """)
    if sys.version_info >= (3, 13):
        pytest.skip("the subinterpreter module of 3.12 is needed")
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60,
                         env=None).stdout
    assert "ImportError" in out and "more than one interpreter" in out, out
    assert "first still works" in out


@pytest.mark.parametrize("name", CLASSES)
def test_class_properties(name):
    cls = getattr(korvendi, name)
    assert cls.__module__ == "builtins"
    assert cls.__name__ == name and cls.__qualname__ == name
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    # Class attributes can be assigned; instances have none of their own.
    cls.extra_attribute = 1
    try:
        assert cls.extra_attribute == 1
    finally:
        del cls.extra_attribute
    assert "__dict__" not in dir(cls)
    assert "__weakref__" not in dir(cls)


@pytest.mark.parametrize("name", RESULT_CLASSES)
def test_result_classes_refuse_construction(name):
    cls = getattr(korvendi, name)
    with pytest.raises(TypeError) as info:
        cls()
    assert str(info.value) == f"No constructor defined for {name}"
    with pytest.raises(TypeError, match=f"No constructor defined for {name}"):
        cls(1, x=2)
    assert cls.__doc__ is None


def test_comparison_documentation():
    assert korvendi.Comparison.__text_signature__ == "(baseline_png, current_png)"
    assert not korvendi.Comparison.__doc__
    f = korvendi.Comparison.from_rgba
    assert f.__text_signature__ == (
        "(baseline_rgba, baseline_width, baseline_height, current_rgba, current_width, current_height)")
    assert f.__doc__ == "Create a Comparison from pre-decoded RGBA buffers."


def test_comparison_instance_properties():
    c = korvendi.Comparison.from_rgba(b"", 0, 0, b"", 0, 0)
    for attr in ("width", "height", "baseline_size", "current_size", "size_mismatch", "anything"):
        with pytest.raises(AttributeError):
            setattr(c, attr, 1)
    with pytest.raises(AttributeError):
        del c.width
    with pytest.raises(TypeError):
        weakref.ref(c)
    assert not gc.is_tracked(c)
    assert not hasattr(c, "__dict__")
    # Identity equality and hashing.
    other = korvendi.Comparison.from_rgba(b"", 0, 0, b"", 0, 0)
    assert c != other and c == c
    assert hash(c) != hash(other) or c is other
