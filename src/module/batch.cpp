// The module function thumbnail() and the batch callables: diff_batch,
// diff_count_batch, ssim_batch, compare_batch and Comparison.batch.
//
// A batch call copies every pair while it holds the interpreter lock, then
// releases the lock and maps the pair's pipeline over all pairs as one
// parallel collect on the pool. Either every pair succeeds and the results come
// back in input order, or the call raises the one error the collect kept.
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/pool.hpp"
#include "module/arguments.hpp"
#include "module/comparison.hpp"
#include "module/comparison_state.hpp"
#include "module/frame.hpp"
#include "module/method_args.hpp"
#include "module/pipelines.hpp"
#include "module/registry.hpp"
#include "module/types.hpp"

namespace korvendi::py {

namespace {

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

auto pairs_param() { return params(param<PairsArg>("pairs")); }

// Matches and converts the arguments in parameter order, then lets `body`
// run the range tests and the work and return the result object.
template <class Sig, class Body>
PyObject* module_function(const Sig& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                          Body&& body) {
    return entry([&] {
        auto slots = match(sig, args, nargs, kwnames);
        auto values = convert(sig, slots);
        Ref result = body(values);
        return result.release();
    });
}

// ---- thumbnail ---------------------------------------------------------------

PyObject* thumbnail(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const auto kSig = signature(nullptr, "thumbnail", 1, param<BytesArg>("png_bytes"),
                                       param<CountArg>("width", 200), param<OptionalCountArg>("height"));
    return module_function(kSig, args, nargs, kwnames, [](const auto& values) {
        const auto& [png, width, height] = values;
        // The zero limits are the engine's to refuse, after the PNG decoded.
        return bytes_or_raise(without_lock([&] { return thumbnail_png(png, width, height); }));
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
    static const auto kSig = signature_of(nullptr, "diff_batch", 1, pairs_param(), diff_image_params());
    return module_function(kSig, args, nargs, kwnames, [](auto& values) {
        const PixelDiffOptions options = diff_image_options(values_at<DiffImageValues, 1>(values));
        auto rows = run_pairs<DiffRow>(std::get<0>(values), [&](ByteView baseline, ByteView current) {
            return diff_pair(baseline, current, options);
        });
        return list_of(rows, [](DiffRow& row) {
            Ref png = bytes_of(row.diff_png);
            release(row.diff_png);
            return new_tuple(std::move(png), new_uint(row.diff_count), new_uint(row.width), new_uint(row.height));
        });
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
    static const auto kSig = signature_of(nullptr, "diff_count_batch", 1, pairs_param(), threshold_params());
    return module_function(kSig, args, nargs, kwnames, [](auto& values) {
        const PixelDiffOptions options = threshold_options(values_at<ThresholdValues, 1>(values));
        auto counts = run_pairs<DiffCount>(std::get<0>(values), [&](ByteView baseline, ByteView current) {
            return diff_count_pair(baseline, current, options);
        });
        return list_of(counts, [](const DiffCount& c) {
            return new_tuple(new_uint(c.diff_count), new_uint(c.width), new_uint(c.height));
        });
    });
}

constexpr const char kDiffCountBatchDoc[] =
    "diff_count_batch(pairs, threshold=0.1, include_aa=False)\n"
    "--\n"
    "\n"
    "Count mismatched pixels for multiple image pairs in parallel.";

// ---- ssim_batch ----------------------------------------------------------------

PyObject* ssim_batch(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const auto kSig = signature_of(nullptr, "ssim_batch", 1, pairs_param());
    return module_function(kSig, args, nargs, kwnames, [](auto& values) {
        auto scores = run_pairs<double>(std::get<0>(values), [](ByteView baseline, ByteView current) {
            return ssim_pair(baseline, current);
        });
        return list_of(scores, [](double score) { return new_float(score); });
    });
}

constexpr const char kSsimBatchDoc[] =
    "ssim_batch(pairs)\n"
    "--\n"
    "\n"
    "Compute SSIM for multiple image pairs in parallel.";

// ---- compare_batch ---------------------------------------------------------------

PyObject* compare_batch(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const auto kSig = signature_of(
        nullptr, "compare_batch", 1, pairs_param(), diff_image_params(),
        params(param<BoolArg>("return_diff", false), param<OptionalCountArg>("thumbnail_width"),
               param<OptionalCountArg>("thumbnail_height")));
    return module_function(kSig, args, nargs, kwnames, [](auto& values) {
        const PixelDiffOptions options = diff_image_options(values_at<DiffImageValues, 1>(values));
        const auto& [return_diff, thumbnail_width, thumbnail_height] =
            values_at<std::tuple<bool, std::optional<std::uint64_t>, std::optional<std::uint64_t>>, 7>(values);
        // Without a width there is no thumbnail; a lone height is ignored.
        std::optional<ThumbnailRequest> request;
        if (thumbnail_width) request = ThumbnailRequest{*thumbnail_width, thumbnail_height};

        const bool want_diff = return_diff;
        auto rows = run_pairs<CompareRow>(std::get<0>(values), [&](ByteView baseline, ByteView current) {
            return compare_pair(baseline, current, options, want_diff, request);
        });
        return list_of(rows, [](CompareRow& row) {
            Ref diff_png = optional_bytes(row.diff_png);
            Ref thumb = optional_bytes(row.thumbnail);
            return new_tuple(new_uint(row.diff_count), new_float(row.ssim), new_uint(row.width), new_uint(row.height),
                            std::move(diff_png), std::move(thumb));
        });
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
    static const auto kSig = signature_of("Comparison", "batch", 1, pairs_param());
    return module_function(kSig, args, nargs, kwnames, [](auto& values) {
        auto made = run_pairs<ComparisonData>(std::get<0>(values), [](ByteView baseline, ByteView current) {
            return comparison_from_png(baseline, current);
        });
        // Values not yet wrapped when an object cannot be made go with the vector.
        return list_of(made, [](ComparisonData& value) { return wrap_comparison(std::move(value)); });
    });
}

constexpr const char kComparisonBatchDoc[] =
    "batch(pairs)\n"
    "--\n"
    "\n"
    "Decode multiple PNG pairs in parallel.";

// ---- Registration ----------------------------------------------------------------

const ModuleFunction kThumbnail{ModuleFunctionSlot::Thumbnail, fast_call("thumbnail", thumbnail, kThumbnailDoc)};
const ModuleFunction kDiffBatch{ModuleFunctionSlot::DiffBatch, fast_call("diff_batch", diff_batch, kDiffBatchDoc)};
const ModuleFunction kDiffCountBatch{ModuleFunctionSlot::DiffCountBatch,
                                     fast_call("diff_count_batch", diff_count_batch, kDiffCountBatchDoc)};
const ModuleFunction kSsimBatch{ModuleFunctionSlot::SsimBatch, fast_call("ssim_batch", ssim_batch, kSsimBatchDoc)};
const ModuleFunction kCompareBatch{ModuleFunctionSlot::CompareBatch,
                                   fast_call("compare_batch", compare_batch, kCompareBatchDoc)};
const ComparisonMethod kComparisonBatch{ComparisonMethodSlot::Batch,
                                        fast_call("batch", comparison_batch, kComparisonBatchDoc, METH_STATIC)};

}  // namespace

}  // namespace korvendi::py
