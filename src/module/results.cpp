/*
 * Gives the six read-only result classes their Python face: a getter table and a repr for each,
 * turned into heap types by build_result_type, plus the functions that turn engine records into
 * values and wrap them in instances. Every getter and repr goes through getter(), which checks the
 * receiver's class before reading its stored value, so the tables can point at plain template
 * instantiations. Nested objects are made once, at conversion time. A Cluster holds its
 * BoundingBox object, and the two container results hold lists of objects already made, so
 * repeated reads hand back the same inner objects.
 */
#include "module/results.hpp"

#include <charconv>
#include <cstddef>
#include <string>
#include <utility>

#include "module/types.hpp"

namespace korvendi::py {

namespace {

std::string dec(std::uint64_t v) { return std::to_string(v); }

// Fixed point, one decimal, nearest to the exact binary value (ties to even).
std::string one_decimal(double v) {
    // 400 bytes hold any double in fixed notation: the largest finite one has 309 integer digits,
    // plus sign, point and the one decimal.
    char buf[400];
    auto result = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 1);
    // to_chars writes no terminating NUL, so the text is the range up to result.ptr. For example,
    // 0.15 is stored just below 0.15 and prints as "0.1", while 12.25 is an exact tie and prints
    // as "12.2".
    return std::string(buf, result.ptr);
}

// A new list holding the stored objects themselves.
Ref list_of(const std::vector<Ref>& items) {
    // Each read builds a fresh list, so changing it does not change the result object, though the
    // items themselves are shared. PyList_SetItem steals the reference it gets, so each item goes
    // in as a new reference taken from the stored pointer and released, and the vector keeps its
    // own.
    Ref list = made(PyList_New(static_cast<Py_ssize_t>(items.size())));
    for (std::size_t i = 0; i < items.size(); ++i)
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), Ref::borrow(items[i].get()).release());
    return list;
}

// Shared body of every getter and repr. The receiver is checked against id before its value is
// read, so a getter reached through another type raises TypeError instead of reading foreign
// memory. The Ref that read returns is released to the caller as the new reference.
template <class Value, class F>
PyObject* getter(PyObject* self, ClassId id, F&& read) {
    return entry([&] {
        Ref receiver = borrow_instance(self, id);
        return read(value_of<Value>(receiver.get())).release();
    });
}

// Getters of the plain fields: the field's offset inside the value.
template <class Value, std::uint64_t Value::*Field, ClassId Id>
PyObject* get_uint(PyObject* self, void*) {
    // Each class and field pair gets its own instantiation, which gives a plain function pointer
    // for the getter table; the void* closure is unused.
    return getter<Value>(self, Id, [](const Value& v) { return new_uint(v.*Field); });
}

template <class Value, ClassId Id>
PyObject* get_kind(PyObject* self, void*) {
    // kind is a C string fixed when the value was made, so each read makes a new str from it.
    return getter<Value>(self, Id, [](const Value& v) { return new_str(v.kind); });
}

template <class Value, ClassId Id, class F>
PyObject* repr_of(PyObject* self, F&& text) {
    return getter<Value>(self, Id, [&](const Value& v) { return new_str(text(v)); });
}

// ---- RowSegment ----------------------------------------------------------------

PyGetSetDef kRowSegmentGetters[] = {
    {"kind", get_kind<RowSegmentValue, ClassId::RowSegment>, nullptr, "", nullptr},
    {"baseline_start", get_uint<RowSegmentValue, &RowSegmentValue::baseline_start, ClassId::RowSegment>, nullptr,
     "", nullptr},
    {"current_start", get_uint<RowSegmentValue, &RowSegmentValue::current_start, ClassId::RowSegment>, nullptr, "",
     nullptr},
    {"len", get_uint<RowSegmentValue, &RowSegmentValue::len, ClassId::RowSegment>, nullptr, "", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* row_segment_repr(PyObject* self) {
    // kind is printed bare, e.g. RowSegment(kind=equal, baseline_start=0, current_start=3,
    // len=12). The chain starts from std::string because kind is a const char*, and a literal and
    // a pointer can't be joined with +.
    return repr_of<RowSegmentValue, ClassId::RowSegment>(self, [](const RowSegmentValue& v) {
        return std::string("RowSegment(kind=") + v.kind + ", baseline_start=" + dec(v.baseline_start) +
               ", current_start=" + dec(v.current_start) + ", len=" + dec(v.len) + ")";
    });
}

// ---- ShiftBand -----------------------------------------------------------------

PyGetSetDef kShiftBandGetters[] = {
    {"y", get_uint<ShiftBandValue, &ShiftBandValue::y, ClassId::ShiftBand>, nullptr, "", nullptr},
    {"rows", get_uint<ShiftBandValue, &ShiftBandValue::rows, ClassId::ShiftBand>, nullptr, "", nullptr},
    {"kind", get_kind<ShiftBandValue, ClassId::ShiftBand>, nullptr, "", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* shift_band_repr(PyObject* self) {
    // The fields print in a different order from the getter table, e.g. ShiftBand(kind=inserted,
    // y=40, rows=8).
    return repr_of<ShiftBandValue, ClassId::ShiftBand>(self, [](const ShiftBandValue& v) {
        return std::string("ShiftBand(kind=") + v.kind + ", y=" + dec(v.y) + ", rows=" + dec(v.rows) + ")";
    });
}

// ---- BoundingBox ---------------------------------------------------------------

PyGetSetDef kBoundingBoxGetters[] = {
    {"x", get_uint<BoundingBoxValue, &BoundingBoxValue::x, ClassId::BoundingBox>, nullptr, "", nullptr},
    {"y", get_uint<BoundingBoxValue, &BoundingBoxValue::y, ClassId::BoundingBox>, nullptr, "", nullptr},
    {"width", get_uint<BoundingBoxValue, &BoundingBoxValue::width, ClassId::BoundingBox>, nullptr, "", nullptr},
    {"height", get_uint<BoundingBoxValue, &BoundingBoxValue::height, ClassId::BoundingBox>, nullptr, "", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* bounding_box_repr(PyObject* self) {
    return repr_of<BoundingBoxValue, ClassId::BoundingBox>(self, [](const BoundingBoxValue& v) {
        // No std::string start is needed here: dec returns one, so the first + already yields a
        // std::string.
        return "BoundingBox(x=" + dec(v.x) + ", y=" + dec(v.y) + ", width=" + dec(v.width) +
               ", height=" + dec(v.height) + ")";
    });
}

// ---- Cluster -------------------------------------------------------------------

using ClusterObject = Instance<ClusterValue>;
// offsetof in kClusterMembers is only well defined for standard-layout types, so the build stops
// if ClusterValue loses that property.
static_assert(std::is_standard_layout_v<ClusterValue>);

PyObject* get_centroid(PyObject* self, void*) {
    // Each read builds a new (x, y) tuple of floats from the stored centroid.
    return getter<ClusterValue>(self, ClassId::Cluster, [](const ClusterValue& v) {
        return new_tuple(new_float(v.centroid_x), new_float(v.centroid_y));
    });
}

PyGetSetDef kClusterGetters[] = {
    {"pixel_count", get_uint<ClusterValue, &ClusterValue::pixel_count, ClassId::Cluster>, nullptr, "", nullptr},
    {"centroid", get_centroid, nullptr, "", nullptr},
    {"merged_from", get_uint<ClusterValue, &ClusterValue::merged_from, ClassId::Cluster>, nullptr, "", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// `bbox` is a read-only object member: the same BoundingBox on every read.
PyMemberDef kClusterMembers[] = {
    {"bbox", Py_T_OBJECT_EX, static_cast<Py_ssize_t>(offsetof(ClusterObject, value) + offsetof(ClusterValue, bbox)),
     Py_READONLY, ""},
    {nullptr, 0, 0, 0, nullptr},
};

PyObject* cluster_repr(PyObject* self) {
    return repr_of<ClusterValue, ClassId::Cluster>(self, [](const ClusterValue& v) {
        // bbox is left out of the repr, e.g. Cluster(pixel_count=40, centroid=(3.5, 7.0),
        // merged_from=1).
        return "Cluster(pixel_count=" + dec(v.pixel_count) + ", centroid=(" + one_decimal(v.centroid_x) + ", " +
               one_decimal(v.centroid_y) + "), merged_from=" + dec(v.merged_from) + ")";
    });
}

// ---- ClustersResult ------------------------------------------------------------

PyObject* get_clusters(PyObject* self, void*) {
    // Hands back the stored Cluster objects in a new list, in the order they were stored at
    // conversion.
    return getter<ClustersResultValue>(self, ClassId::ClustersResult,
                                       [](const ClustersResultValue& v) { return list_of(v.clusters); });
}

PyObject* get_truncated(PyObject* self, void*) {
    return getter<ClustersResultValue>(self, ClassId::ClustersResult,
                                       [](const ClustersResultValue& v) { return new_bool(v.truncated); });
}

// total_clusters is stored apart from the list, so it can differ from len(clusters), as the
// truncated repr shows.
PyGetSetDef kClustersResultGetters[] = {
    {"clusters", get_clusters, nullptr, "", nullptr},
    {"total_clusters",
     get_uint<ClustersResultValue, &ClustersResultValue::total_clusters, ClassId::ClustersResult>, nullptr, "",
     nullptr},
    {"truncated", get_truncated, nullptr, "", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* clusters_result_repr(PyObject* self) {
    return repr_of<ClustersResultValue, ClassId::ClustersResult>(self, [](const ClustersResultValue& v) {
        // For example, 5 kept of 12 with truncated set gives ClustersResult(5 of 12, truncated);
        // otherwise only the list length is shown, as in ClustersResult(5).
        if (v.truncated) return "ClustersResult(" + dec(v.clusters.size()) + " of " + dec(v.total_clusters) + ", truncated)";
        return "ClustersResult(" + dec(v.clusters.size()) + ")";
    });
}

// Backs len() through Py_mp_length, so len(result) is the number of clusters held, not
// total_clusters.
Py_ssize_t clusters_result_len(PyObject* self) {
    return entry_length([&] {
        Ref receiver = borrow_instance(self, ClassId::ClustersResult);
        return static_cast<Py_ssize_t>(value_of<ClustersResultValue>(receiver.get()).clusters.size());
    });
}

// ---- RowAlignment --------------------------------------------------------------

PyObject* get_aligned(PyObject* self, void*) {
    // aligned has no field of its own and comes from the record, so this getter and the repr read
    // the same flag.
    return getter<RowAlignmentValue>(self, ClassId::RowAlignment,
                                     [](const RowAlignmentValue& v) { return new_bool(v.record.aligned); });
}

PyObject* get_segments(PyObject* self, void*) {
    return getter<RowAlignmentValue>(self, ClassId::RowAlignment,
                                     [](const RowAlignmentValue& v) { return list_of(v.segments); });
}

PyObject* get_bands(PyObject* self, void*) {
    return getter<RowAlignmentValue>(self, ClassId::RowAlignment,
                                     [](const RowAlignmentValue& v) { return list_of(v.bands); });
}

template <std::uint64_t RowAlignmentRecord::*Field>
PyObject* get_counter(PyObject* self, void*) {
    return getter<RowAlignmentValue>(self, ClassId::RowAlignment,
                                     [](const RowAlignmentValue& v) { return new_uint(v.record.*Field); });
}

PyGetSetDef kRowAlignmentGetters[] = {
    {"aligned", get_aligned, nullptr, "", nullptr},
    {"edit_distance", get_counter<&RowAlignmentRecord::edit_distance>, nullptr, "", nullptr},
    {"inserted_rows", get_counter<&RowAlignmentRecord::inserted_rows>, nullptr, "", nullptr},
    {"deleted_rows", get_counter<&RowAlignmentRecord::deleted_rows>, nullptr, "", nullptr},
    {"changed_rows", get_counter<&RowAlignmentRecord::changed_rows>, nullptr, "", nullptr},
    {"residual_count", get_counter<&RowAlignmentRecord::residual_count>, nullptr, "", nullptr},
    {"segments", get_segments, nullptr, "", nullptr},
    {"bands", get_bands, nullptr, "", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* row_alignment_repr(PyObject* self) {
    // The return type is spelled out because one branch returns a string literal and the other a
    // std::string, which deduction would reject. An unaligned result shows only aligned=False,
    // whatever its counters hold.
    return repr_of<RowAlignmentValue, ClassId::RowAlignment>(self, [](const RowAlignmentValue& value) -> std::string {
        const RowAlignmentRecord& r = value.record;
        if (!r.aligned) return "RowAlignment(aligned=False)";
        return "RowAlignment(edit_distance=" + dec(r.edit_distance) + ", inserted_rows=" + dec(r.inserted_rows) +
               ", deleted_rows=" + dec(r.deleted_rows) + ", changed_rows=" + dec(r.changed_rows) +
               ", residual_count=" + dec(r.residual_count) + ")";
    });
}

template <class Value>
PyObject* build_result_type(ClassId id, PyGetSetDef* getters, reprfunc repr, std::vector<PyType_Slot> extra = {}) {
    std::vector<PyType_Slot> slots = {
        {Py_tp_repr, reinterpret_cast<void*>(repr)},
        {Py_tp_getset, getters},
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<Value>)},
    };
    slots.insert(slots.end(), extra.begin(), extra.end());
    // basicsize covers the whole instance, so the value is stored inline in the Python object.
    return build_type(id, sizeof(Instance<Value>), std::move(slots));
}

}  // namespace

// ---- Type builders ---------------------------------------------------------------

PyObject* build_type_clusters_result() {
    // Of the six result classes, only ClustersResult supports len(), through its mapping-length
    // slot.
    return build_result_type<ClustersResultValue>(ClassId::ClustersResult, kClustersResultGetters,
                                                  clusters_result_repr,
                                                  {{Py_mp_length, reinterpret_cast<void*>(clusters_result_len)}});
}

PyObject* build_type_cluster() {
    // Cluster alone adds a members table, for its bbox object.
    return build_result_type<ClusterValue>(ClassId::Cluster, kClusterGetters, cluster_repr,
                                           {{Py_tp_members, kClusterMembers}});
}

PyObject* build_type_bounding_box() {
    return build_result_type<BoundingBoxValue>(ClassId::BoundingBox, kBoundingBoxGetters, bounding_box_repr);
}

PyObject* build_type_row_alignment() {
    return build_result_type<RowAlignmentValue>(ClassId::RowAlignment, kRowAlignmentGetters, row_alignment_repr);
}

PyObject* build_type_row_segment() {
    return build_result_type<RowSegmentValue>(ClassId::RowSegment, kRowSegmentGetters, row_segment_repr);
}

PyObject* build_type_shift_band() {
    return build_result_type<ShiftBandValue>(ClassId::ShiftBand, kShiftBandGetters, shift_band_repr);
}

// ---- Making objects --------------------------------------------------------------

Ref wrap_row_segment(RowSegmentValue value) { return wrap_value(ClassId::RowSegment, value); }
Ref wrap_shift_band(ShiftBandValue value) { return wrap_value(ClassId::ShiftBand, value); }
Ref wrap_bounding_box(BoundingBoxValue value) { return wrap_value(ClassId::BoundingBox, value); }
// Values holding Refs or vectors are moved in rather than copied.
Ref wrap_cluster(ClusterValue value) { return wrap_value(ClassId::Cluster, std::move(value)); }
Ref wrap_clusters_result(ClustersResultValue value) { return wrap_value(ClassId::ClustersResult, std::move(value)); }
Ref wrap_row_alignment(RowAlignmentValue value) { return wrap_value(ClassId::RowAlignment, std::move(value)); }

// Engine kinds become the fixed names from segment_kind_name; objects come out in record order.
std::vector<Ref> make_row_segment_objects(std::span<const RowSegmentRecord> records) {
    // If a wrap throws partway, out and the objects already in it go away as the stack unwinds, so
    // no partial list reaches the caller.
    std::vector<Ref> out;
    out.reserve(records.size());
    for (const RowSegmentRecord& r : records)
        out.push_back(wrap_row_segment({segment_kind_name(r.kind), r.baseline_start, r.current_start, r.len}));
    return out;
}

std::vector<Ref> make_shift_band_objects(std::span<const ShiftBandRecord> records) {
    std::vector<Ref> out;
    out.reserve(records.size());
    for (const ShiftBandRecord& r : records) out.push_back(wrap_shift_band({r.y, r.rows, band_kind_name(r.kind)}));
    return out;
}

std::vector<Ref> clusters_to_objects(std::span<const ClusterRecord> records) {
    std::vector<Ref> out;
    out.reserve(records.size());
    for (const ClusterRecord& r : records) {
        // The BoundingBox is made first and moved into its Cluster, so each cluster owns its own
        // box object, which the bbox member then serves unchanged.
        Ref bbox = wrap_bounding_box({r.x, r.y, r.width, r.height});
        out.push_back(wrap_cluster({std::move(bbox), r.pixel_count, r.centroid_x, r.centroid_y, r.merged_from}));
    }
    return out;
}

Ref clusters_result_from_record(ClustersResultRecord record) {
    ClustersResultValue value;
    value.clusters = clusters_to_objects(record.clusters);
    value.total_clusters = record.total_clusters;
    value.truncated = record.truncated;
    return wrap_clusters_result(std::move(value));
}

Ref row_alignment_from_record(RowAlignmentRecord record) {
    RowAlignmentValue value;
    // segments and bands are read from the record before it is moved into the value; after the
    // move they would be moved-from vectors.
    value.segments = make_row_segment_objects(record.segments);
    value.bands = make_shift_band_objects(record.bands);
    value.record = std::move(record);
    return wrap_row_alignment(std::move(value));
}

const RowAlignmentRecord& row_alignment_record(PyObject* alignment) {
    // No type check happens here: value_of reads the object as a RowAlignment, so the caller must
    // have passed it through the RowAlignment test first.
    return value_of<RowAlignmentValue>(alignment).record;
}

}  // namespace korvendi::py
