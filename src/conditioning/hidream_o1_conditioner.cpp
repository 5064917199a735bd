#include "conditioning/hidream_o1_conditioner.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "core/base/log.h"
#include "core/tensor/tensor_ops.h"
#include "tokenizers/qwen2_tokenizer.h"

namespace HiDreamO1 {

namespace {

int64_t down_to_patch(double v) { return static_cast<int64_t>(v) / kPatch * kPatch; }

sd::Tensor<float> hidream_float_row(const std::vector<int32_t>& values) {
    const int64_t n = static_cast<int64_t>(values.size());
    return sd::Tensor<float>({n}, std::vector<float>(values.begin(), values.end()));
}

// The picture resized (bicubic, aspect kept) to cover w x h, centre-cropped to it and clamped to [0, 1].
sd::Tensor<float> cover_and_crop(const sd::Tensor<float>& picture, int64_t w, int64_t h) {
    const int64_t w0 = picture.shape()[0], h0 = picture.shape()[1];
    const double sw = static_cast<double>(w0) / static_cast<double>(w);
    const double sh = static_cast<double>(h0) / static_cast<double>(h);
    sd::Tensor<float> rgb = picture;
    rgb.reshape_({w0, h0, 3, 1});
    sd::Tensor<float> out;
    if (sw < sh) {
        const int64_t H1 = std::llround(static_cast<double>(h0) / sw);
        out = sd::ops::interpolate(rgb, {w, H1, 3, 1}, sd::ops::InterpolateMode::Bicubic);
        out = sd::ops::slice(out, 1, (H1 - h) / 2, (H1 - h) / 2 + h);
    } else {
        const int64_t W1 = std::llround(static_cast<double>(w0) / sh);
        out = sd::ops::interpolate(rgb, {W1, h, 3, 1}, sd::ops::InterpolateMode::Bicubic);
        out = sd::ops::slice(out, 0, (W1 - w) / 2, (W1 - w) / 2 + w);
    }
    return sd::ops::clamp(out, 0.0f, 1.0f);
}

sd::Tensor<float> to_signed(sd::Tensor<float> t) {
    for (float& v : t.values()) v = 2.0f * v - 1.0f;
    return t;
}

// A picture block: its opening 151652 and count - 1 image pads.
void append_block(std::vector<int32_t>& seq, int64_t count) {
    seq.push_back(kVisionStartId);
    seq.insert(seq.end(), static_cast<size_t>(count - 1), kImagePadId);
}

}  // namespace

int32_t reference_side(int32_t m, size_t k) {
    if (k <= 1) return m;
    if (k == 2) return m * 48 / 64;
    if (k <= 4) return m / 2;
    if (k <= 8) return m * 24 / 64;
    return m / 4;
}

int32_t vision_side(size_t k) { return k <= 4 ? 384 : k <= 8 ? 288 : 192; }

ReferencePlan plan_reference(int64_t w0, int64_t h0, int32_t q, int32_t s) {
    const double scale = std::sqrt(static_cast<double>(q) * q / (static_cast<double>(w0) * static_cast<double>(h0)));
    const double sw = scale * static_cast<double>(w0), sh = scale * static_cast<double>(h0);
    std::array<std::pair<int64_t, int64_t>, 4> c = {{{down_to_patch(std::round(sw)), down_to_patch(std::round(sh))},
                                                     {down_to_patch(std::round(sw)), down_to_patch(std::floor(sh))},
                                                     {down_to_patch(std::floor(sw)), down_to_patch(std::round(sh))},
                                                     {down_to_patch(std::floor(sw)), down_to_patch(std::floor(sh))}}};
    std::stable_sort(c.begin(), c.end(),
                     [](const auto& a, const auto& b) { return a.first * a.second > b.first * b.second; });
    std::pair<int64_t, int64_t> pick = c[3];
    for (size_t i = 0; i < 3; ++i) {
        if (c[i].first >= 1 && c[i].second >= 1 && c[i].first * c[i].second <= static_cast<int64_t>(q) * q) {
            pick = c[i];
            break;
        }
    }
    ReferencePlan plan;
    plan.width  = static_cast<int32_t>(pick.first);
    plan.height = static_cast<int32_t>(pick.second);
    if (plan.width < 1 || plan.height < 1) return plan;
    const double a  = static_cast<double>(plan.width) / static_cast<double>(plan.height);
    const double y  = std::trunc(std::sqrt(a * s * s));
    const double x  = std::trunc(y / a);
    plan.vision_width  = static_cast<int32_t>(std::max<int64_t>(kPatch, down_to_patch(y)));
    plan.vision_height = static_cast<int32_t>(std::max<int64_t>(kPatch, down_to_patch(x)));
    return plan;
}

HiDreamO1Conditioner::HiDreamO1Conditioner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                                           const std::shared_ptr<DeviceResidencyManager>& manager,
                                           const TokenizerConfig& tokenizer_config) {
    vision    = std::make_shared<HiDreamO1VisionRunner>(backend, tensor_storage_map, "model.visual", manager);
    tokenizer = tokenizer_config.create(TokenizerConfig::MAIN, kVocabSize, kEndOfText, false, false);
    if (!tokenizer) tokenizer = std::make_shared<Qwen2Tokenizer>();
}

HiDreamO1Conditioner::HiDreamO1Conditioner(std::shared_ptr<HiDreamO1VisionRunner> vision_runner,
                                           std::shared_ptr<Tokenizer> tok)
    : tokenizer(std::move(tok)), vision(std::move(vision_runner)) {}

SDCondition HiDreamO1Conditioner::get_learned_condition(int n_threads, const ConditionerParams& params) {
    const int32_t W = params.width, H = params.height;
    if (W < kPatch || H < kPatch || W % kPatch != 0 || H % kPatch != 0) {
        LOG_ERROR("hidream_o1 conditioner: HiDream O1 draws sizes whose width and height are multiples of 32; "
                  "%dx%d is not one",
                  W, H);
        return {};
    }
    const std::vector<sd::Tensor<float>> no_refs;
    const std::vector<sd::Tensor<float>>& refs = params.ref_images != nullptr ? *params.ref_images : no_refs;
    for (const auto& r : refs) {
        if (r.dim() < 3 || r.dim() > 4 || r.shape()[0] < 1 || r.shape()[1] < 1 || r.shape()[2] != 3 ||
            (r.dim() == 4 && r.shape()[3] != 1)) {
            LOG_ERROR("hidream_o1 conditioner: a reference picture is not one RGB picture");
            return {};
        }
    }

    SDCondition c;
    std::string text = kOpening;
    std::vector<PictureGrid> grids;
    std::vector<std::pair<int32_t, sd::Tensor<float>>> vision_pictures;
    std::vector<ReferencePlan> plans;
    const int32_t q = reference_side(std::max(W, H), refs.size());
    const int32_t s = vision_side(refs.size());
    std::vector<int32_t> ids;
    for (const auto& r : refs) {
        const ReferencePlan plan = plan_reference(r.shape()[0], r.shape()[1], q, s);
        if (plan.width < kPatch || plan.height < kPatch) {
            LOG_ERROR("hidream_o1 conditioner: a reference picture of %lldx%lld is too narrow for the size budget %d",
                      static_cast<long long>(r.shape()[0]), static_cast<long long>(r.shape()[1]), q);
            return {};
        }
        const sd::Tensor<float> cropped = cover_and_crop(r, plan.width, plan.height);
        sd::Tensor<float> seen = sd::ops::interpolate(cropped, {plan.vision_width, plan.vision_height, 3, 1},
                                                      sd::ops::InterpolateMode::Nearest);
        c.ref_latents.push_back(to_signed(cropped));
        if (!tokenizer->encode(text + "<|vision_start|>", ids)) return {};
        vision_pictures.emplace_back(static_cast<int32_t>(ids.size()), to_signed(std::move(seen)));
        const int32_t gh = plan.vision_height / kPatch, gw = plan.vision_width / kPatch;
        text += "<|vision_start|>";
        for (int32_t i = 0; i < gh * gw; ++i) text += "<|image_pad|>";
        text += "<|vision_end|>";
        grids.push_back({1, gh, gw, 0});
        plans.push_back(plan);
    }
    text += params.text;
    text += kClosing;
    if (!tokenizer->encode(text, ids) || ids.empty()) return {};
    const int64_t n_text = static_cast<int64_t>(ids.size());

    std::vector<int32_t> seq = ids;
    append_block(seq, static_cast<int64_t>(W / kPatch) * (H / kPatch));
    grids.push_back({1, H / kPatch, W / kPatch, 1});
    for (const auto& plan : plans) {
        append_block(seq, static_cast<int64_t>(plan.width / kPatch) * (plan.height / kPatch));
        grids.push_back({1, plan.height / kPatch, plan.width / kPatch, 1});
    }
    const size_t n = seq.size();
    std::vector<int32_t> types(n, 1), picture_mask(n, 1);
    std::fill(types.begin(), types.begin() + (n_text - 1), 0);
    std::fill(picture_mask.begin(), picture_mask.begin() + n_text, 0);

    c.extra5 = hidream_float_row(ids);
    c.extra6 = hidream_float_row(build_mrope_positions(seq, grids));
    c.extra7 = hidream_float_row(types);
    c.extra8 = hidream_float_row(picture_mask);
    for (const auto& [index, picture] : vision_pictures) {
        sd::Tensor<float> e = vision->compute(n_threads, picture, false);
        if (e.empty()) {
            LOG_ERROR("hidream_o1 conditioner: encode VLM image failed");
            return {};
        }
        c.token_embeddings.emplace_back(index, std::move(e));
    }
    return c;
}

void HiDreamO1Conditioner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    vision->get_param_tensors(tensors);
}
void HiDreamO1Conditioner::set_max_graph_vram_bytes(uint64_t bytes) { vision->max_graph_vram_bytes = bytes; }
void HiDreamO1Conditioner::set_flash_attention_enabled(bool enabled) { vision->use_flash_attention = enabled; }
void HiDreamO1Conditioner::set_scale_overrides(float linear_scale, float attention_scale) {
    vision->linear_scale_override    = linear_scale;
    vision->attention_scale_override = attention_scale;
}
void HiDreamO1Conditioner::set_weight_adapter(const std::shared_ptr<WeightAdapter>& adapter) {
    vision->weight_adapter = adapter;
}
void HiDreamO1Conditioner::runner_end() { vision->runner_end(); }

}  // namespace HiDreamO1
