// A CLIP tower's weights written in the two published file layouts and loaded back through the
// model loader: open_clip names (fused attention, projections as right-multiplied [width, embed]
// matrices) and Hugging Face names (separate q/k/v, projections as linear weights).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "model_io/model_loader.h"
#include "model_io/writers/model_writers.h"
#include "support/block_test_util.h"
#include "support/clip_test_util.h"
#include "support/graph_test_util.h"

namespace clip_layouts {

struct NamedValues {
    std::string name;
    std::vector<int64_t> ne;  // the tensor library's order
    std::vector<float> values;
};

// Values of the runner's parameters, by their names relative to `prefix` + ".".
inline std::vector<NamedValues> runner_values(const std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) {
    std::vector<NamedValues> out;
    for (const auto& [name, t] : tensors) {
        NamedValues v{name.substr(prefix.size() + 1), bt::extents(t), std::vector<float>(static_cast<size_t>(ggml_nelements(t)))};
        if (t->type == GGML_TYPE_F16) {
            std::vector<ggml_fp16_t> half(v.values.size());
            ggml_backend_tensor_get(t, half.data(), 0, ggml_nbytes(t));
            ggml_fp16_to_fp32_row(half.data(), v.values.data(), static_cast<int64_t>(half.size()));
        } else {
            ggml_backend_tensor_get(t, v.values.data(), 0, ggml_nbytes(t));
        }
        out.push_back(std::move(v));
    }
    return out;
}

// The open_clip name of a tower parameter ("encoder.layers.0.mlp.fc1.weight" becomes
// "transformer.resblocks.0.mlp.c_fc.weight"; vision names lose "vision_model." and gain
// "visual."); empty for a name open_clip has not.
inline std::string open_clip_name(const std::string& engine) {
    static const std::map<std::string, std::string> whole = {
        {"embeddings.token_embedding.weight", "token_embedding.weight"},
        {"embeddings.position_embedding.weight", "positional_embedding"},
        {"final_layer_norm.weight", "ln_final.weight"},
        {"final_layer_norm.bias", "ln_final.bias"},
        {"vision_model.embeddings.class_embedding", "visual.class_embedding"},
        {"vision_model.embeddings.patch_embedding.weight", "visual.conv1.weight"},
        {"vision_model.embeddings.position_embedding.weight", "visual.positional_embedding"},
        {"vision_model.pre_layernorm.weight", "visual.ln_pre.weight"},
        {"vision_model.pre_layernorm.bias", "visual.ln_pre.bias"},
        {"vision_model.post_layernorm.weight", "visual.ln_post.weight"},
        {"vision_model.post_layernorm.bias", "visual.ln_post.bias"},
    };
    static const std::vector<std::pair<std::string, std::string>> layer = {
        {"self_attn.in_proj.weight", "attn.in_proj_weight"}, {"self_attn.in_proj.bias", "attn.in_proj_bias"},
        {"self_attn.out_proj.", "attn.out_proj."},           {"layer_norm1.", "ln_1."},
        {"layer_norm2.", "ln_2."},                            {"mlp.fc1.", "mlp.c_fc."},
        {"mlp.fc2.", "mlp.c_proj."},
    };
    if (auto it = whole.find(engine); it != whole.end()) return it->second;
    std::string name = engine, head;
    if (name.starts_with("vision_model.")) {
        name.erase(0, 13);
        head = "visual.";
    }
    const std::string layers = "encoder.layers.";
    if (!name.starts_with(layers)) return "";
    name = "transformer.resblocks." + name.substr(layers.size());
    for (const auto& [from, to] : layer) {
        if (size_t at = name.find(from); at != std::string::npos) return head + name.replace(at, from.size(), to);
    }
    return "";
}

// Parameters of the fused attention form under their open_clip names below `prefix`.
inline std::vector<NamedValues> open_clip_layout(const std::vector<NamedValues>& params, const std::string& prefix) {
    std::vector<NamedValues> out;
    for (const NamedValues& p : params) {
        const std::string name = open_clip_name(p.name);
        EXPECT_FALSE(name.empty()) << p.name;
        out.push_back({prefix + name, p.ne, p.values});
    }
    return out;
}

// The same under their own names below `prefix`, the fused attention input split into q, k and v.
inline std::vector<NamedValues> hf_layout(const std::vector<NamedValues>& params, const std::string& prefix) {
    std::vector<NamedValues> out;
    for (const NamedValues& p : params) {
        const size_t at = p.name.find("self_attn.in_proj.");
        if (at == std::string::npos) {
            out.push_back({prefix + p.name, p.ne, p.values});
            continue;
        }
        const std::string head = prefix + p.name.substr(0, at) + "self_attn.";
        const std::string tail = p.name.substr(at + 18);  // "weight" or "bias"
        const size_t part      = p.values.size() / 3;
        std::vector<int64_t> ne = p.ne;
        ne.back() /= 3;
        const char* parts[] = {"q_proj.", "k_proj.", "v_proj."};
        for (size_t i = 0; i < 3; ++i) {
            out.push_back({head + parts[i] + tail, ne,
                           std::vector<float>(p.values.begin() + i * part, p.values.begin() + (i + 1) * part)});
        }
    }
    return out;
}

// A [rows, cols] matrix in PyTorch order stored as it is or transposed, in the tensor library's extents.
inline NamedValues matrix(const std::string& name, int64_t rows, int64_t cols, const std::vector<float>& m, bool transpose) {
    if (!transpose) return {name, {cols, rows}, m};
    std::vector<float> t(m.size());
    for (int64_t r = 0; r < rows; ++r) {
        for (int64_t c = 0; c < cols; ++c) t[static_cast<size_t>(c * rows + r)] = m[static_cast<size_t>(r * cols + c)];
    }
    return {name, {rows, cols}, std::move(t)};
}

inline void write_f32_safetensors(const std::string& path, const std::vector<NamedValues>& tensors) {
    size_t bytes = 0;
    for (const auto& t : tensors) bytes += t.values.size() * sizeof(float) + ggml_tensor_overhead();
    bt::CtxHolder holder(false, bytes + (size_t{1} << 20));
    std::vector<TensorWriteInfo> infos;
    for (const auto& t : tensors) {
        ggml_tensor* h = ggml_new_tensor(holder.ctx, GGML_TYPE_F32, static_cast<int>(t.ne.size()), t.ne.data());
        ggml_set_name(h, t.name.c_str());
        std::memcpy(h->data, t.values.data(), ggml_nbytes(h));
        TensorWriteInfo info;
        info.n_dims = static_cast<int32_t>(t.ne.size());
        for (size_t i = 0; i < t.ne.size(); ++i) info.ne[i] = t.ne[i];
        info.tensor = h;
        infos.push_back(info);
    }
    std::string err;
    ASSERT_TRUE(write_safetensors_file(path, infos, &err)) << err;
}

struct LayoutFiles {
    std::string open_clip, hf;
};

// The tower with the projection P ([width, embed] in PyTorch order) in both layouts, as files in
// `dir`: below `open_clip_prefix` with P itself as `open_clip_projection`, and below `hf_prefix`
// with Pᵀ as `hf_projection`.
inline LayoutFiles write_layout_files(const std::filesystem::path& dir, const std::vector<NamedValues>& tower,
                                      const std::vector<float>& p, int64_t width, int64_t embed,
                                      const std::string& open_clip_prefix, const std::string& open_clip_projection,
                                      const std::string& hf_prefix, const std::string& hf_projection) {
    LayoutFiles files{(dir / "open_clip.safetensors").string(), (dir / "hf.safetensors").string()};
    auto open_clip = open_clip_layout(tower, open_clip_prefix);
    open_clip.push_back(matrix(open_clip_projection, width, embed, p, false));
    auto hf = hf_layout(tower, hf_prefix);
    hf.push_back(matrix(hf_projection, width, embed, p, true));
    write_f32_safetensors(files.open_clip, open_clip);
    write_f32_safetensors(files.hf, hf);
    return files;
}

// Allocates the runner's parameters on its back end, loads them from the loader's files and
// registers them with the manager; null when the load fails.
inline clip_test::BufferPtr load_runner(GGMLRunner& runner, const std::map<std::string, ggml_tensor*>& tensors,
                                        ModelLoader& loader, graph_test::RecordingManager& manager) {
    clip_test::BufferPtr buffer(ggml_backend_alloc_ctx_tensors(runner.params_ctx, runner.runtime_backend));
    std::map<std::string, ggml_tensor*> targets(tensors.begin(), tensors.end());
    if (!loader.load_tensors(targets)) return nullptr;
    for (const auto& [name, t] : tensors) manager.registered.insert(t);
    return buffer;
}

// The vectors from the two layouts agree with each other and with x @ P, P a [rows, cols] matrix
// in PyTorch order.
inline void expect_right_product(const std::vector<float>& from_open_clip, const std::vector<float>& from_hf,
                                 const std::vector<float>& x, const std::vector<float>& p, int64_t rows, int64_t cols) {
    ASSERT_EQ(x.size(), static_cast<size_t>(rows));
    std::vector<float> want(static_cast<size_t>(cols));
    for (int64_t c = 0; c < cols; ++c) {
        double s = 0;
        for (int64_t r = 0; r < rows; ++r) s += static_cast<double>(x[static_cast<size_t>(r)]) * p[static_cast<size_t>(r * cols + c)];
        want[static_cast<size_t>(c)] = static_cast<float>(s);
    }
    bt::expect_near_all(from_open_clip, want, 1e-4f, "open_clip layout");
    bt::expect_near_all(from_hf, want, 1e-4f, "Hugging Face layout");
    bt::expect_near_all(from_open_clip, from_hf, 1e-5f, "both layouts");
}

}  // namespace clip_layouts
