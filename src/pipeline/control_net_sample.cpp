/*
 * Passes the sampler's calls on to a shared network runner, and does nothing when that runner is
 * null.
 */
#include "pipeline/control_net_sample.h"

namespace sd::pipeline {

std::vector<sd::Tensor<float>> ControlNetSample::compute(int n_threads, const sd::Tensor<float>& x,
                                                         const sd::Tensor<float>& hint,
                                                         const sd::Tensor<float>& timesteps,
                                                         const sd::Tensor<float>& context,
                                                         const sd::Tensor<float>* pooled) {
    if (!net_) return {};
    // Stands in for a missing pooled tensor, since the runner is handed a tensor and not a
    // pointer.
    static const sd::Tensor<float> kNone;
    auto out = net_->compute(n_threads, x, hint, timesteps, context, pooled != nullptr ? *pooled : kNone);
    // A failed run gives the same empty list as a null runner.
    if (!out) return {};
    return std::move(*out);
}

void ControlNetSample::release_run_state() {
    if (!net_) return;
    net_->reset_hint_cache();
    net_->free_cache_ctx_and_buffer();
}

void ControlNetSample::runner_end() {
    if (net_) net_->runner_end();
}

void ControlNetSample::set_circular_axes(bool x, bool y) {
    if (!net_) return;
    // Set on the shared runner itself, so other holders see the change too.
    net_->circular_pad_x = x;
    net_->circular_pad_y = y;
}

}  // namespace sd::pipeline
