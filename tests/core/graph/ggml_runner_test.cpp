// The runner base outside graph execution: build-in tensors, input data, the build context,
// parameter bookkeeping, graph reads and memory accounting.
#include <gtest/gtest.h>

#include "core/graph/ggml_runner.h"
#include "support/graph_test_util.h"
#include "support/log_capture.h"

using namespace graph_test;

namespace {

// Checks the runner base mostly by calling its steps one at a time, so that graph building,
// uploads, reads and memory requests can be inspected between them. Tests that create tensors by
// hand first call reset_compute_ctx() and end with free_compute_ctx(); tensors made in the context
// must not be used after that. Input data is registered as a pointer per tensor and waits in
// backend_tensor_data_map until an upload step consumes it. The later tests go through compute()
// to see the BF16 marking and the debug printing in a real run.
class PlainRunner : public GGMLRunner {
public:
    using GGMLRunner::GGMLRunner;
    std::string describe() const override { return "plain"; }
};

// The hooks hand a tensor straight back, so the adapter changes no results; what the test uses is
// the node count it reports.
class CountingAdapter : public WeightAdapter {
public:
    ggml_tensor* patch_weight(ggml_context*, ggml_backend_t, ggml_tensor* w, const std::string&) override { return w; }
    ggml_tensor* forward_with_lora(ggml_context*, ggml_backend_t, ggml_tensor* x, ggml_tensor*, ggml_tensor*,
                                   const std::string&, const ForwardParams&) override {
        return x;
    }
    ggml_tensor* add_lora_outputs(ggml_context*, ggml_backend_t, ggml_tensor*, ggml_tensor*, ggml_tensor* out,
                                  const std::string&, const ForwardParams&) override {
        return out;
    }
    // 10240 + 10 * 3 = 10270 nodes, which new_graph_custom() adds to the size asked for: 100
    // becomes 10370.
    size_t extra_graph_nodes() override { return 10240 + 10 * 3; }
};

TEST(RunnerBase, GraphBuildNamesTheResultAndAddsBuildInTensors) {
    BackendPtr cpu = make_cpu_backend();
    PlainRunner runner(cpu.get(), nullptr);
    ggml_cgraph* gf = nullptr;
    // The builder returns an empty graph, so whatever is found in it afterwards was added by
    // prepare_compute_graph().
    ASSERT_TRUE(runner.prepare_compute_graph([&]() { return runner.new_graph_custom(8); }, &gf));
    EXPECT_EQ(gf->n_nodes, 0);
    EXPECT_EQ(gf->n_leafs, 2);  // the build-in tensors
    EXPECT_STREQ(gf->leafs[0]->name, "ggml_runner_build_in_tensor:one");
    EXPECT_STREQ(gf->leafs[1]->name, "ggml_runner_build_in_tensor:zero_int");
    // The values of the build-in tensors wait in the same map as ordinary inputs, so they are
    // uploaded by the same step.
    EXPECT_EQ(runner.backend_tensor_data_map.size(), 2u);

    ASSERT_TRUE(runner.prepare_compute_graph(
        [&]() {
            ggml_cgraph* g = runner.new_graph_custom(8);
            ggml_tensor* x = ggml_new_tensor_1d(runner.compute_ctx, GGML_TYPE_F32, 2);
            // Static because the map keeps the bare pointers, and these must outlive the lambda
            // that registers them.
            static const float a[2] = {1, 2}, b[2] = {3, 4};
            runner.set_backend_tensor_data(x, a);
            runner.set_backend_tensor_data(x, b);  // the second pointer wins
            EXPECT_EQ(runner.backend_tensor_data_map.at(x), b);
            // Registering data also flags the tensor as an input, which ggml's graph allocator
            // takes into account when it places tensors.
            EXPECT_NE(x->flags & GGML_TENSOR_FLAG_INPUT, 0);
            ggml_build_forward_expand(g, ggml_neg(runner.compute_ctx, x));
            return g;
        },
        &gf));
    // The result name goes to the last node. The build-in tensors are leafs, so adding them does
    // not displace the result from that position.
    EXPECT_STREQ(gf->nodes[gf->n_nodes - 1]->name, "ggml_runner_final_result_tensor");
    // A builder that returns null makes the preparation fail, and the context and the pending data
    // are dropped with it. Tensors of the graph built before are gone as well, so `gf` must not be
    // read from here on.
    EXPECT_FALSE(runner.prepare_compute_graph([]() -> ggml_cgraph* { return nullptr; }, &gf));
    EXPECT_EQ(runner.compute_ctx, nullptr);
    EXPECT_TRUE(runner.backend_tensor_data_map.empty());

    runner.weight_adapter = std::make_shared<CountingAdapter>();
    runner.reset_compute_ctx();
    EXPECT_EQ(runner.new_graph_custom(100)->size, 100 + 10270);
    runner.free_compute_ctx();
}

TEST(RunnerBase, ContextCarriesSwitchesAndCache) {
    BackendPtr cpu = make_cpu_backend();
    PlainRunner runner(cpu.get(), nullptr);
    runner.use_flash_attention   = true;
    runner.linear_scale_override = 0.5f;
    runner.circular_pad_y        = true;
    runner.reset_compute_ctx();
    ggml_cgraph* gf       = runner.new_graph_custom(16);
    GGMLRunnerContext ctx = runner.get_context(gf);
    EXPECT_EQ(ctx.backend, cpu.get());
    EXPECT_EQ(ctx.ctx, runner.compute_ctx);
    EXPECT_EQ(ctx.graph, gf);
    EXPECT_TRUE(ctx.use_flash_attention);
    // Switches the test leaves alone show their defaults.
    EXPECT_FALSE(ctx.use_sage_attention);
    EXPECT_FLOAT_EQ(ctx.linear_scale_override, 0.5f);
    EXPECT_TRUE(ctx.circular_pad_y);
    EXPECT_EQ(ctx.reserved_u64, 0u);
    EXPECT_FLOAT_EQ(ctx.reserved_f32, 1.0f);
    // The context points at the runner's own list, so tensors added through it while blocks are
    // built reach the runner.
    EXPECT_EQ(ctx.debug_tensors, &runner.debug_tensors);
    EXPECT_TRUE(ctx.quantized_inputs.empty());
    // An unknown cache name gives null, not an error.
    EXPECT_EQ(ctx.get_cache("none"), nullptr);
    ggml_tensor* x = ggml_new_tensor_2d(runner.compute_ctx, GGML_TYPE_F32, 2, 2);
    // A transpose only swaps strides over the data of `x`; the copy gives the cache a dense tensor
    // of its own.
    ctx.cache("t", ggml_transpose(runner.compute_ctx, x));  // a view is made contiguous first
    ASSERT_EQ(runner.runner_cache.staged().size(), 1u);
    ggml_tensor* staged = runner.runner_cache.staged().begin()->second;
    EXPECT_EQ(staged->op, GGML_OP_CONT);
    // The copy must be put into the graph explicitly: no output depends on it, so it would
    // otherwise never be computed.
    EXPECT_EQ(gf->nodes[gf->n_nodes - 1], staged);
    EXPECT_EQ(runner.to_backend(nullptr), nullptr);
    EXPECT_EQ(runner.to_backend(x), x);  // a CPU runner uses host tensors as they are
    // Ends the cache's graph before the context goes away, since the staged entry is a tensor of
    // that graph.
    runner.runner_cache.graph_end(false);
    runner.free_compute_ctx();
}

TEST(RunnerBase, UploadSkipsUnplacedTensorsWithWarnings) {
    BackendPtr cpu = make_cpu_backend();
    PlainRunner runner(cpu.get(), nullptr);
    runner.reset_compute_ctx();
    ggml_context* ctx = runner.compute_ctx;
    ggml_tensor* base = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    ggml_tensor* view = ggml_view_1d(ctx, base, 2, 0);
    ggml_tensor* lone = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    ggml_set_name(lone, "lone");
    ggml_tensor* other = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);  // not in the graph: skipped silently
    ggml_cgraph* gf    = runner.new_graph_custom(8);
    // Makes `view` and `lone` reachable from the graph, so their missing buffers are worth a
    // warning. `other` is registered below but has no node reading it.
    ggml_build_forward_expand(gf, ggml_neg(ctx, view));
    ggml_build_forward_expand(gf, ggml_neg(ctx, lone));
    // The view claims a buffer while its source has none.
    ggml_backend_buffer_t buffer = ggml_backend_alloc_buffer(cpu.get(), 64);
    // Set by hand so that the view passes a check of its own buffer and the upload has to look at
    // its source, `base`.
    view->buffer                 = buffer;
    const float data[4]          = {1, 2, 3, 4};
    runner.set_backend_tensor_data(view, data);
    runner.set_backend_tensor_data(lone, data);
    runner.set_backend_tensor_data(other, data);
    LogCapture logs;
    runner.copy_data_to_backend_tensor(gf, true);
    // ggml names a view after its source, here " (view)", so the text for an unnamed tensor does
    // not appear.
    EXPECT_EQ(count_lines(logs, "plain graph exec skip tensor copy: name=<unnamed>"), 0);
    EXPECT_EQ(count_lines(logs, "reason=buffer_not_set"), 1);
    EXPECT_EQ(count_lines(logs, "plain skip backend tensor copy: tensor buffer not set, name='lone', ne=[4,1,1,1], type=f32"),
              1);
    // One line for the view and one for `lone`; `other` adds none.
    EXPECT_EQ(logs.lines().size(), 2u);
    // Skipped entries are removed too, so they cannot be carried over into the upload of a later
    // graph.
    EXPECT_TRUE(runner.backend_tensor_data_map.empty());
    // Detached before the buffer is freed, so the view is not left with a dangling pointer.
    view->buffer = nullptr;
    ggml_backend_buffer_free(buffer);
    runner.free_compute_ctx();
}

TEST(RunnerBase, ReadGraphTensorErrors) {
    BackendPtr cpu = make_cpu_backend();
    PlainRunner runner(cpu.get(), nullptr);
    // Room for 8 tensor headers and, with no_alloc set, no data. Both tensors therefore start
    // without a buffer, which the third read below relies on.
    ggml_init_params params = {8 * ggml_tensor_overhead(), nullptr, true};
    ggml_context* ctx       = ggml_init(params);
    ggml_tensor* i32        = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 2);
    ggml_tensor* f32        = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 2);
    ggml_set_name(f32, "f");
    LogCapture logs;
    EXPECT_FALSE(runner.read_graph_tensor(nullptr, "output").has_value());
    // This tensor has no buffer either, yet the type mismatch is reported: the type is checked
    // before the buffer.
    EXPECT_FALSE(runner.read_graph_tensor(i32, "output").has_value());
    EXPECT_FALSE(runner.read_graph_tensor(f32, "output").has_value());
    EXPECT_EQ(count_lines(logs, "plain output tensor is null"), 1);
    EXPECT_EQ(count_lines(logs, "plain output tensor type mismatch: got i32"), 1);
    EXPECT_EQ(count_lines(logs, "plain output tensor buffer missing: name=f op=NONE"), 1);
    // Places the tensors of the context in one CPU buffer, after which the read that just failed
    // succeeds.
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, cpu.get());
    const float v[6]             = {1, 2, 3, 4, 5, 6};
    ggml_backend_tensor_set(f32, v, 0, sizeof(v));
    auto t = runner.read_graph_tensor(f32, "output");
    ASSERT_TRUE(t.has_value());
    // The trailing extents of 1 are dropped: {3, 2}, not {3, 2, 1, 1}.
    EXPECT_EQ(t->shape(), (std::vector<int64_t>{3, 2}));
    EXPECT_FLOAT_EQ(t->data()[5], 6.0f);
    // The context holds only headers, so the buffer has to be freed separately.
    ggml_backend_buffer_free(buffer);
    ggml_free(ctx);
}

TEST(RunnerBase, ParameterBookkeepingAndMemoryRequests) {
    register_test_gpus();
    BackendPtr gpu0 = make_test_gpu_backend(0);
    BackendPtr gpu1 = make_test_gpu_backend(1);
    auto manager    = std::make_shared<RecordingManager>();
    ChainRunner runner(gpu0.get(), manager, 2, 8, 1, 0);
    runner.rebuild_params_tensor_set();
    EXPECT_EQ(runner.params_tensor_set.size(), 4u);
    EXPECT_EQ(runner.backend_for_weight(runner.weights[0]), gpu0.get());
    EXPECT_EQ(runner.backend_for_weight(nullptr), nullptr);

    runner.reset_compute_ctx();
    ggml_tensor* view = ggml_view_1d(runner.compute_ctx, runner.weights[1], 4, 0);
    // A view resolves to the parameter it looks into, so a graph that reads a weight only through
    // a view still counts as using that weight.
    EXPECT_EQ(runner.canonical_param_tensor(view), runner.weights[1]);
    ggml_cgraph* gf = runner.new_graph_custom(8);
    ggml_build_forward_expand(gf, ggml_add(runner.compute_ctx, ggml_neg(runner.compute_ctx, runner.biases[0]), view));
    // The list holds weights[1] itself and not the view the graph reads.
    EXPECT_EQ(runner.collect_used_param_tensors(gf), (std::vector<ggml_tensor*>{runner.biases[0], runner.weights[1]}));
    runner.free_compute_ctx();

    EXPECT_TRUE(runner.fits({}, {runner.weights[0]}));
    // Requests: what is still to allocate, plus the extra bytes on the primary only.
    runner.max_graph_vram_bytes = 1000;
    // 0 bytes still to allocate plus 77 extra gives 77. With no limits per backend set, the limit
    // is max_graph_vram_bytes.
    auto requests               = runner.memory_requests({{gpu0.get(), 0}}, 77);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].bytes, 77u);
    EXPECT_EQ(requests[0].owner, runner.owner_id());
    EXPECT_EQ(requests[0].limit, 1000u);
    // The primary, the null entry and the repeated gpu1 are filtered out, leaving gpu1 once.
    runner.set_runtime_backends({gpu0.get(), nullptr, gpu1.get(), gpu1.get()});
    EXPECT_EQ(runner.extra_runtime_backends, std::vector<ggml_backend_t>{gpu1.get()});
    // Limits go by position, the primary first, and take the place of the 1000 set above.
    runner.set_graph_cut_layer_split_backend_vram_limits({500, 600});
    // gpu0 asks for 10 + 5 = 15 bytes under limit 500; gpu1 asks for its plain 20 under limit 600.
    requests = runner.memory_requests({{gpu0.get(), 10}, {gpu1.get(), 20}}, 5);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].bytes, 15u);
    EXPECT_EQ(requests[0].limit, 500u);
    EXPECT_EQ(requests[1].bytes, 20u);
    EXPECT_EQ(requests[1].limit, 600u);
    EXPECT_EQ(requests[1].backend, gpu1.get());
}

// The bfloat16 pass marks the products of F16 and BF16 weights (MUL_MAT and MUL_MAT_ID) left at the
// default precision, and nothing else: products of other weight types, products forced to F32 and
// other nodes reading F16 weights keep their precision slot.
TEST(RunnerBase, Bf16PassMarksOnlyDefaultProductsOfHalfWeights) {
    // Tensors here have no data: the pass looks at node types and parameters, and nothing is
    // computed.
    ggml_context* c = ggml_init({8 * 1024 * 1024, nullptr, true});
    ASSERT_NE(c, nullptr);
    ggml_tensor* x   = ggml_new_tensor_2d(c, GGML_TYPE_F32, 32, 2);
    // Rows of 32 match the first extent of `x` and are also one whole Q8_0 block, so the same
    // shape works for every weight type in the table.
    auto weights     = [&](ggml_type t) { return ggml_new_tensor_2d(c, t, 32, 4); };
    // One expert index for each of the two columns of `x`, which is reshaped to [32, 1, 2] to
    // match. The indices are never read, so they stay unset.
    ggml_tensor* ids = ggml_new_tensor_2d(c, GGML_TYPE_I32, 1, 2);
    ggml_tensor* experts = ggml_new_tensor_3d(c, GGML_TYPE_F16, 32, 4, 3);
    ggml_tensor* forced  = ggml_mul_mat(c, weights(GGML_TYPE_F16), x);
    // ggml keeps the precision of a product in op_params[0]. Once it is set to F32 the slot is no
    // longer at its default, and the pass leaves it alone.
    ggml_mul_mat_set_prec(forced, GGML_PREC_F32);
    const struct {
        const char* what;
        ggml_tensor* node;
        int32_t prec;  // after the pass
    } cases[] = {
        {"F16 weights", ggml_mul_mat(c, weights(GGML_TYPE_F16), x), GGML_PREC_BF16},
        {"BF16 weights", ggml_mul_mat(c, weights(GGML_TYPE_BF16), x), GGML_PREC_BF16},
        {"F16 experts", ggml_mul_mat_id(c, experts, ggml_reshape_3d(c, x, 32, 1, 2), ids), GGML_PREC_BF16},
        {"F32 weights", ggml_mul_mat(c, weights(GGML_TYPE_F32), x), GGML_PREC_DEFAULT},
        {"Q8_0 weights", ggml_mul_mat(c, weights(GGML_TYPE_Q8_0), x), GGML_PREC_DEFAULT},
        {"F16 weights forced to F32", forced, GGML_PREC_F32},
        {"F16 rows gathered", ggml_get_rows(c, weights(GGML_TYPE_F16), ggml_new_tensor_1d(c, GGML_TYPE_I32, 2)),
         GGML_PREC_DEFAULT},
    };
    ggml_cgraph* gf = ggml_new_graph(c);
    for (const auto& k : cases) ggml_build_forward_expand(gf, k.node);
    // Counts the nodes newly marked: the F16, the BF16 and the F16 expert products.
    EXPECT_EQ(allow_bf16_products(gf), 3);
    for (const auto& k : cases) EXPECT_EQ(k.node->op_params[0], k.prec) << k.what;
    EXPECT_EQ(allow_bf16_products(gf), 0) << "a second pass finds nothing left to mark";
    EXPECT_EQ(allow_bf16_products(nullptr), 0);
    ggml_free(c);
}

// The runner runs the pass before computing when its own switch or its manager's is on, and hands
// the same answer to the blocks through the build context; with both off its graphs stay exact.
TEST(RunnerBase, Bf16ProductsFollowTheRunnerOrItsManager) {
    BackendPtr cpu = make_cpu_backend();
    const struct {
        // `expected` is the runner's switch or, if there is a manager, the manager's. The rows
        // without a manager check that a null one is tolerated and counts as off.
        bool runner_switch, manager_switch, with_manager, expected;
    } cases[] = {
        {false, false, true, false}, {true, false, true, true}, {false, true, true, true},
        {true, true, true, true},    {false, false, false, false}, {true, false, false, true},
    };
    std::vector<float> w(32 * 4), xs(32 * 2);
    for (size_t i = 0; i < w.size(); ++i) w[i] = 0.01f * static_cast<float>(i % 17) - 0.05f;
    for (size_t i = 0; i < xs.size(); ++i) xs[i] = 0.1f * static_cast<float>(i % 7) - 0.3f;
    // Data is uploaded as raw bytes in the tensor's own type, so the F16 weights are converted on
    // the host first. The three vectors live outside the loop because the runner is given pointers
    // into them.
    std::vector<ggml_fp16_t> w16(w.size());
    ggml_fp32_to_fp16_row(w.data(), w16.data(), static_cast<int64_t>(w.size()));
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << "runner " << k.runner_switch << ", manager " << k.manager_switch
                                        << (k.with_manager ? "" : " (none)"));
        auto manager           = std::make_shared<RecordingManager>();
        manager->bf16_products = k.manager_switch;
        PlainRunner runner(cpu.get(), k.with_manager ? manager : nullptr);
        runner.bf16_products = k.runner_switch;
        EXPECT_EQ(runner.bf16_products_enabled(), k.expected);
        runner.reset_compute_ctx();
        EXPECT_EQ(runner.get_context().bf16_products, k.expected);
        // Releases the context made only for the check above; compute() below builds its graph
        // afresh.
        runner.free_compute_ctx();

        ggml_tensor *half = nullptr, *single = nullptr;
        // -1 is not the default precision, which is 0, so the checks on `single_prec` fail if the
        // callback never runs.
        int32_t half_prec = -1, single_prec = -1;
        auto out = runner.compute(
            [&]() {
                ggml_context* cc = runner.compute_ctx;
                ggml_tensor* a   = ggml_new_tensor_2d(cc, GGML_TYPE_F16, 32, 4);
                ggml_tensor* b   = ggml_new_tensor_2d(cc, GGML_TYPE_F32, 32, 4);
                ggml_tensor* x   = ggml_new_tensor_2d(cc, GGML_TYPE_F32, 32, 2);
                runner.set_backend_tensor_data(a, w16.data());
                runner.set_backend_tensor_data(b, w.data());
                runner.set_backend_tensor_data(x, xs.data());
                half   = ggml_mul_mat(cc, a, x);
                single = ggml_mul_mat(cc, b, x);
                ggml_cgraph* gf = runner.new_graph_custom(16);
                // The sum makes both products part of one graph, so a single run shows the F16
                // product following the switches while the F32 one stays at the default.
                ggml_build_forward_expand(gf, ggml_add(cc, half, single));
                return gf;
            },
            1, false, false,
            [&]() {
                // Read from within compute(), while the graph that owns these nodes still exists.
                half_prec   = half->op_params[0];
                single_prec = single->op_params[0];
                return true;
            });
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(half_prec, k.expected ? GGML_PREC_BF16 : GGML_PREC_DEFAULT);
        EXPECT_EQ(single_prec, GGML_PREC_DEFAULT);
    }
}

TEST(RunnerBase, DebugTensorsArePrinted) {
    BackendPtr cpu = make_cpu_backend();
    auto manager   = std::make_shared<RecordingManager>();
    ChainRunner runner(cpu.get(), manager, 1, 4, 1, 0);
    LogCapture logs;
    // The values are printed to stderr and the skip message goes to the log, so both are captured.
    testing::internal::CaptureStderr();
    auto out = runner.compute(
        [&]() {
            ggml_cgraph* gf = runner.build();
            runner.debug_tensors.emplace_back(gf->nodes[0], "first");
            ggml_tensor* idx = ggml_new_tensor_1d(runner.compute_ctx, GGML_TYPE_I32, 1);
            // An I32 tensor cannot be printed; it is skipped with a log line and the run still
            // returns its result.
            runner.debug_tensors.emplace_back(ggml_neg(runner.compute_ctx, idx), "ints");
            return gf;
        },
        1);
    // Fetched before the first assertion, because ASSERT_TRUE may return early and would leave
    // stderr captured.
    const std::string printed = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(out.has_value());
    // Coordinates are printed with the slowest dimension first, so the four elements run from [0,
    // 0, 0, 0] to [0, 0, 0, 3].
    EXPECT_NE(printed.find("first: shape(4)\n  [0, 0, 0, 0] = "), std::string::npos) << printed;
    EXPECT_NE(printed.find("  [0, 0, 0, 3] = "), std::string::npos);
    EXPECT_EQ(printed.find("ints"), std::string::npos);
    EXPECT_EQ(count_lines(logs, "chain skip debug tensor 'ints': only GGML_TYPE_F32 is supported, got i32"), 1);
}

}  // namespace
