// Denoiser, noise schedule and generator choice of the drawing context.
#include <chrono>
#include <cmath>
#include <limits>

#include "core/base/log.h"
#include "model/diffusion/unet.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/latent_geometry.h"
#include "pipeline/request.h"
#include "runtime/random_generators.h"

namespace {

constexpr float kNoShift = std::numeric_limits<float>::infinity();

bool has_tensor(const ModelLoader& loader, const char* name) { return loader.tensor_storage_map.contains(name); }

bool has_prefix(const ModelLoader& loader, const std::string& prefix) {
    for (const auto& [name, ts] : loader.tensor_storage_map) {
        if (name.compare(0, prefix.size(), prefix) == 0) return true;
    }
    return false;
}

}  // namespace

std::shared_ptr<RNG> RazezoRozudizedGGML::get_rng(rng_type_t type) {
    if (type == CPU_RNG) return std::make_shared<MT19937RNG>();
    if (type == STD_DEFAULT_RNG) return std::make_shared<STDDefaultRNG>();
    return std::make_shared<PhiloxRNG>();
}

int RazezoRozudizedGGML::get_latent_channel() const { return sd::pipeline::get_latent_channel(version); }

bool RazezoRozudizedGGML::build_denoiser() {
    denoiser           = std::make_shared<CompVisDenoiser>();
    default_flow_shift = kNoShift;
    const ModelLoader& loader = model_manager->loader;
    chroma = version >= VERSION_FLUX && version <= VERSION_FLEX_2 &&
             has_prefix(loader, "model.diffusion_model.distilled_guidance_layer.");
    int p = model_config->params.prediction;

    // The automatic choice: kinds with their own denoiser install it here and skip the generic branch.
    auto flow = [&](std::shared_ptr<DiscreteFlowDenoiser> d, float shift, const char* line) {
        default_flow_shift = shift;
        if (line != nullptr) LOG_INFO("%s", line);
        denoiser = std::move(d);
    };
    bool installed = false;
    if (p == PREDICTION_COUNT) {
        switch (version) {
            case VERSION_SD2:
            case VERSION_SD2_INPAINT:
            case VERSION_SD2_TINY_UNET:
            case VERSION_SDXS_09: {
                p = is_using_v_parameterization_for_sd2(version == VERSION_SD2_INPAINT) ? V_PRED : EPS_PRED;
                break;
            }
            case VERSION_SDXL:
            case VERSION_SDXL_INPAINT:
            case VERSION_SDXL_PIX2PIX:
            case VERSION_SDXL_VEGA:
            case VERSION_SDXL_SSD1B:
                p = has_tensor(loader, "edm_vpred.sigma_max") ? EDM_V_PRED
                    : has_tensor(loader, "v_pred")            ? V_PRED
                                                              : EPS_PRED;
                break;
            case VERSION_SD3:
            case VERSION_LINGBOT_VIDEO:
            case VERSION_QWEN_IMAGE:
            case VERSION_QWEN_IMAGE_LAYERED:
            case VERSION_QWEN_IMAGE_2_1:
            case VERSION_ANIMA:
            case VERSION_HIDREAM_O1:
            case VERSION_Z_IMAGE:
                default_flow_shift = 3.0f;
                p                  = SD3_FLOW_PRED;
                break;
            case VERSION_WAN2:
            case VERSION_WAN2_2_I2V:
            case VERSION_WAN2_2_TI2V:
            case VERSION_WAN2_2_S2V:
                default_flow_shift =
                    sd::pipeline::default_wan_flow_shift(version, high_noise_diffusion_model != nullptr);
                p                  = SD3_FLOW_PRED;
                break;
            case VERSION_HUNYUAN_VIDEO:
                flow(std::make_shared<DiscreteFlowDenoiser>(), 7.0f, "running in FLOW mode");
                installed = true;
                break;
            case VERSION_BOOGU_IMAGE:
                flow(std::make_shared<DiscreteFlowDenoiser>(), 3.16f, nullptr);
                installed = true;
                break;
            case VERSION_ERNIE_IMAGE:
                flow(std::make_shared<DiscreteFlowDenoiser>(), 4.0f, nullptr);
                installed = true;
                break;
            case VERSION_PID:
                flow(std::make_shared<DiscreteFlowDenoiser>(), 1.5f, nullptr);
                installed = true;
                break;
            case VERSION_IDEOGRAM4:
            case VERSION_LLADA_IMAGE:
                flow(std::make_shared<DiscreteFlowDenoiser>(), 1.0f, nullptr);
                installed = true;
                break;
            case VERSION_MAGE_FLOW:
                flow(std::make_shared<DiscreteFlowDenoiser>(), 6.0f, nullptr);
                installed = true;
                break;
            case VERSION_MINIMAX_H3:
                default_flow_shift = 12.0f;
                LOG_INFO("running in MiniMax H3 AV FLOW mode");
                denoiser = std::make_shared<H3AVFlowDenoiser>(default_flow_shift, get_latent_channel(), 3.0f);
                installed = true;
                break;
            case VERSION_MINIT2I: p = MINIT2I_FLOW_PRED; break;
            case VERSION_SEFI_IMAGE: p = SEFI_FLOW_PRED; break;
            case VERSION_SENSENOVA_U1_5:
                default_flow_shift = 3.0f;
                p                  = SENSENOVA_U1_FLOW_PRED;
                break;
            case VERSION_MING_IMAGE:
                denoiser  = std::make_shared<MingImageFlowDenoiser>();
                installed = true;
                break;
            case VERSION_FLUX:
            case VERSION_FLUX_FILL:
            case VERSION_FLUX_CONTROLS:
            case VERSION_FLEX_2:
            case VERSION_CHROMA_RADIANCE:
            case VERSION_FLUX2:
            case VERSION_FLUX2_KLEIN:
            case VERSION_LTXAV:
            case VERSION_OVIS_IMAGE:
            case VERSION_LENS:
            case VERSION_LONGCAT_IMAGE:
            case VERSION_KREA2: {
                float shift = has_prefix(loader, "model.diffusion_model.guidance_in.in_layer.weight") ? 1.15f : 1.0f;
                if (version == VERSION_LTXAV) shift = 2.37f;
                if (version == VERSION_LENS) shift = 1.83f;
                if (version == VERSION_LONGCAT_IMAGE) shift = 3.0f;
                if (version == VERSION_KREA2) shift = 1.15f;
                flow(std::make_shared<FluxFlowDenoiser>(), shift, "running in Flux FLOW mode");
                installed = true;
                break;
            }
            default: p = EPS_PRED; break;
        }
    }

    if (!installed) {
        switch (p) {
            case EPS_PRED: LOG_INFO("running in eps-prediction mode"); break;
            case V_PRED:
                LOG_INFO("running in v-prediction mode");
                denoiser = std::make_shared<CompVisVDenoiser>();
                break;
            case EDM_V_PRED:
                LOG_INFO("running in v-prediction EDM mode");
                denoiser = std::make_shared<EDMVDenoiser>();
                break;
            case SD3_FLOW_PRED:
                if (version == VERSION_MING_IMAGE) {
                    denoiser = std::make_shared<MingImageFlowDenoiser>();
                } else if (version == VERSION_MINIMAX_H3) {
                    LOG_INFO("running in MiniMax H3 AV FLOW mode");
                    denoiser = std::make_shared<H3AVFlowDenoiser>(default_flow_shift, get_latent_channel(), 3.0f);
                } else if (version == VERSION_LTXAV) {
                    LOG_INFO("running in LTXAV FLOW mode");
                    denoiser = std::make_shared<FluxFlowDenoiser>();
                } else {
                    LOG_INFO("running in FLOW mode");
                    denoiser = std::make_shared<DiscreteFlowDenoiser>();
                }
                break;
            case FLUX_FLOW_PRED:
                LOG_INFO("running in Flux FLOW mode");
                denoiser = std::make_shared<FluxFlowDenoiser>();
                break;
            case SEFI_FLOW_PRED:
                LOG_INFO("running in SeFi-Image dual-time FLOW mode");
                denoiser = std::make_shared<SefiFlowDenoiser>();
                break;
            case MINIT2I_FLOW_PRED:
                LOG_INFO("running in MiniT2I FLOW mode");
                denoiser = std::make_shared<MiniT2IFlowDenoiser>();
                break;
            case SENSENOVA_U1_FLOW_PRED: {
                LOG_INFO("running in SenseNova U1.5 FLOW mode");
                auto d   = std::make_shared<SenseNovaU1FlowDenoiser>();
                d->shift = default_flow_shift;
                denoiser = d;
                break;
            }
            default:
                LOG_ERROR("Unknown predition type %i", p);
                return false;
        }
    }
    refresh_compvis_denoiser_sigmas();
    return true;
}

bool RazezoRozudizedGGML::is_using_v_parameterization_for_sd2(bool inpainting) {
    if (!diffusion_model) return false;
    // The published SD 2.x networks read a 1024-wide context and 4 latent channels (9 with the
    // inpainting inputs); a network of other widths is probed with its own, so that a file with
    // unexpected shapes cannot stop the process inside the graph.
    int64_t context_width = 1024;
    if (auto* unet = dynamic_cast<UNetModelRunner*>(diffusion_model.get())) {
        context_width = unet->config.context_dim;
        if (unet->config.in_channels != (inpainting ? 9 : 4)) {
            LOG_WARN("v-prediction probe skipped: the network takes %d input channels", unet->config.in_channels);
            return false;
        }
    }
    const auto start = std::chrono::steady_clock::now();
    sd::Tensor<float> x({8, 8, 4, 1});
    for (float& v : x.values()) v = 0.5f;
    sd::Tensor<float> timesteps({1});
    timesteps.values()[0] = 999.0f;
    sd::Tensor<float> context({context_width, 2, 1});
    for (float& v : context.values()) v = 0.5f;
    sd::Tensor<float> concat;
    if (inpainting) concat = sd::Tensor<float>({8, 8, 5, 1});

    DiffusionParams params;
    params.x         = &x;
    params.timesteps = &timesteps;
    params.context   = &context;
    if (inpainting) params.c_concat = &concat;
    params.extra = make_diffusion_extra(version);

    struct End {
        DiffusionModelRunner* runner;
        ~End() { runner->runner_end(); }
    } end{diffusion_model.get()};
    sd::Tensor<float> out = diffusion_model->compute(n_threads, params);
    const double seconds  = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    LOG_DEBUG("check is_using_v_parameterization_for_sd2, taking %.2fs", seconds);
    if (out.empty() || out.values().size() != x.values().size()) {
        LOG_WARN("v-prediction probe got no result; assuming eps-prediction");
        return false;
    }
    double sum = 0.0;
    for (size_t i = 0; i < out.values().size(); ++i) sum += out.values()[i] - x.values()[i];
    return sum / static_cast<double>(out.values().size()) < -1.0;
}

void RazezoRozudizedGGML::load_alphas_cumprod() {
    alphas_cumprod.clear();
    std::vector<float> values;
    if (!model_manager->loader.load_float_tensor("alphas_cumprod", values, static_cast<int32_t>(model_manager->n_threads),
                                                 model_manager->use_mmap)) {
        return;
    }
    if (values.size() != 1000) {
        LOG_WARN("ignore alphas_cumprod from model file: expected %d values, got %zu", 1000, values.size());
        return;
    }
    for (float v : values) {
        if (!(v > 0.0f && v <= 1.0f)) {
            LOG_WARN("ignore invalid alphas_cumprod from model file");
            return;
        }
    }
    alphas_cumprod = std::move(values);
    LOG_DEBUG("loaded alphas_cumprod from model file");
}

void RazezoRozudizedGGML::refresh_compvis_denoiser_sigmas() {
    auto* d = dynamic_cast<CompVisDenoiser*>(denoiser.get());
    if (d == nullptr) return;
    std::vector<float> ac(CompVisDenoiser::TIMESTEPS);
    if (alphas_cumprod.size() == static_cast<size_t>(CompVisDenoiser::TIMESTEPS)) {
        ac = alphas_cumprod;
    } else if (version == VERSION_PIXART) {
        calculate_alphas_cumprod_linear_beta(ac.data(), 0.0001f, 0.02f, CompVisDenoiser::TIMESTEPS);
    } else {
        calculate_alphas_cumprod(ac.data(), 0.00085f, 0.012f, CompVisDenoiser::TIMESTEPS);
    }
    for (int i = 0; i < CompVisDenoiser::TIMESTEPS; ++i) {
        d->sigmas[i]     = std::sqrt((1.0f - ac[i]) / ac[i]);
        d->log_sigmas[i] = std::log(d->sigmas[i]);
    }
}
