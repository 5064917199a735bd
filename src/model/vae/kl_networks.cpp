#include "model/vae/kl_networks.h"

#include <functional>
#include <utility>

#include "model/common/conv.h"
#include "model/common/ggml_extend.h"
#include "model/common/linear.h"
#include "model/common/norm.h"
#include "model/common/sampling_blocks.h"
#include "model/vae/kl_video_blocks.h"

namespace {

std::shared_ptr<UnaryBlock> unary(const GGMLBlock& parent, const std::string& name) {
    return std::static_pointer_cast<UnaryBlock>(parent.blocks.at(name));
}

ggml_tensor* group_norm(GGMLRunnerContext* ctx, const GGMLBlock& parent, const std::string& name, ggml_tensor* x) {
    return std::static_pointer_cast<GroupNorm>(parent.blocks.at(name))->forward(ctx, x);
}

std::shared_ptr<Conv2d> conv3x3(int64_t in, int64_t out) {
    return std::make_shared<Conv2d>(in, out, std::pair{3, 3}, std::pair{1, 1}, std::pair{1, 1});
}

// mid.block_1, mid.attn_1, mid.block_2.
void add_mid(GGMLBlock& net, int64_t channels, bool linear_projection,
             const std::function<std::shared_ptr<GGMLBlock>(int64_t, int64_t)>& residual_block) {
    net.blocks["mid.block_1"] = residual_block(channels, channels);
    net.blocks["mid.attn_1"]  = std::make_shared<AttnBlock>(channels, linear_projection);
    net.blocks["mid.block_2"] = residual_block(channels, channels);
}

std::shared_ptr<GGMLBlock> plain_residual_block(int64_t in, int64_t out) {
    return std::make_shared<ResnetBlock>(in, out);
}

ggml_tensor* run_mid(GGMLRunnerContext* ctx, const GGMLBlock& net, ggml_tensor* h) {
    h = unary(net, "mid.block_1")->forward(ctx, h);
    h = unary(net, "mid.attn_1")->forward(ctx, h);
    return unary(net, "mid.block_2")->forward(ctx, h);
}

ggml_tensor* run_out(GGMLRunnerContext* ctx, const GGMLBlock& net, ggml_tensor* h) {
    h = group_norm(ctx, net, "norm_out", h);
    h = ggml_silu_inplace(ctx->ctx, h);
    return unary(net, "conv_out")->forward(ctx, h);
}

std::string level_name(const char* stage, size_t level) { return std::string(stage) + "." + std::to_string(level); }

}  // namespace

ResnetBlock::ResnetBlock(int64_t in_channels, int64_t out_channels)
    : in_channels(in_channels), out_channels(out_channels) {
    blocks["norm1"] = std::make_shared<GroupNorm32>(in_channels);
    blocks["conv1"] = conv3x3(in_channels, out_channels);
    blocks["norm2"] = std::make_shared<GroupNorm32>(out_channels);
    blocks["conv2"] = conv3x3(out_channels, out_channels);
    if (in_channels != out_channels) {
        blocks["nin_shortcut"] = std::make_shared<Conv2d>(in_channels, out_channels, std::pair{1, 1});
    }
}

ggml_tensor* ResnetBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* h = group_norm(ctx, *this, "norm1", x);
    h              = ggml_silu_inplace(ctx->ctx, h);
    h              = unary(*this, "conv1")->forward(ctx, h);
    h              = group_norm(ctx, *this, "norm2", h);
    h              = ggml_silu_inplace(ctx->ctx, h);
    h              = unary(*this, "conv2")->forward(ctx, h);
    if (in_channels != out_channels) x = unary(*this, "nin_shortcut")->forward(ctx, x);
    return ggml_add(ctx->ctx, h, x);
}

AttnBlock::AttnBlock(int64_t channels, bool linear_projection) : channels(channels), linear_projection(linear_projection) {
    blocks["norm"] = std::make_shared<GroupNorm32>(channels);
    make_projections();
}

void AttnBlock::make_projections() {
    for (const char* name : {"q", "k", "v", "proj_out"}) {
        if (linear_projection) {
            blocks[name] = std::make_shared<Linear>(channels, channels);
        } else {
            blocks[name] = std::make_shared<Conv2d>(channels, channels, std::pair{1, 1});
        }
    }
}

void AttnBlock::init_params(ggml_context*, const String2TensorStorage& tensor_storage_map, std::string prefix) {
    auto it = tensor_storage_map.find(prefix + "proj_out.weight");
    if (it == tensor_storage_map.end()) return;
    const int n_dims = it->second.n_dims;
    if ((n_dims == 2 && !linear_projection) || (n_dims == 4 && linear_projection)) {
        linear_projection = n_dims == 2;
        make_projections();
    }
}

ggml_tensor* AttnBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c   = ctx->ctx;
    const int64_t w   = x->ne[0];
    const int64_t h   = x->ne[1];
    const int64_t n   = x->ne[3];
    ggml_tensor* norm = group_norm(ctx, *this, "norm", x);
    // [W, H, C, N] <-> [C, W·H, N], positions row-major with x fastest.
    auto to_tokens = [&](ggml_tensor* t) {
        return ggml_reshape_3d(c, ggml_cont(c, ggml_ext_torch_permute(c, t, 2, 0, 1, 3)), channels, w * h, n);
    };
    auto to_map = [&](ggml_tensor* t) {
        t = ggml_reshape_4d(c, t, channels, w, h, n);
        return ggml_cont(c, ggml_ext_torch_permute(c, t, 1, 2, 0, 3));
    };
    ggml_tensor *q = nullptr, *k = nullptr, *v = nullptr;
    if (linear_projection) {
        ggml_tensor* tokens = to_tokens(norm);
        q                   = unary(*this, "q")->forward(ctx, tokens);
        k                   = unary(*this, "k")->forward(ctx, tokens);
        v                   = unary(*this, "v")->forward(ctx, tokens);
    } else {
        q = to_tokens(unary(*this, "q")->forward(ctx, norm));
        k = to_tokens(unary(*this, "k")->forward(ctx, norm));
        v = to_tokens(unary(*this, "v")->forward(ctx, norm));
    }
    ggml_tensor* a = ggml_ext_attention_ext(ctx, q, k, v, 1, nullptr, false, ctx->use_flash_attention);
    if (linear_projection) {
        a = to_map(unary(*this, "proj_out")->forward(ctx, a));
    } else {
        a = unary(*this, "proj_out")->forward(ctx, to_map(a));
    }
    return ggml_add(c, x, a);
}

Encoder::Encoder(int base_channels, std::vector<int> channel_mult_in, int res_blocks, int in_channels,
                 int latent_channels, bool double_latent, bool linear_projection)
    : base_channels(base_channels),
      channel_mult(std::move(channel_mult_in)),
      res_blocks(res_blocks),
      in_channels(in_channels),
      latent_channels(latent_channels),
      double_latent(double_latent) {
    const int64_t ch = base_channels;
    blocks["conv_in"] = conv3x3(in_channels, ch);
    int64_t block_in  = ch;
    for (size_t l = 0; l < channel_mult.size(); ++l) {
        const int64_t block_out = ch * channel_mult[l];
        for (int j = 0; j < res_blocks; ++j) {
            blocks[level_name("down", l) + ".block." + std::to_string(j)] =
                std::make_shared<ResnetBlock>(block_in, block_out);
            block_in = block_out;
        }
        if (l + 1 < channel_mult.size()) {
            blocks[level_name("down", l) + ".downsample"] = std::make_shared<DownSampleBlock>(block_in, block_in, true);
        }
    }
    add_mid(*this, block_in, linear_projection, plain_residual_block);
    blocks["norm_out"] = std::make_shared<GroupNorm32>(block_in);
    blocks["conv_out"] = conv3x3(block_in, double_latent ? latent_channels * 2 : latent_channels);
}

ggml_tensor* Encoder::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* h = unary(*this, "conv_in")->forward(ctx, x);
    for (size_t l = 0; l < channel_mult.size(); ++l) {
        for (int j = 0; j < res_blocks; ++j) {
            h = unary(*this, level_name("down", l) + ".block." + std::to_string(j))->forward(ctx, h);
        }
        if (l + 1 < channel_mult.size()) {
            h = std::static_pointer_cast<DownSampleBlock>(blocks.at(level_name("down", l) + ".downsample"))
                    ->forward(ctx, h);
        }
    }
    h = run_mid(ctx, *this, h);
    return run_out(ctx, *this, h);
}

Decoder::Decoder(int base_channels, int out_channels, std::vector<int> channel_mult_in, int res_blocks,
                 int latent_channels, bool linear_projection, bool video_decoder, int time_kernel_size)
    : base_channels(base_channels),
      out_channels(out_channels),
      channel_mult(std::move(channel_mult_in)),
      res_blocks(res_blocks),
      latent_channels(latent_channels),
      video_decoder(video_decoder),
      time_kernel_size(time_kernel_size) {
    const int64_t ch  = base_channels;
    int64_t block_in  = ch * channel_mult.back();
    blocks["conv_in"] = conv3x3(latent_channels, block_in);
    add_mid(*this, block_in, linear_projection,
            [this](int64_t in, int64_t out) { return make_residual_block(in, out); });
    for (size_t l = channel_mult.size(); l-- > 0;) {
        const int64_t block_out = ch * channel_mult[l];
        for (int j = 0; j <= res_blocks; ++j) {
            blocks[level_name("up", l) + ".block." + std::to_string(j)] = make_residual_block(block_in, block_out);
            block_in = block_out;
        }
        if (l > 0) blocks[level_name("up", l) + ".upsample"] = std::make_shared<UpSampleBlock>(block_in, block_in);
    }
    blocks["norm_out"] = std::make_shared<GroupNorm32>(block_in);
    blocks["conv_out"] = make_output_conv(block_in, out_channels);
}

std::shared_ptr<GGMLBlock> Decoder::make_residual_block(int64_t in, int64_t out) const {
    if (video_decoder) return std::make_shared<VideoResnetBlock>(in, out, time_kernel_size);
    return std::make_shared<ResnetBlock>(in, out);
}

std::shared_ptr<GGMLBlock> Decoder::make_output_conv(int64_t in, int64_t out) const {
    if (video_decoder) {
        return std::make_shared<AE3DConv>(in, out, std::pair{3, 3}, time_kernel_size, std::pair{1, 1},
                                          std::pair{1, 1});
    }
    return conv3x3(in, out);
}

ggml_tensor* Decoder::forward(GGMLRunnerContext* ctx, ggml_tensor* z) {
    ggml_tensor* h = unary(*this, "conv_in")->forward(ctx, z);
    h              = run_mid(ctx, *this, h);
    for (size_t l = channel_mult.size(); l-- > 0;) {
        for (int j = 0; j <= res_blocks; ++j) {
            h = unary(*this, level_name("up", l) + ".block." + std::to_string(j))->forward(ctx, h);
        }
        if (l > 0) {
            h = std::static_pointer_cast<UpSampleBlock>(blocks.at(level_name("up", l) + ".upsample"))->forward(ctx, h);
        }
    }
    return run_out(ctx, *this, h);
}
