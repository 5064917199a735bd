// The ControlNet runner as the sample run uses it. The drawing context's ControlNet is shared,
// not copied; release_run_state forgets the cached hint encoding so the next run encodes its own
// control picture.
#pragma once

#include <memory>
#include <vector>

#include "model/diffusion/control_net.h"
#include "pipeline/pipeline_context.h"

namespace sd::pipeline {

class ControlNetSample : public SampleControlNet {
public:
    explicit ControlNetSample(std::shared_ptr<ControlNet> net) : net_(std::move(net)) {}

    std::vector<sd::Tensor<float>> compute(int n_threads, const sd::Tensor<float>& x, const sd::Tensor<float>& hint,
                                           const sd::Tensor<float>& timesteps, const sd::Tensor<float>& context,
                                           const sd::Tensor<float>* pooled) override;
    void release_run_state() override;
    void runner_end() override;
    void set_circular_axes(bool x, bool y) override;

    const std::shared_ptr<ControlNet>& runner() const { return net_; }

private:
    std::shared_ptr<ControlNet> net_;
};

}  // namespace sd::pipeline
