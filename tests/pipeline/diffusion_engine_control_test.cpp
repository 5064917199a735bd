// Control adapters in the drawing context: a ControlNet built from its file at init, its weights
// registered, its residuals steering the UNet, the swap operations and the hint cache cleared after
// a run; the IP-Adapter's image-prompt tokens of a picture.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "model_io/writers/model_writers.h"
#include "pipeline/control_net_sample.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/sample_run.h"
#include "runtime/image_convert.h"
#include "support/graph_test_util.h"
#include "support/block_test_util.h"
#include "support/log_capture.h"
#include "support/sd1_model_set.h"
#include "support/temp_dir.h"

namespace {

// The small SD 1.x ControlNet of the ControlNet goldens, written as a safetensors file.
std::string control_file() {
    // The function-local static runs the lambda on the first call and keeps its result, so the
    // tests that ask for this file share one copy on disk and one path.
    static const std::string path = [] {
        std::ifstream in(std::string(SD_TEST_DATA_DIR) + "/unet/controlnet_golden_sd1.txt");
        // The tensors made below live in this context and infos holds bare pointers to them, so
        // host has to stay alive until write_safetensors_file has returned. Its size is 64 << 20 =
        // 67,108,864 bytes for all of them together.
        bt::CtxHolder host(false, size_t{64} << 20);
        std::vector<TensorWriteInfo> infos;
        for (std::string line; std::getline(in, line);) {
            std::istringstream ls(line);
            std::string name;
            ls >> name;
            // A blank line leaves name empty. The residual and unet_output records are left out so
            // that they do not end up as tensors in the weight file.
            if (name.empty() || name == "residual" || name == "unet_output") continue;
            std::vector<int64_t> ne;
            // Reads extents until extraction fails at the end of the line, so the rank comes from
            // the number of integers. A line "w 3 3 4 32" would give ne = {3, 3, 4, 32} and n =
            // 1152.
            for (int64_t d; ls >> d;) ne.push_back(d);
            int64_t n = 1;
            for (int64_t d : ne) n *= d;
            // The seed comes from the tensor's name, so reordering or adding lines in the list
            // does not change the seed of the others.
            std::vector<float> v = bt::fill(n, bt::name_seed(name));
            for (auto& e : v) e *= 0.25f;
            // Tensors with four extents, the convolution kernels, are stored as half floats and
            // the rest as full floats, so the file mixes two types.
            const ggml_type type = ne.size() == 4 ? GGML_TYPE_F16 : GGML_TYPE_F32;
            ggml_tensor* t       = ggml_new_tensor(host.ctx, type, static_cast<int>(ne.size()), ne.data());
            ggml_set_name(t, name.c_str());
            bt::Graph::set(t, v);
            TensorWriteInfo info;
            info.n_dims = static_cast<int32_t>(ne.size());
            for (size_t i = 0; i < ne.size(); ++i) info.ne[i] = ne[i];
            info.tensor = t;
            infos.push_back(info);
        }
        const auto p = (sd_test::temp_dir("ctx-control") / "control.safetensors").string();
        std::string err;
        // EXPECT rather than ASSERT: a gtest ASSERT returns without a value and would not compile
        // in a lambda that returns a string.
        EXPECT_TRUE(write_safetensors_file(p, infos, &err)) << err;
        return p;
    }();
    return path;
}

// Stores the c_str pointers and not the text, so both strings must outlive the returned parameters
// and any init that reads them. The tests keep them in named locals for that reason.
sd_ctx_params_t control_params(const std::string& model, const std::string& control) {
    sd_ctx_params_t p;
    sd_ctx_params_init(&p);
    p.n_threads             = 2;
    p.auto_fit              = false;
    p.model_path            = model.c_str();
    p.control_net_path      = control.c_str();
    p.diffusion_direct_conv = true;
    return p;
}

// Counts the manager's tensor states that belong to one component. The tests use it to see that a
// ControlNet's weights come and go with the ControlNet itself.
size_t registered(const RazezoRozudizedGGML& engine, ModelComponent component) {
    size_t n = 0;
    for (const auto& s : engine.model_manager->tensor_states) n += s->component == component ? 1 : 0;
    return n;
}

// Builds a tensor whose element count is the product of the extents, each filled value mapped to e
// * scale + offset. For {8, 8, 4, 1} that is 256 values; a different seed gives the latent and the
// hint different contents.
sd::Tensor<float> value(std::vector<int64_t> shape, double seed, float scale, float offset) {
    int64_t n = 1;
    for (int64_t d : shape) n *= d;
    std::vector<float> v = bt::fill(n, seed);
    for (auto& e : v) e = e * scale + offset;
    return sd::Tensor<float>(shape, v);
}

// Runs one UNet pass. The parameters hold addresses of x, ts, the condition's context and the
// controls, so the caller's objects must live until compute returns. Null controls mean a pass
// without a ControlNet.
sd::Tensor<float> unet_output(RazezoRozudizedGGML& engine, const sd::Tensor<float>& x, const sd::Tensor<float>& ts,
                              const SDCondition& cond, const TensorFList* controls, float strength) {
    DiffusionParams p;
    p.x         = &x;
    p.timesteps = &ts;
    p.context   = &cond.context;
    UNetExtraParams extra;
    extra.controls         = controls;
    extra.control_strength = strength;
    p.extra                = extra;
    return engine.diffusion_model->compute(2, p);
}

// Largest absolute difference per element, worked out in double. The loop runs over a's length and
// indexes b with it, so b must be at least as long. An empty a gives 0, which would satisfy an
// upper bound, so the tests establish a non-empty first operand beforehand.
double max_abs_diff(const sd::Tensor<float>& a, const sd::Tensor<float>& b) {
    double m = 0.0;
    for (size_t i = 0; i < a.values().size(); ++i) m = std::max(m, std::abs(double(a.values()[i]) - b.values()[i]));
    return m;
}

TEST(DiffusionEngineControl, ControlNetFileSteersTheUNet) {
    const std::string model = sd1_set::cached_single_file("sd1");
    const std::string ctrl  = control_file();
    sd_ctx_params_t p       = control_params(model, ctrl);
    RazezoRozudizedGGML engine;
    ASSERT_TRUE(engine.init(&p));
    ASSERT_TRUE(engine.control_net);
    // The full SD 1.x network is 320 channels wide; 32 is the width of the small test file.
    EXPECT_EQ(engine.control_net->control_net.model_channels, 32);
    // Follows from diffusion_direct_conv, which control_params sets: the switch has to reach the
    // ControlNet too.
    EXPECT_TRUE(engine.control_net->conv2d_direct);
    std::map<std::string, ggml_tensor*> tensors;
    engine.control_net->collect_param_tensors(tensors);
    // Equal counts mean that the number of registered states matches the number of weights the
    // ControlNet itself reports.
    EXPECT_EQ(registered(engine, ModelComponent::ControlNet), tensors.size());

    ConditionerParams cp;
    cp.text                 = "a house";
    const SDCondition cond  = engine.get_learned_condition(cp);
    ASSERT_FALSE(cond.empty());
    // The latent is 8 by 8 with 4 channels and the hint is a 64 by 64 picture with 3 channels,
    // which keeps the factor of 8 between picture and latent that SD 1.x uses.
    const sd::Tensor<float> x    = value({8, 8, 4, 1}, 1.0, 0.25f, 0.0f);
    const sd::Tensor<float> ts   = sd::Tensor<float>(std::vector<float>{500.0f});
    const sd::Tensor<float> hint = value({64, 64, 3, 1}, 5.0, 0.25f, 0.5f);

    // One pass's controls as the sample run asks for them, then the run's end.
    sd::pipeline::PipelineContext ctx;
    ctx.n_threads   = 2;
    auto sample_net = std::make_shared<sd::pipeline::ControlNetSample>(engine.control_net);
    ctx.control_net = sample_net;
    std::vector<sd::Tensor<float>> controls;
    sd::pipeline::compute_sample_controls(ctx, hint, x, ts, cond, &controls);
    // An SD 1.x ControlNet gives twelve residuals for the UNet's input blocks and one for its
    // middle block, 13 in all.
    ASSERT_EQ(controls.size(), 13u);
    EXPECT_TRUE(engine.control_net->guided_hint_cached);
    // The flag was true just above, so finding it false below is the effect of this call. The
    // controls vector is still used by the UNet passes that follow, after the net's own outputs
    // are gone.
    sample_net->release_run_state();
    EXPECT_FALSE(engine.control_net->guided_hint_cached);
    EXPECT_TRUE(engine.control_net->outputs.empty());

    const auto plain  = unet_output(engine, x, ts, cond, nullptr, 0.0f);
    const auto zero   = unet_output(engine, x, ts, cond, &controls, 0.0f);
    const auto steer  = unet_output(engine, x, ts, cond, &controls, 1.0f);
    ASSERT_FALSE(plain.empty());
    ASSERT_EQ(zero.values().size(), plain.values().size());
    ASSERT_EQ(steer.values().size(), plain.values().size());
    // Strength 0 must give the same picture as passing no controls at all, within rounding, while
    // strength 1 must move at least one element by more than 1e-3. Without the second check,
    // controls that were silently ignored would pass.
    EXPECT_LT(max_abs_diff(zero, plain), 1e-6);
    EXPECT_GT(max_abs_diff(steer, plain), 1e-3);
}

TEST(DiffusionEngineControl, LoadAndUnloadSwapOnlyTheControlNet) {
    const std::string model = sd1_set::cached_single_file("sd1");
    const std::string ctrl  = control_file();
    sd_ctx_params_t p       = control_params(model, "");
    // The "" above becomes a temporary string that is gone once that statement ends, so the stored
    // pointer is replaced with null before init can read it.
    p.control_net_path      = nullptr;
    RazezoRozudizedGGML engine;
    ASSERT_TRUE(engine.init(&p));
    EXPECT_FALSE(engine.control_net);
    EXPECT_EQ(registered(engine, ModelComponent::ControlNet), 0u);
    // The address and the file count are taken before any ControlNet is loaded. They are compared
    // again after loading and after unloading to show that the UNet was not rebuilt and that no
    // source file was left behind.
    const void* unet  = engine.diffusion_model.get();
    const size_t files = engine.model_manager->loader.files.size();

    ASSERT_TRUE(engine.load_control_net_from_file(ctrl.c_str()));
    ASSERT_TRUE(engine.control_net);
    EXPECT_GT(registered(engine, ModelComponent::ControlNet), 0u);
    EXPECT_EQ(engine.diffusion_model.get(), unet);
    EXPECT_STREQ(engine.model_config->params.control_net_path, ctrl.c_str());
    const uint64_t id = engine.model_config->control_net_file_id;
    // Zero is the value the id returns to after the unload below, so a loaded file must have some
    // other one.
    EXPECT_NE(id, 0u);

    // The same file again keeps one source and rebuilds the ControlNet.
    const void* first = engine.control_net.get();
    ASSERT_TRUE(engine.load_control_net_from_file(ctrl.c_str()));
    EXPECT_EQ(engine.model_config->control_net_file_id, id);
    // One more than before the first load, not two: loading the same path twice must not list the
    // file twice.
    EXPECT_EQ(engine.model_manager->loader.files.size(), files + 1);
    EXPECT_NE(engine.control_net.get(), first);

    ASSERT_TRUE(engine.unload_control_net());
    EXPECT_FALSE(engine.control_net);
    EXPECT_EQ(registered(engine, ModelComponent::ControlNet), 0u);
    EXPECT_EQ(engine.model_config->control_net_file_id, 0u);
    EXPECT_EQ(engine.model_manager->loader.files.size(), files);
    EXPECT_EQ(engine.diffusion_model.get(), unet);
}

// Allocates a runner's parameters and fills them by name (reference fill formula, times 0.25).
ggml_backend_buffer_t fill_params(ggml_context* params_ctx, const std::map<std::string, ggml_tensor*>& tensors,
                                  ggml_backend_t backend, graph_test::RecordingManager& manager) {
    // Backs every tensor of the context with one backend buffer. This has to come before the
    // fills, because ggml_backend_tensor_set writes into allocated storage. The caller owns the
    // returned buffer and must free it.
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(params_ctx, backend);
    for (const auto& [name, t] : tensors) {
        std::vector<float> v = bt::fill(ggml_nelements(t), bt::name_seed(name));
        for (auto& e : v) e *= 0.25f;
        // Half-float tensors need their values converted first. The other branch copies the floats
        // as they are, ggml_nbytes at a time, so a tensor that is not F16 has to be F32.
        if (t->type == GGML_TYPE_F16) {
            std::vector<ggml_fp16_t> h(v.size());
            for (size_t i = 0; i < v.size(); ++i) h[i] = ggml_fp32_to_fp16(v[i]);
            ggml_backend_tensor_set(t, h.data(), 0, ggml_nbytes(t));
        } else {
            ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
        }
        manager.registered.insert(t);
    }
    return buffer;
}

// The plain projection of the IP-Adapter goldens (1024-wide embedding to four 768-wide tokens)
// behind a one-layer vision tower with a 1024-wide projection.
TEST(DiffusionEngineControl, IpAdapterTokensOfAPicture) {
    // This engine does not go through init, so the thread count, the vision tower and the adapter
    // are put in place by hand.
    RazezoRozudizedGGML engine;
    engine.n_threads = 2;
    // A picture with a size but a null data pointer stands for "no picture": both token tensors
    // stay empty, yet the strength is still stored.
    sd_image_t none{32, 32, 3, nullptr};
    LogCapture log;
    engine.compute_ip_adapter_tokens(none, 0.6f);
    EXPECT_TRUE(engine.ip_adapter_tokens[0].empty());
    EXPECT_TRUE(engine.ip_adapter_tokens[1].empty());
    EXPECT_EQ(engine.ip_adapter_scale, 0.6f);

    ggml_backend_t backend = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    auto manager           = std::make_shared<graph_test::RecordingManager>();
    CLIPVisionConfig config;
    // projection_dim has to equal the 1024 inputs of the projection weight below, since the
    // tower's embedding is fed into it. The other sizes are kept small to make the tower cheap.
    config.hidden_size = 64, config.projection_dim = 1024, config.n_layer = 1, config.intermediate_size = 64;
    config.n_head      = 1;
    engine.clip_vision = std::make_shared<FrozenCLIPVisionEmbedder>(backend, String2TensorStorage{}, config, manager);
    String2TensorStorage proj;
    for (const auto& [name, ne] : std::vector<std::pair<std::string, std::vector<int64_t>>>{
             {"ip_adapter.image_proj.proj.weight", {1024, 3072}},
             {"ip_adapter.image_proj.proj.bias", {3072}},
             {"ip_adapter.image_proj.norm.weight", {768}},
             {"ip_adapter.image_proj.norm.bias", {768}}}) {
        // The shapes fix the layout: 3072 outputs are 4 tokens of 768 values, which is the {768,
        // 4} shape expected further down.
        proj[name] = bt::storage_entry(name, GGML_TYPE_F32, ne);
    }
    engine.ip_adapter = std::make_shared<IPAdapter::IPAdapterRunner>(backend, proj, "ip_adapter", manager);
    std::map<std::string, ggml_tensor*> clip_tensors, ip_tensors;
    engine.clip_vision->get_param_tensors(clip_tensors, engine.clip_vision->prefix);
    engine.ip_adapter->collect_param_tensors(ip_tensors);
    ggml_backend_buffer_t clip_buffer = fill_params(engine.clip_vision->params_ctx, clip_tensors, backend, *manager);
    ggml_backend_buffer_t ip_buffer   = fill_params(engine.ip_adapter->params_ctx, ip_tensors, backend, *manager);

    std::vector<uint8_t> bytes(32 * 32 * 3);
    // Gives a varied picture whose values stay below 251 and so fit in a byte: index 1 gives 37,
    // and index 7 gives 259 % 251 = 8.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>((i * 37) % 251);
    sd_image_t picture{32, 32, 3, bytes.data()};
    engine.compute_ip_adapter_tokens(picture, 0.8f);
    // Slot 0 holds the tokens of the picture and slot 1 those of the unconditional pass.
    const sd::Tensor<float>& cond   = engine.ip_adapter_tokens[0];
    const sd::Tensor<float>& uncond = engine.ip_adapter_tokens[1];
    EXPECT_EQ(engine.ip_adapter_scale, 0.8f);
    ASSERT_EQ(cond.shape(), (std::vector<int64_t>{768, 4}));
    ASSERT_EQ(uncond.shape(), cond.shape());
    EXPECT_GT(max_abs_diff(cond, uncond), 1e-3);
    EXPECT_EQ(log.count("IP-Adapter: 4 image tokens, strength 0.80", SD_LOG_INFO), 1);

    // The unconditional tokens are those of a zero embedding.
    const sd::Tensor<float> zero_tokens = engine.ip_adapter->compute(2, sd::Tensor<float>({1024}));
    EXPECT_LT(max_abs_diff(uncond, zero_tokens), 1e-6);

    // A new picture-less request forgets the tokens.
    engine.compute_ip_adapter_tokens(none, 1.0f);
    EXPECT_TRUE(engine.ip_adapter_tokens[0].empty());
    EXPECT_TRUE(engine.ip_adapter_tokens[1].empty());

    // Teardown runs from user to provider: the runners go first because their weights lie in the
    // two buffers, then the buffers, then the backend that allocated them. Left to the engine's
    // destructor, the runners would outlive all three.
    engine.clip_vision.reset();
    engine.ip_adapter.reset();
    ggml_backend_buffer_free(clip_buffer);
    ggml_backend_buffer_free(ip_buffer);
    ggml_backend_free(backend);
}

}  // namespace
