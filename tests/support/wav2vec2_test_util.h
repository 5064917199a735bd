// Test helpers of the Wav2Vec2 encoder: the catalogue a model file of a configuration would have
// (F32 entries in the real names, with either naming of the positional convolution's weight-norm
// pair and with or without its bias) and the two-tone test waveform of tools/gen_wav2vec2_goldens.py.
#pragma once

#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "model/audio/wav2vec2.h"
#include "support/block_test_util.h"

namespace w2v_test {

inline String2TensorStorage catalogue(const Wav2Vec2::Wav2Vec2Config& config, const std::string& prefix,
                                      bool parametrizations = false, bool pos_bias = true) {
    const std::string pos = prefix + ".encoder.pos_conv_embed.conv.";
    const std::string g   = parametrizations ? "parametrizations.weight.original0" : "weight_g";
    const std::string v   = parametrizations ? "parametrizations.weight.original1" : "weight_v";
    const int64_t E       = config.embed_dim;
    String2TensorStorage pos_only;
    pos_only[pos + g] = bt::storage_entry(pos + g, GGML_TYPE_F32, {128, 1, 1});
    pos_only[pos + v] = bt::storage_entry(pos + v, GGML_TYPE_F32, {128, E / 16, E});
    if (pos_bias) pos_only[pos + "bias"] = bt::storage_entry(pos + "bias", GGML_TYPE_F32, {E});
    Wav2Vec2::Wav2Vec2Model model(config);
    bt::CtxHolder h(true, size_t{64} << 20);
    model.init(h.ctx, pos_only, prefix);
    std::map<std::string, ggml_tensor*> tensors;
    model.collect_param_tensors(tensors, prefix);
    return bt::tensor_catalogue(tensors);
}

inline Wav2Vec2::Wav2Vec2Config base_config() {
    Wav2Vec2::Wav2Vec2Config c;
    c.embed_dim         = 768;
    c.num_heads         = 12;
    c.num_layers        = 12;
    c.feat_extract_norm = "group";
    c.conv_bias         = false;
    c.stable_layer_norm = false;
    return c;
}

// One second at 16 kHz of 220 Hz and 523.25 Hz tones (n samples).
inline std::vector<float> two_tones(int64_t n = 16000, double rate = 16000.0) {
    std::vector<float> w(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / rate;
        w[static_cast<size_t>(i)] =
            static_cast<float>(0.6 * std::sin(2 * M_PI * 220.0 * t) + 0.3 * std::sin(2 * M_PI * 523.25 * t + 0.5));
    }
    return w;
}

}  // namespace w2v_test
