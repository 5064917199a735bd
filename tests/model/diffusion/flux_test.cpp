// The Flux runner: one denoising call of the sampling loop against the PyTorch reference
// (tools/gen_flux_goldens.py) for a FLUX.1-dev layout with guidance, pooled vector, an odd latent
// width and a reference latent (also with blocks skipped), the FLUX.2 layout with references whose
// index always increases, and the Fill kind with its conditioning channels; references kept from
// the network by the request; PuLID identity conditioning at its blocks; calls without guidance;
// the model arguments; the stops on broken calls.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "flux_fixture.h"
#include "model/diffusion/flux.h"
#include "support/block_test_util.h"
#include "support/graph_test_util.h"
#include "support/log_capture.h"
#include "support/param_fill.h"

namespace {

using flux_test::Fixture;
using flux_test::read_fixture;

// Builds small Flux networks on the CPU backend and compares what one denoising call returns with
// recorded reference values. A fixture supplies the parameter names and extents, from which Runner
// constructs and fills a network, and also the input and output records. Tests pass the inputs
// either through DiffusionParams, which holds pointers to local tensors that must outlive the
// call, or through the typed compute with its positional arguments. LogCapture objects are made
// before the code whose messages they check. The argument test and the death test construct
// FluxRunner directly, because they need no filled parameters.
const std::string kPrefix = "model.diffusion_model";

// A runner over a fixture's parameters, filled like the reference's.
struct Runner {
    // The order matters here: the runner is built from the fixture's catalogue first, then its
    // parameter tensors are collected by name, and only then can fill_params write values and
    // return the buffer that backs them. The dot added to kPrefix keeps a name that merely begins
    // with the same letters out of the catalogue.
    Runner(const Fixture& f, SDVersion version, const char* args = nullptr)
        : backend(graph_test::make_cpu_backend()), manager(std::make_shared<graph_test::RecordingManager>()) {
        runner = std::make_unique<Flux::FluxRunner>(backend.get(), f.catalogue(kPrefix + "."), kPrefix, version, manager,
                                                    args);
        std::map<std::string, ggml_tensor*> tensors;
        runner->collect_param_tensors(tensors, kPrefix);
        buffer = pf::fill_params(runner->params_ctx, backend.get(), tensors, *manager);
        // Compares counts only: a network that creates one tensor more or fewer than the fixture
        // lists fails here, before an output mismatch would have to be traced back to it. The
        // check doesn't stop the constructor.
        EXPECT_EQ(tensors.size(), f.catalogue(kPrefix + ".").size());
    }
    // The runner goes first because its parameter tensors live in this buffer, and the buffer is
    // freed by hand because it is a plain handle. The remaining members are destroyed in reverse
    // order of declaration, so backend, declared first, outlives the manager and the buffer.
    ~Runner() {
        runner.reset();
        if (buffer) ggml_backend_buffer_free(buffer);
    }
    graph_test::BackendPtr backend;
    std::shared_ptr<graph_test::RecordingManager> manager;
    std::unique_ptr<Flux::FluxRunner> runner;
    ggml_backend_buffer_t buffer = nullptr;
};

// Reports each line at warning level or above as a failure of its own without stopping, so one run
// shows all of them.
void expect_no_warnings(const LogCapture& log) {
    for (const auto& l : log.lines()) {
        if (l.level >= SD_LOG_WARN) ADD_FAILURE() << l.text;
    }
}

TEST(FluxRunnerTest, FluxDevDenoisingCallMatchesTorch) {
    const Fixture f = read_fixture("flux_dev.txt");
    LogCapture log;
    Runner r(f, VERSION_FLUX);
    // These sizes aren't passed in; the constructor works them out from the catalogue and logs
    // them at debug level. That is why log has to exist before r.
    EXPECT_TRUE(log.contains("flux: depth = 2, depth_single_blocks = 2, guidance_embed = true, context_in_dim = 32, "
                             "hidden_size = 128, num_heads = 1",
                             SD_LOG_DEBUG));
    EXPECT_EQ(r.runner->describe(), "flux");
    const sd::Tensor<float> x   = f.tensor("x", {5, 6, 16, 1});
    const sd::Tensor<float> ts({1}, std::vector<float>{0.7f});
    const sd::Tensor<float> ctx = f.tensor("context", {32, 5, 1});
    const sd::Tensor<float> y   = f.tensor("y", {768, 1});
    const sd::Tensor<float> g({1}, std::vector<float>{3.5f});
    const TensorFList refs      = {f.tensor("ref", {4, 4, 16, 1})};
    // p stores addresses, so x, ts, ctx, y, refs and g are named locals that stay alive through
    // all the compute calls of this test.
    DiffusionParams p;
    p.x           = &x;
    p.timesteps   = &ts;
    p.context     = &ctx;
    p.pooled      = &y;
    p.ref_latents = &refs;
    FluxExtraParams extra;
    extra.guidance = &g;
    p.extra        = extra;
    const sd::Tensor<float> out = r.runner->compute(2, p);
    EXPECT_EQ(r.runner->last_status, 0);
    // Width 5 must come back as 5, whatever padding the network uses inside. The shape check is
    // fatal because comparing values of differently shaped tensors would say little.
    ASSERT_EQ(out.shape(), x.shape());
    bt::expect_near_all(out.values(), f.value("output"), 1e-4f, "flux dev");

    // Double block 1 and single block 0 (number depth + 0) skipped.
    const std::vector<int32_t> skip = {1, 2};
    extra.skip_layers               = &skip;
    p.extra                         = extra;
    bt::expect_near_all(r.runner->compute(3, p).values(), f.value("output_skip"), 1e-4f, "flux dev, skipped blocks");

    // Reference latents the request keeps from the network are not seen.
    extra.skip_layers              = nullptr;
    // p.extra is assigned again after the change to extra, otherwise this call would still skip
    // blocks 1 and 2.
    p.extra                        = extra;
    p.ref_image_params.pass_to_dit = false;
    const sd::Tensor<float> kept   = r.runner->compute(2, p);
    p.ref_latents                  = nullptr;
    const sd::Tensor<float> none   = r.runner->compute(2, p);
    ASSERT_EQ(kept.shape(), x.shape());
    // Exact equality rather than a tolerance: with pass_to_dit false the reference must leave no
    // trace, so both calls should do the same arithmetic. A reference that was still read, even
    // with a small effect, would show up here.
    EXPECT_EQ(kept.values(), none.values());
    expect_no_warnings(log);
}

TEST(FluxRunnerTest, Flux2DenoisingCallMatchesTorch) {
    const Fixture f = read_fixture("flux2.txt");
    LogCapture log;
    Runner r(f, VERSION_FLUX2);
    // The width per head is the same as in the FLUX.1 fixture: 256 / 2 = 128 here, 128 / 1 = 128
    // there. Two heads make this the case where splitting into heads and joining them again can go
    // wrong.
    EXPECT_EQ(r.runner->config.num_heads, 2);
    EXPECT_EQ(r.runner->config.hidden_size, 256);
    const sd::Tensor<float> x   = f.tensor("x", {3, 2, 128, 1});
    const sd::Tensor<float> ts({1}, std::vector<float>{0.4f});
    const sd::Tensor<float> ctx = f.tensor("context", {32, 4, 1});
    const sd::Tensor<float> g({1}, std::vector<float>{4.0f});
    // The references differ in height, 2 x 2 and 2 x 1, so swapping them or reusing the extents of
    // the first for the second changes the sequence. No pooled vector is set for this layout.
    const TensorFList refs      = {f.tensor("ref0", {2, 2, 128, 1}), f.tensor("ref1", {2, 1, 128, 1})};
    DiffusionParams p;
    p.x                               = &x;
    p.timesteps                       = &ts;
    p.context                         = &ctx;
    p.ref_latents                     = &refs;
    p.ref_image_params.ref_index_mode = Rope::RefIndexMode::FIXED;  // the kind increases the index anyway
    FluxExtraParams extra;
    extra.guidance = &g;
    p.extra        = extra;
    const sd::Tensor<float> out = r.runner->compute(2, p);
    ASSERT_EQ(out.shape(), x.shape());
    bt::expect_near_all(out.values(), f.value("output"), 1e-4f, "flux2");
    expect_no_warnings(log);
}

TEST(FluxRunnerTest, FillDenoisingCallMatchesTorch) {
    const Fixture f = read_fixture("fill.txt");
    Runner r(f, VERSION_FLUX_FILL);
    const sd::Tensor<float> x   = f.tensor("x", {4, 4, 16, 1});
    const sd::Tensor<float> cc  = f.tensor("c_concat", {4, 4, 80, 1});
    const sd::Tensor<float> ts({1}, std::vector<float>{0.25f});
    const sd::Tensor<float> ctx = f.tensor("context", {32, 3, 1});
    const sd::Tensor<float> y   = f.tensor("y", {768, 1});
    const sd::Tensor<float> g({1}, std::vector<float>{30.0f});
    // The arguments are positional, and several neighbours have the same tensor type, so a swap
    // would compile. After the context come the concatenated channels, the pooled vector and the
    // guidance. cc covers the same 4 x 4 grid as x with 80 channels, yet the result must have the
    // 16 channels of x.
    const sd::Tensor<float> out = r.runner->compute(4, x, ts, ctx, cc, y, g, {}, Rope::RefIndexMode::FIXED, {}, {}, 1.0f);
    ASSERT_EQ(out.shape(), x.shape());
    bt::expect_near_all(out.values(), f.value("output"), 1e-4f, "fill");
}

// PuLID through the runner's call record (tools/gen_pulid_goldens.py): 3 double and 5 single
// blocks, so the four cross-attention blocks follow double blocks 0, 2 and single blocks 0, 4.
// Weight 0 is the plain network bit for bit; an identity that does not fit the network, or a call
// with skipped blocks, runs without PuLID after a warning.
TEST(FluxRunnerTest, PulidIdentityReachesTheCrossAttentionBlocks) {
    const Fixture f = read_fixture("pulid.txt");
    LogCapture log;
    Runner r(f, VERSION_FLUX);
    // Nothing in the constructor arguments asks for PuLID; compared with the FLUX.1-dev test only
    // the catalogue differs, so the flag has to come from the parameters found there. The check is
    // fatal because the later comparisons mean nothing without the cross-attention blocks.
    ASSERT_TRUE(r.runner->config.use_pulid);
    EXPECT_EQ(Flux::Flux::pulid_block_count(r.runner->config), 4);
    const sd::Tensor<float> x   = f.tensor("x", {6, 4, 16, 1});
    const sd::Tensor<float> ts({1}, std::vector<float>{0.6f});
    const sd::Tensor<float> ctx = f.tensor("context", {32, 4, 1});
    const sd::Tensor<float> y   = f.tensor("y", {768, 1});
    const sd::Tensor<float> g({1}, std::vector<float>{3.5f});
    const sd::Tensor<float> id  = f.tensor("identity", {2048, 5, 1});
    DiffusionParams p;
    p.x         = &x;
    p.timesteps = &ts;
    p.context   = &ctx;
    p.pooled    = &y;
    FluxExtraParams extra;
    extra.guidance = &g;
    // Each call starts from a fresh copy of extra, so an identity, weight or skip list from one
    // call can't leak into the next. The lambda overwrites p.extra through its reference capture,
    // and the pointers it stores must stay valid until compute returns.
    auto run = [&](const sd::Tensor<float>* identity, float weight, int threads,
                   const std::vector<int32_t>* skip = nullptr) {
        FluxExtraParams e     = extra;
        e.pulid_id_embedding  = identity;
        e.pulid_weight        = weight;
        e.skip_layers         = skip;
        p.extra               = e;
        return r.runner->compute(threads, p);
    };
    const sd::Tensor<float> plain = run(nullptr, 1.0f, 2);
    ASSERT_EQ(plain.shape(), x.shape());
    bt::expect_near_all(plain.values(), f.value("output_plain"), 1e-4f, "plain");
    // One and three threads must both meet the reference, which would expose work split wrongly
    // between threads. The negative weight subtracts the identity's contribution, so a weight
    // clamped at 0 would give the plain output and fail.
    for (int threads : {1, 3}) {
        bt::expect_near_all(run(&id, 1.0f, threads).values(), f.value("output"), 1e-4f, "weight 1");
        bt::expect_near_all(run(&id, -0.6f, threads).values(), f.value("output_weight"), 1e-4f, "weight -0.6");
    }
    EXPECT_EQ(run(&id, 0.0f, 2).values(), plain.values());
    // Checked at this point because the calls below provoke warnings on purpose.
    expect_no_warnings(log);

    // An identity of another width, or of two batch items, is left out instead of stopping.
    for (const std::vector<int64_t>& shape : {std::vector<int64_t>{1024, 5, 1}, std::vector<int64_t>{2048, 3, 2}}) {
        // The first shape has 1024 instead of 2048 in dimension 0, the second has 2 in the batch
        // dimension. A new LogCapture per shape keeps the warning for the first from satisfying
        // the check for the second.
        const sd::Tensor<float> wrong(shape);
        LogCapture l;
        EXPECT_EQ(run(&wrong, 1.0f, 2).values(), plain.values());
        EXPECT_TRUE(l.contains("does not fit the network", SD_LOG_WARN));
    }
    // With skipped blocks PuLID is off for the call.
    const std::vector<int32_t> skip = {1};
    // The baseline is a call with the same skip list and no identity. Block 1 is not one of the
    // blocks that PuLID follows, so this shows that any skip list given here turns PuLID off, not
    // just one that hits its blocks.
    const sd::Tensor<float> skipped = run(nullptr, 1.0f, 2, &skip);
    LogCapture l;
    EXPECT_EQ(run(&id, 1.0f, 2, &skip).values(), skipped.values());
    EXPECT_TRUE(l.contains("PuLID + skip_layers is not supported; disabling PuLID for this generation.", SD_LOG_WARN));
}

// Without guidance values the call is refused with a message; once given, later calls without
// them reuse the last values.
TEST(FluxRunnerTest, GuidanceIsNeededOnceAndThenKept) {
    const Fixture f = read_fixture("flux_dev.txt");
    // A runner of its own is essential: guidance is remembered between calls, so one that had
    // already been given a value would not refuse the first call below.
    Runner r(f, VERSION_FLUX);
    const sd::Tensor<float> x   = f.tensor("x", {5, 6, 16, 1});
    const sd::Tensor<float> ts({1}, std::vector<float>{0.7f});
    const sd::Tensor<float> ctx = f.tensor("context", {32, 5, 1});
    const sd::Tensor<float> y   = f.tensor("y", {768, 1});
    const sd::Tensor<float> g({1}, std::vector<float>{3.5f});
    // A default-constructed tensor stands for an absent input in the typed compute.
    const sd::Tensor<float> none;
    LogCapture log;
    EXPECT_TRUE(r.runner->compute(2, x, ts, ctx, none, y, none, {}, Rope::RefIndexMode::FIXED, {}, none, 1.0f).empty());
    EXPECT_TRUE(log.contains("needs guidance values", SD_LOG_ERROR));
    // Here guidance is given and the context is missing, so the refusal must come from the context
    // check and its own message.
    EXPECT_TRUE(r.runner->compute(2, x, ts, none, none, y, g, {}, Rope::RefIndexMode::FIXED, {}, none, 1.0f).empty());
    EXPECT_TRUE(log.contains("the text context is required", SD_LOG_ERROR));
    const auto with = r.runner->compute(2, x, ts, ctx, none, y, g, {}, Rope::RefIndexMode::FIXED, {}, none, 1.0f);
    const auto kept = r.runner->compute(2, x, ts, ctx, none, y, none, {}, Rope::RefIndexMode::FIXED, {}, none, 1.0f);
    // Needed before the comparison, since two refused calls would both return empty tensors and
    // compare equal.
    ASSERT_FALSE(with.empty());
    EXPECT_EQ(with.values(), kept.values());
}

TEST(FluxRunnerTest, ChromaModelArguments) {
    struct Row {
        const char* args;
        bool mask;
        bool warned;
    };
    // The mask is on by default, for null, for an empty string and for an unrelated key. Spaces
    // and upper case are tolerated, as " No " shows. The value 2 is rejected with a warning and
    // leaves the default in place. When a key is repeated the last one wins: false followed by yes
    // ends as true.
    const Row rows[] = {
        {nullptr, true, false},
        {"", true, false},
        {"chroma_use_dit_mask=false", false, false},
        {"chroma_use_dit_mask=off", false, false},
        {"chroma_use_dit_mask= No ", false, false},
        {"chroma_use_dit_mask=2", true, true},
        {"other_key=0", true, false},
        {"chroma_use_dit_mask=false;chroma_use_dit_mask=yes", true, false},
    };
    // A single tensor under distilled_guidance_layer is enough for the network to be taken as
    // Chroma, although the version passed below is plain VERSION_FLUX.
    String2TensorStorage chroma;
    const std::string name = kPrefix + ".distilled_guidance_layer.in_proj.weight";
    chroma[name]           = bt::storage_entry(name, GGML_TYPE_F16, {64, 5120});
    auto backend           = graph_test::make_cpu_backend();
    for (const auto& row : rows) {
        LogCapture log;
        // Only the constructor runs, which parses the arguments and sets the configuration, so no
        // manager and no parameter values are supplied.
        Flux::FluxRunner runner(backend.get(), chroma, kPrefix, VERSION_FLUX, nullptr, row.args);
        EXPECT_EQ(runner.use_dit_mask, row.mask) << (row.args ? row.args : "null");
        EXPECT_EQ(log.contains("ignoring invalid Chroma DiT model arg 'chroma_use_dit_mask=2'", SD_LOG_WARN), row.warned)
            << (row.args ? row.args : "null");
        EXPECT_TRUE(log.contains("Using pruned modulation (Chroma)", SD_LOG_INFO));
        EXPECT_TRUE(runner.config.is_chroma);
    }
}

// EXPECT_DEATH runs its statement in a child process, so p and runner here are unchanged by each
// stop, and the next step can repair one field and reach the next check. This fixes the order of
// the checks: x, then timesteps, then extra.
TEST(FluxRunnerDeathTest, BrokenCallsStop) {
    auto backend = graph_test::make_cpu_backend();
    Flux::FluxRunner runner(backend.get(), {}, kPrefix, VERSION_FLUX, std::make_shared<graph_test::RecordingManager>());
    const sd::Tensor<float> x({8, 8, 16, 1}, std::vector<float>(8 * 8 * 16, 0.0f));
    DiffusionParams p;
    EXPECT_DEATH(runner.compute(1, p), "diffusion_params.x != nullptr");
    p.x = &x;
    EXPECT_DEATH(runner.compute(1, p), "diffusion_params.timesteps != nullptr");
    // Any non-null tensor will do, because the call stops before the timesteps are read. The extra
    // set next belongs to another network, so looking for the Flux one yields null.
    p.timesteps = &x;
    p.extra     = UNetExtraParams{};
    EXPECT_DEATH(runner.compute(1, p), "extra != nullptr");
}

}  // namespace
