// Cut marks, max-VRAM budgets, plans and the plan cache.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "core/graph/ggml_graph_cut.h"
#include "support/graph_test_util.h"
#include "support/log_capture.h"

using namespace graph_test;
namespace gc = sd::ggml_graph_cut;

namespace {

// Checks how a ggml graph is split at specially named tensors and how much device memory each part
// may use. Marks are written into tensor names, build_plan turns the marked graph into segments
// with inputs, outputs and live values, and resolve_plan keeps such plans in a cache keyed by
// graph layout. The budget tests are separate from the graphs: a setting string is parsed, its
// backend names are matched to devices, and bytes are then looked up per backend. The graphs live
// in a context that holds metadata without tensor data, so plans are made and measured without
// running anything. GraphCtx owns that context, and its tensors and graphs die with it.
struct GraphCtx {
    ggml_context* ctx = nullptr;
    GraphCtx() {
        // The pool has room for 1024 tensor headers and four graphs of default size. The final
        // true is no_alloc: tensors get no data, which the later checks for a null data pointer
        // and the explicit buffer allocation depend on.
        ggml_init_params params = {1024 * ggml_tensor_overhead() + 4 * ggml_graph_overhead(), nullptr, true};
        ctx                     = ggml_init(params);
    }
    ~GraphCtx() { ggml_free(ctx); }
    ggml_tensor* input(const char* name, int64_t n = 8) {
        ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n);
        ggml_set_name(t, name);
        return t;
    }
};

TEST(GraphCutMarks, MadeAndRecognised) {
    GraphCtx g;
    ggml_tensor* t = g.input("x");
    EXPECT_EQ(gc::make_graph_cut_name("unet.input_blocks.3", "x"), "ggml_runner_cut:unet.input_blocks.3|x|");
    // A null tensor is accepted, so a builder can mark an optional value without testing it first.
    gc::mark_graph_cut(nullptr, "a", "b");  // nothing happens
    EXPECT_FALSE(gc::is_graph_cut_tensor(t));
    EXPECT_FALSE(gc::is_graph_cut_tensor(nullptr));
    gc::mark_graph_cut(t, "t5.prelude", "hidden_states");
    EXPECT_STREQ(t->name, "ggml_runner_cut:t5.prelude|hidden_states|");
    EXPECT_TRUE(gc::is_graph_cut_tensor(t));
    // The prefix by itself is not a mark, and neither is a name whose closing bar is absent.
    // Recognition needs the complete form, which is how truncated names are told apart.
    ggml_set_name(t, "ggml_runner_cut:");
    EXPECT_FALSE(gc::is_graph_cut_tensor(t));
    ggml_set_name(t, "ggml_runner_cut:t5.prelude|hidden_states");
    EXPECT_FALSE(gc::is_graph_cut_tensor(t));
    // A mark longer than the library keeps loses its closing bar.
    gc::mark_graph_cut(t, std::string(150, 'p'), "x");
    // The full mark would take 16 + 150 + 3 = 169 characters. ggml keeps 159 and the terminator,
    // so the last ten, including both bars, are gone.
    EXPECT_EQ(std::strlen(t->name), 159u);
    EXPECT_FALSE(gc::is_graph_cut_tensor(t));
    gc::mark_graph_cut(t, std::string(140, 'p'), "x");  // 16 + 140 + 3 = 159 characters: kept whole
    EXPECT_TRUE(gc::is_graph_cut_tensor(t));
}

TEST(MaxVram, ParseTable) {
    // default_gib and per_backend are the state expected after parsing, for failing texts too.
    struct Case {
        const char* text;
        bool ok;
        const char* error;
        float default_gib;
        std::map<std::string, float> per_backend;
    };
    // No row sets 7, so a default that still reads 7 was left untouched by the parse.
    const float kStart = 7.0f;
    // Entries are applied from left to right without rollback: "6, bad" fails but leaves the
    // default at 6. For a repeated key the last value wins, "all", "default" and "*" all set the
    // default in any letter case, and non-finite numbers are refused.
    const Case cases[] = {
        {"", true, "", kStart, {}},
        {"  , , ", true, "", kStart, {}},
        {"6", true, "", 6.0f, {}},
        {"-1.5", true, "", -1.5f, {}},
        {"default=0, TestGPU1=8", true, "", 0.0f, {{"TestGPU1", 8.0f}}},
        {"ALL=2, Default=3", true, "", 3.0f, {}},
        {"*=4,cpu=1,cpu=2", true, "", 4.0f, {{"cpu", 2.0f}}},
        {"vae=", false, "invalid --max-vram assignment 'vae='", kStart, {}},
        {"=3", false, "invalid --max-vram assignment '=3'", kStart, {}},
        {"x=   ", false, "invalid --max-vram assignment 'x='", kStart, {}},
        {"abc", false, "invalid --max-vram value 'abc'", kStart, {}},
        {"cpu= inf", false, "invalid --max-vram value 'inf'", kStart, {}},
        {"nan", false, "invalid --max-vram value 'nan'", kStart, {}},
        {"6, bad", false, "invalid --max-vram value 'bad'", 6.0f, {}},
    };
    for (const Case& c : cases) {
        gc::MaxVramAssignment a;
        a.reset(kStart);
        // A planted entry that shows whether parse dropped the budgets resolved earlier.
        a.resolved_bytes["stale"] = 1;
        std::string error;
        EXPECT_EQ(a.parse(c.text, &error), c.ok) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
        EXPECT_FLOAT_EQ(a.default_gib, c.default_gib) << c.text;
        // The size is compared before the loop below, because operator[] there inserts a zero for
        // a missing key and would change the count.
        EXPECT_EQ(a.backend_gib.size(), c.per_backend.size()) << c.text;
        for (const auto& e : c.per_backend) EXPECT_FLOAT_EQ(a.backend_gib[e.first], e.second) << c.text;
        // Only a successful parse of a non-empty setting clears the resolved budgets.
        const bool cleared = c.ok && std::string(c.text).find_first_not_of(' ') != std::string::npos;
        // A text of separators alone, such as "  , , ", counts as non-empty and clears the entry,
        // while "" keeps it. "6, bad" keeps it as well, although it has already changed the
        // default.
        EXPECT_EQ(a.resolved_bytes.empty(), cleared) << c.text;
    }
    EXPECT_EQ(gc::max_vram_gib_to_bytes(0.0f), 0u);
    // A negative setting has no byte value of its own. It has to go through resolve_max_vram_gib
    // with a backend first, otherwise it becomes 0.
    EXPECT_EQ(gc::max_vram_gib_to_bytes(-2.0f), 0u);
    EXPECT_EQ(gc::max_vram_gib_to_bytes(1.5f), 1610612736u);
}

TEST(MaxVram, BudgetsPerBackendAndAutomaticReserve) {
    register_test_gpus();
    BackendPtr cpu  = make_cpu_backend();
    BackendPtr gpu0 = make_test_gpu_backend(0);
    BackendPtr gpu1 = make_test_gpu_backend(1);
    LogCapture logs;

    EXPECT_FLOAT_EQ(gc::resolve_max_vram_gib(-1.0f, nullptr), 0.0f);
    EXPECT_EQ(count_lines(logs, "--max-vram < 0 requested, but no backend is available; disabling graph splitting"), 1);
    EXPECT_FLOAT_EQ(gc::resolve_max_vram_gib(-1.0f, cpu.get()), 0.0f);
    EXPECT_EQ(count_lines(logs, "but the main backend is CPU; disabling graph splitting"), 1);
    EXPECT_FLOAT_EQ(gc::resolve_max_vram_gib(64.0f, gpu0.get()), 64.0f);  // larger than the device: unchanged
    // The size of a negative setting is the amount to hold back: 3 GiB free less 4 GiB gives no
    // budget, and the result is 0 instead of a negative number.
    EXPECT_FLOAT_EQ(gc::resolve_max_vram_gib(-4.0f, gpu0.get()), 0.0f);
    EXPECT_EQ(count_lines(logs, "but free VRAM is 3.00 GiB; reserving 4.00 GiB leaves no graph budget"), 1);

    gc::MaxVramAssignment a;
    a.reset(0.0f);
    std::string error;
    // The names are still as typed after parse. canonicalize_backend_keys has to run before the
    // lookups so that "testg" becomes the key of a real device.
    ASSERT_TRUE(a.parse("-1, testg=2.5", &error));
    ASSERT_TRUE(a.canonicalize_backend_keys(&error)) << error;
    ASSERT_EQ(a.backend_gib.count("testgpu0"), 1u);  // the prefix resolved to the device, lower-cased
    EXPECT_EQ(a.bytes_for_backend(gpu0.get()), gc::max_vram_gib_to_bytes(2.5f));
    // The CPU has no entry of its own and falls back to the default of -1, which resolves to 0 for
    // a CPU backend.
    EXPECT_EQ(a.bytes_for_backend(cpu.get()), 0u);
    const uint64_t auto_bytes = a.bytes_for_backend(gpu1.get());
    EXPECT_EQ(auto_bytes, uint64_t{2} << 30);  // 3 GiB free minus 1 GiB reserve
    EXPECT_EQ(count_lines(logs, "--max-vram < 0 auto-detected 3.00 GiB free VRAM (3.00 GiB total), reserving 1.00 GiB; "
                                "using 2.00 GiB"),
              1);
    // Cached per device: a changed free memory is not seen until the cache is cleared.
    ggml_backend_buffer_t used = ggml_backend_alloc_buffer(gpu1.get(), size_t{512} << 20);
    ASSERT_NE(used, nullptr);
    EXPECT_EQ(a.bytes_for_backend(gpu1.get()), auto_bytes);
    EXPECT_EQ(count_lines(logs, "auto-detected"), 1);
    // Parsing again empties the cached budgets, so the next lookup measures free memory anew and
    // sees the 512 MiB taken above.
    ASSERT_TRUE(a.parse("-1"));
    EXPECT_EQ(a.bytes_for_backend(gpu1.get()), (uint64_t{3} << 29));  // 2.5 GiB free - 1 GiB
    ggml_backend_buffer_free(used);

    gc::MaxVramAssignment bad;
    // parse checks syntax and numbers but not names, so an unknown backend is reported later, by
    // canonicalize_backend_keys, which leaves the entry in place.
    ASSERT_TRUE(bad.parse("nosuch=3"));
    EXPECT_FALSE(bad.canonicalize_backend_keys(&error));
    EXPECT_EQ(error, "unknown --max-vram backend 'nosuch'");
    EXPECT_EQ(bad.backend_gib.count("nosuch"), 1u);
}

// x -> a1 (A) -> b1 (B) -> a2 (A, reads b1) -> result = a2 + b1
TEST(GraphCutPlan, InterleavedPrefixesAndRecomputedNodes) {
    BackendPtr cpu = make_cpu_backend();
    GraphCtx g;
    ggml_tensor* x  = g.input("x");
    ggml_tensor* a1 = ggml_scale(g.ctx, x, 2.0f);
    gc::mark_graph_cut(a1, "A", "a1");
    ggml_tensor* b1 = ggml_add1(g.ctx, a1, g.input("one", 1));
    gc::mark_graph_cut(b1, "B", "b");
    ggml_tensor* a2 = ggml_scale(g.ctx, b1, 3.0f);
    gc::mark_graph_cut(a2, "A", "a2");
    ggml_tensor* result = ggml_add(g.ctx, a2, b1);
    ggml_cgraph* gf     = ggml_new_graph(g.ctx);
    // Expansion adds sources before their users, giving the node order a1, b1, a2, result, that
    // is, indices 0 to 3.
    ggml_build_forward_expand(gf, result);

    gc::Plan plan = gc::build_plan(cpu.get(), gf, {}, "test");
    ASSERT_TRUE(plan.valid);
    EXPECT_TRUE(plan.has_cuts);
    // Four nodes give three segments: both "A" marks join one segment even though b1 lies between
    // them, and the unmarked result goes into the closing one.
    ASSERT_EQ(plan.segments.size(), 3u);
    EXPECT_EQ(plan.segments[0].name, "A");
    EXPECT_EQ(plan.segments[1].name, "B");
    EXPECT_EQ(plan.segments[2].name, "ggml_runner.final");
    ASSERT_EQ(plan.cuts.size(), 3u);
    auto index_of = [&](ggml_tensor* t) {
        for (int i = 0; i < gf->n_nodes; ++i) {
            if (gf->nodes[i] == t) return i;
        }
        return -1;
    };
    const int ib1 = index_of(b1);
    auto has      = [](const std::vector<int32_t>& v, int i) { return std::find(v.begin(), v.end(), i) != v.end(); };
    EXPECT_TRUE(has(plan.segments[0].nodes, ib1));  // computed inside A for a2
    EXPECT_TRUE(has(plan.segments[1].nodes, ib1));  // and again in B
    // These are node indices of the full graph, here 0 and 2. b1 at index 1 is computed in A as
    // well but is not an output of A, since B delivers it.
    EXPECT_EQ(plan.segments[0].outputs, (std::vector<int32_t>{index_of(a1), index_of(a2)}));
    // B reads A's a1 as a cut input; the closing segment reads a2 and b.
    ASSERT_EQ(plan.segments[1].inputs.size(), 2u);
    // Kind 0 is a plain graph input and kind 1 a value produced by another segment. Kind 2, a
    // parameter, is covered in a later test.
    EXPECT_EQ(plan.segments[1].inputs[0].kind, 0);
    EXPECT_EQ(plan.segments[1].inputs[0].name, "one");
    EXPECT_EQ(plan.segments[1].inputs[1].kind, 1);
    EXPECT_EQ(plan.segments[1].inputs[1].name, a1->name);
    EXPECT_EQ(plan.segments[2].live_before.size(), 2u);
    EXPECT_TRUE(plan.segments[2].live_after.empty());
    EXPECT_EQ(plan.segments[0].live_after.size(), 3u);  // a1 for B, a2 and b for the closing segment
    EXPECT_GT(plan.compute_bytes, 0u);
    for (const gc::Segment& s : plan.segments) EXPECT_GT(s.compute_bytes, 0u) << s.name;

    // Building and measuring a segment graph leaves the full graph as it was.
    const int32_t flags_before = a1->flags;
    ggml_context* sctx         = nullptr;
    // The segment graph lives in the context returned through sctx, which the caller must free,
    // and sg must not be used after that.
    ggml_cgraph* sg            = gc::build_segment_graph(gf, plan.segments[1], &sctx);
    EXPECT_EQ(sg->n_nodes, static_cast<int>(plan.segments[1].nodes.size()));
    EXPECT_EQ(sg->n_leafs, 2);
    ggml_free(sctx);
    // The flag is cleared first so that an output flag set during measuring and not restored would
    // show up.
    b1->flags &= ~GGML_TENSOR_FLAG_OUTPUT;
    gc::measure_segment_compute_buffer(cpu.get(), gf, plan.segments[1]);
    EXPECT_EQ(b1->flags & GGML_TENSOR_FLAG_OUTPUT, 0);
    EXPECT_EQ(a1->flags, flags_before);
    EXPECT_EQ(a1->data, nullptr);
}

TEST(GraphCutPlan, NoMarksOrOnePrefixOnly) {
    BackendPtr cpu = make_cpu_backend();
    GraphCtx g;
    ggml_tensor* y  = ggml_scale(g.ctx, g.input("x"), 2.0f);
    ggml_cgraph* gf = ggml_new_graph(g.ctx);
    ggml_build_forward_expand(gf, y);
    gc::Plan plain = gc::build_plan(cpu.get(), gf, {}, "test");
    EXPECT_TRUE(plain.valid);
    EXPECT_FALSE(plain.has_cuts);
    EXPECT_TRUE(plain.segments.empty());

    // The only mark is on the last node, nothing else is an output: one segment, invalid.
    gc::mark_graph_cut(y, "only", "x");
    LogCapture logs;
    gc::Plan one = gc::build_plan(cpu.get(), gf, {}, "test");
    // An invalid plan still carries its segment, so callers must test valid and not whether
    // segments is empty.
    EXPECT_FALSE(one.valid);
    EXPECT_EQ(one.segments.size(), 1u);
    EXPECT_EQ(count_lines(logs, "test graph cut plan validation failed (fewer than two segments); using monolithic execution"),
              1);
}

TEST(GraphCutPlan, ParametersAreKindTwoInputs) {
    BackendPtr cpu = make_cpu_backend();
    GraphCtx g;
    ggml_tensor* w  = g.input("w");
    ggml_tensor* wv = ggml_reshape_2d(g.ctx, w, 4, 2);
    ggml_tensor* x  = ggml_reshape_2d(g.ctx, g.input("x"), 4, 2);
    ggml_tensor* h  = ggml_mul(g.ctx, x, wv);
    gc::mark_graph_cut(h, "blocks.0", "h");
    ggml_tensor* y  = ggml_add(g.ctx, h, wv);
    ggml_cgraph* gf = ggml_new_graph(g.ctx);
    ggml_build_forward_expand(gf, y);
    // The set names w itself, while the graph reads it through the reshaped view wv. The plan has
    // to follow the view back to w to classify it as a parameter.
    gc::TensorSet params{w};
    gc::Plan plan = gc::build_plan(cpu.get(), gf, params, nullptr);
    ASSERT_TRUE(plan.valid);
    ASSERT_EQ(plan.segments.size(), 2u);
    const auto& in = plan.segments[0].inputs;
    ASSERT_EQ(in.size(), 2u);
    EXPECT_EQ(in[0].kind, 0);
    EXPECT_EQ(in[1].kind, 2);
    EXPECT_EQ(in[1].name, "w");
    EXPECT_EQ(gc::param_tensors(gf, plan.segments[0]), std::vector<ggml_tensor*>{w});
    // The second segment uses the same view, so w is listed for both segments and each can have
    // its weights prepared separately.
    EXPECT_EQ(gc::param_tensors(gf, plan.segments[1]), std::vector<ggml_tensor*>{w});
    EXPECT_EQ(gc::output_tensor(gf, plan.segments[0], 0), h);
    // Indices outside the range, below or above, give null instead of reading past the arrays.
    EXPECT_EQ(gc::output_tensor(gf, plan.segments[0], 1), nullptr);
    EXPECT_EQ(gc::leaf_tensor(gf, -1), nullptr);
    EXPECT_EQ(gc::leaf_tensor(gf, gc::leaf_count(gf)), nullptr);
}

// Builds the same three nodes each time, so two instances differ just in the argument varied. The
// mark sits on the middle node, leaving neg for a closing segment and making the plan valid.
struct ShapeGraph {
    GraphCtx g;
    ggml_cgraph* gf = nullptr;
    // x (n) -> scale(factor) -> leaky_relu(slope) -> mark; -> neg
    ShapeGraph(int64_t n, float factor, float slope, const char* leaf_name = "x") {
        ggml_tensor* y = ggml_scale(g.ctx, g.input(leaf_name, n), factor);
        y              = ggml_leaky_relu(g.ctx, y, slope, false);
        gc::mark_graph_cut(y, "pre", "y");
        y  = ggml_neg(g.ctx, y);
        gf = ggml_new_graph(g.ctx);
        ggml_build_forward_expand(gf, y);
    }
};

TEST(GraphCutPlan, CacheMatchesByLayoutAndKeepsFourPlans) {
    BackendPtr cpu = make_cpu_backend();
    gc::PlanCache cache;
    LogCapture logs;
    ShapeGraph base(8, 2.0f, 0.1f);
    // The address is kept to recognise the plan later, so this test also relies on cached plans
    // staying put in memory when they are reordered.
    gc::Plan* first = &gc::resolve_plan(cpu.get(), base.gf, &cache, {}, "test");
    EXPECT_EQ(count_lines(logs, "test build cached graph cut plan done"), 1);
    ShapeGraph other_scale(8, 5.0f, 0.1f);
    // The slope of leaky_relu is stored as an operation parameter just like the scale factor, yet
    // it does count, so the exception is specific to scale.
    EXPECT_EQ(&gc::resolve_plan(cpu.get(), other_scale.gf, &cache, {}, "test"), first);  // scale factors don't count
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_TRUE(gc::plan_matches_graph(other_scale.gf, *first));
    ShapeGraph other_slope(8, 2.0f, 0.2f);
    ShapeGraph other_size(16, 2.0f, 0.1f);
    ShapeGraph other_name(8, 2.0f, 0.1f, "z");
    EXPECT_FALSE(gc::plan_matches_graph(other_slope.gf, *first));
    EXPECT_FALSE(gc::plan_matches_graph(other_size.gf, *first));
    EXPECT_FALSE(gc::plan_matches_graph(other_name.gf, *first));
    ShapeGraph other_mark(8, 2.0f, 0.1f);
    // Node 1 is the leaky_relu, after scale at 0 and before neg at 2. Only its mark text changes,
    // which is enough to need a new plan.
    gc::mark_graph_cut(other_mark.gf->nodes[1], "pre", "renamed");
    EXPECT_FALSE(gc::plan_matches_graph(other_mark.gf, *first));

    gc::resolve_plan(cpu.get(), other_slope.gf, &cache, {}, "test");
    gc::resolve_plan(cpu.get(), other_size.gf, &cache, {}, "test");
    gc::resolve_plan(cpu.get(), other_name.gf, &cache, {}, "test");
    EXPECT_EQ(cache.size(), 4u);
    // Using the oldest makes it the most recent; a fifth shape then drops other_slope's plan.
    EXPECT_EQ(&gc::resolve_plan(cpu.get(), base.gf, &cache, {}, "test"), first);
    // The order is now base, other_name, other_size, other_slope, from newest to oldest.
    EXPECT_EQ(&cache.plans.front(), first);
    gc::resolve_plan(cpu.get(), other_mark.gf, &cache, {}, "test");
    EXPECT_EQ(cache.size(), 4u);
    for (const gc::Plan& p : cache.plans) EXPECT_FALSE(gc::plan_matches_graph(other_slope.gf, p));
    // Five plans were built: base, other_slope, other_size, other_name and other_mark. The two
    // hits added no line.
    EXPECT_EQ(count_lines(logs, "test build cached graph cut plan done"), 5);
}

TEST(GraphCutPlan, LayoutWithBuffersSeesPlacement) {
    GraphCtx g;
    ggml_tensor* x  = g.input("x");
    ggml_tensor* y  = ggml_neg(g.ctx, x);
    ggml_cgraph* gf = ggml_new_graph(g.ctx);
    ggml_build_forward_expand(gf, y);
    const auto plain   = gc::graph_layout(gf, false);
    const auto before  = gc::graph_layout(gf, true);
    BackendPtr cpu     = make_cpu_backend();
    // Gives x and y memory in one buffer, which the caller must free. It works because the context
    // was made with no_alloc.
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(g.ctx, cpu.get());
    EXPECT_EQ(gc::graph_layout(gf, false), plain);
    // With buffers included, the same graph compares differently once its tensors are placed,
    // while the plain layout stays equal and can match graphs before allocation.
    EXPECT_NE(gc::graph_layout(gf, true), before);
    // One leaf and one node make two tensors of 39 entries each, 82 in total with the other four.
    // A change to what the layout records per tensor has to be reflected here.
    EXPECT_EQ(plain.size(), 2u + 2u + 2u * 39u);
    ggml_backend_buffer_free(buffer);
}

}  // namespace
