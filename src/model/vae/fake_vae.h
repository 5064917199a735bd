// FakeVAE: the identity autoencoder of the kinds that denoise pictures directly (Chroma Radiance,
// HiDream O1, MiniT2I, SenseNova U1.5). It computes nothing: every run and latent conversion returns
// a copy, so pictures only pass the interface's scaling (2x − 1 in, clamp((z + 1) / 2) out) and
// tiling. No parameters, no graph; it cannot fail itself, and an empty input comes back empty.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "model/vae/vae.h"

class FakeVAE : public VAE {
public:
    FakeVAE(SDVersion version, ggml_backend_t backend, const std::shared_ptr<DeviceResidencyManager>& manager)
        : VAE(version, backend, "", manager) {}

    std::string get_desc() const override { return "fake_vae"; }
    sd::Tensor<float> _compute(int, const sd::Tensor<float>& input, bool) override { return input; }
    int get_encoder_output_channels(int input_channels) override { return input_channels; }
    sd::Tensor<float> moments_to_latents(const sd::Tensor<float>& moments, const std::shared_ptr<RNG>&) override {
        return moments;
    }
    sd::Tensor<float> diffusion_to_vae_latents(const sd::Tensor<float>& latents) override { return latents; }
    sd::Tensor<float> vae_to_diffusion_latents(const sd::Tensor<float>& latents) override { return latents; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>&) override {}
};
