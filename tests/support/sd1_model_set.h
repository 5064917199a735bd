// Test helper: small SD 1.x model sets under the real tensor names, written as one GGUF file in the
// engine's naming or as a diffusers folder (unet/, vae/, text_encoder/). The UNet is the small
// configuration of the UNet goldens (tests/data/unet), the KL autoencoder the standard layout at a
// quarter of its widths, the CLIP text tower the published 768 width (the kind detection reads it)
// with few layers and a narrow MLP. Values are a fixed function of the tensor name, so every
// layout of the same set holds the same numbers; the token table is stored in a smaller type.
#pragma once

#include <cmath>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ggml.h"
#include "model/common/block.h"
#include "model_io/writers/model_writers.h"
#include "support/temp_dir.h"

namespace sd1_set {

struct TensorSpec {
    std::string name;          // engine naming
    std::vector<int64_t> ne;   // innermost first
    ggml_type type = GGML_TYPE_F32;
};

struct Options {
    int clip_layers          = 1;
    int64_t clip_mlp         = 64;
    bool with_vae            = true;
    bool with_unet           = true;
    bool with_clip           = true;
    ggml_type token_type     = GGML_TYPE_Q4_0;
    ggml_type vae_type       = GGML_TYPE_F16;
    uint32_t seed            = 1;  // changes every value
};

inline std::vector<int64_t> parse_extents(const std::string& text, char sep) {
    std::vector<int64_t> ne;
    std::stringstream ss(text);
    for (std::string item; std::getline(ss, item, sep);) {
        if (!item.empty()) ne.push_back(std::stoll(item));
    }
    return ne;
}

// The parameter tensors a block tree creates under prefix (names and extents), those of two or more
// extents as weight_type, the others F32.
inline std::vector<TensorSpec> block_tensor_specs(GGMLBlock& block, const std::string& prefix,
                                                  ggml_type weight_type = GGML_TYPE_F32) {
    ggml_init_params ip{size_t{16} << 20, nullptr, true};
    ggml_context* ctx = ggml_init(ip);
    block.init(ctx, {}, prefix);
    std::map<std::string, ggml_tensor*> tensors;
    block.collect_param_tensors(tensors, prefix);
    std::vector<TensorSpec> out;
    for (const auto& [name, t] : tensors) {
        std::vector<int64_t> ne(t->ne, t->ne + ggml_n_dims(t));
        out.push_back({name, ne, ne.size() >= 2 ? weight_type : GGML_TYPE_F32});
    }
    ggml_free(ctx);
    return out;
}

inline std::vector<TensorSpec> unet_tensors() {
    std::vector<TensorSpec> out;
    std::ifstream in(std::string(SD_TEST_DATA_DIR) + "/unet/unet_golden_sd1.txt");
    for (std::string line; std::getline(in, line);) {
        std::istringstream ls(line);
        std::string name;
        ls >> name;
        if (name.empty() || name == "output") continue;
        TensorSpec t{name, {}, GGML_TYPE_F32};
        for (int64_t d; ls >> d;) t.ne.push_back(d);
        out.push_back(t);
    }
    return out;
}

// The SDXL UNet of the golden layout in diffusion-model naming, with cross-attention keys and values
// `context` wide and the label embedding taking a `pooled`-wide vector beside the size embeddings;
// matrices in F16 (the layout's depth {1, 2, 10} is fixed: this halves the file).
inline std::vector<TensorSpec> sdxl_unet_tensors(int64_t context, int64_t pooled) {
    std::vector<TensorSpec> out;
    std::ifstream in(std::string(SD_TEST_DATA_DIR) + "/unet/unet_golden_sdxl.txt");
    const std::string head = "model.diffusion_model.";
    for (std::string line; std::getline(in, line);) {
        std::istringstream ls(line);
        std::string name;
        ls >> name;
        if (name.empty() || name == "output") continue;
        TensorSpec t{name.substr(head.size()), {}, GGML_TYPE_F32};
        for (int64_t d; ls >> d;) t.ne.push_back(d);
        if (name.find(".attn2.to_k.") != std::string::npos || name.find(".attn2.to_v.") != std::string::npos) {
            t.ne[0] = context;
        }
        if (t.name == "label_emb.0.0.weight") t.ne[0] = pooled + 6 * 256;
        if (t.ne.size() >= 2) t.type = GGML_TYPE_F16;
        out.push_back(t);
    }
    return out;
}

inline std::vector<TensorSpec> vae_tensors(ggml_type type) {
    std::vector<TensorSpec> out;
    std::ifstream in(std::string(SD_TEST_DATA_DIR) + "/vae/kl_standard_names.txt");
    for (std::string line; std::getline(in, line);) {
        std::istringstream ls(line);
        std::string name, extents;
        ls >> name >> extents;
        if (name.empty()) continue;
        TensorSpec t{name, parse_extents(extents, ','), GGML_TYPE_F32};
        for (auto& e : t.ne) {
            if (e == 128 || e == 256 || e == 512) e /= 4;
        }
        if (t.ne.size() == 4 && t.ne[0] > 1) t.type = type;  // 3x3 convolutions
        out.push_back(t);
    }
    return out;
}

inline std::vector<TensorSpec> clip_tensors(const Options& o) {
    const std::string p = "cond_stage_model.transformer.text_model.";
    const int64_t h     = 768;
    std::vector<TensorSpec> out = {
        {p + "embeddings.token_embedding.weight", {h, 49408}, o.token_type},
        {p + "embeddings.position_embedding.weight", {h, 77}},
    };
    for (int l = 0; l < o.clip_layers; ++l) {
        const std::string q = p + "encoder.layers." + std::to_string(l) + ".";
        for (const char* proj : {"k_proj", "v_proj", "q_proj", "out_proj"}) {
            out.push_back({q + "self_attn." + proj + ".weight", {h, h}, GGML_TYPE_F16});
            out.push_back({q + "self_attn." + proj + ".bias", {h}});
        }
        for (const char* ln : {"layer_norm1", "layer_norm2"}) {
            out.push_back({q + ln + ".weight", {h}});
            out.push_back({q + ln + ".bias", {h}});
        }
        out.push_back({q + "mlp.fc1.weight", {h, o.clip_mlp}});
        out.push_back({q + "mlp.fc1.bias", {o.clip_mlp}});
        out.push_back({q + "mlp.fc2.weight", {o.clip_mlp, h}});
        out.push_back({q + "mlp.fc2.bias", {h}});
    }
    out.push_back({p + "final_layer_norm.weight", {h}});
    out.push_back({p + "final_layer_norm.bias", {h}});
    return out;
}

inline std::vector<TensorSpec> model_tensors(const Options& o = {}) {
    std::vector<TensorSpec> out;
    if (o.with_clip) {
        auto c = clip_tensors(o);
        out.insert(out.end(), c.begin(), c.end());
    }
    if (o.with_unet) {
        auto u = unet_tensors();
        out.insert(out.end(), u.begin(), u.end());
    }
    if (o.with_vae) {
        auto v = vae_tensors(o.vae_type);
        out.insert(out.end(), v.begin(), v.end());
    }
    return out;
}

// Deterministic values of one tensor, drawn in order a run at a time (a large tensor need not be
// held as floats): norm scales (1-D norm weights, RMS "gamma"s) near 1, everything else small.
class TensorValueStream {
public:
    TensorValueStream(const TensorSpec& t, uint32_t seed) : state_(seed * 2654435761u) {
        count_ = 1;
        for (int64_t e : t.ne) count_ *= e;
        for (char c : t.name) state_ = state_ * 31u + static_cast<unsigned char>(c);
        const auto ends = [&](const char* tail) {
            const size_t n = std::strlen(tail);
            return t.name.size() > n && t.name.compare(t.name.size() - n, n, tail) == 0;
        };
        is_norm_ = (t.ne.size() == 1 && ends(".weight") &&
                    (t.name.find("norm") != std::string::npos || t.name.find("ln_") != std::string::npos)) ||
                   ends(".gamma");
        const float fan_in = t.ne.size() >= 2 ? static_cast<float>(count_ / t.ne.back()) : 1.0f;
        scale_             = t.ne.size() >= 2 && !is_norm_ ? 0.5f / std::sqrt(fan_in) : 0.05f;
    }
    int64_t count() const { return count_; }
    void next(float* out, int64_t n) {
        for (int64_t i = 0; i < n; ++i) {
            state_        = state_ * 1664525u + 1013904223u;
            const float u = static_cast<float>(state_ >> 8) / 16777216.0f * 2.0f - 1.0f;
            out[i]        = (is_norm_ ? 1.0f : 0.0f) + u * scale_;
        }
    }

private:
    uint32_t state_;
    int64_t count_ = 0;
    bool is_norm_  = false;
    float scale_   = 0.05f;
};

inline std::vector<float> tensor_values(const TensorSpec& t, uint32_t seed) {
    TensorValueStream s(t, seed);
    std::vector<float> v(static_cast<size_t>(s.count()));
    s.next(v.data(), s.count());
    return v;
}

// Owns the tensors being written.
class TensorBatch {
public:
    explicit TensorBatch(size_t bytes) {
        ggml_init_params ip{bytes, nullptr, false};
        ctx_ = ggml_init(ip);
    }
    ~TensorBatch() { ggml_free(ctx_); }
    TensorBatch(const TensorBatch&)            = delete;
    TensorBatch& operator=(const TensorBatch&) = delete;

    using Edit = std::function<void(const TensorSpec&, std::vector<float>&)>;

    TensorWriteInfo add(const std::string& name, const TensorSpec& spec, const std::vector<int64_t>& ne, uint32_t seed,
                        const Edit& edit = Edit()) {
        int64_t e[4] = {1, 1, 1, 1};
        for (size_t i = 0; i < ne.size(); ++i) e[i] = ne[i];
        ggml_tensor* t = ggml_new_tensor(ctx_, spec.type, static_cast<int>(ne.size()), e);
        ggml_set_name(t, name.c_str());
        std::vector<float> v = tensor_values(spec, seed);
        if (edit) edit(spec, v);
        if (spec.type == GGML_TYPE_F32) {
            std::copy(v.begin(), v.end(), static_cast<float*>(t->data));
        } else if (spec.type == GGML_TYPE_F16) {
            ggml_fp32_to_fp16_row(v.data(), static_cast<ggml_fp16_t*>(t->data), static_cast<int64_t>(v.size()));
        } else {
            ggml_quantize_chunk(spec.type, v.data(), t->data, 0, ggml_nrows(t), e[0], nullptr);
        }
        TensorWriteInfo info;
        info.tensor = t;
        info.n_dims = static_cast<int32_t>(ne.size());
        for (size_t i = 0; i < ne.size(); ++i) info.ne[i] = ne[i];
        return info;
    }

    static size_t bytes_for(const std::vector<TensorSpec>& specs) {
        size_t total = 0;
        for (const auto& s : specs) {
            int64_t n = 1;
            for (int64_t e : s.ne) n *= e;
            total += ggml_row_size(s.type, n) + ggml_tensor_overhead() + 64;
        }
        return total + 1024;
    }

private:
    ggml_context* ctx_ = nullptr;
};

// A large token table [width, rows] written as 4-bit blocks of `tile` distinct rows repeated, so
// that no full-precision copy of it is made; the tensor lives in `ctx` (which needs
// ggml_row_size(Q4_0, width) * rows bytes and one tensor header).
inline TensorWriteInfo tiled_q4_table(ggml_context* ctx, const std::string& name, int64_t width, int64_t rows,
                                      int64_t tile, uint32_t seed) {
    const size_t row_bytes = ggml_row_size(GGML_TYPE_Q4_0, width);
    ggml_tensor* t         = ggml_new_tensor_2d(ctx, GGML_TYPE_Q4_0, width, rows);
    ggml_set_name(t, name.c_str());
    const std::vector<float> values = tensor_values({name, {width, tile}, GGML_TYPE_F32}, seed);
    ggml_quantize_chunk(GGML_TYPE_Q4_0, values.data(), t->data, 0, tile, width, nullptr);
    for (int64_t r = tile; r < rows; ++r) {
        std::memcpy(static_cast<char*>(t->data) + r * row_bytes, static_cast<char*>(t->data) + (r % tile) * row_bytes,
                    row_bytes);
    }
    TensorWriteInfo info;
    info.tensor = t;
    info.n_dims = 2;
    info.ne[0]  = width;
    info.ne[1]  = rows;
    return info;
}

// One GGUF file in the engine's naming.
// edit may change the values of any tensor before it is stored.
inline bool write_single_file(const std::string& path, const std::vector<TensorSpec>& specs, uint32_t seed = 1,
                              const TensorBatch::Edit& edit = TensorBatch::Edit()) {
    TensorBatch batch(TensorBatch::bytes_for(specs));
    std::vector<TensorWriteInfo> infos;
    for (const auto& s : specs) infos.push_back(batch.add(s.name, s, s.ne, seed, edit));
    std::string err;
    return write_gguf_file(path, infos, &err);
}

// The engine name -> diffusers folder name table (lines of the two committed lists pair up).
inline std::map<std::string, std::string> diffusers_names() {
    std::ifstream a(std::string(SD_TEST_DATA_DIR) + "/model_io/names/sd1_engine_names.txt");
    std::ifstream b(std::string(SD_TEST_DATA_DIR) + "/model_io/names/sd1_diffusers_names.txt");
    std::map<std::string, std::string> out;
    for (std::string x, y; std::getline(a, x) && std::getline(b, y);) out[x] = y;
    return out;
}

// A diffusers folder: unet/, vae/ (attention projections as matrices) and text_encoder/.
inline bool write_diffusers_folder(const std::string& dir, const std::vector<TensorSpec>& specs, uint32_t seed = 1) {
    const auto names = diffusers_names();
    struct Part {
        const char* prefix;
        const char* file;
        std::vector<TensorWriteInfo> infos;
    };
    Part parts[] = {{"unet.", "unet/diffusion_pytorch_model.safetensors", {}},
                    {"vae.", "vae/diffusion_pytorch_model.safetensors", {}},
                    {"te.", "text_encoder/model.safetensors", {}}};
    std::vector<TensorSpec> stored = specs;
    for (auto& s : stored) {
        if (s.type != GGML_TYPE_F32 && s.type != GGML_TYPE_F16) s.type = GGML_TYPE_F16;
    }
    TensorBatch batch(TensorBatch::bytes_for(stored));
    for (const auto& s : stored) {
        auto it = names.find(s.name);
        if (it == names.end()) return false;
        std::vector<int64_t> ne = s.ne;
        if (s.name.find("mid.attn_1.") != std::string::npos && ne.size() == 4) ne = {ne[2], ne[3]};
        for (auto& part : parts) {
            const std::string& d = it->second;
            if (d.compare(0, strlen(part.prefix), part.prefix) == 0) {
                part.infos.push_back(batch.add(d.substr(strlen(part.prefix)), s, ne, seed));
            }
        }
    }
    for (auto& part : parts) {
        if (part.infos.empty()) continue;
        const std::filesystem::path file = std::filesystem::path(dir) / part.file;
        std::filesystem::create_directories(file.parent_path());
        std::string err;
        if (!write_safetensors_file(file.string(), part.infos, &err)) return false;
    }
    return true;
}

}  // namespace sd1_set

namespace sd1_set {

// A model set kept for the tests of this process: written once into the process's own folder
// under a name that says what it holds, never seen or rewritten by other test processes.
inline std::string cached_single_file(const std::string& tag, const Options& o = {}) {
    const auto path = sd_test::process_dir() / (tag + ".gguf");
    if (!std::filesystem::exists(path)) write_single_file(path.string(), model_tensors(o), o.seed);
    return path.string();
}

inline std::string cached_diffusers_folder(const std::string& tag, const Options& o = {}) {
    const auto dir = sd_test::process_dir() / tag;
    if (!std::filesystem::exists(dir / "text_encoder" / "model.safetensors")) {
        write_diffusers_folder(dir.string(), model_tensors(o), o.seed);
    }
    return dir.string();
}

}  // namespace sd1_set

namespace sd1_set {

// The text encoder (engine naming) in a main file, the UNet and the autoencoder as separate files
// in their own checkpoints' naming.
struct SplitFiles {
    std::string main, unet, vae;
};

inline SplitFiles cached_split_files(const std::string& tag, uint32_t seed = 1) {
    const auto dir = sd_test::process_dir() / tag;
    std::filesystem::create_directories(dir);
    SplitFiles f{(dir / "clip.gguf").string(), (dir / "unet.gguf").string(), (dir / "vae.gguf").string()};
    Options only;
    only.with_clip = only.with_unet = only.with_vae = false;
    auto part = [&](std::string path, Options o, const std::string& head) {
        if (std::filesystem::exists(path)) return;
        o.seed     = seed;
        auto specs = model_tensors(o);
        for (auto& s : specs) s.name = s.name.substr(head.size());
        write_single_file(path, specs, seed);
    };
    Options clip = only, unet = only, vae = only;
    clip.with_clip = true;
    unet.with_unet = true;
    vae.with_vae   = true;
    part(f.main, clip, "");
    part(f.unet, unet, "model.diffusion_model.");
    part(f.vae, vae, "first_stage_model.");
    return f;
}

}  // namespace sd1_set
