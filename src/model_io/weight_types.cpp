// Weight types: the per-tensor load type (override and regular-expression rules), which
// tensors may be re-typed, element conversion, type histograms and parameter memory.
#include <cstring>
#include <optional>
// libstdc++'s regex compiler trips -Wmaybe-uninitialized under the sanitizers (a false alarm).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#include <stdexcept>

#include "core/base/log.h"
#include "ggml-backend.h"
#include "core/base/text.h"
#include "model_io/io_util.h"
#include "model_io/model_loader.h"
#include "model_io/weight_types.h"


// Turns comma-separated `pattern=type` items into rules, keeping their order because
// set_wtype_override lets the first match win. The split is at the first `=`, so a pattern can
// hold neither `=` nor a comma: `a=b=f16` gives pattern `a` and the unknown type `b=f16`, and is
// skipped with a warning. A bad item never stops the items after it.
TensorTypeRules parse_tensor_type_rules(const std::string& text) {
    TensorTypeRules rules;
    if (text.empty()) return rules;
    for (const std::string& item : split_string(text, ',')) {
        if (item.empty()) continue;
        size_t eq = item.find('=');
        if (eq == std::string::npos) {
            LOG_WARN("ignoring invalid quant override \"%s\"", item.c_str());
            continue;
        }
        std::string pattern   = item.substr(0, eq);
        std::string type_name = item.substr(eq + 1);
        ggml_type type        = GGML_TYPE_COUNT;
        // Matched by hand because the loop below accepts only types with a `to_float` routine,
        // which plain 32-bit floats do not need.
        if (type_name == "f32") {
            type = GGML_TYPE_F32;
        } else {
            for (int t = 0; t < GGML_TYPE_COUNT; t++) {
                const ggml_type_traits* tr = ggml_get_type_traits(static_cast<ggml_type>(t));
                if (tr && tr->to_float && tr->type_size && tr->type_name && type_name == tr->type_name) {
                    type = static_cast<ggml_type>(t);
                    break;
                }
            }
        }
        if (type == GGML_TYPE_COUNT) {
            LOG_WARN("ignoring invalid quant override \"%s\"", item.c_str());
            continue;
        }
        rules.emplace_back(std::move(pattern), type);
    }
    return rules;
}

// Recomputes `expected_type` for every tensor from scratch, so a later call replaces the earlier
// choice instead of adding to it. GGML_TYPE_COUNT there means that no conversion was chosen.
void ModelLoader::set_wtype_override(ggml_type wtype, std::string rules_text) {
    wtype_override    = wtype;
    tensor_type_rules = std::move(rules_text);
    TensorTypeRules rules = parse_tensor_type_rules(tensor_type_rules);
    std::vector<std::optional<std::regex>> compiled(rules.size());
    for (auto& [name, ts] : tensor_storage_map) {
        ts.expected_type    = GGML_TYPE_COUNT;
        ggml_type candidate = wtype;
        for (size_t i = 0; i < rules.size(); i++) {
            // Each pattern is compiled once, when the first tensor reaches it. A malformed pattern
            // therefore throws std::regex_error here, not while the rules are parsed.
            if (!compiled[i]) compiled[i].emplace(rules[i].first);
            // The search matches anywhere in the name, so a pattern needs `^` or `$` to be
            // anchored. The first hit replaces the global `wtype` for this tensor.
            if (std::regex_search(name, *compiled[i])) {
                candidate = rules[i].second;
                break;
            }
        }
        // A rule does not force a type: with `img_in=f16`, a tensor named `img_in.weight` is still
        // refused, and it does not fall back to `wtype` either.
        if (candidate != GGML_TYPE_COUNT && tensor_should_be_converted(ts, candidate)) ts.expected_type = candidate;
    }
    invalidate_file_data();
    generation++;
}

// Decides by block size and name whether a tensor may take `type`. The name checks apply to
// unquantized targets such as f16 as well.
bool ModelLoader::tensor_should_be_converted(const TensorStorage& ts, ggml_type type) const {
    if (ts.is_int8_tensorwise || type == GGML_TYPE_COUNT) return false;
    if (ggml_is_quantized(type)) {
        int64_t blck = ggml_blck_size(type);
        // Quantized rows are made of whole blocks. With blocks of 32, a row of 320 passes and a
        // row of 100 leaves 4 over and is refused. Testing for zero first keeps the modulo valid.
        if (blck == 0 || ts.ne[0] % blck != 0) return false;
    }
    const std::string& name = ts.name;
    if (ends_with(name, ".bias") || ends_with(name, ".scale") || ends_with(name, ".weight_scale")) return false;
    // These are matched as substrings at any position, so `embedding` also keeps
    // `token_embedding.weight` in its stored type.
    static const char* const kept[] = {"img_in.",      "txt_in.",      "time_in.",         "vector_in.",
                                       "guidance_in.", "final_layer.", "x_embedder.",      "t_embedder.",
                                       "y_embedder.",  "pos_embed",    "context_embedder.", "time_embed.",
                                       "label_emb.",   "embedding",    "scale_shift_table"};
    for (const char* k : kept) {
        if (contains(name, k)) return false;
    }
    return !ends_with(name, "_pad_token");
}

namespace {

[[noreturn]] void throw_no_dequant(ggml_type type) {
    throw std::runtime_error(sd_format("type %s unsupported for integer quantization: no dequantization available",
                                                   ggml_type_name(type)));
}

void from_f32(const float* src, void* dst, ggml_type dst_type, int64_t n_rows, int64_t n_per_row, std::vector<float>& imatrix) {
    if (dst_type == GGML_TYPE_F16) {
        ggml_fp32_to_fp16_row(src, static_cast<ggml_fp16_t*>(dst), n_rows * n_per_row);
        return;
    }
    // Keeps the importance weights given, cuts any beyond one row and pads missing ones with 1.0,
    // so an empty vector weighs all columns equally.
    imatrix.resize(static_cast<size_t>(n_per_row), 1.0f);
    ggml_quantize_chunk(dst_type, src, dst, 0, n_rows, n_per_row, imatrix.data());
}

}  // namespace

// Converts `n_rows` rows of `n_per_row` elements, using 32-bit floats as the common middle form.
// Equal types are copied, and a source without `to_float` throws. `imatrix` is taken by value
// because from_f32 resizes it.
void convert_tensor(const void* src,
                    ggml_type src_type,
                    void* dst,
                    ggml_type dst_type,
                    int n_rows,
                    int n_per_row,
                    std::vector<float> imatrix) {
    const int64_t n = static_cast<int64_t>(n_rows) * n_per_row;
    if (src_type == dst_type) {
        const int64_t blck = ggml_blck_size(src_type);
        // Multiplying before dividing keeps the size exact: 64 q8_0 elements take 64 * 34 / 32 =
        // 68 bytes, while 34 / 32 alone would truncate to 1.
        if (blck > 0) std::memcpy(dst, src, static_cast<size_t>(n * static_cast<int64_t>(ggml_type_size(src_type)) / blck));
        return;
    }
    if (src_type == GGML_TYPE_F32) {
        from_f32(static_cast<const float*>(src), dst, dst_type, n_rows, n_per_row, imatrix);
        return;
    }
    const ggml_type_traits* tr = ggml_get_type_traits(src_type);
    if (dst_type != GGML_TYPE_F32) {
        if (!tr || !tr->to_float) throw_no_dequant(src_type);
        // Neither side is f32, so the whole tensor is expanded first, at 4 extra bytes per
        // element.
        std::vector<float> tmp(static_cast<size_t>(n), 0.0f);
        tr->to_float(src, tmp.data(), n);
        from_f32(tmp.data(), dst, dst_type, n_rows, n_per_row, imatrix);
        return;
    }
    if (src_type == GGML_TYPE_F16) {
        ggml_fp16_to_fp32_row(static_cast<const ggml_fp16_t*>(src), static_cast<float*>(dst), n);
        return;
    }
    if (!tr || !tr->to_float) throw_no_dequant(src_type);
    tr->to_float(src, static_cast<float*>(dst), n);
}

// Copies through memcpy, so neither pointer needs alignment. Going forward also lets both start at
// the same address: element 3 is read from bytes 24 to 31 and written to 12 to 15, behind all
// later reads.
void f64_to_f32_vec(const void* src, float* dst, int64_t n) {
    const auto* in = static_cast<const uint8_t*>(src);
    auto* out      = reinterpret_cast<uint8_t*>(dst);
    for (int64_t i = 0; i < n; i++) {
        double d;
        std::memcpy(&d, in + 8 * i, 8);
        float f = static_cast<float>(d);
        std::memcpy(out + 4 * i, &f, 4);
    }
}

void i64_to_i32_vec(const void* src, int32_t* dst, int64_t n) {
    const auto* in = static_cast<const uint8_t*>(src);
    auto* out      = reinterpret_cast<uint8_t*>(dst);
    for (int64_t i = 0; i < n; i++) {
        uint64_t v;
        std::memcpy(&v, in + 8 * i, 8);
        // Keeps the low 32 bits: -1 stays -1, but 2^32 + 5 becomes 5. The forward order allows
        // in-place use as in f64_to_f32_vec.
        uint32_t low = static_cast<uint32_t>(v);
        std::memcpy(out + 4 * i, &low, 4);
    }
}

namespace {

// Counts stored types, not `expected_type`, so overrides do not show. A type that no accepted
// tensor has gets no entry.
template <typename Pred>
std::map<ggml_type, uint32_t> type_histogram(const OrderedMap<std::string, TensorStorage>& map, Pred pred) {
    std::map<ggml_type, uint32_t> stat;
    for (const auto& [name, ts] : map) {
        if (pred(name)) stat[ts.type]++;
    }
    return stat;
}

}  // namespace

std::map<ggml_type, uint32_t> ModelLoader::get_wtype_stat() const {
    return type_histogram(tensor_storage_map, [](const std::string&) { return true; });
}

// This and the next two filters are independent substring tests, so a name that matches none of
// them is counted only by get_wtype_stat.
std::map<ggml_type, uint32_t> ModelLoader::get_conditioner_wtype_stat() const {
    return type_histogram(tensor_storage_map, [](const std::string& n) {
        return contains(n, "text_encoders") || contains(n, "cond_stage_model") || contains(n, "te.text_model.") ||
               contains(n, "conditioner");
    });
}

std::map<ggml_type, uint32_t> ModelLoader::get_diffusion_model_wtype_stat() const {
    return type_histogram(tensor_storage_map,
                          [](const std::string& n) { return contains(n, "model.diffusion_model.") || contains(n, "unet."); });
}

std::map<ggml_type, uint32_t> ModelLoader::get_vae_wtype_stat() const {
    return type_histogram(tensor_storage_map,
                          [](const std::string& n) { return contains(n, "vae.") || contains(n, "first_stage_model"); });
}

// Estimates memory as if `type` were applied to each tensor that allows it; the per-tensor
// `expected_type` is not consulted. GGML_TYPE_COUNT gives the size in the stored types.
uint64_t ModelLoader::get_params_mem_size(ggml_backend* backend, ggml_type type) const {
    const uint64_t alignment = backend ? static_cast<uint64_t>(ggml_backend_get_alignment(backend)) : 128;
    uint64_t total           = 0;
    for (const auto& [name, ts] : tensor_storage_map) {
        TensorStorage t = ts;
        if (tensor_should_be_converted(ts, type)) t.type = type;
        // Adds one full alignment per tensor, which covers the most padding that rounding its size
        // up can need.
        total += alignment + static_cast<uint64_t>(t.nbytes());
    }
    return total;
}

enum ggml_type sd_type_to_ggml_type(sd_type_t type) {
    // The unsigned cast turns negative values into large ones, so they too end up as
    // SD_TYPE_COUNT.
    const auto v = static_cast<uint32_t>(type);
    return static_cast<enum ggml_type>(v < SD_TYPE_COUNT ? v : static_cast<uint32_t>(SD_TYPE_COUNT));
}

// Never returns null: out-of-range types and types without a name both give "NONE".
const char* weight_type_name(sd_type_t type) noexcept {
    if (type == SD_TYPE_F8_E4M3) return "f8_e4m3";
    if (type == SD_TYPE_F8_E5M2) return "f8_e5m2";
    const enum ggml_type t = sd_type_to_ggml_type(type);
    if (static_cast<uint32_t>(t) >= SD_TYPE_COUNT) return "NONE";
    const char* name = ggml_type_name(t);
    return name ? name : "NONE";
}

// The 8-bit float names come first: the tensor library's own names of 43 and 44 may differ.
sd_type_t weight_type_from_name(const char* str) noexcept {
    // Null and unknown names share the result SD_TYPE_COUNT, so a caller cannot tell them apart.
    // The comparison is exact, including case.
    if (str == nullptr) return SD_TYPE_COUNT;
    if (std::strcmp(str, "f8_e4m3") == 0) return SD_TYPE_F8_E4M3;
    if (std::strcmp(str, "f8_e5m2") == 0) return SD_TYPE_F8_E5M2;
    for (int t = 0; t < SD_TYPE_COUNT; ++t) {
        const char* name = ggml_type_name(sd_type_to_ggml_type(static_cast<sd_type_t>(t)));
        if (name != nullptr && std::strcmp(name, str) == 0) return static_cast<sd_type_t>(t);
    }
    return SD_TYPE_COUNT;
}

bool validate_tensor_types(sd_type_t type, const std::string& /*rules*/) {
    // SD_TYPE_COUNT itself passes, so the result of weight_type_from_name for an unknown name is
    // accepted here. Only `type` is judged.
    if (static_cast<uint32_t>(type) <= SD_TYPE_COUNT) return true;
    LOG_ERROR("weight type %s is not supported by this ggml build", weight_type_name(type));
    return false;
}
