#include "model/diffusion/unet.h"

#include <vector>

#include "core/base/log.h"
#include "core/tensor/tensor_ggml.h"
#include "ggml-cpu.h"
#include "model/common/conv.h"
#include "model/diffusion/animatediff.h"

namespace {

const TensorFList& empty_controls() {
    static const TensorFList list;
    return list;
}

}  // namespace

UNetModelRunner::UNetModelRunner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                                 const std::string& prefix, SDVersion version,
                                 const std::shared_ptr<DeviceResidencyManager>& manager)
    : DiffusionModelRunner(backend, prefix, manager),
      config(detect_unet_config(tensor_storage_map, prefix, version)),
      unet(config) {
    unet.init(params_ctx, tensor_storage_map, prefix);
    if (ggml_backend_is_cpu(backend)) conv2d_direct_min_positions = kCpuDirectConvMinPositions;
}

void UNetModelRunner::collect_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& p) {
    unet.collect_param_tensors(tensors, p);
}

bool UNetModelRunner::takes_sample_batch() const {
    return config.version != VERSION_SVD && !config.has_motion_module;
}

sd::Tensor<float> UNetModelRunner::compute(int n_threads, const DiffusionParams& diffusion_params) {
    GGML_ASSERT(diffusion_params.x != nullptr);
    GGML_ASSERT(diffusion_params.timesteps != nullptr);
    const UNetExtraParams& extra = diffusion_extra<UNetExtraParams>(diffusion_params);
    static const sd::Tensor<float> empty;
    auto or_empty = [&](const sd::Tensor<float>* t) -> const sd::Tensor<float>& { return t ? *t : empty; };
    const sd::Tensor<float> ip_tokens = extra.ip_tokens ? *extra.ip_tokens : sd::Tensor<float>();
    return compute(n_threads, *diffusion_params.x, *diffusion_params.timesteps, or_empty(diffusion_params.context),
                   or_empty(diffusion_params.c_concat), or_empty(diffusion_params.pooled), extra.num_video_frames,
                   extra.controls ? *extra.controls : empty_controls(), extra.control_strength, ip_tokens,
                   extra.ip_scale);
}

sd::Tensor<float> UNetModelRunner::compute(int n_threads, const sd::Tensor<float>& x,
                                           const sd::Tensor<float>& timesteps, const sd::Tensor<float>& context,
                                           const sd::Tensor<float>& c_concat, const sd::Tensor<float>& y,
                                           int num_video_frames, const TensorFList& controls, float control_strength,
                                           const sd::Tensor<float>& ip_tokens, float ip_scale) {
    const int frames = num_video_frames == -1 ? static_cast<int>(x.dim() >= 4 ? x.shape()[3] : 1) : num_video_frames;
    if (unet.blocks.count("motion_module") && frames > 1) {
        const int64_t samples = x.dim() >= 4 ? x.shape()[3] : 1;
        const int max_frames  = AnimateDiffConfig().max_position;
        if (frames != samples || frames > max_frames) {
            LOG_ERROR("unet: the motion modules take one video of at most %d frames as the batch, got %d frames "
                      "in %lld samples",
                      max_frames, frames, static_cast<long long>(samples));
            return {};
        }
    }
    auto builder = [&]() {
        return build_graph(x, timesteps, context, c_concat, y, num_video_frames, controls, control_strength,
                           ip_tokens, ip_scale);
    };
    return sd::restore_output_rank(GGMLRunner::compute(builder, n_threads, false, false), x.dim());
}

ggml_cgraph* UNetModelRunner::build_graph(const sd::Tensor<float>& x_in, const sd::Tensor<float>& timesteps_in,
                                          const sd::Tensor<float>& context_in, const sd::Tensor<float>& c_concat_in,
                                          const sd::Tensor<float>& y_in, int num_video_frames,
                                          const TensorFList& controls_in, float control_strength,
                                          const sd::Tensor<float>& ip_tokens_in, float ip_scale) {
    ggml_cgraph* gf = new_graph_custom(102400);
    ggml_tensor* x         = make_input_tensor_f32(this, x_in);
    ggml_tensor* timesteps = make_input_tensor_f32(this, timesteps_in);
    ggml_tensor* context   = make_input_tensor_f32(this, context_in);
    ggml_tensor* c_concat  = make_input_tensor_f32(this, c_concat_in);
    ggml_tensor* y         = make_input_tensor_f32(this, y_in);
    ggml_tensor* ip_tokens = make_input_tensor_f32(this, ip_tokens_in);
    std::vector<ggml_tensor*> controls;
    controls.reserve(controls_in.size());
    for (const auto& control : controls_in) {
        controls.push_back(make_input_tensor_f32(this, control));
    }
    if (num_video_frames == -1) num_video_frames = static_cast<int>(x->ne[3]);

    GGMLRunnerContext rctx = get_context(gf);
    rctx.ip_tokens         = ip_tokens;
    rctx.ip_scale          = ip_scale;
    ggml_tensor* out =
        unet.forward(&rctx, x, timesteps, context, c_concat, y, num_video_frames, controls, control_strength);
    ggml_build_forward_expand(gf, out);
    return gf;
}
