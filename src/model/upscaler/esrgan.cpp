#include "model/upscaler/esrgan.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "core/base/log.h"
#include "core/graph/ggml_graph_cut.h"
#include "ggml.h"
#include "model/common/block_numbers.h"
#include "model/common/conv.h"
#include "model/common/ggml_extend.h"
#include "model/diffusion/unet_config.h"

namespace {

constexpr float kLeakySlope    = 0.2f;
constexpr float kResidualScale = 0.2f;

std::shared_ptr<Conv2d> conv3x3(int64_t in, int64_t out) {
    return std::make_shared<Conv2d>(in, out, std::pair{3, 3}, std::pair{1, 1}, std::pair{1, 1});
}

ggml_tensor* conv(GGMLBlock& owner, const std::string& name, GGMLRunnerContext* ctx, ggml_tensor* x) {
    return std::static_pointer_cast<Conv2d>(owner.blocks.at(name))->forward(ctx, x);
}

ggml_tensor* lrelu(GGMLRunnerContext* ctx, ggml_tensor* x) { return ggml_leaky_relu(ctx->ctx, x, kLeakySlope, true); }

}  // namespace

ESRGANConfig detect_esrgan_config(const String2TensorStorage& tensor_storage_map, const std::string& prefix) {
    ESRGANConfig config;
    const std::string body = prefix.empty() ? "body." : prefix + ".body.";
    int64_t blocks         = 0;
    try {
        blocks = count_named_blocks(tensor_storage_map, {body, "", "ESRGAN body block", BlockLimit::kESRGAN});
    } catch (const std::runtime_error& e) {
        throw std::invalid_argument(e.what());
    }
    const bool body_found = blocks > 0;
    if (body_found) config.num_block = static_cast<int32_t>(blocks);

    auto has = [&](const char* name) {
        return find_tensor_storage_with_prefix(prefix, tensor_storage_map, name) != nullptr;
    };
    const bool up2  = has("conv_up2.weight");
    const bool up1  = has("conv_up1.weight");
    const bool ends = !body_found && (has("conv_first.weight") || has("conv_hr.weight") || has("conv_last.weight"));
    if (up2 || up1 || body_found || ends) {
        config.scale = up2 ? 4 : (up1 ? 2 : 1);
        LOG_DEBUG("esrgan: scale = %d, num_block = %d, num_in_ch = %d, num_out_ch = %d, num_feat = %d, "
                  "num_grow_ch = %d",
                  config.scale, config.num_block, config.num_in_ch, config.num_out_ch, config.num_feat,
                  config.num_grow_ch);
    }
    return config;
}

ResidualDenseBlock::ResidualDenseBlock(int num_feat, int num_grow_ch) {
    for (int j = 1; j <= 4; ++j) blocks["conv" + std::to_string(j)] = conv3x3(num_feat + (j - 1) * num_grow_ch, num_grow_ch);
    blocks["conv5"] = conv3x3(num_feat + 4 * num_grow_ch, num_feat);
}

ggml_tensor* ResidualDenseBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* c = x;  // x followed by the outputs of conv1 .. conv<j-1> along the channels
    for (int j = 1; j <= 4; ++j) {
        ggml_tensor* y = lrelu(ctx, conv(*this, "conv" + std::to_string(j), ctx, c));
        c              = ggml_concat(ctx->ctx, c, y, 2);
    }
    ggml_tensor* out = conv(*this, "conv5", ctx, c);
    return ggml_add(ctx->ctx, x, ggml_ext_scale(ctx->ctx, out, kResidualScale));
}

RRDB::RRDB(int num_feat, int num_grow_ch) {
    for (int k = 1; k <= 3; ++k) blocks["rdb" + std::to_string(k)] = std::make_shared<ResidualDenseBlock>(num_feat, num_grow_ch);
}

ggml_tensor* RRDB::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* y = x;
    for (int k = 1; k <= 3; ++k) {
        y = std::static_pointer_cast<ResidualDenseBlock>(blocks.at("rdb" + std::to_string(k)))->forward(ctx, y);
    }
    return ggml_add(ctx->ctx, x, ggml_ext_scale(ctx->ctx, y, kResidualScale));
}

RRDBNet::RRDBNet(const ESRGANConfig& config) : config(config) {
    const int F = config.num_feat;
    blocks["conv_first"] = conv3x3(config.num_in_ch, F);
    for (int i = 0; i < config.num_block; ++i) {
        blocks["body." + std::to_string(i)] = std::make_shared<RRDB>(F, config.num_grow_ch);
    }
    blocks["conv_body"] = conv3x3(F, F);
    if (config.scale >= 2) blocks["conv_up1"] = conv3x3(F, F);
    if (config.scale == 4) blocks["conv_up2"] = conv3x3(F, F);
    blocks["conv_hr"]   = conv3x3(F, F);
    blocks["conv_last"] = conv3x3(F, config.num_out_ch);
}

ggml_tensor* RRDBNet::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    using sd::ggml_graph_cut::mark_graph_cut;
    ggml_context* c    = ctx->ctx;
    ggml_tensor* feat  = conv(*this, "conv_first", ctx, x);  // [W, H, F, N]
    mark_graph_cut(feat, "esrgan.prelude", "feat");
    ggml_tensor* trunk = feat;
    for (int i = 0; i < config.num_block; ++i) {
        const std::string name = "body." + std::to_string(i);
        trunk                  = std::static_pointer_cast<RRDB>(blocks.at(name))->forward(ctx, trunk);
        mark_graph_cut(trunk, "esrgan." + name, "feat");
    }
    feat = ggml_add(c, feat, conv(*this, "conv_body", ctx, trunk));
    mark_graph_cut(feat, "esrgan.body.out", "feat");
    if (config.scale >= 2) {
        feat = lrelu(ctx, conv(*this, "conv_up1", ctx, ggml_upscale(c, feat, 2, GGML_SCALE_MODE_NEAREST)));
        mark_graph_cut(feat, "esrgan.up1", "feat");
    }
    if (config.scale == 4) {
        feat = lrelu(ctx, conv(*this, "conv_up2", ctx, ggml_upscale(c, feat, 2, GGML_SCALE_MODE_NEAREST)));
        mark_graph_cut(feat, "esrgan.up2", "feat");
    }
    ggml_tensor* out = conv(*this, "conv_last", ctx, lrelu(ctx, conv(*this, "conv_hr", ctx, feat)));
    mark_graph_cut(out, "esrgan.final", "out");
    return out;  // [scale·W, scale·H, num_out_ch, N]
}

ESRGAN::ESRGAN(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
               const std::shared_ptr<DeviceResidencyManager>& manager)
    : GGMLRunner(backend, manager), config(detect_esrgan_config(tensor_storage_map, "")) {
    // Every block holds 30 tensors: a depth the catalogue cannot hold is refused before the tree
    // is built, so a stray huge block index costs nothing.
    const int64_t needed = int64_t{30} * config.num_block;
    if (config.num_block > BlockLimit::kESRGAN || needed > static_cast<int64_t>(tensor_storage_map.size())) {
        throw std::invalid_argument("esrgan: " + std::to_string(config.num_block) +
                                    " RRDB blocks named, but the model file holds " +
                                    std::to_string(tensor_storage_map.size()) + " tensors");
    }
    rrdb_net = std::make_unique<RRDBNet>(config);
    rrdb_net->init(params_ctx, tensor_storage_map, "");
}

ESRGAN::~ESRGAN() = default;

ggml_cgraph* ESRGAN::build_graph(const sd::Tensor<float>& x_in) {
    if (!rrdb_net) return nullptr;
    ggml_cgraph* gf = new_graph_custom(65536);
    GGML_ASSERT(x_in.dim() > 0 && x_in.dim() <= 5);
    int64_t ne[4] = {1, 1, 1, 1};
    for (int64_t i = 0; i < x_in.dim(); ++i) {
        if (i < 4) {
            ne[i] = x_in.shape()[static_cast<size_t>(i)];
        } else {
            ne[3] *= x_in.shape()[static_cast<size_t>(i)];
        }
    }
    ggml_tensor* x = ggml_new_tensor_4d(compute_ctx, GGML_TYPE_F32, ne[0], ne[1], ne[2], ne[3]);
    set_backend_tensor_data(x, x_in.data());
    GGMLRunnerContext ctx = get_context(gf);
    ggml_build_forward_expand(gf, rrdb_net->forward(&ctx, x));
    return gf;
}

sd::Tensor<float> ESRGAN::compute(int n_threads, const sd::Tensor<float>& x) {
    auto builder = [&]() { return build_graph(x); };
    return sd::restore_output_rank(GGMLRunner::compute(builder, n_threads, false, false),
                                   static_cast<size_t>(x.dim()));
}
