#include "model/diffusion/ltxav.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "core/base/log.h"
#include "core/tensor/tensor_ggml.h"
#include "model/common/block_numbers.h"
#include "model/common/ggml_extend.h"

namespace LTXV {

namespace {

constexpr size_t kLTXAVGraphNodes = 102400;
constexpr float kLTXAVHalfPi           = 1.57079632679489661923f;

const TensorStorage* ltxav_find(const String2TensorStorage& map, const std::string& prefix, const std::string& name) {
    return find_prefixed_tensor_storage(TensorStorageLookup{map, prefix}, name);
}

// One angle list per token -> row data (each angle as cos, -sin, sin, cos). Rows are token-major
// and head-minor with consecutive head slices of the list, which is the list itself in order.
std::vector<float> ltxav_rows(const std::vector<std::vector<float>>& angles, int64_t dim, int64_t num_heads) {
    const int64_t inner_dim      = dim;
    const int64_t inner_half_dim = dim / 2;
    GGML_ASSERT(num_heads > 0);
    GGML_ASSERT(inner_dim % num_heads == 0);
    GGML_ASSERT(inner_half_dim % num_heads == 0);
    std::vector<float> rows;
    rows.reserve(angles.size() * static_cast<size_t>(inner_half_dim) * 4);
    for (size_t token = 0; token < angles.size(); ++token) {
        const std::vector<std::vector<float>>& frequencies = angles;
        GGML_ASSERT(static_cast<int>(frequencies[token].size()) == inner_half_dim);
        for (float a : angles[token]) {
            const float c = std::cos(a), s = std::sin(a);
            rows.insert(rows.end(), {c, -s, s, c});
        }
    }
    return rows;
}

// f_k = theta^(k / (n - 1)) · π/2: in double rounded once to float, or every step in float.
std::vector<float> ltxav_frequencies(int64_t n, float theta, bool double_precision) {
    std::vector<float> f(static_cast<size_t>(std::max<int64_t>(n, 0)));
    for (int64_t k = 0; k < n; ++k) {
        if (double_precision) {
            const double e = n == 1 ? 0.0 : static_cast<double>(k) / static_cast<double>(n - 1);
            f[static_cast<size_t>(k)] = static_cast<float>(std::pow(static_cast<double>(theta), e) * (M_PI / 2.0));
        } else {
            const float e = n == 1 ? 0.0f : static_cast<float>(k) / static_cast<float>(n - 1);
            f[static_cast<size_t>(k)] = std::exp(std::log(theta) * e) * kLTXAVHalfPi;
        }
    }
    return f;
}

// Seconds of latent frame t: the middle of its pixel-frame range.
float ltxav_frame_time(const LTXAVConfig& config, int64_t t, float fps) {
    const int64_t s     = config.latent_scale[0];
    const float start   = static_cast<float>(std::max<int64_t>(s * t + 1 - s, 0));
    const float end     = static_cast<float>(std::max<int64_t>(s * (t + 1) + 1 - s, 0));
    return (start / fps + end / fps) / 2.0f;
}

float ltxav_audio_start(int64_t i) {
    return static_cast<float>(std::max<int64_t>(4 * i + 1 - 4, 0)) * 160.0f / 16000.0f;
}

std::vector<float> ltxav_one_axis(const std::vector<float>& coords, int64_t dim, int64_t heads, float theta,
                                  float bound, bool double_precision) {
    GGML_ASSERT(heads > 0 && dim % heads == 0);
    const std::vector<float> f = ltxav_frequencies(dim / 2, theta, double_precision);
    std::vector<std::vector<float>> angles(coords.size(), std::vector<float>(f.size()));
    for (size_t i = 0; i < coords.size(); ++i) {
        const float u = 2.0f * coords[i] / bound - 1.0f;
        for (size_t k = 0; k < f.size(); ++k) angles[i][k] = f[k] * u;
    }
    return ltxav_rows(angles, dim, heads);
}

void ltxav_check_positions(const sd::Tensor<float>& positions) {
    GGML_ASSERT(positions.dim() == 3 || positions.dim() == 4);
    GGML_ASSERT(positions.shape()[0] == 2);
    if (positions.dim() == 4) GGML_ASSERT(positions.shape()[3] == 1);
}

void ltxav_detect_connector(const String2TensorStorage& map, const std::string& prefix, const std::string& name,
                      ConnectorSettings* c) {
    const std::string base = name + ".transformer_1d_blocks.0.attn1.";
    const TensorStorage* q = ltxav_find(map, prefix, base + "to_q.weight");
    if (q == nullptr) return;
    c->present                  = true;
    c->dim                      = q->ne[1];
    const TensorStorage* gate_b = ltxav_find(map, prefix, base + "to_gate_logits.bias");
    std::tie(c->num_heads, c->head_dim) = split_heads(c->dim, gate_b != nullptr ? gate_b->ne[0] : 32);
    c->num_layers = count_blocks(map, prefix + "." + name + ".", "transformer_1d_blocks.");
    if (const TensorStorage* r = ltxav_find(map, prefix, name + ".learnable_registers")) c->num_registers = r->ne[1];
    c->gated_attention = ltxav_find(map, prefix, base + "to_gate_logits.weight") != nullptr;
    const std::string ff = name + ".transformer_1d_blocks.0.ff.";
    c->ff_bias = ltxav_find(map, prefix, ff + "net.0.proj.bias") != nullptr ||
                 ltxav_find(map, prefix, ff + "net.2.bias") != nullptr;
}

}  // namespace

std::pair<int64_t, int64_t> split_heads(int64_t width, int64_t hint) {
    if (hint >= 1 && width % hint == 0) return {hint, width / hint};
    for (int64_t d : {128, 96, 80, 64, 48, 40, 32}) {
        if (width % d == 0 && width / d >= 8 && width / d <= 64) return {width / d, d};
    }
    return {32, width / 32};
}

int64_t count_blocks(const String2TensorStorage& map, const std::string& prefix, const std::string& needle) {
    return count_named_blocks(map, {prefix, needle, "LTX block", BlockLimit::kLTX});
}

LTXAVConfig detect_ltxav_config(const String2TensorStorage& map, const std::string& prefix) {
    LTXAVConfig c;
    auto find = [&](const std::string& name) { return ltxav_find(map, prefix, name); };
    auto hint = [&](const std::string& name) -> int64_t {
        const TensorStorage* t = find(name);
        return t != nullptr ? t->ne[0] : 32;
    };
    if (const TensorStorage* t = find("patchify_proj.weight")) {
        c.in_channels = t->ne[0];
        c.hidden_size = t->ne[1];
        std::tie(c.num_attention_heads, c.attention_head_dim) =
            split_heads(c.hidden_size, hint("transformer_blocks.0.attn1.to_gate_logits.bias"));
    }
    if (const TensorStorage* t = find("audio_patchify_proj.weight")) {
        c.audio_in_channels  = t->ne[0];
        c.audio_out_channels = t->ne[0];
        c.audio_hidden_size  = t->ne[1];
        std::tie(c.audio_num_attention_heads, c.audio_attention_head_dim) =
            split_heads(c.audio_hidden_size, hint("transformer_blocks.0.audio_attn1.to_gate_logits.bias"));
    }
    if (const TensorStorage* t = find("proj_out.weight")) c.out_channels = t->ne[1];
    if (const TensorStorage* t = find("audio_proj_out.weight")) c.audio_out_channels = t->ne[1];
    if (const TensorStorage* t = find("transformer_blocks.0.attn2.to_k.weight")) c.cross_attention_dim = t->ne[0];
    if (const TensorStorage* t = find("transformer_blocks.0.audio_attn2.to_k.weight")) {
        c.audio_cross_attention_dim = t->ne[0];
    }
    auto has                = [&](const std::string& name) { return find(name) != nullptr; };
    c.prompt_modulation     = has("transformer_blocks.0.prompt_scale_shift_table");
    c.prompt_adaln          = has("prompt_adaln_single.linear.weight") || has("audio_prompt_adaln_single.linear.weight");
    c.gated_self_attention  = has("transformer_blocks.0.attn1.to_gate_logits.weight") ||
                             has("transformer_blocks.0.audio_attn1.to_gate_logits.weight");
    c.gated_cross_attention = has("transformer_blocks.0.attn2.to_gate_logits.weight") ||
                              has("transformer_blocks.0.audio_attn2.to_gate_logits.weight");
    c.ff_bias = has("transformer_blocks.0.ff.net.0.proj.bias") || has("transformer_blocks.0.ff.net.2.bias");
    c.audio_ff_bias =
        has("transformer_blocks.0.audio_ff.net.0.proj.bias") || has("transformer_blocks.0.audio_ff.net.2.bias");
    c.keyframe_embedding = has("keyframes_abs_pos_embedding");
    // Text projections inside the network: both take the caption features the connectors carry.
    if (const TensorStorage* t = find("caption_projection.linear_1.weight")) {
        c.caption_projection = true;
        c.caption_channels   = t->ne[0];
    }
    if (const TensorStorage* t = find("audio_caption_projection.linear_1.weight")) {
        c.audio_caption_projection = true;
        if (!c.caption_projection) c.caption_channels = t->ne[0];
    }
    c.num_layers         = count_blocks(map, prefix, "transformer_blocks.");
    ltxav_detect_connector(map, prefix, "video_embeddings_connector", &c.video_connector);
    ltxav_detect_connector(map, prefix, "audio_embeddings_connector", &c.audio_connector);
    LOG_INFO("ltxav: num_layers = %lld, hidden_size = %lld, num_attention_heads = %lld, audio_hidden_size = %lld, "
             "audio_num_attention_heads = %lld",
             static_cast<long long>(c.num_layers), static_cast<long long>(c.hidden_size),
             static_cast<long long>(c.num_attention_heads), static_cast<long long>(c.audio_hidden_size),
             static_cast<long long>(c.audio_num_attention_heads));
    return c;
}

// ---------------------------------------------------------------- position tables

std::vector<float> ltxav_video_table(const LTXAVConfig& config, int64_t W, int64_t H, int64_t T, float fps,
                                     const sd::Tensor<float>* positions) {
    const bool explicit_positions = positions != nullptr && !positions->empty();
    const int64_t N               = W * H * T;
    if (explicit_positions) {
        const sd::Tensor<float>& video_positions_tensor = *positions;
        const int64_t video_token_count                 = N;
        GGML_ASSERT(video_positions_tensor.dim() >= 3 && video_positions_tensor.shape()[2] == video_token_count);
    }
    const std::vector<int32_t>& max_pos = config.max_pos;
    GGML_ASSERT(max_pos.size() == 3);
    const int64_t dim       = config.hidden_size;
    const int64_t num_heads = config.num_attention_heads;
    GGML_ASSERT(num_heads > 0 && dim % num_heads == 0);
    if (explicit_positions) {
        const sd::Tensor<float>& p = *positions;
        GGML_ASSERT(p.dim() == 3 || p.dim() == 4);
        GGML_ASSERT(p.shape()[0] == 2);
        GGML_ASSERT(p.shape()[1] == 3);
        if (p.dim() == 4) GGML_ASSERT(p.shape()[3] == 1);
    }
    const int64_t n            = dim / 6;
    const int64_t lead         = dim / 2 - 3 * n;
    const std::vector<float> f = ltxav_frequencies(n, config.rope_theta, config.double_precision_rope);
    const float s1 = static_cast<float>(config.latent_scale[1]), s2 = static_cast<float>(config.latent_scale[2]);
    std::vector<std::vector<float>> angles(static_cast<size_t>(N), std::vector<float>(static_cast<size_t>(dim / 2)));
    for (int64_t i = 0; i < N; ++i) {
        float coord[3];
        if (explicit_positions) {
            const float* p = positions->data() + i * 6;
            for (int a = 0; a < 3; ++a) coord[a] = (p[2 * a] + p[2 * a + 1]) / 2.0f;
        } else {
            const int64_t w = i % W, h = (i / W) % H, t = i / (W * H);
            coord[0] = ltxav_frame_time(config, t, fps);
            coord[1] = static_cast<float>(h) * s1 + s1 / 2.0f;
            coord[2] = static_cast<float>(w) * s2 + s2 / 2.0f;
        }
        float u[3];
        for (int a = 0; a < 3; ++a) u[a] = 2.0f * (coord[a] / static_cast<float>(max_pos[static_cast<size_t>(a)])) - 1.0f;
        std::vector<float>& row = angles[static_cast<size_t>(i)];
        for (int64_t k = 0; k < n; ++k) {
            for (int a = 0; a < 3; ++a) row[static_cast<size_t>(lead + 3 * k + a)] = f[static_cast<size_t>(k)] * u[a];
        }
    }
    return ltxav_rows(angles, dim, num_heads);
}

std::vector<float> ltxav_audio_table(const LTXAVConfig& config, int64_t frames, int64_t dim, int64_t heads,
                                     float bound) {
    std::vector<float> coords(static_cast<size_t>(std::max<int64_t>(frames, 0)));
    for (int64_t i = 0; i < frames; ++i) {
        coords[static_cast<size_t>(i)] = (ltxav_audio_start(i) + ltxav_audio_start(i + 1)) / 2.0f;
    }
    return ltxav_one_axis(coords, dim, heads, config.rope_theta, bound, config.double_precision_rope);
}

std::vector<float> ltxav_video_cross_table(const LTXAVConfig& config, int64_t W, int64_t H, int64_t T, float fps,
                                           const sd::Tensor<float>* positions) {
    const int64_t N = W * H * T;
    std::vector<float> coords(static_cast<size_t>(N));
    if (positions != nullptr && !positions->empty()) {
        ltxav_check_positions(*positions);
        GGML_ASSERT(positions->shape()[1] >= 1);
        const int64_t axes = positions->shape()[1];
        GGML_ASSERT(positions->shape()[2] == N);
        for (int64_t i = 0; i < N; ++i) {
            const float* p                 = positions->data() + i * 2 * axes;
            coords[static_cast<size_t>(i)] = (p[0] + p[1]) / 2.0f;
        }
    } else {
        for (int64_t i = 0; i < N; ++i) coords[static_cast<size_t>(i)] = ltxav_frame_time(config, i / (W * H), fps);
    }
    const float bound = static_cast<float>(std::max(config.max_pos[0], config.audio_max_pos[0]));
    return ltxav_one_axis(coords, config.audio_cross_attention_dim, config.audio_num_attention_heads,
                          config.rope_theta, bound, config.double_precision_rope);
}

int64_t ltxav_connector_length(const LTXAVConfig& config, const ConnectorSettings& settings, int64_t c0, int64_t c1) {
    if (!settings.present) return 0;
    const bool joined = c0 == config.cross_attention_dim + config.audio_cross_attention_dim ||
                        c0 == 2 * config.caption_channels;
    if (c0 != settings.dim && !(joined && c1 < 1024)) return 0;
    const int64_t R = settings.num_registers;
    if (R < 1) return c1;
    return R * ((std::max<int64_t>(c1, 1024) + R - 1) / R);
}

std::vector<float> ltxav_connector_table(const ConnectorSettings& settings, int64_t length) {
    const int64_t n = settings.dim / 2;
    std::vector<double> f(static_cast<size_t>(std::max<int64_t>(n, 0)));
    for (int64_t k = 0; k < n; ++k) {
        const double e = n == 1 ? 0.0 : static_cast<double>(k) / static_cast<double>(n - 1);
        f[static_cast<size_t>(k)] = std::exp(e * std::log(10000.0)) * (M_PI / 2.0);
    }
    std::vector<std::vector<float>> angles(static_cast<size_t>(length), std::vector<float>(f.size()));
    for (int64_t i = 0; i < length; ++i) {
        const double u = 2.0 * static_cast<double>(i) / 4096.0 - 1.0;
        for (size_t k = 0; k < f.size(); ++k) angles[static_cast<size_t>(i)][k] = static_cast<float>(f[k] * u);
    }
    return ltxav_rows(angles, settings.dim, settings.num_heads);
}

// ---------------------------------------------------------------- runner

void apply_ltxav_file_config(LTXAVConfig& config, const std::map<std::string, std::string>& metadata) {
    nlohmann::json transformer = nlohmann::json::object();
    if (auto it = metadata.find("config"); it != metadata.end()) {
        const nlohmann::json all = nlohmann::json::parse(it->second, nullptr, false);
        if (all.is_object() && all.contains("transformer") && all["transformer"].is_object()) {
            transformer = all["transformer"];
        } else if (!all.is_object()) {
            LOG_WARN("ltxav: the file's configuration is not a JSON object; its published values are used");
        }
    }
    auto value = [&](const char* key, auto check) -> const nlohmann::json* {
        auto it = transformer.find(key);
        if (it == transformer.end()) return nullptr;
        if (!check(*it)) {
            LOG_WARN("ltxav: the file's \"%s\" is %s, not a usable value; the published one is used", key,
                     it->dump().c_str());
            return nullptr;
        }
        return &*it;
    };
    if (const auto* v = value("av_ca_timestep_scale_multiplier", [](const nlohmann::json& j) { return j.is_number(); })) {
        config.av_ca_timestep_scale = v->get<float>();
    } else {
        config.av_ca_timestep_scale = 1000.0f;
        LOG_INFO("ltxav: av_ca_timestep_scale_multiplier not in the file, the published 1000");
    }
    if (const auto* v = value("use_prompt_adaln_single", [](const nlohmann::json& j) { return j.is_boolean(); })) {
        config.prompt_adaln = v->get<bool>();
    } else if (config.prompt_modulation) {
        LOG_INFO("ltxav: use_prompt_adaln_single not in the file, %s as its tensors say",
                 config.prompt_adaln ? "true" : "false");
    }
    if (const auto* v = value("connector_ff_bias", [](const nlohmann::json& j) { return j.is_boolean(); })) {
        config.video_connector.ff_bias = config.audio_connector.ff_bias = v->get<bool>();
    } else if (config.video_connector.present || config.audio_connector.present) {
        LOG_INFO("ltxav: connector_ff_bias not in the file, %s as its tensors say",
                 (config.video_connector.present ? config.video_connector.ff_bias : config.audio_connector.ff_bias)
                     ? "true"
                     : "false");
    }
    if (const auto* v = value("frequencies_precision", [](const nlohmann::json& j) { return j.is_string(); })) {
        config.double_precision_rope = v->get<std::string>() == "float64";
    } else {
        config.double_precision_rope = true;
        LOG_INFO("ltxav: frequencies_precision not in the file, the published float64");
    }
}

LTXAVRunner::LTXAVRunner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                         const std::string& prefix, const std::shared_ptr<DeviceResidencyManager>& manager,
                         const std::map<std::string, std::string>& metadata)
    : DiffusionModelRunner(backend, prefix, manager),
      config([&] {
          LTXAVConfig c = detect_ltxav_config(tensor_storage_map, prefix);
          apply_ltxav_file_config(c, metadata);
          return c;
      }()),
      net(config) {
    if (config.audio_cross_attention_dim != config.audio_num_attention_heads * config.audio_attention_head_dim) {
        throw std::runtime_error("ltxav: the cross-modal attention width " +
                                 std::to_string(config.audio_cross_attention_dim) + " is not the " +
                                 std::to_string(config.audio_num_attention_heads) + " audio heads times their width " +
                                 std::to_string(config.audio_attention_head_dim));
    }
    if (config.prompt_modulation && (config.cross_attention_dim != config.hidden_size ||
                                     config.audio_cross_attention_dim != config.audio_hidden_size)) {
        throw std::runtime_error("ltxav: prompt modulation needs text widths equal to the stream widths");
    }
    net.init(params_ctx, tensor_storage_map, prefix);
}

void LTXAVRunner::collect_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& p) {
    net.collect_param_tensors(tensors, p);
}

sd::Tensor<float> LTXAVRunner::compute(int n_threads, const DiffusionParams& diffusion_params) {
    GGML_ASSERT(diffusion_params.x != nullptr);
    GGML_ASSERT(diffusion_params.timesteps != nullptr);
    const LTXAVExtra& extra = diffusion_extra<LTXAVExtra>(diffusion_params);
    static const sd::Tensor<float> none;
    auto first = [](const TensorFList* list) -> const sd::Tensor<float>& {
        return list != nullptr && !list->empty() ? list->front() : none;
    };
    return compute(n_threads, *diffusion_params.x, *diffusion_params.timesteps,
                   diffusion_params.context != nullptr ? *diffusion_params.context : none,
                   extra.audio_latent != nullptr ? *extra.audio_latent : none, first(extra.audio_timesteps),
                   extra.audio_frames, extra.frame_rate, first(extra.video_positions),
                   extra.video_sigma != nullptr ? *extra.video_sigma : none);
}

std::pair<sd::Tensor<float>, sd::Tensor<float>> LTXAVRunner::unpack_input(const sd::Tensor<float>& x_tensor,
                                                                          int audio_frames) const {
    if (x_tensor.empty()) return {};
    GGML_ASSERT(x_tensor.dim() == 4 || x_tensor.dim() == 5);
    if (x_tensor.dim() == 5) GGML_ASSERT(x_tensor.shape()[4] == 1);
    const auto& s                = x_tensor.shape();
    const int64_t total_channels = s[3];
    GGML_ASSERT(total_channels >= config.in_channels);
    const int64_t plane = s[0] * s[1] * s[2];
    sd::Tensor<float> video({s[0], s[1], s[2], config.in_channels});
    std::copy_n(x_tensor.data(), plane * config.in_channels, video.data());
    sd::Tensor<float> audio;
    if (audio_frames >= 1 && total_channels != config.in_channels) {
        const int64_t packed_audio_values = plane * (total_channels - config.in_channels);
        const int64_t needed_audio_values = config.audio_mel_bins * audio_frames * config.audio_latent_channels;
        GGML_ASSERT(packed_audio_values >= needed_audio_values);
        audio = sd::Tensor<float>({config.audio_mel_bins, audio_frames, config.audio_latent_channels, 1});
        std::copy_n(x_tensor.data() + plane * config.in_channels, needed_audio_values, audio.data());
    }
    return {std::move(video), std::move(audio)};
}

sd::Tensor<float> LTXAVRunner::compute(int n_threads, const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                                       const sd::Tensor<float>& context, const sd::Tensor<float>& audio_latent_in,
                                       const sd::Tensor<float>& audio_timesteps, int audio_frames, float frame_rate,
                                       const sd::Tensor<float>& video_positions,
                                       const sd::Tensor<float>& video_sigma) {
    if (timesteps.empty() || (!video_sigma.empty() && video_sigma.numel() != 1)) {
        LOG_ERROR("ltxav: the video needs its timesteps and at most one noise level, got %lld timesteps and %lld "
                  "noise levels",
                  static_cast<long long>(timesteps.numel()), static_cast<long long>(video_sigma.numel()));
        return {};
    }
    // A context the text attentions cannot take is refused before any graph is built.
    if (!context.empty()) {
        const int64_t c0 = context.shape()[0];
        int64_t video_width = c0, audio_width = c0;
        if (c0 == config.cross_attention_dim + config.audio_cross_attention_dim) {
            video_width = config.cross_attention_dim;
            audio_width = config.audio_cross_attention_dim;
        } else if (c0 == 2 * config.caption_channels) {
            video_width = audio_width = config.caption_channels;
        }
        const bool with_audio = !audio_latent_in.empty() ||
                                (audio_frames >= 1 && x.dim() >= 4 && x.shape()[3] != config.in_channels);
        // A stream with a text projection takes the caption features, else its attention's text width.
        const int64_t video_text = config.caption_projection ? config.caption_channels : config.cross_attention_dim;
        const int64_t audio_text =
            config.audio_caption_projection ? config.caption_channels : config.audio_cross_attention_dim;
        if (video_width != video_text || (with_audio && audio_width != audio_text)) {
            LOG_ERROR("ltxav: a text context %lld wide does not fit the network (text widths %lld and %lld)",
                      static_cast<long long>(c0), static_cast<long long>(video_text),
                      static_cast<long long>(audio_text));
            return {};
        }
    }
    auto builder = [&]() {
        return build_graph(x, timesteps, context, audio_latent_in, audio_timesteps, audio_frames, frame_rate,
                           video_positions, video_sigma);
    };
    return sd::restore_output_rank(GGMLRunner::compute(builder, n_threads, false, false), x.dim());
}

ggml_cgraph* LTXAVRunner::build_graph(const sd::Tensor<float>& x_tensor, const sd::Tensor<float>& timesteps_tensor,
                                      const sd::Tensor<float>& context_tensor,
                                      const sd::Tensor<float>& audio_latent_tensor,
                                      const sd::Tensor<float>& audio_timesteps_tensor, int audio_frames,
                                      float frame_rate, const sd::Tensor<float>& video_positions,
                                      const sd::Tensor<float>& video_sigma) {
    auto [video, audio] = unpack_input(x_tensor, audio_frames);
    video_latent        = std::move(video);
    audio_latent        = audio_latent_tensor.empty() ? std::move(audio) : audio_latent_tensor;
    // Each stream's noise level: given, its one timestep, or the largest of its per-token timesteps
    // (the step's value: kept tokens have lower ones).
    auto largest = [](const sd::Tensor<float>& t) {
        return sd::Tensor<float>(std::vector<float>{*std::max_element(t.data(), t.data() + t.numel())});
    };
    video_sigma_value = !video_sigma.empty() ? video_sigma : largest(timesteps_tensor);
    audio_sigma_value = !audio_timesteps_tensor.empty() ? largest(audio_timesteps_tensor) : video_sigma_value;

    ggml_tensor* vx              = make_input_tensor_f32(this, video_latent);
    ggml_tensor* timesteps       = make_input_tensor_f32(this, timesteps_tensor);
    ggml_tensor* ax              = make_input_tensor_f32(this, audio_latent);
    ggml_tensor* audio_timesteps = make_input_tensor_f32(this, audio_timesteps_tensor);
    ggml_tensor* context         = make_input_tensor_f32(this, context_tensor);
    ggml_tensor* v_sigma         = make_input_tensor_f32(this, video_sigma_value);
    ggml_tensor* a_sigma         = make_input_tensor_f32(this, audio_sigma_value);
    ggml_cgraph* gf              = new_graph_custom(kLTXAVGraphNodes);

    const float fps        = frame_rate <= 0.0f ? 24.0f : frame_rate;
    const int64_t W = video_latent.shape()[0], H = video_latent.shape()[1], T = video_latent.shape()[2];
    const bool with_audio  = ax != nullptr && ggml_nelements(ax) > 0 && ax->ne[1] > 0;
    const int64_t F        = with_audio ? ax->ne[1] : 0;
    const sd::Tensor<float>* positions = video_positions.empty() ? nullptr : &video_positions;

    auto table = [&](const char* name, std::vector<float>& data, int64_t head_dim, int64_t rows) -> ggml_tensor* {
        ggml_tensor* t = ggml_new_tensor_4d(compute_ctx, GGML_TYPE_F32, 2, 2, head_dim / 2, rows);
        // An upload reads ggml_nelements(t) values: the row data must hold exactly that many.
        GGML_ASSERT(static_cast<int64_t>(data.size()) == ggml_nelements(t));
        ggml_set_name(t, name);
        set_backend_tensor_data(t, data.data());
        return t;
    };
    video_pe = ltxav_video_table(config, W, H, T, fps, positions);
    AVTables pe;
    pe.video = table("ltxav_video_pe", video_pe, config.attention_head_dim, config.num_attention_heads * W * H * T);
    audio_pe.clear();
    audio_cross_pe.clear();
    video_cross_pe.clear();
    if (with_audio) {
        const int64_t ha = config.audio_num_attention_heads, da = config.audio_attention_head_dim;
        audio_pe = ltxav_audio_table(config, F, config.audio_hidden_size, ha,
                                     static_cast<float>(config.audio_max_pos[0]));
        pe.audio = table("ltxav_audio_pe", audio_pe, da, ha * F);
        video_cross_pe  = ltxav_video_cross_table(config, W, H, T, fps, positions);
        pe.video_cross  = table("ltxav_video_cross_pe", video_cross_pe, da, ha * W * H * T);
        audio_cross_pe  = ltxav_audio_table(config, F, config.audio_cross_attention_dim, ha,
                                            static_cast<float>(std::max(config.max_pos[0], config.audio_max_pos[0])));
        pe.audio_cross  = table("ltxav_audio_cross_pe", audio_cross_pe, da, ha * F);
    }
    ggml_tensor* video_connector = nullptr;
    ggml_tensor* audio_connector = nullptr;
    video_connector_pe.clear();
    audio_connector_pe.clear();
    if (context != nullptr) {
        auto connector = [&](const ConnectorSettings& s, const char* name, std::vector<float>& data) -> ggml_tensor* {
            const int64_t L = ltxav_connector_length(config, s, context->ne[0], context->ne[1]);
            if (L < 1) return nullptr;
            data = ltxav_connector_table(s, L);
            return table(name, data, s.head_dim, s.num_heads * L);
        };
        video_connector = connector(config.video_connector, "ltxav_video_connector_pe", video_connector_pe);
        if (with_audio) {
            audio_connector = connector(config.audio_connector, "ltxav_audio_connector_pe", audio_connector_pe);
        }
    }

    GGMLRunnerContext rctx = get_context(gf);
    auto [v_out, a_out]    = net.forward(&rctx, vx, with_audio ? ax : nullptr, timesteps, audio_timesteps, context, pe,
                                         video_connector, audio_connector, v_sigma, a_sigma);
    ggml_tensor* out = v_out;
    if (a_out != nullptr && ggml_nelements(a_out) > 0 && a_out->ne[1] > 0) {
        const int64_t S = v_out->ne[0] * v_out->ne[1] * v_out->ne[2];
        const int64_t n = ggml_nelements(a_out);
        const int64_t k = (n + S - 1) / S;
        ggml_tensor* a  = ggml_reshape_1d(compute_ctx, ggml_cont(compute_ctx, a_out), n);
        if (k * S > n) a = ggml_pad(compute_ctx, a, static_cast<int>(k * S - n), 0, 0, 0);
        a   = ggml_reshape_4d(compute_ctx, a, v_out->ne[0], v_out->ne[1], v_out->ne[2], k);
        out = ggml_concat(compute_ctx, v_out, a, 3);
    }
    ggml_build_forward_expand(gf, out);
    return gf;
}

}  // namespace LTXV
