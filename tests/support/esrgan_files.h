// Test helper: small ESRGAN model files with the real tensor names, in the current naming
// (conv_first, body.<i>.rdb<k>.conv<j>, conv_body, conv_up1, conv_up2, conv_hr, conv_last) or the
// older sequential one (model.0, model.1.sub.<i>.RDB<k>.conv<j>.0, model.1.sub.<depth>, ...).
// Parameter values are the hash fill of tools/gen_esrgan_goldens.py keyed by the current name, so a
// file of either naming holds the same network. Weights are stored as F16 (or F32 on request),
// biases as F32.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/tensor/tensor.h"
#include "ggml.h"
#include "model_io/writers/model_writers.h"

namespace esrgan_test {

enum class Naming { Current, Sequential };

struct FileSpec {
    int scale     = 4;
    int num_block = 1;
    Naming naming = Naming::Current;
    int num_feat  = 64;
    int in_ch     = 3;
    int out_ch    = 3;
    int grow      = 32;
    ggml_type weight_type = GGML_TYPE_F16;  // F16 or F32
};

// h = i * 2654435761 + seed * 40503; h ^= h >> 15; h *= 2246822519; h ^= h >> 13 (all mod 2^32);
// value h / 2^31 - 1.
inline std::vector<float> hash_fill(int64_t n, const std::string& name) {
    uint32_t seed = 0;
    for (unsigned char c : name) seed += c;
    seed %= 101;
    std::vector<float> v(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
        uint32_t h = static_cast<uint32_t>(static_cast<uint64_t>(i) * 2654435761u + seed * 40503u);
        h ^= h >> 15;
        h = static_cast<uint32_t>(static_cast<uint64_t>(h) * 2246822519u);
        h ^= h >> 13;
        v[static_cast<size_t>(i)] = static_cast<float>(static_cast<double>(h) / 2147483648.0 - 1.0);
    }
    return v;
}

struct Param {
    std::string name;          // current naming, without ".weight" / ".bias"
    std::string stored;        // as the file names it
    int64_t in = 0, out = 0;
};

// The convolutions of a network, in file order.
inline std::vector<Param> esrgan_params(const FileSpec& s) {
    const bool seq = s.naming == Naming::Sequential;
    std::vector<Param> p;
    p.push_back({"conv_first", seq ? "model.0" : "conv_first", s.in_ch, s.num_feat});
    for (int i = 0; i < s.num_block; ++i) {
        for (int k = 1; k <= 3; ++k) {
            for (int j = 1; j <= 5; ++j) {
                const std::string cur = "body." + std::to_string(i) + ".rdb" + std::to_string(k) + ".conv" + std::to_string(j);
                const std::string old = "model.1.sub." + std::to_string(i) + ".RDB" + std::to_string(k) + ".conv" +
                                        std::to_string(j) + ".0";
                p.push_back({cur, seq ? old : cur, s.num_feat + (j - 1) * s.grow, j == 5 ? s.num_feat : s.grow});
            }
        }
    }
    p.push_back({"conv_body", seq ? "model.1.sub." + std::to_string(s.num_block) : "conv_body", s.num_feat, s.num_feat});
    const char* hr   = s.scale == 4 ? "model.8" : (s.scale == 2 ? "model.5" : "model.2");
    const char* last = s.scale == 4 ? "model.10" : (s.scale == 2 ? "model.7" : "model.4");
    if (s.scale >= 2) p.push_back({"conv_up1", seq ? "model.3" : "conv_up1", s.num_feat, s.num_feat});
    if (s.scale == 4) p.push_back({"conv_up2", seq ? "model.6" : "conv_up2", s.num_feat, s.num_feat});
    p.push_back({"conv_hr", seq ? hr : "conv_hr", s.num_feat, s.num_feat});
    p.push_back({"conv_last", seq ? last : "conv_last", s.num_feat, s.out_ch});
    return p;
}

// Writes the network as a safetensors file and answers its path.
inline std::string write_esrgan_file(const std::filesystem::path& path, const FileSpec& s) {
    const std::vector<Param> params = esrgan_params(s);
    size_t bytes                    = 0;
    for (const Param& p : params) bytes += static_cast<size_t>(9 * p.in * p.out) * 4 + static_cast<size_t>(p.out) * 4;
    ggml_context* ctx = ggml_init({bytes + 2 * params.size() * ggml_tensor_overhead() + 1024, nullptr, false});
    std::vector<TensorWriteInfo> infos;
    for (const Param& p : params) {
        ggml_tensor* w = ggml_new_tensor_4d(ctx, s.weight_type, 3, 3, p.in, p.out);
        ggml_tensor* b = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, p.out);
        ggml_set_name(w, (p.stored + ".weight").c_str());
        ggml_set_name(b, (p.stored + ".bias").c_str());
        std::vector<float> wv   = hash_fill(ggml_nelements(w), p.name + ".weight");
        const float gain        = static_cast<float>(1.0 / std::sqrt(static_cast<double>(9 * p.in)));
        for (float& v : wv) v *= gain;
        std::vector<ggml_fp16_t> half(wv.size());
        ggml_fp32_to_fp16_row(wv.data(), half.data(), ggml_nelements(w));
        if (s.weight_type == GGML_TYPE_F16) {
            std::copy(half.begin(), half.end(), static_cast<ggml_fp16_t*>(w->data));
        } else {
            // Values a 16-bit float holds exactly, so both storages give the same network.
            ggml_fp16_to_fp32_row(half.data(), static_cast<float*>(w->data), ggml_nelements(w));
        }
        const std::vector<float> bv = hash_fill(p.out, p.name + ".bias");
        std::copy(bv.begin(), bv.end(), static_cast<float*>(b->data));
        for (ggml_tensor* t : {w, b}) {
            TensorWriteInfo info;
            info.n_dims = ggml_n_dims(t);
            for (int d = 0; d < 4; ++d) info.ne[d] = t->ne[d];
            info.tensor = t;
            infos.push_back(info);
        }
    }
    std::string err;
    EXPECT_TRUE(write_safetensors_file(path.string(), infos, &err)) << err;
    ggml_free(ctx);
    return path.string();
}

// A picture tensor [W, H, C, 1] with values in 0..1.
inline sd::Tensor<float> picture(int64_t w, int64_t h, int64_t c, double seed) {
    sd::Tensor<float> t({w, h, c, 1});
    for (int64_t i = 0; i < t.numel(); ++i) {
        const double x = static_cast<double>(i);
        t.data()[i]    = static_cast<float>(0.5 + 0.25 * std::sin(0.7 * x + seed) + 0.125 * std::cos(1.3 * x + 2 * seed));
    }
    return t;
}

}  // namespace esrgan_test
