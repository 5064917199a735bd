/*
 * Sends one control pass through the sample-run adapter, then ends the run. The hint-cache flag is
 * sampled on both sides of that end, and the net's outputs are checked after it.
 */
#include "control_sample_probe.h"

#include "pipeline/control_net_sample.h"
#include "pipeline/sample_run.h"

namespace control_probe {

Result run(const std::shared_ptr<ControlNet>& net, const sd::Tensor<float>& x, const sd::Tensor<float>& hint,
           const sd::Tensor<float>& timesteps, const sd::Tensor<float>& context) {
    sd::pipeline::PipelineContext ctx;
    ctx.n_threads   = 2;
    auto sample_net = std::make_shared<sd::pipeline::ControlNetSample>(net);
    ctx.control_net = sample_net;
    SDCondition cond;
    cond.context = context;
    Result r;
    sd::pipeline::compute_sample_controls(ctx, hint, x, timesteps, cond, &r.controls);
    // Must be read before release_run_state: true here and false afterwards shows that the release
    // did the clearing.
    r.cached_after_compute = net->guided_hint_cached;
    sample_net->release_run_state();
    r.cached_after_release  = net->guided_hint_cached;
    r.outputs_after_release = !net->outputs.empty();
    return r;
}

}  // namespace control_probe
