/*
 * Builds and runs a convolutional autoencoder for pictures and video as ggml graphs. A model
 * version is turned into a configuration, and the constructors register child blocks under names
 * that the forward passes look up later, so both sides must agree on names and numbering. Pixels
 * pass through input checks, patching and encoder chunks to latent means; latents go back through
 * the decoder. Chunks share the slot vectors and slot index held in WanVAE, so they must run in
 * time order with the index reset before each one. Between temporal tiles the runner cache carries
 * the decoder slots.
 */
#include "model/vae/wan_vae.h"

#include <algorithm>
#include <array>
#include <utility>

#include "core/base/log.h"
#include "core/tensor/tensor_ggml.h"
#include "core/tensor/tensor_ops.h"
#include "ggml.h"
#include "model/common/ggml_extend.h"

namespace WAN {

namespace {

// Reads past the end count as false. The flag vectors hold one entry fewer than there are stages
// (3 flags for 4 stages by default), so the last stage gets false without a special case.
bool flag_at(const std::vector<bool>& v, size_t i) { return i < v.size() && v[i]; }

// Looks up a child by its registered name. A missing name throws from at(), but the cast is
// unchecked: T must be the registered type or a base of it, so a change to a constructor's
// make_shared type has to be matched here.
template <typename T>
T& wan_child(const GGMLBlock& parent, const std::string& name) {
    return static_cast<T&>(*parent.blocks.at(name));
}

// The stages: with residual stages one Stage block per stage ("downsamples." / "upsamples." + i),
// otherwise one chain of residual blocks and resamplers under the same running index.
template <typename Stage>
ggml_tensor* run_stages(GGMLRunnerContext* ctx, const GGMLBlock& parent, const std::string& name, bool residual,
                        ggml_tensor* x, int b, FeatCache* feat_cache, int* feat_idx, int chunk) {
    // Walks the indices 0, 1, 2, ... and stops at the first one that is not registered. The
    // constructors must therefore number the children without gaps, since a block after a gap
    // would be left out silently.
    for (int k = 0;; ++k) {
        auto it = parent.blocks.find(name + std::to_string(k));
        if (it == parent.blocks.end()) return x;
        GGMLBlock* block = it->second.get();
        // The flag must be the one the parent was built with, because it alone decides which type
        // the child is cast to.
        if (residual) {
            x = static_cast<Stage*>(block)->forward(ctx, x, b, feat_cache, feat_idx, chunk);
        } else if (auto* rb = dynamic_cast<ResidualBlock*>(block)) {
            x = rb->forward(ctx, x, b, feat_cache, feat_idx);
        } else {
            // Whatever is not a ResidualBlock in the plain chain is taken to be a Resample,
            // without a check. A third kind of block in that chain would need its own branch
            // before this one.
            x = static_cast<Resample*>(block)->forward(ctx, x, b, feat_cache, feat_idx, chunk);
        }
    }
}

// The encoder and decoder share these names with run_middle, and the parameters are loaded by
// name, so renaming one means changing both functions and the stored tensor names they match.
void add_middle(GGMLBlock& block, int64_t d, bool is_2d) {
    block.blocks["middle.0"] = std::make_shared<ResidualBlock>(d, d, is_2d);
    block.blocks["middle.1"] = std::make_shared<AttentionBlock>(d);
    block.blocks["middle.2"] = std::make_shared<ResidualBlock>(d, d, is_2d);
}

// The two residual blocks receive the slot cache and index, the attention between them does not:
// it works on the current chunk without context from earlier ones.
ggml_tensor* run_middle(GGMLRunnerContext* ctx, const GGMLBlock& block, ggml_tensor* x, int b, FeatCache* feat_cache,
                        int* feat_idx) {
    x = wan_child<ResidualBlock>(block, "middle.0").forward(ctx, x, b, feat_cache, feat_idx);
    x = wan_child<AttentionBlock>(block, "middle.1").forward(ctx, x, b);
    return wan_child<ResidualBlock>(block, "middle.2").forward(ctx, x, b, feat_cache, feat_idx);
}

// The input and output convolutions of the encoder and decoder: cached in 3-D, plain in 2-D.
ggml_tensor* edge_conv(GGMLRunnerContext* ctx, const GGMLBlock& block, const std::string& name, ggml_tensor* x,
                       bool is_2d, FeatCache* feat_cache, int* feat_idx) {
    // Cast to the common base UnaryBlock because make_conv returns a different convolution for
    // each form. In the 2-D form the slot index is not passed on, so these convolutions take up no
    // slot.
    auto& conv = wan_child<UnaryBlock>(block, name);
    return is_2d ? conv.forward(ctx, x) : cached_conv(ctx, conv, x, feat_cache, feat_idx);
}

ggml_tensor* run_head(GGMLRunnerContext* ctx, const GGMLBlock& block, ggml_tensor* x, bool is_2d,
                      FeatCache* feat_cache, int* feat_idx) {
    // the last stage's result is read by the head alone
    x = ggml_silu_inplace(ctx->ctx, wan_child<RMS_norm>(block, "head.0").forward_in_place(ctx, x));
    return edge_conv(ctx, block, "head.2", x, is_2d, feat_cache, feat_idx);
}

}  // namespace

// Later steps override earlier ones: first the values by version, then the clearing of the
// temporal flags for the 2-D form, then the Qwen Image 2.1 block. The slot counts must cover the
// cached layers of the network that the other fields describe, so a change of depth or stages
// needs new counts.
WanVAEConfig wan_vae_config(SDVersion version, bool is_2d) {
    WanVAEConfig c;
    switch (version) {
        case VERSION_WAN2_2_TI2V:
            c.residual_stages = true;
            // Channels after patching: 12 is 3 colour channels times a 2x2 patch. checked_input
            // divides by patch_size squared to get back the 3 channels a caller passes.
            c.image_channels  = 12;
            c.patch_size      = 2;
            c.enc_dim         = 160;
            c.dec_dim         = 256;
            c.z_dim           = 48;
            c.dec_cache_slots = 34;
            c.enc_cache_slots = 26;
            break;
        case VERSION_QWEN_IMAGE_LAYERED:
        case VERSION_MING_IMAGE: c.image_channels = 4; break;
        default: break;
    }
    // Plain stages choose their resampler by these flags and do not hand is_2d to it, so with all
    // flags false they build the "2d" kinds throughout.
    if (is_2d) {
        c.temporal_downsample.assign(c.dim_mult.size() - 1, false);
        c.temporal_upsample.assign(c.dim_mult.size() - 1, false);
    }
    // Runs after the 2-D clearing on purpose of order: the flags set here stay in both forms, and
    // the residual stages are given is_2d separately.
    if (version == VERSION_QWEN_IMAGE_2_1) {
        c.residual_stages     = true;
        c.image_channels      = 4;
        c.dec_dim             = 144;
        c.z_dim               = 64;
        c.dim_mult            = {1, 2, 4, 8, 8};
        c.temporal_downsample = {false, true, true, true};
        c.temporal_upsample   = {true, true, true, false};
        // With 2 residual blocks and 5 stages the decoder gets (2*2+2)*5 + 9 = 39 slots in 3-D and
        // 37 in 2-D; the encoder gets 2*2*5 + 9 = 29 and 27.
        const int s           = is_2d ? 7 : 9;
        const int stages      = static_cast<int>(c.dim_mult.size());
        c.dec_cache_slots     = (2 * c.num_res_blocks + 2) * stages + s;
        c.enc_cache_slots     = 2 * c.num_res_blocks * stages + s;
        c.conv_scale          = 1.0f / 128.0f;
    }
    return c;
}

// Registers the children that forward later finds by name. Residual stages are numbered by stage;
// plain ones share one running index, so there the number of a block depends on num_res_blocks and
// on the resamplers before it.
Encoder3d::Encoder3d(int64_t dim, int64_t z_dim2, int64_t in_channels, const std::vector<int>& dim_mult,
                     int num_res_blocks, const std::vector<bool>& temporal_downsample, bool residual_stages,
                     bool is_2d)
    : residual_stages(residual_stages),
      in_channels(in_channels),
      dim(dim),
      out_channels(z_dim2),
      dim_mult(dim_mult),
      num_res_blocks(num_res_blocks),
      temporal_downsample(temporal_downsample),
      is_2d(is_2d) {
    // dims[i] is the width entering stage i and dims[i + 1] the width leaving it. For dim 96 and
    // multipliers {1, 2, 4, 4} this is {96, 96, 192, 384, 384}.
    std::vector<int64_t> dims{dim};
    for (int m : dim_mult) dims.push_back(dim * m);
    const size_t stages = dim_mult.size();
    blocks["conv1"]     = make_conv(in_channels, dims[0], 3, is_2d);
    int k               = 0;
    for (size_t i = 0; i < stages; ++i) {
        const bool last = i + 1 == stages;
        const bool td   = flag_at(temporal_downsample, i);
        if (residual_stages) {
            blocks["downsamples." + std::to_string(i)] =
                std::make_shared<Down_ResidualBlock>(dims[i], dims[i + 1], num_res_blocks, td, !last, is_2d);
            continue;
        }
        // With 2 blocks per stage and 4 stages, stage 0 takes indices 0 and 1 plus resampler 2,
        // stage 1 takes 3 to 5, stage 2 takes 6 to 8, and the last stage, having no resampler, 9
        // and 10. The first block of a stage changes the width, the others keep it.
        for (int r = 0; r < num_res_blocks; ++r) {
            blocks["downsamples." + std::to_string(k++)] =
                std::make_shared<ResidualBlock>(r == 0 ? dims[i] : dims[i + 1], dims[i + 1], is_2d);
        }
        // The last stage does not downsample, so n stages halve the sides n - 1 times: 4 stages
        // reduce them by 8, the same reach that checked_input computes.
        if (!last) {
            blocks["downsamples." + std::to_string(k++)] =
                std::make_shared<Resample>(dims[i + 1], td ? "downsample3d" : "downsample2d", false, false);
        }
    }
    const int64_t d = dims.back();
    add_middle(*this, d, is_2d);
    blocks["head.0"] = std::make_shared<RMS_norm>(d);
    blocks["head.2"] = make_conv(d, out_channels, 3, is_2d);
}

// Encodes one chunk. The slot index advances through the layers in call order, so the order of
// these steps fixes which slot belongs to which layer; it must be the same for all chunks of a
// video.
ggml_tensor* Encoder3d::forward(GGMLRunnerContext* ctx, ggml_tensor* x, int b, FeatCache* feat_cache, int* feat_idx,
                                int chunk) {
    x = edge_conv(ctx, *this, "conv1", x, is_2d, feat_cache, feat_idx);
    x = run_stages<Down_ResidualBlock>(ctx, *this, "downsamples.", residual_stages, x, b, feat_cache, feat_idx, chunk);
    x = run_middle(ctx, *this, x, b, feat_cache, feat_idx);
    return run_head(ctx, *this, x, is_2d, feat_cache, feat_idx);
}

// Mirrors the encoder: the multipliers are read backwards, the middle blocks come before the
// stages, and each stage has one residual block more than its encoder counterpart.
Decoder3d::Decoder3d(int64_t dim, int64_t z_dim, int64_t out_channels, const std::vector<int>& dim_mult,
                     int num_res_blocks, const std::vector<bool>& temporal_upsample, bool residual_stages, bool is_2d)
    : residual_stages(residual_stages),
      out_channels(out_channels),
      dim(dim),
      z_dim(z_dim),
      dim_mult(dim_mult),
      num_res_blocks(num_res_blocks),
      temporal_upsample(temporal_upsample),
      is_2d(is_2d) {
    // The widest multiplier appears twice, as the input width and as the output of stage 0. For
    // dim 96 and {1, 2, 4, 4} the list is {384, 384, 384, 192, 96}.
    std::vector<int64_t> dims{dim * dim_mult.back()};
    for (auto it = dim_mult.rbegin(); it != dim_mult.rend(); ++it) dims.push_back(dim * *it);
    const size_t stages = dim_mult.size();
    blocks["conv1"]     = make_conv(z_dim, dims[0], 3, is_2d);
    add_middle(*this, dims[0], is_2d);
    int k = 0;
    for (size_t i = 0; i < stages; ++i) {
        const bool last = i + 1 == stages;
        const bool tu   = flag_at(temporal_upsample, i);
        if (residual_stages) {
            blocks["upsamples." + std::to_string(i)] =
                std::make_shared<Up_ResidualBlock>(dims[i], dims[i + 1], num_res_blocks + 1, tu, !last, is_2d);
            continue;
        }
        // The previous stage's upsampler halved the width.
        const int64_t first_in = i > 0 ? dims[i] / 2 : dims[i];
        // Runs num_res_blocks + 1 times. With the default 2, a stage holds three blocks and an
        // upsampler, so stage 0 takes indices 0 to 3 and the last stage 12 to 14. The first blocks
        // take 384, 192, 192 and 96 channels, since from stage 1 on the input is half the previous
        // stage's width.
        for (int r = 0; r <= num_res_blocks; ++r) {
            blocks["upsamples." + std::to_string(k++)] =
                std::make_shared<ResidualBlock>(r == 0 ? first_in : dims[i + 1], dims[i + 1], is_2d);
        }
        if (!last) {
            blocks["upsamples." + std::to_string(k++)] =
                std::make_shared<Resample>(dims[i + 1], tu ? "upsample3d" : "upsample2d", false, false);
        }
    }
    blocks["head.0"] = std::make_shared<RMS_norm>(dims.back());
    blocks["head.2"] = make_conv(dims.back(), out_channels, 3, is_2d);
}

// Decodes one latent frame. The middle runs before the stages here, so slots are handed out in
// another order than in the encoder, and the two sides keep separate caches and indices.
ggml_tensor* Decoder3d::forward(GGMLRunnerContext* ctx, ggml_tensor* x, int b, FeatCache* feat_cache, int* feat_idx,
                                int chunk) {
    x = edge_conv(ctx, *this, "conv1", x, is_2d, feat_cache, feat_idx);
    x = run_middle(ctx, *this, x, b, feat_cache, feat_idx);
    x = run_stages<Up_ResidualBlock>(ctx, *this, "upsamples.", residual_stages, x, b, feat_cache, feat_idx, chunk);
    return run_head(ctx, *this, x, is_2d, feat_cache, feat_idx);
}

WanVAE::WanVAE(bool decode_only, SDVersion version, bool is_2d)
    : WanVAE(decode_only, wan_vae_config(version, is_2d), is_2d) {}

// Builds the tree for a given configuration; is_2d must be the form that configuration was made
// for. A decode-only network has neither the encoder nor its output convolution, which is why
// encode asserts on the flag.
WanVAE::WanVAE(bool decode_only, const WanVAEConfig& config, bool is_2d)
    : residual_stages(config.residual_stages),
      decode_only(decode_only),
      image_channels(config.image_channels),
      patch_size(config.patch_size),
      enc_dim(config.enc_dim),
      dec_dim(config.dec_dim),
      z_dim(config.z_dim),
      dim_mult(config.dim_mult),
      num_res_blocks(config.num_res_blocks),
      temporal_upsample(config.temporal_upsample),
      temporal_downsample(config.temporal_downsample),
      is_2d(is_2d),
      dec_cache_slots(config.dec_cache_slots),
      enc_cache_slots(config.enc_cache_slots) {
    if (!decode_only) {
        // The encoder puts out 2 * z_dim channels; encode keeps the first half after the
        // convolution below.
        blocks["encoder"] = std::make_shared<Encoder3d>(enc_dim, 2 * z_dim, image_channels, dim_mult, num_res_blocks,
                                                        temporal_downsample, residual_stages, is_2d);
        blocks["conv1"]   = make_conv(2 * z_dim, 2 * z_dim, 1, is_2d);
    }
    blocks["decoder"] = std::make_shared<Decoder3d>(dec_dim, z_dim, image_channels, dim_mult, num_res_blocks,
                                                    temporal_upsample, residual_stages, is_2d);
    blocks["conv2"]   = make_conv(z_dim, z_dim, 1, is_2d);
    // Done after the tree is complete, because collect_blocks can reach only children that are
    // already registered. With a scale of 1 the walk is skipped and the convolutions keep their
    // own value.
    if (config.conv_scale != 1.0f) {
        std::vector<GGMLBlock*> all;
        collect_blocks(all);
        for (GGMLBlock* block : all) {
            if (auto* conv = dynamic_cast<Conv2d*>(block)) conv->scale = config.conv_scale;
            if (auto* conv = dynamic_cast<CausalConv3d*>(block)) conv->scale = config.conv_scale;
        }
    }
    clear_cache();
}

// Resizes both slot vectors to their configured counts with null entries and rewinds the indices.
// It drops pointers and frees no tensor. Call it whenever the graph that owns the cached tensors
// changes, or the next build would link to nodes of an older graph.
void WanVAE::clear_cache() {
    dec_feat_idx = 0;
    enc_feat_idx = 0;
    dec_feat_cache.assign(static_cast<size_t>(dec_cache_slots), nullptr);
    enc_feat_cache.assign(static_cast<size_t>(enc_cache_slots), nullptr);
}

// Encodes one video as chunks inside a single graph, joining their latents along time. Batches
// other than 1 are refused by the assertion.
ggml_tensor* WanVAE::encode(GGMLRunnerContext* ctx, ggml_tensor* x, int b) {
    GGML_ASSERT(decode_only == false);
    GGML_ASSERT(b == 1);
    ggml_context* c = ctx->ctx;
    if (x->ne[2] > 1 && is_2d) LOG_WARN("Using 2D VAE to encode video, expect poor results");
    clear_cache();
    x               = video_patchify(c, x, patch_size);
    const int64_t t = x->ne[2];
    auto& encoder   = wan_child<Encoder3d>(*this, "encoder");
    std::vector<ggml_tensor*> outs;
    // Frame 0 stands alone and later chunks cover four frames: 9 frames give [0, 1), [1, 5) and
    // [5, 9), so 3 latent frames. With 7 frames (7 - 1) / 4 is 1, so the loop ends after [1, 5)
    // and the last two frames are not encoded.
    for (int64_t k = 0; k <= (t - 1) / 4; ++k) {
        int64_t start = 0, end = 1;
        if (k > 0) {
            start = 4 * k - 3;
            // The 2-D form has no time axis to reduce, so it encodes just the first frame of each
            // group of four, which keeps the latent frame count equal to that of the 3-D form.
            end   = is_2d ? start + 1 : 4 * k + 1;
        }
        // Back to slot 0 for each chunk, so that a layer finds the slot it filled during the
        // previous chunk. The slots themselves are kept.
        enc_feat_idx = 0;
        outs.push_back(encoder.forward(ctx, ggml_ext_slice(c, x, 2, start, end, true), b, &enc_feat_cache,
                                       &enc_feat_idx, static_cast<int>(k)));
    }
    ggml_tensor* y = ggml_ext_vec_concat(c, outs, 2);
    // This kernel spans one frame, so it needs no cached context and can run once over the joined
    // chunks.
    y              = wan_child<UnaryBlock>(*this, "conv1").forward(ctx, y);
    // Channels z_dim to 2 * z_dim - 1 are dropped here; what remains are the means, which is why
    // moments_to_latents can return its input unchanged.
    y              = ggml_ext_slice(c, y, 3, 0, z_dim, true);
    clear_cache();
    return y;
}

// Shared by decode and decode_partial. It leaves clearing the slots to the caller, since a later
// tile must start from the slots of the one before it.
ggml_tensor* WanVAE::decode_frames(GGMLRunnerContext* ctx, ggml_tensor* z, int first_frame, int b) {
    GGML_ASSERT(b == 1);
    ggml_context* c = ctx->ctx;
    ggml_tensor* x  = wan_child<UnaryBlock>(*this, "conv2").forward(ctx, z);
    auto& decoder   = wan_child<Decoder3d>(*this, "decoder");
    std::vector<ggml_tensor*> outs;
    for (int64_t i = 0; i < x->ne[2]; ++i) {
        // The index counts from the start of the whole latent, not of this tile. Otherwise the
        // first frame of a later tile would be treated as the start of the video, which yields one
        // picture frame in place of four.
        const int chunk = first_frame + static_cast<int>(i);
        dec_feat_idx    = 0;
        ggml_tensor* y  = decoder.forward(ctx, ggml_ext_slice(c, x, 2, i, i + 1, true), b, &dec_feat_cache,
                                          &dec_feat_idx, chunk);
        // The 2-D form stands one decoded frame for the four frames of a latent frame.
        const int copies = is_2d && chunk > 0 ? 4 : 1;
        // Pushes the same graph node repeatedly, so the copies cost no further decoder pass. Three
        // latent frames become 1 + 4 + 4 = 9 frames.
        for (int r = 0; r < copies; ++r) outs.push_back(y);
    }
    return video_unpatchify(c, ggml_ext_vec_concat(c, outs, 2), patch_size);
}

// Decodes a whole latent: the slots are cleared before, so that no earlier context enters frame 0,
// and after, so that no pointers into this graph remain.
ggml_tensor* WanVAE::decode(GGMLRunnerContext* ctx, ggml_tensor* z, int b) {
    GGML_ASSERT(b == 1);
    if (z->ne[2] > 1 && is_2d) LOG_WARN("Using 2D VAE to decode video, expect poor results");
    clear_cache();
    ggml_tensor* y = decode_frames(ctx, z, 0, b);
    clear_cache();
    return y;
}

ggml_tensor* WanVAE::decode_partial(GGMLRunnerContext* ctx, ggml_tensor* z, int first_frame, int b) {
    return decode_frames(ctx, z, first_frame, b);
}

bool wan_vae_is_2d(const String2TensorStorage& tensor_storage_map, const std::string& prefix) {
    const std::string name = prefix.empty() ? "decoder.conv1.weight" : prefix + ".decoder.conv1.weight";
    auto it                = tensor_storage_map.find(name);
    // ggml lists the kernel sizes first. A 3-D kernel has its time extent, 3, in ne[2]; a 2-D one
    // has the input channels there, for example 16. A 2-D network with 3 or fewer latent channels
    // would thus be read as 3-D.
    return it != tensor_storage_map.end() && it->second.ne[2] > 3;
}

WanVAERunner::WanVAERunner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                           const std::string& prefix, bool decode_only, SDVersion version,
                           const std::shared_ptr<DeviceResidencyManager>& manager)
    : WanVAERunner(backend, tensor_storage_map, prefix, decode_only, version,
                   wan_vae_config(version, wan_vae_is_2d(tensor_storage_map, prefix)), manager) {}

// The form is detected from the stored tensors here as well, whatever the configuration was made
// for, so a caller's own configuration has to fit the stored weights.
WanVAERunner::WanVAERunner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                           const std::string& prefix, bool decode_only, SDVersion version, const WanVAEConfig& config,
                           const std::shared_ptr<DeviceResidencyManager>& manager)
    : VAE(version, backend, prefix, manager),
      decode_only(decode_only),
      model(decode_only, config, wan_vae_is_2d(tensor_storage_map, prefix)) {
    LOG_DEBUG("Wan VAE convolution type: %s", model.is_2d ? "2D" : "3D");
    model.init(params_ctx, tensor_storage_map, prefix);
    use_cpu_direct_convolutions(backend);
    // 4x4 output tiles: most of its 3x3 convolutions' work is on planes of 128^2 and more, where
    // F(4x4, 3x3) takes 0.56x the products of F(2x2, 3x3), within the float bound of its reference
    // tests
    winograd_tile = 4;
}

WanVAERunner::~WanVAERunner() {
    model.dec_feat_cache.clear();
    model.enc_feat_cache.clear();
}

namespace {

// x [W, H, ...] widened to w x h (at least its own sides) by repeating its last column and row.
sd::Tensor<float> edge_padded(const sd::Tensor<float>& x, int64_t w, int64_t h) {
    std::vector<int64_t> shape = x.shape();
    const int64_t W = shape[0], H = shape[1];
    // Everything beyond the first two axes is treated as a run of independent W x H planes. The
    // input must not be empty, or this would divide by zero.
    const int64_t planes = x.numel() / (W * H);
    shape[0] = w;
    shape[1] = h;
    sd::Tensor<float> out(shape);
    const float* src = x.data();
    float* dst       = out.data();
    for (int64_t k = 0; k < planes; ++k) {
        for (int64_t y = 0; y < h; ++y) {
            // Rows below the picture read row H - 1 again. Across, a row a b c widened from 3 to 5
            // becomes a b c c c.
            const float* row = src + (k * H + std::min(y, H - 1)) * W;
            float* to        = dst + (k * h + y) * w;
            std::copy(row, row + W, to);
            std::fill(to + W, to + w, row[W - 1]);
        }
    }
    return out;
}

}  // namespace

// Gatekeeper for _compute and _compute_temporal_tiled: it normalises the rank, rejects what the
// graph cannot run before an assertion would stop the program, and may return a picture larger
// than the one passed in.
sd::Tensor<float> WanVAERunner::checked_input(const sd::Tensor<float>& input, bool decode_graph) {
    const std::string desc = get_desc();
    if (!decode_graph && decode_only && (input.dim() == 4 || input.dim() == 5)) {
        LOG_ERROR("%s: this autoencoder was built for decoding only", desc.c_str());
        return {};
    }
    const int p               = model.patch_size;
    // Expected channels are those outside the network: the latent width for decoding, and for
    // encoding the image channels before patching, such as 12 / (2 * 2) = 3.
    const sd::Tensor<float> x = single_video_input(input, decode_graph ? model.z_dim : model.image_channels / (p * p));
    if (x.empty()) return {};
    const std::vector<int64_t>& s = x.shape();
    if (version == VERSION_QWEN_IMAGE_2_1 && s[2] > 1) {
        LOG_ERROR("%s: the Qwen Image 2.1 autoencoder takes single pictures, got %lld frames", desc.c_str(),
                  static_cast<long long>(s[2]));
        return {};
    }
    if (!decode_graph) {
        // Residual stages average whole neighbourhoods: a picture whose sides are not multiples of
        // their reach is widened to them by repeating its last column and row (the latent then
        // covers the widened picture, as a strided encoder's padding does); plain stages pad,
        // down to one pixel.
        const int64_t factor = static_cast<int64_t>(p) << (model.dim_mult.size() - 1);
        if (model.residual_stages) {
            // Rounds each side up to a multiple of factor. With patch size 1 and 5 stages factor
            // is 1 << 4 = 16, so a side of 100 becomes (100 + 15) / 16 * 16 = 112, while 112 stays
            // as it is.
            const int64_t w = (s[0] + factor - 1) / factor * factor, h = (s[1] + factor - 1) / factor * factor;
            if (w == s[0] && h == s[1]) return x;
            LOG_DEBUG("%s: encoding a %lldx%lld picture widened to %lldx%lld", desc.c_str(),
                      static_cast<long long>(s[0]), static_cast<long long>(s[1]), static_cast<long long>(w),
                      static_cast<long long>(h));
            return edge_padded(x, w, h);
        }
        // Plain stages accept sides that are not multiples of factor, but need at least factor
        // pixels, so that every halving leaves one, and whole patches.
        if (s[0] < factor || s[1] < factor || s[0] % p != 0 || s[1] % p != 0) {
            LOG_ERROR("%s: cannot encode a picture of %lldx%lld pixels (sides must be at least %lld)", desc.c_str(),
                      static_cast<long long>(s[0]), static_cast<long long>(s[1]), static_cast<long long>(factor));
            return {};
        }
    }
    return x;
}

ggml_cgraph* WanVAERunner::build_graph(const sd::Tensor<float>& input, bool decode_graph) {
    // The node budget grows with the frame count because the network's nodes are laid down again
    // for each chunk in the same graph.
    ggml_cgraph* gf       = new_graph_custom(static_cast<size_t>(10240 * input.shape()[2]));
    ggml_tensor* x        = make_input_tensor_f32(this, input);
    GGMLRunnerContext ctx = get_context(gf);
    ggml_tensor* out      = decode_graph ? model.decode(&ctx, x, 1) : model.encode(&ctx, x, 1);
    ggml_build_forward_expand(gf, out);
    return gf;
}

// Runs one encode or decode as a single graph. Empty, refused or failed requests all come back as
// an empty tensor, so callers have to test for that.
sd::Tensor<float> WanVAERunner::_compute(int n_threads, const sd::Tensor<float>& input, bool decode_graph) {
    if (input.empty()) return {};
    const sd::Tensor<float> x = checked_input(input, decode_graph);
    if (x.empty()) return {};
    // Captures x and the direction by reference; both outlive the compute call below, within which
    // the graph is built.
    auto builder             = [&]() { return build_graph(x, decode_graph); };
    sd::Tensor<float> result = sd::restore_output_rank(GGMLRunner::compute(builder, n_threads, false, false),
                                                       static_cast<size_t>(x.dim()));
    // A 4-D input is a picture without a time axis, and checked_input gave it one of length 1. It
    // is removed again so that the result has the caller's rank.
    if (input.dim() == 4 && !result.empty()) result.squeeze_(2);
    return result;
}

// Builds the graph of one tile in three steps whose order matters: take the slots from the runner
// cache, decode, then register the updated slots under the same names for the next tile.
ggml_cgraph* WanVAERunner::build_tile_graph(const sd::Tensor<float>& tile, int64_t first_frame) {
    // Small tiles get a floor of 20480 nodes, the amount for two frames; three frames ask for
    // 30720.
    ggml_cgraph* gf = new_graph_custom(static_cast<size_t>(std::max<int64_t>(20480, 10240 * tile.shape()[2])));
    // Drops pointers left from the previous tile's graph, so that this build depends on nothing
    // but the runner cache.
    model.clear_cache();
    for (size_t s = 0; s < model.dec_feat_cache.size(); ++s) {
        model.dec_feat_cache[s] = runner_cache.get("feat_idx:" + std::to_string(s));
    }
    ggml_tensor* x        = make_input_tensor_f32(this, tile);
    GGMLRunnerContext ctx = get_context(gf);
    ggml_tensor* out      = model.decode_partial(&ctx, x, static_cast<int>(first_frame), 1);
    // Has to follow decode_partial, which replaces the slot entries with this tile's tensors.
    // Unused slots stay null and are skipped.
    for (size_t s = 0; s < model.dec_feat_cache.size(); ++s) {
        if (model.dec_feat_cache[s] != nullptr) ctx.cache("feat_idx:" + std::to_string(s), model.dec_feat_cache[s]);
    }
    ggml_build_forward_expand(gf, out);
    return gf;
}

// Decodes tiles strictly one after another, since each needs the slots its predecessor left. If
// the plan splits 3 latent frames into [0, 2) and [2, 3), the parts have 1 + 4 and 4 frames and
// join to the 9 of an undivided decode.
sd::Tensor<float> WanVAERunner::_compute_temporal_tiled(int n_threads, const sd::Tensor<float>& input,
                                                        VAETemporalDirection direction,
                                                        const VAETemporalTilingConfig& config) {
    GGML_ASSERT(direction == VAETemporalDirection::Decode);
    if (input.empty()) return {};
    const sd::Tensor<float> z = checked_input(input, true);
    if (z.empty()) return {};
    VAETemporalTilingConfig untied = config;
    // The caller's overlap is overridden: an overlapping frame would be decoded twice, advancing
    // the slots a second time and appearing twice in the joined result.
    untied.overlap                 = 0;
    const int64_t frames           = z.shape()[2];
    const VAETemporalTilePlan plan = plan_temporal_tiles(frames, untied);
    const int count                = static_cast<int>(plan.tiles.size());
    LOG_DEBUG("Wan VAE stateful temporal tiling: tile_frames=%d, total latent frames=%lld, tiles=%d", plan.tile_frames,
              static_cast<long long>(frames), count);
    // Slots left in the runner cache by an earlier run would otherwise become the context of this
    // video's first tile.
    free_cache_ctx_and_buffer();
    model.clear_cache();
    sd::Tensor<float> result;
    for (const VAETemporalTile& tile : plan.tiles) {
        const sd::Tensor<float> part = sd::ops::slice(z, 2, tile.start, tile.end);
        LOG_DEBUG("Wan VAE temporal tile %d/%d: latent frames [%lld, %lld)", tile.index + 1, count,
                  static_cast<long long>(tile.start), static_cast<long long>(tile.end));
        auto builder              = [&]() { return build_tile_graph(part, tile.start); };
        sd::Tensor<float> decoded = sd::restore_output_rank(GGMLRunner::compute(builder, n_threads, false, false),
                                                            static_cast<size_t>(z.dim()));
        // One failed tile discards the frames decoded so far, so the caller gets the full video or
        // nothing. Leaving by break still reaches the cleanup below.
        if (decoded.empty()) {
            result = {};
            break;
        }
        result = result.empty() ? std::move(decoded) : sd::ops::concat(result, decoded, 2);
    }
    free_cache_ctx_and_buffer();
    model.clear_cache();
    return result;
}

namespace {

// In these tables entry i belongs to latent channel i, and a mean and a deviation at the same
// position form a pair, so neither table can be reordered alone.
constexpr std::array<float, 16> kMean16 = {-0.7571f, -0.7089f, -0.9113f, 0.1075f, -0.1745f, 0.9653f,
                                           -0.1517f, 1.5508f,  0.4134f,  -0.0715f, 0.5517f, -0.3632f,
                                           -0.1922f, -0.9497f, 0.2503f,  -0.2921f};
constexpr std::array<float, 16> kStd16  = {2.8184f, 1.4541f, 2.3275f, 2.6558f, 1.2196f, 1.7708f, 2.6052f, 2.0743f,
                                           3.2687f, 2.1526f, 2.8652f, 1.5579f, 1.6382f, 1.1253f, 2.8251f, 1.916f};
constexpr std::array<float, 48> kMean48 = {
    -0.2289f, -0.0052f, -0.1323f, -0.2339f, -0.2799f, 0.0174f,  0.1838f,  0.1557f,  -0.1382f, 0.0542f,
    0.2813f,  0.0891f,  0.157f,   -0.0098f, 0.0375f,  -0.1825f, -0.2246f, -0.1207f, -0.0698f, 0.5109f,
    0.2665f,  -0.2108f, -0.2158f, 0.2502f,  -0.2055f, -0.0322f, 0.1109f,  0.1567f,  -0.0729f, 0.0899f,
    -0.2799f, -0.123f,  -0.0313f, -0.1649f, 0.0117f,  0.0723f,  -0.2839f, -0.2083f, -0.052f,  0.3748f,
    0.0152f,  0.1957f,  0.1433f,  -0.2944f, 0.3573f,  -0.0548f, -0.1681f, -0.0667f};
constexpr std::array<float, 48> kStd48 = {
    0.4765f, 1.0364f, 0.4514f, 1.1677f, 0.5313f, 0.499f,  0.4818f, 0.5013f, 0.8158f, 1.0344f,
    0.5894f, 1.0901f, 0.6885f, 0.6165f, 0.8454f, 0.4978f, 0.5759f, 0.3523f, 0.7135f, 0.6804f,
    0.5833f, 1.4146f, 0.8986f, 0.5659f, 0.7069f, 0.5338f, 0.4889f, 0.4917f, 0.4069f, 0.4999f,
    0.6866f, 0.4093f, 0.5709f, 0.6065f, 0.6415f, 0.4944f, 0.5726f, 1.2042f, 0.5458f, 1.6887f,
    0.3971f, 1.06f,   0.3943f, 0.5537f, 0.5444f, 0.4089f, 0.7468f, 0.7744f};
constexpr std::array<float, 64> kMean64 = {
    0.5126f,  0.7721f,  -0.0631f, 1.3506f,  -0.7855f, -2.1025f, -0.3458f, 1.3722f,  1.8873f,  -1.7177f,
    -0.651f,  0.2732f,  0.7562f,  -0.6163f, -1.0277f, 3.8363f,  2.021f,   0.0472f,  0.932f,   2.0087f,
    2.4954f,  -0.1391f, -1.4249f, 1.8464f,  -0.5236f, 1.2826f,  3.7046f,  -1.3035f, 2.7286f,  -1.4518f,
    -1.9036f, -1.9955f, -0.0342f, -1.0265f, -0.7636f, 3.0555f,  0.0746f,  -3.0751f, -0.1076f, 1.7376f,
    -1.0914f, -1.9435f, -0.2784f, -1.368f,  0.4809f,  -0.4433f, 0.3764f,  0.5729f,  -2.0595f, 1.096f,
    -1.326f,  -2.0211f, -5.0179f, 0.5275f,  4.0162f,  1.8505f,  0.3026f,  1.9373f,  1.4937f,  0.2632f,
    0.5547f,  -1.7121f, -0.1562f, 0.0304f};
constexpr std::array<float, 64> kStd64 = {
    3.2001f, 3.2936f, 3.4321f, 3.0091f, 3.1061f, 4.0379f, 4.0705f, 3.791f,  3.0785f, 3.65f,
    3.9308f, 3.0904f, 2.8778f, 3.7675f, 3.732f,  5.0756f, 3.2864f, 4.0397f, 3.1317f, 4.0443f,
    2.9249f, 3.9454f, 3.0988f, 4.2489f, 3.4896f, 3.8513f, 3.9323f, 3.4719f, 3.7498f, 4.283f,
    3.5694f, 4.2467f, 3.9037f, 3.2947f, 5.077f,  3.5075f, 3.27f,   3.4767f, 2.8063f, 5.1125f,
    3.5327f, 4.7833f, 3.1286f, 4.1819f, 3.8527f, 3.8312f, 3.5605f, 4.3875f, 3.9624f, 4.0168f,
    3.5643f, 4.055f,  5.5614f, 4.2963f, 4.408f,  3.4959f, 3.8747f, 3.7608f, 3.5735f, 3.149f,
    3.7662f, 3.6746f, 3.4563f, 3.8161f};

// One factor for all channels, in place of per-channel statistics: multiplied on the way to the
// diffusion network and divided on the way back.
constexpr float kMingImageScale = 8.0064f;

}  // namespace

bool WanVAERunner::latent_statistics(const sd::Tensor<float>& latents, sd::Tensor<float>& mean,
                                     sd::Tensor<float>& std_dev) {
    // Channels sit behind the time axis in a 5-D latent and directly behind the height in a 4-D
    // one. A rank too low to have that axis gives c = 0 and ends in the error branch.
    const size_t axis = latents.dim() == 5 ? 3 : 2;
    const int64_t c   = static_cast<size_t>(latents.dim()) > axis ? latents.shape()[axis] : 0;
    const float* m    = nullptr;
    const float* s    = nullptr;
    if (c == 16) {
        m = kMean16.data();
        s = kStd16.data();
    } else if (c == 48) {
        m = kMean48.data();
        // The 64-channel tables apply to this one version, while 16 and 48 channels are matched by
        // count whatever the version.
        s = kStd48.data();
    } else if (c == 64 && version == VERSION_QWEN_IMAGE_2_1) {
        m = kMean64.data();
        s = kStd64.data();
    } else {
        LOG_ERROR("unexpected latent channel dimension %lld for version %d", static_cast<long long>(c),
                  static_cast<int>(version));
        return false;
    }
    // All axes but the channel one have length 1, for example [1, 1, 1, 16, 1], so the statistics
    // broadcast over positions and frames.
    std::vector<int64_t> shape(latents.dim(), 1);
    shape[axis] = c;
    mean        = sd::Tensor<float>(shape, std::vector<float>(m, m + c));
    std_dev     = sd::Tensor<float>(shape, std::vector<float>(s, s + c));
    return true;
}

// Normalises per channel. With the first 16-channel pair, mean -0.7571 and deviation 2.8184, a
// value of 2.0613 becomes (2.0613 + 0.7571) / 2.8184 = 1. Unknown channel counts give an empty
// result.
sd::Tensor<float> WanVAERunner::vae_to_diffusion_latents(const sd::Tensor<float>& latents) {
    if (latents.empty()) return {};
    if (version == VERSION_MING_IMAGE) return latents * kMingImageScale;
    sd::Tensor<float> mean, std_dev;
    if (!latent_statistics(latents, mean, std_dev)) return {};
    return (latents - mean) * scale_factor / std_dev;
}

sd::Tensor<float> WanVAERunner::diffusion_to_vae_latents(const sd::Tensor<float>& latents) {
    if (latents.empty()) return {};
    if (version == VERSION_MING_IMAGE) return latents / kMingImageScale;
    sd::Tensor<float> mean, std_dev;
    if (!latent_statistics(latents, mean, std_dev)) return {};
    return latents * std_dev / scale_factor + mean;
}

void WanVAERunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    model.collect_param_tensors(tensors, prefix);
}

}  // namespace WAN
