"""The six result classes, as the analysis methods hand them out. The
class-level properties are in test_module.py."""

import pytest

import korvendi
from korvendi import Comparison

from conftest import solid_rgba


def with_method(obj, name):
    return getattr(obj, name)


def blotches(width, height, spots, colour=(255, 255, 255, 255)):
    data = bytearray(solid_rgba(width, height, (0, 0, 0, 255)))
    for (x, y) in spots:
        i = (y * width + x) * 4
        data[i:i + 4] = bytes(colour)
    return bytes(data)


@pytest.fixture
def spotted():
    w, h = 60, 40
    base = solid_rgba(w, h, (0, 0, 0, 255))
    cur = blotches(w, h, [(10, 10), (11, 10), (40, 30)])
    return Comparison.from_rgba(base, w, h, cur, w, h)


def test_clusters_result(spotted):
    result = with_method(spotted, "clusters")()
    assert type(result).__name__ == "ClustersResult"
    assert len(result) == len(result.clusters) == result.total_clusters == 2
    assert result.truncated is False
    assert repr(result) == "ClustersResult(2)"
    first = result.clusters[0]
    assert first.pixel_count >= result.clusters[1].pixel_count
    assert first.bbox is first.bbox
    assert type(first.bbox).__name__ == "BoundingBox"
    assert result.clusters is not result.clusters
    assert [id(c) for c in result.clusters] == [id(c) for c in result.clusters]
    taken = result.clusters
    taken.clear()
    assert len(result.clusters) == 2
    bbox = first.bbox
    assert repr(bbox) == f"BoundingBox(x={bbox.x}, y={bbox.y}, width={bbox.width}, height={bbox.height})"
    cx, cy = first.centroid
    assert repr(first) == (f"Cluster(pixel_count={first.pixel_count}, centroid=({cx:.1f}, {cy:.1f}), "
                           f"merged_from={first.merged_from})")
    with pytest.raises(AttributeError):
        first.bbox = None
    with pytest.raises(AttributeError):
        result.truncated = True
    with pytest.raises(TypeError):
        iter(result)
    with pytest.raises(TypeError):
        result[0]


def test_cluster_repr_rounds_ties_to_even():
    # Four pixels whose centroid is exactly (12.25, 3.75).
    w, h = 20, 10
    spotted = blotches(w, h, [(11, 4), (12, 4), (13, 3), (13, 4)])
    c = Comparison.from_rgba(solid_rgba(w, h, (0, 0, 0, 255)), w, h, spotted, w, h)
    (cluster,) = c.clusters(min_pixels=1, dilation=0).clusters
    assert cluster.centroid == (12.25, 3.75)
    assert repr(cluster) == "Cluster(pixel_count=4, centroid=(12.2, 3.8), merged_from=1)"


def test_truncated_and_empty_clusters(spotted):
    clusters = with_method(spotted, "clusters")
    truncated = clusters(max_clusters=1)
    assert repr(truncated) == "ClustersResult(1 of 2, truncated)"
    same = Comparison.from_rgba(b"\0" * 16, 2, 2, b"\0" * 16, 2, 2)
    empty = same.clusters()
    assert empty.clusters == [] and len(empty) == 0 and repr(empty) == "ClustersResult(0)"


def test_bbox_outlives_its_cluster(spotted):
    result = with_method(spotted, "clusters")()
    bbox = result.clusters[0].bbox
    expected = repr(bbox)
    del result
    assert repr(bbox) == expected


def test_row_alignment_objects():
    w = 8
    rows = [bytes([r * 20 % 256, r, 255 - r, 255]) * w for r in range(10)]
    base = b"".join(rows)
    cur = b"".join(rows[:4] + [bytes([7, 7, 7, 255]) * w] * 2 + rows[4:])
    c = Comparison.from_rgba(base, w, 10, cur, w, 12)
    alignment = with_method(c, "row_alignment")()
    assert alignment.aligned is True
    assert repr(alignment) == (
        f"RowAlignment(edit_distance={alignment.edit_distance}, inserted_rows={alignment.inserted_rows}, "
        f"deleted_rows={alignment.deleted_rows}, changed_rows={alignment.changed_rows}, "
        f"residual_count={alignment.residual_count})")
    assert alignment.inserted_rows == 2
    segments = alignment.segments
    assert segments is not alignment.segments
    assert [id(s) for s in segments] == [id(s) for s in alignment.segments]
    kinds = [s.kind for s in segments]
    assert "insert" in kinds and set(kinds) <= {"equal", "replace", "insert", "delete"}
    insert = segments[kinds.index("insert")]
    assert repr(insert) == (f"RowSegment(kind=insert, baseline_start={insert.baseline_start}, "
                            f"current_start={insert.current_start}, len={insert.len})")
    band = alignment.bands[0]
    assert band.kind == "inserted"
    assert repr(band) == f"ShiftBand(kind=inserted, y={band.y}, rows={band.rows})"
    with pytest.raises(TypeError):
        len(alignment)
    with pytest.raises(AttributeError):
        alignment.aligned = False


def test_unaligned_row_alignment():
    c = Comparison.from_rgba(b"\0" * 16, 2, 2, b"\0" * 12, 3, 1)
    alignment = with_method(c, "row_alignment")()
    assert alignment.aligned is False
    assert repr(alignment) == "RowAlignment(aligned=False)"
    assert alignment.segments == [] and alignment.bands == []
    assert alignment.edit_distance == 0


def test_result_classes_are_exported():
    for name in ("ClustersResult", "Cluster", "BoundingBox", "RowAlignment", "RowSegment", "ShiftBand"):
        assert getattr(korvendi, name).__name__ == name
