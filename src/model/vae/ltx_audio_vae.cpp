#include "model/vae/ltx_audio_vae.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/base/log.h"
#include "core/tensor/tensor_ggml.h"
#include "model/common/conv.h"
#include "model/common/ggml_extend.h"

namespace LTXV {

namespace {

const TensorStorage* ltx_audio_find(const String2TensorStorage& map, const std::string& name) {
    auto it = map.find(name);
    return it == map.end() ? nullptr : &it->second;
}

// The decoder level between "audio_vae.decoder.up." and ".block.0.conv1.conv.weight".
int ltx_audio_level(const std::string& name, size_t head, size_t tail) {
    if (name.size() <= head + tail) throw std::runtime_error("ltx_audio_vae: decoder level without a number: " + name);
    const std::string digits = name.substr(head, name.size() - head - tail);
    if (digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        throw std::runtime_error("ltx_audio_vae: decoder level without a number: " + name);
    }
    return std::stoi(digits);
}

void ltx_audio_require(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error("ltx_audio_vae: " + what);
}

void ltx_audio_validate_vocoder(const std::string& which, int initial_channels, const std::vector<int>& rates,
                                const std::vector<int>& kernels, const std::vector<int>& amp_kernels,
                                const std::vector<std::vector<int>>& dilations) {
    ltx_audio_require(kernels.size() >= rates.size(), which + " has " + std::to_string(kernels.size()) +
                                                          " upsample kernel sizes for " + std::to_string(rates.size()) +
                                                          " upsample rates");
    ltx_audio_require(!amp_kernels.empty(), which + " has no residual block kernel sizes");
    ltx_audio_require(dilations.size() >= amp_kernels.size(), which + " has fewer dilation lists than kernel sizes");
    ltx_audio_require(rates.size() < 30 && initial_channels >= (1 << rates.size()),
                      which + " has " + std::to_string(initial_channels) + " initial channels for " +
                          std::to_string(rates.size()) + " stages");
    for (size_t i = 0; i < rates.size(); ++i) {
        ltx_audio_require(rates[i] >= 1 && kernels[i] >= rates[i],
                          which + " stage " + std::to_string(i) + " has kernel " + std::to_string(kernels[i]) +
                              " for rate " + std::to_string(rates[i]));
    }
    for (size_t j = 0; j < amp_kernels.size(); ++j) {
        ltx_audio_require(amp_kernels[j] >= 1, which + " has a residual block kernel below 1");
        ltx_audio_require(dilations[j].size() >= 3 && std::all_of(dilations[j].begin(), dilations[j].begin() + 3,
                                                                  [](int d) { return d >= 1; }),
                          which + " dilation list " + std::to_string(j) + " needs three entries of at least 1");
    }
}

}  // namespace

namespace {

// The file's vocoder configuration over c: its rates and final activation, and the bandwidth
// extension's rates.
void ltx_audio_file_vocoder(LTXAudioVAEConfig& c, const std::map<std::string, std::string>& metadata) {
    nlohmann::json vocoder = nlohmann::json::object(), bwe = nlohmann::json::object();
    if (auto it = metadata.find("config"); it != metadata.end()) {
        const nlohmann::json all = nlohmann::json::parse(it->second, nullptr, false);
        if (all.is_object() && all.contains("vocoder") && all["vocoder"].is_object()) {
            const nlohmann::json& v = all["vocoder"];
            // Files with the bandwidth extension nest both networks' settings.
            if (v.contains("bwe") && v["bwe"].is_object()) {
                bwe = v["bwe"];
                if (v.contains("vocoder") && v["vocoder"].is_object()) vocoder = v["vocoder"];
            } else {
                vocoder = v;
            }
        }
    }
    auto rates = [](const nlohmann::json& cfg, const char* what, std::vector<int>& out) {
        auto it = cfg.find("upsample_rates");
        if (it == cfg.end()) return false;
        std::vector<int> r;
        if (it->is_array()) {
            for (const auto& v : *it) {
                if (!v.is_number_integer() || v.get<int64_t>() < 1 || v.get<int64_t>() > 64) {
                    r.clear();
                    break;
                }
                r.push_back(v.get<int>());
            }
        }
        if (r.empty()) {
            LOG_WARN("ltx_audio_vae: the file's %s upsample_rates %s are not usable; the published ones are used", what,
                     it->dump().c_str());
            return false;
        }
        out = std::move(r);
        return true;
    };
    if (!rates(vocoder, "vocoder", c.upsample_rates)) {
        LOG_INFO("ltx_audio_vae: vocoder upsample_rates not in the file, the published 5, 2, 2, 2, 2, 2");
    }
    rates(bwe, "bandwidth extension", c.bwe_upsample_rates);
    if (auto it = vocoder.find("use_tanh_at_final"); it != vocoder.end() && it->is_boolean()) {
        c.tanh_at_final = it->get<bool>();
    } else {
        LOG_INFO("ltx_audio_vae: use_tanh_at_final not in the file, the published tanh");
    }
}

}  // namespace

LTXAudioVAEConfig detect_ltx_audio_vae_config(const String2TensorStorage& map,
                                              const std::map<std::string, std::string>& metadata) {
    LTXAudioVAEConfig c;
    const TensorStorage* conv_in   = ltx_audio_find(map, "audio_vae.decoder.conv_in.conv.weight");
    const TensorStorage* conv_out  = ltx_audio_find(map, "audio_vae.decoder.conv_out.conv.weight");
    const TensorStorage* stats     = ltx_audio_find(map, "audio_vae.per_channel_statistics.std-of-means");
    const TensorStorage* conv_pre  = ltx_audio_find(map, "vocoder.vocoder.conv_pre.weight");
    const TensorStorage* conv_post = ltx_audio_find(map, "vocoder.vocoder.conv_post.weight");
    if (!conv_in || !conv_out || !stats || !conv_pre || !conv_post) return c;

    c.sample_rate             = 16000;
    c.hop_length              = 160;
    c.upsample_rates          = {5, 2, 2, 2, 2, 2};
    c.resblock_dilation_sizes = {{1, 3, 5}, {1, 3, 5}, {1, 3, 5}};
    ltx_audio_file_vocoder(c, metadata);

    c.latent_channels          = static_cast<int>(conv_in->ne[2]);
    c.out_channels             = static_cast<int>(conv_out->ne[3]);
    const int64_t n            = stats->ne[0];
    const int64_t per          = c.latent_channels < 2 ? 1 : c.latent_channels;
    c.latent_frequency_bins    = static_cast<int>(n / per);
    c.mel_bins                 = 4 * c.latent_frequency_bins;
    c.vocoder_initial_channels = static_cast<int>(conv_pre->ne[2]);
    c.post_bias                = ltx_audio_find(map, "vocoder.vocoder.conv_post.bias") != nullptr;
    c.bwe_post_bias            = ltx_audio_find(map, "vocoder.bwe_generator.conv_post.bias") != nullptr;
    if (n % per != 0) return c;

    const std::string head = "audio_vae.decoder.up.";
    const std::string tail = ".block.0.conv1.conv.weight";
    std::vector<std::pair<int, int64_t>> levels;
    for (const auto& [name, ts] : map) {
        if (name.size() < head.size() || name.size() < tail.size()) continue;
        if (name.compare(0, head.size(), head) != 0) continue;
        if (name.compare(name.size() - tail.size(), tail.size(), tail) != 0) continue;
        levels.emplace_back(ltx_audio_level(name, head.size(), tail.size()), ts.ne[3]);
    }
    std::sort(levels.begin(), levels.end());
    if (levels.empty()) return c;
    c.base_channels       = static_cast<int>(levels.front().second);
    const int64_t divisor = c.base_channels < 2 ? 1 : c.base_channels;
    c.channel_multipliers.clear();
    for (const auto& level : levels) c.channel_multipliers.push_back(static_cast<int>(level.second / divisor));

    int blocks = 0;
    while (ltx_audio_find(map, "audio_vae.decoder.up.0.block." + std::to_string(blocks) + ".conv1.conv.weight")) {
        ++blocks;
    }
    if (blocks == 0) return c;
    c.num_res_blocks = blocks - 1;

    c.upsample_kernel_sizes.clear();
    for (int i = 0;; ++i) {
        const TensorStorage* t = ltx_audio_find(map, "vocoder.vocoder.ups." + std::to_string(i) + ".weight");
        if (t == nullptr) break;
        c.upsample_kernel_sizes.push_back(static_cast<int>(t->ne[0]));
    }
    if (c.upsample_kernel_sizes.size() != c.upsample_rates.size()) return c;

    c.resblock_kernel_sizes.clear();
    for (int i = 0;; ++i) {
        const TensorStorage* t =
            ltx_audio_find(map, "vocoder.vocoder.resblocks." + std::to_string(i) + ".convs1.0.weight");
        if (t == nullptr) break;
        c.resblock_kernel_sizes.push_back(static_cast<int>(t->ne[0]));
    }
    if (c.resblock_kernel_sizes.size() <= 2) return c;
    c.resblock_kernel_sizes.resize(3);

    c.has_bwe = ltx_audio_find(map, "vocoder.bwe_generator.conv_pre.weight") != nullptr;
    if (c.has_bwe) {
        const LTXAudioVAEConfig defaults;
        c.bwe_input_sample_rate       = defaults.bwe_input_sample_rate;
        c.bwe_output_sample_rate      = defaults.bwe_output_sample_rate;
        c.bwe_hop_length              = defaults.bwe_hop_length;
        c.bwe_n_fft                   = defaults.bwe_n_fft;
        c.bwe_mel_bins                = defaults.bwe_mel_bins;
        c.bwe_initial_channels        = defaults.bwe_initial_channels;
        c.bwe_upsample_kernel_sizes   = defaults.bwe_upsample_kernel_sizes;
        c.bwe_resblock_kernel_sizes   = defaults.bwe_resblock_kernel_sizes;
        c.bwe_resblock_dilation_sizes = defaults.bwe_resblock_dilation_sizes;
    }
    if (c.out_channels == 2 && c.latent_channels == 8 && c.mel_bins == 64) {
        LOG_DEBUG("ltx_audio_vae: sample_rate = %d, mel_bins = %d, latent_channels = %d, latent_frequency_bins = %d, "
                  "has_bwe = %s",
                  c.sample_rate, 64, 8, c.latent_frequency_bins, c.has_bwe ? "true" : "false");
    }
    return c;
}

void validate_ltx_audio_vae_config(const LTXAudioVAEConfig& c) {
    ltx_audio_require(c.latent_channels >= 1 && c.latent_frequency_bins >= 1 && c.out_channels >= 1 &&
                          c.mel_bins >= 1 && c.base_channels >= 1 && c.num_res_blocks >= 0,
                      "latent channels, frequency bins, audio channels, mel bins and decoder width must be positive");
    ltx_audio_require(!c.channel_multipliers.empty() && c.channel_multipliers.size() < 16,
                      "the decoder needs between 1 and 15 levels");
    for (int m : c.channel_multipliers) ltx_audio_require(m >= 1, "a decoder level has a channel multiplier below 1");
    const int64_t decoded_bins = static_cast<int64_t>(c.latent_frequency_bins) << (c.channel_multipliers.size() - 1);
    ltx_audio_require(decoded_bins >= c.mel_bins, "the decoder gives " + std::to_string(decoded_bins) +
                                                      " frequency bins for " + std::to_string(c.mel_bins) +
                                                      " mel bins");
    ltx_audio_require(c.hop_length >= 1 && c.sample_rate >= 1, "sample rate and hop length must be positive");
    ltx_audio_validate_vocoder("the vocoder", c.vocoder_initial_channels, c.upsample_rates, c.upsample_kernel_sizes,
                               c.resblock_kernel_sizes, c.resblock_dilation_sizes);
    if (c.has_bwe) {
        ltx_audio_require(c.bwe_input_sample_rate >= 1 && c.bwe_output_sample_rate >= c.bwe_input_sample_rate &&
                              c.bwe_hop_length >= 1 && c.bwe_n_fft > c.bwe_hop_length && c.bwe_mel_bins >= 1,
                          "the bandwidth extension's rates and analysis sizes are inconsistent");
        ltx_audio_validate_vocoder("the bandwidth extension", c.bwe_initial_channels, c.bwe_upsample_rates,
                                   c.bwe_upsample_kernel_sizes, c.bwe_resblock_kernel_sizes,
                                   c.bwe_resblock_dilation_sizes);
    }
}

std::vector<float> make_bwe_skip_filter(const LTXAudioVAEConfig& config) {
    const int r = std::max(config.bwe_output_sample_rate / config.bwe_input_sample_rate, 1);
    const double pi = 3.14159265358979323846;
    std::vector<float> taps(static_cast<size_t>(14 * r + 1));
    for (int i = 0; i <= 14 * r; ++i) {
        const double x  = (static_cast<double>(i) / r - 7.0) * 0.99;
        const double c  = std::cos(pi * std::clamp(x, -6.0, 6.0) / 12.0);
        const double s  = x == 0.0 ? 1.0 : std::sin(pi * x) / (pi * x);
        taps[static_cast<size_t>(i)] = static_cast<float>(0.99 * c * c * s / r);
    }
    return taps;
}

HeightCausalConv2D::HeightCausalConv2D(int64_t in_channels, int64_t out_channels, int kernel_h, int kernel_w)
    : kernel_h(kernel_h), kernel_w(kernel_w) {
    blocks["conv"] = std::make_shared<Conv2d>(in_channels, out_channels, std::make_pair(kernel_h, kernel_w));
}

ggml_tensor* HeightCausalConv2D::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    const int left = (kernel_w - 1) / 2;
    x = ggml_ext_pad_ext(ctx->ctx, ctx->backend, x, left, kernel_w - 1 - left, kernel_h - 1, 0, 0, 0, 0, 0);
    return std::static_pointer_cast<Conv2d>(blocks["conv"])->forward(ctx, x);
}

ggml_tensor* PixelNorm2D::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    x               = ggml_cont(c, ggml_ext_torch_permute(c, x, 2, 0, 1, 3));  // [C, F, T, N]
    x               = ggml_rms_norm(c, x, eps);
    return ggml_cont(c, ggml_ext_torch_permute(c, x, 1, 2, 0, 3));
}

AudioResnetBlock2D::AudioResnetBlock2D(int64_t in_channels, int64_t out_channels)
    : in_channels(in_channels), out_channels(out_channels) {
    blocks["norm1"] = std::make_shared<PixelNorm2D>();
    blocks["norm2"] = std::make_shared<PixelNorm2D>();
    blocks["conv1"] = std::make_shared<HeightCausalConv2D>(in_channels, out_channels, 3, 3);
    blocks["conv2"] = std::make_shared<HeightCausalConv2D>(out_channels, out_channels, 3, 3);
    if (in_channels != out_channels) {
        blocks["nin_shortcut"] = std::make_shared<HeightCausalConv2D>(in_channels, out_channels, 1, 1);
    }
}

ggml_tensor* AudioResnetBlock2D::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    auto unary     = [&](const char* name) { return std::static_pointer_cast<UnaryBlock>(blocks.at(name)); };
    ggml_tensor* h = ggml_silu(ctx->ctx, unary("norm1")->forward(ctx, x));
    h              = unary("conv1")->forward(ctx, h);
    h              = ggml_silu(ctx->ctx, unary("norm2")->forward(ctx, h));
    h              = unary("conv2")->forward(ctx, h);
    ggml_tensor* shortcut = blocks.count("nin_shortcut") ? unary("nin_shortcut")->forward(ctx, x) : x;
    return ggml_add(ctx->ctx, shortcut, h);
}

AudioUpsample2D::AudioUpsample2D(int64_t channels) {
    blocks["conv"] = std::make_shared<HeightCausalConv2D>(channels, channels, 3, 3);
}

ggml_tensor* AudioUpsample2D::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    x = ggml_upscale(ctx->ctx, x, 2, GGML_SCALE_MODE_NEAREST);
    x = std::static_pointer_cast<HeightCausalConv2D>(blocks["conv"])->forward(ctx, x);
    return ggml_ext_slice(ctx->ctx, x, 1, 1, x->ne[1]);
}

AudioDecoder::AudioDecoder(const LTXAudioVAEConfig& config) : config(config) {
    const auto& mult = config.channel_multipliers;
    int64_t block_in = static_cast<int64_t>(config.base_channels) * mult.back();
    blocks["conv_in"]     = std::make_shared<HeightCausalConv2D>(config.latent_channels, block_in, 3, 3);
    blocks["mid.block_1"] = std::make_shared<AudioResnetBlock2D>(block_in, block_in);
    blocks["mid.block_2"] = std::make_shared<AudioResnetBlock2D>(block_in, block_in);
    for (int level = static_cast<int>(mult.size()) - 1; level >= 0; --level) {
        const int64_t block_out = static_cast<int64_t>(config.base_channels) * mult[static_cast<size_t>(level)];
        const std::string up    = "up." + std::to_string(level);
        for (int i = 0; i <= config.num_res_blocks; ++i) {
            blocks[up + ".block." + std::to_string(i)] = std::make_shared<AudioResnetBlock2D>(block_in, block_out);
            block_in                                   = block_out;
        }
        if (level != 0) blocks[up + ".upsample"] = std::make_shared<AudioUpsample2D>(block_in);
    }
    blocks["norm_out"] = std::make_shared<PixelNorm2D>();
    blocks["conv_out"] = std::make_shared<HeightCausalConv2D>(block_in, config.out_channels, 3, 3);
}

ggml_tensor* AudioDecoder::forward(GGMLRunnerContext* ctx, ggml_tensor* latent, ggml_tensor* mean_of_means,
                                   ggml_tensor* std_of_means, int64_t target_frames, int64_t mel_bins) {
    ggml_context* c   = ctx->ctx;
    const int64_t f   = latent->ne[0];
    const int64_t t   = latent->ne[1];
    const int64_t ch  = latent->ne[2];
    const int64_t n   = latent->ne[3];
    ggml_tensor* x    = ggml_cont(c, ggml_ext_torch_permute(c, latent, 0, 2, 1, 3));  // [F, ch, T, N]
    x                 = ggml_reshape_4d(c, x, ch * f, t, 1, n);
    x                 = ggml_mul(c, x, ggml_reshape_4d(c, std_of_means, ch * f, 1, 1, 1));
    x                 = ggml_add(c, x, ggml_reshape_4d(c, mean_of_means, ch * f, 1, 1, 1));
    x                 = ggml_reshape_4d(c, x, f, ch, t, n);
    x                 = ggml_cont(c, ggml_ext_torch_permute(c, x, 0, 2, 1, 3));
    auto unary        = [&](const std::string& name) { return std::static_pointer_cast<UnaryBlock>(blocks.at(name)); };
    auto resnet       = [&](const std::string& name) {
        return std::static_pointer_cast<AudioResnetBlock2D>(blocks.at(name));
    };
    x = unary("conv_in")->forward(ctx, x);
    x = resnet("mid.block_1")->forward(ctx, x);
    x = resnet("mid.block_2")->forward(ctx, x);
    for (int level = static_cast<int>(config.channel_multipliers.size()) - 1; level >= 0; --level) {
        const std::string up = "up." + std::to_string(level);
        for (int i = 0; i <= config.num_res_blocks; ++i) x = resnet(up + ".block." + std::to_string(i))->forward(ctx, x);
        if (level != 0) x = std::static_pointer_cast<AudioUpsample2D>(blocks.at(up + ".upsample"))->forward(ctx, x);
    }
    x = unary("norm_out")->forward(ctx, x);
    x = ggml_silu_inplace(c, x);
    x = unary("conv_out")->forward(ctx, x);
    const int64_t bins   = std::min(x->ne[0], mel_bins);
    const int64_t frames = std::min(x->ne[1], target_frames);
    if (bins < x->ne[0]) x = ggml_ext_slice(c, x, 0, 0, bins);
    if (frames < x->ne[1]) x = ggml_ext_slice(c, x, 1, 0, frames);
    return x;
}

AMPBlock1::AMPBlock1(int64_t channels, int kernel_size, const std::vector<int>& dilations)
    : channels(channels), dilations(dilations) {
    for (int j = 0; j < 3; ++j) {
        const std::string s = std::to_string(j);
        const int d         = dilations[static_cast<size_t>(j)];
        blocks["acts1." + s] = std::make_shared<Activation1D>(channels);
        blocks["acts2." + s] = std::make_shared<Activation1D>(channels);
        blocks["convs1." + s] =
            std::make_shared<Conv1D>(channels, channels, kernel_size, 1, d * (kernel_size - 1) / 2, d, true);
        blocks["convs2." + s] = std::make_shared<Conv1D>(channels, channels, kernel_size, 1, kernel_size / 2, 1, true);
    }
}

ggml_tensor* AMPBlock1::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    for (int j = 0; j < 3; ++j) {
        const std::string s = std::to_string(j);
        x = amp_residual_step(ctx, x, *std::static_pointer_cast<Activation1D>(blocks.at("acts1." + s)),
                              *std::static_pointer_cast<UnaryBlock>(blocks.at("convs1." + s)),
                              *std::static_pointer_cast<Activation1D>(blocks.at("acts2." + s)),
                              *std::static_pointer_cast<UnaryBlock>(blocks.at("convs2." + s)));
    }
    return x;
}

Vocoder::Vocoder(const LTXAudioVAEConfig& config, bool is_bwe, bool clamp_output)
    : config(config), is_bwe(is_bwe), clamp_output(clamp_output) {
    const int mel         = is_bwe ? config.bwe_mel_bins : config.mel_bins;
    const int64_t c0      = is_bwe ? config.bwe_initial_channels : config.vocoder_initial_channels;
    const auto& rates     = is_bwe ? config.bwe_upsample_rates : config.upsample_rates;
    const auto& kernels   = is_bwe ? config.bwe_upsample_kernel_sizes : config.upsample_kernel_sizes;
    const auto& amp       = is_bwe ? config.bwe_resblock_kernel_sizes : config.resblock_kernel_sizes;
    const auto& dilations = is_bwe ? config.bwe_resblock_dilation_sizes : config.resblock_dilation_sizes;
    GGML_ASSERT(kernels.size() >= rates.size() && !amp.empty() && dilations.size() >= amp.size());
    stage_count  = rates.size();
    kernel_count = amp.size();
    blocks["conv_pre"] =
        std::make_shared<Conv1D>(static_cast<int64_t>(config.out_channels) * mel, c0, 7, 1, 3, 1, true);
    for (size_t i = 0; i < stage_count; ++i) {
        const int64_t out = c0 >> (i + 1);
        blocks["ups." + std::to_string(i)] =
            std::make_shared<ConvTranspose1D>(c0 >> i, out, kernels[i], rates[i], (kernels[i] - rates[i]) / 2, 1, true);
        for (size_t j = 0; j < kernel_count; ++j) {
            blocks["resblocks." + std::to_string(i * kernel_count + j)] =
                std::make_shared<AMPBlock1>(out, amp[j], dilations[j]);
        }
    }
    const int64_t last  = c0 >> stage_count;
    blocks["act_post"]  = std::make_shared<Activation1D>(last);
    blocks["conv_post"] = std::make_shared<Conv1D>(last, config.out_channels, 7, 1, 3, 1,
                                                   is_bwe ? config.bwe_post_bias : config.post_bias);
}

ggml_tensor* Vocoder::forward(GGMLRunnerContext* ctx, ggml_tensor* mel) {
    ggml_context* c = ctx->ctx;
    // [mel, M, ch, N] -> [M, ch·mel, N]: the first channel's bins, then the second's.
    ggml_tensor* x = ggml_cont(c, ggml_ext_torch_permute(c, mel, 1, 0, 2, 3));
    x              = ggml_reshape_3d(c, x, x->ne[0], x->ne[1] * x->ne[2], x->ne[3]);
    x              = std::static_pointer_cast<UnaryBlock>(blocks.at("conv_pre"))->forward(ctx, x);
    const float inv = 1.0f / static_cast<float>(kernel_count);
    for (size_t i = 0; i < stage_count; ++i) {
        x                = std::static_pointer_cast<UnaryBlock>(blocks.at("ups." + std::to_string(i)))->forward(ctx, x);
        ggml_tensor* sum = nullptr;
        for (size_t j = 0; j < kernel_count; ++j) {
            auto block     = std::static_pointer_cast<AMPBlock1>(blocks.at("resblocks." + std::to_string(i * kernel_count + j)));
            ggml_tensor* y = block->forward(ctx, x);
            sum            = sum == nullptr ? y : ggml_add(c, sum, y);
        }
        x = ggml_scale(c, sum, inv);
    }
    x = std::static_pointer_cast<Activation1D>(blocks.at("act_post"))->forward(ctx, x);
    x = std::static_pointer_cast<UnaryBlock>(blocks.at("conv_post"))->forward(ctx, x);
    if (clamp_output) x = config.tanh_at_final ? ggml_tanh(c, x) : ggml_clamp(c, x, -1.0f, 1.0f);
    return x;
}

ggml_tensor* compute_log_mel(ggml_context* ctx, ggml_tensor* waveform, ggml_tensor* forward_basis,
                             ggml_tensor* mel_basis, int hop) {
    GGML_ASSERT(ctx != nullptr);
    GGML_ASSERT(waveform != nullptr);
    GGML_ASSERT(waveform->type == GGML_TYPE_F32);
    GGML_ASSERT(forward_basis->type == GGML_TYPE_F32);
    GGML_ASSERT(mel_basis->type == GGML_TYPE_F32);
    GGML_ASSERT(forward_basis->ne[1] == 1);
    const int64_t stft_channels = forward_basis->ne[2];
    const int64_t n_fft         = forward_basis->ne[0];
    const int64_t n_freqs       = stft_channels / 2;
    const int64_t pad           = n_fft - hop;
    const int64_t length        = waveform->ne[0];
    const int64_t padded        = length + std::max<int64_t>(pad, 0);
    const int64_t frame_count   = padded < n_fft ? 0 : (padded - n_fft) / hop + 1;
    const int64_t channels      = waveform->ne[1];
    const int64_t batch         = waveform->ne[2];
    GGML_ASSERT(stft_channels % 2 == 0);
    GGML_ASSERT(mel_basis->ne[0] == n_freqs);
    GGML_ASSERT(waveform->ne[3] == 1);
    GGML_ASSERT(frame_count > 0);
    ggml_tensor* x = ggml_reshape_3d(ctx, ggml_ext_cont(ctx, waveform), length, 1, channels * batch);
    if (pad > 0) x = ggml_ext_pad_ext(ctx, nullptr, x, static_cast<int>(pad), 0, 0, 0, 0, 0, 0, 0);
    ggml_tensor* frames = ggml_ext_conv_1d(ctx, x, forward_basis, nullptr, hop, 0, 1, 1, true);
    GGML_ASSERT(frames->ne[0] == frame_count);
    GGML_ASSERT(frames->ne[1] == stft_channels);
    GGML_ASSERT(frames->ne[2] == channels * batch);
    ggml_tensor* re  = ggml_ext_slice(ctx, frames, 1, 0, n_freqs);
    ggml_tensor* im  = ggml_ext_slice(ctx, frames, 1, n_freqs, stft_channels);
    ggml_tensor* mag = ggml_sqrt(ctx, ggml_add(ctx, ggml_sqr(ctx, re), ggml_sqr(ctx, im)));
    mag              = ggml_cont(ctx, ggml_ext_torch_permute(ctx, mag, 1, 0, 2, 3));  // [n_freqs, frames, ch·B]
    ggml_tensor* mel = ggml_mul_mat(ctx, mel_basis, mag);
    mel              = ggml_log(ctx, ggml_clamp(ctx, mel, 1e-5f, FLT_MAX));
    return ggml_reshape_4d(ctx, mel, mel->ne[0], mel->ne[1], channels, batch);
}

ggml_tensor* apply_bwe_skip(ggml_context* ctx, ggml_tensor* residual, ggml_tensor* waveform, ggml_tensor* filter,
                            int ratio) {
    GGML_ASSERT(ctx != nullptr);
    GGML_ASSERT(waveform->ne[3] == 1);
    ggml_tensor* skip = waveform;
    if (ratio >= 2) {
        const int kernel_size = 14 * ratio + 1;
        const int64_t length  = waveform->ne[0];
        GGML_ASSERT(filter->ne[0] == kernel_size);
        skip = ggml_reshape_3d(ctx, ggml_ext_cont(ctx, waveform), length, waveform->ne[1] * waveform->ne[2], 1);
        skip = replicate_pad_1d(ctx, skip, 7, 7);
        skip = upsample_1d_with_filter(ctx, skip, filter, ratio);
        skip = ggml_ext_slice(ctx, skip, 0, 14 * ratio, skip->ne[0] - (13 * ratio + 1));
        skip = ggml_reshape_3d(ctx, skip, ratio * length, waveform->ne[1], waveform->ne[2]);
    }
    return ggml_clamp(ctx, ggml_add(ctx, residual, skip), -1.0f, 1.0f);
}

LTXAudioVAE::LTXAudioVAE(const LTXAudioVAEConfig& config) : config(config) {
    blocks["audio_vae.decoder"] = std::make_shared<AudioDecoder>(config);
    blocks["vocoder.vocoder"]   = std::make_shared<Vocoder>(config, false, true);
    if (config.has_bwe) blocks["vocoder.bwe_generator"] = std::make_shared<Vocoder>(config, true, false);
}

void LTXAudioVAE::init_params(ggml_context* ctx, const String2TensorStorage&, std::string) {
    const int64_t stats = static_cast<int64_t>(config.latent_channels) * config.latent_frequency_bins;
    params["audio_vae.per_channel_statistics.mean-of-means"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, stats);
    params["audio_vae.per_channel_statistics.std-of-means"]  = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, stats);
    if (config.has_bwe) {
        const int64_t n_fft = config.bwe_n_fft;
        params["vocoder.mel_stft.mel_basis"] =
            ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_fft / 2 + 1, config.bwe_mel_bins);
        params["vocoder.mel_stft.stft_fn.forward_basis"] =
            ggml_new_tensor_3d(ctx, GGML_TYPE_F32, n_fft, 1, (n_fft / 2) * 2 + 2);
        params["vocoder.mel_stft.stft_fn.inverse_basis"] =
            ggml_new_tensor_3d(ctx, GGML_TYPE_F32, n_fft, 1, (n_fft / 2) * 2 + 2);
    }
}

ggml_tensor* LTXAudioVAE::decode(GGMLRunnerContext* ctx, ggml_tensor* latent, ggml_tensor* skip_filter) {
    ggml_context* c = ctx->ctx;
    const int64_t t = latent->ne[1];
    ggml_tensor* mel = std::static_pointer_cast<AudioDecoder>(blocks.at("audio_vae.decoder"))
                           ->forward(ctx, latent, params["audio_vae.per_channel_statistics.mean-of-means"],
                                     params["audio_vae.per_channel_statistics.std-of-means"], 4 * t - 3,
                                     config.mel_bins);
    ggml_tensor* waveform = std::static_pointer_cast<Vocoder>(blocks.at("vocoder.vocoder"))->forward(ctx, mel);
    if (!config.has_bwe) return waveform;

    GGML_ASSERT(skip_filter != nullptr);
    const int64_t length = waveform->ne[0];
    const int64_t hop    = config.bwe_hop_length;
    if (length % hop != 0) waveform = ggml_ext_pad(c, waveform, static_cast<int>(hop - length % hop), 0, 0, 0);
    ggml_tensor* mel_basis  = params["vocoder.mel_stft.mel_basis"];
    ggml_tensor* stft_basis = params["vocoder.mel_stft.stft_fn.forward_basis"];
    GGML_ASSERT(mel_basis != nullptr && stft_basis != nullptr);
    ggml_tensor* features = compute_log_mel(c, waveform, stft_basis, mel_basis, config.bwe_hop_length);
    ggml_tensor* residual =
        std::static_pointer_cast<Vocoder>(blocks.at("vocoder.bwe_generator"))->forward(ctx, features);
    const int ratio = config.bwe_output_sample_rate / config.bwe_input_sample_rate;
    ggml_tensor* out = apply_bwe_skip(c, residual, waveform, skip_filter, ratio);
    GGML_ASSERT(c != nullptr);
    GGML_ASSERT(out != nullptr);
    const int64_t target_samples = ratio * length;
    if (out->ne[0] != target_samples) {
        GGML_ASSERT(out->ne[0] > target_samples);
        out = ggml_ext_slice(c, out, 0, 0, target_samples);
    }
    return out;
}

LTXAudioVAERunner::LTXAudioVAERunner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                                     const std::string& prefix,
                                     const std::shared_ptr<DeviceResidencyManager>& manager,
                                     const std::map<std::string, std::string>& metadata)
    : LTXAudioVAERunner(backend, tensor_storage_map, prefix, manager,
                        detect_ltx_audio_vae_config(tensor_storage_map, metadata)) {
}

LTXAudioVAERunner::LTXAudioVAERunner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                                     const std::string& prefix,
                                     const std::shared_ptr<DeviceResidencyManager>& manager,
                                     const LTXAudioVAEConfig& config)
    : AudioVAERunner(backend, manager),
      config((validate_ltx_audio_vae_config(config), config)),
      model(config),
      prefix(prefix) {
    model.init(params_ctx, tensor_storage_map, prefix);
    if (config.has_bwe) bwe_skip_filter = sd::Tensor<float>(make_bwe_skip_filter(config));
}

void LTXAudioVAERunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    model.collect_param_tensors(tensors, prefix);
}

uint64_t LTXAudioVAERunner::param_bytes() { return static_cast<uint64_t>(block_param_bytes(model)); }

int LTXAudioVAERunner::output_sample_rate() {
    if (config.has_bwe) return config.bwe_output_sample_rate;
    int64_t product = 1;
    for (int r : config.upsample_rates) product *= r;
    return static_cast<int>(static_cast<int64_t>(config.sample_rate) * product / config.hop_length);
}

sd::Tensor<float> LTXAudioVAERunner::decode(int n_threads, const sd::Tensor<float>& latent) {
    const int64_t t0 = ggml_time_ms();
    const auto& shape = latent.shape();
    const bool fits   = latent.dim() >= 3 && latent.dim() <= 4 && shape[0] == config.latent_frequency_bins &&
                      shape[1] >= 1 && shape[2] == config.latent_channels && (latent.dim() == 3 || shape[3] == 1);
    if (!fits) {
        LOG_ERROR("ltx_audio_vae: cannot decode a latent of %zu dimensions; expected [%d, frames, %d, 1]",
                  shape.size(), config.latent_frequency_bins, config.latent_channels);
        return {};
    }
    auto builder = [&]() -> ggml_cgraph* {
        ggml_tensor* x      = make_input_tensor_f32(this, latent);
        ggml_tensor* filter = config.has_bwe ? make_input_tensor_f32(this, bwe_skip_filter) : nullptr;
        ggml_cgraph* gf     = new_graph_custom(655360);
        GGMLRunnerContext ctx = get_context(gf);
        ggml_build_forward_expand(gf, model.decode(&ctx, x, filter));
        return gf;
    };
    sd::Tensor<float> out = sd::restore_output_rank(compute(builder, n_threads, false, false), 4);
    LOG_INFO("ltx audio vae decode completed, taking %.2fs", (ggml_time_ms() - t0) / 1000.0);
    return out;
}

}  // namespace LTXV
