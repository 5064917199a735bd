/*
 * Turns a chosen sampling method, a starting tensor and a sigma schedule into a finished sample. A
 * dual-schedule denoiser takes its own loop first and bypasses the method, extra arguments, noise
 * and eta. Otherwise the arguments are parsed, a noise sampler is built from them and the
 * schedule, and both go into a context that most of the method loops receive; the ancestral loops
 * take the noise sampler directly. The step helper at the top splits one sigma step into a
 * deterministic part and fresh noise.
 */
#include "runtime/sampling.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "core/base/log.h"
#include "core/base/options.h"
#include "core/tensor/tensor_ops.h"
#include "runtime/random_generators.h"
#include "runtime/sampling_internal.h"

using sd::Tensor;
using namespace sampling_detail;

// Starts from the plain step: go down to sigma_next, add no noise, scale by 1. Any case that fails
// a guard below returns that unchanged. Non-flow example: sigma 2, sigma_next 1, eta 1 gives gap
// 0.75, sigma_up 0.866 and sigma_down 0.5, and the squares add back to 1.
AncestralStep get_ancestral_step(float sigma, float sigma_next, float eta, bool flow) {
    AncestralStep s{sigma_next, 0.0f, 1.0f};
    if (!flow) {
        // In double, and sigma_down from sigma_down^2 = sigma_next^2 (1 - eta^2 (1 - sigma_next^2 / sigma^2))
        // rather than sigma_next^2 - sigma_up^2: on a large step at eta = 1 sigma_up is within a few
        // ulp of sigma_next and that float difference keeps no correct digits.
        if (eta > 0.0f) {
            const double nx = sigma_next, sg2 = static_cast<double>(sigma) * sigma;
            const double e2 = static_cast<double>(eta) * eta;
            if (sg2 > 0.0) {
                // The clamp covers a schedule that rises: with sigma_next above sigma the gap
                // becomes 0, so no noise is added.
                const double gap = std::fmax(1.0 - nx * nx / sg2, 0.0);
                s.sigma_up = static_cast<float>(std::fmin(std::sqrt(e2 * nx * nx * gap), nx));
                // With eta above 1 this can go negative; eta 2 and gap 0.75 give -2. sigma_down
                // then becomes 0, while the cap above holds sigma_up at sigma_next.
                const double down2 = 1.0 - e2 * gap;
                s.sigma_down = down2 > 0.0 ? static_cast<float>(std::fabs(nx) * std::sqrt(down2)) : 0.0f;
            } else {
                s.sigma_down = std::fabs(sigma_next);
            }
        }
        return s;
    }
    if (sigma_next > 0.0f && eta > 0.0f && sigma > 0.0f) {
        // Capping eta at 1 keeps the interpolation between sigma_next (eta 0) and sigma_next^2 /
        // sigma (eta 1).
        float e = std::fmin(eta, 1.0f);
        float down = sigma_next * (1.0f + (sigma_next / sigma - 1.0f) * e);
        down = std::fmax(std::fmin(down, sigma_next), 0.0f);
        // The ratio below divides by 1 - down, so a down of 1 or more keeps the plain step.
        if (1.0f - down > 0.0f) {
            s.alpha_ratio = (1.0f - sigma_next) / (1.0f - down);
            // sigma_up fills what the rescaled down level lacks to reach sigma_next. For sigma
            // 0.8, sigma_next 0.4 and eta 1, down is 0.2, alpha_ratio 0.75, m 0.375 and sigma_up
            // about 0.371; 0.15^2 + 0.371^2 is about 0.4^2.
            float m = std::clamp(s.alpha_ratio * down / sigma_next, -1.0f, 1.0f);
            s.sigma_up = sigma_next * std::sqrt(std::fmax(1.0f - m * m, 0.0f));
            s.sigma_down = down;
        }
    }
    return s;
}

namespace {

// Channels [0, 16) follow the lead schedule, [16, 144) the lag schedule.
Tensor<float> sample_sefi_dual(const DenoiseFn& denoise, Tensor<float> x, const SefiFlowDenoiser& sefi) {
    const auto& lag = sefi.lag_sigmas;
    const auto& lead = sefi.lead_sigmas;
    // The schedules are walked in pairs, so the shorter one sets the step count; fewer than two
    // entries return x untouched.
    const size_t n = std::min(lag.size(), lead.size());
    if (n < 2) return x;
    for (size_t i = 0; i + 1 < n; ++i) {
        const float a = lag[i], a_next = lag[i + 1], b = lead[i], b_next = lead[i + 1];
        // The velocity divides by the lag sigma, so a step starting at about zero is skipped for
        // both channel groups.
        if (a <= 1e-9f) continue;
        Tensor<float> denoised = evaluate(denoise, x, a, static_cast<int>(i + 1));
        // An empty result means the evaluation gave nothing; it is passed on as an empty tensor.
        if (denoised.empty()) return {};
        Tensor<float> v = (x - denoised) / a;
        // One velocity, taken at the lag sigma, drives both groups, each over its own sigma
        // difference. With lead 0.9 to 0.6 and lag 1.0 to 0.8, the groups move by -0.3 v and -0.2
        // v.
        Tensor<float> lead_part = sd::ops::slice(x, 2, 0, 16) + sd::ops::slice(v, 2, 0, 16) * (b_next - b);
        Tensor<float> lag_part = sd::ops::slice(x, 2, 16, 144) + sd::ops::slice(v, 2, 16, 144) * (a_next - a);
        sd::ops::slice_assign(&x, 2, 0, 16, lead_part);
        sd::ops::slice_assign(&x, 2, 16, 144, lag_part);
    }
    return x;
}

// "cpu" and any other unlisted name fall through to the Mersenne Twister. The "sampler_rng" choice
// dereferences sampler_rng, so it must not be null there; the caller checks this.
std::shared_ptr<RNG> make_tree_rng(const std::string& kind, const std::shared_ptr<RNG>& sampler_rng) {
    if (kind == "cuda") return std::make_shared<PhiloxRNG>();
    if (kind == "std_default") return std::make_shared<STDDefaultRNG>();
    if (kind == "sampler_rng") return sampler_rng->clone();
    return std::make_shared<MT19937RNG>();
}

// The method sets the default noise kind and the arguments may override it. Later arguments win
// over earlier ones, and an unrecognized value leaves the current choice alone.
std::unique_ptr<NoiseSampler> make_noise_sampler(sample_method_t method, const ArgList& args, const Tensor<float>& x,
                                                 const std::vector<float>& sigmas,
                                                 const std::shared_ptr<RNG>& rng) {
    bool use_tree = method == DPMPP2M_SDE_BT_SAMPLE_METHOD;
    std::string tree_rng = "cpu";
    for (const auto& [key, value] : args) {
        if (key == "noise_sampler") {
            if (value == "iid") {
                use_tree = false;
            } else if (value == "brownian_tree") {
                use_tree = true;
            } else {
                LOG_WARN("unknown noise_sampler value '%s'; using default", value.c_str());
            }
        } else if (key == "brownian_tree_rng") {
            if (value == "cpu" || value == "cuda" || value == "std_default" || value == "sampler_rng") {
                tree_rng = value;
            } else {
                LOG_WARN("ignoring invalid brownian_tree_rng value '%s'; expected cpu, cuda, std_default or sampler_rng",
                         value.c_str());
            }
        }
    }
    // The tree spans the positive sigmas only, so a final 0 is left out: {10, 4, 0} gives the
    // range 4 to 10. With no positive sigma the infinities stay inverted and fail the range test
    // below.
    double t_max = -std::numeric_limits<double>::infinity();
    double t_min = std::numeric_limits<double>::infinity();
    for (float s : sigmas) {
        if (s > 0.0f) {
            t_max = std::max(t_max, static_cast<double>(s));
            t_min = std::min(t_min, static_cast<double>(s));
        }
    }
    const bool bt_method = method == DPMPP2M_SDE_BT_SAMPLE_METHOD;
    // A tree needs a non-empty interval and a generator; a single distinct positive sigma or a
    // null rng falls back to independent noise. Messages are logged only when the result differs
    // from the method's default.
    if (use_tree && t_max > t_min && rng) {
        if (!bt_method) LOG_INFO("setting noise sampler to Brownian tree (%s RNG)", tree_rng.c_str());
        return std::make_unique<BrownianTreeNoiseSampler>(x, t_min, t_max, rng, make_tree_rng(tree_rng, rng));
    }
    if (bt_method) LOG_INFO("setting noise sampler to independent and identically distributed (iid)");
    return std::make_unique<IIDGaussianNoiseSampler>(x, rng);
}

}  // namespace

Tensor<float> run_sampling_method(sample_method_t method, const DenoiseFn& denoise, Tensor<float> x,
                                  std::vector<float> sigmas, std::shared_ptr<RNG> rng, bool is_flow_denoiser,
                                  const char* extra_args, float eta, std::shared_ptr<Denoiser> denoiser) {
    // The cast yields null for a null denoiser too, so passing none is allowed and leads to the
    // normal dispatch.
    if (auto* sefi = dynamic_cast<SefiFlowDenoiser*>(denoiser.get())) {
        return sample_sefi_dual(denoise, std::move(x), *sefi);
    }
    const ArgList args = parse_key_value_args(extra_args, "extra sample arg");
    // Must come before the switch, because the noise sampler is built from x and the cases move x
    // away.
    std::unique_ptr<NoiseSampler> noise = make_noise_sampler(method, args, x, sigmas, rng);
    MethodContext ctx{denoise, *noise, args, is_flow_denoiser, eta};

    switch (method) {
        case EULER_SAMPLE_METHOD: return sample_euler(ctx, std::move(x), sigmas);
        case EULER_A_SAMPLE_METHOD:
        case DDIM_TRAILING_SAMPLE_METHOD:
            return euler_ancestral_loop(denoise, std::move(x), sigmas, *noise, is_flow_denoiser, eta);
        case HEUN_SAMPLE_METHOD: return sample_heun(ctx, std::move(x), sigmas);
        case DPM2_SAMPLE_METHOD: return sample_dpm2(ctx, std::move(x), sigmas);
        case DPMPP2S_A_SAMPLE_METHOD:
            return is_flow_denoiser ? dpmpp_2s_ancestral_flow_loop(denoise, std::move(x), sigmas, *noise, eta)
                                    : dpmpp_2s_ancestral_loop(denoise, std::move(x), sigmas, *noise, eta);
        case DPMPP2M_SAMPLE_METHOD: return sample_dpmpp_2m(ctx, std::move(x), sigmas);
        case DPMPP2Mv2_SAMPLE_METHOD: return sample_dpmpp_2m_v2(ctx, std::move(x), sigmas);
        case IPNDM_SAMPLE_METHOD: return sample_ipndm(ctx, std::move(x), sigmas);
        case IPNDM_V_SAMPLE_METHOD: return sample_ipndm_v(ctx, std::move(x), sigmas);
        case LCM_SAMPLE_METHOD: return sample_lcm(ctx, std::move(x), sigmas);
        case TCD_SAMPLE_METHOD: return sample_tcd(ctx, std::move(x), sigmas);
        case RES_MULTISTEP_SAMPLE_METHOD: return sample_res_multistep(ctx, std::move(x), sigmas);
        case RES_2S_SAMPLE_METHOD: return sample_res_2s(ctx, std::move(x), sigmas);
        case ER_SDE_SAMPLE_METHOD: return sample_er_sde(ctx, std::move(x), sigmas);
        case EULER_CFG_PP_SAMPLE_METHOD: return sample_euler_cfg_pp(ctx, std::move(x), sigmas);
        case EULER_A_CFG_PP_SAMPLE_METHOD: return sample_euler_a_cfg_pp(ctx, std::move(x), sigmas);
        case EULER_GE_SAMPLE_METHOD: return sample_euler_ge(ctx, std::move(x), sigmas);
        // Both variants run the same loop; they differ only in the default noise sampler chosen
        // above.
        case DPMPP2M_SDE_SAMPLE_METHOD:
        case DPMPP2M_SDE_BT_SAMPLE_METHOD: return sample_dpmpp_2m_sde(ctx, std::move(x), sigmas);
        case LMS_SAMPLE_METHOD: return sample_lms(ctx, std::move(x), sigmas);
        // An unhandled method gives an empty tensor, the same result as a failed evaluation in the
        // dual-schedule loop, so callers must check for it.
        default: return {};
    }
}
