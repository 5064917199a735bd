// AudioVAERunner: the audio autoencoder of the audio-video families. It turns a stereo waveform
// into an audio latent (where the family has an encoder) and an audio latent back into a
// waveform. Waveforms into encode are [samples, 1, 2] (a trailing 1 allowed), in [-1, 1], at
// input_sample_rate(); waveforms out of decode are [samples, channels, 1, 1], planar, at
// output_sample_rate(). The latent layout is the implementing family's. An empty tensor is the
// failure result of both; a failed graph run is reported by the runner base, never thrown.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/graph/ggml_runner.h"
#include "core/tensor/tensor.h"

class AudioVAERunner : public GGMLRunner {
public:
    using GGMLRunner::GGMLRunner;
    ~AudioVAERunner() override = default;

    virtual void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) = 0;
    virtual uint64_t param_bytes() = 0;
    // Families without an encoder keep this: every waveform fails to encode, without logging.
    virtual sd::Tensor<float> encode(int n_threads, const sd::Tensor<float>& waveform) {
        (void)n_threads;
        (void)waveform;
        return {};
    }
    virtual sd::Tensor<float> decode(int n_threads, const sd::Tensor<float>& latent) = 0;
    virtual int input_sample_rate() { return output_sample_rate(); }
    virtual int output_sample_rate() = 0;
};
