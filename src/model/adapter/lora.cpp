/*
 * Holds the tensors of a LoRA and turns them into ggml graph nodes, either as a difference to add
 * to a model weight (get_weight_diff) or as an extra output computed beside the layer
 * (forward_low_rank). init_params() loads the tensors, remap_fused_tensor_names() then fits their
 * names to the model, and the lookups build keys from the model tensor's name and a chunk number.
 * Both paths note which tensors were applied or did not fit, and report_applied_tensors() reads
 * these sets, so it belongs after the graphs are built.
 */
#include "model/adapter/lora.h"

#include <algorithm>
#include <utility>

#include "core/base/log.h"
#include "core/tensor/ggml_tensor_utils.h"
#include "model/adapter/lora_ops.h"
#include "model/common/ggml_extend.h"

namespace {

int64_t last_extent(const ggml_tensor* t) { return t->ne[ggml_n_dims(t) - 1]; }

bool ends_with(const std::string& s, const char* suffix) { return s.ends_with(suffix); }

// Reads element 0 through the backend, since the data may lie in device memory the CPU cannot
// address. For types other than the three floats ok is false and the returned 0 means nothing.
float read_first_float(ggml_tensor* t, bool& ok) {
    ok = true;
    switch (t->type) {
        case GGML_TYPE_F32: {
            float v = 0.0f;
            ggml_backend_tensor_get(t, &v, 0, sizeof(v));
            return v;
        }
        case GGML_TYPE_F16: {
            ggml_fp16_t v;
            ggml_backend_tensor_get(t, &v, 0, sizeof(v));
            return ggml_fp16_to_fp32(v);
        }
        case GGML_TYPE_BF16: {
            ggml_bf16_t v;
            ggml_backend_tensor_get(t, &v, 0, sizeof(v));
            return ggml_bf16_to_fp32(v);
        }
        default: ok = false; return 0.0f;
    }
}

ggml_tensor* f16_for_conv(ggml_context* ctx, ggml_tensor* t) {
    if (t == nullptr || t->type == GGML_TYPE_F16) return t;
    return ggml_cast(ctx, t, GGML_TYPE_F16);
}

// A factor as F32: float types through the build-in product, other types dequantised by a copy.
ggml_tensor* to_f32(ggml_context* ctx, ggml_backend_t backend, ggml_tensor* t) {
    if (t == nullptr) return nullptr;
    if (t->type == GGML_TYPE_F16 || t->type == GGML_TYPE_BF16 || t->type == GGML_TYPE_F32) {
        return ggml_ext_cast_f32(ctx, backend, t);
    }
    return ggml_cast(ctx, t, GGML_TYPE_F32);
}

// Concatenates part onto acc along dim; false when the other extents differ.
bool append(ggml_context* ctx, ggml_tensor*& acc, ggml_tensor* part, int dim) {
    if (acc == nullptr) {
        acc = part;
        return true;
    }
    // Checked here because ggml_concat asserts on it: a mismatch in the file would end the process
    // instead of skipping the tensor. Along dimension 1, [768, 768] and [768, 1536] join to [768,
    // 2304].
    for (int i = 0; i < GGML_MAX_DIMS; ++i) {
        if (i != dim && acc->ne[i] != part->ne[i]) return false;
    }
    acc = ggml_concat(ctx, acc, part, dim);
    return true;
}

}  // namespace

LoraModel::LoraModel(std::string id, ggml_backend_t runtime_backend, ggml_backend_t params_backend_in,
                     std::shared_ptr<const ModelLoader> loader_in, uint64_t source_id_in, SDVersion version_in)
    : GGMLRunner(runtime_backend, nullptr),
      lora_id(std::move(id)),
      params_backend(params_backend_in != nullptr ? params_backend_in : runtime_backend),
      loader(std::move(loader_in)),
      source_id(source_id_in),
      version(version_in) {
    // Revision 0 marks the source as missing, and init_params() then fails before it looks for
    // tensors. With source id 0 or no loader the path stays empty.
    if (source_id != 0 && loader) {
        source_missing = loader->file_revision(source_id) == 0;
        if (!source_missing) lora_file_path = loader->file_path(source_id);
    }
}

// The runner and the registration are ended before the map is emptied and the buffer freed,
// because the tensors' data lies in that buffer.
LoraModel::~LoraModel() {
    runner_end();
    unregister_params();
    lora_tensors.clear();
    if (params_buffer != nullptr) ggml_backend_buffer_free(params_buffer);
    params_buffer = nullptr;
}

// Without a loader the manager does the work, and the call fails if it is gone; with one, the
// tensors are read here from a single source. This second way runs once: initialised is set before
// the work, so a retry after a failure also returns false.
bool LoraModel::init_params(int n_threads, const NameFilter& filter) {
    if (!loader) {
        std::shared_ptr<ModelManager> mgr = manager.lock();
        if (!mgr) return false;
        return init_managed_params(*mgr, n_threads, filter);
    }
    if (source_missing || initialised) return false;
    initialised = true;

    std::set<std::string> names;
    for (const auto& [name, ts] : loader->file_tensors(source_id, version)) {
        if (filter && !filter(name)) continue;
        // A record can describe more dimensions than the four of a ggml_tensor, so a fifth extent
        // other than 1 is refused; taking just the first four would lose data.
        if (ts.n_dims > GGML_MAX_DIMS || ts.ne[GGML_MAX_DIMS] != 1) {
            LOG_WARN("lora tensor |%s| has more than %d dimensions, ignored", name.c_str(), GGML_MAX_DIMS);
            continue;
        }
        if (ts.nelements() <= 0) {
            LOG_WARN("lora tensor |%s| is empty, ignored", name.c_str());
            continue;
        }
        ggml_tensor* t = ggml_new_tensor(params_ctx, ts.type, std::max(1, ts.n_dims), ts.ne);
        ggml_set_name(t, name.c_str());
        lora_tensors[name] = t;
        names.insert(name);
    }
    // An empty context must not go on: ggml_backend_alloc_ctx_tensors returns null when it has
    // nothing to allocate, which would be taken for a lack of memory.
    if (lora_tensors.empty()) return true;

    params_buffer = ggml_backend_alloc_ctx_tensors(params_ctx, params_backend);
    if (params_buffer == nullptr) {
        LOG_ERROR("no memory for the tensors of lora %s", lora_file_path.c_str());
        return false;
    }
    ggml_backend_buffer_set_usage(params_buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);

    ModelLoader reader = *loader;
    reader.set_n_threads(n_threads);
    auto on_tensor = [this](const TensorStorage& record, ggml_tensor** dst) {
        auto it = lora_tensors.find(record.name);
        *dst    = it == lora_tensors.end() ? nullptr : it->second;
        return true;
    };
    if (!reader.load_file_tensors(source_id, version, on_tensor, names, false)) return false;

    // The factors are read only after the load has filled the tensors. Kept as plain floats, they
    // are at hand while a graph is being built, when its nodes have no values yet. One of another
    // type stays out of the map, and scalar() treats it as absent.
    for (const auto& [name, t] : lora_tensors) {
        if (!ends_with(name, ".alpha") && !ends_with(name, ".scale")) continue;
        bool ok       = false;
        const float v = read_first_float(t, ok);
        if (ok) {
            scalar_values[name] = v;
        } else {
            LOG_WARN("lora tensor |%s| of type %s is not a float, ignored", name.c_str(), ggml_type_name(t->type));
        }
    }
    return true;
}

std::vector<std::string> LoraModel::tensor_names() const {
    std::vector<std::string> names;
    for (const auto& [name, t] : lora_tensors) names.push_back(name);
    std::sort(names.begin(), names.end());
    return names;
}

ggml_tensor* LoraModel::find(const std::string& key) const {
    auto it = lora_tensors.find(key);
    return it == lora_tensors.end() ? nullptr : it->second;
}

bool LoraModel::scalar(const std::string& key, float& value) const {
    auto it = scalar_values.find(key);
    if (it == scalar_values.end()) return false;
    value = it->second;
    return true;
}

std::string LoraModel::chunk_key(const std::string& name, int chunk, const char* suffix) const {
    return "lora." + name + (chunk == 0 ? std::string() : "." + std::to_string(chunk)) + suffix;
}

// Keys of optional tensors may be passed, since find() drops those that were not loaded. The set
// remembers the model tensor's name, so building the graph again does not repeat the warning.
void LoraModel::mark_incompatible(const std::string& name, const std::vector<std::string>& keys) {
    for (const std::string& k : keys) {
        if (find(k) != nullptr) incompatible_lora_tensors.insert(k);
    }
    if (skipped_model_tensors.insert(name).second) {
        LOG_WARN("skip incompatible LoRA tensors for |%s|: factor shapes do not fit together", name.c_str());
    }
}

// Multiplies down and up out, through the core if there is one, and joins the chunks. Chunks must
// be numbered without a gap, as the loop ends at the first number that lacks down or up. Null
// means that chunk 0 does not exist or that some shapes did not fit.
ggml_tensor* LoraModel::lora_diff(const std::string& name, ggml_backend_t backend, ggml_context* ctx) {
    ggml_tensor* result = nullptr;
    for (int i = 0;; ++i) {
        const std::string kd = chunk_key(name, i, ".lora_down"), ku = chunk_key(name, i, ".lora_up");
        const std::string km = chunk_key(name, i, ".lora_mid"), ks = chunk_key(name, i, ".scale");
        const std::string ka = chunk_key(name, i, ".alpha");
        ggml_tensor* down    = find(kd);
        ggml_tensor* up      = find(ku);
        if (down == nullptr || up == nullptr) break;
        ggml_tensor* mid = find(km);

        ggml_tensor* d = ggml_ext_merge_lora(ctx, to_f32(ctx, backend, down),
                                             to_f32(ctx, backend, up),
                                             to_f32(ctx, backend, mid));
        if (d == nullptr) {
            mark_incompatible(name, {kd, ku, km, ks, ka});
            return nullptr;
        }
        // A .scale value is used as it stands and wins over .alpha, which is divided by the last
        // extent of down: alpha 8 with down [768, 16] gives 0.5. With neither, s stays 1.
        float s = 1.0f, v = 0.0f;
        std::string used;
        if (scalar(ks, v)) {
            s    = v;
            used = ks;
        } else if (scalar(ka, v)) {
            s    = v / static_cast<float>(last_extent(down));
            used = ka;
        }
        d = ggml_ext_scale(ctx, d, s * multiplier, true);
        // Chunks are joined along the last dimension, the output side of a weight [in, out]: three
        // chunks [768, 768] give [768, 2304], the shape of a fused q, k, v projection.
        if (!append(ctx, result, d, ggml_n_dims(result ? result : d) - 1)) {
            mark_incompatible(name, {kd, ku, km, ks, ka});
            return nullptr;
        }
        applied_lora_tensors.insert(kd);
        applied_lora_tensors.insert(ku);
        if (mid) applied_lora_tensors.insert(km);
        if (!used.empty()) applied_lora_tensors.insert(used);
    }
    return result;
}

ggml_tensor* LoraModel::full_diff(const std::string& name, ggml_backend_t backend, ggml_context* ctx) {
    ggml_tensor* result = nullptr;
    for (int i = 0;; ++i) {
        const std::string k = chunk_key(name, i, ".diff");
        ggml_tensor* diff   = find(k);
        if (diff == nullptr) break;
        ggml_tensor* d = ggml_ext_scale(ctx, to_f32(ctx, backend, diff), multiplier, true);
        if (!append(ctx, result, d, ggml_n_dims(result ? result : d) - 1)) {
            mark_incompatible(name, {k});
            return nullptr;
        }
        applied_lora_tensors.insert(k);
    }
    return result;
}

// Builds each half as a low-rank product of its own and multiplies the two element by element. A
// chunk counts only with all four w tensors; the cores t1 and t2 are optional, each for its own
// half.
ggml_tensor* LoraModel::loha_diff(const std::string& name, ggml_backend_t backend, ggml_context* ctx) {
    ggml_tensor* result = nullptr;
    for (int i = 0;; ++i) {
        const std::string k1a = chunk_key(name, i, ".hada_w1_a"), k1b = chunk_key(name, i, ".hada_w1_b");
        const std::string k2a = chunk_key(name, i, ".hada_w2_a"), k2b = chunk_key(name, i, ".hada_w2_b");
        const std::string kt1 = chunk_key(name, i, ".hada_t1"), kt2 = chunk_key(name, i, ".hada_t2");
        const std::string ka  = chunk_key(name, i, ".alpha");
        ggml_tensor *w1a = find(k1a), *w1b = find(k1b), *w2a = find(k2a), *w2b = find(k2b);
        if (!w1a || !w1b || !w2a || !w2b) break;
        ggml_tensor *t1 = find(kt1), *t2 = find(kt2);

        auto half = [&](ggml_tensor* a, ggml_tensor* b, ggml_tensor* t) {
            ggml_tensor* a32 = to_f32(ctx, backend, a);
            // With a core, a is transposed before it takes the up position in the merge.
            // ggml_transpose only swaps strides in a view, so ggml_cont writes the values out in
            // the new order.
            if (t != nullptr) a32 = ggml_cont(ctx, ggml_transpose(ctx, a32));
            return ggml_ext_merge_lora(ctx, to_f32(ctx, backend, b), a32,
                                       to_f32(ctx, backend, t));
        };
        ggml_tensor* d1 = half(w1a, w1b, t1);
        ggml_tensor* d2 = half(w2a, w2b, t2);
        if (d1 == nullptr || d2 == nullptr || ggml_nelements(d1) != ggml_nelements(d2)) {
            mark_incompatible(name, {k1a, k1b, k2a, k2b, kt1, kt2, ka});
            return nullptr;
        }
        ggml_tensor* d = ggml_mul(ctx, d1, ggml_reshape(ctx, d2, d1));
        float s = 1.0f, alpha = 0.0f;
        // The scale goes on the product once, not on each half: alpha 4 with w1b [768, 8] gives
        // 0.5, where scaling both halves would give 0.25.
        if (scalar(ka, alpha)) s = alpha / static_cast<float>(last_extent(w1b));
        d = ggml_ext_scale(ctx, d, s * multiplier, true);
        if (!append(ctx, result, d, ggml_n_dims(result ? result : d) - 1)) {
            mark_incompatible(name, {k1a, k1b, k2a, k2b, kt1, kt2, ka});
            return nullptr;
        }
        for (const std::string* k : {&k1a, &k1b, &k2a, &k2b, &ka}) applied_lora_tensors.insert(*k);
        if (t1) applied_lora_tensors.insert(kt1);
        if (t2) applied_lora_tensors.insert(kt2);
    }
    return result;
}

// Builds the Kronecker product of two factors. Each is stored whole or as a pair a, b that is
// multiplied out first; where both forms exist the whole tensor is used.
ggml_tensor* LoraModel::lokr_diff(const std::string& name, ggml_backend_t backend, ggml_context* ctx) {
    ggml_tensor* result = nullptr;
    for (int i = 0;; ++i) {
        const std::string k1 = chunk_key(name, i, ".lokr_w1"), k1a = chunk_key(name, i, ".lokr_w1_a");
        const std::string k1b = chunk_key(name, i, ".lokr_w1_b"), k2 = chunk_key(name, i, ".lokr_w2");
        const std::string k2a = chunk_key(name, i, ".lokr_w2_a"), k2b = chunk_key(name, i, ".lokr_w2_b");
        const std::string ka  = chunk_key(name, i, ".alpha");
        ggml_tensor *w1 = find(k1), *w1a = find(k1a), *w1b = find(k1b);
        ggml_tensor *w2 = find(k2), *w2a = find(k2a), *w2b = find(k2b);
        const bool has1 = w1 || (w1a && w1b), has2 = w2 || (w2a && w2b);
        if (!has1 || !has2) break;
        const std::vector<std::string> keys = {k1, k1a, k1b, k2, k2a, k2b, ka};

        ggml_tensor* m1 = w1 ? to_f32(ctx, backend, w1)
                             : ggml_ext_merge_lora(ctx, to_f32(ctx, backend, w1b),
                                                   to_f32(ctx, backend, w1a));
        ggml_tensor* m2 = w2 ? to_f32(ctx, backend, w2)
                             : ggml_ext_merge_lora(ctx, to_f32(ctx, backend, w2b),
                                                   to_f32(ctx, backend, w2a));
        if (m1 == nullptr || m2 == nullptr) {
            mark_incompatible(name, keys);
            return nullptr;
        }
        // The last extent follows from the element count: w2b [3, 3, 8, 4] and a product of 2304
        // values give 2304 / 72 = 32, so m2 becomes [3, 3, 8, 32].
        if (!w2 && ggml_n_dims(w2b) > 2) {
            // A factorised kernel: back to [kw, kh, in, out].
            m2 = ggml_reshape_4d(ctx, m2, w2b->ne[0], w2b->ne[1], w2b->ne[2],
                                 ggml_nelements(m2) / (w2b->ne[0] * w2b->ne[1] * w2b->ne[2]));
        }
        // A 2-D first factor of a kernel acts on the channel dimensions.
        if (ggml_n_dims(m2) > 2 && ggml_n_dims(m1) <= 2) m1 = ggml_reshape_4d(ctx, m1, 1, 1, m1->ne[0], m1->ne[1]);

        // The divisor comes from the second factor's pair if that is used, else from the first
        // one's. Two whole factors leave r at 1, and alpha then has no effect; forward_low_rank()
        // also ignores alpha at r = 1.
        int64_t r = 1;
        if (!w2) {
            r = last_extent(w2b);
        } else if (!w1) {
            r = last_extent(w1b);
        }
        float s = 1.0f, alpha = 0.0f;
        const bool has_alpha = scalar(ka, alpha);
        if (r != 1 && has_alpha) s = alpha / static_cast<float>(r);

        ggml_tensor* d = ggml_ext_scale(ctx, ggml_ext_kronecker(ctx, m1, m2), s * multiplier, true);
        if (!append(ctx, result, d, ggml_n_dims(result ? result : d) - 1)) {
            mark_incompatible(name, keys);
            return nullptr;
        }
        if (w1) {
            applied_lora_tensors.insert(k1);
        } else {
            applied_lora_tensors.insert(k1a);
            applied_lora_tensors.insert(k1b);
        }
        if (w2) {
            applied_lora_tensors.insert(k2);
        } else {
            applied_lora_tensors.insert(k2a);
            applied_lora_tensors.insert(k2b);
        }
        if (has_alpha) applied_lora_tensors.insert(ka);
    }
    return result;
}

// Tries the formats in a fixed order and takes the first that gives a result, so formats are not
// added up for one layer. Passing false for with_low_rank leaves out the lora and lokr kinds, the
// two that forward_low_rank() computes, so that a caller using both paths does not apply them
// twice. The result has the shape of weight.
ggml_tensor* LoraModel::get_weight_diff(const std::string& name, ggml_backend_t backend, ggml_context* ctx,
                                        ggml_tensor* weight, bool with_low_rank) {
    ggml_tensor* d = with_low_rank ? lora_diff(name, backend, ctx) : nullptr;
    if (d == nullptr) d = full_diff(name, backend, ctx);
    if (d == nullptr) d = loha_diff(name, backend, ctx);
    if (d == nullptr && with_low_rank) d = lokr_diff(name, backend, ctx);
    if (d == nullptr) return nullptr;

    // A difference with too few rows is filled up with zeros, which leaves the model's extra rows
    // unchanged: [768, 100] for a weight [768, 120] gets a block [768, 20].
    if (ggml_nelements(d) < ggml_nelements(weight) && ggml_n_dims(d) == 2 && ggml_n_dims(weight) == 2 &&
        d->ne[0] == weight->ne[0]) {
        LOG_WARN("pad for %s", name.c_str());
        ggml_tensor* zeros = ggml_ext_zeros(ctx, d->ne[0], weight->ne[1] - d->ne[1], 1, 1);
        d                  = ggml_concat(ctx, d, zeros, 1);
    }
    // Only the element counts must agree, so a 2-D difference can serve a kernel [1, 1, in, out].
    // ggml_reshape needs contiguous data, hence the ggml_ext_cont before it.
    if (ggml_nelements(d) == ggml_nelements(weight)) return ggml_reshape(ctx, ggml_ext_cont(ctx, d), weight);

    // The builders have already noted these tensors as applied. Adding them to the incompatible
    // set is enough to undo that, since the report looks there first. The final dot keeps out
    // longer names that merely begin the same way.
    const std::string prefix = "lora." + name + ".";
    for (const std::string& applied : applied_lora_tensors) {
        if (applied.starts_with(prefix)) incompatible_lora_tensors.insert(applied);
    }
    if (skipped_model_tensors.insert(name).second) {
        LOG_WARN("skip incompatible LoRA tensor |%s|: model shape = [%lld, %lld, %lld, %lld], LoRA shape = [%lld, "
                 "%lld, %lld, %lld]",
                 name.c_str(), (long long)weight->ne[0], (long long)weight->ne[1], (long long)weight->ne[2],
                 (long long)weight->ne[3], (long long)d->ne[0], (long long)d->ne[1], (long long)d->ne[2],
                 (long long)d->ne[3]);
    }
    return nullptr;
}

// Computes the LoRA's share of the layer's output straight from its input x, so a lora pair is
// never multiplied out to the size of the weight. Each chunk is lokr or lora, depending on which
// keys exist. Its keys wait in pending and count as applied only once the joined output has the
// layer's size. Null means there is nothing to add.
ggml_tensor* LoraModel::forward_low_rank(ggml_context* ctx, ggml_backend_t backend, ggml_tensor* x,
                                         ggml_tensor* weight, const WeightAdapter::ForwardParams& fp,
                                         const std::string& name) {
    const bool conv = fp.op_type == WeightAdapter::ForwardParams::op_type_t::OP_CONV2D;
    const auto& c   = fp.conv2d;
    // Outputs are joined along their channels, dimension 2 of [W, H, C, N] or dimension 0 of a
    // linear result, while lora_diff() joins weights along their last dimension.
    const int out_dim = conv ? 2 : 0;
    std::vector<std::string> pending;
    ggml_tensor* result = nullptr;

    for (int i = 0;; ++i) {
        const std::string k1 = chunk_key(name, i, ".lokr_w1"), k1a = chunk_key(name, i, ".lokr_w1_a");
        const std::string ka = chunk_key(name, i, ".alpha");
        ggml_tensor* part    = nullptr;
        std::vector<std::string> used;
        if (find(k1) != nullptr || find(k1a) != nullptr) {
            const std::string k1b = chunk_key(name, i, ".lokr_w1_b"), k2 = chunk_key(name, i, ".lokr_w2");
            const std::string k2a = chunk_key(name, i, ".lokr_w2_a"), k2b = chunk_key(name, i, ".lokr_w2_b");
            ggml_tensor *w1 = find(k1), *w1a = find(k1a), *w1b = find(k1b);
            ggml_tensor *w2 = find(k2), *w2a = find(k2a), *w2b = find(k2b);
            if (conv) {
                w2  = f16_for_conv(ctx, w2);
                w2a = f16_for_conv(ctx, w2a);
                w2b = f16_for_conv(ctx, w2b);
            }
            // An incomplete lokr chunk is passed over and the next number tried; the loop ends at
            // a number with neither a first lokr factor nor a full lora pair.
            if (!(w1 || (w1a && w1b)) || !(w2 || (w2a && w2b))) continue;
            int64_t r = 1;
            // w2b is looked at last, so it sets r when both factors are pairs: alpha 4 with w2b
            // [64, 16] gives 0.25.
            if (w1b) r = last_extent(w1b);
            if (w2b) r = last_extent(w2b);
            float s = 1.0f, alpha = 0.0f;
            const bool has_alpha = scalar(ka, alpha);
            if (has_alpha) s = alpha / static_cast<float>(r);
            if (r == 1) s = 1.0f;
            for (const std::string* k : {&k1, &k1a, &k1b, &k2, &k2a, &k2b}) {
                if (find(*k) != nullptr) used.push_back(*k);
            }
            if (has_alpha) used.push_back(ka);
            part = ggml_ext_lokr_forward(ctx, backend, x, w1, w1a, w1b, w2, w2a, w2b, conv, c, s * multiplier);
            if (part == nullptr) {
                mark_incompatible(name, used);
                return nullptr;
            }
        } else {
            const std::string kd = chunk_key(name, i, ".lora_down"), ku = chunk_key(name, i, ".lora_up");
            const std::string km = chunk_key(name, i, ".lora_mid"), ks = chunk_key(name, i, ".scale");
            ggml_tensor *down = find(kd), *up = find(ku), *mid = find(km);
            if (down == nullptr || up == nullptr) break;
            if (conv) {
                down = f16_for_conv(ctx, down);
                up   = f16_for_conv(ctx, up);
                mid  = f16_for_conv(ctx, mid);
            }
            std::vector<std::string> keys = {kd, ku};
            if (mid) keys.push_back(km);
            if (find(ks)) {
                keys.push_back(ks);
            } else if (find(ka)) {
                keys.push_back(ka);
            }
            bool fits = true;
            if (!conv) {
                // Each matrix must take what the one before it puts out: for a weight [768, 320],
                // down [768, 16] and up [16, 320] fit. This is tested first because ggml's matrix
                // product asserts on a mismatch.
                fits = down->ne[0] == weight->ne[0] &&
                       (mid ? down->ne[1] == mid->ne[0] && up->ne[0] == mid->ne[1] : down->ne[1] == up->ne[0]);
                if (!fits) {
                    for (const std::string& k : keys) incompatible_lora_tensors.insert(k);
                    if (skipped_model_tensors.insert(name).second) {
                        LOG_WARN("skip incompatible LoRA tensor |%s|: model input dim = %lld, down shape = [%lld, "
                                 "%lld], up shape = [%lld, %lld]",
                                 name.c_str(), (long long)weight->ne[0], (long long)down->ne[0],
                                 (long long)down->ne[1], (long long)up->ne[0], (long long)up->ne[1]);
                    }
                    continue;
                }
            } else {
                // Kernels [kw, kh, in, out]: the chain must start at the layer's input channels.
                const int64_t rank_in = mid ? mid->ne[2] : up->ne[2];
                // up must be 1x1, and with a core down must be too, so a single kernel has spatial
                // extent. For a weight [3, 3, 64, 128], down [1, 1, 64, 8], mid [3, 3, 8, 8] and
                // up [1, 1, 8, 128] fit.
                fits = down->ne[2] == weight->ne[2] && down->ne[3] == rank_in &&
                       (!mid || mid->ne[3] == up->ne[2]) && up->ne[0] == 1 && up->ne[1] == 1 &&
                       (!mid || (down->ne[0] == 1 && down->ne[1] == 1));
                if (!fits) {
                    mark_incompatible(name, keys);
                    continue;
                }
            }
            float s = 1.0f, v = 0.0f;
            if (scalar(ks, v)) {
                s = v;
            } else if (scalar(ka, v)) {
                s = v / static_cast<float>(last_extent(down));
            }
            ggml_tensor* h = nullptr;
            // Stride, padding and dilation go to just one convolution of the chain. Given to two,
            // a stride of 2 would shrink each side by 4, and the result would no longer match the
            // layer's output.
            if (conv) {
                // With a Tucker core the core carries the spatial kernel and so the layer's geometry.
                if (mid) {
                    h = ggml_ext_conv_2d(ctx, x, down, nullptr, 1, 1, 0, 0, 1, 1, c.direct, c.circular_x,
                                         c.circular_y, c.scale);
                    h = ggml_ext_conv_2d(ctx, h, mid, nullptr, c.s0, c.s1, c.p0, c.p1, c.d0, c.d1, c.direct,
                                         c.circular_x, c.circular_y, c.scale);
                } else {
                    h = ggml_ext_conv_2d(ctx, x, down, nullptr, c.s0, c.s1, c.p0, c.p1, c.d0, c.d1, c.direct,
                                         c.circular_x, c.circular_y, c.scale);
                }
                part = ggml_ext_conv_2d(ctx, h, up, nullptr, 1, 1, 0, 0, 1, 1, c.direct, c.circular_x,
                                        c.circular_y, c.scale);
            } else {
                h = ggml_ext_linear(ctx, x, down, nullptr, fp.force_prec_f32, fp.scale);
                if (mid) h = ggml_ext_linear(ctx, h, mid, nullptr, fp.force_prec_f32, fp.scale);
                part = ggml_ext_linear(ctx, h, up, nullptr, fp.force_prec_f32, fp.scale);
            }
            part = ggml_ext_scale(ctx, part, s * multiplier, true);
            used = keys;
        }
        if (!append(ctx, result, part, out_dim)) {
            mark_incompatible(name, used);
            return nullptr;
        }
        pending.insert(pending.end(), used.begin(), used.end());
    }
    if (result == nullptr) return nullptr;

    // The output size can be judged only after joining, since one chunk may cover just a part:
    // three chunks of 768 must make 2304.
    const int64_t got = result->ne[out_dim], want = conv ? weight->ne[3] : weight->ne[1];
    if (got != want) {
        for (const std::string& k : pending) incompatible_lora_tensors.insert(k);
        if (skipped_model_tensors.insert(name).second) {
            LOG_WARN("skip incompatible LoRA tensors for |%s|: output dim %lld != model dim %lld", name.c_str(),
                     (long long)got, (long long)want);
        }
        return nullptr;
    }
    applied_lora_tensors.insert(pending.begin(), pending.end());
    return result;
}

// Turns LoRA tensors made for separate projections into numbered chunks of the model's fused
// tensor, which the chunk loops then join. It works once, so it must follow init_params(): an
// earlier call would spend the flag on an empty map. It must also precede the lookups, because the
// applied and incompatible sets keep the names used at that time.
void LoraModel::remap_fused_tensor_names(const std::set<std::string>& model_names) {
    if (fused_names_remapped) return;
    fused_names_remapped = true;

    // Tensors and their scalar values are renamed together, because scalar() is asked for the new
    // name as well. The names stored in the ggml tensors themselves stay as loaded.
    auto rebuild = [this](const std::function<std::string(const std::string&)>& rename) {
        std::unordered_map<std::string, ggml_tensor*> renamed;
        renamed.max_load_factor(1.0f);
        std::map<std::string, float> scalars;
        for (auto& [name, t] : lora_tensors) {
            const std::string n = rename(name);
            renamed[n]          = t;
            auto it             = scalar_values.find(name);
            if (it != scalar_values.end()) scalars[n] = it->second;
        }
        lora_tensors  = std::move(renamed);
        scalar_values = std::move(scalars);
    };

    // The fused weight of layer 0 stands for the whole encoder. q takes the plain name and is
    // chunk 0, k is chunk 1 and v chunk 2, so self_attn.k_proj.weight.lora_up ends as
    // self_attn.in_proj.weight.1.lora_up. The numbers decide which part of the fused weight each
    // one changes.
    if (model_names.count("cond_stage_model.1.transformer.text_model.encoder.layers.0.self_attn.in_proj.weight")) {
        static const std::pair<const char*, const char*> rewrites[] = {
            {"self_attn.q_proj.weight", "self_attn.in_proj.weight"},
            {"self_attn.q_proj.bias", "self_attn.in_proj.bias"},
            {"self_attn.k_proj.weight", "self_attn.in_proj.weight.1"},
            {"self_attn.k_proj.bias", "self_attn.in_proj.bias.1"},
            {"self_attn.v_proj.weight", "self_attn.in_proj.weight.2"},
            {"self_attn.v_proj.bias", "self_attn.in_proj.bias.2"},
        };
        rebuild([](const std::string& name) {
            std::string n = name;
            if (n.find("cond_stage_model.1.transformer.text_model.encoder.layers") == std::string::npos) return n;
            for (const auto& [from, to] : rewrites) {
                const size_t p = n.find(from);
                if (p != std::string::npos) n.replace(p, std::string(from).size(), to);
            }
            return n;
        });
    }

    // gate_layer becomes chunk 0 and proj chunk 1 of gate_up, so img_mlp.proj.weight.alpha ends as
    // img_mlp.gate_up.weight.1.alpha. This is decided block by block, by whether the model has
    // gate_up there; other names come back unchanged.
    rebuild([&model_names](const std::string& name) {
        static const std::string head = "lora.model.diffusion_model.transformer_blocks.";
        if (!name.starts_with(head)) return name;
        static const std::string gate = ".img_mlp.gate_layer.weight.", proj = ".img_mlp.proj.weight.";
        size_t p         = name.find(gate);
        const bool first = p != std::string::npos;
        const std::string& found = first ? gate : proj;
        if (!first) p = name.find(proj);
        if (p == std::string::npos) return name;
        const std::string base = name.substr(5, p - 5);
        if (!model_names.count(base + ".img_mlp.gate_up.weight")) return name;
        return "lora." + base + ".img_mlp.gate_up.weight" + (first ? "." : ".1.") + name.substr(p + found.size());
    });
}

// Incompatible is tested before applied because a tensor can be in both sets, for instance when
// its difference was built and then had the wrong size. Skipped tensors leave the total: of 10
// tensors with 2 skipped and 8 applied, the first line says 8 / 8 and the last 2 / 10. Sorting
// keeps the log order stable, as the map has none. quiet drops the list of unused tensors and
// keeps the count at info level.
void LoraModel::report_applied_tensors(bool quiet) {
    const size_t n = lora_tensors.size();
    size_t applied = 0, skipped = 0;
    std::vector<std::string> names;
    for (const auto& [name, t] : lora_tensors) names.push_back(name);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        if (incompatible_lora_tensors.count(name)) {
            ++skipped;
        } else if (applied_lora_tensors.count(name)) {
            ++applied;
        } else if (!quiet) {
            LOG_WARN("unused lora tensor |%s|", name.c_str());
            print_ggml_tensor(lora_tensors[name], true, "");
        }
    }
    if (quiet || applied == n - skipped) {
        LOG_INFO("(%lu / %lu) LoRA tensors have been applied, lora_file_path = %s", (unsigned long)applied,
                 (unsigned long)(n - skipped), lora_file_path.c_str());
    } else {
        LOG_WARN("Only (%lu / %lu) LoRA tensors have been applied, lora_file_path = %s", (unsigned long)applied,
                 (unsigned long)(n - skipped), lora_file_path.c_str());
    }
    if (skipped > 0) {
        LOG_WARN("(%lu / %lu) incompatible LoRA tensors have been skipped, lora_file_path = %s",
                 (unsigned long)skipped, (unsigned long)n, lora_file_path.c_str());
    }
}
