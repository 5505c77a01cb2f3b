"""Shared fixtures: small PNGs written by a minimal encoder, so the tests
depend on nothing but zlib."""

import struct
import zlib

import pytest


def _chunk(kind: bytes, data: bytes) -> bytes:
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def encode_png(width: int, height: int, rgba: bytes) -> bytes:
    """8-bit RGBA PNG, filter 0 on every row."""
    assert len(rgba) == width * height * 4
    stride = width * 4
    raw = b"".join(b"\x00" + rgba[y * stride:(y + 1) * stride] for y in range(height))
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + _chunk(b"IHDR", header) + _chunk(b"IDAT", zlib.compress(raw))
            + _chunk(b"IEND", b""))


def solid_rgba(width: int, height: int, colour=(10, 20, 30, 255)) -> bytes:
    return bytes(colour) * (width * height)


def gradient_rgba(width: int, height: int, seed: int = 0) -> bytes:
    return bytes(((x * 7 + y * 13 + seed) % 256 if c < 3 else 255)
                 for y in range(height) for x in range(width) for c in range(4))


@pytest.fixture
def png():
    """png(width, height, rgba=None) -> PNG bytes."""
    def make(width, height, rgba=None):
        return encode_png(width, height, rgba if rgba is not None else gradient_rgba(width, height))
    return make


def raises_exact(exc_type, message, fn, *args, **kwargs):
    """Calls fn and checks it raises exactly exc_type (no subclass) with exactly
    this message; returns the exception."""
    with pytest.raises(BaseException) as info:
        fn(*args, **kwargs)
    assert type(info.value) is exc_type, repr(info.value)
    assert str(info.value) == message
    return info.value


# A PNG signature followed by nothing, and bytes that are no PNG at all: the
# decoder reports the two differently.
TRUNCATED_PNG = b"\x89PNG\r\n\x1a\n"
GARBAGE_PNG = b"this is not a png file at all"


@pytest.fixture
def bad_pngs():
    return TRUNCATED_PNG, GARBAGE_PNG


def has(owner, name):
    return hasattr(owner, name)
