// Noise-level models. A Denoiser converts between the noise level sigma and the network's
// timestep, gives the preconditioning scalings {c_skip, c_out, c_in} of a step, mixes noise into
// the starting latent, undoes the model's latent scaling, and makes the sigma schedule of a run
// (through a SigmaScheduler or a rule of its own). Created through std::make_shared of the
// concrete type; held as std::shared_ptr<Denoiser>.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "api/sd_api.h"
#include "core/tensor/tensor.h"
#include "runtime/sampling_model.h"

class Denoiser {
public:
    virtual float sigma_min() = 0;
    virtual float sigma_max() = 0;
    virtual float sigma_to_t(float sigma) = 0;
    virtual float t_to_sigma(float t) = 0;
    virtual std::vector<float> get_scalings(float sigma) = 0;
    virtual sd::Tensor<float> noise_scaling(float sigma, const sd::Tensor<float>& noise,
                                            const sd::Tensor<float>& latent) = 0;
    virtual sd::Tensor<float> inverse_noise_scaling(float sigma, const sd::Tensor<float>& latent) = 0;
    virtual float flow_sigma_to_sigma(float s) = 0;
    // An empty tensor means that there is no transform.
    virtual sd::Tensor<float> pre_transform_latent(const sd::Tensor<float>& latent);
    virtual sd::Tensor<float> post_transform_latent(sd::Tensor<float> latent);
    // The scheduler dispatch; normally n + 1 descending sigmas ending in 0.
    virtual std::vector<float> get_sigmas(uint32_t n, int32_t image_seq_len, scheduler_t scheduler,
                                          const SamplingModel& model, const char* extra_args);

protected:
    Denoiser() = default;
    Denoiser(const Denoiser&) = default;
    Denoiser& operator=(const Denoiser&) = default;
    ~Denoiser() = default;
};

// Discrete-time models indexed by timesteps 0..999.
class CompVisDenoiser : public Denoiser {
public:
    static constexpr int TIMESTEPS = 1000;
    std::array<float, TIMESTEPS> sigmas{};
    std::array<float, TIMESTEPS> log_sigmas{};
    float sigma_data = 1.0f;

    // sigma = sqrt((1 - a) / a) for each of the 1000 cumulative alpha products.
    void set_alphas_cumprod(const float* alphas_cumprod);

    float sigma_min() override;
    float sigma_max() override;
    float sigma_to_t(float sigma) override;
    float t_to_sigma(float t) override;
    std::vector<float> get_scalings(float sigma) override;
    sd::Tensor<float> noise_scaling(float sigma, const sd::Tensor<float>& noise,
                                    const sd::Tensor<float>& latent) override;
    sd::Tensor<float> inverse_noise_scaling(float sigma, const sd::Tensor<float>& latent) override;
    float flow_sigma_to_sigma(float s) override;
};

class CompVisVDenoiser : public CompVisDenoiser {
public:
    std::vector<float> get_scalings(float sigma) override;
};

class EDMVDenoiser : public CompVisVDenoiser {
public:
    float min_sigma = 0.002f;
    float max_sigma = 120.0f;
    float sigma_min() override;
    float sigma_max() override;
    float sigma_to_t(float sigma) override;
    float t_to_sigma(float t) override;
};

class DiscreteFlowDenoiser : public Denoiser {
public:
    float shift = 3.0f;
    float sigma_min() override;
    float sigma_max() override;
    float sigma_to_t(float sigma) override;
    float t_to_sigma(float t) override;
    std::vector<float> get_scalings(float sigma) override;
    sd::Tensor<float> noise_scaling(float sigma, const sd::Tensor<float>& noise,
                                    const sd::Tensor<float>& latent) override;
    sd::Tensor<float> inverse_noise_scaling(float sigma, const sd::Tensor<float>& latent) override;
    float flow_sigma_to_sigma(float s) override;
};

class FluxFlowDenoiser : public DiscreteFlowDenoiser {
public:
    float sigma_to_t(float sigma) override;
    float t_to_sigma(float t) override;
};

// Dual-time schedule: the lead and lag lists are rebuilt by every get_sigmas.
class SefiFlowDenoiser : public FluxFlowDenoiser {
public:
    float delta_t = 0.1f;
    float alpha = 1.0f;
    std::vector<float> lead_sigmas;
    std::vector<float> lag_sigmas;
    std::vector<float> lead_timesteps;
    std::vector<float> lag_timesteps;
    std::vector<float> get_sigmas(uint32_t n, int32_t image_seq_len, scheduler_t scheduler,
                                  const SamplingModel& model, const char* extra_args) override;
};

// Video and audio latent channels in one tensor; the audio channels are rescaled around sampling.
class H3AVFlowDenoiser : public DiscreteFlowDenoiser {
public:
    H3AVFlowDenoiser(float video_shift, int64_t video_channels, float audio_shift = 3.0f);
    int64_t video_channels;
    float audio_shift;
    sd::Tensor<float> pre_transform_latent(const sd::Tensor<float>& latent) override;
    sd::Tensor<float> post_transform_latent(sd::Tensor<float> latent) override;
};

class MingImageFlowDenoiser : public DiscreteFlowDenoiser {
public:
    MingImageFlowDenoiser();
    float fallback_shift;
    float sigma_min() override;
    float sigma_max() override;
    float t_to_sigma(float t) override;
    std::vector<float> get_sigmas(uint32_t n, int32_t image_seq_len, scheduler_t scheduler,
                                  const SamplingModel& model, const char* extra_args) override;
};

class MiniT2IFlowDenoiser : public Denoiser {
public:
    float sigma_min() override;
    float sigma_max() override;
    float sigma_to_t(float sigma) override;
    float t_to_sigma(float t) override;
    std::vector<float> get_scalings(float sigma) override;
    sd::Tensor<float> noise_scaling(float sigma, const sd::Tensor<float>& noise,
                                    const sd::Tensor<float>& latent) override;
    sd::Tensor<float> inverse_noise_scaling(float sigma, const sd::Tensor<float>& latent) override;
    float flow_sigma_to_sigma(float s) override;
    std::vector<float> get_sigmas(uint32_t n, int32_t image_seq_len, scheduler_t scheduler,
                                  const SamplingModel& model, const char* extra_args) override;
};

class SenseNovaU1FlowDenoiser : public DiscreteFlowDenoiser {
public:
    float sigma_min() override;
    float sigma_max() override;
    float sigma_to_t(float sigma) override;
    // t is a fraction in [0, 1] here.
    float t_to_sigma(float t) override;
    std::vector<float> get_scalings(float sigma) override;
    sd::Tensor<float> noise_scaling(float sigma, const sd::Tensor<float>& noise,
                                    const sd::Tensor<float>& latent) override;
    sd::Tensor<float> inverse_noise_scaling(float sigma, const sd::Tensor<float>& latent) override;
    float flow_sigma_to_sigma(float s) override;
    std::vector<float> get_sigmas(uint32_t n, int32_t image_seq_len, scheduler_t scheduler,
                                  const SamplingModel& model, const char* extra_args) override;
};

// The built-in scaled-linear schedule: b = sqrt(start) + (sqrt(end) - sqrt(start)) * i/(n-1),
// out[i] = prod (1 - b^2).
void calculate_alphas_cumprod(float* out, float linear_start, float linear_end, int timesteps);
// The built-in linear-beta schedule: beta = start + (end - start) * i/(n-1), out[i] = prod (1 - beta).
void calculate_alphas_cumprod_linear_beta(float* out, float beta_start, float beta_end, int timesteps);
