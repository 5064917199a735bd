// The parts of the tensor toolbox that need no graph tensor.
#include <cmath>
#include <stdexcept>

#include "core/tensor/ggml_tensor_utils.h"
#include "ggml.h"

std::vector<float> arange(float start, float end, float step) {
    std::vector<float> out;
    // Written as a negation so that NaN is refused along with zero and negative steps, which would
    // never bring v to end. The check applies only when start < end; otherwise the result is empty
    // whatever the step.
    if (start < end && !(step > 0.0f)) {
        throw std::invalid_argument("arange requires a positive step");
    }
    for (float v = start; v < end; v += step) {
        out.push_back(v);
    }
    return out;
}

std::vector<float> timestep_embedding(const std::vector<float>& timesteps, int dim, int max_period, bool cos_first,
                                      float time_factor) {
    if (dim < 0) {
        if (timesteps.empty()) {
            return {};
        }
        throw std::length_error("timestep embedding dimension must not be negative");
    }
    const size_t n = timesteps.size();
    std::vector<float> out(n * static_cast<size_t>(dim), 0.0f);
    if (dim <= 1) {
        return out;
    }
    const int half = dim / 2;
    std::vector<float> freqs(static_cast<size_t>(half));
    for (int i = 0; i < half; ++i) {
        // Frequencies fall geometrically from 1: with max_period 10000 and dim 4 they are 1 and
        // 0.01. An odd dim leaves the last column of each row at the 0 it was filled with.
        freqs[i] = static_cast<float>(std::exp(-std::log(static_cast<double>(max_period)) * i / half));
    }
    for (size_t j = 0; j < n; ++j) {
        float* row = out.data() + j * static_cast<size_t>(dim);
        for (int i = 0; i < half; ++i) {
            const float arg = freqs[i] * timesteps[j] * time_factor;
            row[i]          = cos_first ? std::cos(arg) : std::sin(arg);
            row[half + i]   = cos_first ? std::sin(arg) : std::cos(arg);
        }
    }
    return out;
}

void set_timestep_embedding(const std::vector<float>& timesteps, sd::Tensor<float>* embedding, int dim,
                            int max_period) {
    GGML_ASSERT(embedding != nullptr);
    std::vector<float> values = timestep_embedding(timesteps, dim, max_period, true, 1.0f);
    const int64_t n           = static_cast<int64_t>(timesteps.size());
    // An embedding that already has the right element count keeps its own shape, and only its
    // values are overwritten.
    if (embedding->numel() != n * dim) {
        *embedding = sd::Tensor<float>({static_cast<int64_t>(dim), n});
    }
    std::copy(values.begin(), values.end(), embedding->data());
}
