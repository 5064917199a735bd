// Runs a ControlNet the way the sample run does (through the sample-run adapter), for tests whose
// translation unit holds the drawing context and so cannot see the pipeline's records.
#pragma once

#include <memory>
#include <vector>

#include "core/tensor/tensor.h"
#include "model/diffusion/control_net.h"

namespace control_probe {

struct Result {
    std::vector<sd::Tensor<float>> controls;
    bool cached_after_compute = false;
    bool cached_after_release = true;
    bool outputs_after_release = true;
};

// One pass's controls through compute_sample_controls, then the run's end (release_run_state).
Result run(const std::shared_ptr<ControlNet>& net, const sd::Tensor<float>& x, const sd::Tensor<float>& hint,
           const sd::Tensor<float>& timesteps, const sd::Tensor<float>& context);

}  // namespace control_probe
