// The six result classes: ClustersResult holding Cluster objects (each with
// its BoundingBox), RowAlignment holding RowSegment and ShiftBand objects.
// Every value is complete when its object is made and never changes.
// All functions here need the interpreter lock; a failure to make an object
// raises the interpreter's error (PythonError) and leaves nothing half-made.
#pragma once

#include <Python.h>

#include <cstdint>
#include <span>
#include <vector>

#include "engine/alignment/align.hpp"
#include "engine/clusters.hpp"
#include "module/frame.hpp"

namespace korvendi::py {

struct RowSegmentValue {
    const char* kind;  // "equal", "replace", "insert", "delete"
    std::uint64_t baseline_start;
    std::uint64_t current_start;
    std::uint64_t len;
};

struct ShiftBandValue {
    std::uint64_t y;
    std::uint64_t rows;
    const char* kind;  // "inserted", "deleted"
};

struct BoundingBoxValue {
    std::uint64_t x;
    std::uint64_t y;
    std::uint64_t width;
    std::uint64_t height;
};

struct ClusterValue {
    Ref bbox;  // a BoundingBox object
    std::uint64_t pixel_count;
    double centroid_x;
    double centroid_y;
    std::uint64_t merged_from;
};

struct ClustersResultValue {
    std::vector<Ref> clusters;  // Cluster objects, largest first
    std::uint64_t total_clusters = 0;
    bool truncated = false;
};

// `aligned` and the counters are read from the record, which the shift-aware
// operations need whole anyway.
struct RowAlignmentValue {
    std::vector<Ref> segments;  // RowSegment objects
    std::vector<Ref> bands;     // ShiftBand objects
    RowAlignmentRecord record;
};

// Lists of records to lists of new objects, in order.
std::vector<Ref> make_row_segment_objects(std::span<const RowSegmentRecord> records);
std::vector<Ref> make_shift_band_objects(std::span<const ShiftBandRecord> records);
std::vector<Ref> clusters_to_objects(std::span<const ClusterRecord> records);

// One value to one new object.
Ref wrap_row_segment(RowSegmentValue value);
Ref wrap_shift_band(ShiftBandValue value);
Ref wrap_bounding_box(BoundingBoxValue value);
Ref wrap_cluster(ClusterValue value);
Ref wrap_clusters_result(ClustersResultValue value);
Ref wrap_row_alignment(RowAlignmentValue value);

// The whole conversions the analysis methods use.
Ref clusters_result_from_record(ClustersResultRecord record);
Ref row_alignment_from_record(RowAlignmentRecord record);

// The record held by a RowAlignment object (after the RowAlignment test).
const RowAlignmentRecord& row_alignment_record(PyObject* alignment);

}  // namespace korvendi::py
