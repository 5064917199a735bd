// Binding a segment's cut inputs to their cached copies and putting the graph back.
#include <gtest/gtest.h>

#include "core/graph/segment_graph_bindings.h"
#include "support/graph_test_util.h"
#include "support/log_capture.h"

using namespace graph_test;
namespace gc = sd::ggml_graph_cut;

namespace {

TEST(SegmentGraphBindings, BindsCachedInputsAndRestores) {
    BackendPtr cpu = make_cpu_backend();
    ggml_init_params p = {64 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
    ggml_context* ctx  = ggml_init(p);
    ggml_tensor* x     = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    ggml_set_name(x, "x");
    ggml_tensor* a = ggml_scale(ctx, x, 2.0f);
    gc::mark_graph_cut(a, "first", "a");
    // The closing segment reads a only through this view of elements 2 and 3, so binding a has to
    // reach the view as well.
    ggml_tensor* v   = ggml_view_1d(ctx, a, 2, 2 * sizeof(float));
    ggml_tensor* out = ggml_neg(ctx, v);
    ggml_cgraph* gf  = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, out);
    gc::Plan plan = gc::build_plan(cpu.get(), gf, {}, nullptr);
    ASSERT_TRUE(plan.valid);
    ASSERT_EQ(plan.segments.size(), 2u);
    const gc::Segment& closing = plan.segments[1];

    // The cached copy of a's value, as the first segment would leave it.
    ggml_init_params hp   = {4 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
    // A second context is used because ggml_backend_alloc_ctx_tensors places every tensor of a
    // context; here the graph's own tensors must stay without memory.
    ggml_context* hctx    = ggml_init(hp);
    ggml_tensor* src      = ggml_new_tensor_1d(hctx, GGML_TYPE_F32, 4);
    ggml_backend_buffer_t b = ggml_backend_alloc_ctx_tensors(hctx, cpu.get());
    // Not the double of anything in x, which never gets data, so the result can only come from the
    // cached copy.
    const float values[4] = {10, 20, 30, 40};
    ggml_backend_tensor_set(src, values, 0, sizeof(values));
    sd::GraphCutTensorCache cache(cpu.get());
    gc::Segment producer;
    // Node 0 of the holder graph built below, which is src.
    producer.outputs    = {0};
    producer.live_after = {a->name};
    {
        sd::SegmentGraphBindings bindings(&cache, plan, gf);
        bindings.reset(closing);
        LogCapture logs;
        // Nothing is captured yet, so binding has to fail and name the missing tensor.
        EXPECT_FALSE(bindings.bind_cached_inputs(closing, "test"));
        EXPECT_EQ(count_lines(logs, std::string("test missing graph cut cache tensor: ") + a->name), 1);
    }
    // Capture src under a's name through a one-node graph.
    ggml_cgraph* holder = ggml_new_graph(hctx);
    // src has no operation, so ggml_build_forward_expand would file it under the leafs; the
    // capture looks up its outputs among the nodes.
    ggml_graph_add_node(holder, src);
    // Cached copies are found by name, so src has to carry the name of the cut it stands in for.
    ggml_set_name(src, a->name);
    ASSERT_EQ(cache.capture(holder, producer, "test"), 0);
    ASSERT_NE(cache.get(a->name), nullptr);

    {
        sd::SegmentGraphBindings bindings(&cache, plan, gf);
        bindings.reset(closing);
        ASSERT_TRUE(bindings.bind_cached_inputs(closing, "test"));
        // Without an operation and sources a is a plain input, so running the segment does not
        // compute it from x again.
        EXPECT_EQ(a->op, GGML_OP_NONE);
        EXPECT_EQ(a->src[0], nullptr);
        EXPECT_EQ(a->data, cache.get(a->name)->data);
        // The segment runs on its own and reads the cached value through the view.
        ggml_context* sctx = nullptr;
        ggml_cgraph* sg    = gc::build_segment_graph(gf, closing, &sctx);
        // The allocator leaves tensors that already have data alone, so a keeps pointing at the
        // cached copy.
        ggml_gallocr_t galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu.get()));
        ASSERT_TRUE(ggml_gallocr_alloc_graph(galloc, sg));
        ASSERT_EQ(ggml_backend_graph_compute(cpu.get(), sg), GGML_STATUS_SUCCESS);
        float got[2] = {0, 0};
        ggml_backend_tensor_get(out, got, 0, sizeof(got));
        // The view skips 10 and 20, leaving 30 and 40 to be negated.
        EXPECT_FLOAT_EQ(got[0], -30.0f);
        EXPECT_FLOAT_EQ(got[1], -40.0f);
        ggml_gallocr_free(galloc);
        ggml_free(sctx);
    }
    EXPECT_EQ(a->op, GGML_OP_SCALE);  // destroying the bindings put the graph back
    EXPECT_EQ(a->src[0], x);
    cache.clear();
    ggml_backend_buffer_free(b);
    ggml_free(hctx);
    ggml_free(ctx);
}

}  // namespace
