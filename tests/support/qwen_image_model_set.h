// Test helper: small model sets of the Qwen Image kinds as separate files (diffusion network, text
// encoder, autoencoder), each under the tensor names of its published checkpoint, written once per
// test process (sd_test::process_dir()). Values as in sd1_model_set.h for the first rows of each
// tensor (later rows repeat them, see tensor_bytes), written tensor by tensor.
//
// - Qwen Image 2.1: a two-layer Qwen3-VL text model 64 wide (all rows of the published vocabulary,
//   which the real tokenizer's ids need) with a small vision tower, in F16; the small 2.1 network of
//   qwen_image_2_1_files.h with that context width; the 64-channel Wan autoencoder at its fixed
//   widths in its 2-D form (4-D convolution weights), stored as 8-bit floats in the nested diffusers
//   naming.
// - Qwen Image: a one-layer Qwen2.5-VL text model at the fixed context width 3584 (the vocabulary
//   table in Q2_K, the layer in Q4_0, a narrow MLP) with a small vision tower; a Qwen Image network
//   of one block (Q4_0); the standard 16-channel Wan autoencoder (3-D form, 5-D weights, F16) in the
//   original naming. For Qwen Image Layered the same with the layered kind's time condition and the
//   four-channel autoencoder.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/sd_api.h"
#include "model/te/llm.h"
#include "model_io/writers/model_writers.h"
#include "support/llm_test_util.h"
#include "support/qwen_image_2_1_files.h"
#include "support/sd1_model_set.h"
#include "support/temp_dir.h"

namespace qwen_set {

using sd1_set::TensorSpec;

inline bool has_suffix(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The nearest 8-bit E4M3 float (the tensor library reads the type but has no conversion to it).
inline void to_e4m3(const float* x, uint8_t* y, int64_t n) {
    static const std::vector<float> codes = [] {
        std::vector<float> v;
        for (int c = 0; c < 0x7f; ++c) v.push_back(ggml_fp8_e4m3_to_fp32(static_cast<uint8_t>(c)));
        return v;
    }();
    for (int64_t i = 0; i < n; ++i) {
        const float a = std::min(std::fabs(x[i]), codes.back());
        size_t c      = static_cast<size_t>(std::lower_bound(codes.begin(), codes.end(), a) - codes.begin());
        if (c > 0 && (c == codes.size() || a - codes[c - 1] <= codes[c] - a)) --c;
        y[i] = static_cast<uint8_t>(c | (x[i] < 0.0f ? 0x80 : 0));
    }
}

// The stored bytes of one tensor. Converting hundreds of millions of values takes minutes, so only
// the first kPoolRows rows are drawn (and handed to `edit` when one is given) and converted; every
// later row repeats one of them, picked by a fixed hash of the tensor's name and the row number.
inline constexpr int64_t kPoolRows = 1024;

using ValueEdit = sd1_set::TensorBatch::Edit;

inline std::vector<uint8_t> tensor_bytes(const TensorSpec& s, uint32_t seed, const ValueEdit& edit = {}) {
    sd1_set::TensorValueStream values(s, seed);
    const int64_t row   = s.ne.empty() ? 1 : s.ne[0];
    const int64_t rows  = values.count() / row;
    const int64_t pool  = std::min(rows, kPoolRows);
    const size_t row_sz = ggml_row_size(s.type, row);
    std::vector<uint8_t> bytes(row_sz * static_cast<size_t>(rows));
    std::vector<float> floats(static_cast<size_t>(pool * row));
    values.next(floats.data(), pool * row);
    if (edit) edit(s, floats);
    if (s.type == GGML_TYPE_F32) {
        std::memcpy(bytes.data(), floats.data(), floats.size() * sizeof(float));
    } else if (s.type == GGML_TYPE_F8_E4M3) {
        to_e4m3(floats.data(), bytes.data(), pool * row);
    } else {
        ggml_quantize_chunk(s.type, floats.data(), bytes.data(), 0, pool, row, nullptr);
    }
    uint64_t h = 1469598103934665603ull;
    for (char c : s.name) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    for (int64_t r = pool; r < rows; ++r) {
        uint64_t x = h + static_cast<uint64_t>(r) * 0x9e3779b97f4a7c15ull;
        x          = (x ^ (x >> 31)) * 0xbf58476d1ce4e5b9ull;
        x ^= x >> 29;
        const int64_t from = static_cast<int64_t>(x % static_cast<uint64_t>(pool));
        std::memcpy(bytes.data() + static_cast<size_t>(r) * row_sz, bytes.data() + static_cast<size_t>(from) * row_sz,
                    row_sz);
    }
    return bytes;
}

// One model file, tensor by tensor: GGUF through the engine's streaming writer; safetensors
// directly (the engine writes no 8-bit float dtypes, published checkpoints carry them). `edit`
// adjusts the drawn values of each tensor (see tensor_bytes).
inline bool write_streamed(const std::string& path, const std::vector<TensorSpec>& specs, uint32_t seed = 1,
                           std::string* err = nullptr, const ValueEdit& edit = {}) {
    if (!has_suffix(path, ".gguf")) {
        nlohmann::json header = nlohmann::json::object();
        uint64_t offset       = 0;
        for (const auto& s : specs) {
            const char* dtype = s.type == GGML_TYPE_F32 ? "F32" : s.type == GGML_TYPE_F16 ? "F16"
                                : s.type == GGML_TYPE_F8_E4M3 ? "F8_E4M3" : nullptr;
            if (dtype == nullptr) {
                if (err) *err = "no safetensors dtype for " + s.name;
                return false;
            }
            int64_t n = 1;
            for (int64_t e : s.ne) n *= e;
            const uint64_t size = ggml_row_size(s.type, n);
            header[s.name] = {{"dtype", dtype},
                              {"shape", std::vector<int64_t>(s.ne.rbegin(), s.ne.rend())},
                              {"data_offsets", {offset, offset + size}}};
            offset += size;
        }
        const std::string text = header.dump();
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        const uint64_t length  = text.size();
        out.write(reinterpret_cast<const char*>(&length), 8);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        for (const auto& s : specs) {
            const auto bytes = tensor_bytes(s, seed, edit);
            out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
        if (!out.good() && err) *err = "writing " + path + " failed";
        return out.good();
    }
    GGUFStreamingWriter writer;
    std::vector<TensorWritePlan> plans;
    for (const auto& s : specs) {
        TensorWritePlan p;
        p.name   = s.name;
        p.type   = s.type;
        p.n_dims = static_cast<int32_t>(s.ne.size());
        for (size_t i = 0; i < s.ne.size(); ++i) p.ne[i] = s.ne[i];
        plans.push_back(p);
    }
    if (!writer.write_metadata(path, plans, err)) return false;
    {
        std::fstream out(writer.staging_path(), std::ios::in | std::ios::out | std::ios::binary);
        for (size_t i = 0; i < specs.size(); ++i) {
            const auto bytes = tensor_bytes(specs[i], seed, edit);
            if (!writer.write_tensor(out, i, bytes.data(), bytes.size(), err)) return false;
        }
    }
    return writer.commit(err);
}

// ---------------------------------------------------------------------------------------------
// Text encoders: the text model of the LLM encoder, named as in the published text-encoder files
// (the loader puts "text_encoders.llm." in front). Matrices whose rows split into the blocks of
// `matrix` take it, the others F16; vectors F32.

inline std::vector<TensorSpec> llm_text_tensors(LLM::LLMArch arch, int64_t layers, int64_t hidden, int64_t inter,
                                                ggml_type embedding, ggml_type matrix) {
    std::vector<TensorSpec> out;
    const std::string head = llm_test::kPrefix + ".";
    for (const auto& [name, ts] : llm_test::small_catalogue(arch, layers, hidden, inter, 151936)) {
        TensorSpec t{name.substr(head.size()), {}, GGML_TYPE_F32};
        for (int i = 0; i < ts.n_dims; ++i) t.ne.push_back(ts.ne[i]);
        if (t.ne.size() >= 2) {
            const ggml_type want = has_suffix(t.name, "embed_tokens.weight") ? embedding : matrix;
            t.type               = t.ne[0] % ggml_blck_size(want) == 0 ? want : GGML_TYPE_F16;
        }
        out.push_back(t);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Wan autoencoder: the block tree of the standard configuration (16 latent channels, plain stages;
// no time convolutions in its 2-D form) or of the Qwen Image 2.1 one (64 channels, residual stages
// with shortcuts; time convolutions in both forms), in the engine's (original) naming;
// `diffusers_names` renames the 2.1 tree to its nested diffusers layout.

struct WanVaeShape {
    bool qwen21     = false;  // the 64-channel configuration
    bool two_d      = false;  // per-frame 2-D convolutions (4-D weights)
    ggml_type convs = GGML_TYPE_F16;
    bool layered    = false;  // the standard configuration with four picture channels (Qwen Image Layered)
};

class WanVaeTensors {
public:
    explicit WanVaeTensors(const WanVaeShape& shape) : s_(shape) {
        if (s_.qwen21) {
            residual_encoder();
            residual_decoder();
        } else {
            plain_encoder();
            plain_decoder();
        }
    }
    const std::vector<TensorSpec>& tensors() const { return out_; }

private:
    // A k3 (or k1) convolution: time-causal [k, k, 3, in, out] (5-D) in the 3-D form, [k, k, in, out].
    void conv(const std::string& name, int64_t in, int64_t out, int k, int kt) {
        std::vector<int64_t> ne = {k, k};
        if (!s_.two_d) ne.push_back(kt);
        ne.push_back(in);
        ne.push_back(out);
        out_.push_back({name + ".weight", ne, s_.convs});
        out_.push_back({name + ".bias", {out}, GGML_TYPE_F32});
    }
    void conv2d(const std::string& name, int64_t in, int64_t out, int k) {
        out_.push_back({name + ".weight", {k, k, in, out}, s_.convs});
        out_.push_back({name + ".bias", {out}, GGML_TYPE_F32});
    }
    // RMS gamma as stored: [dim, 1, 1, 1] beside time-causal convolutions, [dim, 1, 1] otherwise.
    void norm(const std::string& name, int64_t dim, bool images = false) {
        std::vector<int64_t> ne = {1, 1};
        if (!s_.two_d && !images) ne.push_back(1);
        ne.push_back(dim);
        out_.push_back({name + ".gamma", ne, GGML_TYPE_F32});
    }
    void residual(const std::string& p, int64_t in, int64_t out) {
        norm(p + ".residual.0", in);
        conv(p + ".residual.2", in, out, 3, 3);
        norm(p + ".residual.3", out);
        conv(p + ".residual.6", out, out, 3, 3);
        if (in != out) conv(p + ".shortcut", in, out, 1, 1);
    }
    void attention(const std::string& p, int64_t dim) {
        norm(p + ".norm", dim, true);
        conv2d(p + ".to_qkv", dim, 3 * dim, 1);
        conv2d(p + ".proj", dim, dim, 1);
    }
    void middle(const std::string& p, int64_t dim) {
        residual(p + ".middle.0", dim, dim);
        attention(p + ".middle.1", dim);
        residual(p + ".middle.2", dim, dim);
    }
    // "downsample2d"/"downsample3d" (dim → dim) or "upsample2d"/"upsample3d" (dim → out).
    void resample(const std::string& p, int64_t dim, int64_t out, bool up, bool temporal) {
        conv2d(p + ".resample.1", dim, out, 3);
        if (!temporal) return;
        const int64_t t_out = up ? 2 * dim : dim;
        if (s_.two_d) {
            conv2d(p + ".time_conv", dim, t_out, 1);
        } else {
            out_.push_back({p + ".time_conv.weight", {1, 1, 3, dim, t_out}, s_.convs});
            out_.push_back({p + ".time_conv.bias", {t_out}, GGML_TYPE_F32});
        }
    }
    void top(int64_t z) {
        conv("conv1", 2 * z, 2 * z, 1, 1);
        conv("conv2", z, z, 1, 1);
    }

    void plain_encoder() {
        const int64_t dims[] = {96, 96, 192, 384, 384};
        const bool temporal[] = {false, true, true};
        conv("encoder.conv1", s_.layered ? 4 : 3, 96, 3, 3);
        int k = 0;
        for (int i = 0; i < 4; ++i) {
            for (int r = 0; r < 2; ++r) {
                residual("encoder.downsamples." + std::to_string(k++), r == 0 ? dims[i] : dims[i + 1], dims[i + 1]);
            }
            if (i < 3) {
                resample("encoder.downsamples." + std::to_string(k++), dims[i + 1], dims[i + 1], false,
                         temporal[i] && !s_.two_d);
            }
        }
        middle("encoder", 384);
        norm("encoder.head.0", 384);
        conv("encoder.head.2", 384, 32, 3, 3);
        top(16);
    }
    void plain_decoder() {
        const int64_t dims[] = {384, 384, 384, 192, 96};
        const bool temporal[] = {true, true, false};
        conv("decoder.conv1", 16, 384, 3, 3);
        middle("decoder", 384);
        int k = 0;
        for (int i = 0; i < 4; ++i) {
            const int64_t first_in = i == 0 ? dims[0] : dims[i] / 2;
            for (int r = 0; r < 3; ++r) {
                residual("decoder.upsamples." + std::to_string(k++), r == 0 ? first_in : dims[i + 1], dims[i + 1]);
            }
            if (i < 3) {
                resample("decoder.upsamples." + std::to_string(k++), dims[i + 1], dims[i + 1] / 2, true,
                         temporal[i] && !s_.two_d);
            }
        }
        norm("decoder.head.0", 96);
        conv("decoder.head.2", 96, s_.layered ? 4 : 3, 3, 3);
    }
    void residual_encoder() {
        const int64_t dims[] = {96, 96, 192, 384, 768, 768};
        const bool temporal[] = {false, true, true, true};
        conv("encoder.conv1", 4, 96, 3, 3);
        for (int i = 0; i < 5; ++i) {
            const std::string p = "encoder.downsamples." + std::to_string(i) + ".downsamples.";
            residual(p + "0", dims[i], dims[i + 1]);
            residual(p + "1", dims[i + 1], dims[i + 1]);
            if (i < 4) resample(p + "2", dims[i + 1], dims[i + 1], false, temporal[i]);
        }
        middle("encoder", 768);
        norm("encoder.head.0", 768);
        conv("encoder.head.2", 768, 128, 3, 3);
        top(64);
    }
    void residual_decoder() {
        const int64_t dims[] = {1152, 1152, 1152, 576, 288, 144};
        const bool temporal[] = {true, true, true, false};
        conv("decoder.conv1", 64, 1152, 3, 3);
        middle("decoder", 1152);
        for (int i = 0; i < 5; ++i) {
            const std::string p = "decoder.upsamples." + std::to_string(i) + ".upsamples.";
            residual(p + "0", dims[i], dims[i + 1]);
            residual(p + "1", dims[i + 1], dims[i + 1]);
            residual(p + "2", dims[i + 1], dims[i + 1]);
            if (i < 4) resample(p + "3", dims[i + 1], dims[i + 1], true, temporal[i]);
        }
        norm("decoder.head.0", 144);
        conv("decoder.head.2", 144, 4, 3, 3);
    }

    WanVaeShape s_;
    std::vector<TensorSpec> out_;
};

// The nested diffusers name of an engine name of the 64-channel tree.
inline std::string wan_diffusers_name(const std::string& name) {
    static const char* residual_parts[][2] = {
        {"residual.0.", "norm1."}, {"residual.2.", "conv1."}, {"residual.3.", "norm2."},
        {"residual.6.", "conv2."}, {"shortcut.", "conv_shortcut."}};
    const auto rename_residual = [&](const std::string& rest) {
        for (const auto& [from, to] : residual_parts) {
            if (rest.rfind(from, 0) == 0) return to + rest.substr(std::string(from).size());
        }
        return rest;
    };
    const size_t dot = name.find('.');
    const std::string part = name.substr(0, dot);
    if (dot == std::string::npos || (part != "encoder" && part != "decoder")) {
        return name == "conv1.weight" || name == "conv1.bias" ? "quant_conv." + name.substr(6)
                                                              : "post_quant_conv." + name.substr(6);
    }
    std::string rest = name.substr(dot + 1);
    const auto take = [&](const std::string& head) {
        if (rest.rfind(head, 0) != 0) return false;
        rest = rest.substr(head.size());
        return true;
    };
    if (take("conv1.")) return part + ".conv_in." + rest;
    if (take("head.0.")) return part + ".norm_out." + rest;
    if (take("head.2.")) return part + ".conv_out." + rest;
    if (take("middle.1.")) return part + ".mid_block.attentions.0." + rest;
    if (take("middle.0.")) return part + ".mid_block.resnets.0." + rename_residual(rest);
    if (take("middle.2.")) return part + ".mid_block.resnets.1." + rename_residual(rest);
    const bool enc           = part == "encoder";
    const std::string stages = enc ? "downsamples." : "upsamples.";
    if (!take(stages)) return name;
    const size_t d1         = rest.find('.');
    const std::string stage = rest.substr(0, d1);
    rest                    = rest.substr(d1 + 1);
    take(stages);
    const size_t d2         = rest.find('.');
    const int index         = std::stoi(rest.substr(0, d2));
    rest                    = rest.substr(d2 + 1);
    const std::string block = part + (enc ? ".down_blocks." : ".up_blocks.") + stage + ".";
    if (index == (enc ? 2 : 3)) return block + (enc ? "downsampler." : "upsampler.") + rest;
    return block + "resnets." + std::to_string(index) + "." + rename_residual(rest);
}

inline std::vector<TensorSpec> wan_vae_tensors(const WanVaeShape& shape, bool diffusers_names) {
    std::vector<TensorSpec> out = WanVaeTensors(shape).tensors();
    if (diffusers_names) {
        for (auto& t : out) t.name = wan_diffusers_name(t.name);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// The Qwen Image network (3072 wide, 24 heads of 128, text context 3584) with `blocks` blocks,
// named as in the published diffusion-model files (the loader puts "model.diffusion_model." in
// front); matrices in `matrix`, vectors F32.

inline std::vector<TensorSpec> qwen_image_tensors(int blocks, ggml_type matrix) {
    std::vector<TensorSpec> out;
    const auto linear = [&](const std::string& name, int64_t in, int64_t o) {
        out.push_back({name + ".weight", {in, o}, matrix});
        out.push_back({name + ".bias", {o}, GGML_TYPE_F32});
    };
    linear("time_text_embed.timestep_embedder.linear_1", 256, 3072);
    linear("time_text_embed.timestep_embedder.linear_2", 3072, 3072);
    out.push_back({"txt_norm.weight", {3584}, GGML_TYPE_F32});
    linear("img_in", 64, 3072);
    linear("txt_in", 3584, 3072);
    for (int i = 0; i < blocks; ++i) {
        const std::string b = "transformer_blocks." + std::to_string(i) + ".";
        for (const char* stream : {"img", "txt"}) {
            linear(b + stream + "_mod.1", 3072, 18432);
            linear(b + stream + "_mlp.net.0.proj", 3072, 12288);
            linear(b + stream + "_mlp.net.2", 12288, 3072);
        }
        for (const char* proj :
             {"to_q", "to_k", "to_v", "add_q_proj", "add_k_proj", "add_v_proj", "to_out.0", "to_add_out"}) {
            linear(b + "attn." + proj, 3072, 3072);
        }
        for (const char* n : {"norm_q", "norm_k", "norm_added_q", "norm_added_k"}) {
            out.push_back({b + "attn." + n + ".weight", {128}, GGML_TYPE_F32});
        }
    }
    linear("norm_out.linear", 3072, 6144);
    linear("proj_out", 3072, 64);
    return out;
}

// ---------------------------------------------------------------------------------------------
// The sets.

struct Files {
    std::string diffusion, llm, vae;
};

inline std::string cached_file(const std::string& name, const std::vector<TensorSpec>& specs) {
    const auto path = sd_test::process_dir() / name;
    if (!std::filesystem::exists(path)) {
        std::string err;
        if (!write_streamed(path.string(), specs, 1, &err)) ADD_FAILURE() << "writing " << name << ": " << err;
    }
    return path.string();
}

// Model files of a set written into the process folder one by one and deleted with the list;
// `net`, `te` and `vae` name the set's diffusion network, text encoder and autoencoder.
struct StreamedFiles {
    std::string net, te, vae;
    std::vector<std::string> paths;

    StreamedFiles() = default;
    ~StreamedFiles() {
        for (const std::string& f : paths) std::filesystem::remove(f);
    }
    StreamedFiles(const StreamedFiles&)            = delete;
    StreamedFiles& operator=(const StreamedFiles&) = delete;

    std::string add(const std::string& name, const std::vector<TensorSpec>& tensors, uint32_t seed,
                    const ValueEdit& edit = {}) {
        const std::string path = (sd_test::process_dir() / name).string();
        std::string err;
        if (!write_streamed(path, tensors, seed, &err, edit)) ADD_FAILURE() << "writing " << name << ": " << err;
        paths.push_back(path);
        return path;
    }
    // A context on four threads without automatic fitting, naming the three files.
    sd_ctx_params_t context_params() const {
        sd_ctx_params_t cp;
        sd_ctx_params_init(&cp);
        cp.n_threads            = 4;
        cp.auto_fit             = false;
        cp.diffusion_model_path = net.c_str();
        cp.llm_path             = te.c_str();
        cp.vae_path             = vae.c_str();
        return cp;
    }
};

// Width of the small 2.1 set's text model, and so of its network's text context.
inline constexpr int64_t kQwen21TextWidth = 64;

// The small vision tower of an LLM golden case ("visual." names, F16 matrices); `out_width` > 0
// widens the merger's output to that text width.
inline std::vector<TensorSpec> vision_tower_tensors(const std::string& golden_case, int64_t out_width) {
    std::vector<TensorSpec> out;
    const std::string head = llm_test::kPrefix + ".";
    for (const auto& [name, ts] : llm_test::catalogue(llm_test::load_case(golden_case))) {
        if (name.find(".visual.") == std::string::npos) continue;
        TensorSpec t{name.substr(head.size()), {}, ts.n_dims >= 2 ? GGML_TYPE_F16 : GGML_TYPE_F32};
        for (int i = 0; i < ts.n_dims; ++i) t.ne.push_back(ts.ne[i]);
        if (out_width > 0 && t.name.rfind("visual.merger.mlp.2.", 0) == 0) t.ne.back() = out_width;
        out.push_back(t);
    }
    return out;
}

// The 2.1 text encoder with the small Qwen3-VL vision tower of the LLM goldens (qwen3vl_vision),
// whose merger gives tokens of the text model's width; F16 matrices in safetensors (the tower's
// patch embedding is a 5-D weight).
inline std::vector<TensorSpec> qwen21_text_encoder_tensors() {
    std::vector<TensorSpec> out =
        llm_text_tensors(LLM::LLMArch::QWEN3_VL, 2, kQwen21TextWidth, 96, GGML_TYPE_F16, GGML_TYPE_F16);
    const auto tower = vision_tower_tensors("qwen3vl_vision", 0);
    out.insert(out.end(), tower.begin(), tower.end());
    return out;
}
inline std::string cached_qwen21_text_encoder() {
    return cached_file("qwen3vl.safetensors", qwen21_text_encoder_tensors());
}
inline std::string cached_qwen21_vae() {
    return cached_file("qwen-image-2.1-vae.safetensors",
                       wan_vae_tensors({true, true, GGML_TYPE_F8_E4M3}, true));
}
// The standard autoencoder: 3-D form in F16 as published (with four picture channels for the
// layered kind), or its 2-D form in 8-bit floats.
inline std::string cached_wan_vae(bool two_d, bool layered = false) {
    const std::string name = two_d ? "wan-vae-2d" : layered ? "wan-vae-layered" : "wan-vae";
    return cached_file(name + ".safetensors",
                       wan_vae_tensors({false, two_d, two_d ? GGML_TYPE_F8_E4M3 : GGML_TYPE_F16, layered}, false));
}
// The small 2.1 network of qwen_image_2_1_files.h reading the text model's width, F16 matrices.
inline std::string cached_qwen21_diffusion() {
    qwen21_files::Sizes sizes;
    sizes.context_dim             = kQwen21TextWidth;
    std::vector<TensorSpec> specs = qwen21_files::diffusion_tensors(sizes, GGML_TYPE_F16);
    const std::string prefix      = "model.diffusion_model.";
    for (auto& t : specs) t.name = t.name.substr(prefix.size());
    return cached_file("qwen-image-2.1.gguf", specs);
}
inline Files cached_qwen21_set() {
    return {cached_qwen21_diffusion(), cached_qwen21_text_encoder(), cached_qwen21_vae()};
}

// With the small Qwen2.5-VL vision tower of the LLM goldens, its merger widened to 3584.
inline std::string cached_qwen25vl_text_encoder() {
    std::vector<TensorSpec> specs =
        llm_text_tensors(LLM::LLMArch::QWEN2_5_VL, 1, 3584, 256, GGML_TYPE_Q2_K, GGML_TYPE_Q4_0);
    const auto tower = vision_tower_tensors("qwen25vl_vision", 3584);
    specs.insert(specs.end(), tower.begin(), tower.end());
    return cached_file("qwen2.5vl.gguf", specs);
}
// The Qwen Image set; `layered` adds the layered kind's time condition to the network (which makes
// the file one of Qwen Image Layered) and takes the four-channel autoencoder.
inline Files cached_qwen_image_set(bool layered = false) {
    std::vector<TensorSpec> net = qwen_image_tensors(1, GGML_TYPE_Q4_0);
    if (layered) net.push_back({"time_text_embed.addition_t_embedding.weight", {3072, 2}, GGML_TYPE_F32});
    return {cached_file(layered ? "qwen-image-layered.gguf" : "qwen-image.gguf", net), cached_qwen25vl_text_encoder(),
            cached_wan_vae(false, layered)};
}

}  // namespace qwen_set
