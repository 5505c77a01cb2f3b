// The module function thumbnail() and the batch callables: diff_batch,
// diff_count_batch, ssim_batch, compare_batch and Comparison.batch.
//
// A batch call copies every pair while it holds the interpreter lock, then
// releases the lock and maps the pair's pipeline over all pairs as one
// parallel collect on the pool. Either every pair succeeds and the results come
// back in input order, or the call raises the one error the collect kept.
#include <Python.h>

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "engine/pool.hpp"
#include "module/arguments.hpp"
#include "module/comparison.hpp"
#include "module/comparison_state.hpp"
#include "module/frame.hpp"
#include "module/pipelines.hpp"
#include "module/registry.hpp"
#include "module/types.hpp"

namespace korvendi::py {

namespace {

template <class Buffer>
void release(Buffer& buffer) {
    Buffer().swap(buffer);
}

// Runs `pipeline(baseline, current)` for every pair on the pool, without the
// interpreter lock. Each task takes its pair over, so the pair's PNG copies
// are gone as soon as its pipeline has run; pairs never started (after an
// error) go with the vector.
template <class T, class Pipeline>
std::vector<T> run_pairs(std::vector<PngPair>& pairs, const Pipeline& pipeline) {
    auto collected = without_lock([&] {
        return pool::collect<T, ImageOpError>(pairs.size(), [&](std::size_t i) -> Expected<T> {
            PngPair pair = std::move(pairs[i]);
            return pipeline(view_of(pair.baseline), view_of(pair.current));
        });
    });
    pairs.clear();
    pairs.shrink_to_fit();
    return value_or_raise(std::move(collected));
}

// A tuple of new references, taken over.
template <class... Items>
Ref tuple_of(Items&&... items) {
    Ref tuple = made(PyTuple_New(sizeof...(Items)));
    Py_ssize_t i = 0;
    (PyTuple_SetItem(tuple.get(), i++, items.release()), ...);
    return tuple;
}

Ref bytes_of(const ByteBuffer& buffer) { return new_bytes(buffer.data(), buffer.size()); }

// A bytes object from an optional buffer (None when absent); the buffer is
// released once its bytes exist.
Ref optional_bytes(std::optional<ByteBuffer>& buffer) {
    if (!buffer) return Ref::borrow(Py_None);
    Ref bytes = bytes_of(*buffer);
    buffer.reset();
    return bytes;
}

// A list of the results in order; `to_object` turns one result into a new
// reference.
template <class T, class F>
Ref list_of(std::vector<T>& results, F&& to_object) {
    Ref list = made(PyList_New(static_cast<Py_ssize_t>(results.size())));
    for (std::size_t i = 0; i < results.size(); ++i) {
        Ref item = to_object(results[i]);
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release());
    }
    return list;
}

// ---- thumbnail ---------------------------------------------------------------

PyObject* thumbnail(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return entry([&] {
        static const auto kSig = signature(nullptr, "thumbnail", 1, param<BytesArg>("png_bytes"),
                                           param<CountArg>("width", 200), param<OptionalCountArg>("height"));
        auto slots = match(kSig, args, nargs, kwnames);
        auto [png, width, height] = convert(kSig, slots);
        // The zero limits are the engine's to refuse, after the PNG decoded.
        auto webp = value_or_raise(without_lock([&] { return thumbnail_png(png, width, height); }));
        return bytes_of(webp).release();
    });
}

constexpr const char kThumbnailDoc[] =
    "thumbnail(png_bytes, width=200, height=None)\n"
    "--\n"
    "\n"
    "Create a lossless WebP thumbnail from a PNG image.\n"
    "\n"
    "Scales down to `width`, preserving aspect ratio. If `height` is set,\n"
    "crops from the top after resizing \xE2\x80\x94 useful for fixed-size grid cells.\n"
    "Images already within bounds are re-encoded without resizing.";

// ---- diff_batch ----------------------------------------------------------------

PyObject* diff_batch(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return entry([&] {
        static const auto kSig = signature(
            nullptr, "diff_batch", 1, param<PairsArg>("pairs"), param<FloatArg>("threshold", 0.1),
            param<FloatArg>("alpha", 0.1), param<BoolArg>("include_aa", false),
            param<ColourArg>("diff_color", Rgb{255, 0, 0}), param<ColourArg>("aa_color", Rgb{255, 255, 0}),
            param<OptionalColourArg>("diff_color_alt"));
        auto slots = match(kSig, args, nargs, kwnames);
        auto [pairs, threshold, alpha, include_aa, diff_color, aa_color, diff_color_alt] = convert(kSig, slots);
        const PixelDiffOptions options =
            make_pixel_diff_options(threshold, alpha, diff_color, aa_color, diff_color_alt, include_aa);

        auto rows = run_pairs<DiffRow>(
            pairs, [&](ByteView baseline, ByteView current) { return diff_pair(baseline, current, options); });
        return list_of(rows, [](DiffRow& row) {
                   Ref png = bytes_of(row.diff_png);
                   release(row.diff_png);
                   return tuple_of(std::move(png), new_uint(row.diff_count), new_uint(row.width),
                                   new_uint(row.height));
               })
            .release();
    });
}

constexpr const char kDiffBatchDoc[] =
    "diff_batch(pairs, threshold=0.1, alpha=0.1, include_aa=False, diff_color=..., aa_color=..., "
    "diff_color_alt=None)\n"
    "--\n"
    "\n"
    "Diff multiple image pairs in parallel.";

// ---- diff_count_batch ------------------------------------------------------------

PyObject* diff_count_batch(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return entry([&] {
        static const auto kSig = signature(nullptr, "diff_count_batch", 1, param<PairsArg>("pairs"),
                                           param<FloatArg>("threshold", 0.1), param<BoolArg>("include_aa", false));
        auto slots = match(kSig, args, nargs, kwnames);
        auto [pairs, threshold, include_aa] = convert(kSig, slots);
        const PixelDiffOptions options = make_threshold_options(threshold, include_aa);

        auto counts = run_pairs<DiffCount>(
            pairs, [&](ByteView baseline, ByteView current) { return diff_count_pair(baseline, current, options); });
        return list_of(counts, [](const DiffCount& c) {
                   return tuple_of(new_uint(c.diff_count), new_uint(c.width), new_uint(c.height));
               })
            .release();
    });
}

constexpr const char kDiffCountBatchDoc[] =
    "diff_count_batch(pairs, threshold=0.1, include_aa=False)\n"
    "--\n"
    "\n"
    "Count mismatched pixels for multiple image pairs in parallel.";

// ---- ssim_batch ----------------------------------------------------------------

PyObject* ssim_batch(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return entry([&] {
        static const auto kSig = signature(nullptr, "ssim_batch", 1, param<PairsArg>("pairs"));
        auto slots = match(kSig, args, nargs, kwnames);
        auto [pairs] = convert(kSig, slots);

        auto scores = run_pairs<double>(
            pairs, [](ByteView baseline, ByteView current) { return ssim_pair(baseline, current); });
        return list_of(scores, [](double score) { return new_float(score); }).release();
    });
}

constexpr const char kSsimBatchDoc[] =
    "ssim_batch(pairs)\n"
    "--\n"
    "\n"
    "Compute SSIM for multiple image pairs in parallel.";

// ---- compare_batch ---------------------------------------------------------------

PyObject* compare_batch(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return entry([&] {
        static const auto kSig = signature(
            nullptr, "compare_batch", 1, param<PairsArg>("pairs"), param<FloatArg>("threshold", 0.1),
            param<FloatArg>("alpha", 0.1), param<BoolArg>("include_aa", false),
            param<ColourArg>("diff_color", Rgb{255, 0, 0}), param<ColourArg>("aa_color", Rgb{255, 255, 0}),
            param<OptionalColourArg>("diff_color_alt"), param<BoolArg>("return_diff", false),
            param<OptionalCountArg>("thumbnail_width"), param<OptionalCountArg>("thumbnail_height"));
        auto slots = match(kSig, args, nargs, kwnames);
        auto [pairs, threshold, alpha, include_aa, diff_color, aa_color, diff_color_alt, return_diff,
              thumbnail_width, thumbnail_height] = convert(kSig, slots);
        const PixelDiffOptions options =
            make_pixel_diff_options(threshold, alpha, diff_color, aa_color, diff_color_alt, include_aa);
        // Without a width there is no thumbnail; a lone height is ignored.
        std::optional<ThumbnailRequest> request;
        if (thumbnail_width) request = ThumbnailRequest{*thumbnail_width, thumbnail_height};

        const bool want_diff = return_diff;
        auto rows = run_pairs<CompareRow>(pairs, [&](ByteView baseline, ByteView current) {
            return compare_pair(baseline, current, options, want_diff, request);
        });
        return list_of(rows, [](CompareRow& row) {
                   Ref diff_png = optional_bytes(row.diff_png);
                   Ref thumb = optional_bytes(row.thumbnail);
                   return tuple_of(new_uint(row.diff_count), new_float(row.ssim), new_uint(row.width),
                                   new_uint(row.height), std::move(diff_png), std::move(thumb));
               })
            .release();
    });
}

constexpr const char kCompareBatchDoc[] =
    "compare_batch(pairs, threshold=0.1, alpha=0.1, include_aa=False, diff_color=..., aa_color=..., "
    "diff_color_alt=None, return_diff=False, thumbnail_width=None, thumbnail_height=None)\n"
    "--\n"
    "\n"
    "Compare multiple image pairs in parallel (diff count + SSIM per pair).\n"
    "\n"
    "Batch version of `compare()`. Set `thumbnail_width` to generate a\n"
    "thumbnail per pair.";

// ---- Comparison.batch ------------------------------------------------------------

PyObject* comparison_batch(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return entry([&] {
        static const auto kSig = signature("Comparison", "batch", 1, param<PairsArg>("pairs"));
        auto slots = match(kSig, args, nargs, kwnames);
        auto [pairs] = convert(kSig, slots);

        auto values = run_pairs<ComparisonData>(
            pairs, [](ByteView baseline, ByteView current) { return comparison_from_png(baseline, current); });
        // Values not yet wrapped when an object cannot be made go with the vector.
        return list_of(values, [](ComparisonData& value) { return wrap_comparison(std::move(value)); }).release();
    });
}

constexpr const char kComparisonBatchDoc[] =
    "batch(pairs)\n"
    "--\n"
    "\n"
    "Decode multiple PNG pairs in parallel.";

// ---- Registration ----------------------------------------------------------------

constexpr int kFastCall = METH_FASTCALL | METH_KEYWORDS;

const ModuleFunction kThumbnail{ModuleFunctionSlot::Thumbnail,
                                {"thumbnail", as_method(thumbnail), kFastCall, kThumbnailDoc}};
const ModuleFunction kDiffBatch{ModuleFunctionSlot::DiffBatch,
                                {"diff_batch", as_method(diff_batch), kFastCall, kDiffBatchDoc}};
const ModuleFunction kDiffCountBatch{
    ModuleFunctionSlot::DiffCountBatch,
    {"diff_count_batch", as_method(diff_count_batch), kFastCall, kDiffCountBatchDoc}};
const ModuleFunction kSsimBatch{ModuleFunctionSlot::SsimBatch,
                                {"ssim_batch", as_method(ssim_batch), kFastCall, kSsimBatchDoc}};
const ModuleFunction kCompareBatch{ModuleFunctionSlot::CompareBatch,
                                   {"compare_batch", as_method(compare_batch), kFastCall, kCompareBatchDoc}};
const ComparisonMethod kComparisonBatch{
    ComparisonMethodSlot::Batch,
    {"batch", as_method(comparison_batch), kFastCall | METH_STATIC, kComparisonBatchDoc}};

}  // namespace

}  // namespace korvendi::py
